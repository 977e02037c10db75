// The characters the page may put into a name: characters of good meaning that Chinese given
// names commonly use. Only those that also occur in a line of 《诗经》 or 《楚辞》 reach the index.
// A character of a text that is neither here nor ill-meaning is simply not offered: a name of two
// ordinary words of a line (居始, 事就) reads like a slip of the pen, not a name.

const GROUPS = {
  sky: "天云雨雪霜露风月星辰日阳晨曦晓旭昊旻穹光明朗晴虹霞霓春夏秋昭晖辉曜煜皓皎昕晏景",
  water: "川河海江泉溪涛波澜洋清澄渊源深湛沛涵泽润浩瀚沧溶淇洵湘沅澧汉济洁澈潇湄漪",
  plants: "林森松柏桐梧杨柳竹兰芝荷莲菊梅桃李芳华英蓉芸萱薇苹蘅茂蔚苍青翠碧绿丹彤紫素" +
          "芷蕙荃荪菁莪蓁葭蒹芙桂棣桢杜若芬菲苓茵菡萏葵橘椒楚",
  stones: "金玉琼瑶琳琪瑛璋珍珠环佩璇瑜瑾琛琚玖璐珩琬琰珮磊岩峰岚嵩崇岳原野田禾稷穗丰",
  virtues: "德仁义礼智信忠孝恭敬温良诚正直端庄肃雍和睦安宁静康泰平顺吉祥福禄寿喜庆嘉美" +
           "善贤淑慧敏聪颖哲睿思念怀志远望昌盛兴荣隆永长恒久宜乐欣悦怡愉熙融协承继启",
  deeds: "开弘宏广博鸿鹏鹤鸾凤麟骏驰腾翔飞翰羽雁燕鸣歌韵音琴瑟笙诗书文章彦俊杰豪雄伟毅" +
         "刚强健勇武威卫保守立成功业建定靖舒逸宇君惠恩慈佑祯祺禧瑞懿修能令佳徽柔穆" +
         "宣彰显耀亮灵均衡钧骐骥扬斐硕颀韶颂采旨宾秩则效",
  grace: "姝婉娴雅倩妍娟媛嫣秀丽婷婵窈盼清扬初新元方真纯朴实尚超越卓旷冲",
};

export const NAME_CHARACTERS = [...new Set([...Object.values(GROUPS).join("")])];

// Characters felt to belong to girls' or to boys' names: a name for a boy takes none of the
// first, one for a girl none of the second. Everything else suits either.
export const FEMININE = [...(
  "姝婉娴倩妍娟媛嫣秀丽婷婵窈柔淑美芳蓉莲菊梅兰芷蕙萱薇芙菡萏琬瑶琼珠佩环霞雪燕苓茵")];
export const MASCULINE = [...(
  "刚强健勇武威雄豪杰伟毅鹏峰磊岳骏驰腾骐骥钧岩松柏翰鸿昊卫硕")];
