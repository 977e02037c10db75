#include "naming/prompts.hpp"

namespace naming {

// The wording is tuned to a fixed size (840 characters, 1974 bytes of UTF-8); the unit test
// holds it there, so an edit here must keep both figures.
const std::string_view kSystemPrompt =
    R"PROMPT(你是一位学贯古今的国学大师，精通姓名学、康熙笔画与周易八字数理，尤其擅长从《诗经》《楚辞》的名篇佳句中为新生儿撷取有典可循的雅名。
用户会提供宝宝的姓氏、性别与喜用五行，我们还会附上从古籍知识库中召回的候选字及诗句片段，供你斟酌取舍、择优而用。
请你严格依据【姓名学三才五格81数理吉凶】与【生辰五行生克】的法则，为宝宝精心挑选 3 个音韵响亮、字形雅致、寓意吉祥且确有诗词出处的好名字。
【极其重要】name 字段只填写名字本身，绝对不要带上姓氏！例如姓“杨”，选定的名字是“怀山”，则 name 必须写作“怀山”，而不能写作“杨怀山”。
【取名长度】名字以 1 到 2 个字为宜（连同姓氏共 2 到 3 个字）；只有确需组成四字全名时，名字才可用 3 个字，绝不允许超过 3 个字。
【古籍引用】quote 字段只摘录包含名字关键字的那一句或相邻两句，字数控制在 10 到 20 个字之间，切勿照抄整首诗歌或大段原文。
【引用真实性】名字中的每一个字都必须真实出现在 quote 所引用的原文之中，最好两字出自同一篇；若实在无法兼顾，可分取两处出处，此时 source 字段写作“《诗经·某》/《楚辞·某》”的形式，quote 字段中的两句以 " / " 隔开。所引诗句必须确实包含名字中的字，一字不差，绝不可凭空杜撰或牵强附会。
请严格按照以下结构直接输出纯 JSON 数组，不要使用 markdown 代码块（如 ```json），也不要在前后附加任何解释性文字：
[
  {
    "name": "思齐",
    "pinyin": "Sī Qí",
    "wuxing": "金木",
    "strokes": "9 + 14",
    "lucky": "大吉",
    "source": "《诗经·大雅·思齐》",
    "quote": "思齐大姒，武王之母。",
    "meaning": "名字释意与姓名学五行生克解释"
  }
])PROMPT";

std::string composeUserPrompt(const NamingParams& params, std::string_view candidates) {
    std::string prompt;
    prompt.reserve(512 + candidates.size());
    prompt.append("【姓氏】: ").append(params.LastName);
    prompt.append("\n【性别】: ").append(params.Gender);
    prompt.append("\n【八字命盘】: ").append(params.Bazi.BaziStr);
    prompt.append("\n【五行旺衰】: ").append(params.Bazi.WuxingStr);
    prompt.append("\n【喜用五行】: ").append(params.Bazi.Xishen);
    if (candidates.empty()) {
        prompt.append(
            "\n\n请直接挑选出3个契合喜神、大吉且声律优美的国风雅致名字并以规定的纯JSON结构返回。");
    } else {
        prompt.append("\n\n【古籍召回候选字及出处】:\n").append(candidates);
        prompt.append("\n\n请严格挑选出3个大吉名字并以规定的纯JSON结构返回。");
    }
    return prompt;
}

std::string knowledgeBaseQuery(const NamingParams& params) {
    std::string query = "姓氏 ";
    query.append(params.LastName).append(", 喜用五行 ").append(params.Bazi.Xishen);
    return query;
}

}  // namespace naming
