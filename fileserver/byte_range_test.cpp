#include "fileserver/byte_range.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace fileserver {
namespace {

using Ranges = std::vector<ByteRange>;

Ranges all(const ByteRanges& ranges) {
    Ranges out;
    ByteRangeReader reader = ranges.reader();
    while (auto range = reader.next()) out.push_back(*range);
    return out;
}

TEST(ByteRange, ResolvesSpecsAgainstTheSize) {
    const struct {
        const char* header;
        std::uint64_t size;
        Ranges want;
    } cases[] = {
        {"bytes=0-0", 10, {{0, 1}}},
        {"bytes=0-9", 10, {{0, 10}}},
        {"bytes=2-5", 10, {{2, 4}}},
        {"bytes=5-", 10, {{5, 5}}},
        {"bytes=-3", 10, {{7, 3}}},
        {"bytes=0-99", 10, {{0, 10}}},  // end clamped
        {"bytes=-99", 10, {{0, 10}}},   // suffix clamped
        {"bytes=9-9", 10, {{9, 1}}},
        {"bytes=0-1,4-5", 12, {{0, 2}, {4, 2}}},
        {"bytes=4-5,0-1", 12, {{4, 2}, {0, 2}}},  // request order kept
        {"bytes=0-1,0-1", 12, {{0, 2}, {0, 2}}},  // overlaps kept
        {"bytes= 0-1 , 4-5 ", 12, {{0, 2}, {4, 2}}},
        {"bytes=0 - 1", 12, {{0, 2}}},
        {"bytes=\t2-3\t", 12, {{2, 2}}},
        {"bytes=,,0-1,,", 12, {{0, 2}}},  // empty specs skipped
        {"bytes=", 12, {}},               // nothing asked: the whole file
        {"bytes= , ", 12, {}},
        {"bytes=0-1,20-30", 12, {{0, 2}}},  // the part past the end is dropped
        {"bytes=20-x,0-1", 12, {{0, 2}}},   // dropped before its end is read
        {"bytes=-0,1-1", 12, {{1, 1}}},     // an empty suffix selects nothing
        {"bytes=+1-+2", 12, {{1, 2}}},
        {"bytes=0-9223372036854775807", 12, {{0, 12}}},
    };
    for (const auto& c : cases) {
        RangeSet got = parseByteRanges(c.header, c.size);
        EXPECT_EQ(got.error, RangeError::none) << c.header;
        EXPECT_EQ(all(got.ranges), c.want) << c.header;
        EXPECT_EQ(got.ranges.size(), c.want.size()) << c.header;
        if (!c.want.empty()) {
            EXPECT_EQ(got.ranges.front(), c.want.front()) << c.header;
        }
    }
}

TEST(ByteRange, SortsOutErrors) {
    const struct {
        const char* header;
        std::uint64_t size;
        RangeError want;
    } cases[] = {
        {"bytes=10-", 10, RangeError::noOverlap},
        {"bytes=10-20", 10, RangeError::noOverlap},
        {"bytes=10-20,30-", 10, RangeError::noOverlap},
        {"bytes=-0", 10, RangeError::noOverlap},
        {"bytes=0-", 0, RangeError::noOverlap},
        {"bytes=-5", 0, RangeError::noOverlap},
        {"bytes=5-2", 10, RangeError::syntax},
        {"bytes=-", 10, RangeError::syntax},
        {"bytes=--5", 10, RangeError::syntax},
        {"bytes=1--5", 10, RangeError::syntax},
        {"bytes=a-b", 10, RangeError::syntax},
        {"bytes=1-b", 10, RangeError::syntax},
        {"bytes=5", 10, RangeError::syntax},
        {"bytes=0-1,5", 10, RangeError::syntax},
        {"bytes=0-1,2-1", 10, RangeError::syntax},  // one bad spec spoils the lot
        {"bytes=10-20,5-2", 10, RangeError::syntax},
        {"bytes=0x1-2", 10, RangeError::syntax},
        {"bytes=1 2-3", 10, RangeError::syntax},
        {"bytes=9223372036854775808-", 10, RangeError::syntax},  // past a signed 64-bit
        {"bytes=-99999999999999999999", 10, RangeError::syntax},
        {"Bytes=0-1", 10, RangeError::syntax},
        {"items=0-1", 10, RangeError::syntax},
        {"bytes 0-1", 10, RangeError::syntax},
        {" bytes=0-1", 10, RangeError::syntax},
        {"", 10, RangeError::syntax},
    };
    for (const auto& c : cases) {
        RangeSet got = parseByteRanges(c.header, c.size);
        EXPECT_EQ(got.error, c.want) << c.header;
        EXPECT_TRUE(got.ranges.empty()) << c.header;
    }
}

TEST(ByteRange, CountsAndSumsWithoutOverflow) {
    constexpr std::uint64_t kHuge = std::uint64_t{1} << 62;
    const struct {
        std::string header;
        std::uint64_t size;
        std::uint64_t count;
        std::uint64_t total;
    } cases[] = {
        {"bytes=0-1,4-5", 12, 2, 4},
        {"bytes=0-1,-3,20-", 12, 2, 5},
        {"bytes=", 12, 0, 0},
        // five times a quarter of the 64-bit range: the sum stops at the largest value
        {"bytes=0-,0-,0-,0-,0-", kHuge, 5, std::numeric_limits<std::uint64_t>::max()},
    };
    for (const auto& c : cases) {
        const RangeSet got = parseByteRanges(c.header, c.size);
        EXPECT_EQ(got.error, RangeError::none) << c.header;
        EXPECT_EQ(got.ranges.size(), c.count) << c.header;
        EXPECT_EQ(got.ranges.totalLength(), c.total) << c.header;
    }
    // A reader left at a syntax error stays there.
    ByteRangeReader reader("bytes=0-1,x,2-3", 12);
    EXPECT_EQ(reader.next(), (ByteRange{0, 2}));
    EXPECT_EQ(reader.next(), std::nullopt);
    EXPECT_EQ(reader.next(), std::nullopt);
    EXPECT_EQ(reader.error(), RangeError::syntax);
}

TEST(ByteRange, WritesContentRangeAndErrorTexts) {
    EXPECT_EQ(contentRangeValue({0, 2}, 12), "bytes 0-1/12");
    EXPECT_EQ(contentRangeValue({11, 1}, 12), "bytes 11-11/12");
    EXPECT_EQ(contentRangeValue({1073741823, 1}, 1073741824),
              "bytes 1073741823-1073741823/1073741824");
    EXPECT_EQ(rangeErrorText(RangeError::syntax), "invalid range");
    EXPECT_EQ(rangeErrorText(RangeError::noOverlap), "invalid range: failed to overlap");
}

}  // namespace
}  // namespace fileserver
