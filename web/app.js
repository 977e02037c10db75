// The naming page: computes the birth chart from what a parent knows, asks the gateway for names,
// and names the child itself from 《诗经》 and 《楚辞》 whenever the gateway has no AI answer.
// Every text from a reply is put into the page as text (textContent), never as HTML.

const { Solar, LunarUtil } = window; // vendor/lunar.js, loaded before this module

const ELEMENTS = ["金", "木", "水", "火", "土"];
// The generating cycle (木 feeds 火, 火 makes 土 ...) and the controlling one (木 breaks 土 ...).
const GENERATES = { 木: "火", 火: "土", 土: "金", 金: "水", 水: "木" };
const CONTROLS = { 木: "土", 土: "水", 水: "火", 火: "金", 金: "木" };
const GENERATED_BY = Object.fromEntries(Object.entries(GENERATES).map(([a, b]) => [b, a]));
// The request lists the five elements from the strongest in the chart down; equal counts keep
// the order of the generating cycle.
const CYCLE_ORDER = ["木", "火", "土", "金", "水"];
const BATCH = 6;

const $ = (id) => document.getElementById(id);
const form = $("form");
const statusLine = $("status");
const namesBox = $("names");
const moreButton = $("more");
const submitButton = $("submit");
const xishenBoxes = [...document.querySelectorAll('input[name="xishen"]')];

// ---- The chart ---------------------------------------------------------------------------------

// The birth moment from the form, or null while the date or the time is missing.
function birthMoment() {
  const day = /^(\d{4})-(\d{2})-(\d{2})$/.exec($("birthDay").value);
  const time = /^(\d{2}):(\d{2})/.exec($("birthTime").value);
  if (!day || !time) return null;
  const [year, month, date] = day.slice(1).map(Number);
  const [hour, minute] = time.slice(1).map(Number);
  if (year < 1901 || year > 2099) return null;
  return { year, month, date, hour, minute };
}

// The four pillars by lunar-javascript: the year changes at the moment of 立春 and the month at
// each 节; sect 1 starts the day at 23:00, so 23:00-24:00 is the next day's 子 hour.
function computeChart(moment, gender) {
  const { year, month, date, hour, minute } = moment;
  const eightChar = Solar.fromYmdHms(year, month, date, hour, minute, 0).getLunar().getEightChar();
  eightChar.setSect(1);
  const pillars = [eightChar.getYear(), eightChar.getMonth(), eightChar.getDay(),
                   eightChar.getTime()];
  const elementsOf = (pillar) =>
    [LunarUtil.WU_XING_GAN[pillar[0]], LunarUtil.WU_XING_ZHI[pillar[1]]];
  const counts = Object.fromEntries(ELEMENTS.map((e) => [e, 0]));
  for (const pillar of pillars) for (const e of elementsOf(pillar)) counts[e] += 1;

  const dayMaster = LunarUtil.WU_XING_GAN[pillars[2][0]];
  const support = counts[dayMaster] + counts[GENERATED_BY[dayMaster]];
  const weak = support < 4;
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
    support,
    weak,
    xishen: xishen.join(""),
  };
}

let chart = null;

function showChart() {
  const moment = birthMoment();
  chart = moment ? computeChart(moment, $("gender").value) : null;
  $("chartEmpty").hidden = chart !== null;
  $("chartBody").hidden = chart === null;
  if (!chart) return;
  const cells = (rowId, values) =>
    [...$(rowId).cells].forEach((cell, i) => { cell.textContent = values[i]; });
  cells("pillars", chart.pillars);
  cells("pillarElements", chart.pillarElements);
  $("genderTxt").textContent = chart.genderTxt;
  $("wuxingStr").textContent = chart.wuxingStr;
  $("dayMaster").textContent = `${chart.dayStem}（${chart.dayMaster}），` +
    `${chart.dayMaster}与生它的${GENERATED_BY[chart.dayMaster]}共 ` +
    `${chart.support} 个：` +
    (chart.weak ? "身弱" : "身强");
  $("ruleXishen").textContent = chart.xishen;
  for (const box of xishenBoxes) box.checked = chart.xishen.includes(box.value);
}

