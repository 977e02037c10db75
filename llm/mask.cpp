#include "llm/mask.hpp"

#include <algorithm>
#include <vector>

namespace llm {
namespace {

std::string percentEncoded(const std::string& text) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                          (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.' || c == '~';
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

void replaceAll(std::string& text, const std::string& secret) {
    for (std::size_t at = text.find(secret); at != std::string::npos;
         at = text.find(secret, at + 3)) {
        text.replace(at, secret.size(), "***");
    }
}

}  // namespace

std::string maskKeys(std::string text, const config::Config& config) {
    std::vector<std::string> secrets;
    for (const std::string* key : {&config.DeepSeekKey, &config.DifyKey, &config.GeminiKey}) {
        if (key->empty()) continue;
        secrets.push_back(*key);
        secrets.push_back(percentEncoded(*key));
    }
    // Longer first, so a key that contains another is masked whole.
    std::sort(secrets.begin(), secrets.end(),
              [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
    for (const std::string& secret : secrets) replaceAll(text, secret);
    return text;
}

}  // namespace llm
