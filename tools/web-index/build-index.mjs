// Builds what the naming page loads besides its own files, from the npm packages in this folder:
//   web/data/index.json    the name candidates of candidates.txt, checked against the lines of
//                          《诗经》 and 《楚辞》 (each with its readings, sex, poem, line and 寓意),
//                          each name character's strokes and element (elements.mjs), and the
//                          readings of the family names of 《百家姓》
//   web/data/names-by-chart.txt  the names the page gives a fixed set of charts, with their 寓意,
//                          so a change to the names is read in a diff
//   web/data/LICENSES.txt  the licences of the packages the page's data and code come from
//   web/vendor/lunar.js    the calendar library, as the package ships it
// Run: npm ci && node build-index.mjs   (the output is committed; running the page needs no npm)
//
// The output depends only on the pinned packages: building twice gives the same bytes.

import fs from "node:fs";
import path from "node:path";
import { createRequire } from "node:module";
import { fileURLToPath } from "node:url";
import { ELEMENT } from "./elements.mjs";
import { excludedPoem, ILL_MEANING, NEGATIONS } from "./excluded.mjs";
import { writeReport } from "./report.mjs";

const require = createRequire(import.meta.url);
const here = path.dirname(fileURLToPath(import.meta.url));
const web = path.resolve(here, "../../web");

const cnchar = require("cnchar");
cnchar.use(require("cnchar-radical"), require("cnchar-trad"));
const { pinyin } = require("pinyin-pro");
const poetry = (file) => require(`chinese-poetry/dist/${file}`);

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

// ---- Candidates --------------------------------------------------------------------------------

// The common characters: level one of GB 2312 (3,755 characters), which every reader knows; and
// the few name characters outside it that parents read at sight.
const COMMON = new Set(Array.from({ length: 0xd7 - 0xb0 + 1 }, (_, i) => 0xb0 + i).flatMap((hi) =>
  Array.from({ length: 94 }, (_, j) => new TextDecoder("gb2312").decode(
    new Uint8Array([hi, 0xa1 + j])))).filter((c) => /^\p{Script=Han}$/u.test(c)));
for (const c of "琚姝洵棣璋懿攸馨沐蕙衿芷") COMMON.add(c);

const bySource = new Map(poems.map((p) => [p.source, p]));
const sentencesOf = (poem) => linesOf(poem.content);
const syllables = (c) => cnchar.spell(c, "poly", "tone").replace(/[()]/g, "").toLowerCase()
  .split("|");

// Reads tools/web-index/candidates.txt and checks every entry against its text; any fault stops
// the build with the entry's line number, so a bad candidate never reaches the page.
function readCandidates() {
  const file = path.join(here, "candidates.txt");
  const faults = [];
  const candidates = [];
  const names = new Set();
  let poem = null;
  fs.readFileSync(file, "utf8").split("\n").forEach((text, i) => {
    const fault = (why) => faults.push(`candidates.txt:${i + 1}: ${why}: ${text}`);
    if (text.trim() === "" || text.startsWith("#")) return;
    if (text.startsWith("== ")) {
      const source = text.slice(3).trim();
      poem = bySource.get(source) ?? null;
      if (!poem) fault("no such poem");
      else if (excludedPoem(source)) fault("an excluded poem");
      return;
    }
    if (!poem) return; // its poem was reported
    const [entry, note] = text.split("｜读音：");
    const m = /^(\p{Script=Han}{2}) (\S+) (\S+) (男|女|皆) (\S+。)$/u.exec(entry.trim());
    if (!m) return fault("not <name> <reading> <reading> <男|女|皆> <one sentence of 寓意。>");
    const [, name, r1, r2, sex, meaning] = m;
    const pair = [...name];
    if (names.has(name)) fault("named twice");
    names.add(name);
    if (pair[0] === pair[1]) fault("one character twice");
    for (const c of pair) {
      if (ILL_MEANING.includes(c)) fault(`${c} is ill-meaning`);
      if (!COMMON.has(c)) fault(`${c} is no common character`);
      if (!ELEMENT.has(c)) fault(`${c} has no element in elements.mjs`);
    }
    const holding = sentencesOf(poem).filter((s) => pair.every((c) => s.includes(c)));
    const line = holding.find((s) => !NEGATIONS.some((n) => s.includes(n)));
    if (!line) {
      return fault(holding.length === 0 ? "no sentence of the poem holds both characters"
                                        : `every sentence holding both has a negation: ${holding}`);
    }
    // The reading of each character where it first stands in the sentence, as pinyin-pro reads
    // the whole sentence; a reading by hand must say why and be one of the character's own.
    const inLine = pinyin(line, { type: "array" });
    const readings = [r1, r2];
    pair.forEach((c, k) => {
      const read = inLine[[...line].indexOf(c)];
      if (readings[k] === read) return;
      if (!note) fault(`${c} reads ${read} in the sentence, not ${readings[k]} (say why after ｜读音：)`);
      else if (!syllables(c).includes(readings[k])) fault(`${readings[k]} is no reading of ${c}`);
    });
    candidates.push({ name, reading: readings.join(" "), sex, source: poem.source, line, meaning });
  });
  if (faults.length > 0) throw new Error(`bad candidates:\n${faults.join("\n")}`);
  return candidates;
}

const candidates = readCandidates();
const sources = [...new Set(candidates.map((c) => c.source))];
const chars = {};
for (const c of [...new Set(candidates.flatMap((x) => [...x.name]))].sort()) {
  const strokes = cnchar.stroke(c);
  if (!(strokes > 0)) throw new Error(`no stroke count for ${c}`);
  chars[c] = [strokes, ELEMENT.get(c)];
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
  // Frequent family names the text of 《百家姓》 lacks (覃 qín in Guangxi, 冼 xiǎn, 区 ōu ...).
  for (const name of "覃佘冼谌区朴") names.add(name);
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
  candidates: candidates.map((c) =>
    [c.name, c.reading, c.sex, sources.indexOf(c.source), c.line, c.meaning]),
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
  "pinyin-pro": "the readings in data/index.json (checked against each line)",
  "cnchar": "the stroke counts in data/index.json, and the readings a hand reading must be among",
  "cnchar-radical": "loaded with cnchar",
  "cnchar-trad": "the conversion of 《百家姓》 to simplified characters",
  "lunar-javascript": "vendor/lunar.js, unchanged: the calendar and the four pillars",
};
const licences = packages.map((p) =>
  `${"=".repeat(78)}\n${p} ${version(p)}: ${uses[p]}\n${"=".repeat(78)}\n\n${licenceOf(p)}\n`);
fs.writeFileSync(path.join(web, "data/LICENSES.txt"),
  "Licences of the npm packages the naming page's data and calendar code come from.\n\n" +
  licences.join("\n"));

const size = (f) => fs.statSync(path.join(web, f)).size;
const report = writeReport(index, path.join(web, "data/names-by-chart.txt"));
const count = (sex) => candidates.filter((c) => c.sex === sex).length;
console.log(`${candidates.length} candidates (男 ${count("男")}, 女 ${count("女")}, ` +
            `皆 ${count("皆")}) from ${sources.length} poems, ${Object.keys(chars).length} ` +
            `characters, ${Object.keys(index.surnames).length} family names; ` +
            `index.json ${size("data/index.json")} bytes, ` +
            `lunar.js ${size("vendor/lunar.js")} bytes; ${report}`);
