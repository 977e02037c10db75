// The naming request body on any bytes.
#include <cstddef>

#include "fuzz/check.hpp"
#include "json/reader.hpp"
#include "naming/params.hpp"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    const std::string_view body = fuzz::asText(data, size);
    const auto params = naming::parseNamingParams(body);
    if (params) fuzz::require(!json::readWhole(body).error, "an accepted body is one JSON value");
    return 0;
}
