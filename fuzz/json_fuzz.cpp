// The JSON reader on any text: both entry points, the writer round trip of what they read, and
// record binding of the result.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/check.hpp"
#include "json/reader.hpp"
#include "json/record.hpp"
#include "json/writer.hpp"

namespace {

void checkRoundTrip(const json::Value& value) {
    const std::string written = json::toJson(value);
    const json::ReadResult again = json::readWhole(written);
    fuzz::require(!again.error, "the writer's output reads back");
    fuzz::require(json::toJson(again.value) == written, "read(write(v)) writes the same text");
}

void bind(json::Value value) {
    std::string name, kind;
    std::vector<std::string> list;
    const json::FieldBinding fields[] = {
        {"name", json::bindTo(name)},
        {"kind", json::bindTo(kind)},  // "Kind", "KIND" and the Kelvin sign bind too
        {"list", json::bindTo(list)},
    };
    const auto error = json::bindObject(value, "Record", fields);
    if (error) fuzz::require(error->starts_with("Record"), "binding errors name the record");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    const std::string_view text = fuzz::asText(data, size);

    const json::ReadResult whole = json::readWhole(text);
    const json::ReadResult first = json::readFirst(text);
    if (!whole.error) {
        fuzz::require(!first.error, "a whole value is also a first value");
        fuzz::require(json::toJson(whole.value) == json::toJson(first.value),
                      "readWhole and readFirst agree on a whole value");
        checkRoundTrip(whole.value);
        bind(whole.value);
    } else {
        fuzz::require(whole.value.isNull(), "a failed read gives null");
    }
    if (!first.error) {
        checkRoundTrip(first.value);
        bind(first.value);
    }
    return 0;
}
