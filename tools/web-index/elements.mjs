// The element (五行) of each character a name of the page may hold, as the naming tables print
// it beside the character's 康熙字典 form (the "康熙字典五行" of naming sites and name books):
// 文 水, 云 水 (as 雲, under 雨), 月 木, 元 木, 明 水, 华 水 (as 華). Neither the radical of
// today's simplified form nor the initial of the reading, which the page once used, gives these
// (by the initial, 文 云 月 元 would all be 土).
//
// Entered by hand, one character at a time, from those tables; a candidate holding a character
// missing here makes build-index.mjs fail, so no character gets an element by guesswork.

const TABLE = {
  金: "成仪修宣思昌晨秉纯舒舜素裳静齐姝如馨章祥周秋承",
  木: "元月君嘉康克宜棣柔树歌竹芳若英茂荣荷青琳琼琚玉松高恭衿启敬菲芷蕙春兰贤桢景乔琴芸凯",
  水: "融云华文明汉沐洵淑清温熙穆美望辉鸣霓邦惠子闻孝凤恒行福浚湘源风佩",
  火: "哲乐令光德彦昭朗灼灵长良瑶宁琅彤龙麟鹿",
  土: "允均婉安攸懿远辰音翰徽皋翔阳友宇岳维",
};

export const ELEMENT = new Map();
for (const [element, chars] of Object.entries(TABLE)) {
  for (const c of chars) {
    if (ELEMENT.has(c)) throw new Error(`${c} listed under ${ELEMENT.get(c)} and ${element}`);
    ELEMENT.set(c, element);
  }
}
