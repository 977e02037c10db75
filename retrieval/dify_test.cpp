#include "retrieval/dify.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace retrieval {
namespace {

TEST(JoinDifyRecords, JoinsContentsInOrderKeepingEmptyPassages) {
    struct Case {
        std::string body;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {R"({"records":[{"segment":{"content":"A"}},{"segment":{"content":""}},)"
         R"({"segment":{"content":"B"}}]})",
         "A\n---\n\n---\nB"},
        // Malformed records are skipped without leaving an empty piece.
        {R"({"records":[{"segment":{"content":"A"}},{"segment":{"score":0.9}},)"
         R"({"segment":{"content":7}},{"segment":"B"},{"content":"C"},"D",null,)"
         R"({"segment":{"content":"E","position":1},"score":0.8}]})",
         "A\n---\nE"},
        {R"({"query":{"content":"q"},"records":[{"segment":{"content":"只此一段"}}]} trailing)",
         "只此一段"},
        // The later of two repeated members counts.
        {R"({"records":[{"segment":{"content":"old","content":"new"}}]})", "new"},
        {R"({"records":[{"segment":{"content":""}}]})", ""},
        {R"({"records":[]})", ""},
        {R"({"records":{"segment":{"content":"A"}}})", ""},
        {R"({"records":null})", ""},
        {R"({"data":[]})", ""},
        {R"([{"segment":{"content":"A"}}])", ""},
        {"<html>502 Bad Gateway</html>", ""},
        {R"({"records":[{"segment":{"content":"A"}})", ""},  // cut short
        {"", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(joinDifyRecords(200, c.body), c.expected) << c.body;
    }
}

TEST(JoinDifyRecords, IgnoresTheBodyOfAnyStatusButTwoHundred) {
    const std::string body = R"({"records":[{"segment":{"content":"A"}}]})";
    for (long status : {201L, 204L, 301L, 400L, 401L, 404L, 429L, 500L, 503L}) {
        EXPECT_EQ(joinDifyRecords(status, body), "") << status;
    }
}

TEST(DifyRequest, AddressesTheConfiguredDatasetsRetrieveEndpoint) {
    // GATEWAY_DATASET_ID is the build's dataset (-DGATEWAY_DATASET_ID=... in CMake).
    const std::string bare = difyRetrieveUrl("");
    EXPECT_EQ(bare, "/v1/datasets/" GATEWAY_DATASET_ID "/retrieve");
    EXPECT_EQ(difyRetrieveUrl("http://127.0.0.1:5001"), "http://127.0.0.1:5001" + bare);
    EXPECT_EQ(difyRetrieveUrl("https://kb.example.com/api/"), "https://kb.example.com/api/" + bare);
}

TEST(DifyRequest, TheQueryIsWrittenAsOneJsonString) {
    EXPECT_EQ(difyQueryBody("姓氏 杨, 喜用五行 水木"), R"({"query":"姓氏 杨, 喜用五行 水木"})");
    EXPECT_EQ(difyQueryBody(""), R"({"query":""})");
    EXPECT_EQ(difyQueryBody("a\"<\n %s"), R"({"query":"a\"\u003c\n %s"})");
}

}  // namespace
}  // namespace retrieval
