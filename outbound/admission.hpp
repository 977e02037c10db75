#pragma once
// When a call may be handed to libcurl: the admission rules of one multi handle, kept apart from
// libcurl so they can be tested as a table of events.
//
// Calls to a peer over TLS may share its connections (HTTP/2), which libcurl 7.88 handles badly
// in two places. Calls waiting for a connection being set up to a peer not known yet (libcurl's
// own wait, CURLOPT_PIPEWAIT) leave its queue one at a time, and wait again whenever another
// connection to a peer that does not multiplex is being set up; and once a peer is known to
// multiplex, a call may be put onto a connection that is still being set up (its request
// written before the handshake has chosen the protocol) and past that connection's stream
// limit. So, per peer, one call at a time is let in while it may be setting
// up a connection; the next goes when that call's connection is up (its TLS handshake done,
// with the protocol the peer chose) or the call has ended. A call that finds a free stream on a
// connection that is up is through in the same turn of the event loop, so calls to a known
// peer go one right after another; one that finds every connection full opens the next, and the
// calls after it wait only for that set-up. A peer that chose HTTP/1.1 needs a connection per
// call, and its calls go at once. Nobody waits for another call's answer.
//
// The handle's connections may hold at most a given number of descriptors. Calls beyond that
// wait, in the order they came, for connections to come back; a call still waiting when its
// deadline passes is given up (that is the caller's to report).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace outbound::detail {

class Admission {
  public:
    using Clock = std::chrono::steady_clock;
    using Id = std::uintptr_t;

    struct Call {
        Id id = 0;
        // "scheme://host:port" for a call that may share a connection with the other calls to
        // that peer; "" for one that never does (it gets a connection of its own).
        std::string peer;
        // Descriptors one connection of this call costs.
        unsigned descriptors = 1;
        Clock::time_point deadline = Clock::time_point::max();
    };

    // `descriptors`: what the connections may hold at once (0: no limit). `streams`: calls one
    // shared connection carries.
    Admission(std::size_t descriptors, std::size_t streams);

    void arrive(Call call);
    // The call's connection is up; `multiplexed`: the peer chose a protocol that shares it.
    void connected(Id id, bool multiplexed);
    // The call has left libcurl, answered or not.
    void finished(Id id);

    // The calls that may go now, oldest first; each counts as let in from here on.
    std::vector<Id> admit();
    // The waiting calls whose deadline is not after `now`, given up.
    std::vector<Id> expire(Clock::time_point now);
    // The earliest deadline among the waiting calls.
    std::optional<Clock::time_point> nextDeadline() const;
    bool idle() const { return calls_.empty(); }

  private:
    enum class Mode { Unknown, Shared, Separate };
    enum class State { Waiting, SettingUp, Separate, Stream };

    struct Peer {
        Mode mode = Mode::Unknown;
        unsigned descriptors = 1;
        std::size_t settingUp = 0;  // let in, connection not up yet
        std::size_t streams = 0;    // on shared connections that are up
        // Every set-up so far ended before a connection came up: nothing is known of the peer,
        // so the waiting calls each try for themselves, all at once.
        bool scatter = false;
        std::deque<Id> queue;  // waiting, oldest first (ids no longer waiting are skipped)
    };
    struct Entry {
        Peer* peer;
        State state = State::Waiting;
        std::uint64_t order = 0;
        Clock::time_point deadline;
    };

    Peer* nextToAdmit();
    void letIn(Id id, Entry& entry, State state);
    void setStreams(Peer& peer, std::size_t streams);
    std::size_t streamDescriptors(const Peer& peer) const;
    bool fits(unsigned descriptors) const;
    const Entry* head(Peer& peer);

    std::size_t limit_;
    std::size_t streamsPerConnection_;
    std::size_t used_ = 0;  // descriptors the calls let in may hold
    std::uint64_t arrivals_ = 0;
    std::unordered_map<std::string, Peer> peers_;
    std::unordered_map<Id, Entry> calls_;
    std::multimap<Clock::time_point, Id> deadlines_;  // of the waiting calls
};

}  // namespace outbound::detail
