// Builds what the naming page loads besides its own files, from the npm packages in this folder:
//   web/data/index.json    candidate lines of 《诗经》 and 《楚辞》, the characters a name may take
//                          from them (pinyin, strokes, element) and the readings of family names
//   web/data/LICENSES.txt  the licences of the packages the page's data and code come from
//   web/vendor/lunar.js    the calendar library, as the package ships it
// Run: npm ci && node build-index.mjs   (the output is committed; running the page needs no npm)
//
// The output depends only on the pinned packages: building twice gives the same bytes.

import fs from "node:fs";
import path from "node:path";
import { createRequire } from "node:module";
import { fileURLToPath } from "node:url";
import { ILL_MEANING } from "./excluded.mjs";
import { FEMININE, MASCULINE, NAME_CHARACTERS } from "./name-characters.mjs";

const require = createRequire(import.meta.url);
const here = path.dirname(fileURLToPath(import.meta.url));
const web = path.resolve(here, "../../web");

const cnchar = require("cnchar");
cnchar.use(require("cnchar-radical"), require("cnchar-trad"));
const { pinyin } = require("pinyin-pro");
const poetry = (file) => require(`chinese-poetry/dist/${file}`);

// ---- Element of a character: by its radical, else by the initial of its reading -------------

// Radicals that name an element outright (the usual rule of name books).
const RADICAL_ELEMENT = new Map();
for (const [element, radicals] of Object.entries({
  水: "水氵冫雨氺",
  木: "木艹竹⺮禾米糸纟",
  火: "火灬日",
  土: "土山田石阝",
  金: "金钅玉王刂刀戈斤",
})) {
  for (const r of radicals) RADICAL_ELEMENT.set(r, element);
}

// Initials by the place they are spoken (the sound rule): lips 水, tongue 火, back of the mouth
// 木, teeth 金; a syllable with no initial (or y, w) belongs to the throat, 土.
function soundElement(syllable) {
  const s = syllable.normalize("NFD").replace(/[\u0300-\u036f]/g, "");
  if (/^[bpmf]/.test(s)) return "水";
  if (/^[dtnl]/.test(s)) return "火";
  if (/^[gkh]/.test(s)) return "木";
  if (/^([zcs]h?|[rjqx])/.test(s)) return "金";
  return "土";
}

// ---- Texts -----------------------------------------------------------------------------------

// 《诗经·小雅·鹿鸣》: the 风 poems keep their state (周南), the 雅 and 颂 their part only.
function shijingSource(poem) {
  const parts = poem.chapter === "国风" ? ["国风", poem.section] : [poem.chapter];
  return ["诗经", ...parts, poem.title].join("·");
}

// 《楚辞·九歌·湘夫人》, or 《楚辞·离骚》 where the work is one piece.
function chuciSource(poem) {
  const parts = poem.section === poem.title ? [poem.title] : [poem.section, poem.title];
  return ["楚辞", ...parts].join("·");
}

// A line is one sentence: up to a full stop, question or exclamation mark or semicolon. Lines
// are kept verbatim (each is a substring of its poem); a line holding an editor's mark or a
// character composed in brackets is left out rather than changed.
const LINE_END = /(?<=[。！？；?])/;
const NOT_TEXT = /[<>[\]「」々]/;

function linesOf(content) {
  const lines = [];
  for (const stanza of content) {
    for (const piece of stanza.split(LINE_END)) {
      const line = piece.trim();
      if (/\p{Script=Han}/u.test(line) && !NOT_TEXT.test(line)) lines.push(line);
    }
  }
  return lines;
}

const poems = [
  ...poetry("shijing/shijing.json").map((p) => ({ source: shijingSource(p), content: p.content })),
  ...poetry("chuci/chuci.json").map((p) => ({ source: chuciSource(p), content: p.content })),
];

// ---- Characters ------------------------------------------------------------------------------

const ill = NAME_CHARACTERS.filter((c) => ILL_MEANING.includes(c));
if (ill.length > 0) throw new Error(`ill-meaning characters among the name characters: ${ill}`);
const nameCharacters = new Set(NAME_CHARACTERS);

// The reading pinyin-pro gives a character alone: its usual reading, the default on the page.
const aloneReading = (c) => pinyin(c, { type: "array" })[0];

// character -> [pinyin, strokes, element] (and "女" or "男" for a character of girls' or boys'
// names), or null when the character may not be part of a name
const charInfo = new Map();
function candidate(c) {
  if (charInfo.has(c)) return charInfo.get(c);
  let info = null;
  if (nameCharacters.has(c)) {
    const reading = aloneReading(c);
    const strokes = cnchar.stroke(c);
    const [radical] = cnchar.radical(c);
    if (!reading || reading === c || !(strokes > 0) || !radical?.radical) {
      throw new Error(`no reading, stroke count or radical for ${c}`);
    }
    const element = RADICAL_ELEMENT.get(radical.radical) ?? soundElement(reading);
    info = [reading, strokes, element];
    if (FEMININE.includes(c)) info.push("女");
    if (MASCULINE.includes(c)) info.push("男");
  }
  charInfo.set(c, info);
  return info;
}

const hasToneMark = (syllable) => /[\u0300-\u036f]/.test(syllable.normalize("NFD"));

// ---- Lines -----------------------------------------------------------------------------------

