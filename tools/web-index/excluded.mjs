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

// Poems no name is taken from, whatever the line: laments (grief, mourning, exile, longing in
// sorrow, a soldier's or an abandoned wife's complaint), rites for the dead or for calling a
// soul back, satires and curses. A name carries its poem with it. build-index.mjs checks that
// each one names a poem of the texts, so a misspelt title cannot silently let one through.
const SHI = "诗经·";
const LAMENTS = [
  ...["周南·卷耳", "周南·汝坟", "召南·殷其雷", "召南·小星", "召南·江有汜", "邶风·柏舟",
      "邶风·绿衣", "邶风·燕燕", "邶风·日月", "邶风·终风", "邶风·击鼓", "邶风·雄雉",
      "邶风·谷风", "邶风·式微", "邶风·旄丘", "邶风·泉水", "邶风·北门", "邶风·北风",
      "邶风·二子乘舟", "鄘风·载驰", "卫风·氓", "卫风·竹竿", "卫风·河广", "卫风·伯兮",
      "卫风·有狐", "王风·黍离", "王风·君子于役", "王风·扬之水", "王风·中谷有蓷", "王风·兔爰",
      "王风·葛藟", "郑风·扬之水", "魏风·园有桃", "魏风·陟岵", "唐风·杕杜", "唐风·鸨羽",
      "唐风·有杕之杜", "唐风·葛生", "秦风·黄鸟", "秦风·晨风", "秦风·权舆", "陈风·月出",
      "陈风·泽陂", "桧风·羔裘", "桧风·素冠", "桧风·隰有苌楚", "桧风·匪风", "曹风·蜉蝣",
      "曹风·下泉", "豳风·鸱鸮", "豳风·东山", "豳风·破斧"].map((p) => `${SHI}国风·${p}`),
  ...["采薇", "杕杜", "鸿雁", "沔水", "祈父", "黄鸟", "我行其野", "正月", "雨无正", "小宛",
      "小弁", "谷风", "蓼莪", "大东", "四月", "北山", "无将大车", "小明", "鼓钟", "采绿",
      "白华", "渐渐之石", "苕之华", "何草不黄"].map((p) => `${SHI}小雅·${p}`),
  ...["桑柔", "云汉", "召旻"].map((p) => `${SHI}大雅·${p}`),
  `${SHI}周颂·闵予小子`,
  ...["九章·惜诵", "九章·涉江", "九章·哀郢", "九章·抽思", "九章·怀沙", "九章·思美人",
      "九章·惜往日", "九章·悲回风", "九歌·山鬼", "九辩", "天问", "卜居", "渔父"]
    .map((p) => `楚辞·${p}`),
];
const RITES_FOR_THE_DEAD = ["楚辞·招魂", "楚辞·大招", "楚辞·九歌·国殇", "楚辞·九歌·礼魂"];
const SATIRES = [
  ...["邶风·新台", "鄘风·墙有茨", "鄘风·君子偕老", "鄘风·桑中", "鄘风·鹑之奔奔", "鄘风·蝃蝀",
      "郑风·清人", "齐风·南山", "齐风·敝笱", "齐风·载驱", "齐风·猗嗟", "魏风·伐檀",
      "魏风·硕鼠", "唐风·山有枢", "唐风·羔裘", "陈风·宛丘", "陈风·墓门", "陈风·株林",
      "曹风·候人"].map((p) => `${SHI}国风·${p}`),
  ...["节南山", "十月之交", "小旻", "巧言", "青蝇", "宾之初筵", "角弓", "菀柳"]
    .map((p) => `${SHI}小雅·${p}`),
  ...["民劳", "板", "荡", "抑", "瞻卬"].map((p) => `${SHI}大雅·${p}`),
];
const CURSES = [`${SHI}国风·鄘风·相鼠`, `${SHI}小雅·巷伯`, `${SHI}小雅·何人斯`];

export const EXCLUDED_POEMS = new Set([...LAMENTS, ...RITES_FOR_THE_DEAD, ...SATIRES, ...CURSES]);
// Whole groups of later laments in 楚辞.
export const EXCLUDED_GROUPS = ["楚辞·七谏·", "楚辞·九怀·", "楚辞·九叹·", "楚辞·九思·",
                                "楚辞·哀时命", "楚辞·惜誓", "楚辞·招隐士"];

export const excludedPoem = (source) => EXCLUDED_POEMS.has(source) ||
  EXCLUDED_GROUPS.some((prefix) => source.startsWith(prefix));
