// Characters the page never puts into a name. Shared by the index builder (which refuses a
// candidate list holding one) and the browser test (which checks that no proposed name holds one).

// Ill-meaning characters: death, illness, grief, crime, decay, filth and the like.
export const ILL_MEANING = [...(
  "死亡丧殁殇葬墓坟尸鬼魂魄" +                   // death
  "病疾痛疮瘁瘼疚伤残衰朽枯腐老瘠饥馑" +          // illness, decay, want
  "哀悲忧愁戚苦怨恨泣哭涕泪啼恸凄惨惜叹悔愧" +    // grief
  "凶杀戮刑罚狱囚罪盗贼奸邪恶毒暴虐斩割摧断折" +  // violence, crime
  "败贫穷贱孤寡鳏弃灾祸殃厄危险乱灭绝遭逃违" +    // misfortune
  "耻辱羞怒惧恐畏惊昏妖狐鼠蛇虫蝇秽污浊泥酸" +    // shame, fear, filth
  "醉淫妒谗佞诈伪欺贪愚痴狂疯崩溃殆仇叛逆讼战伐")];  // vice, strife
