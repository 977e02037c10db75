#include "common/redactor.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>

#include "common/address.hpp"
#include "common/ascii.hpp"

namespace common {
namespace {

constexpr std::string_view kMask = "***";
// A form this long or longer is found by any run of this many of its characters.
constexpr std::size_t kRun = 12;
// Shorter base64 forms would be found in ordinary words.
constexpr std::size_t kShortestBase64 = 8;
// JSON's two-character escapes ("\n" ...), and the characters they stand for.
constexpr std::string_view kJsonEscaped = "/\\\"bfnrt";
constexpr std::string_view kJsonUnescaped = "/\\\"\b\f\n\r\t";

// The text with percent escapes and JSON's escapes of ASCII characters ("\u0041", "\n", "\/")
// decoded, so a secret quoted in either (or a mix of both) is found as it is written. `origin[i]`
// is where the text's character i starts in `text`; one more entry holds the text's end.
std::string decodedView(std::string_view text, std::vector<std::size_t>& origin) {
    auto hexAt = [&](std::size_t at, std::size_t digits) {
        int value = 0;
        for (std::size_t k = at; k < at + digits; ++k) {
            if (k >= text.size() || hexValue(text[k]) < 0) return -1;
            value = value * 16 + hexValue(text[k]);
        }
        return value;
    };
    std::string view;
    for (std::size_t i = 0; i < text.size();) {
        origin.push_back(i);
        const char c = text[i];
        const char next = i + 1 < text.size() ? text[i + 1] : '\0';
        int value;
        if (c == '%' && (value = hexAt(i + 1, 2)) >= 0) {
            view.push_back(static_cast<char>(value));
            i += 3;
        } else if (c == '\\' && next == 'u' && (value = hexAt(i + 2, 4)) >= 0 && value < 0x80) {
            view.push_back(static_cast<char>(value));
            i += 6;
        } else if (c == '\\' && next != '\0' && kJsonEscaped.find(next) != std::string_view::npos) {
            view.push_back(kJsonUnescaped[kJsonEscaped.find(next)]);
            i += 2;
        } else {
            view.push_back(c);
            i += 1;
        }
    }
    origin.push_back(text.size());
    return view;
}

// Base64 without padding; the last character's missing bits are zero.
std::string base64(std::string_view bytes, std::string_view alphabet) {
    std::string out;
    std::uint32_t bits = 0;
    int count = 0;
    for (unsigned char c : bytes) {
        bits = (bits << 8) | c;
        count += 8;
        while (count >= 6) {
            count -= 6;
            out.push_back(alphabet[(bits >> count) & 63]);
        }
    }
    if (count > 0) out.push_back(alphabet[(bits << (6 - count)) & 63]);
    return out;
}

// The base64 characters that stand for `value` alone when it starts `offset` bytes (0, 1 or 2)
// into a group of three: the characters that also carry bits of what stands before or after it
// are left out.
std::string base64Inside(std::string_view value, std::size_t offset, std::string_view alphabet) {
    const std::string encoded = base64(std::string(offset, '\0') + std::string(value), alphabet);
    const std::size_t first = (8 * offset + 5) / 6;
    const std::size_t end = 8 * (offset + value.size()) / 6;
    return end > first ? encoded.substr(first, end - first) : std::string();
}

}  // namespace

void Redactor::addForm(std::string_view form) {
    const std::string lowered = lowerAscii(form);
    if (lowered.size() >= kRun) {
        for (std::size_t i = 0; i + kRun <= lowered.size(); ++i)
            runs_.insert(lowered.substr(i, kRun));
    } else if (std::find(whole_.begin(), whole_.end(), lowered) == whole_.end()) {
        whole_.push_back(lowered);
    }
}

void Redactor::addSecret(std::string_view value) {
    if (value.empty()) return;
    addForm(value);
    static constexpr std::string_view kBase64 =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    static constexpr std::string_view kBase64Url =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    for (std::size_t offset = 0; offset < 3; ++offset) {
        for (std::string_view alphabet : {kBase64, kBase64Url}) {
            const std::string form = base64Inside(value, offset, alphabet);
            if (form.size() >= kShortestBase64) addForm(form);
        }
    }
}

void Redactor::addAddress(std::string_view address) {
    const std::string_view password = addressPassword(address);
    if (password.empty()) return;
    addSecret(password);
    // The address holds the password percent-encoded; an error text may show it decoded.
    addSecret(*percentDecoded(password, StrayPercent::keep));
}

void Redactor::markSecrets(std::string_view lowered, std::vector<bool>& masked,
                           const std::vector<std::size_t>* origin) const {
    auto mark = [&](std::size_t from, std::size_t to) {
        if (origin) {
            from = (*origin)[from];
            to = (*origin)[to];
        }
        std::fill(masked.begin() + static_cast<std::ptrdiff_t>(from),
                  masked.begin() + static_cast<std::ptrdiff_t>(to), true);
    };
    if (!runs_.empty()) {
        for (std::size_t i = 0; i + kRun <= lowered.size(); ++i) {
            if (runs_.contains(lowered.substr(i, kRun))) mark(i, i + kRun);
        }
    }
    for (const std::string& form : whole_) {
        for (std::size_t at = lowered.find(form); at != std::string_view::npos;
             at = lowered.find(form, at + 1))
            mark(at, at + form.size());
    }
}

std::string Redactor::redact(std::string_view text) const {
    std::vector<bool> masked(text.size(), false);
    markSecrets(lowerAscii(text), masked, nullptr);
    std::vector<std::size_t> origin;
    const std::string view = decodedView(text, origin);
    if (view.size() != text.size()) markSecrets(lowerAscii(view), masked, &origin);

    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (!masked[i]) {
            out.push_back(text[i]);
        } else if (i == 0 || !masked[i - 1]) {
            out.append(kMask);
        }
    }
    for (std::size_t scheme = out.find("://"); scheme != std::string::npos;
         scheme = out.find("://", scheme + 3)) {
        const std::optional<std::string_view> password =
            passwordIn(authorityAt(out, scheme + 3, AuthorityEnd::text));
        if (!password || *password == kMask || *password == "xxxxx") continue;
        out.replace(static_cast<std::size_t>(password->data() - out.data()), password->size(),
                    kMask);
    }
    return out;
}

}  // namespace common
