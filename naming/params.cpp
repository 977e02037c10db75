#include "naming/params.hpp"

#include <array>

#include "json/reader.hpp"
#include "json/record.hpp"

namespace naming {
namespace {

// The nested chart block binds into the record it already holds, so a repeated "bazi" member
// overwrites only the fields it names.
json::FieldSetter bindBazi(BaziData& bazi) {
    return [&bazi](json::Value& value) -> std::optional<std::string> {
        if (!value.asObject()) return json::mismatch(value, "BaziData");
        const std::array<json::FieldBinding, 4> fields{{
            {"genderTxt", json::bindTo(bazi.GenderTxt)},
            {"baziStr", json::bindTo(bazi.BaziStr)},
            {"wuxingStr", json::bindTo(bazi.WuxingStr)},
            {"xishen", json::bindTo(bazi.Xishen)},
        }};
        return json::bindObject(value, "BaziData", fields);
    };
}

}  // namespace

std::optional<NamingParams> parseNamingParams(std::string_view body) {
    json::ReadResult read = json::readWhole(body);
    if (read.error) return std::nullopt;
    if (!read.value.isNull() && !read.value.asObject()) return std::nullopt;

    NamingParams params;
    const std::array<json::FieldBinding, 5> fields{{
        {"lastName", json::bindTo(params.LastName)},
        {"gender", json::bindTo(params.Gender)},
        {"birthDate", json::bindTo(params.BirthDate)},
        {"wuxing", json::bindTo(params.Wuxing)},
        {"bazi", bindBazi(params.Bazi)},
    }};
    if (json::bindObject(read.value, "NamingParams", fields)) return std::nullopt;
    return params;
}

}  // namespace naming
