#pragma once
// Generic JSON values: what a JSON text becomes when it is read without a record to bind it to.

#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace json {

struct Value;
struct Member;

using Array = std::vector<Value>;
// Members in document order, repeats included. Lookups take the last occurrence ("later wins");
// the writer emits each name once, sorted by byte order, with its last value.
using Object = std::vector<Member>;

struct Value {
    // Null by default (the first alternative). No initializer here: clang would instantiate the
    // variant's destructor while Member is still incomplete.
    std::variant<std::nullptr_t, bool, double, std::string, Array, Object> data;

    bool isNull() const { return std::holds_alternative<std::nullptr_t>(data); }
    const bool* asBool() const { return std::get_if<bool>(&data); }
    const double* asNumber() const { return std::get_if<double>(&data); }
    const std::string* asString() const { return std::get_if<std::string>(&data); }
    const Array* asArray() const { return std::get_if<Array>(&data); }
    const Object* asObject() const { return std::get_if<Object>(&data); }
    std::string* asString() { return std::get_if<std::string>(&data); }
    Array* asArray() { return std::get_if<Array>(&data); }
    Object* asObject() { return std::get_if<Object>(&data); }

    // Member lookup on an object by exact name (last occurrence wins); nullptr when this is not
    // an object or has no such member.
    const Value* find(std::string_view name) const;
};

struct Member {
    std::string name;
    Value value;
};

}  // namespace json
