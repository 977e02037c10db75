// What the benchmark's mock peers and load client share: their threads and descriptor limit, the
// percentiles they print, and of HTTP/1.1 a growing receive buffer and the Content-Length of a
// message head. Header-only: each tool is built from its one source file.
#pragma once

#include <sys/resource.h>

#include <boost/asio/buffer.hpp>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

// Tens of thousands of connections: the soft descriptor limit goes up to the hard one.
inline void raise_descriptor_limit() {
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
}

// The threads to run: WORKERS, or the machine's cores; at least one.
inline std::size_t worker_count() {
    const char* env = std::getenv("WORKERS");
    const std::size_t workers =
        env && *env ? std::strtoul(env, nullptr, 10) : std::thread::hardware_concurrency();
    return std::max<std::size_t>(1, workers);
}

// The p-th percentile of sorted, non-empty values.
inline double percentile(const std::vector<double>& sorted, double p) {
    return sorted[std::min(sorted.size() - 1, std::size_t(p / 100 * sorted.size()))];
}

// A connection's received bytes: grown when a message does not fit, never shrunk, so a
// kept-alive connection stops allocating after its first messages. Left uninitialised: with ten
// thousand connections, zeroed buffers would be resident memory for nothing.
struct ReadBuffer {
    std::unique_ptr<char[]> data{new char[4096]};
    std::size_t capacity = 4096, used = 0;

    boost::asio::mutable_buffer free_space() {
        if (capacity - used < 1024) {
            std::unique_ptr<char[]> bigger(new char[capacity * 2]);
            std::memcpy(bigger.get(), data.get(), used);
            data = std::move(bigger);
            capacity *= 2;
        }
        return {data.get() + used, capacity - used};
    }
    std::string_view view() const { return {data.get(), used}; }
    void consume(std::size_t n) {
        std::memmove(data.get(), data.get() + n, used - n);
        used -= n;
    }
};

inline std::string_view trim(std::string_view s) {
    while (!s.empty() && std::isspace((unsigned char)s.front())) s.remove_prefix(1);
    while (!s.empty() && std::isspace((unsigned char)s.back())) s.remove_suffix(1);
    return s;
}

// The Content-Length of a message head (without its final blank line): none when it has none,
// -1 when it is no number.
inline std::optional<long> content_length(std::string_view head) {
    constexpr std::string_view name = "content-length";
    std::optional<long> length;
    auto line_end = head.find("\r\n");
    while (line_end != std::string_view::npos) {  // the start line is skipped
        head.remove_prefix(line_end + 2);
        line_end = head.find("\r\n");
        auto line = head.substr(0, line_end);
        auto colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        auto field = trim(line.substr(0, colon));
        if (!std::equal(field.begin(), field.end(), name.begin(), name.end(),
                        [](char a, char b) { return std::tolower((unsigned char)a) == b; }))
            continue;
        std::string digits(trim(line.substr(colon + 1)));
        char* end = nullptr;
        length = std::strtol(digits.c_str(), &end, 10);
        if (digits.empty() || *end != '\0' || *length < 0) return -1;
    }
    return length;
}
