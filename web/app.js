// The naming page: computes the birth chart from what a parent knows (chart.js), asks the gateway
// for names, and names the child itself from the curated candidates of 《诗经》 and 《楚辞》
// (naming.js, data/index.json) whenever the gateway has no AI answer.
// Every text from a reply is put into the page as text (textContent), never as HTML.

import { computeChart, FIRST_YEAR, GENERATED_BY, LAST_YEAR } from "./chart.js";
import { familyReadings, namePinyin, nextBatch, rankNames, surnameProblem } from "./naming.js";

const lunar = { Solar: window.Solar, LunarUtil: window.LunarUtil }; // vendor/lunar.js, loaded first

const $ = (id) => document.getElementById(id);
const form = $("form");
const statusLine = $("status");
const namesBox = $("names");
const moreButton = $("more");
const submitButton = $("submit");
const xishenBoxes = [...document.querySelectorAll('input[name="xishen"]')];

// ---- The chart ---------------------------------------------------------------------------------

// The birth moment from the form: null while the date or the time is missing, { outOfRange }
// for a year the calendar does not cover.
function birthMoment() {
  const day = /^(\d{4})-(\d{2})-(\d{2})$/.exec($("birthDay").value);
  const time = /^(\d{2}):(\d{2})/.exec($("birthTime").value);
  if (!day || !time) return null;
  const [year, month, date] = day.slice(1).map(Number);
  const [hour, minute] = time.slice(1).map(Number);
  if (year < FIRST_YEAR || year > LAST_YEAR) return { outOfRange: true };
  return { year, month, date, hour, minute };
}

const OUT_OF_RANGE = `本页的历法只排 ${FIRST_YEAR} 年到 ${LAST_YEAR} 年出生的八字，请检查出生日期。`;

let chart = null;
let chartMoment = ""; // the moment the favourable-element boxes were last set for

