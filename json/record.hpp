#pragma once
// Binding a JSON object onto a record's fields.
//
// Each member of the object, in document order, goes to the field whose key equals its name
// exactly or, failing that, under Unicode simple case folding. Members matching no field are
// ignored; null leaves the field untouched; a repeated member overwrites the earlier one. A
// member of the wrong type is an error, but binding carries on with the other members, so the
// caller sees the record partly filled together with the first error.

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.hpp"

namespace json {

// Assigns a non-null member value to a field, taking its texts (the value is left valid but
// unspecified); returns an error text for a value of the wrong type (such as
// mismatch(value, "string")), which bindObject prefixes with "<record>.<key>: ".
// Error texts name types only, never the values, so no secret can leak through them.
using FieldSetter = std::function<std::optional<std::string>(Value&)>;

struct FieldBinding {
    std::string_view key;
    FieldSetter assign;
};

// True when `name` matches `key` exactly or under simple case folding (ASCII letters, and the
// Kelvin sign and long s, which fold to k and s).
bool keyMatches(std::string_view key, std::string_view name);

// Binds `value` (an object, or null which binds nothing) onto the fields, moving the bound texts
// out of it. `recordName` names the record in error texts. Returns the first error, if any.
std::optional<std::string> bindObject(Value& value, std::string_view recordName,
                                      std::span<const FieldBinding> fields);

// The JSON type of a value: "null", "bool", "number", "string", "array" or "object".
std::string_view typeName(const Value& value);

// "cannot unmarshal <type of found> into <wanted>".
std::string mismatch(const Value& found, std::string_view wanted);

// Setters for the field types records use. A list element that is null becomes ""; one of
// another type becomes "" too, and is reported.
FieldSetter bindTo(std::string& field);
FieldSetter bindTo(std::vector<std::string>& field);

}  // namespace json
