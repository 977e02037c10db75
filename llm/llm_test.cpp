#include <gtest/gtest.h>

#include "llm/deepseek.hpp"
#include "llm/gemini.hpp"

namespace llm {
namespace {

struct ReplyCase {
    const char* what;
    long status;
    std::string body;
    std::string text;
    std::optional<std::string> error;
};

TEST(DeepSeekReply, WalksEachStepTestingItsType) {
    const std::string invalid = "invalid DeepSeek response structure";
    const ReplyCase cases[] = {
        {"content", 200, R"({"choices":[{"message":{"content":"[1,2]"}}]})", "[1,2]", {}},
        {"first of two choices",
         200,
         R"({"choices":[{"message":{"content":"one"}},{"message":{"content":"two"}}]})",
         "one",
         {}},
        {"empty content", 200, R"({"choices":[{"message":{"content":""}}]})", "", {}},
        {"null content", 200, R"({"choices":[{"message":{"content":null}}]})", "", {}},
        {"number content", 200, R"({"choices":[{"message":{"content":7}}]})", "", {}},
        {"message not an object", 200, R"({"choices":[{"message":"hi"}]})", "", {}},
        {"no message", 200, R"({"choices":[{}]})", "", {}},
        {"choice not an object", 200, R"({"choices":[1]})", "", {}},
        {"later member wins",
         200,
         R"({"choices":[],"choices":[{"message":{"content":"late"}}]})",
         "late",
         {}},
        {"text after the value is ignored",
         200,
         R"({"choices":[{"message":{"content":"x"}}]} trailing)",
         "x",
         {}},
        {"no choices", 200, R"({"id":"1"})", "", invalid},
        {"empty choices", 200, R"({"choices":[]})", "", invalid},
        {"choices not an array", 200, R"({"choices":{"0":{}}})", "", invalid},
        {"not JSON", 200, "<html>oops</html>", "", invalid},
        {"empty body", 200, "", "", invalid},
        {"array body", 200, R"([{"message":{"content":"x"}}])", "", invalid},
        {"truncated", 200, R"({"choices":[{"message":{"content":"x"})", "", invalid},
        {"429 keeps the body", 429, R"({"error":{"message":"Rate limit"}})", "",
         std::string(R"(HTTP status 429: {"error":{"message":"Rate limit"}})")},
        {"201 is not success", 201, R"({"choices":[{"message":{"content":"x"}}]})", "",
         std::string(R"(HTTP status 201: {"choices":[{"message":{"content":"x"}}]})")},
        {"500 empty body", 500, "", "", std::string("HTTP status 500: ")},
    };
    for (const auto& c : cases) {
        ModelAnswer answer = parseDeepSeekReply(c.status, c.body);
        EXPECT_EQ(answer.text, c.text) << c.what;
        EXPECT_EQ(answer.error, c.error) << c.what;
    }
}

TEST(GeminiReply, WalksEachStepTestingItsType) {
    const std::string invalid = "invalid Gemini response structure";
    const std::string noParts = "empty Gemini parts response";
    const ReplyCase cases[] = {
        {"text", 200, R"({"candidates":[{"content":{"parts":[{"text":"[]"}]}}]})", "[]", {}},
        {"first part of first candidate",
         200,
         R"({"candidates":[{"content":{"parts":[{"text":"a"},{"text":"b"}]}},)"
         R"({"content":{"parts":[{"text":"c"}]}}]})",
         "a",
         {}},
        {"part without text", 200, R"({"candidates":[{"content":{"parts":[{}]}}]})", "", {}},
        {"text not a string",
         200,
         R"({"candidates":[{"content":{"parts":[{"text":false}]}}]})",
         "",
         {}},
        {"part not an object", 200, R"({"candidates":[{"content":{"parts":["x"]}}]})", "", {}},
        {"no content", 200, R"({"candidates":[{"finishReason":"SAFETY"}]})", "", noParts},
        {"content not an object", 200, R"({"candidates":[{"content":[]}]})", "", noParts},
        {"empty parts", 200, R"({"candidates":[{"content":{"parts":[]}}]})", "", noParts},
        {"parts not an array", 200, R"({"candidates":[{"content":{"parts":{"text":"x"}}}]})", "",
         noParts},
        {"candidate not an object", 200, R"({"candidates":[null]})", "", noParts},
        {"no candidates", 200, R"({"promptFeedback":{}})", "", invalid},
        {"empty candidates", 200, R"({"candidates":[]})", "", invalid},
        {"not JSON", 200, "nope", "", invalid},
        {"400 keeps the body", 400, R"({"error":{"code":400}})", "",
         std::string(R"(HTTP status 400: {"error":{"code":400}})")},
    };
    for (const auto& c : cases) {
        ModelAnswer answer = parseGeminiReply(c.status, c.body);
        EXPECT_EQ(answer.text, c.text) << c.what;
        EXPECT_EQ(answer.error, c.error) << c.what;
    }
}

TEST(RequestBodies, MembersInOrderAndTextsEscaped) {
    EXPECT_EQ(deepSeekBody("sys \"q\" <b>&\n", "用户 \xe2\x80\xa8/"),
              R"({"messages":[{"content":"sys \"q\" \u003cb\u003e\u0026\n","role":"system"},)"
              R"({"content":"用户 \u2028/","role":"user"}],"model":"deepseek-chat",)"
              R"("response_format":{"type":"json_object"},"temperature":0.7})");
    EXPECT_EQ(geminiBody("S", "U\t"),
              R"({"contents":[{"parts":[{"text":"S\n\n用户输入内容:\nU\t"}]}],)"
              R"("generationConfig":{"responseMimeType":"application/json","temperature":0.7}})");
}

TEST(GeminiAddress, KeyAppendedUnchanged) {
    EXPECT_EQ(geminiUrl("AIza+/x"),
              "https://generativelanguage.googleapis.com/v1beta/models/"
              "gemini-2.5-flash:generateContent?key=AIza+/x");
    EXPECT_EQ(geminiUrl(""),
              "https://generativelanguage.googleapis.com/v1beta/models/"
              "gemini-2.5-flash:generateContent?key=");
}

TEST(GeminiProxyRule, Table) {
    struct Case {
        std::string setting;
        std::optional<std::string> proxy;
    };
    const Case cases[] = {
        {"", std::nullopt},
        {"http://127.0.0.1:7890", "http://127.0.0.1:7890"},
        {"socks5://127.0.0.1:1080", "http://127.0.0.1:1080"},
        // Only the leading scheme is rewritten, once.
        {"socks5://h:1/socks5://x", "http://h:1/socks5://x"},
        {"socks5h://127.0.0.1:1080", "socks5h://127.0.0.1:1080"},
        {"SOCKS5://127.0.0.1:1080", "SOCKS5://127.0.0.1:1080"},
        {"https://proxy.example:8443", "https://proxy.example:8443"},
        // Addresses that do not parse fall back to the default transport.
        {"socks5://", std::nullopt},
        {"127.0.0.1:7890", std::nullopt},
        {"http://bad host:1", std::nullopt},
        {"http://[::1:80", std::nullopt},
        {"http://h:99999", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(geminiProxy(c.setting), c.proxy) << c.setting;
}

}  // namespace
}  // namespace llm
