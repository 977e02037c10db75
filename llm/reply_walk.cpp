#include "llm/reply_walk.hpp"

#include "json/reader.hpp"

namespace llm::detail {

std::string statusError(long status, std::string_view body) {
    std::string text = "HTTP status " + std::to_string(status) + ": ";
    text += body;
    return text;
}

json::Value decodeObject(std::string_view body) {
    json::ReadResult read = json::readFirst(body);
    if (!read.error && read.value.asObject()) return std::move(read.value);
    return json::Value{json::Object{}};
}

const json::Value* firstElement(const json::Value* value) {
    const json::Array* array = value ? value->asArray() : nullptr;
    if (!array || array->empty()) return nullptr;
    return &array->front();
}

}  // namespace llm::detail
