#include "http/client_deadline.hpp"

namespace http {

void ClientDeadline::connected(Clock::time_point now) {
    phase_ = Phase::head;
    deadline_ = now + limits_.head;
}

void ClientDeadline::idle(Clock::time_point now) {
    phase_ = Phase::idle;
    deadline_ = now + limits_.idle;
}

void ClientDeadline::received(Clock::time_point now) {
    switch (phase_) {
        case Phase::idle:  // the first byte of the next request: its head's time starts
            connected(now);
            break;
        case Phase::body:
            deadline_ = now + limits_.bodyRead;
            break;
        case Phase::head:
        case Phase::write:
        case Phase::handling:
            break;
    }
}

void ClientDeadline::readingBody(Clock::time_point now) {
    phase_ = Phase::body;
    deadline_ = now + limits_.bodyRead;
}

void ClientDeadline::writing(Clock::time_point now) {
    phase_ = Phase::write;
    deadline_ = now + limits_.write;
}

void ClientDeadline::handling() { phase_ = Phase::handling; }

void ClientDeadline::pause(Clock::time_point now) {
    if (paused_) return;
    paused_ = true;
    pausedAt_ = now;
}

void ClientDeadline::resume(Clock::time_point now) {
    if (!paused_) return;
    paused_ = false;
    if (phase_ == Phase::head) deadline_ += now - pausedAt_;
    if (phase_ == Phase::body) deadline_ = now + limits_.bodyRead;
}

std::optional<ClientDeadline::Clock::time_point> ClientDeadline::deadline() const {
    if (paused_ || phase_ == Phase::handling) return std::nullopt;
    return deadline_;
}

bool ClientDeadline::expired(Clock::time_point now) const {
    auto due = deadline();
    return due && now >= *due;
}

}  // namespace http
