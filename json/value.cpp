#include "json/value.hpp"

namespace json {

const Value* Value::find(std::string_view name) const {
    const Object* object = asObject();
    if (object == nullptr) return nullptr;
    for (auto it = object->rbegin(); it != object->rend(); ++it) {
        if (it->name == name) return &it->value;
    }
    return nullptr;
}

}  // namespace json
