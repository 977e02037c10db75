#include "http/reply_head.hpp"

#include <gtest/gtest.h>

#include <string>

namespace http {
namespace {

constexpr std::string_view kDate = "Thu, 17 Dec 2026 14:00:00 GMT";

TEST(ReplyHead, StatusHeadersSortedThenLengthConnectionAndDate) {
    Response sorted;
    sorted.headers.add("X-B", "2");
    sorted.headers.add("Content-Type", "text/plain");
    sorted.headers.add("X-A", "first");
    sorted.headers.add("X-A", "second");  // equal names keep their order
    sorted.setBody("hello");

    Response notModified;
    notModified.status = 304;
    notModified.sendContentLength = false;
    notModified.headers.add("Etag", "\"x\"");

    Response noContent;
    noContent.status = 204;

    Response streamed;
    streamed.status = 206;
    streamed.setBody("abc");
    streamed.body.emplace_back(std::string("de"));

    const struct {
        const char* what;
        const Response& response;
        ReplyFacts facts;
        std::string head;
    } cases[] = {
        {"kept alive, 1.1",
         sorted,
         {11, true, kDate},
         "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nX-A: first\r\nX-A: second\r\n"
         "X-B: 2\r\nContent-Length: 5\r\nDate: Thu, 17 Dec 2026 14:00:00 GMT\r\n\r\n"},
        {"closing, 1.1",
         sorted,
         {11, false, kDate},
         "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nX-A: first\r\nX-A: second\r\n"
         "X-B: 2\r\nContent-Length: 5\r\nConnection: close\r\n"
         "Date: Thu, 17 Dec 2026 14:00:00 GMT\r\n\r\n"},
        {"kept alive, 1.0",
         sorted,
         {10, true, kDate},
         "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\nX-A: first\r\nX-A: second\r\n"
         "X-B: 2\r\nContent-Length: 5\r\nConnection: keep-alive\r\n"
         "Date: Thu, 17 Dec 2026 14:00:00 GMT\r\n\r\n"},
        {"closing, 1.0",
         sorted,
         {10, false, kDate},
         "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\nX-A: first\r\nX-A: second\r\n"
         "X-B: 2\r\nContent-Length: 5\r\nDate: Thu, 17 Dec 2026 14:00:00 GMT\r\n\r\n"},
        {"304 without a length",
         notModified,
         {11, true, kDate},
         "HTTP/1.1 304 Not Modified\r\nEtag: \"x\"\r\nDate: Thu, 17 Dec 2026 14:00:00 GMT\r\n\r\n"},
        {"204 never has one",
         noContent,
         {11, true, kDate},
         "HTTP/1.1 204 No Content\r\nDate: Thu, 17 Dec 2026 14:00:00 GMT\r\n\r\n"},
        {"the length of every piece",
         streamed,
         {11, true, kDate},
         "HTTP/1.1 206 Partial Content\r\nContent-Length: 5\r\n"
         "Date: Thu, 17 Dec 2026 14:00:00 GMT\r\n\r\n"},
    };
    std::string out = "left over from an earlier reply";
    for (const auto& c : cases) {
        writeReplyHead(out, c.response, c.facts);
        EXPECT_EQ(out, c.head) << c.what;
    }
}

TEST(ReplyHead, WhichStatusesMayCarryABody) {
    for (int status : {100, 101, 204, 304}) EXPECT_FALSE(bodyAllowed(status)) << status;
    for (int status : {200, 206, 301, 404, 500}) EXPECT_TRUE(bodyAllowed(status)) << status;
}

}  // namespace
}  // namespace http
