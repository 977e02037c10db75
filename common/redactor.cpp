#include "common/redactor.hpp"

#include <algorithm>

#include "common/ascii.hpp"

namespace common {
namespace {

constexpr std::string_view kMask = "***";

std::string percentEncoded(std::string_view text) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                                (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.' ||
                                c == '~';
        if (unreserved) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
        }
    }
    return out;
}

std::string percentDecoded(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && hexValue(text[i + 1]) >= 0 &&
            hexValue(text[i + 2]) >= 0) {
            out.push_back(static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2])));
            i += 2;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

// Where the authority of an address starting at `from` (just after "://", or the start of a
// scheme-less address) ends: at the path, query or fragment, or at whatever closes the address
// in running text.
std::size_t authorityEnd(std::string_view text, std::size_t from) {
    for (std::size_t i = from; i < text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c <= ' ' || c == 0x7f ||
            std::string_view("/?#\"'<>`").find(static_cast<char>(c)) != std::string_view::npos)
            return i;
    }
    return text.size();
}

// The password inside an authority ("user:password@host"): its offset and length, or npos.
std::pair<std::size_t, std::size_t> passwordIn(std::string_view authority) {
    const std::size_t at = authority.rfind('@');
    if (at == std::string_view::npos) return {std::string_view::npos, 0};
    const std::size_t colon = authority.substr(0, at).find(':');
    if (colon == std::string_view::npos) return {std::string_view::npos, 0};
    return {colon + 1, at - colon - 1};
}

void replaceAll(std::string& text, std::string_view secret) {
    for (std::size_t at = text.find(secret); at != std::string::npos;
         at = text.find(secret, at + kMask.size())) {
        text.replace(at, secret.size(), kMask);
    }
}

}  // namespace

std::string_view addressPassword(std::string_view address) {
    std::size_t start = address.find("://");
    start = start == std::string_view::npos ? 0 : start + 3;
    const std::string_view authority = address.substr(start, authorityEnd(address, start) - start);
    const auto [offset, length] = passwordIn(authority);
    if (offset == std::string_view::npos) return {};
    return authority.substr(offset, length);
}

void Redactor::addSecret(std::string_view value) {
    if (value.empty()) return;
    for (std::string form : {std::string(value), percentEncoded(value)}) {
        if (std::find(secrets_.begin(), secrets_.end(), form) == secrets_.end())
            secrets_.push_back(std::move(form));
    }
    std::stable_sort(
        secrets_.begin(), secrets_.end(),
        [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
}

void Redactor::addAddress(std::string_view address) {
    const std::string_view password = addressPassword(address);
    if (password.empty()) return;
    addSecret(password);
    // The address holds the password percent-encoded; an error text may show it decoded.
    addSecret(percentDecoded(password));
}

std::string Redactor::redact(std::string_view text) const {
    std::string out(text);
    for (const std::string& secret : secrets_) replaceAll(out, secret);
    for (std::size_t scheme = out.find("://"); scheme != std::string::npos;
         scheme = out.find("://", scheme + 3)) {
        const std::size_t start = scheme + 3;
        const std::string_view authority(out.data() + start, authorityEnd(out, start) - start);
        const auto [offset, length] = passwordIn(authority);
        if (offset == std::string_view::npos) continue;
        const std::string_view password = authority.substr(offset, length);
        if (password == kMask || password == "xxxxx") continue;
        out.replace(start + offset, length, kMask);
    }
    return out;
}

}  // namespace common
