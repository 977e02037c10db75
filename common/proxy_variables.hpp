#pragma once
// The environment variables that name the proxy for an address: read by the outbound client's
// proxy rules (outbound/proxy_env.hpp) and by the log's redactor, which hides their passwords.

namespace common {

// A pair of variable names: the upper-case one is read first, the lower-case one when the first is
// unset or empty.
struct ProxyVariable {
    const char* upper;
    const char* lower;
};

inline constexpr ProxyVariable kHttpsProxyVariable{"HTTPS_PROXY", "https_proxy"};
inline constexpr ProxyVariable kHttpProxyVariable{"HTTP_PROXY", "http_proxy"};

}  // namespace common
