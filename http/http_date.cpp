#include "http/http_date.hpp"

#include <array>
#include <cstdio>
#include <ctime>

#include "common/ascii.hpp"

namespace http {
namespace {

constexpr std::array<std::string_view, 7> kShortDays = {"Sun", "Mon", "Tue", "Wed",
                                                        "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 7> kLongDays = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                       "Thursday", "Friday", "Saturday"};
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's days_from_civil).
std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d) {
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

struct Civil {
    std::int64_t year;
    unsigned month;  // 1..12
    unsigned day;    // 1..31
};

Civil civilFromDays(std::int64_t z) {
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    const unsigned d = doy - (153 * mp + 2) / 5 + 1;
    const unsigned m = mp < 10 ? mp + 3 : mp - 9;
    return {y + (m <= 2), m, d};
}

bool isLeap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

unsigned daysInMonth(std::int64_t y, unsigned m) {
    static constexpr unsigned kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && isLeap(y) ? 29 : kDays[m - 1];
}

// A cursor over the text; every step fails cleanly at the end of the input.
class Scanner {
  public:
    explicit Scanner(std::string_view text) : rest_(text) {}

    bool literal(std::string_view s) {
        if (rest_.substr(0, s.size()) != s) return false;
        rest_.remove_prefix(s.size());
        return true;
    }

    // One of the names (letter case ignored); its index.
    template <std::size_t N>
    std::optional<unsigned> name(const std::array<std::string_view, N>& names) {
        for (unsigned i = 0; i < N; ++i) {
            if (rest_.size() >= names[i].size() &&
                common::equalsIgnoringAsciiCase(rest_.substr(0, names[i].size()), names[i])) {
                rest_.remove_prefix(names[i].size());
                return i;
            }
        }
        return std::nullopt;
    }

    // Exactly `digits` decimal digits.
    std::optional<unsigned> fixed(std::size_t digits) {
        if (rest_.size() < digits) return std::nullopt;
        unsigned v = 0;
        for (std::size_t i = 0; i < digits; ++i) {
            const char c = rest_[i];
            if (c < '0' || c > '9') return std::nullopt;
            v = v * 10 + static_cast<unsigned>(c - '0');
        }
        rest_.remove_prefix(digits);
        return v;
    }

    // One or two decimal digits.
    std::optional<unsigned> upToTwo() {
        if (rest_.size() >= 2 && rest_[1] >= '0' && rest_[1] <= '9') return fixed(2);
        return fixed(1);
    }

    // A zone abbreviation such as "GMT" or "UTC" (three upper-case letters).
    bool zone() {
        if (rest_.size() < 3) return false;
        for (std::size_t i = 0; i < 3; ++i) {
            if (rest_[i] < 'A' || rest_[i] > 'Z') return false;
        }
        rest_.remove_prefix(3);
        return true;
    }

    bool atEnd() const { return rest_.empty(); }

  private:
    std::string_view rest_;
};

struct Fields {
    std::int64_t year = 0;
    unsigned month = 0;  // 0..11
    unsigned day = 0, hour = 0, minute = 0, second = 0;
};

// "08:49:37"; the hour may have one digit.
bool clock(Scanner& s, Fields& f) {
    auto h = s.upToTwo();
    if (!h || !s.literal(":")) return false;
    auto m = s.fixed(2);
    if (!m || !s.literal(":")) return false;
    auto sec = s.fixed(2);
    if (!sec) return false;
    f.hour = *h;
    f.minute = *m;
    f.second = *sec;
    return true;
}

std::optional<std::int64_t> toSeconds(const Fields& f) {
    if (f.hour > 23 || f.minute > 59 || f.second > 59) return std::nullopt;
    if (f.day < 1 || f.day > daysInMonth(f.year, f.month + 1)) return std::nullopt;
    return daysFromCivil(f.year, f.month + 1, f.day) * 86400 + f.hour * 3600 + f.minute * 60 +
           f.second;
}

// Sun, 06 Nov 1994 08:49:37 GMT
std::optional<std::int64_t> parseImfFixdate(std::string_view text) {
    Scanner s(text);
    Fields f;
    if (!s.name(kShortDays) || !s.literal(", ")) return std::nullopt;
    auto day = s.fixed(2);
    if (!day || !s.literal(" ")) return std::nullopt;
    auto month = s.name(kMonths);
    if (!month || !s.literal(" ")) return std::nullopt;
    auto year = s.fixed(4);
    if (!year || !s.literal(" ") || !clock(s, f) || !s.literal(" GMT") || !s.atEnd()) {
        return std::nullopt;
    }
    f.day = *day;
    f.month = *month;
    f.year = *year;
    return toSeconds(f);
}

// Sunday, 06-Nov-94 08:49:37 GMT
std::optional<std::int64_t> parseRfc850(std::string_view text) {
    Scanner s(text);
    Fields f;
    if (!s.name(kLongDays) || !s.literal(", ")) return std::nullopt;
    auto day = s.fixed(2);
    if (!day || !s.literal("-")) return std::nullopt;
    auto month = s.name(kMonths);
    if (!month || !s.literal("-")) return std::nullopt;
    auto year = s.fixed(2);
    if (!year || !s.literal(" ") || !clock(s, f) || !s.literal(" ") || !s.zone() || !s.atEnd()) {
        return std::nullopt;
    }
    f.day = *day;
    f.month = *month;
    f.year = *year >= 69 ? 1900 + *year : 2000 + *year;
    return toSeconds(f);
}

// Sun Nov  6 08:49:37 1994 (the day padded with a space or a zero, or not at all)
std::optional<std::int64_t> parseAsctime(std::string_view text) {
    Scanner s(text);
    Fields f;
    if (!s.name(kShortDays) || !s.literal(" ")) return std::nullopt;
    auto month = s.name(kMonths);
    if (!month || !s.literal(" ")) return std::nullopt;
    s.literal(" ");
    auto day = s.upToTwo();
    if (!day || !s.literal(" ") || !clock(s, f) || !s.literal(" ")) return std::nullopt;
    auto year = s.fixed(4);
    if (!year || !s.atEnd()) return std::nullopt;
    f.day = *day;
    f.month = *month;
    f.year = *year;
    return toSeconds(f);
}

}  // namespace

std::string formatHttpDate(std::int64_t unixSeconds) {
    std::int64_t days = unixSeconds / 86400;
    std::int64_t secs = unixSeconds % 86400;
    if (secs < 0) {
        secs += 86400;
        days -= 1;
    }
    const Civil c = civilFromDays(days);
    const int weekday = static_cast<int>(((days % 7) + 11) % 7);  // 1970-01-01 was a Thursday
    char buf[64];
    const int n = std::snprintf(buf, sizeof buf, "%s, %02u %s %04lld %02d:%02d:%02d GMT",
                                kShortDays[weekday].data(), c.day, kMonths[c.month - 1].data(),
                                static_cast<long long>(c.year), static_cast<int>(secs / 3600),
                                static_cast<int>(secs / 60 % 60), static_cast<int>(secs % 60));
    return std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
}

std::optional<std::int64_t> parseHttpDate(std::string_view text) {
    if (auto t = parseImfFixdate(text)) return t;
    if (auto t = parseRfc850(text)) return t;
    return parseAsctime(text);
}

std::string_view currentHttpDate() {
    thread_local std::time_t cachedSecond = -1;
    thread_local std::string text;
    const std::time_t now = std::time(nullptr);
    if (now != cachedSecond) {
        text = formatHttpDate(now);
        cachedSecond = now;
    }
    return text;
}

}  // namespace http
