#include "outbound/address.hpp"

#include "outbound/curl_api.hpp"

namespace outbound {

bool isAbsoluteAddress(const std::string& address) {
    const CurlLoad& curl = curlApi();
    return curl.api && CurlUrl::parse(*curl.api, address, CURLU_NON_SUPPORT_SCHEME).has_value();
}

}  // namespace outbound
