// Builds what the naming page loads besides its own files, from the npm packages in this folder:
//   web/data/index.json    the name candidates of candidates.txt, checked against the lines of
//                          《诗经》 and 《楚辞》 (each with its readings, sex, poem, line and 寓意),
//                          each name character's strokes and element (elements.mjs), and the
//                          readings of the family names of 《百家姓》
//   web/data/names-by-chart.txt  the names the page gives a fixed set of charts, with their 寓意,
//                          so a change to the names is read in a diff
//   web/data/LICENSES.txt  the licences of the packages the page's data and code come from
//   web/vendor/lunar.js    the calendar library, as the package ships it
// Run: npm ci && node build-index.mjs [folder]   (the output is committed; running the page
// needs no npm; a folder other than web/ receives the same files, for the test)
//
// The output depends only on the pinned packages: building twice gives the same bytes.

import fs from "node:fs";
import path from "node:path";
import { createRequire } from "node:module";
import { fileURLToPath } from "node:url";
import { checkCandidates, unknownExcluded } from "./check-candidates.mjs";
import { ELEMENT } from "./elements.mjs";
import { writeReport } from "./report.mjs";
import { poetry } from "./texts.mjs";

const require = createRequire(import.meta.url);
const here = path.dirname(fileURLToPath(import.meta.url));
// The page's folder, or another one given on the command line (the test builds into a temporary
// folder and compares).
const web = path.resolve(process.argv[2] ?? path.join(here, "../../web"));

const cnchar = require("cnchar");
cnchar.use(require("cnchar-radical"), require("cnchar-trad"));
const { pinyin } = require("pinyin-pro");

const { candidates, faults } = checkCandidates(
  fs.readFileSync(path.join(here, "candidates.txt"), "utf8"));
if (faults.length > 0) throw new Error(`bad candidates:\n${faults.join("\n")}`);
if (unknownExcluded().length > 0) {
  throw new Error(`excluded.mjs names no poem of the texts: ${unknownExcluded()}`);
}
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
