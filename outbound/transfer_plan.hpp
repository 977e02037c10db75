#pragma once
// How a call reaches its peer: through a tunnel of our own or as libcurl connects, and whether
// it speaks HTTP/2 on a connection shared with other calls. Decided from the version of the
// libcurl loaded, where the call's proxy comes from and the address's scheme; a pure function,
// so that every branch is tested whatever libcurl the machine has.

namespace outbound {

// libcurl bug workaround: 7.87.0 to 7.88.1 fail HTTP/2 streams multiplexed inside a CONNECT
// tunnel of their own ("no filter connected"); 8.0.0 works. Both choices below that exist only
// for these versions (tunnels of our own, HTTP/1.1 through other proxies) ask this, and nothing
// else does.
constexpr bool tunnelMultiplexBroken(unsigned curlVersionNum) {
    return curlVersionNum >= 0x075700 && curlVersionNum < 0x080000;
}

enum class ProxySource {
    none,              // a direct connection
    environmentHttp,   // an http:// proxy from the environment: a tunnel of our own is possible
    environmentOther,  // another kind of proxy from the environment (https://, socks)
    call,              // the call's own proxy, on connections of the call's own
};

struct TransferPlan {
    // Through a CONNECT tunnel we open ourselves; libcurl sees a direct connection to the peer.
    bool ownTunnel = false;
    // HTTP/2 where TLS offers it, calls to one peer sharing connections; else HTTP/1.1.
    bool multiplexed = false;
};

constexpr TransferPlan planTransfer(unsigned curlVersionNum, ProxySource proxy, bool https) {
    const bool broken = tunnelMultiplexBroken(curlVersionNum);
    TransferPlan plan;
    plan.ownTunnel = https && proxy == ProxySource::environmentHttp && broken;
    // A proxied call that libcurl tunnels itself on a broken version has the tunnel to itself.
    plan.multiplexed = https && (proxy == ProxySource::none || plan.ownTunnel || !broken);
    return plan;
}

}  // namespace outbound
