// Walking a Gemini reply body. The first byte picks the status (200 most of the time).
#include <cstddef>

#include "fuzz/check.hpp"
#include "llm/gemini.hpp"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    if (size == 0) return 0;
    const long status = data[0] < 200 ? 200 : 300 + data[0];
    const llm::ModelAnswer answer = llm::parseGeminiReply(status, fuzz::asText(data + 1, size - 1));
    if (status != 200) fuzz::require(answer.error.has_value(), "a non-200 reply is an error");
    if (answer.error) fuzz::require(answer.text.empty(), "an error carries no text");
    return 0;
}
