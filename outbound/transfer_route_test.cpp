#include "outbound/transfer_route.hpp"

#include <gtest/gtest.h>

namespace outbound {
namespace {

TEST(TransferRoute, TheCallsProxyWinsAndOurTunnelsOnlyForTheEnvironmentsHttpProxy) {
    constexpr unsigned broken = 0x075801, fixed = 0x080500;  // 7.88.1, 8.5.0
    using K = RouteKind;
    struct Case {
        const char* what;
        std::string_view callProxy;
        std::string_view environmentProxy;
        bool https;
        unsigned version;
        bool ownTunnelPossible;
        RouteKind kind;
        std::string_view proxy;
        bool multiplexed;
    };
    const Case cases[] = {
        {"no proxy", "", "", true, broken, true, K::direct, "", true},
        {"no proxy, plain", "", "", false, fixed, true, K::direct, "", false},
        {"no proxy, nothing to fall back from", "", "", true, broken, false, K::direct, "", true},
        {"the call's proxy over the environment's", "http://call:1", "http://env:2", true, broken,
         true, K::callProxy, "http://call:1", false},
        {"the call's proxy, fixed libcurl", "http://call:1", "", true, fixed, true, K::callProxy,
         "http://call:1", true},
        {"the call's proxy, plain", "http://call:1", "", false, fixed, true, K::callProxy,
         "http://call:1", false},
        {"environment http, broken libcurl: our tunnel", "", "http://env:2", true, broken, true,
         K::ownTunnel, "http://env:2", true},
        {"scheme in any case", "", "HTTP://env:2", true, broken, true, K::ownTunnel, "HTTP://env:2",
         true},
        {"our tunnel cannot be had", "", "http://env:2", true, broken, false, K::environmentProxy,
         "http://env:2", false},
        {"environment http, fixed libcurl", "", "http://env:2", true, fixed, true,
         K::environmentProxy, "http://env:2", true},
        {"environment http, plain call", "", "http://env:2", false, broken, true,
         K::environmentProxy, "http://env:2", false},
        {"environment https proxy, broken", "", "https://env:3", true, broken, true,
         K::environmentProxy, "https://env:3", false},
        {"environment socks proxy, fixed", "", "socks5://env:4", true, fixed, true,
         K::environmentProxy, "socks5://env:4", true},
        {"environment proxy without a scheme", "", "env:3128", true, broken, true,
         K::environmentProxy, "env:3128", false},
    };
    for (const Case& c : cases) {
        const Route route =
            chooseRoute(c.callProxy, c.environmentProxy, c.https, c.version, c.ownTunnelPossible);
        EXPECT_EQ(route.kind, c.kind) << c.what;
        EXPECT_EQ(route.proxy, c.proxy) << c.what;
        EXPECT_EQ(route.multiplexed, c.multiplexed) << c.what;
    }
}

}  // namespace
}  // namespace outbound
