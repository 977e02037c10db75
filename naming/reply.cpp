#include "naming/reply.hpp"

#include "json/reader.hpp"
#include "json/writer.hpp"

namespace naming {

std::string writeAiReply(const BaziData& bazi, const json::Value& names) {
    std::string out;
    json::ObjectWriter reply(out);
    reply.key("bazi");
    {
        json::ObjectWriter chart(out);
        chart.key("genderTxt");
        json::appendString(out, bazi.GenderTxt);
        chart.key("baziStr");
        json::appendString(out, bazi.BaziStr);
        chart.key("wuxingStr");
        json::appendString(out, bazi.WuxingStr);
        chart.key("xishen");
        json::appendString(out, bazi.Xishen);
        chart.close();
    }
    reply.key("names");
    json::appendValue(out, names);
    reply.close();
    return out;
}

std::string shapeModelText(const BaziData& bazi, std::string modelText) {
    if (modelText.find("local_fallback") != std::string::npos) return modelText;
    json::ReadResult names = json::readWhole(modelText);
    if (names.error || !(names.value.asArray() || names.value.isNull())) return modelText;
    return writeAiReply(bazi, names.value);
}

}  // namespace naming
