#include "llm/failover.hpp"

#include <chrono>

#include "common/log.hpp"
#include "llm/deepseek.hpp"
#include "llm/gemini.hpp"

namespace llm {
namespace {

constexpr std::chrono::milliseconds kDeepSeekBudget{15000};
constexpr std::chrono::milliseconds kGeminiBudget{20000};

bool usable(const ModelAnswer& answer) { return !answer.error && !answer.text.empty(); }

// The log line hides the keys: a Gemini error quotes the address, whose query holds its key.
std::string errorText(const ModelAnswer& answer) {
    return answer.error ? *answer.error : std::string("<nil>");
}

}  // namespace

// Each budget is the timeout of its own transfer, started when that transfer starts: it is
// independent of the incoming request and ends with the call on every way out.
boost::asio::awaitable<std::optional<std::string>> executeLLMRequest(const outbound::PeerCall& peer,
                                                                     ModelSettings settings,
                                                                     std::string_view systemPrompt,
                                                                     std::string userPrompt) {
    ModelAnswer deepSeek = co_await requestDeepSeek(peer, settings.deepSeekKey, kDeepSeekBudget,
                                                    systemPrompt, userPrompt);
    if (usable(deepSeek)) co_return std::move(deepSeek.text);
    common::logLine("[LLM FALLBACK] DeepSeek API failed or timed out: " + errorText(deepSeek) +
                    ". Activating Google Gemini failover...\n");

    ModelAnswer gemini = co_await requestGemini(peer, settings.geminiKey, settings.proxy,
                                                kGeminiBudget, systemPrompt, userPrompt);
    if (usable(gemini)) co_return std::move(gemini.text);
    common::logLine("[LLM ERROR] Both DeepSeek and Gemini channels failed: " + errorText(gemini) +
                    "\n");
    co_return std::nullopt;
}

}  // namespace llm
