#pragma once
// What no line the service writes may show: the configured keys, and the passwords of addresses
// (the knowledge base's, the proxies', and any address quoted in an error text).

#include <functional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace common {

class Redactor {
  public:
    // A value masked as "***" wherever it stands, in any letter case, and in the forms a peer's
    // error text may quote it in: percent-encoded or JSON-escaped (any mix of "%XX", "\uXXXX",
    // "\/" in place of its characters), or in base64 (as inside a "Basic" credential: at each of
    // the three places a value can start within base64's groups of three bytes, in both base64
    // alphabets). A form of 12 characters or more is found by any 12 of its characters in a row,
    // so a cut-off or partly changed copy is masked too; a shorter form is found whole. Base64
    // forms under 8 characters (of values under about 7 characters) would mask ordinary words
    // and are not looked for. Empty values are ignored.
    void addSecret(std::string_view value);
    // An address whose user information may hold a password ("scheme://user:password@host" or,
    // as proxy variables are often written, "user:password@host:port"): the password is a secret.
    void addAddress(std::string_view address);

    // The text with every secret replaced by "***" and the password of every address in it
    // written "user:***@", as the outbound client's own error texts would show it. A password
    // that is already a mask ("***", or the "xxxxx" of the start-up line) stays as it is.
    std::string redact(std::string_view text) const;

  private:
    void addForm(std::string_view form);
    void markSecrets(std::string_view lowered, std::vector<bool>& masked,
                     const std::vector<std::size_t>* origin) const;

    struct RunHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const noexcept {
            return std::hash<std::string_view>{}(s);
        }
    };
    // Lower-cased 12-character runs of the long forms; looked up by views of the text.
    std::unordered_set<std::string, RunHash, std::equal_to<>> runs_;
    std::vector<std::string> whole_;  // lower-cased short forms
};

}  // namespace common
