#include "outbound/admission.hpp"

#include <utility>

namespace outbound::detail {

Admission::Admission(std::size_t descriptors, std::size_t streams)
    : limit_(descriptors), streamsPerConnection_(streams > 0 ? streams : 1) {}

void Admission::arrive(Call call) {
    auto [peerIt, fresh] = peers_.try_emplace(call.peer);
    Peer& peer = peerIt->second;
    if (fresh) {
        // A call that never shares gets a connection of its own, as one to a peer that chose
        // HTTP/1.1 does.
        if (call.peer.empty()) peer.mode = Mode::Separate;
        peer.descriptors = call.descriptors;
    }
    calls_[call.id] = Entry{&peer, State::Waiting, arrivals_++, call.deadline};
    deadlines_.emplace(call.deadline, call.id);
    peer.queue.push_back(call.id);
}

void Admission::connected(Id id, bool multiplexed) {
    auto found = calls_.find(id);
    if (found == calls_.end()) return;
    Entry& entry = found->second;
    Peer& peer = *entry.peer;
    if (entry.state == State::SettingUp) {
        --peer.settingUp;
        used_ -= peer.descriptors;
    } else if (entry.state == State::Separate) {
        used_ -= peer.descriptors;
    } else {
        return;
    }
    peer.mode = multiplexed ? Mode::Shared : Mode::Separate;
    peer.scatter = false;
    if (multiplexed) {
        entry.state = State::Stream;
        setStreams(peer, peer.streams + 1);
    } else {
        entry.state = State::Separate;
        used_ += peer.descriptors;
    }
}

void Admission::finished(Id id) {
    auto found = calls_.find(id);
    if (found == calls_.end()) return;
    Entry& entry = found->second;
    Peer& peer = *entry.peer;
    switch (entry.state) {
        case State::Waiting:
            for (auto [it, end] = deadlines_.equal_range(entry.deadline); it != end; ++it) {
                if (it->second == id) {
                    deadlines_.erase(it);
                    break;
                }
            }
            break;
        case State::SettingUp:
            --peer.settingUp;
            used_ -= peer.descriptors;
            if (peer.mode == Mode::Unknown && peer.settingUp == 0) peer.scatter = true;
            break;
        case State::Separate:
            used_ -= peer.descriptors;
            break;
        case State::Stream:
            setStreams(peer, peer.streams - 1);
            break;
    }
    calls_.erase(found);
}

std::vector<Admission::Id> Admission::admit() {
    std::vector<Id> out;
    while (Peer* peer = nextToAdmit()) {
        if (peer->mode == Mode::Separate) {
            const Id id = peer->queue.front();
            letIn(id, calls_.at(id), State::Separate);
            out.push_back(id);
            continue;
        }
        // One set-up at a time, or, while every set-up so far has failed, all at once: those
        // are handed to libcurl together, each opening a connection of its own before any
        // could have told libcurl whether the peer shares its connections.
        const bool all = peer->scatter;
        peer->scatter = false;
        do {
            const Id id = peer->queue.front();
            letIn(id, calls_.at(id), State::SettingUp);
            out.push_back(id);
        } while (all && head(*peer) && fits(peer->descriptors));
    }
    return out;
}

std::vector<Admission::Id> Admission::expire(Clock::time_point now) {
    std::vector<Id> out;
    while (!deadlines_.empty() && deadlines_.begin()->first <= now) {
        const Id id = deadlines_.begin()->second;
        deadlines_.erase(deadlines_.begin());
        calls_.erase(id);  // its place in its peer's queue is skipped from now on
        out.push_back(id);
    }
    return out;
}

std::optional<Admission::Clock::time_point> Admission::nextDeadline() const {
    if (deadlines_.empty()) return std::nullopt;
    return deadlines_.begin()->first;
}

// The peer whose first waiting call came earliest among those that may let one in now.
Admission::Peer* Admission::nextToAdmit() {
    Peer* best = nullptr;
    std::uint64_t bestOrder = 0;
    for (auto& [key, peer] : peers_) {
        const Entry* first = head(peer);
        if (!first || !fits(peer.descriptors)) continue;
        if (peer.mode != Mode::Separate && peer.settingUp > 0) continue;
        if (!best || first->order < bestOrder) {
            best = &peer;
            bestOrder = first->order;
        }
    }
    return best;
}

// The first call still waiting in the peer's queue, dropping those given up meanwhile.
const Admission::Entry* Admission::head(Peer& peer) {
    while (!peer.queue.empty()) {
        auto found = calls_.find(peer.queue.front());
        if (found != calls_.end() && found->second.state == State::Waiting) return &found->second;
        peer.queue.pop_front();
    }
    return nullptr;
}

void Admission::letIn(Id id, Entry& entry, State state) {
    Peer& peer = *entry.peer;
    peer.queue.pop_front();
    for (auto [it, end] = deadlines_.equal_range(entry.deadline); it != end; ++it) {
        if (it->second == id) {
            deadlines_.erase(it);
            break;
        }
    }
    entry.state = state;
    used_ += peer.descriptors;
    if (state == State::SettingUp) ++peer.settingUp;
}

void Admission::setStreams(Peer& peer, std::size_t streams) {
    used_ -= streamDescriptors(peer);
    peer.streams = streams;
    used_ += streamDescriptors(peer);
}

// Shared connections are counted full: streamsPerConnection_ calls to one connection.
std::size_t Admission::streamDescriptors(const Peer& peer) const {
    return (peer.streams + streamsPerConnection_ - 1) / streamsPerConnection_ * peer.descriptors;
}

// Nothing let in holds a descriptor yet: the call goes, whatever it costs, so no call waits
// forever for a limit smaller than itself.
bool Admission::fits(unsigned descriptors) const {
    return limit_ == 0 || used_ == 0 || used_ + descriptors <= limit_;
}

}  // namespace outbound::detail
