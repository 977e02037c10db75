// Test tool: runs the model channel once, outside the service, so its black-box tests can drive
// it with chosen prompts.
//
//   channel_probe <system-prompt-file> <user-prompt-file> <result-file>
//
// config.json is found as the service finds it (beside the executable, else in the working
// directory). The channel's log lines go to standard output as in the service; the channel's
// text is written to <result-file>, byte for byte.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "config/config.hpp"
#include "llm/failover.hpp"
#include "naming/reply.hpp"
#include "outbound/client.hpp"

namespace {

std::optional<std::string> readFile(const char* path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::cerr << "usage: channel_probe <system-prompt-file> <user-prompt-file> <result-file>\n";
        return 2;
    }
    auto systemPrompt = readFile(argv[1]);
    auto userPrompt = readFile(argv[2]);
    if (!systemPrompt || !userPrompt) {
        std::cerr << "channel_probe: cannot read the prompt files\n";
        return 2;
    }
    const config::Config config = config::loadConfig();

    boost::asio::io_context io;
    outbound::OutboundClient client(io);
    const outbound::PeerCall peers = outbound::peerCallThrough(client);
    const llm::ModelSettings models{
        .deepSeekKey = config.DeepSeekKey, .geminiKey = config.GeminiKey, .proxy = config.Proxy};
    std::string result;
    boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<void> {
            auto text = co_await llm::executeLLMRequest(peers, models, *systemPrompt,
                                                        std::move(*userPrompt));
            // Both models failed: what the endpoint then sends.
            result = text ? std::move(*text) : std::string(naming::kFallbackMarker);
            // Done: kept-alive connections (and the relays of tunnels) would keep the loop busy.
            io.stop();
        },
        boost::asio::detached);
    // Several threads, as in the service.
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i) threads.emplace_back([&] { io.run(); });
    for (auto& t : threads) t.join();

    std::ofstream out(argv[3], std::ios::binary);
    out << result;
    return out ? 0 : 1;
}