const sources = [];
const lines = [];
for (const poem of poems) {
  const whole = poem.content.join("");
  let sourceIndex = -1;
  for (const line of linesOf(poem.content)) {
    if (!whole.includes(line)) throw new Error(`line not in its poem: ${line}`);
    const chars = [...line];
    const usable = new Set(chars.filter((c) => candidate(c)));
    if (usable.size < 2) continue;
    if (sourceIndex < 0) {
      sourceIndex = sources.length;
      sources.push(poem.source);
    }
    // The reading of a polyphonic character in this line, where it differs from its usual
    // one: pinyin-pro reads the whole line, so 乐 in 钟鼓乐之 is not read as in 快乐. A neutral
    // tone (息 in 休息) and the changed tones of 一 and 不 belong to the phrase, not to the
    // character, and a name says each character on its own.
    const inLine = pinyin(line, { type: "array" });
    const readings = {};
    chars.forEach((c, i) => {
      const reading = inLine[i];
      if (usable.has(c) && reading !== charInfo.get(c)[0] && hasToneMark(reading) &&
          c !== "一" && c !== "不") {
        readings[c] = reading;
      }
    });
    const entry = [sourceIndex, line];
    if (Object.keys(readings).length > 0) entry.push(readings);
    lines.push(entry);
  }
}

const chars = {};
for (const [c, info] of [...charInfo].sort(([a], [b]) => (a < b ? -1 : a > b ? 1 : 0))) {
  if (info && lines.some(([, line]) => line.includes(c))) chars[c] = info;
}

// ---- Family names ----------------------------------------------------------------------------

// Every family name of 《百家姓》, single and double, read as family names (单 shàn, 曾 zēng).
// The double names stand at its end, from 万俟 on, two to a group of four, among a few groups
// of single names; a pair of two single names reads as the two do alone, so taking every pair
// there does no harm. The text ends with its title (百家姓终), which names nobody.
function familyNames() {
  const text = cnchar.convert.tradToSimple(poetry("mengxue/baijiaxing.json").paragraphs.join(""));
  const groups = text.split(/[，。]/).filter((g) => g !== "" && g !== "百家姓终");
  const names = new Set();
  let double = false;
  for (const group of groups) {
    if (group.startsWith("万俟")) double = true;
    for (const c of group) names.add(c);
    if (double) {
      for (let i = 0; i + 1 < group.length; i += 2) names.add(group.slice(i, i + 2));
    }
  }
  const readings = {};
  for (const name of [...names].sort()) readings[name] = pinyin(name, { surname: "all" });
  return readings;
}

// ---- Output ----------------------------------------------------------------------------------

const version = (pkg) => require(`${pkg}/package.json`).version;
const packages = ["chinese-poetry", "pinyin-pro", "cnchar", "cnchar-radical", "cnchar-trad",
                  "lunar-javascript"];

const index = {
  about: "Built by tools/web-index/build-index.mjs from " +
         packages.filter((p) => p !== "lunar-javascript").map((p) => `${p} ${version(p)}`)
           .join(", ") + "; licences in LICENSES.txt.",
  sources,
  lines,
  chars,
  surnames: familyNames(),
};

fs.mkdirSync(path.join(web, "data"), { recursive: true });
fs.mkdirSync(path.join(web, "vendor"), { recursive: true });
// One line per entry: small diffs when a package changes, and still compact.
const json = "{\n" + Object.entries(index).map(([key, value]) => {
  if (Array.isArray(value)) {
    return `"${key}":[\n` + value.map((v) => JSON.stringify(v)).join(",\n") + "\n]";
  }
  if (value && typeof value === "object") {
    return `"${key}":{\n` + Object.entries(value)
      .map(([k, v]) => JSON.stringify(k) + ":" + JSON.stringify(v)).join(",\n") + "\n}";
  }
  return `"${key}":${JSON.stringify(value)}`;
}).join(",\n") + "\n}\n";
fs.writeFileSync(path.join(web, "data/index.json"), json);

fs.copyFileSync(require.resolve("lunar-javascript/lunar.js"), path.join(web, "vendor/lunar.js"));

const licenceOf = (pkg) => {
  const dir = path.dirname(require.resolve(`${pkg}/package.json`));
  const file = fs.readdirSync(dir).find((f) => /^licen[cs]e/i.test(f));
  return fs.readFileSync(path.join(dir, file), "utf8").trim();
};
const uses = {
  "chinese-poetry": "the lines of 《诗经》 and 《楚辞》 in data/index.json, and 《百家姓》, " +
                    "from which the family names are drawn",
  "pinyin-pro": "the readings in data/index.json",
  "cnchar": "the stroke counts in data/index.json",
  "cnchar-radical": "the radicals the elements in data/index.json are derived from",
  "cnchar-trad": "the conversion of 《百家姓》 to simplified characters",
  "lunar-javascript": "vendor/lunar.js, unchanged: the calendar and the four pillars",
};
const licences = packages.map((p) =>
  `${"=".repeat(78)}\n${p} ${version(p)}: ${uses[p]}\n${"=".repeat(78)}\n\n${licenceOf(p)}\n`);
fs.writeFileSync(path.join(web, "data/LICENSES.txt"),
  "Licences of the npm packages the naming page's data and calendar code come from.\n\n" +
  licences.join("\n"));

const size = (f) => fs.statSync(path.join(web, f)).size;
console.log(`${sources.length} poems, ${lines.length} lines, ${Object.keys(chars).length} ` +
            `characters, ${Object.keys(index.surnames).length} family names; ` +
            `index.json ${size("data/index.json")} bytes, ` +
            `lunar.js ${size("vendor/lunar.js")} bytes`);
