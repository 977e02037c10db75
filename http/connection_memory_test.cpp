#include "http/connection_memory.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace http {
namespace {

constexpr std::size_t kStep = ConnectionMemory::kStep;

// One connection's life as a table of events: after each, what it holds, what it must take
// before the next allocation and what it has taken from the budget.
TEST(ConnectionMemory, TakesWhatItHoldsInStepsAndGivesItBack) {
    ConnectionMemory memory;
    struct Event {
        const char* what;
        std::function<std::size_t()> act;  // returns what goes back to the budget, if anything
        std::size_t givenBack;
        std::size_t held;
    };
    auto take = [&](std::size_t more) {
        memory.took(memory.toTake(more));
        return std::size_t{0};
    };
    const std::string head = "GET / HTTP/1.1\r\nHost: a\r\n\r\n";  // 27 bytes, 3 lines
    const std::vector<Event> events = {
        // A new connection holds nothing and has taken nothing.
        {"first read of 1 KiB is covered, a whole step",
         [&] {
             take(1024);
             memory.setBuffer(1024);
             return std::size_t{0};
         },
         0, kStep},
        {"a usual head fits in that step",
         [&] {
             memory.meterHead(head);
             return take(0);
         },
         0, kStep},
        {"a body of 10,000 bytes takes two more steps",
         [&] {
             take(10000);
             memory.setBody(10000);
             return std::size_t{0};
         },
         0, 3 * kStep},
        {"the handler's copies take a fourth",
         [&] {
             take(3000);
             memory.handlerHolds(3000);
             return std::size_t{0};
         },
         0, 4 * kStep},
        {"freeing them gives the step back", [&] { return memory.handlerReleases(3000); }, kStep,
         3 * kStep},
        {"the end of the request keeps what covers the buffer",
         [&] { return memory.endRequest(1024); }, 2 * kStep, kStep},
        {"closing gives back the rest", [&] { return memory.close(); }, kStep, 0},
    };
    for (const auto& event : events) {
        EXPECT_EQ(event.act(), event.givenBack) << event.what;
        EXPECT_EQ(memory.held(), event.held) << event.what;
        // What it holds is always covered, until it closes.
        if (memory.held() > 0) {
            EXPECT_GE(memory.held(), memory.holding()) << event.what;
        }
    }
}

TEST(ConnectionMemory, CountsTheParsedHeadFromItsBytesAndLines) {
    const struct {
        std::vector<std::string> reads;
        std::size_t bytes;
        std::size_t holding;  // 2 per byte and 128 per line, up to the blank line
        bool tooLarge;
    } cases[] = {
        {{"GET / HTTP/1.1\r\nHost: a\r\n\r\n"}, 27, 2 * 27 + 3 * 128, false},
        {{"GET / HT", "TP/1.1\r\nHo", "st: a\r\n", "\r\n"}, 27, 2 * 27 + 3 * 128, false},
        // What follows the blank line is the body's, not the head's.
        {{"GET / HTTP/1.1\r\n\r\nbody bytes"}, 18, 2 * 18 + 2 * 128, false},
        // Bare line feeds end lines too.
        {{"GET / HTTP/1.1\nA: b\n\n"}, 21, 2 * 21 + 3 * 128, false},
        {{std::string(ConnectionMemory::kHeadLimit + 1, 'a')},
         ConnectionMemory::kHeadLimit + 1,
         2 * (ConnectionMemory::kHeadLimit + 1),
         true},
        // Tens of thousands of tiny lines cost more than their bytes.
        {{"GET / HTTP/1.1\n" +
          [] {
              std::string lines;
              for (int i = 0; i < 30000; ++i) lines += "a:\n";
              return lines;
          }()},
         90015,
         2 * 90015 + 30001 * 128,
         true},
    };
    for (const auto& c : cases) {
        ConnectionMemory memory;
        for (const auto& read : c.reads) memory.meterHead(read);
        EXPECT_EQ(memory.headBytes(), c.bytes) << c.reads.front().substr(0, 20);
        EXPECT_EQ(memory.holding(), c.holding) << c.reads.front().substr(0, 20);
        EXPECT_EQ(memory.headTooLarge(), c.tooLarge) << c.reads.front().substr(0, 20);
    }
}

TEST(ConnectionMemory, TakesNothingWhileCovered) {
    ConnectionMemory memory;
    memory.took(memory.toTake(100));
    EXPECT_EQ(memory.held(), kStep);
    memory.setBuffer(100);
    EXPECT_EQ(memory.toTake(kStep - 100), 0u);
    EXPECT_EQ(memory.toTake(kStep - 99), kStep);
    // A later request's larger buffer is covered again, and the end keeps only that.
    memory.setBuffer(3 * kStep + 1);
    EXPECT_EQ(memory.toTake(), 3 * kStep);
    memory.took(3 * kStep);
    EXPECT_EQ(memory.endRequest(0), 4 * kStep);
    EXPECT_EQ(memory.held(), 0u);
}

}  // namespace
}  // namespace http
