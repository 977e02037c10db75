#include "outbound/proxy_env.hpp"

#include <gtest/gtest.h>

#include <map>

namespace outbound {
namespace {

ProxyEnvironment environment(std::map<std::string, std::string> vars) {
    return ProxyEnvironment::read([vars](const char* name) -> std::optional<std::string> {
        auto it = vars.find(name);
        if (it == vars.end()) return std::nullopt;
        return it->second;
    });
}

TEST(ProxyEnvironment, PicksVariableBySchemeUpperCaseFirst) {
    struct Case {
        std::map<std::string, std::string> vars;
        std::string url;
        std::string expected;
    };
    const Case cases[] = {
        {{}, "https://api.example.com/x", ""},
        {{{"HTTPS_PROXY", "http://up:1"}, {"https_proxy", "http://low:2"}},
         "https://api.example.com/x",
         "http://up:1"},
        {{{"https_proxy", "http://low:2"}}, "https://api.example.com/x", "http://low:2"},
        // An empty upper-case value counts as unset.
        {{{"HTTPS_PROXY", ""}, {"https_proxy", "http://low:2"}},
         "https://api.example.com/x",
         "http://low:2"},
        // http and https addresses each use their own variable only.
        {{{"HTTP_PROXY", "http://plain:3"}}, "https://api.example.com/x", ""},
        {{{"HTTPS_PROXY", "http://tls:4"}}, "http://api.example.com/x", ""},
        {{{"HTTP_PROXY", "http://plain:3"}, {"http_proxy", "http://low:5"}},
         "http://kb.example.com/v1",
         "http://plain:3"},
        // ALL_PROXY is not one of ours.
        {{{"ALL_PROXY", "http://all:6"}}, "https://api.example.com/x", ""},
        // Without a scheme the value means http://; known schemes are kept as they are.
        {{{"HTTPS_PROXY", "proxy.local:3128"}},
         "https://api.example.com/",
         "http://proxy.local:3128"},
        {{{"HTTPS_PROXY", "socks5://s:1080"}}, "https://api.example.com/", "socks5://s:1080"},
        {{{"HTTPS_PROXY", "HTTPS://secure:443"}}, "https://api.example.com/", "HTTPS://secure:443"},
        // localhost and loopback are never proxied, whatever NO_PROXY says.
        {{{"HTTP_PROXY", "http://p:1"}}, "http://localhost:8080/", ""},
        {{{"HTTP_PROXY", "http://p:1"}}, "http://LOCALHOST/", ""},
        {{{"HTTP_PROXY", "http://p:1"}}, "http://127.0.0.1:9000/", ""},
        {{{"HTTP_PROXY", "http://p:1"}}, "http://127.9.9.9/", ""},
        {{{"HTTP_PROXY", "http://p:1"}}, "http://[::1]:9000/", ""},
        {{{"HTTP_PROXY", "http://p:1"}}, "http://10.0.0.1/", "http://p:1"},
        // An address that does not parse goes direct.
        {{{"HTTPS_PROXY", "http://p:1"}}, "not a url", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(environment(c.vars).proxyForUrl(c.url), c.expected) << c.url;
    }
}

TEST(ProxyEnvironment, NoProxyList) {
    struct Case {
        std::string noProxy;
        std::string url;
        bool proxied;
    };
    const Case cases[] = {
        {"*", "https://api.deepseek.com/", false},
        {"", "https://api.deepseek.com/", true},
        // A bare domain exempts itself and its subdomains, not look-alikes.
        {"deepseek.com", "https://deepseek.com/", false},
        {"deepseek.com", "https://api.deepseek.com/", false},
        {"deepseek.com", "https://notdeepseek.com/", true},
        // A leading dot or "*." exempts subdomains only.
        {".deepseek.com", "https://api.deepseek.com/", false},
        {".deepseek.com", "https://deepseek.com/", true},
        {"*.deepseek.com", "https://api.deepseek.com/", false},
        {"*.deepseek.com", "https://deepseek.com/", true},
        // Case and white space do not matter; empty entries are skipped.
        {" , API.DeepSeek.COM ,", "https://api.deepseek.com/", false},
        {"other.com,api.deepseek.com", "https://API.deepseek.com/", false},
        // Ports: an entry with a port exempts that port only (defaults count).
        {"api.deepseek.com:443", "https://api.deepseek.com/", false},
        {"api.deepseek.com:8443", "https://api.deepseek.com/", true},
        {"api.deepseek.com:8443", "https://api.deepseek.com:8443/", false},
        // IP addresses and blocks match addresses, not names.
        {"10.1.2.3", "https://10.1.2.3/", false},
        {"10.1.2.3", "https://10.1.2.4/", true},
        {"10.1.2.3:443", "https://10.1.2.3/", false},
        {"10.1.2.3:80", "https://10.1.2.3/", true},
        {"10.0.0.0/8", "https://10.200.3.4/", false},
        {"10.0.0.0/8", "https://11.0.0.1/", true},
        {"10.0.0.0/8", "https://ten.example/", true},
        {"fd00::/8", "https://[fd12::1]/", false},
        {"fd00::/8", "https://[fe80::1]/", true},
        {"[2001:db8::1]:443", "https://[2001:db8::1]/", false},
        {"2001:db8::1", "https://[2001:db8::1]:8443/", false},
    };
    for (const auto& c : cases) {
        auto env = environment({{"HTTPS_PROXY", "http://proxy:8"}, {"NO_PROXY", c.noProxy}});
        EXPECT_EQ(env.proxyForUrl(c.url), c.proxied ? "http://proxy:8" : "")
            << "NO_PROXY=" << c.noProxy << " url=" << c.url;
    }
}

TEST(ProxyEnvironment, LowerCaseNoProxyOnlyWhenUpperCaseUnset) {
    auto upperWins = environment(
        {{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "a.example"}, {"no_proxy", "b.example"}});
    EXPECT_EQ(upperWins.proxyForUrl("https://a.example/"), "");
    EXPECT_EQ(upperWins.proxyForUrl("https://b.example/"), "http://p:1");
    auto lower = environment({{"HTTPS_PROXY", "http://p:1"}, {"no_proxy", "b.example"}});
    EXPECT_EQ(lower.proxyForUrl("https://b.example/"), "");
}

}  // namespace
}  // namespace outbound
