#pragma once
// HTTP dates: the IMF-fixdate the server writes, and the three forms clients may send.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace http {

// "Sun, 06 Nov 1994 08:49:37 GMT" for seconds since the Unix epoch (UTC).
std::string formatHttpDate(std::int64_t unixSeconds);
// The Date header's value for now, formatted once a second per thread.
std::string_view currentHttpDate();

// Seconds since the Unix epoch of an IMF-fixdate ("Sun, 06 Nov 1994 08:49:37 GMT"), an RFC 850
// date ("Sunday, 06-Nov-94 08:49:37 GMT", two-digit year: 69-99 are 19xx, 00-68 are 20xx) or an
// asctime date ("Sun Nov  6 08:49:37 1994"). Nothing for anything else: callers ignore such
// headers.
std::optional<std::int64_t> parseHttpDate(std::string_view text);

}  // namespace http
