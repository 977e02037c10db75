#pragma once
// What the two model clients share when reading a reply.

#include <string>
#include <string_view>

#include "json/value.hpp"

namespace llm::detail {

// "HTTP status %d: %s" with the whole reply body.
std::string statusError(long status, std::string_view body);

// The first JSON value of a 200 body when it is an object; an empty object otherwise (a body
// that does not decode is walked as if it had no members).
json::Value decodeObject(std::string_view body);

// The first element of `value` when it is a non-empty array, else nullptr.
const json::Value* firstElement(const json::Value* value);

}  // namespace llm::detail
