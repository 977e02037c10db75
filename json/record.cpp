#include "json/record.hpp"

#include "common/ascii.hpp"

namespace json {

using common::lowerAscii;

bool keyMatches(std::string_view key, std::string_view name) {
    if (key == name) return true;
    std::size_t i = 0;
    std::size_t j = 0;
    while (i < key.size() && j < name.size()) {
        const char k = lowerAscii(key[i]);
        const std::string_view rest = name.substr(j);
        if (k == 'k' && rest.starts_with("\xE2\x84\xAA")) {  // KELVIN SIGN
            j += 3;
        } else if (k == 's' && rest.starts_with("\xC5\xBF")) {  // LATIN SMALL LETTER LONG S
            j += 2;
        } else if (lowerAscii(name[j]) == k) {
            ++j;
        } else {
            return false;
        }
        ++i;
    }
    return i == key.size() && j == name.size();
}

std::string_view typeName(const Value& value) {
    if (value.isNull()) return "null";
    if (value.asBool() != nullptr) return "bool";
    if (value.asNumber() != nullptr) return "number";
    if (value.asString() != nullptr) return "string";
    if (value.asArray() != nullptr) return "array";
    return "object";
}

std::string mismatch(const Value& found, std::string_view wanted) {
    std::string text = "cannot unmarshal ";
    text += typeName(found);
    text += " into ";
    text += wanted;
    return text;
}

std::optional<std::string> bindObject(Value& value, std::string_view recordName,
                                      std::span<const FieldBinding> fields) {
    if (value.isNull()) return std::nullopt;
    Object* object = value.asObject();
    if (object == nullptr) return std::string(recordName) + ": " + mismatch(value, "object");
    std::optional<std::string> first;
    for (Member& member : *object) {
        const FieldBinding* target = nullptr;
        for (const FieldBinding& f : fields) {
            if (f.key == member.name) {
                target = &f;
                break;
            }
        }
        if (target == nullptr) {
            for (const FieldBinding& f : fields) {
                if (keyMatches(f.key, member.name)) {
                    target = &f;
                    break;
                }
            }
        }
        if (target == nullptr || member.value.isNull()) continue;
        auto error = target->assign(member.value);
        if (error && !first) {
            first = std::string(recordName) + "." + std::string(target->key) + ": " + *error;
        }
    }
    return first;
}

FieldSetter bindTo(std::string& field) {
    return [&field](Value& v) -> std::optional<std::string> {
        if (v.isNull()) return std::nullopt;
        std::string* s = v.asString();
        if (s == nullptr) return mismatch(v, "string");
        field = std::move(*s);
        return std::nullopt;
    };
}

FieldSetter bindTo(std::vector<std::string>& field) {
    return [&field](Value& v) -> std::optional<std::string> {
        if (v.isNull()) return std::nullopt;
        Array* array = v.asArray();
        if (array == nullptr) return mismatch(v, "list of strings");
        // Like a record, a list is taken as far as it goes: a wrong-typed element stays empty
        // and the first such error is reported.
        std::vector<std::string> items(array->size());
        std::optional<std::string> first;
        for (std::size_t i = 0; i < array->size(); ++i) {
            Value& item = (*array)[i];
            if (std::string* s = item.asString()) {
                items[i] = std::move(*s);
            } else if (!item.isNull() && !first) {
                first = mismatch(item, "string") + " (list element " + std::to_string(i) + ")";
            }
        }
        field = std::move(items);
        return first;
    };
}

}  // namespace json
