#include "fileserver/dir_listing.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace fileserver {
namespace {

TEST(DirListing, EscapesNamesForUrlAndHtml) {
    const struct {
        const char* name;
        const char* href;
        const char* text;
    } cases[] = {
        {"!bang", "%21bang", "!bang"},
        {"%41", "%2541", "%41"},
        {"(p)", "%28p%29", "(p)"},
        {"<x>", "%3Cx%3E", "&lt;x&gt;"},
        {"a&b", "a&b", "a&amp;b"},
        {"colon:name", "./colon:name", "colon:name"},
        {"it's", "it%27s", "it&#39;s"},
        {"sp ace", "sp%20ace", "sp ace"},
        {"sub/", "sub/", "sub/"},
        {"\xE4\xB8\xAD\xE6\x96\x87", "%E4%B8%AD%E6%96%87", "\xE4\xB8\xAD\xE6\x96\x87"},
        {"q?h#", "q%3Fh%23", "q?h#"},
        {"\"quoted\"", "%22quoted%22", "&#34;quoted&#34;"},
        {"kept-_.~$&+,:;=@", "./kept-_.~$&+,:;=@", "kept-_.~$&amp;+,:;=@"},
        {"dir:x/", "./dir:x/", "dir:x/"},
        {"back\\slash", "back%5Cslash", "back\\slash"},
        {"\x01\x7F\xFF", "%01%7F%FF", "\x01\x7F\xFF"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(escapeUrlPath(c.name), c.href) << c.name;
        EXPECT_EQ(escapeHtml(c.name), c.text) << c.name;
    }
}

TEST(DirListing, RendersSortedEntriesByteForByte) {
    std::vector<DirEntry> entries = {
        {"\xE4\xB8\xAD\xE6\x96\x87", false},
        {"sub", true},
        {"sp ace", false},
        {"it's", false},
        {"colon:name", false},
        {"a&b", false},
        {"<x>", false},
        {"(p)", false},
        {"%41", false},
        {"!bang", false},
    };
    EXPECT_EQ(renderListing(entries),
              "<pre>\n"
              "<a href=\"%21bang\">!bang</a>\n"
              "<a href=\"%2541\">%41</a>\n"
              "<a href=\"%28p%29\">(p)</a>\n"
              "<a href=\"%3Cx%3E\">&lt;x&gt;</a>\n"
              "<a href=\"a&b\">a&amp;b</a>\n"
              "<a href=\"./colon:name\">colon:name</a>\n"
              "<a href=\"it%27s\">it&#39;s</a>\n"
              "<a href=\"sp%20ace\">sp ace</a>\n"
              "<a href=\"sub/\">sub/</a>\n"
              "<a href=\"%E4%B8%AD%E6%96%87\">\xE4\xB8\xAD\xE6\x96\x87</a>\n"
              "</pre>\n");
    EXPECT_EQ(renderListing({}), "<pre>\n</pre>\n");
    // Byte order: upper case before lower case, and a name before its longer relatives.
    EXPECT_EQ(renderListing({{"b", false}, {"B", false}, {"a.b", false}, {"a", true}}),
              "<pre>\n<a href=\"B\">B</a>\n<a href=\"a/\">a/</a>\n<a href=\"a.b\">a.b</a>\n"
              "<a href=\"b\">b</a>\n</pre>\n");
}

TEST(DirListing, ReadsEntriesOfAnOpenDirectory) {
    char pattern[] = "/tmp/dir_listing_test.XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const std::filesystem::path dir = pattern;
    std::filesystem::create_directory(dir / "sub");
    std::ofstream(dir / "file.txt") << "x";
    std::filesystem::create_directory_symlink("sub", dir / "link");

    const int fd = ::open(pattern, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    for (int round = 0; round < 2; ++round) {  // reading twice from one descriptor works
        auto entries = readDirectory(fd);
        ASSERT_TRUE(entries.has_value());
        std::sort(entries->begin(), entries->end(),
                  [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
        ASSERT_EQ(entries->size(), 3u);
        EXPECT_EQ((*entries)[0].name, "file.txt");
        EXPECT_FALSE((*entries)[0].isDirectory);
        EXPECT_EQ((*entries)[1].name, "link");
        EXPECT_FALSE((*entries)[1].isDirectory);  // a link to a directory is listed as a name
        EXPECT_EQ((*entries)[2].name, "sub");
        EXPECT_TRUE((*entries)[2].isDirectory);
    }
    ::close(fd);
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace fileserver
