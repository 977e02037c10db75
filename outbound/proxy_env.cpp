#include "outbound/proxy_env.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdlib>

#include "common/address.hpp"
#include "common/ascii.hpp"
#include "common/proxy_variables.hpp"
#include "outbound/curl_api.hpp"

namespace outbound {
namespace {

std::string lowerTrimmed(std::string_view text) {
    auto begin = text.find_first_not_of(" \t\r\n");
    if (begin == std::string_view::npos) return {};
    auto end = text.find_last_not_of(" \t\r\n");
    return common::lowerAscii(text.substr(begin, end - begin + 1));
}

// IPv4 as 4 bytes (an IPv4-mapped IPv6 address too), IPv6 as 16; nullopt for anything else.
std::optional<std::vector<std::uint8_t>> parseIp(const std::string& text) {
    unsigned char buf[16];
    if (inet_pton(AF_INET, text.c_str(), buf) == 1) return std::vector<std::uint8_t>(buf, buf + 4);
    if (inet_pton(AF_INET6, text.c_str(), buf) == 1) {
        static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
        if (std::equal(buf, buf + 12, mapped)) return std::vector<std::uint8_t>(buf + 12, buf + 16);
        return std::vector<std::uint8_t>(buf, buf + 16);
    }
    return std::nullopt;
}

bool isLoopback(const std::vector<std::uint8_t>& ip) {
    if (ip.size() == 4) return ip[0] == 127;
    return std::all_of(ip.begin(), ip.end() - 1, [](std::uint8_t b) { return b == 0; }) &&
           ip.back() == 1;
}

bool inPrefix(const std::vector<std::uint8_t>& ip, const std::vector<std::uint8_t>& net, int bits) {
    if (ip.size() != net.size()) return false;
    for (std::size_t i = 0; bits > 0; ++i, bits -= 8) {
        std::uint8_t mask = bits >= 8 ? 0xff : static_cast<std::uint8_t>(0xff << (8 - bits));
        if ((ip[i] & mask) != (net[i] & mask)) return false;
    }
    return true;
}

std::string withScheme(const std::string& value) {
    if (value.empty()) return value;
    std::string lower = lowerTrimmed(value);
    for (std::string_view scheme : {"http://", "https://", "socks5://", "socks5h://"}) {
        if (lower.starts_with(scheme)) return value;
    }
    return "http://" + value;
}

std::string firstSet(const std::function<std::optional<std::string>(const char*)>& lookup,
                     common::ProxyVariable names) {
    if (auto v = lookup(names.upper); v && !v->empty()) return *v;
    if (auto v = lookup(names.lower); v && !v->empty()) return *v;
    return {};
}

}  // namespace

ProxyEnvironment ProxyEnvironment::read(
    const std::function<std::optional<std::string>(const char*)>& lookup) {
    ProxyEnvironment env;
    env.httpProxy_ = withScheme(firstSet(lookup, common::kHttpProxyVariable));
    env.httpsProxy_ = withScheme(firstSet(lookup, common::kHttpsProxyVariable));
    std::string noProxy = firstSet(lookup, {"NO_PROXY", "no_proxy"});

    std::size_t start = 0;
    while (start <= noProxy.size()) {
        auto comma = noProxy.find(',', start);
        if (comma == std::string::npos) comma = noProxy.size();
        std::string entry = lowerTrimmed(std::string_view(noProxy).substr(start, comma - start));
        start = comma + 1;
        if (entry.empty()) continue;
        if (entry == "*") {
            env.exemptAll_ = true;
            break;
        }
        if (auto slash = entry.find('/'); slash != std::string::npos) {
            auto net = parseIp(entry.substr(0, slash));
            std::string bitsText = entry.substr(slash + 1);
            bool digits = !bitsText.empty() && bitsText.size() <= 3 &&
                          std::all_of(bitsText.begin(), bitsText.end(), common::isAsciiDigit);
            if (net && digits) {
                int bits = std::stoi(bitsText);
                // A v4 block written in v6 notation is not folded: it keeps its 16 bytes.
                if (bits <= static_cast<int>(net->size()) * 8) {
                    env.ipEntries_.push_back({*net, bits, {}});
                    continue;
                }
            }
        }
        std::string host = entry;
        std::string port;
        if (auto split = common::splitHostPort(entry)) {
            if (split->first.empty()) continue;
            host = split->first;
            port = split->second;
        }
        if (auto ip = parseIp(host)) {
            env.ipEntries_.push_back({*ip, -1, port});
            continue;
        }
        if (host.starts_with("*.")) host.erase(0, 1);
        DomainEntry domain;
        domain.port = port;
        if (host[0] != '.') {
            domain.matchesSelf = true;
            host.insert(0, ".");
        }
        domain.suffix = host;
        env.domainEntries_.push_back(std::move(domain));
    }
    return env;
}

const ProxyEnvironment& ProxyEnvironment::process() {
    static const ProxyEnvironment env = read([](const char* name) -> std::optional<std::string> {
        const char* value = std::getenv(name);
        if (!value) return std::nullopt;
        return std::string(value);
    });
    return env;
}

std::string ProxyEnvironment::proxyFor(std::string_view scheme, std::string_view rawHost,
                                       std::string_view port) const {
    const std::string& proxy =
        scheme == "https" ? httpsProxy_ : (scheme == "http" ? httpProxy_ : std::string());
    if (proxy.empty()) return {};

    std::string host = lowerTrimmed(rawHost);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    if (host == "localhost") return {};
    auto ip = parseIp(host);
    if (ip && isLoopback(*ip)) return {};
    if (exemptAll_) return {};

    auto portMatches = [&](const std::string& wanted) { return wanted.empty() || wanted == port; };
    if (ip) {
        for (const auto& entry : ipEntries_) {
            bool hit = entry.prefixBits >= 0 ? inPrefix(*ip, entry.address, entry.prefixBits)
                                             : entry.address == *ip && portMatches(entry.port);
            if (hit) return {};
        }
    }
    for (const auto& entry : domainEntries_) {
        bool hit = host.ends_with(entry.suffix) ||
                   (entry.matchesSelf &&
                    std::string_view(host) == std::string_view(entry.suffix).substr(1));
        if (hit && portMatches(entry.port)) return {};
    }
    return proxy;
}

std::string ProxyEnvironment::proxyForUrl(const std::string& url) const {
    // Addresses are parsed the way the transfer itself will parse them.
    const CurlLoad& curl = curlApi();
    if (!curl.api) return {};
    auto parsed = CurlUrl::parse(*curl.api, url);
    if (!parsed) return {};
    return proxyFor(lowerTrimmed(parsed->part(CURLUPART_SCHEME).value_or("")),
                    parsed->part(CURLUPART_HOST).value_or(""),
                    parsed->part(CURLUPART_PORT, CURLU_DEFAULT_PORT).value_or(""));
}

}  // namespace outbound
