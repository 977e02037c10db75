#include "outbound/admission.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace outbound::detail {
namespace {

using Clock = Admission::Clock;
const Clock::time_point t0{};

// One event, or a check of which calls may go after the events before it.
struct Step {
    enum Op { Arrive, Connected, Http1, Finished, Admit, Expire } op;
    Admission::Id id = 0;
    std::string peer;                 // Arrive
    std::vector<Admission::Id> want;  // Admit, Expire
    int deadline = 1000;              // Arrive: seconds after t0; Expire: the time now
    unsigned descriptors = 1;         // Arrive
};
Step arrive(Admission::Id id, std::string peer = "https://a:443", int deadline = 1000,
            unsigned descriptors = 1) {
    return {Step::Arrive, id, std::move(peer), {}, deadline, descriptors};
}
Step connected(Admission::Id id) { return {Step::Connected, id, "", {}}; }  // over HTTP/2
Step http1(Admission::Id id) { return {Step::Http1, id, "", {}}; }          // over HTTP/1.1
Step finished(Admission::Id id) { return {Step::Finished, id, "", {}}; }
Step admit(std::vector<Admission::Id> want) { return {Step::Admit, 0, "", std::move(want)}; }
Step expire(int now, std::vector<Admission::Id> want) {
    return {Step::Expire, 0, "", std::move(want), now};
}

struct Case {
    const char* name;
    std::size_t descriptors;  // 0: no limit
    std::size_t streams;
    std::vector<Step> steps;
};

const Case kCases[] = {
    {"a new peer: one call sets up the connection, the others wait for it (not for its answer)",
     0,
     100,
     {arrive(1), arrive(2), arrive(3), admit({1}), admit({}), connected(1), admit({2}),
      connected(2), admit({3}), connected(3), admit({}), finished(1), finished(2), finished(3),
      arrive(4), admit({4})}},
    {"calls to a multiplexing peer go one right after another, each once the one before is on "
     "its connection, and never all at once onto a connection being set up",
     0,
     2,
     {arrive(1), admit({1}), connected(1), arrive(2), arrive(3), arrive(4), admit({2}), finished(1),
      admit({}), connected(2), admit({3}), connected(3), admit({4}), connected(4), admit({})}},
    {"a peer that chose HTTP/1.1 takes its calls at once, a connection each",
     0,
     100,
     {arrive(1), arrive(2), arrive(3), admit({1}), http1(1), admit({2, 3}), arrive(4), admit({4})}},
    {"a set-up that fails before anything is known lets every waiting call try for itself; the "
     "next ones wait until all of those set-ups have ended",
     0,
     100,
     {arrive(1), arrive(2), arrive(3), admit({1}), finished(1), admit({2, 3}), arrive(4), admit({}),
      connected(2), admit({}), finished(3), admit({4}), connected(4), arrive(5), admit({5})}},
    {"a failed set-up to a peer known to multiplex hands over to the next call alone",
     0,
     100,
     {arrive(1), admit({1}), connected(1), arrive(2), arrive(3), admit({2}), finished(2),
      admit({3})}},
    {"calls that never share each go at once, up to the descriptors, then in the order they came",
     3,
     100,
     {arrive(1, ""), arrive(2, ""), arrive(3, ""), arrive(4, ""), arrive(5, "https://b:443"),
      arrive(6, ""), admit({1, 2, 3}), finished(2), admit({4}), finished(1), admit({5}),
      finished(3), admit({6})}},
    {"shared connections count once per connection's worth of streams",
     3,
     2,
     {arrive(1), admit({1}), connected(1), arrive(2), admit({2}), connected(2), arrive(3),
      admit({3}), connected(3), arrive(4), admit({4}), connected(4), arrive(5), admit({5}),
      connected(5), arrive(6, ""), admit({}), finished(1), admit({6})}},
    {"through a tunnel a connection costs three descriptors",
     6,
     100,
     {arrive(1, "", 1000, 3), arrive(2, "", 1000, 3), arrive(3, "", 1000, 3), admit({1, 2}),
      finished(1), admit({3})}},
    {"a call costing more than the limit still goes when nothing else is in",
     2,
     100,
     {arrive(1, "", 1000, 3), arrive(2, "", 1000, 3), admit({1}), finished(1), admit({2})}},
    {"a waiting call is given up at its deadline and never let in afterwards",
     1,
     100,
     {arrive(1, ""), arrive(2, "", 5), arrive(3, "", 20), arrive(4, "https://a:443", 8), admit({1}),
      expire(4, {}), expire(8, {2, 4}), finished(1), admit({3}), expire(100, {})}},
    {"peers are independent: a set-up to one holds nobody of another",
     0,
     100,
     {arrive(1, "https://a:443"), arrive(2, "https://b:443"), arrive(3, "https://a:443"),
      arrive(4, ""), arrive(5, ""), admit({1, 2, 4, 5}), connected(2), admit({}), connected(1),
      admit({3})}},
};

TEST(Admission, FollowsTheRules) {
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        Admission gate(c.descriptors, c.streams);
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            const Step& step = c.steps[i];
            SCOPED_TRACE("step " + std::to_string(i));
            switch (step.op) {
                case Step::Arrive:
                    gate.arrive({step.id, step.peer, step.descriptors,
                                 t0 + std::chrono::seconds(step.deadline)});
                    break;
                case Step::Connected:
                    gate.connected(step.id, true);
                    break;
                case Step::Http1:
                    gate.connected(step.id, false);
                    break;
                case Step::Finished:
                    gate.finished(step.id);
                    break;
                case Step::Admit:
                    EXPECT_EQ(gate.admit(), step.want);
                    break;
                case Step::Expire:
                    EXPECT_EQ(gate.expire(t0 + std::chrono::seconds(step.deadline)), step.want);
                    break;
            }
        }
    }
}

TEST(Admission, TellsTheNextDeadlineOfAWaitingCall) {
    Admission gate(1, 100);
    EXPECT_FALSE(gate.nextDeadline());
    gate.arrive({1, "", 1, t0 + std::chrono::seconds(3)});
    gate.arrive({2, "", 1, t0 + std::chrono::seconds(9)});
    gate.arrive({3, "", 1, t0 + std::chrono::seconds(7)});
    EXPECT_EQ(gate.nextDeadline(), t0 + std::chrono::seconds(3));
    EXPECT_EQ(gate.admit(), std::vector<Admission::Id>{1});  // no longer waiting
    EXPECT_EQ(gate.nextDeadline(), t0 + std::chrono::seconds(7));
    gate.finished(3);  // gave up on its own
    EXPECT_EQ(gate.nextDeadline(), t0 + std::chrono::seconds(9));
    gate.finished(1);
    gate.finished(2);
    EXPECT_FALSE(gate.nextDeadline());
    EXPECT_TRUE(gate.idle());
}

}  // namespace
}  // namespace outbound::detail
