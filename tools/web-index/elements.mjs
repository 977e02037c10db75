// The element (五行) of each character a name of the page may hold, as naming sites and name
// books print it beside the character: the element of the character's 康熙字典 form, taken from
// the radical of that form where the radical names an element (雲 under 雨 is 水, 華 is read
// with 水 as the tables give it), else by the tables' own entry for the character (文 水, 月 木,
// 元 木, 明 水). The radical of today's simplified form or the initial of the reading, which
// the page once used, disagree with those tables for many name characters (云 by its initial
// would be 土, 文 by its initial 水 only by chance, 月 by its radical 水).
//
// Entered by hand, one character at a time, from those tables; a character of a candidate that
// is missing here makes build-index.mjs fail, so no character gets an element by guesswork.

const TABLE = {
  金: "成仪修哲宣思昌晨秉纯舒舜素裳静齐姝如馨章祥周",
  木: "元月君嘉康克宜棣柔树歌竹芳若英茂荣荷青琳琼琚玉松高恭衿启敬菲芷蕙春兰贤桢",
  水: "融云华文明汉沐洵淑清温熙穆美望辉鸣霓邦惠子闻孝凤",
  火: "乐令光德彦昭朗灼灵长良瑶璋宁琅直",
  土: "允均圭婉安攸懿远辰音翰徽皋翔阳友宇",
};

export const ELEMENT = new Map();
for (const [element, chars] of Object.entries(TABLE)) {
  for (const c of chars) {
    if (ELEMENT.has(c)) throw new Error(`${c} listed under ${ELEMENT.get(c)} and ${element}`);
    ELEMENT.set(c, element);
  }
}
