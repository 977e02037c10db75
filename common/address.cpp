#include "common/address.hpp"

#include "common/ascii.hpp"

namespace common {
namespace {

bool hostCharAllowed(unsigned char c) {
    if (c >= 0x80 || isAsciiAlpha(static_cast<char>(c)) || isAsciiDigit(static_cast<char>(c)))
        return true;
    return std::string_view("!$&'()*+,;=:[]<>\"-_.~%").find(static_cast<char>(c)) !=
           std::string_view::npos;
}

bool userinfoCharAllowed(char c) {
    return isAsciiAlpha(c) || isAsciiDigit(c) ||
           std::string_view("-._:~!$&'()*+,;=%@").find(c) != std::string_view::npos;
}

bool portValid(std::string_view port) {  // ":digits", or ":" alone
    if (port.empty() || port.front() != ':') return false;
    for (char c : port.substr(1))
        if (!isAsciiDigit(c)) return false;
    return true;
}

bool authorityValid(std::string_view authority) {
    std::string_view host = authority;
    if (std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
        for (char c : authority.substr(0, at))
            if (!userinfoCharAllowed(c)) return false;
        host = authority.substr(at + 1);
    }
    if (!host.empty() && host.front() == '[') {
        std::size_t close = host.find(']');
        if (close == std::string_view::npos) return false;
        std::string_view after = host.substr(close + 1);
        if (!after.empty() && !portValid(after)) return false;
    } else if (std::size_t colon = host.rfind(':'); colon != std::string_view::npos) {
        if (!portValid(host.substr(colon))) return false;
    }
    for (unsigned char c : host)
        if (!hostCharAllowed(c)) return false;
    return percentEscapesValid(host);
}

}  // namespace

std::optional<std::string> percentDecoded(std::string_view text, StrayPercent stray) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out.push_back(text[i]);
            continue;
        }
        const int hi = i + 2 < text.size() ? hexValue(text[i + 1]) : -1;
        const int lo = hi >= 0 ? hexValue(text[i + 2]) : -1;
        if (lo >= 0) {
            out.push_back(static_cast<char>(hi * 16 + lo));
            i += 2;
        } else if (stray == StrayPercent::refuse) {
            return std::nullopt;
        } else {
            out.push_back('%');
        }
    }
    return out;
}

bool percentEscapesValid(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') continue;
        if (i + 2 >= text.size() || !isHexDigit(text[i + 1]) || !isHexDigit(text[i + 2]))
            return false;
        i += 2;
    }
    return true;
}

std::string_view authorityAt(std::string_view text, std::size_t from, AuthorityEnd end) {
    std::size_t i = from;
    for (; i < text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '/' || c == '?' || c == '#') break;
        if (end == AuthorityEnd::text &&
            (c <= ' ' || c == 0x7f ||
             std::string_view("\"'<>`").find(static_cast<char>(c)) != std::string_view::npos))
            break;
    }
    return text.substr(from, i - from);
}

std::optional<std::string_view> passwordIn(std::string_view authority) {
    const std::size_t at = authority.rfind('@');
    if (at == std::string_view::npos) return std::nullopt;
    const std::size_t colon = authority.substr(0, at).find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    return authority.substr(colon + 1, at - colon - 1);
}

std::string_view addressPassword(std::string_view address) {
    const std::size_t scheme = address.find("://");
    const std::size_t start = scheme == std::string_view::npos ? 0 : scheme + 3;
    return passwordIn(authorityAt(address, start, AuthorityEnd::text)).value_or("");
}

std::optional<std::pair<std::string, std::string>> splitHostPort(std::string_view text) {
    if (!text.empty() && text[0] == '[') {
        const std::size_t close = text.find(']');
        if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':')
            return std::nullopt;
        return std::pair{std::string(text.substr(1, close - 1)),
                         std::string(text.substr(close + 2))};
    }
    const std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos || text.find(':') != colon) return std::nullopt;
    return std::pair{std::string(text.substr(0, colon)), std::string(text.substr(colon + 1))};
}

std::string withDefaultScheme(std::string_view address, std::string_view scheme) {
    if (address.find("://") != std::string_view::npos) return std::string(address);
    std::string out(scheme);
    out += "://";
    out += address;
    return out;
}

bool addressIsWellFormed(std::string_view url) {
    for (unsigned char c : url)
        if (c < 0x20 || c == 0x7f) return false;

    std::string_view rest = url;
    if (std::size_t hash = rest.find('#'); hash != std::string_view::npos) {
        if (!percentEscapesValid(rest.substr(hash + 1))) return false;
        rest = rest.substr(0, hash);
    }

    // A scheme is letters first, then letters, digits, '+', '-' or '.', up to the first colon.
    bool hasScheme = false;
    for (std::size_t i = 0; i < rest.size(); ++i) {
        char c = rest[i];
        if (isAsciiAlpha(c)) continue;
        if (isAsciiDigit(c) || c == '+' || c == '-' || c == '.') {
            if (i == 0) break;
            continue;
        }
        if (c == ':') {
            if (i == 0) return false;  // a colon with no scheme before it
            hasScheme = true;
            rest = rest.substr(i + 1);
        }
        break;
    }
    if (std::size_t q = rest.find('?'); q != std::string_view::npos) rest = rest.substr(0, q);

    if (hasScheme && !rest.starts_with('/')) return true;  // opaque form, e.g. "mailto:x"
    if (rest.starts_with("//")) {
        rest.remove_prefix(2);
        std::size_t slash = rest.find('/');
        if (!authorityValid(rest.substr(0, slash))) return false;
        rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    } else if (!hasScheme) {
        // A relative reference: its first segment must not look like a scheme.
        std::string_view first = rest.substr(0, rest.find('/'));
        if (first.find(':') != std::string_view::npos) return false;
    }
    return percentEscapesValid(rest);
}

}  // namespace common
