#include "outbound/transfer_plan.hpp"

#include <gtest/gtest.h>

namespace outbound {
namespace {

TEST(TransferPlan, OwnTunnelsOnlyWhereTheLoadedLibcurlCannotMultiplexInItsOwn) {
    constexpr unsigned v7_86 = 0x075600, v7_87 = 0x075700, v7_88_1 = 0x075801, v8_0 = 0x080000,
                       v8_5 = 0x080500;
    using P = ProxySource;
    struct Case {
        unsigned version;
        ProxySource proxy;
        bool https;
        bool ownTunnel;
        bool multiplexed;
    };
    const Case cases[] = {
        // The broken versions: an http:// proxy from the environment gets our tunnels and HTTP/2
        // inside them; libcurl's own tunnels there carry HTTP/1.1, one call each.
        {v7_87, P::environmentHttp, true, true, true},
        {v7_88_1, P::environmentHttp, true, true, true},
        {v7_88_1, P::environmentOther, true, false, false},
        {v7_88_1, P::call, true, false, false},
        {v7_88_1, P::none, true, false, true},
        {v7_88_1, P::environmentHttp, false, false, false},  // plain HTTP goes through as is
        {v7_88_1, P::none, false, false, false},
        // Versions before and after the bug: libcurl tunnels itself, HTTP/2 inside.
        {v8_0, P::environmentHttp, true, false, true},
        {v8_5, P::environmentHttp, true, false, true},
        {v8_5, P::environmentOther, true, false, true},
        {v8_5, P::call, true, false, true},
        {v8_5, P::none, true, false, true},
        {v8_5, P::environmentHttp, false, false, false},
        {v7_86, P::environmentHttp, true, false, true},
    };
    for (const Case& c : cases) {
        const TransferPlan plan = planTransfer(c.version, c.proxy, c.https);
        EXPECT_EQ(plan.ownTunnel, c.ownTunnel)
            << std::hex << c.version << " " << static_cast<int>(c.proxy) << " " << c.https;
        EXPECT_EQ(plan.multiplexed, c.multiplexed)
            << std::hex << c.version << " " << static_cast<int>(c.proxy) << " " << c.https;
    }
}

}  // namespace
}  // namespace outbound
