#include "http/http_date.hpp"

#include <gtest/gtest.h>

namespace http {
namespace {

TEST(HttpDate, FormatsImfFixdate) {
    const struct {
        std::int64_t seconds;
        const char* text;
    } cases[] = {
        {0, "Thu, 01 Jan 1970 00:00:00 GMT"},
        {784111777, "Sun, 06 Nov 1994 08:49:37 GMT"},
        {951782400, "Tue, 29 Feb 2000 00:00:00 GMT"},
        {1797383324, "Wed, 16 Dec 2026 01:08:44 GMT"},
        {-1, "Wed, 31 Dec 1969 23:59:59 GMT"},
        {253402300799, "Fri, 31 Dec 9999 23:59:59 GMT"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(formatHttpDate(c.seconds), c.text) << c.seconds;
        EXPECT_EQ(parseHttpDate(c.text), c.seconds) << c.text;
    }
}

TEST(HttpDate, ParsesTheThreeForms) {
    const struct {
        const char* text;
        std::int64_t seconds;
    } cases[] = {
        {"Sun, 06 Nov 1994 08:49:37 GMT", 784111777},
        {"Sunday, 06-Nov-94 08:49:37 GMT", 784111777},
        {"Sun Nov  6 08:49:37 1994", 784111777},
        {"Sun Nov 06 08:49:37 1994", 784111777},
        {"Sun Nov 6 08:49:37 1994", 784111777},
        // Names in any letter case; the weekday is not checked against the date.
        {"sun, 06 NOV 1994 08:49:37 GMT", 784111777},
        {"Mon, 06 Nov 1994 08:49:37 GMT", 784111777},
        // One-digit hour.
        {"Sun, 06 Nov 1994 8:49:37 GMT", 784111777},
        // Two-digit years: 69..99 are 19xx, 00..68 are 20xx.
        {"Thursday, 01-Jan-70 00:00:00 GMT", 0},
        {"Wednesday, 01-Jan-69 00:00:00 GMT", -31536000},
        {"Saturday, 01-Jan-00 00:00:00 GMT", 946684800},
        {"Sunday, 01-Jan-68 00:00:00 GMT", 3092601600},
        {"Sunday, 06-Nov-94 08:49:37 UTC", 784111777},
        {"Tue, 29 Feb 2000 23:59:59 GMT", 951868799},
    };
    for (const auto& c : cases) EXPECT_EQ(parseHttpDate(c.text), c.seconds) << c.text;
}

TEST(HttpDate, RejectsWhatIsNotADate) {
    const char* cases[] = {
        "",
        "yesterday",
        "Sun, 06 Nov 1994 08:49:37",       // no zone
        "Sun, 06 Nov 1994 08:49:37 GMT ",  // trailing text
        " Sun, 06 Nov 1994 08:49:37 GMT",  // leading text
        "Sun, 06 Nov 1994 08:49:37 PST",   // the fixdate form is GMT only
        "Sun, 6 Nov 1994 08:49:37 GMT",    // fixdate day has two digits
        "Sun, 06 Nov 94 08:49:37 GMT",     // fixdate year has four
        "Sun, 06 Nov 1994 08:49:7 GMT",    // seconds have two digits
        "Sun, 06 Nov 1994 24:00:00 GMT",
        "Sun, 06 Nov 1994 08:60:00 GMT",
        "Sun, 06 Nov 1994 08:49:60 GMT",
        "Sun, 31 Nov 1994 08:49:37 GMT",  // November has 30 days
        "Thu, 29 Feb 2001 08:49:37 GMT",  // not a leap year
        "Mon, 29 Feb 1900 08:49:37 GMT",  // not a leap year either
        "Sun, 00 Nov 1994 08:49:37 GMT",
        "Sun, 06 Foo 1994 08:49:37 GMT",
        "Xyz, 06 Nov 1994 08:49:37 GMT",
        "Sun 06 Nov 1994 08:49:37 GMT",
        "Sunday, 06-Nov-1994 08:49:37 GMT",  // RFC 850 year has two digits
        "Sunday, 06-Nov-94 08:49:37",
        "Sun Nov  6 08:49:37 94",
        "Sun Nov  6 08:49:37 1994 GMT",
        "1994-11-06T08:49:37Z",
        "784111777",
    };
    for (const char* text : cases) EXPECT_EQ(parseHttpDate(text), std::nullopt) << text;
}

}  // namespace
}  // namespace http
