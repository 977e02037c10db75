// HTTP date parsing: any text, and the written form of every date that parses reads back.
#include <cstddef>

#include "fuzz/check.hpp"
#include "http/http_date.hpp"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    const auto seconds = http::parseHttpDate(fuzz::asText(data, size));
    if (!seconds) return 0;
    const std::string written = http::formatHttpDate(*seconds);
    const auto again = http::parseHttpDate(written);
    fuzz::require(again && *again == *seconds, "a written date reads back to the same second");
    return 0;
}
