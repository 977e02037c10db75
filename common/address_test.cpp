#include "common/address.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace common {
namespace {

TEST(PercentDecoded, StrayPercentRefusedOrKept) {
    struct Case {
        std::string text;
        std::optional<std::string> refused;  // with StrayPercent::refuse
        std::string kept;                    // with StrayPercent::keep
    };
    const Case cases[] = {
        {"", "", ""},
        {"/plain/path", "/plain/path", "/plain/path"},
        {"/a%20b%2Fc", "/a b/c", "/a b/c"},
        {"%e5%90%8D%E5%AD%97", "名字", "名字"},  // either case of hex digit
        {"%00%7f%ff", std::string("\0\x7f\xff", 3), std::string("\0\x7f\xff", 3)},
        {"%2541", "%41", "%41"},  // decoded once
        {"100%", std::nullopt, "100%"},
        {"a%4", std::nullopt, "a%4"},
        {"a%4g%41", std::nullopt, "a%4gA"},
        {"%%41", std::nullopt, "%A"},
        {"pr%2Fxy%zz", std::nullopt, "pr/xy%zz"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(percentDecoded(c.text), c.refused) << c.text;
        EXPECT_EQ(percentDecoded(c.text, StrayPercent::keep), c.kept) << c.text;
        EXPECT_EQ(percentEscapesValid(c.text), c.refused.has_value()) << c.text;
    }
}

TEST(AuthorityAt, EndsAtThePathOrWhereRunningTextEndsTheAddress) {
    struct Case {
        std::string text;
        std::size_t from;
        std::string alone;   // AuthorityEnd::address
        std::string inText;  // AuthorityEnd::text
    };
    const Case cases[] = {
        {"http://u:p@h:1/x", 7, "u:p@h:1", "u:p@h:1"},
        {"http://h?q#f", 7, "h", "h"},
        {"http://h#f", 7, "h", "h"},
        {"u:p@proxy:3128", 0, "u:p@proxy:3128", "u:p@proxy:3128"},
        {"see \"http://u:p@h\" now", 12, "u:p@h\" now", "u:p@h"},
        {"<http://u:p@h>, 'http://h'", 8, "u:p@h>, 'http:", "u:p@h"},
        {"http://u:p@h\tnext", 7, "u:p@h\tnext", "u:p@h"},
        {"http://u:p@h\x7f", 7, "u:p@h\x7f", "u:p@h"},
        {"http://a`b", 7, "a`b", "a"},
        {"http://", 7, "", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(authorityAt(c.text, c.from, AuthorityEnd::address), c.alone) << c.text;
        EXPECT_EQ(authorityAt(c.text, c.from, AuthorityEnd::text), c.inText) << c.text;
    }
}

TEST(Password, BetweenTheFirstColonAndTheLastAt) {
    const std::pair<std::string_view, std::optional<std::string_view>> inAuthority[] = {
        {"user:secret@host:1", "secret"},
        {"u:p@ss@host", "p@ss"},  // the last '@' ends the user information
        {"u:p:q@host", "p:q"},    // the first ':' starts the password
        {"user:@host", ""},
        {":@", ""},
        {"user@host:1", std::nullopt},
        {"host:1", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [authority, password] : inAuthority)
        EXPECT_EQ(passwordIn(authority), password) << authority;

    // A password is a view into the authority: its place is where it is replaced.
    const std::string_view authority = "u:pw@h";
    EXPECT_EQ(passwordIn(authority)->data(), authority.data() + 2);

    const std::pair<std::string_view, std::string_view> inAddress[] = {
        {"socks5://a:b@h:1", "b"},
        {"h:3128", ""},
        {"user:pr%2Fxy@proxy.example:3128", "pr%2Fxy"},  // scheme-less, as proxy variables may be
        {"http://h:8080/a@b:c", ""},                     // '@' in the path is no user information
        {"http://u:p@h\" and x:y@z", "p"},
        {"http://user@h/", ""},
    };
    for (const auto& [address, password] : inAddress)
        EXPECT_EQ(addressPassword(address), password) << address;
}

TEST(SplitHostPort, NamesAndBracketedV6) {
    using Split = std::optional<std::pair<std::string, std::string>>;
    const std::pair<std::string, Split> cases[] = {
        {"example.com:8080", Split{{"example.com", "8080"}}},
        {"10.0.0.1:443", Split{{"10.0.0.1", "443"}}},
        {"[::1]:3128", Split{{"::1", "3128"}}},
        {"[::1]:", Split{{"::1", ""}}},
        {":80", Split{{"", "80"}}},
        {"host:", Split{{"host", ""}}},
        {"example.com", std::nullopt},
        {"[::1]", std::nullopt},
        {"[::1]x:1", std::nullopt},
        {"[::1:80", std::nullopt},
        {"::1", std::nullopt},  // a bare v6 address has no port part
        {"a:b:c", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [text, split] : cases) EXPECT_EQ(splitHostPort(text), split) << text;
}

TEST(WithDefaultScheme, OnlyWhenNoSchemeIsWritten) {
    EXPECT_EQ(withDefaultScheme("proxy.local:3128", "http"), "http://proxy.local:3128");
    EXPECT_EQ(withDefaultScheme("socks5://s:1080", "http"), "socks5://s:1080");
    EXPECT_EQ(withDefaultScheme("HTTPS://p", "http"), "HTTPS://p");
    EXPECT_EQ(withDefaultScheme("", "http"), "http://");
}

TEST(AddressIsWellFormed, RefusesOnlyAddressesThatCannotFormARequest) {
    for (std::string url : {
             "/v1/datasets/x/retrieve",  // no scheme or host: left for sending to refuse
             "http://127.0.0.1:5001/v1/x",
             "https://kb.example.com/v1/x",
             "http://[::1]:8080/v1/x",
             "http://user:p%40ss@host/v1/x",
             "http://host:/v1/x",
             "http://host/a%20b?q=%zz#frag",
             "ftp://host/v1/x",
             "mailto:someone",
             "host.example/v1/x",
             "http://知识库.example/v1/x",
         }) {
        EXPECT_TRUE(addressIsWellFormed(url)) << url;
    }
    for (std::string url : std::vector<std::string>{
             "http://host/v1\n/x",
             std::string("http://host/\0/x", 15),
             "http://host/\x7f",
             "://host/v1/x",
             ":8080/v1/x",
             "1http://host/v1/x",
             "http://host:80a/v1/x",
             "http://[::1/v1/x",
             "http://[::1]x/v1/x",
             "http://ho st/v1/x",
             "http://ho{st}/v1/x",
             "http://host/a%zz",
             "http://host/a%4",
             "http://us er@host/v1/x",
             "http://host/x#%g1",
         }) {
        EXPECT_FALSE(addressIsWellFormed(url)) << url;
    }
}

}  // namespace
}  // namespace common
