// The birth chart: the four pillars by lunar-javascript, the element count of the eight
// characters, and the day master's strength weighed the way practitioners weigh it: the month's
// branch (月令) counts most, and each branch counts through the stems hidden in it. Pure
// functions, so the page and the index builder's report (tools/web-index) share them.

export const ELEMENTS = ["金", "木", "水", "火", "土"];
// The generating cycle (木 feeds 火, 火 makes 土 ...) and the controlling one (木 breaks 土 ...).
export const GENERATES = { 木: "火", 火: "土", 土: "金", 金: "水", 水: "木" };
export const CONTROLS = { 木: "土", 土: "水", 水: "火", 火: "金", 金: "木" };
export const GENERATED_BY = Object.fromEntries(Object.entries(GENERATES).map(([a, b]) => [b, a]));
// The request lists the five elements from the most frequent in the chart down; equal counts
// keep the order of the generating cycle.
const CYCLE_ORDER = ["木", "火", "土", "金", "水"];

// The weights of the strength score, stated on the page as they are here.
export const STEM_WEIGHT = 1; // each of the four stems, the day master's own included
export const BRANCH_WEIGHTS = [1, 3, 1.5, 1]; // year, month (月令), day, hour branch
// A branch's weight shared among its hidden stems: main, middle and residual qi.
export const HIDDEN_SHARES = [[1], [0.7, 0.3], [0.6, 0.3, 0.1]];
export const FIRST_YEAR = 1901;
export const LAST_YEAR = 2099;

const round = (x) => Math.round(x * 100) / 100;

// The four pillars by lunar-javascript: the year changes at the moment of 立春 and the month at
// each 节; sect 1 starts the day at 23:00, so 23:00-24:00 is the next day's 子 hour.
export function computeChart(moment, gender, { Solar, LunarUtil }) {
  const { year, month, date, hour, minute } = moment;
  const eightChar = Solar.fromYmdHms(year, month, date, hour, minute, 0).getLunar().getEightChar();
  eightChar.setSect(1);
  const pillars = [eightChar.getYear(), eightChar.getMonth(), eightChar.getDay(),
                   eightChar.getTime()];
  const stemElement = (stem) => LunarUtil.WU_XING_GAN[stem];
  const elementsOf = (pillar) => [stemElement(pillar[0]), LunarUtil.WU_XING_ZHI[pillar[1]]];
  const counts = Object.fromEntries(ELEMENTS.map((e) => [e, 0]));
  for (const pillar of pillars) for (const e of elementsOf(pillar)) counts[e] += 1;

  // The strength score of each element: the stems at their weight, each branch's weight shared
  // among the stems hidden in it.
  const scores = Object.fromEntries(ELEMENTS.map((e) => [e, 0]));
  pillars.forEach((pillar, i) => {
    scores[stemElement(pillar[0])] += STEM_WEIGHT;
    const hidden = LunarUtil.ZHI_HIDE_GAN[pillar[1]];
    hidden.forEach((stem, k) => {
      scores[stemElement(stem)] += BRANCH_WEIGHTS[i] * HIDDEN_SHARES[hidden.length - 1][k];
    });
  });
  const total = Object.values(scores).reduce((a, b) => a + b, 0);
  const dayMaster = stemElement(pillars[2][0]);
  const support = scores[dayMaster] + scores[GENERATED_BY[dayMaster]];
  const weak = support * 2 < total;
  const xishen = weak ? [GENERATED_BY[dayMaster], dayMaster]
                      : [GENERATES[dayMaster], CONTROLS[dayMaster]];
  return {
    pillars,
    pillarElements: pillars.map((p) => elementsOf(p).join("")),
    counts,
    wuxingStr: ELEMENTS.map((e) => e + counts[e]).join(" "),
    wuxing: [...CYCLE_ORDER].sort((a, b) => counts[b] - counts[a]),
    genderTxt: gender === "女" ? "坤造" : "乾造",
    dayStem: pillars[2][0],
    dayMaster,
    scores: Object.fromEntries(ELEMENTS.map((e) => [e, round(scores[e])])),
    support: round(support),
    total: round(total),
    weak,
    xishen: xishen.join(""),
  };
}
