#include "http/request_target.hpp"

#include <gtest/gtest.h>

namespace http {
namespace {

TEST(CleanPath, ResolvesElementsAndKeepsFinalSlash) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"", "/"},
        {"/", "/"},
        {"/a", "/a"},
        {"//a", "/a"},
        {"/./a", "/a"},
        {"/a/../b", "/b"},
        {"/a/b/", "/a/b/"},
        {"/a/./b/.", "/a/b"},
        {"/a/b/..", "/a"},
        {"/a/b/../", "/a/"},
        {"/..", "/"},
        {"/../../etc/passwd", "/etc/passwd"},
        {"/a//b///c", "/a/b/c"},
        {"a/b", "/a/b"},
        {"/...", "/..."},
        {"/a\\..\\b", "/a\\..\\b"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(cleanPath(c.in), c.out) << c.in;
        EXPECT_EQ(isCleanPath(c.in), std::string_view(c.in) == c.out) << c.in;
        EXPECT_TRUE(isCleanPath(c.out)) << c.out;
    }
}

TEST(ParseTarget, SplitsAndDecodes) {
    struct Case {
        const char* target;
        const char* path;
        const char* query;
        bool hasQuery;
    } cases[] = {
        {"/", "/", "", false},
        {"/a.txt?x=1&y", "/a.txt", "x=1&y", true},
        {"/a?", "/a", "", true},
        {"/%63onfig.json", "/config.json", "", false},
        {"/a%2fb", "/a/b", "", false},
        {"/%2e%2e/x", "/../x", "", false},
        {"/%E4%B8%AD", "/\xE4\xB8\xAD", "", false},
        {"/a+b", "/a+b", "", false},
        {"/q?%zz", "/q", "%zz", true},
        {"http://example.com/p?q", "/p", "q", true},
        {"HTTP://example.com", "", "", false},
    };
    for (const auto& c : cases) {
        auto t = parseTarget(c.target);
        ASSERT_TRUE(t) << c.target;
        EXPECT_EQ(t->path, c.path) << c.target;
        EXPECT_EQ(t->rawQuery, c.query) << c.target;
        EXPECT_EQ(t->hasQuery, c.hasQuery) << c.target;
    }
}

TEST(ParseTarget, RefusesMalformedTargets) {
    for (const char* target : {"/%zz", "/%", "/%4", "/a%g0", "relative", "", "ftp://x/y"})
        EXPECT_FALSE(parseTarget(target)) << target;
}

TEST(EscapePath, KeepsPathCharactersEscapesTheRest) {
    std::string out;
    appendEscapedPath(out, "/a b/%41/it's/<x>/a&b:c;d=e@f$g+h,i~j_k-l.m/\xE4\xB8\xAD");
    EXPECT_EQ(out, "/a%20b/%2541/it%27s/%3Cx%3E/a&b:c;d=e@f$g+h,i~j_k-l.m/%E4%B8%AD");
}

TEST(EscapeHtml, EscapesTheFiveCharacters) {
    std::string out;
    appendHtmlEscaped(out, "a&b<c>d\"e'f");
    EXPECT_EQ(out, "a&amp;b&lt;c&gt;d&#34;e&#39;f");
}

}  // namespace
}  // namespace http
