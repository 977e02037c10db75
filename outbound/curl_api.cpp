#include "outbound/curl_api.hpp"

#include <dlfcn.h>

namespace outbound {

namespace detail {

CurlLoad loadCurlApi(const char* file) {
    CurlLoad out;
    auto failed = [&](const char* reason) {
        out.error = "libcurl could not be loaded: ";
        out.error += reason ? reason : "unknown error";
        return out;
    };
    // RTLD_NOW: a missing symbol deep inside the library shows here, not in the middle of a
    // transfer. RTLD_LOCAL: its symbols stay out of the process's global namespace.
    void* library = ::dlopen(file, RTLD_NOW | RTLD_LOCAL);
    if (!library) return failed(::dlerror());
    CurlApi api;
#define GATEWAY_CURL_LOOKUP(name)                                                     \
    ::dlerror();                                                                      \
    api.name = reinterpret_cast<decltype(api.name)>(::dlsym(library, "curl_" #name)); \
    if (!api.name) {                                                                  \
        failed(::dlerror());                                                          \
        ::dlclose(library);                                                           \
        return out;                                                                   \
    }
    GATEWAY_CURL_FUNCTIONS(GATEWAY_CURL_LOOKUP)
#undef GATEWAY_CURL_LOOKUP
    // Looked up among the libraries libcurl itself loaded.
    api.ssl_alpn_selected = reinterpret_cast<decltype(api.ssl_alpn_selected)>(
        ::dlsym(library, "SSL_get0_alpn_selected"));

    // Reference counted inside libcurl and never undone: the library lives as long as the
    // process.
    if (CURLcode code = api.global_init(CURL_GLOBAL_DEFAULT); code != CURLE_OK) {
        out.error = "libcurl could not be initialised: ";
        out.error += api.easy_strerror(code);
        return out;
    }
    out.api = api;
    return out;
}

}  // namespace detail

std::optional<CurlUrl> CurlUrl::parse(const CurlApi& curl, const std::string& address,
                                      unsigned flags) {
    CURLU* handle = curl.url();
    if (!handle) return std::nullopt;
    CurlUrl url(curl, handle);
    if (curl.url_set(handle, CURLUPART_URL, address.c_str(), flags) != CURLUE_OK)
        return std::nullopt;
    return url;
}

std::optional<std::string> CurlUrl::part(CURLUPart which, unsigned flags) const {
    char* value = nullptr;
    if (curl_->url_get(handle_.get(), which, &value, flags) != CURLUE_OK || !value)
        return std::nullopt;
    std::string out(value);
    curl_->free(value);
    return out;
}

const CurlLoad& curlApi() {
    static const CurlLoad load = detail::loadCurlApi("libcurl.so.4");
    return load;
}

}  // namespace outbound