function showChart() {
  const moment = birthMoment();
  chart = moment && !moment.outOfRange ? computeChart(moment, $("gender").value, lunar) : null;
  $("chartEmpty").textContent = moment?.outOfRange ? OUT_OF_RANGE : "填写出生日期和时间后自动排盘。";
  $("chartEmpty").hidden = chart !== null;
  $("chartBody").hidden = chart === null;
  if (!chart) return;
  const cells = (rowId, values) =>
    [...$(rowId).cells].forEach((cell, i) => { cell.textContent = values[i]; });
  cells("pillars", chart.pillars);
  cells("pillarElements", chart.pillarElements);
  $("genderTxt").textContent = chart.genderTxt;
  $("wuxingStr").textContent = chart.wuxingStr;
  const percent = Math.round((chart.support / chart.total) * 100);
  $("dayMaster").textContent = `${chart.dayStem}（${chart.dayMaster}），` +
    `${chart.dayMaster}与生它的${GENERATED_BY[chart.dayMaster]}共得 ${chart.support} 分，` +
    `占全盘 ${chart.total} 分的 ${percent}%：` + (chart.weak ? "身弱" : "身强");
  $("ruleXishen").textContent = chart.xishen;
  // The boxes follow the rule when the birth moment changes; a change of sex leaves the
  // parent's own choice as it is.
  const key = chart.pillars.join(" ");
  if (key !== chartMoment) {
    chartMoment = key;
    for (const box of xishenBoxes) box.checked = chart.xishen.includes(box.value);
  }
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

// A field of a model's record as text: a list reads 木、木, an object as JSON.
const asText = (v) => (v === undefined || v === null ? "" :
  Array.isArray(v) ? v.map(asText).join("、") :
  typeof v === "object" ? JSON.stringify(v) : String(v));

// A quoted line with the name's characters marked; with a note when the line lacks one of them.
function markedLine(line, pair) {
  const span = el("span", "quote");
  for (const c of line) {
    span.append(pair.includes(c) ? el("mark", "", c) : document.createTextNode(c));
  }
  const missing = [...new Set(pair)].filter((c) => !line.includes(c));
  if (line !== "" && missing.length > 0) {
    span.append(el("span", "missing", `（原文中没有“${missing.join("”“")}”字）`));
  }
  return span;
}

function showModelNames(lastName, records) {
  // The page's own naming rules say nothing about names the model chose.
  $("localRules").hidden = true;
  for (const r of records) {
    const card = el("article", "card");
    const name = asText(r.name);
    card.append(el("h3", "", lastName + name));
    card.append(el("p", "pinyin", asText(r.pinyin)));
    const given = [...name].filter((c) => /\p{Script=Han}/u.test(c));
    card.append(facts([["五行", asText(r.wuxing)], ["笔画", asText(r.strokes)],
                       ["吉凶", asText(r.lucky)], ["出处", asText(r.source)],
                       ["原文", markedLine(asText(r.quote), given)],
                       ["释义", asText(r.meaning)]]));
    namesBox.append(card);
  }
}

// ---- Naming on the page ------------------------------------------------------------------------

let indexPromise = null;
const loadIndex = () => {
  indexPromise ??= fetch("data/index.json").then((r) => {
    if (!r.ok) throw new Error(`data/index.json: HTTP ${r.status}`);
    return r.json();
  }).catch((error) => {
    indexPromise = null;
    throw error;
  });
  return indexPromise;
};

// The local names still to show, and the request they were ranked for.
let ranked = [];
let rankedFor = null;

function showLocalBatch(index) {
  const { lastName } = rankedFor;
  const family = familyReadings(lastName, index);
  const next = nextBatch(ranked);
  ranked = next.rest;
  for (const n of next.batch) {
    const card = el("article", "card local");
    card.append(el("h3", "", lastName + n.pair.join("")));
    card.append(el("p", "pinyin", namePinyin(family, n.pinyin)));
    const perChar = n.pair.map((c) => {
      const [strokes, element] = index.chars[c];
      return `${c}：${element}，${strokes} 画`;
    }).join("　");
    card.append(facts([["寓意", n.meaning], ["五行笔画", perChar], ["出处", `《${n.source}》`],
                       ["原句", markedLine(n.line, n.pair)]]));
    namesBox.append(card);
  }
  moreButton.hidden = ranked.length === 0;
}

function nameLocally(index, request, sentence) {
  statusLine.textContent = sentence;
  ranked = rankNames(index, request);
  rankedFor = request;
  showLocalBatch(index);
}

// ---- Submitting --------------------------------------------------------------------------------

const LOCAL = "以下是本页从《诗经》《楚辞》中为宝宝取的名字：";

// Names on the page belong to the input they were made for: any change clears them.
let generation = 0;
function clearNames() {
  generation += 1;
  namesBox.replaceChildren();
  moreButton.hidden = true;
  statusLine.textContent = "";
  $("localRules").hidden = false;
}

async function submit(event) {
  event.preventDefault();
  clearNames();
  const mine = generation;
  const lastName = $("lastName").value.trim();
  if (lastName === "") {
    statusLine.textContent = "请先填写姓氏。";
    return;
  }
  const moment = birthMoment();
  if (moment?.outOfRange) {
    statusLine.textContent = OUT_OF_RANGE;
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
  submitButton.disabled = true;
  try {
    let index;
    try {
      index = await loadIndex();
    } catch (error) {
      statusLine.textContent = `本页的数据没能载入（${error.message}），请稍后再试。`;
      return;
    }
    if (mine !== generation) return;
    const problem = surnameProblem(lastName, index);
    if (problem) {
      statusLine.textContent = problem;
      return;
    }
    const request = namingRequest();
    statusLine.textContent = "正在查阅古籍、斟酌名字，AI 取名最长约需一分钟……";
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
      if (mine === generation) nameLocally(index, request, "连不上取名服务。" + LOCAL);
      return;
    }
    // The parent changed the input while the reply was on its way: it answers nothing shown.
    if (mine !== generation) return;
    if (reply.status >= 500) {
      nameLocally(index, request, `取名服务出错了（HTTP ${reply.status}）。` + LOCAL);
      return;
    }
    if (!reply.ok) {
      nameLocally(index, request, `取名服务没有接受这次请求（HTTP ${reply.status}）。` + LOCAL);
      return;
    }
    if (text.trim() === "") {
      nameLocally(index, request, "AI 这次没有给出回答。" + LOCAL);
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
      nameLocally(index, request, "取名服务现在没有接入 AI。" + LOCAL);
    } else if (value && typeof value === "object" && "names" in value) {
      nameLocally(index, request, "AI 这次没有给出名字。" + LOCAL);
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
// Every change of the input (family name, sex, date, time, favourable elements) clears names.
form.addEventListener("input", clearNames);
moreButton.addEventListener("click", async () => {
  const index = await loadIndex();
  namesBox.replaceChildren();
  showLocalBatch(index);
});
loadIndex().catch(() => {}); // fetched early; a failure is reported when the parent submits
showChart();
