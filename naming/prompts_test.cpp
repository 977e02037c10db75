#include "naming/prompts.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "json/reader.hpp"

namespace naming {
namespace {

std::size_t codePoints(std::string_view text) {
    std::size_t n = 0;
    for (unsigned char c : text)
        if ((c & 0xC0) != 0x80) ++n;
    return n;
}

std::vector<std::string_view> lines(std::string_view text) {
    std::vector<std::string_view> out;
    for (std::size_t start = 0;;) {
        std::size_t end = text.find('\n', start);
        out.push_back(text.substr(start, end - start));
        if (end == std::string_view::npos) return out;
        start = end + 1;
    }
}

TEST(SystemPrompt, HasItsFixedSize) {
    EXPECT_EQ(codePoints(kSystemPrompt), 840u);
    EXPECT_EQ(kSystemPrompt.size(), 1974u);
}

TEST(SystemPrompt, HasEightRuleParagraphsThenTheExampleAnswer) {
    EXPECT_EQ(kSystemPrompt.find("\n\n"), std::string_view::npos);
    EXPECT_EQ(kSystemPrompt.back(), ']');

    std::vector<std::string_view> l = lines(kSystemPrompt);
    ASSERT_GT(l.size(), 9u);
    for (std::size_t i = 0; i < 8; ++i) EXPECT_FALSE(l[i].empty()) << i;

    auto has = [](std::string_view paragraph, std::string_view phrase) {
        return paragraph.find(phrase) != std::string_view::npos;
    };
    for (std::string_view phrase :
         {"国学大师", "姓名学", "康熙笔画", "周易八字数理", "《诗经》《楚辞》"})
        EXPECT_TRUE(has(l[0], phrase)) << phrase;
    EXPECT_TRUE(has(l[1], "我们") && has(l[1], "知识库"));
    EXPECT_TRUE(has(l[2], "【姓名学三才五格81数理吉凶】") && has(l[2], "【生辰五行生克】") &&
                has(l[2], "3"));
    EXPECT_TRUE(l[3].starts_with("【极其重要】"));
    EXPECT_TRUE(has(l[3], "杨") && has(l[3], "“怀山”") && has(l[3], "杨怀山"));
    EXPECT_TRUE(l[4].starts_with("【取名长度】"));
    EXPECT_TRUE(l[5].starts_with("【古籍引用】"));
    EXPECT_TRUE(has(l[5], "10") && has(l[5], "20"));
    EXPECT_TRUE(l[6].starts_with("【引用真实性】"));
    EXPECT_TRUE(has(l[6], "《诗经·某》/《楚辞·某》") && has(l[6], "\" / \""));
    EXPECT_TRUE(has(l[7], "JSON") && has(l[7], "markdown"));
    for (std::size_t i = 0; i < 8; ++i) EXPECT_FALSE(l[i].starts_with("[")) << i;
}

TEST(SystemPrompt, EndsWithTheExampleAnswerLaidOutOverSeveralLines) {
    std::vector<std::string_view> l = lines(kSystemPrompt);
    const std::vector<std::string_view> example(l.begin() + 8, l.end());
    const std::vector<std::string_view> expected = {
        "[",
        "  {",
        R"(    "name": "思齐",)",
        R"(    "pinyin": "Sī Qí",)",
        R"(    "wuxing": "金木",)",
        R"(    "strokes": "9 + 14",)",
        R"(    "lucky": "大吉",)",
        R"(    "source": "《诗经·大雅·思齐》",)",
        R"(    "quote": "思齐大姒，武王之母。",)",
        R"(    "meaning": "名字释意与姓名学五行生克解释")",
        "  }",
        "]",
    };
    EXPECT_EQ(example, expected);

    // And it is the JSON it shows: an array of one record with the members in this order.
    std::size_t start = kSystemPrompt.size();
    for (std::size_t i = 8; i < l.size(); ++i) start -= l[i].size() + (i + 1 < l.size() ? 1 : 0);
    json::ReadResult read = json::readWhole(kSystemPrompt.substr(start));
    ASSERT_FALSE(read.error);
    ASSERT_TRUE(read.value.asArray());
    ASSERT_EQ(read.value.asArray()->size(), 1u);
    const json::Object* record = read.value.asArray()->front().asObject();
    ASSERT_TRUE(record);
    std::vector<std::string> names;
    for (const json::Member& m : *record) names.push_back(m.name);
    EXPECT_EQ(names, (std::vector<std::string>{"name", "pinyin", "wuxing", "strokes", "lucky",
                                               "source", "quote", "meaning"}));
}

NamingParams sampleParams() {
    NamingParams p;
    p.LastName = "杨";
    p.Gender = "男";
    p.BirthDate = "2024-03-05";
    p.Bazi = {"乾造", "甲辰 丁卯 庚午 庚辰", "金旺 水弱", "水木"};
    return p;
}

TEST(ComposeUserPrompt, WithoutCandidatesUsesTheFiveSlotTemplate) {
    EXPECT_EQ(
        composeUserPrompt(sampleParams(), ""),
        "【姓氏】: 杨\n【性别】: 男\n【八字命盘】: 甲辰 丁卯 庚午 庚辰\n【五行旺衰】: 金旺 水弱\n"
        "【喜用五行】: 水木\n\n"
        "请直接挑选出3个契合喜神、大吉且声律优美的国风雅致名字并以规定的纯JSON结构返回。");
}

TEST(ComposeUserPrompt, AnyCandidateTextUsesTheSixSlotTemplate) {
    const std::string head =
        "【姓氏】: 杨\n【性别】: 男\n【八字命盘】: 甲辰 丁卯 庚午 庚辰\n【五行旺衰】: 金旺 水弱\n"
        "【喜用五行】: 水木\n\n【古籍召回候选字及出处】:\n";
    const std::string tail = "\n\n请严格挑选出3个大吉名字并以规定的纯JSON结构返回。";
    for (std::string candidates : {"\n", "思齐大姒\n---\n\n---\n%s 100%"}) {
        EXPECT_EQ(composeUserPrompt(sampleParams(), candidates), head + candidates + tail);
    }
}

TEST(ComposeUserPrompt, InsertsValuesUnchangedAndLeavesEmptySlotsEmpty) {
    NamingParams p;
    p.Bazi.GenderTxt = "坤造";  // the gender slot takes the top-level Gender only
    EXPECT_EQ(composeUserPrompt(p, ""),
              "【姓氏】: \n【性别】: \n【八字命盘】: \n【五行旺衰】: \n【喜用五行】: \n\n"
              "请直接挑选出3个契合喜神、大吉且声律优美的国风雅致名字并以规定的纯JSON结构返回。");
    p.LastName = " 欧阳\t";
    p.Gender = "%s\"<>";
    const std::string expectedStart = "【姓氏】:  欧阳\t\n【性别】: %s\"<>\n";
    EXPECT_EQ(composeUserPrompt(p, "").substr(0, expectedStart.size()), expectedStart);
}

TEST(KnowledgeBaseQuery, NamesTheFamilyNameAndTheFavourableElement) {
    NamingParams p = sampleParams();
    EXPECT_EQ(knowledgeBaseQuery(p), "姓氏 杨, 喜用五行 水木");
    EXPECT_EQ(knowledgeBaseQuery(NamingParams{}), "姓氏 , 喜用五行 ");
    p.LastName = "a\"<\n";
    p.Bazi.Xishen = "%s";
    EXPECT_EQ(knowledgeBaseQuery(p), "姓氏 a\"<\n, 喜用五行 %s");
}

}  // namespace
}  // namespace naming
