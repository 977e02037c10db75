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

TEST(AddressIsWellFormed, RefusesOnlyAddressesThatCannotFormARequest) {
    for (std::string url : {
             "/v1/datasets/x/retrieve",  // no scheme or host: left for sending to refuse
             "http://127.0.0.1:5001/v1/x",
             "https://kb.example.com/v1/x",
             "http://[::1]:8080/v1/x",
             "http://user:p%40ss@host/v1/x",
             "http://host:/v1/x",
             "http://host/a%20b?q=%zz#frag",
             "ftp://host/v1/x",
             "mailto:someone",
             "host.example/v1/x",
             "http://知识库.example/v1/x",
         }) {
        EXPECT_TRUE(addressIsWellFormed(url)) << url;
    }
    for (std::string url : std::vector<std::string>{
             "http://host/v1\n/x",
             std::string("http://host/\0/x", 15),
             "http://host/\x7f",
             "://host/v1/x",
             ":8080/v1/x",
             "1http://host/v1/x",
             "http://host:80a/v1/x",
             "http://[::1/v1/x",
             "http://[::1]x/v1/x",
             "http://ho st/v1/x",
             "http://ho{st}/v1/x",
             "http://host/a%zz",
             "http://host/a%4",
             "http://us er@host/v1/x",
             "http://host/x#%g1",
         }) {
        EXPECT_FALSE(addressIsWellFormed(url)) << url;
    }
}

}  // namespace
}  // namespace retrieval
