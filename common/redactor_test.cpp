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

// The forms a peer's error text may quote a key in: each is masked, and what is left beside a
// mask is text that does not carry the key (base64 characters mixing its bits with others').
TEST(Redactor, KeysInEveryFormAPeerMayQuote) {
    Redactor r;
    r.addSecret("sk-live-7Qx9Zp2Lm4Rt8Vw1");  // 24 characters: any 12 in a row are masked
    r.addSecret("gk?>?>~~live-key-0001");     // its base64 holds '+' (or '-' in URL form)
    r.addSecret("kb-short");                  // under 12: masked whole only
    struct Case {
        const char* text;
        const char* shown;
    };
    const Case cases[] = {
        {"Bearer sk-live-7Qx9Zp2Lm4Rt8Vw1 rejected", "Bearer *** rejected"},
        {"SK-LIVE-7QX9ZP2LM4RT8VW1", "***"},
        {"Sk-LiVe-7qX9zP2lM4rT8vW1.", "***."},
        {"key sk-live-7Qx9Zp2Lm4Rt8 (cut)", "key *** (cut)"},  // less its last three characters
        {"x 7Qx9Zp2Lm4Rt y", "x *** y"},                       // 12 characters of it
        {"x 7Qx9Zp2Lm4R y", "x 7Qx9Zp2Lm4R y"},                // 11 are not a secret
        {R"({"key":"\u0073\u006b\u002d\u006c\u0069\u0076\u0065\u002d\u0037\u0051\u0078\u0039)"
         R"(\u005a\u0070\u0032\u004c\u006d\u0034\u0052\u0074\u0038\u0056\u0077\u0031"})",
         R"({"key":"***"})"},
        {R"({"key":"sk-live-7Qx9Zp\u0032Lm4Rt8Vw\u0031"})", R"({"key":"***"})"},
        {R"({"key":"GK?\u003e?>~~live-key-0001"})", R"({"key":"***"})"},
        {"%73%6B%2D%6C%69%76%65%2D%37%51%78%39%5A%70%32%4C%6D%34%52%74%38%56%77%31", "***"},
        {"?key=sk-live%2D7Qx9Zp2Lm4Rt8Vw1&x=1", "?key=***&x=1"},
        // Basic credentials: the key starting at each place within base64's groups of three.
        {"Basic dXM6c2stbGl2ZS03UXg5WnAyTG00UnQ4Vncx", "Basic dXM6***"},
        {"Basic dXNyOnNrLWxpdmUtN1F4OVpwMkxtNFJ0OFZ3MQ==", "Basic dXNyOn***Q=="},
        {"Basic dTpzay1saXZlLTdReDlacDJMbTRSdDhWdzE=", "Basic dTp***E="},
        {"Basic dTpnaz8+Pz5+fmxpdmUta2V5LTAwMDE=", "Basic dTp***E="},
        {"token dTpnaz8-Pz5-fmxpdmUta2V5LTAwMDE", "token dTp***E"},  // base64url
        {"kb-short KB-SHORT Kb-Short", "*** *** ***"},
        {"kb-shor", "kb-shor"},  // a short key is masked whole, not in part
        {"Basic eDprYi1zaG9ydA==", "Basic eDp***A=="},
        {R"(\u006b\u0062-short)", "***"},
        {"HTTP status 401: {\"error\":\"invalid key\"}",
         "HTTP status 401: {\"error\":\"invalid key\"}"},
    };
    for (const Case& c : cases) EXPECT_EQ(r.redact(c.text), c.shown) << c.text;

    Redactor pasted;  // a key pasted with a line break, quoted back in JSON
    pasted.addSecret("kb-key\r\nX-Evil: 1");
    EXPECT_EQ(pasted.redact(R"({"key":"kb-key\r\nX-Evil: 1"})"), R"({"key":"***"})");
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
}

}  // namespace
}  // namespace common
