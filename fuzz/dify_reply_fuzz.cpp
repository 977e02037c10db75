// Walking a knowledge-base reply body. The first byte picks the status (200 most of the time).
#include <cstddef>

#include "fuzz/check.hpp"
#include "retrieval/dify.hpp"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    if (size == 0) return 0;
    const long status = data[0] < 200 ? 200 : 300 + data[0];
    const std::string text = retrieval::joinDifyRecords(status, fuzz::asText(data + 1, size - 1));
    if (status != 200) fuzz::require(text.empty(), "a non-200 reply gives no candidates");
    return 0;
}
