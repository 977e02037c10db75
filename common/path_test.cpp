#include "common/path.hpp"

#include <gtest/gtest.h>

namespace common {
namespace {

TEST(CleanPath, Table) {
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"", "."},
        {".", "."},
        {"/", "/"},
        {"config.json", "config.json"},
        {"./config.json", "config.json"},
        {"/opt/app//bin/./config.json", "/opt/app/bin/config.json"},
        {"/opt/app/bin/../config.json", "/opt/app/config.json"},
        {"/../../config.json", "/config.json"},
        {"../a/../../b", "../../b"},
        {"a/b/../..", "."},
        {"/a/b/", "/a/b"},
    };
    for (const auto& c : cases) EXPECT_EQ(cleanPath(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace common
