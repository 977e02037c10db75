#pragma once
// Addresses (URLs) as the service reads them itself: percent escapes, the authority and the
// password in its user information, host and port, a default scheme, and the check of RFC 3986's
// form. Where an outbound transfer goes (its host, port and proxy) is decided by libcurl's own
// parser instead (outbound/address.hpp), so that no rule here can send a call elsewhere than
// libcurl would.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace common {

// ---- Percent escapes -------------------------------------------------------------------------

// What a '%' that does not start an escape of two hex digits does to the decoding.
enum class StrayPercent {
    refuse,  // the text is malformed: nothing is decoded
    keep,    // the '%' stays as it is
};

// `text` with every "%XX" (two hex digits, either case) replaced by the byte it stands for.
// Nothing only when `stray` is refuse and a '%' starts no escape.
std::optional<std::string> percentDecoded(std::string_view text,
                                          StrayPercent stray = StrayPercent::refuse);

// Whether every '%' in `text` starts an escape of two hex digits.
bool percentEscapesValid(std::string_view text);

// ---- The authority and its password ----------------------------------------------------------

// What ends an authority besides the end of the text.
enum class AuthorityEnd {
    // The path, query or fragment: "/", "?" or "#". For an address that stands alone.
    address,
    // Those, and whatever ends an address quoted in running text: a space or control character,
    // a quote ('"', '\'', '`') or an angle bracket.
    text,
};

// The authority that starts at `from` in `text` (just after "://", or where an address without
// a scheme starts).
std::string_view authorityAt(std::string_view text, std::size_t from, AuthorityEnd end);

// The password in an authority's user information ("user:password@host"): what lies between the
// first ':' and the last '@', a view into `authority` (empty for "user:@host"); nothing when there
// is no '@', or no ':' before it.
std::optional<std::string_view> passwordIn(std::string_view authority);

// The password in the user information of an address, with or without "scheme://", that may be
// quoted in running text (AuthorityEnd::text); "" when it has none.
std::string_view addressPassword(std::string_view address);

// ---- Host, port and scheme -------------------------------------------------------------------

// "host:port" or "[v6]:port" as host (without the brackets) and port; nothing when there is no
// port part, or the host part holds a colon outside brackets.
std::optional<std::pair<std::string, std::string>> splitHostPort(std::string_view text);

// `address` as it is when it holds "://", else with "<scheme>://" put before it.
std::string withDefaultScheme(std::string_view address, std::string_view scheme);

// ---- Form ------------------------------------------------------------------------------------

// False for an address that cannot form a request by RFC 3986 (control characters, a bad
// %-escape, a malformed host or port, a missing scheme before a colon). An address without scheme
// and host passes here; sending it then fails.
bool addressIsWellFormed(std::string_view url);

}  // namespace common
