#include "http/client_deadline.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <vector>

namespace http {
namespace {

using Clock = ClientDeadline::Clock;
using std::chrono::seconds;

// Each case is a connection's events at seconds after t0, and the deadline (seconds after t0, or
// none) once they have happened.
struct Event {
    int at;
    void (*apply)(ClientDeadline&, Clock::time_point);
};

const auto connected = +[](ClientDeadline& d, Clock::time_point t) { d.connected(t); };
const auto idle = +[](ClientDeadline& d, Clock::time_point t) { d.idle(t); };
const auto received = +[](ClientDeadline& d, Clock::time_point t) { d.received(t); };
const auto readingBody = +[](ClientDeadline& d, Clock::time_point t) { d.readingBody(t); };
const auto writing = +[](ClientDeadline& d, Clock::time_point t) { d.writing(t); };
const auto handling = +[](ClientDeadline& d, Clock::time_point) { d.handling(); };
const auto pause = +[](ClientDeadline& d, Clock::time_point t) { d.pause(t); };
const auto resume = +[](ClientDeadline& d, Clock::time_point t) { d.resume(t); };

TEST(ClientDeadline, FollowsTheClientsOwnTimeOnly) {
    const struct {
        const char* name;
        std::vector<Event> events;
        std::optional<int> want;
    } cases[] = {
        {"a new connection's head is due in 60 s", {{0, connected}}, 60},
        {"a head sent in pieces keeps its deadline",
         {{0, connected}, {20, received}, {59, received}},
         60},
        {"a kept-alive connection may idle 75 s", {{10, idle}}, 85},
        {"the next head has 60 s from its first bytes", {{10, idle}, {80, received}}, 140},
        {"and keeps that deadline while it trickles in",
         {{10, idle}, {80, received}, {130, received}},
         140},
        {"no limit while the handler works", {{0, connected}, {5, handling}}, std::nullopt},
        {"a body read may wait 60 s", {{0, connected}, {1, handling}, {2, readingBody}}, 62},
        {"each read of the body restarts the wait",
         {{2, readingBody}, {50, received}, {100, received}},
         160},
        {"no limit once the body is read",
         {{2, readingBody}, {3, received}, {3, handling}},
         std::nullopt},
        {"a reply the client does not take: 60 s", {{100, writing}}, 160},
        {"each part the client takes restarts the wait", {{100, writing}, {150, writing}}, 210},
        {"writing after reading a body", {{2, readingBody}, {30, writing}}, 90},
        {"idle again after the reply", {{100, writing}, {101, idle}}, 176},
        {"no limit while paused for memory", {{0, connected}, {10, pause}}, std::nullopt},
        {"a paused head gets the paused time back",
         {{0, connected}, {10, pause}, {500, resume}},
         550},
        {"a paused body starts its wait again",
         {{0, readingBody}, {10, pause}, {500, resume}},
         560},
        {"a second pause does not move the first one's start",
         {{0, connected}, {10, pause}, {20, pause}, {30, resume}},
         80},
        {"a resume without a pause changes nothing", {{0, connected}, {10, resume}}, 60},
        {"an idle connection's received bytes start a head even after a pause",
         {{0, idle}, {5, received}, {6, pause}, {16, resume}},
         75},
    };
    const Clock::time_point t0{};
    for (const auto& c : cases) {
        ClientDeadline deadline;
        for (const auto& e : c.events) e.apply(deadline, t0 + seconds(e.at));
        std::optional<Clock::time_point> want;
        if (c.want) want = t0 + seconds(*c.want);
        EXPECT_EQ(deadline.deadline(), want) << c.name;
    }
}

TEST(ClientDeadline, ExpiresAtTheDeadlineNotBefore) {
    const Clock::time_point t0{};
    ClientDeadline deadline;
    deadline.connected(t0);
    EXPECT_FALSE(deadline.expired(t0 + seconds(59)));
    EXPECT_TRUE(deadline.expired(t0 + seconds(60)));
    deadline.handling();
    EXPECT_FALSE(deadline.expired(t0 + seconds(1000)));
}

TEST(ClientDeadline, LimitsCanBeChosen) {
    const Clock::time_point t0{};
    ClientDeadline deadline(ClientTimeLimits{seconds(1), seconds(2), seconds(3), seconds(4)});
    deadline.connected(t0);
    EXPECT_EQ(deadline.deadline(), t0 + seconds(1));
    deadline.readingBody(t0);
    EXPECT_EQ(deadline.deadline(), t0 + seconds(2));
    deadline.idle(t0);
    EXPECT_EQ(deadline.deadline(), t0 + seconds(3));
    deadline.writing(t0);
    EXPECT_EQ(deadline.deadline(), t0 + seconds(4));
}

}  // namespace
}  // namespace http
