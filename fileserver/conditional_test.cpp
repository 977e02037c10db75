#include "fileserver/conditional.hpp"

#include <gtest/gtest.h>

namespace fileserver {
namespace {

// The file's time: Sun, 06 Nov 1994 08:49:37 GMT.
constexpr ModTime kModified{784111777, false};
constexpr const char* kAt = "Sun, 06 Nov 1994 08:49:37 GMT";
constexpr const char* kBefore = "Sun, 06 Nov 1994 08:49:36 GMT";
constexpr const char* kAfter = "Sunday, 06-Nov-94 08:49:38 GMT";

TEST(Conditional, AppliesPreconditionsInOrder) {
    using P = Precondition;
    const struct {
        const char* what;
        ConditionFields fields;
        bool safe;
        P want;
    } cases[] = {
        {"no conditions", {}, true, P::proceed},
        {"If-Match *", {.ifMatch = "*"}, true, P::proceed},
        {"If-Match * in a list", {.ifMatch = "\"a\", *"}, true, P::proceed},
        {"If-Match tag", {.ifMatch = "\"a\""}, true, P::preconditionFailed},
        {"If-Match weak tag", {.ifMatch = "W/\"a\""}, true, P::preconditionFailed},
        {"If-Match malformed before *", {.ifMatch = "a, *"}, true, P::preconditionFailed},
        {"If-Match wins over If-Unmodified-Since",
         {.ifMatch = "*", .ifUnmodifiedSince = kBefore},
         true,
         P::proceed},
        {"unmodified since: same second", {.ifUnmodifiedSince = kAt}, true, P::proceed},
        {"unmodified since: later", {.ifUnmodifiedSince = kAfter}, true, P::proceed},
        {"unmodified since: earlier", {.ifUnmodifiedSince = kBefore}, true, P::preconditionFailed},
        {"unmodified since: earlier, POST",
         {.ifUnmodifiedSince = kBefore},
         false,
         P::preconditionFailed},
        {"unmodified since: bad date", {.ifUnmodifiedSince = "soon"}, true, P::proceed},
        {"If-None-Match *", {.ifNoneMatch = "*"}, true, P::notModified},
        {"If-None-Match *, POST", {.ifNoneMatch = "*"}, false, P::preconditionFailed},
        {"If-None-Match * after a tag", {.ifNoneMatch = "\"x\" , *"}, true, P::notModified},
        {"If-None-Match tag", {.ifNoneMatch = "\"x\""}, true, P::proceed},
        {"If-None-Match tag hides If-Modified-Since",
         {.ifNoneMatch = "\"x\"", .ifModifiedSince = kAt},
         true,
         P::proceed},
        {"modified since: same second", {.ifModifiedSince = kAt}, true, P::notModified},
        {"modified since: later (asctime)",
         {.ifModifiedSince = "Sun Nov  6 08:49:38 1994"},
         true,
         P::notModified},
        {"modified since: earlier", {.ifModifiedSince = kBefore}, true, P::proceed},
        {"modified since: POST", {.ifModifiedSince = kAt}, false, P::proceed},
        {"modified since: bad date", {.ifModifiedSince = "Sun, 06 Nov 1994"}, true, P::proceed},
        {"412 before 304",
         {.ifUnmodifiedSince = kBefore, .ifNoneMatch = "*"},
         true,
         P::preconditionFailed},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(evaluateConditions(c.fields, c.safe, kModified).result, c.want) << c.what;
    }
}

TEST(Conditional, DatesDoNotApplyToAnEpochFile) {
    const ModTime epoch{0, true};
    const char* ancient = "Thu, 01 Jan 1970 00:00:00 GMT";
    EXPECT_EQ(evaluateConditions({.ifModifiedSince = ancient}, true, epoch).result,
              Precondition::proceed);
    EXPECT_EQ(
        evaluateConditions({.ifUnmodifiedSince = "Wed, 31 Dec 1969 23:59:59 GMT"}, true, epoch)
            .result,
        Precondition::proceed);
    // A time that is the epoch second plus a fraction is a real time.
    EXPECT_EQ(evaluateConditions({.ifModifiedSince = ancient}, true, ModTime{0, false}).result,
              Precondition::notModified);
    EXPECT_FALSE(notModifiedSince(ancient, true, epoch));
    EXPECT_TRUE(notModifiedSince(kAt, true, kModified));
    EXPECT_FALSE(notModifiedSince(kAt, false, kModified));
    EXPECT_FALSE(notModifiedSince(kBefore, true, kModified));
}

TEST(Conditional, IfRangeKeepsRangesOnlyForTheExactDate) {
    const struct {
        const char* what;
        const char* ifRange;
        bool safe;
        bool kept;
    } cases[] = {
        {"absent", "", true, true},
        {"same date", kAt, true, true},
        {"same date, RFC 850", "Sunday, 06-Nov-94 08:49:37 GMT", true, true},
        {"later date", kAfter, true, false},
        {"earlier date", kBefore, true, false},
        {"entity tag", "\"abc\"", true, false},
        {"weak entity tag", "W/\"abc\"", true, false},
        {"garbage", "whenever", true, false},
        {"not GET or HEAD: If-Range not looked at", "\"abc\"", false, true},
    };
    for (const auto& c : cases) {
        ConditionFields f{.ifRange = c.ifRange, .range = "bytes=0-1"};
        const auto out = evaluateConditions(f, c.safe, kModified);
        EXPECT_EQ(out.result, Precondition::proceed) << c.what;
        EXPECT_EQ(out.range, c.kept ? "bytes=0-1" : "") << c.what;
    }
}

}  // namespace
}  // namespace fileserver