// The favourable elements as the parent left them: the rule's order, then the others chosen.
function chosenXishen() {
  const chosen = xishenBoxes.filter((b) => b.checked).map((b) => b.value);
  const ruleFirst = [...chart.xishen].filter((e) => chosen.includes(e));
  return [...ruleFirst, ...chosen.filter((e) => !ruleFirst.includes(e))].join("");
}

// ---- The request -------------------------------------------------------------------------------

function namingRequest() {
  const m = birthMoment();
  const two = (n) => String(n).padStart(2, "0");
  return {
    lastName: $("lastName").value.trim(),
    gender: $("gender").value,
    birthDate: `${m.year}-${two(m.month)}-${two(m.date)} ${two(m.hour)}:${two(m.minute)}`,
    wuxing: chart.wuxing,
    bazi: {
      genderTxt: chart.genderTxt,
      baziStr: chart.pillars.join(" "),
      wuxingStr: chart.wuxingStr,
      xishen: chosenXishen(),
    },
  };
}

// ---- Reading the reply -------------------------------------------------------------------------

const isRecord = (v) => v !== null && typeof v === "object" && !Array.isArray(v) &&
  typeof v.name === "string" && v.name.trim() !== "";

// The name records inside a parsed value: the value itself when it is an array of them, else the
// first such array inside an object ({"names":[...]}, {"result":[...]}, {"data":{"names":...}}).
function recordsIn(value, depth = 0) {
  if (Array.isArray(value)) {
    const records = value.filter(isRecord);
    return records.length > 0 ? records : null;
  }
  if (value === null || typeof value !== "object" || depth > 3) return null;
  for (const inner of Object.values(value)) {
    const found = recordsIn(inner, depth + 1);
    if (found) return found;
  }
  return null;
}

function parseJson(text) {
  try {
    return { value: JSON.parse(text) };
  } catch {
    return null;
  }
}

// The name records a reply text holds: the whole text as JSON, each fenced block, or the span
// from the first bracket to the last (a model that wrote a sentence around its JSON).
function findRecords(text) {
  const tries = [text];
  for (const m of text.matchAll(/```[a-zA-Z]*\s*\n?([\s\S]*?)```/g)) tries.push(m[1]);
  for (const [open, close] of [["[", "]"], ["{", "}"]]) {
    const from = text.indexOf(open);
    const to = text.lastIndexOf(close);
    if (from >= 0 && to > from) tries.push(text.slice(from, to + 1));
  }
  for (const candidate of tries) {
    const parsed = parseJson(candidate.trim());
    const records = parsed && recordsIn(parsed.value);
    if (records) return records;
  }
  return null;
}

// ---- Showing names -----------------------------------------------------------------------------

function el(tag, className, text) {
  const e = document.createElement(tag);
  if (className) e.className = className;
  if (text !== undefined) e.textContent = text;
  return e;
}

function facts(rows) {
  const dl = el("dl");
  for (const [label, value] of rows) {
    dl.append(el("dt", "", label));
    const dd = el("dd");
    if (value instanceof Node) dd.append(value);
    else dd.textContent = value;
    dl.append(dd);
  }
  return dl;
}

const asText = (v) => (v === undefined || v === null ? "" :
  typeof v === "object" ? JSON.stringify(v) : String(v));

function showModelNames(lastName, records) {
  // The page's own naming rules say nothing about names the model chose.
  $("localRules").hidden = true;
  for (const r of records) {
    const card = el("article", "card");
    card.append(el("h3", "", lastName + asText(r.name)));
    card.append(el("p", "pinyin", asText(r.pinyin)));
    card.append(facts([["五行", asText(r.wuxing)], ["笔画", asText(r.strokes)],
                       ["吉凶", asText(r.lucky)], ["出处", asText(r.source)],
                       ["原文", asText(r.quote)], ["释义", asText(r.meaning)]]));
    namesBox.append(card);
  }
}

