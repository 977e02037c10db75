#pragma once
// Which proxy the default outbound transport uses for an address, decided from the standard
// proxy variables. These rules are ours, applied on every transfer, so that libcurl's own
// (different) reading of the environment never comes into play:
// - an https address uses HTTPS_PROXY, else https_proxy; an http address HTTP_PROXY, else
//   http_proxy (an empty value counts as unset); other variables (ALL_PROXY) are not read;
// - a proxy value without one of the schemes http, https, socks5, socks5h means http://;
// - the host "localhost" and loopback addresses are never proxied;
// - NO_PROXY (else no_proxy) is a comma-separated list: "*" exempts every address; an IP
//   address, optionally with ":port", exempts that address; a CIDR block exempts the addresses
//   in it; "domain.com" exempts that host and its subdomains; ".domain.com" and "*.domain.com"
//   exempt the subdomains only; a ":port" suffix limits an entry to that port. Entries compare
//   without regard to letter case.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace outbound {

class ProxyEnvironment {
  public:
    // Reads the variables through `lookup` (name -> value, nullopt when unset).
    static ProxyEnvironment read(
        const std::function<std::optional<std::string>(const char*)>& lookup);
    // The process environment, read once on first use.
    static const ProxyEnvironment& process();

    // The proxy for a request to scheme://host:port (port already defaulted), or "" to go
    // direct. `host` may be a name, an IPv4 address or an IPv6 address with or without brackets.
    std::string proxyFor(std::string_view scheme, std::string_view host,
                         std::string_view port) const;
    // Same, for a whole address; "" when the address does not parse.
    std::string proxyForUrl(const std::string& url) const;

  private:
    struct IpEntry {
        std::vector<std::uint8_t> address;  // 4 or 16 bytes
        int prefixBits = -1;                // -1: a single address (then `port` may be set)
        std::string port;
    };
    struct DomainEntry {
        std::string suffix;  // always starts with '.'
        bool matchesSelf = false;
        std::string port;
    };

    std::string httpProxy_;
    std::string httpsProxy_;
    bool exemptAll_ = false;
    std::vector<IpEntry> ipEntries_;
    std::vector<DomainEntry> domainEntries_;
};

}  // namespace outbound
