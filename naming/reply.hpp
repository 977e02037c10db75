#pragma once

#include <string>
#include <string_view>

#include "json/value.hpp"
#include "naming/params.hpp"

namespace naming {

// The 27 bytes the page takes as "name the child yourself": the reply in Local Fallback mode and
// when no model gave a usable answer.
inline constexpr std::string_view kFallbackMarker = R"({"status":"local_fallback"})";

// The AI reply: {"bazi":{genderTxt,baziStr,wuxingStr,xishen},"names":<names>}. The chart block
// keeps declaration order with empty texts included; the model's names are re-written as
// generic values (members sorted, numbers shortest, texts escaped), so null stays null.
std::string writeAiReply(const BaziData& bazi, const json::Value& names);

// The endpoint's reply body for a model text: the text unchanged when it mentions
// "local_fallback" anywhere or is not a whole JSON array (an object, a fenced block, prose
// around the array); otherwise the AI reply built from it. A bare null counts as an absent array.
std::string shapeModelText(const BaziData& bazi, std::string modelText);

}  // namespace naming