// ---- Naming on the page ------------------------------------------------------------------------

let indexPromise = null;
const loadIndex = () => {
  indexPromise ??= fetch("data/index.json").then((r) => {
    if (!r.ok) throw new Error(`data/index.json: HTTP ${r.status}`);
    return r.json();
  });
  return indexPromise;
};

const TONE_MARKS = { "\u0304": 1, "\u0301": 2, "\u030c": 3, "\u0300": 4 };
function toneOf(syllable) {
  for (const ch of syllable.normalize("NFD")) if (TONE_MARKS[ch]) return TONE_MARKS[ch];
  return 0;
}
const capitalised = (syllable) => syllable.charAt(0).toUpperCase() + syllable.slice(1);

// The readings of the family name: a double family name as a whole, else each character as a
// family name, else as the index reads it; null where it is not known.
function familyReadings(lastName, index) {
  if (index.surnames[lastName]) return index.surnames[lastName].split(" ");
  return [...lastName].map((c) => index.surnames[c] ?? index.chars[c]?.[0] ?? null);
}

// A seed from the whole input, so the same input gives the same names.
function seedOf(text) {
  let h = 0x811c9dc5;
  for (const ch of text) {
    h ^= ch.codePointAt(0);
    h = Math.imul(h, 0x01000193) >>> 0;
  }
  return h;
}
function random(seed) {
  let a = seed;
  return () => {
    a = (a + 0x6d2b79f5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

// Every two-character name one line can give, in the line's order, with the rules applied, best
// first: names whose two characters are both of a favourable element, then those with one, then
// the rest; within each group in an order drawn from the seed. Each name once.
function rankNames(index, request) {
  const lastName = request.lastName;
  const favourable = request.bazi.xishen;
  const familyTones = familyReadings(lastName, index).filter(Boolean).map(toneOf);
  // Characters of the other sex's names are left out (the index marks them 女 or 男).
  const otherSex = request.gender === "女" ? "男" : "女";
  const usable = (c) => index.chars[c] && index.chars[c][3] !== otherSex && !lastName.includes(c);
  const next = random(seedOf(JSON.stringify(request)));
  const candidates = [];
  for (const [sourceIndex, line, readings] of index.lines) {
    const chars = [];
    for (const c of line) if (usable(c) && !chars.includes(c)) chars.push(c);
    for (let i = 0; i < chars.length; i++) {
      for (let j = i + 1; j < chars.length; j++) {
        const pair = [chars[i], chars[j]];
        const pinyin = pair.map((c) => readings?.[c] ?? index.chars[c][0]);
        const tones = [...familyTones, ...pinyin.map(toneOf)];
        if ([1, 2, 3, 4].some((t) => tones.filter((x) => x === t).length >= 3)) continue;
        const score = pair.filter((c) => favourable.includes(index.chars[c][2])).length;
        candidates.push({ pair, pinyin, sourceIndex, line, score, key: next() });
      }
    }
  }
  candidates.sort((a, b) => b.score - a.score || a.key - b.key);
  const seen = new Set();
  return candidates.filter((c) => {
    const name = c.pair.join("");
    if (seen.has(name)) return false;
    seen.add(name);
    return true;
  });
}

// The local names still to show, and the request they were ranked for.
let ranked = [];
let rankedFor = null;

function nextBatch() {
  const used = new Set();
  const batch = [];
  for (const candidate of ranked) {
    if (batch.length === BATCH) break;
    if (candidate.pair.some((c) => used.has(c))) continue;
    candidate.pair.forEach((c) => used.add(c));
    batch.push(candidate);
  }
  ranked = ranked.filter((c) => !batch.includes(c));
  return batch;
}

function markedLine(line, pair) {
  const span = el("span", "quote");
  for (const c of line) {
    span.append(pair.includes(c) ? el("mark", "", c) : document.createTextNode(c));
  }
  return span;
}

function showLocalBatch(index) {
  const { lastName } = rankedFor;
  const family = familyReadings(lastName, index);
  for (const n of nextBatch()) {
    const card = el("article", "card local");
    card.append(el("h3", "", lastName + n.pair.join("")));
    const syllables = (family.every(Boolean) ? [...family, ...n.pinyin] : n.pinyin);
    card.append(el("p", "pinyin", syllables.map(capitalised).join(" ")));
    const perChar = n.pair.map((c) => {
      const [, strokes, element] = index.chars[c];
      return `${c}：${element}，${strokes} 画`;
    }).join("　");
    card.append(facts([["五行笔画", perChar], ["出处", `《${index.sources[n.sourceIndex]}》`],
                       ["原句", markedLine(n.line, n.pair)]]));
    namesBox.append(card);
  }
  moreButton.hidden = ranked.length === 0;
}

async function nameLocally(request, sentence) {
  statusLine.textContent = sentence;
  let index;
  try {
    index = await loadIndex();
  } catch (error) {
    indexPromise = null;
    statusLine.textContent = `${sentence}（但本页的古籍索引没能载入：${error.message}）`;
    return;
  }
  ranked = rankNames(index, request);
  rankedFor = request;
  showLocalBatch(index);
}

// ---- Submitting --------------------------------------------------------------------------------

const LOCAL = "以下是本页从《诗经》《楚辞》中为宝宝取的名字：";

async function submit(event) {
  event.preventDefault();
  namesBox.replaceChildren();
  moreButton.hidden = true;
  $("localRules").hidden = false;
  if (!$("lastName").value.trim()) {
    statusLine.textContent = "请先填写姓氏。";
    return;
  }
  if (!chart) {
    statusLine.textContent = "请先填写出生日期和时间。";
    return;
  }
  if (!chosenXishen()) {
    statusLine.textContent = "请至少选一个喜用五行。";
    return;
  }
  const request = namingRequest();
  statusLine.textContent = "正在查阅古籍、斟酌名字，AI 取名最长约需一分钟……";
  submitButton.disabled = true;
  try {
    let reply;
    let text;
    try {
      reply = await fetch("api/name", {
        method: "POST",
        headers: { "Content-Type": "application/json" },
        body: JSON.stringify(request),
      });
      text = await reply.text();
    } catch {
      await nameLocally(request, "连不上取名服务。" + LOCAL);
      return;
    }
    if (!reply.ok) {
      await nameLocally(request, `取名服务没有接受这次请求（HTTP ${reply.status}）。` + LOCAL);
      return;
    }
    if (text.trim() === "") {
      await nameLocally(request, "AI 这次没有给出回答。" + LOCAL);
      return;
    }
    const records = findRecords(text);
    if (records) {
      statusLine.textContent = "AI 为宝宝挑选的名字：";
      showModelNames(request.lastName, records);
      return;
    }
    const parsed = parseJson(text.trim());
    const value = parsed?.value;
    if (value && typeof value === "object" && value.status === "local_fallback") {
      await nameLocally(request, "取名服务现在没有接入 AI。" + LOCAL);
    } else if (value && typeof value === "object" && "names" in value) {
      await nameLocally(request, "AI 这次没有给出名字。" + LOCAL);
    } else {
      statusLine.textContent = "AI 的回答里没有找到名字列表，原样显示如下：";
      namesBox.append(el("pre", "reply", text));
    }
  } finally {
    submitButton.disabled = false;
  }
}

form.addEventListener("submit", submit);
for (const id of ["birthDay", "birthTime", "gender"]) $(id).addEventListener("input", showChart);
moreButton.addEventListener("click", async () => {
  const index = await loadIndex();
  namesBox.replaceChildren();
  showLocalBatch(index);
});
showChart();
