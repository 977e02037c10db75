// The naming endpoint's whole chain in process: the request, retrieval, the prompts, the model
// failover and the reply, with the knowledge base and both models played by functions in the
// test. What each peer is sent, every log line and the reply's bytes are checked.

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdio>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "common/log.hpp"
#include "http/exchange.hpp"
#include "json/writer.hpp"
#include "llm/deepseek.hpp"
#include "llm/gemini.hpp"
#include "naming/handler.hpp"
#include "naming/prompts.hpp"
#include "naming/reply.hpp"
#include "outbound/peer.hpp"
#include "retrieval/dify.hpp"

namespace naming {
namespace {

namespace asio = boost::asio;
using outbound::OutboundReply;
using outbound::OutboundRequest;
using outbound::OutboundResult;

constexpr std::string_view kDifyUrl = "http://kb.test";
constexpr std::string_view kGeminiKey = "gemini-key-0f3a9c41d2e7b8";

constexpr std::string_view kBody =
    R"({"lastName":"杨","gender":"男","birthDate":"2024-03-01","wuxing":["木","水"],)"
    R"("bazi":{"genderTxt":"乾造","baziStr":"甲辰 丙寅 戊午 庚申","wuxingStr":"木2 火2",)"
    R"("xishen":"水木"}})";
constexpr std::string_view kBaziJson =
    R"({"genderTxt":"乾造","baziStr":"甲辰 丙寅 戊午 庚申","wuxingStr":"木2 火2","xishen":"水木"})";

config::Config aiConfig() {
    config::Config config;
    config.DifyUrl = kDifyUrl;
    config.DifyKey = "dify-key";
    config.DeepSeekKey = "deepseek-key";
    config.GeminiKey = kGeminiKey;
    config.Proxy = "socks5://127.0.0.1:1080";
    return config;
}

// A request as the connection hands it over, with a memory budget that always has room and
// counts what the handler holds and what peers' replies take.
class FakeExchange final : public http::Exchange {
  public:
    explicit FakeExchange(std::string body, std::string method = "POST") : body_(std::move(body)) {
        request_.method = std::move(method);
        request_.target = request_.path = "/api/name";
    }
    const http::Request& request() const override { return request_; }
    asio::awaitable<http::BodyRead> readBody(std::size_t) override {
        co_return http::BodyRead{http::BodyRead::Status::complete, body_};
    }
    asio::awaitable<http::MemoryHold> holdMemory(std::size_t bytes) override {
        ++holds;
        co_return http::MemoryHold(*this, bytes);
    }
    std::function<bool(std::size_t)> memoryForPeerReplies() override {
        return [this](std::size_t bytes) {
            peerReplyBytes += bytes;
            return true;
        };
    }

    int holds = 0;  // taken and not given back
    std::size_t peerReplyBytes = 0;

  private:
    void releaseMemory(std::size_t) override { --holds; }

    http::Request request_;
    std::string body_;
};

OutboundResult answered(long status, std::string body) {
    return OutboundResult{OutboundReply{status, std::move(body)}, {}};
}
OutboundResult failed(std::string error) { return OutboundResult{std::nullopt, std::move(error)}; }

// The three peers, told apart by address. A call to a peer given no result is recorded as
// unexpected and fails.
struct FakePeers {
    FakePeers(std::optional<OutboundResult> knowledgeBaseResult = {},
              std::optional<OutboundResult> deepSeekResult = {},
              std::optional<OutboundResult> geminiResult = {})
        : knowledgeBase(std::move(knowledgeBaseResult)),
          deepSeek(std::move(deepSeekResult)),
          gemini(std::move(geminiResult)) {}

    std::optional<OutboundResult> knowledgeBase, deepSeek, gemini;
    std::vector<OutboundRequest> seen;
    std::vector<std::string> unexpected;  // addresses no peer answers
    bool everyReplyAccounted = true;

