#include "outbound/transfer_route.hpp"

#include "common/ascii.hpp"
#include "outbound/transfer_plan.hpp"

namespace outbound {

Route chooseRoute(std::string_view callProxy, std::string_view environmentProxy, bool https,
                  unsigned curlVersionNum, bool ownTunnelPossible) {
    Route route;
    ProxySource source = ProxySource::none;
    if (!callProxy.empty()) {
        source = ProxySource::call;
        route.proxy = callProxy;
    } else if (!environmentProxy.empty()) {
        source = common::startsWithIgnoringAsciiCase(environmentProxy, "http://")
                     ? ProxySource::environmentHttp
                     : ProxySource::environmentOther;
        route.proxy = environmentProxy;
    }
    TransferPlan plan = planTransfer(curlVersionNum, source, https);
    if (plan.ownTunnel && !ownTunnelPossible)
        plan = planTransfer(curlVersionNum, ProxySource::environmentOther, https);
    route.multiplexed = plan.multiplexed;
    switch (source) {
        case ProxySource::none:
            route.kind = RouteKind::direct;
            break;
        case ProxySource::call:
            route.kind = RouteKind::callProxy;
            break;
        case ProxySource::environmentHttp:
        case ProxySource::environmentOther:
            route.kind = plan.ownTunnel ? RouteKind::ownTunnel : RouteKind::environmentProxy;
            break;
    }
    return route;
}

}  // namespace outbound
