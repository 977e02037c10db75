#include "outbound/proxy_tunnel.hpp"

#include <gtest/gtest.h>

namespace outbound::detail {
namespace {

const CurlApi& curl() {
    const CurlLoad& load = curlApi();
    EXPECT_TRUE(load.api) << load.error;
    return *load.api;
}

TEST(TunnelRoute, ReadsHttpProxiesOnly) {
    struct Case {
        const char* proxy;
        bool routed;
        const char* host;
        unsigned port;
        const char* authorization;
    };
    const Case cases[] = {
        {"http://proxy.local:3128", true, "proxy.local", 3128, ""},
        {"proxy.local:3128", true, "proxy.local", 3128, ""},  // no scheme: http
        {"HTTP://Proxy.Local:8080/", true, "Proxy.Local", 8080, ""},
        {"http://proxy.local", true, "proxy.local", 1080, ""},  // libcurl's default proxy port
        {"http://[::1]:3128", true, "::1", 3128, ""},
        // RFC 7617: base64 of "user:pa ss", the password percent-decoded first.
        {"http://user:pa%20ss@p:1", true, "p", 1, "Basic dXNlcjpwYSBzcw=="},
        {"http://user@p:1", true, "p", 1, "Basic dXNlcjo="},
        {"https://secure:443", false, "", 0, ""},
        {"socks5://s:1080", false, "", 0, ""},
        {"http://p:99999", false, "", 0, ""},
        {"http://", false, "", 0, ""},
    };
    for (const Case& c : cases) {
        auto route = tunnelRoute(curl(), c.proxy, "api.example.com:443");
        ASSERT_EQ(route.has_value(), c.routed) << c.proxy;
        if (!route) continue;
        EXPECT_EQ(route->proxyHost, c.host) << c.proxy;
        EXPECT_EQ(route->proxyPort, c.port) << c.proxy;
        EXPECT_EQ(route->proxyAuthorization, c.authorization) << c.proxy;
        EXPECT_EQ(route->target, "api.example.com:443");
    }
}

TEST(TunnelRoute, AsksForTheTunnelAsLibcurlDoes) {
    TunnelRoute route{"p", 1, "", "[::1]:8443"};
    EXPECT_EQ(connectRequest(route),
              "CONNECT [::1]:8443 HTTP/1.1\r\nHost: [::1]:8443\r\n"
              "Proxy-Connection: Keep-Alive\r\n\r\n");
    route.proxyAuthorization = "Basic dTpw";
    EXPECT_EQ(connectRequest(route),
              "CONNECT [::1]:8443 HTTP/1.1\r\nHost: [::1]:8443\r\n"
              "Proxy-Authorization: Basic dTpw\r\nProxy-Connection: Keep-Alive\r\n\r\n");
}

TEST(TunnelRoute, JudgesTheProxysReply) {
    const std::pair<const char*, const char*> cases[] = {
        {"HTTP/1.1 200 Connection established\r\n\r\n", ""},
        {"HTTP/1.0 200 OK\r\nVia: x\r\n\r\n", ""},
        {"HTTP/1.1 204 No Content\r\n\r\n", ""},
        {"HTTP/1.1 403 Forbidden\r\n\r\n", "CONNECT tunnel failed, response 403"},
        {"HTTP/1.1 407 Proxy Authentication Required\r\n\r\n",
         "CONNECT tunnel failed, response 407"},
        {"SSH-2.0-OpenSSH\r\n\r\n", "Proxy CONNECT aborted"},
        {"HTTP/1.1 2x0 odd\r\n\r\n", "Proxy CONNECT aborted"},
        {"", "Proxy CONNECT aborted"},
    };
    for (const auto& [head, outcome] : cases) EXPECT_EQ(connectOutcome(head), outcome) << head;
}

}  // namespace
}  // namespace outbound::detail
