#include "http/refusal.hpp"

#include <gtest/gtest.h>

#include <boost/asio/error.hpp>
#include <boost/beast/http/error.hpp>
#include <string>

namespace http {
namespace {

using errors = boost::beast::http::error;
namespace asio = boost::asio;

std::string raw(std::string_view status, std::string_view body, std::string_view extra = {}) {
    return "HTTP/1.1 " + std::string(status) +
           "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n" +
           std::string(extra) + "\r\n" + std::string(body);
}

TEST(Refusal, BytesAreThePlatformsRawReplies) {
    const struct {
        Refusal refusal;
        std::string bytes;
    } cases[] = {
        {Refusal::badRequest, raw("400 Bad Request", "400 Bad Request")},
        {Refusal::missingHost, raw("400 Bad Request: missing required Host header",
                                   "400 Bad Request: missing required Host header")},
        {Refusal::malformedHost,
         raw("400 Bad Request: malformed Host header", "400 Bad Request: malformed Host header")},
        {Refusal::tooManyHosts,
         raw("400 Bad Request: too many Host headers", "400 Bad Request: too many Host headers")},
        {Refusal::unsupportedTransferEncoding,
         raw("501 Not Implemented", "Unsupported transfer encoding")},
        {Refusal::headerTooLarge,
         raw("431 Request Header Fields Too Large", "431 Request Header Fields Too Large")},
        {Refusal::noMemory,
         raw("503 Service Unavailable", "503 Service Unavailable", "Retry-After: 10\r\n")},
    };
    for (const auto& c : cases) EXPECT_EQ(refusalBytes(c.refusal), c.bytes) << c.bytes;
}

TEST(Refusal, AHeadThatFailedToRead) {
    const struct {
        boost::system::error_code ec;
        Framing framing;
        std::optional<Refusal> refusal;
    } cases[] = {
        // The client went away or ran out of time: nothing to answer.
        {errors::end_of_stream, Framing::ok, std::nullopt},
        {asio::error::eof, Framing::ok, std::nullopt},
        {asio::error::connection_reset, Framing::ok, std::nullopt},
        {asio::error::timed_out, Framing::ok, std::nullopt},
        {asio::error::operation_aborted, Framing::ok, std::nullopt},
        {asio::error::no_memory, Framing::ok, Refusal::noMemory},
        {errors::header_limit, Framing::ok, Refusal::headerTooLarge},
        {errors::bad_transfer_encoding, Framing::unsupportedTransferEncoding,
         Refusal::unsupportedTransferEncoding},
        {errors::bad_transfer_encoding, Framing::malformed, Refusal::badRequest},
        {errors::bad_method, Framing::ok, Refusal::badRequest},
        {errors::bad_field, Framing::ok, Refusal::badRequest},
    };
    for (const auto& c : cases)
        EXPECT_EQ(refusalForReadError(c.ec, c.framing), c.refusal) << c.ec.message();
}

TEST(Refusal, AParsedHeadInTheOrderOfItsChecks) {
    const struct {
        HeadFacts head;
        std::optional<Refusal> refusal;
    } cases[] = {
        {{Framing::ok, 11, 1, false, false}, std::nullopt},
        {{Framing::ok, 10, 0, false, false}, std::nullopt},  // HTTP/1.0 needs no Host
        {{Framing::ok, 11, 0, false, true}, std::nullopt},   // nor does CONNECT
        {{Framing::ok, 11, 0, false, false}, Refusal::missingHost},
        {{Framing::ok, 11, 1, true, false}, Refusal::malformedHost},
        {{Framing::ok, 11, 2, true, false}, Refusal::tooManyHosts},
        {{Framing::ok, 12, 1, false, false}, Refusal::badRequest},
        // Framing first, whatever else is wrong.
        {{Framing::unsupportedTransferEncoding, 11, 0, false, false},
         Refusal::unsupportedTransferEncoding},
        {{Framing::malformed, 11, 2, false, false}, Refusal::badRequest},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(refusalForHead(c.head), c.refusal) << c.head.version << " hosts " << c.head.hosts;
    }
}

TEST(Refusal, WhatAnExpectHeaderAsks) {
    const struct {
        unsigned version;
        const char* expect;  // nullptr: no header
        Expectation expectation;
    } cases[] = {
        {11, nullptr, Expectation::none},
        {11, "100-continue", Expectation::continue100},
        {11, "100-Continue", Expectation::continue100},
        {11, " foo , 100-continue ", Expectation::continue100},
        {11, "\t100-continue\t", Expectation::continue100},
        {11, "", Expectation::none},
        {11, "something-else", Expectation::unsupported},
        {11, "100-continued", Expectation::unsupported},
        {10, "100-continue", Expectation::none},
        {10, "something-else", Expectation::none},
    };
    for (const auto& c : cases) {
        Request request;
        request.version = c.version;
        if (c.expect) request.headers.add("Expect", c.expect);
        EXPECT_EQ(expectationOf(request), c.expectation)
            << c.version << " " << (c.expect ? c.expect : "(none)");
    }
}

}  // namespace
}  // namespace http
