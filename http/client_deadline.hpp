#pragma once
// When a client has been idle or slow for too long. Only the client's own time counts: reading
// from it and writing to it. While a handler works on a request (waiting on the knowledge base or
// a model) or reading waits for the memory budget, no limit runs. A plain calculation from events;
// the connection reports what it does, and the deadline watch acts on the answer.

#include <chrono>
#include <optional>

namespace http {

struct ClientTimeLimits {
    std::chrono::seconds head{60};      // a request head must arrive within this
    std::chrono::seconds bodyRead{60};  // the longest wait between two reads of a body
    std::chrono::seconds idle{75};      // a kept-alive connection waiting for its next request
    std::chrono::seconds write{60};     // the longest wait for the client to take reply bytes
};

class ClientDeadline {
  public:
    using Clock = std::chrono::steady_clock;

    explicit ClientDeadline(ClientTimeLimits limits = {}) : limits_(limits) {}

    // A new connection: its first request head is due within the head limit.
    void connected(Clock::time_point now);
    // A reply is written and the connection stays open: idle until the next request begins.
    void idle(Clock::time_point now);
    // Bytes of a request arrived. The first bytes after idling start a head; a head keeps the
    // deadline it started with; a body read restarts its wait.
    void received(Clock::time_point now);
    // The handler asks for the body.
    void readingBody(Clock::time_point now);
    // A reply waits for the client to take it; called again whenever the client takes bytes.
    void writing(Clock::time_point now);
    // The handler has the request: the time is not the client's.
    void handling();
    // Reading waits for the memory budget, and then goes on. A head's deadline moves by the time
    // paused; a body's wait starts again.
    void pause(Clock::time_point now);
    void resume(Clock::time_point now);

    // The moment the client has had its time, or none while no limit runs.
    std::optional<Clock::time_point> deadline() const;
    bool expired(Clock::time_point now) const;

  private:
    enum class Phase { handling, idle, head, body, write };

    ClientTimeLimits limits_;
    Phase phase_ = Phase::handling;
    Clock::time_point deadline_{};
    bool paused_ = false;
    Clock::time_point pausedAt_{};
};

}  // namespace http