    asio::awaitable<OutboundResult> call(OutboundRequest request) {
        // Suspends, as a call to a peer does, before the result is delivered.
        co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
        std::optional<OutboundResult>* result = nullptr;
        if (request.url.starts_with(kDifyUrl)) result = &knowledgeBase;
        if (request.url == llm::kDeepSeekUrl) result = &deepSeek;
        if (request.url.starts_with(llm::kGeminiBase)) result = &gemini;
        seen.push_back(request);
        if (!result || !*result) {
            unexpected.push_back(request.url);
            co_return failed("unexpected call");
        }
        // The reply's memory is taken where the client would take it.
        if ((*result)->reply)
            everyReplyAccounted &=
                request.replyRoom && request.replyRoom((*result)->reply->body.size());
        co_return **result;
    }

    outbound::PeerCall peerCall() {
        return [this](OutboundRequest request) { return call(std::move(request)); };
    }
};

// Standard output, where log lines go, read back from a file for the duration.
class CapturedStdout {
  public:
    CapturedStdout() : file_(std::tmpfile()), saved_(::dup(STDOUT_FILENO)) {
        std::fflush(stdout);
        ::dup2(::fileno(file_), STDOUT_FILENO);
    }
    ~CapturedStdout() {
        ::dup2(saved_, STDOUT_FILENO);
        ::close(saved_);
        std::fclose(file_);
    }
    std::string text() const {
        std::string out;
        std::rewind(file_);
        char buffer[4096];
        for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, file_)) > 0;)
            out.append(buffer, n);
        return out;
    }

  private:
    std::FILE* file_;
    int saved_;
};

struct ChainRun {
    http::Response response;
    std::string log;
    std::string body;  // the reply's body bytes
};

ChainRun runChain(FakeExchange& exchange, const config::Config& config, FakePeers& peers) {
    asio::io_context io;
    const outbound::PeerCall call = peers.peerCall();
    ChainRun run;
    CapturedStdout captured;
    asio::co_spawn(io, handleNamingRequest(exchange, config, call),
                   [&](std::exception_ptr error, http::Response response) {
                       if (error) std::rethrow_exception(error);
                       run.response = std::move(response);
                   });
    io.run();
    run.log = captured.text();
    for (const http::BodyPiece& piece : run.response.body) run.body += std::get<std::string>(piece);
    return run;
}

std::string header(const http::Response& response, std::string_view name) {
    const std::string* value = response.headers.find(name);
    return value ? *value : "<none>";
}

std::string deepSeekContent(std::string_view text) {
    std::string body = R"({"choices":[{"message":{"content":)";
    json::appendString(body, text);
    return body + "}}]}";
}
std::string geminiText(std::string_view text) {
    std::string body = R"({"candidates":[{"content":{"parts":[{"text":)";
    json::appendString(body, text);
    return body + "}]}}]}";
}

const std::string kFallbackLine =
    "[LLM FALLBACK] DeepSeek API failed or timed out: %s. Activating Google Gemini failover...\n";
std::string fallbackLine(std::string_view error) {
    std::string line = kFallbackLine;
    return line.replace(line.find("%s"), 2, error);
}

