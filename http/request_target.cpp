#include "http/request_target.hpp"

#include "common/address.hpp"
#include "common/ascii.hpp"
#include "common/path.hpp"

namespace http {

std::optional<Target> parseTarget(std::string_view target) {
    if (common::startsWithIgnoringAsciiCase(target, "http://") ||
        common::startsWithIgnoringAsciiCase(target, "https://")) {
        std::size_t authority = target.find("//") + 2;
        std::size_t pathStart = target.find_first_of("/?", authority);
        target =
            pathStart == std::string_view::npos ? std::string_view{} : target.substr(pathStart);
    } else if (!target.starts_with('/')) {
        return std::nullopt;
    }
    Target result;
    std::string_view rawPath = target;
    if (std::size_t q = target.find('?'); q != std::string_view::npos) {
        rawPath = target.substr(0, q);
        result.rawQuery = std::string(target.substr(q + 1));
        result.hasQuery = true;
    }
    auto decoded = common::percentDecoded(rawPath);
    if (!decoded) return std::nullopt;
    result.path = std::move(*decoded);
    return result;
}

std::string cleanPath(std::string_view path) {
    if (path.empty()) return "/";
    std::string out =
        common::cleanPath(path.front() == '/' ? std::string(path) : "/" + std::string(path));
    if (path.back() == '/' && out != "/") out.push_back('/');
    return out;
}

bool isCleanPath(std::string_view path) {
    if (path.empty() || path.front() != '/') return false;
    // Every element after the leading slash is a real name; only the last may be empty (a final
    // slash).
    std::size_t i = 1;
    while (i < path.size()) {
        std::size_t j = path.find('/', i);
        if (j == std::string_view::npos) j = path.size();
        std::string_view element = path.substr(i, j - i);
        if (element.empty() || element == "." || element == "..") return false;
        i = j + 1;
    }
    return true;
}

void appendEscapedPath(std::string& out, std::string_view path) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    for (char ch : path) {
        auto c = static_cast<unsigned char>(ch);
        bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_' || c == '.' || c == '~' || c == '$' || c == '&' ||
                    c == '+' || c == ',' || c == '/' || c == ':' || c == ';' || c == '=' ||
                    c == '@';
        if (keep) {
            out.push_back(ch);
        } else {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 15]);
        }
    }
}

void appendHtmlEscaped(std::string& out, std::string_view text) {
    for (char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&#34;";
                break;
            case '\'':
                out += "&#39;";
                break;
            default:
                out.push_back(c);
        }
    }
}

}  // namespace http
