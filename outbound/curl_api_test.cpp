#include "outbound/curl_api.hpp"

#include <gtest/gtest.h>

#include <memory>

namespace outbound {
namespace {

TEST(CurlApi, LoadsEveryFunctionAndTheLibraryWorks) {
    const CurlLoad& load = curlApi();
    ASSERT_TRUE(load.api) << load.error;
    EXPECT_EQ(load.error, "");
    const CurlApi& api = *load.api;
#define GATEWAY_EXPECT_LOADED(name) EXPECT_NE(api.name, nullptr) << "curl_" #name;
    GATEWAY_CURL_FUNCTIONS(GATEWAY_EXPECT_LOADED)
#undef GATEWAY_EXPECT_LOADED

    // The pointers are the right functions: a round trip through the URL parser and an easy
    // handle taking options through the variadic entry.
    std::unique_ptr<CURLU, decltype(api.url_cleanup)> url(api.url(), api.url_cleanup);
    ASSERT_TRUE(url);
    ASSERT_EQ(api.url_set(url.get(), CURLUPART_URL, "https://Example.com/a?b", 0), CURLUE_OK);
    char* port = nullptr;
    ASSERT_EQ(api.url_get(url.get(), CURLUPART_PORT, &port, CURLU_DEFAULT_PORT), CURLUE_OK);
    EXPECT_STREQ(port, "443");
    api.free(port);

    CURL* easy = api.easy_init();
    ASSERT_NE(easy, nullptr);
    EXPECT_EQ(api.easy_setopt(easy, CURLOPT_URL, "http://127.0.0.1/"), CURLE_OK);
    EXPECT_EQ(api.easy_setopt(easy, CURLOPT_TIMEOUT_MS, 1000L), CURLE_OK);
    EXPECT_EQ(api.easy_setopt(easy, static_cast<CURLoption>(999999), 1L), CURLE_UNKNOWN_OPTION);
    api.easy_cleanup(easy);
    EXPECT_GE(api.version_info(CURLVERSION_NOW)->version_num, 0x075500u);
    // The platform's libcurl uses OpenSSL, which tells which protocol a handshake chose.
    EXPECT_NE(api.ssl_alpn_selected, nullptr);

    // Loaded once for the process.
    EXPECT_EQ(&curlApi(), &load);
}

TEST(CurlApi, ALibraryThatCannotBeLoadedGivesTheLoadersReason) {
    struct Case {
        const char* file;
        const char* reason;  // part of dlerror()'s text
    };
    const Case cases[] = {
        {"libcurl-does-not-exist.so.4", "libcurl-does-not-exist.so.4"},
        {"/nonexistent/dir/libcurl.so.4", "/nonexistent/dir/libcurl.so.4"},
        // Loads, but is not libcurl: the first missing symbol is named.
        {"libm.so.6", "curl_global_init"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        CurlLoad load = detail::loadCurlApi(c.file);
        EXPECT_FALSE(load.api);
        EXPECT_TRUE(load.error.starts_with("libcurl could not be loaded: ")) << load.error;
        EXPECT_NE(load.error.find(c.reason), std::string::npos) << load.error;
    }
}

}  // namespace
}  // namespace outbound