TEST(NamingChain, RetrievalAndFailoverOutcomesGiveTheirLogLinesAndReplies) {
    // Start-up hides the configured keys from every log line; a Gemini transport error quotes
    // its address, key and all.
    common::hideSecret(kGeminiKey);
    const std::string names = R"([{"meaning":"沐浴春风","name":"杨沐"}])";
    const std::string aiReply =
        std::string(R"({"bazi":)") + std::string(kBaziJson) + R"(,"names":)" + names + "}";
    const std::string records = R"({"records":[{"segment":{"content":"青青子衿"}}]})";
    const std::string geminiAddress = llm::geminiUrl(kGeminiKey);
    const std::string geminiAddressMasked = llm::geminiUrl("***");
    const std::string difyDown = "Post \"http://kb.test/v1/x\": Failed to connect to kb.test";
    const std::string deepSeekTimedOut =
        "Post \"https://api.deepseek.com/chat/completions\": Operation timed out after 15001 "
        "milliseconds with 0 bytes received";

    struct Case {
        const char* what;
        std::optional<OutboundResult> knowledgeBase, deepSeek, gemini;
        std::string log;
        std::string body;
    };
    const Case cases[] = {
        {"every peer answers", answered(200, records), answered(200, deepSeekContent(names)),
         std::nullopt, "", aiReply},
        {"retrieval fails: a warning, and naming goes on", failed(difyDown),
         answered(200, deepSeekContent(names)), std::nullopt,
         "[DIFY WARNING] RAG retrieval connection failed: " + difyDown + "\n", aiReply},
        {"retrieval refused: no line", answered(401, R"({"code":"unauthorized"})"),
         answered(200, deepSeekContent(names)), std::nullopt, "", aiReply},
        {"DeepSeek fails, Gemini answers", answered(200, records), answered(500, "upstream down"),
         answered(200, geminiText(names)), fallbackLine("HTTP status 500: upstream down"), aiReply},
        {"DeepSeek answers empty, Gemini answers", answered(200, records),
         answered(200, deepSeekContent("")), answered(200, geminiText(names)),
         fallbackLine("<nil>"), aiReply},
        {"retrieval and DeepSeek fail, Gemini answers", failed(difyDown), failed(deepSeekTimedOut),
         answered(200, geminiText(names)),
         "[DIFY WARNING] RAG retrieval connection failed: " + difyDown + "\n" +
             fallbackLine(deepSeekTimedOut),
         aiReply},
        {"both models fail: the marker", answered(200, records), failed(deepSeekTimedOut),
         answered(400, R"({"error":{"code":400}})"),
         fallbackLine(deepSeekTimedOut) +
             "[LLM ERROR] Both DeepSeek and Gemini channels failed: HTTP status 400: "
             "{\"error\":{\"code\":400}}\n",
         std::string(kFallbackMarker)},
        {"both models answer empty: the marker", answered(200, records),
         answered(200, deepSeekContent("")), answered(200, geminiText("")),
         fallbackLine("<nil>") + "[LLM ERROR] Both DeepSeek and Gemini channels failed: <nil>\n",
         std::string(kFallbackMarker)},
        {"both fail, Gemini's address quoted with its key masked", answered(200, records),
         answered(200, R"({"choices":[]})"),
         failed("Post \"" + geminiAddress + "\": Failed to connect to 127.0.0.1 port 1080"),
         fallbackLine("invalid DeepSeek response structure") +
             "[LLM ERROR] Both DeepSeek and Gemini channels failed: Post \"" + geminiAddressMasked +
             "\": Failed to connect to 127.0.0.1 port 1080\n",
         std::string(kFallbackMarker)},
        {"a model text that is not an array is sent unchanged", answered(200, records),
         answered(200, deepSeekContent(R"({"names":[]})")), std::nullopt, "", R"({"names":[]})"},
        {"a model text mentioning the marker is sent unchanged", answered(200, records),
         answered(200, deepSeekContent(R"([{"name":"local_fallback"}])")), std::nullopt, "",
         R"([{"name":"local_fallback"}])"},
    };
    const config::Config config = aiConfig();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FakePeers peers{c.knowledgeBase, c.deepSeek, c.gemini};
        FakeExchange exchange{std::string(kBody)};
        const ChainRun run = runChain(exchange, config, peers);
        EXPECT_EQ(run.log, c.log);
        EXPECT_EQ(run.response.status, 200);
        EXPECT_EQ(header(run.response, "Content-Type"), "application/json; charset=utf-8");
        EXPECT_EQ(header(run.response, "Access-Control-Allow-Origin"), "*");
        EXPECT_EQ(run.body, c.body);
        EXPECT_EQ(peers.seen.size(), 2u + (c.gemini ? 1 : 0));
        EXPECT_EQ(peers.unexpected, std::vector<std::string>());
        EXPECT_TRUE(peers.everyReplyAccounted);
        // Every hold is given back but the one for the reply's bytes, given back once written.
        EXPECT_EQ(exchange.holds, c.body == kFallbackMarker ? 0 : 1);
    }
}

