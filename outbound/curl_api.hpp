#pragma once
// libcurl's entry points, looked up in the shared library on first use instead of being bound by
// the dynamic loader at start-up. libcurl pulls in some thirty libraries (TLS, LDAP, Kerberos,
// ...); a gateway that never calls out (Local Fallback mode) never maps any of them. Types and
// constants still come from <curl/curl.h>.

#include <curl/curl.h>

#include <memory>
#include <optional>
#include <string>

namespace outbound {

// Every libcurl function the service calls, by its name without the "curl_" prefix.
#define GATEWAY_CURL_FUNCTIONS(X) \
    X(global_init)                \
    X(version_info)               \
    X(free)                       \
    X(easy_init)                  \
    X(easy_cleanup)               \
    X(easy_setopt)                \
    X(easy_getinfo)               \
    X(easy_strerror)              \
    X(slist_append)               \
    X(slist_free_all)             \
    X(multi_init)                 \
    X(multi_cleanup)              \
    X(multi_setopt)               \
    X(multi_add_handle)           \
    X(multi_remove_handle)        \
    X(multi_socket_action)        \
    X(multi_info_read)            \
    X(multi_assign)               \
    X(url)                        \
    X(url_set)                    \
    X(url_get)                    \
    X(url_cleanup)

struct CurlApi {
#define GATEWAY_CURL_MEMBER(name) decltype(&::curl_##name) name = nullptr;
    GATEWAY_CURL_FUNCTIONS(GATEWAY_CURL_MEMBER)
#undef GATEWAY_CURL_MEMBER
    // OpenSSL's SSL_get0_alpn_selected, from the TLS library libcurl brings: which protocol a
    // connection's handshake settled on. Null when libcurl uses another TLS library.
    void (*ssl_alpn_selected)(const void* ssl, const unsigned char** protocol,
                              unsigned* length) = nullptr;
};

struct CurlLoad {
    std::optional<CurlApi> api;  // every member set; absent when loading failed
    std::string error;           // why loading failed, "" otherwise
};

// An address as libcurl's URL parser reads it, so that it is read the way a transfer will.
class CurlUrl {
  public:
    // nullopt when the address does not parse (`flags`: CURLU_* parse flags).
    static std::optional<CurlUrl> parse(const CurlApi& curl, const std::string& address,
                                        unsigned flags = 0);
    // One part of the address (`flags`: CURLU_* get flags), or nullopt when it has none.
    std::optional<std::string> part(CURLUPart which, unsigned flags = 0) const;

  private:
    CurlUrl(const CurlApi& curl, CURLU* handle) : curl_(&curl), handle_(handle, curl.url_cleanup) {}

    const CurlApi* curl_;
    std::unique_ptr<CURLU, decltype(CurlApi::url_cleanup)> handle_;
};

// The process's libcurl, loaded and globally initialised on the first call (thread-safe), then
// the same result for the life of the process. A failure is not retried: every outbound call
// then fails with `error` as its transport error.
const CurlLoad& curlApi();

namespace detail {
// Loads the library `file` (a name the dynamic loader searches for, or a path) and initialises
// it. A library that loads stays loaded for the life of the process.
CurlLoad loadCurlApi(const char* file);
}  // namespace detail

}  // namespace outbound
