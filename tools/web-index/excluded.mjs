// What the page's names never come from. Shared by the index builder (which refuses a candidate
// that breaks one of these) and the browser test (which checks the names the page shows).

// Ill-meaning characters: death, illness, grief, crime, decay, filth and the like.
export const ILL_MEANING = [...(
  "死亡丧殁殇葬墓坟尸鬼魂魄" +                   // death
  "病疾痛疮瘁瘼疚伤残衰朽枯腐老瘠饥馑" +          // illness, decay, want
  "哀悲忧愁戚苦怨恨泣哭涕泪啼恸凄惨惜叹悔愧" +    // grief
  "凶杀戮刑罚狱囚罪盗贼奸邪恶毒暴虐斩割摧断折" +  // violence, crime
  "败贫穷贱孤寡鳏弃灾祸殃厄危险乱灭绝遭逃违" +    // misfortune
  "耻辱羞怒惧恐畏惊昏妖狐鼠蛇虫蝇秽污浊泥酸" +    // shame, fear, filth
  "醉淫妒谗佞诈伪欺贪愚痴狂疯崩溃殆仇叛逆讼战伐")];  // vice, strife

// Negations: a sentence holding one of them gives no name, whatever its other characters
// (不宁不令 would give 宁令, 期不信兮 信).
export const NEGATIONS = [..."不无莫非勿未弗匪罔靡毋"];

// Poems no name is taken from, whatever the line: laments, rites for the dead or for calling a
// soul back, satires and curses. A name carries its poem with it.
export const EXCLUDED_POEMS = new Map([
  ["楚辞·招魂", "rite calling back a dead man's soul"],
  ["楚辞·大招", "rite calling back a dead man's soul"],
  ["楚辞·九歌·国殇", "dirge for the fallen"],
  ["楚辞·九歌·礼魂", "closing rite of the offerings to the dead"],
  ["楚辞·九歌·山鬼", "lament of one waiting in vain"],
  ["楚辞·九章·悲回风", "the poet thinks of drowning himself"],
  ["楚辞·九章·哀郢", "lament for the fallen capital"],
  ["楚辞·九章·怀沙", "the poet's last poem before his death"],
  ["楚辞·九章·惜往日", "lament before death"],
  ["楚辞·九章·惜诵", "lament"],
  ["楚辞·九章·涉江", "lament of exile"],
  ["楚辞·九章·抽思", "lament"],
  ["楚辞·九章·思美人", "lament"],
  ["楚辞·九辩", "lament of autumn and failure"],
  ["楚辞·天问", "questions of doubt, no praise"],
  ["诗经·国风·邶风·新台", "satire: a father takes his son's bride"],
  ["诗经·国风·鄘风·君子偕老", "satire of an unworthy lady"],
  ["诗经·国风·鄘风·墙有茨", "satire"],
  ["诗经·国风·鄘风·鹑之奔奔", "satire"],
  ["诗经·国风·鄘风·相鼠", "curse"],
  ["诗经·国风·魏风·硕鼠", "satire of greedy rulers"],
  ["诗经·国风·魏风·伐檀", "satire"],
  ["诗经·国风·秦风·黄鸟", "lament for men buried with their lord"],
  ["诗经·国风·王风·黍离", "lament for the fallen capital"],
  ["诗经·国风·邶风·绿衣", "mourning"],
  ["诗经·国风·唐风·葛生", "mourning"],
  ["诗经·国风·桧风·素冠", "mourning"],
  ["诗经·小雅·蓼莪", "lament for dead parents"],
  ["诗经·小雅·巷伯", "curse"],
  ["诗经·小雅·何人斯", "curse"],
  ["诗经·小雅·青蝇", "satire"],
  ["诗经·大雅·瞻卬", "satire"],
  ["诗经·大雅·召旻", "lament"],
  ["诗经·大雅·桑柔", "lament"],
  ["诗经·周颂·闵予小子", "mourning"],
]);
// Whole groups of laments: 七谏, 九怀, 九叹, 九思, and the later laments of 楚辞.
export const EXCLUDED_GROUPS = ["楚辞·七谏·", "楚辞·九怀·", "楚辞·九叹·", "楚辞·九思·",
                                "楚辞·哀时命", "楚辞·惜誓", "楚辞·招隐士"];

export const excludedPoem = (source) => EXCLUDED_POEMS.has(source) ||
  EXCLUDED_GROUPS.some((prefix) => source.startsWith(prefix));