TEST(NamingChain, EachPeerIsAskedAsConfiguredWithTheCandidatesInThePrompt) {
    const std::string records =
        R"({"records":[{"segment":{"content":"青青子衿"}},{"segment":{"content":"悠悠我心"}}]})";
    FakePeers peers{answered(200, records), answered(503, "busy"), answered(200, geminiText("[]"))};
    FakeExchange exchange{std::string(kBody)};
    const ChainRun run = runChain(exchange, aiConfig(), peers);
    EXPECT_EQ(run.body, std::string(R"({"bazi":)") + std::string(kBaziJson) + R"(,"names":[]})");
    ASSERT_EQ(peers.seen.size(), 3u);

    const NamingParams params = *parseNamingParams(kBody);
    const std::string userPrompt = composeUserPrompt(params, "青青子衿\n---\n悠悠我心");

    const OutboundRequest& kb = peers.seen[0];
    EXPECT_EQ(kb.url, retrieval::difyRetrieveUrl(kDifyUrl));
    EXPECT_EQ(kb.headers, (std::vector<std::string>{"Content-Type: application/json",
                                                    "Authorization: Bearer dify-key"}));
    EXPECT_EQ(kb.body, retrieval::difyQueryBody("姓氏 杨, 喜用五行 水木"));
    EXPECT_EQ(kb.timeout, std::chrono::seconds(10));
    EXPECT_EQ(kb.proxy, "");

    const OutboundRequest& deepSeek = peers.seen[1];
    EXPECT_EQ(deepSeek.headers, (std::vector<std::string>{"Content-Type: application/json",
                                                          "Authorization: Bearer deepseek-key"}));
    EXPECT_EQ(deepSeek.body, llm::deepSeekBody(kSystemPrompt, userPrompt));
    EXPECT_EQ(deepSeek.timeout, std::chrono::seconds(15));
    EXPECT_EQ(deepSeek.proxy, "");

    // Only Gemini takes the configured proxy, a SOCKS5 address spoken to as an HTTP proxy.
    const OutboundRequest& gemini = peers.seen[2];
    EXPECT_EQ(gemini.url, llm::geminiUrl(kGeminiKey));
    EXPECT_EQ(gemini.headers, std::vector<std::string>{"Content-Type: application/json"});
    EXPECT_EQ(gemini.body, llm::geminiBody(kSystemPrompt, userPrompt));
    EXPECT_EQ(gemini.timeout, std::chrono::seconds(20));
    EXPECT_EQ(gemini.proxy, "http://127.0.0.1:1080");

    EXPECT_EQ(exchange.peerReplyBytes, records.size() + 4 + geminiText("[]").size());
}

TEST(NamingChain, WithoutRetrievalTheShorterPromptIsUsed) {
    for (const OutboundResult& kb :
         {failed("Post \"http://kb.test/v1/x\": refused"), answered(200, R"({"records":[]})"),
          answered(404, "no such dataset")}) {
        FakePeers peers{kb, answered(200, deepSeekContent("[]")), std::nullopt};
        FakeExchange exchange{std::string(kBody)};
        runChain(exchange, aiConfig(), peers);
        ASSERT_EQ(peers.seen.size(), 2u);
        EXPECT_EQ(
            peers.seen[1].body,
            llm::deepSeekBody(kSystemPrompt, composeUserPrompt(*parseNamingParams(kBody), "")));
    }
}

TEST(NamingChain, NoPeerIsCalledOutsideAiModeOrForARefusedRequest) {
    config::Config local = aiConfig();
    local.DeepSeekKey.clear();
    struct Case {
        const char* what;
        config::Config config;
        std::string method;
        std::string body;
        int status;
        std::string reply;
    };
    const Case cases[] = {
        {"Local Fallback mode", local, "POST", std::string(kBody), 200,
         std::string(kFallbackMarker)},
        {"preflight", aiConfig(), "OPTIONS", std::string(kBody), 200, ""},
        {"lower-case post", aiConfig(), "post", std::string(kBody), 405, "Method Not Allowed\n"},
        {"not a naming request", aiConfig(), "POST", R"({"lastName":7})", 400, "Invalid JSON\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FakePeers peers;  // any call fails the test
        FakeExchange exchange{c.body, c.method};
        const ChainRun run = runChain(exchange, c.config, peers);
        EXPECT_EQ(run.response.status, c.status);
        EXPECT_EQ(run.body, c.reply);
        EXPECT_EQ(run.log, "");
        EXPECT_EQ(peers.unexpected, std::vector<std::string>());
        EXPECT_EQ(exchange.holds, 0);
    }
}

}  // namespace
}  // namespace naming
