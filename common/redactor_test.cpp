#include "common/redactor.hpp"

#include <gtest/gtest.h>

namespace common {
namespace {

TEST(Redactor, EverySecretInEveryForm) {
    Redactor r;
    r.addSecret("AIza/g+k");
    r.addSecret("sk-deep");
    r.addSecret("dataset-1");
    r.addSecret("");  // an empty key hides nothing
    EXPECT_EQ(r.redact("Post \"https://g/x?key=AIza/g+k\": failed; echo AIza%2Fg%2Bk sk-deep "
                       "dataset-1 sk-deep"),
              "Post \"https://g/x?key=***\": failed; echo *** *** *** ***");
    EXPECT_EQ(r.redact("HTTP status 400: {}"), "HTTP status 400: {}");

    Redactor nested;  // one key inside another is still masked whole
    nested.addSecret("abc");
    nested.addSecret("xxabcxx");
    EXPECT_EQ(nested.redact("[xxabcxx] [abc]"), "[***] [***]");
}

TEST(Redactor, PasswordsOfAddressesInTheText) {
    const Redactor none;
    struct Case {
        const char* text;
        const char* shown;
    };
    const Case cases[] = {
        {"Post \"http://user:S3cretPw@127.0.0.1:1/v1/x\": refused",
         "Post \"http://user:***@127.0.0.1:1/v1/x\": refused"},
        {"Post \"https://u:p@h\": x and socks5://a:b@p:1080 too",
         "Post \"https://u:***@h\": x and socks5://a:***@p:1080 too"},
        {"http://u:p%40ss@word@h/", "http://u:***@h/"},  // the last '@' ends the user information
        {"http://user@h/ has no password", "http://user@h/ has no password"},
        {"http://h:8080/a@b:c is a path", "http://h:8080/a@b:c is a path"},
        {"http://u:***@h and http://u:xxxxx@h are masks already",
         "http://u:***@h and http://u:xxxxx@h are masks already"},
        {"no address: a:b@c", "no address: a:b@c"},
        {"://:@", "://:***@"},
    };
    for (const Case& c : cases) EXPECT_EQ(none.redact(c.text), c.shown) << c.text;
}

TEST(Redactor, AddressPasswordsAreSecretsEverywhere) {
    Redactor r;
    r.addAddress("user:pr%2Fxy@proxy.example:3128");  // scheme-less, as proxy variables may be
    r.addAddress("http://kb:kbpass@kb.example/v1");
    r.addAddress("http://no-password@h/");
    EXPECT_EQ(r.redact("CONNECT refused by user:pr%2Fxy@proxy.example:3128 (pr/xy) kbpass"),
              "CONNECT refused by user:***@proxy.example:3128 (***) ***");
    EXPECT_EQ(r.redact("no-password"), "no-password");
    EXPECT_EQ(addressPassword("socks5://a:b@h:1"), "b");
    EXPECT_EQ(addressPassword("h:3128"), "");
}

}  // namespace
}  // namespace common
