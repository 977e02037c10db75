#pragma once
// Every limit of the outbound client in one place, with why it has its value.

#include <algorithm>
#include <cstddef>

namespace outbound::limits {

// A reply bigger than this is refused as a transport failure: every peer of the service answers
// with a few kilobytes of JSON, and a runaway body must not grow without bound.
constexpr std::size_t kMaxReplyBody = 16 * 1024 * 1024;

// The shared transport is a few libcurl multi handles, each on a strand of its own. libcurl
// walks every connection of a multi handle on several steps of every transfer; split, thousands
// of HTTP/1.1 connections held at once cost a fraction of that.
constexpr unsigned kPlainShards = 16;
// Calls that may share connections (HTTPS) have handles of their own: among thousands of
// HTTP/1.1 connections coming back idle, libcurl would close a shared connection whenever it
// had no stream for a moment, as the oldest idle one. Each handle sets up one connection to a
// peer at a time, so this is also how many set-ups to one peer may run at once.
constexpr unsigned kSharingShards = 8;

// Calls one HTTP/2 connection carries before libcurl opens another (fewer if the peer allows
// fewer). libcurl 7.88 wakes every stream of a connection on each event of its socket, and each
// stream then polls the socket: with a model answering after 10 s, 1,000 requests at once made
// 89 poll calls per request at 100 streams per connection, 10 at 25.
constexpr long kStreamsPerConnection = 25;

// Idle connections a multi handle keeps for reuse: after a burst, thousands of finished
// HTTP/1.1 exchanges would otherwise keep their descriptors, which the requests still held need.
constexpr long kIdleConnections = 8;

// Descriptors one connection through a tunnel of our own costs: libcurl's socket, the relay's
// accepted end and its connection to the proxy.
constexpr unsigned kTunnelDescriptors = 3;

// Descriptors for outbound connections, given the process's limit (0: no limit). Each held
// request costs a descriptor for its client connection; outbound connections may take the other
// half, less a reserve for everything else (listeners, event queues, each multi handle's
// wake-up pair).
constexpr long connectionBudget(long openFilesLimit) {
    if (openFilesLimit <= 0) return 0;
    return std::max(64L, openFilesLimit / 2 - 128);
}

// The HTTP/1.1 handles, which need one connection per call in flight, share the budget. The
// sharing handles get a quarter of it besides: a request has one outbound call at a time, and a
// shared connection carries kStreamsPerConnection calls for at most kTunnelDescriptors
// descriptors, so their connections take less than the HTTP/1.1 calls of the same requests
// would have; a quarter is twice what calls from as many requests as the budget can need.
constexpr long plainDescriptorsPerHandle(long budget) {
    return budget > 0 ? std::max(16L, budget / kPlainShards) : 0;
}
constexpr long sharingDescriptorsPerHandle(long budget) {
    return budget > 0 ? std::max(16L, budget / 4 / kSharingShards) : 0;
}
static_assert(kTunnelDescriptors * 4 * 2 <= kStreamsPerConnection,
              "a quarter of the budget must carry calls from as many requests, twice over");

}  // namespace outbound::limits
