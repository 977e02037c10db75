#pragma once
// What one connection makes the process hold for its client, against what it has taken from the
// process-wide memory budget to cover it. Pure bookkeeping, no sockets: the connection reports
// what it allocates (its read buffer, the parsed head, the body, what the handler builds from the
// request), asks how much more to take before it allocates, and what to give back once a request
// is answered. Every byte counts, the connection's own buffer too: there is no free allowance.

#include <cstddef>
#include <string_view>

namespace http {

class ConnectionMemory {
  public:
    // Request line plus headers may take 1 MiB + 4 KiB.
    static constexpr std::size_t kHeadLimit = (1u << 20) + 4096;
    // Budget is taken in multiples of this: a usual request fits in what its connection took
    // for the first one, so it touches the shared budget only when its connection opens and
    // closes.
    static constexpr std::size_t kStep = 4096;
    // A head's parsed form is estimated from its bytes before the parser sees them: each byte
    // may be copied twice (the target into path and query; a field into a header list that may
    // hold twice its entries' room), and each line costs such an entry.
    static constexpr std::size_t kLineCost = 128;
    // More than this (tens of thousands of tiny fields) is refused like an oversized head.
    static constexpr std::size_t kParsedHeadLimit = 3 * kHeadLimit;

    // The read buffer's storage, whenever it changes.
    void setBuffer(std::size_t capacity) { buffer_ = capacity; }
    // Counts the head's bytes and lines in newly read bytes, up to the blank line that ends it.
    void meterHead(std::string_view bytes);
    bool headTooLarge() const { return headBytes_ > kHeadLimit || parsedHead() > kParsedHeadLimit; }
    // Whether any byte of the current request's head has come.
    bool headBegun() const { return headBytes_ > 0; }
    std::size_t headBytes() const { return headBytes_; }
    // The body's storage, whenever it changes.
    void setBody(std::size_t capacity) { body_ = capacity; }
    // What the handler builds from the request, from when it takes room for it until it frees
    // it. Freeing returns what goes back to the budget now (the steps no longer needed).
    void handlerHolds(std::size_t bytes) { handler_ += bytes; }
    std::size_t handlerReleases(std::size_t bytes);

    // Bytes the connection holds now, with `more` still to allocate.
    std::size_t holding(std::size_t more = 0) const {
        return buffer_ + parsedHead() + body_ + handler_ + more;
    }
    // What to take from the budget before allocating `more` bytes (0: covered already).
    std::size_t toTake(std::size_t more = 0) const;
    void took(std::size_t bytes) { held_ += bytes; }
    // After storage was freed: the steps no longer needed, which go back to the budget now.
    std::size_t surplus();
    std::size_t held() const { return held_; }

    // The request is answered and its storage freed but for the read buffer (`buffer` bytes
    // now): returns what goes back to the budget. The connection keeps what still covers its
    // buffer.
    std::size_t endRequest(std::size_t buffer);
    // The connection closes: all it took goes back.
    std::size_t close() {
        std::size_t all = held_;
        held_ = 0;
        return all;
    }

  private:
    std::size_t parsedHead() const { return 2 * headBytes_ + kLineCost * headLines_; }

    std::size_t held_ = 0;
    std::size_t buffer_ = 0;
    std::size_t body_ = 0;
    std::size_t handler_ = 0;
    std::size_t headBytes_ = 0;
    std::size_t headLines_ = 0;
    bool headEnded_ = false;
    bool lineHasText_ = false;
};

}  // namespace http
