// Shaping the endpoint's reply from whatever text a model sent back.
#include <cstddef>
#include <string>

#include "fuzz/check.hpp"
#include "json/reader.hpp"
#include "naming/reply.hpp"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    const std::string text(fuzz::asText(data, size));
    const naming::BaziData bazi{"男", "甲子 乙丑 丙寅 丁卯", "金1 木2", "水"};
    const std::string reply = naming::shapeModelText(bazi, text);
    if (reply != text) {
        const json::ReadResult read = json::readWhole(reply);
        fuzz::require(!read.error, "a built AI reply is one JSON value");
        fuzz::require(read.value.find("bazi") && read.value.find("names"),
                      "a built AI reply holds bazi and names");
    }
    return 0;
}
