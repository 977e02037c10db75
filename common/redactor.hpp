#pragma once
// What no line the service writes may show: the configured keys, and the passwords of addresses
// (the knowledge base's, the proxies', and any address quoted in an error text).

#include <string>
#include <string_view>
#include <vector>

namespace common {

class Redactor {
  public:
    // A value masked as "***" wherever it stands, as written and percent-encoded (the form it
    // takes inside an address). Empty values are ignored.
    void addSecret(std::string_view value);
    // An address whose user information may hold a password ("scheme://user:password@host" or,
    // as proxy variables are often written, "user:password@host:port"): the password is a secret.
    void addAddress(std::string_view address);

    // The text with every secret replaced by "***" and the password of every address in it
    // written "user:***@", as the outbound client's own error texts would show it. A password
    // that is already a mask ("***", or the "xxxxx" of the start-up line) stays as it is.
    std::string redact(std::string_view text) const;

  private:
    std::vector<std::string> secrets_;  // longest first, so a secret holding another goes whole
};

// The password in the user information of an address, or "" when it has none.
std::string_view addressPassword(std::string_view address);

}  // namespace common
