#include "naming/reply.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "json/reader.hpp"

namespace naming {
namespace {

json::Value parse(std::string_view text) {
    json::ReadResult read = json::readWhole(text);
    EXPECT_FALSE(read.error) << text;
    return read.value;
}

constexpr std::string_view kEmptyBazi =
    R"({"genderTxt":"","baziStr":"","wuxingStr":"","xishen":""})";

TEST(WriteAiReply, KeepsTheChartBlockInDeclarationOrderWithEmptyMembers) {
    EXPECT_EQ(writeAiReply(BaziData{}, json::Value{}),
              std::string(R"({"bazi":)") + std::string(kEmptyBazi) + R"(,"names":null})");
    EXPECT_EQ(writeAiReply(BaziData{}, parse("[]")),
              std::string(R"({"bazi":)") + std::string(kEmptyBazi) + R"(,"names":[]})");

    BaziData bazi{"乾造", "甲辰 丁卯", "", "水\"木\"<&>"};
    EXPECT_EQ(writeAiReply(bazi, parse("[]")),
              R"({"bazi":{"genderTxt":"乾造","baziStr":"甲辰 丁卯","wuxingStr":"",)"
              R"("xishen":"水\"木\"\u003c\u0026\u003e"},"names":[]})");
}

TEST(WriteAiReply, RewritesTheNamesAsGenericValues) {
    // Members sorted by name, numbers in shortest form, texts escaped by the writer's table.
    json::Value names = parse(
        "[{\"name\":\"思齐\",\"pinyin\":\"Sī Qí\",\"wuxing\":\"金木\",\"strokes\":\"9 + 14\","
        "\"lucky\":\"大吉\",\"source\":\"《诗经·大雅·思齐》\",\"quote\":\"思齐大姒，武王之母。\","
        "\"meaning\":\"a/b\\n<i>\\u2028\"},"
        "{\"score\":12.0,\"ratio\":0.70,\"big\":1e21,\"tiny\":1e-7,\"flag\":true,\"none\":null,"
        "\"list\":[1.5e2,-2.5]}, \"text\", 3]");
    EXPECT_EQ(
        writeAiReply(BaziData{}, names),
        std::string(R"({"bazi":)") + std::string(kEmptyBazi) +
            R"(,"names":[{"lucky":"大吉","meaning":"a/b\n\u003ci\u003e\u2028","name":"思齐",)"
            R"("pinyin":"Sī Qí","quote":"思齐大姒，武王之母。","source":"《诗经·大雅·思齐》",)"
            R"("strokes":"9 + 14","wuxing":"金木"},)"
            R"({"big":1e+21,"flag":true,"list":[150,-2.5],"none":null,"ratio":0.7,"score":12,)"
            R"("tiny":1e-7},"text",3]})");
}

TEST(ShapeModelText, PassesThroughEverythingButAWholeArray) {
    const std::vector<std::string> unchanged = {
        R"({"status":"local_fallback"})",
        R"([{"name":"安","meaning":"不取 local_fallback 之意"}])",  // an array, but mentions it
        R"({"names":[{"name":"安"}]})",                             // an object wrapping the array
        "```json\n[{\"name\":\"安\"}]\n```",                        // fenced
        "以下是名字：[{\"name\":\"安\"}]",                          // prose before
        "[{\"name\":\"安\"}] 以上。",                               // prose after
        "[1,]",
        "\"安\"",
        "",
    };
    for (const std::string& text : unchanged) {
        EXPECT_EQ(shapeModelText(BaziData{}, text), text) << text;
    }
}

TEST(ShapeModelText, ReshapesAnArrayOrNullBesideTheRequestsChartBlock) {
    BaziData bazi{"坤造", "甲子", "水旺", "火"};
    const std::string head =
        R"({"bazi":{"genderTxt":"坤造","baziStr":"甲子","wuxingStr":"水旺","xishen":"火"},"names":)";
    EXPECT_EQ(shapeModelText(bazi, " [ ]\n"), head + "[]}");
    EXPECT_EQ(shapeModelText(bazi, "null"), head + "null}");
    EXPECT_EQ(shapeModelText(bazi, R"([{"name":"安","lucky":"吉"}])"),
              head + R"([{"lucky":"吉","name":"安"}]})");
}

}  // namespace
}  // namespace naming
