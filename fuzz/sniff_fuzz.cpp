// Content sniffing on any bytes.
#include <cstddef>

#include "fileserver/sniff.hpp"
#include "fuzz/check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    const std::string_view bytes = fuzz::asText(data, size);
    const std::string_view type = fileserver::sniffContentType(bytes);
    fuzz::require(!type.empty(), "sniffing always gives a type");
    fuzz::require(fileserver::sniffContentType(bytes.substr(0, fileserver::kSniffLength)) == type,
                  "only the first kSniffLength bytes matter");
    return 0;
}
