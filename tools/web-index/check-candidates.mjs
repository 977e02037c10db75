// Checks the hand-curated name candidates (candidates.txt, whose head says what an entry is)
// against the texts: the poem exists and is not excluded, one sentence of it holds both
// characters and no negation, the readings are those of the sentence or a reading by hand with
// its reason, the characters are common, mean well and have an element.

import { createRequire } from "node:module";
import { ELEMENT } from "./elements.mjs";
import { EXCLUDED_POEMS, excludedPoem, ILL_MEANING, NEGATIONS } from "./excluded.mjs";
import { linesOf, poems } from "./texts.mjs";

const require = createRequire(import.meta.url);
const cnchar = require("cnchar");
const { pinyin } = require("pinyin-pro");

// The common characters: level one of GB 2312 (3,755 characters), which every reader knows; and
// the few name characters outside it that parents read at sight.
const COMMON = new Set(Array.from({ length: 0xd7 - 0xb0 + 1 }, (_, i) => 0xb0 + i).flatMap((hi) =>
  Array.from({ length: 94 }, (_, j) => new TextDecoder("gb2312").decode(
    new Uint8Array([hi, 0xa1 + j])))).filter((c) => /^\p{Script=Han}$/u.test(c)));
for (const c of "琚姝洵棣璋懿攸馨沐蕙衿芷桢麟芸") COMMON.add(c);

const bySource = new Map(poems.map((p) => [p.source, p]));
// The excluded poems that name no poem of the texts (a misspelt one would exclude nothing).
export const unknownExcluded = () => [...EXCLUDED_POEMS].filter((source) => !bySource.has(source));
const sentencesOf = (poem) => linesOf(poem.content);
const syllables = (c) => cnchar.spell(c, "poly", "tone").replace(/[()]/g, "").toLowerCase()
  .split("|");

// The candidates of a candidates.txt text, and its faults, each with its line number: the build
// stops on any fault, so a bad candidate never reaches the page.
export function checkCandidates(text, file = "candidates.txt") {
  const faults = [];
  const candidates = [];
  const names = new Set();
  let poem = null;
  text.split("\n").forEach((row, i) => {
    const fault = (why) => faults.push(`${file}:${i + 1}: ${why}: ${row}`);
    if (row.trim() === "" || row.startsWith("#")) return;
    if (row.startsWith("== ")) {
      const source = row.slice(3).trim();
      poem = bySource.get(source) ?? null;
      if (!poem) fault("no such poem");
      else if (excludedPoem(source)) fault("an excluded poem");
      return;
    }
    if (!poem) return; // its poem was reported
    const [entry, note] = row.split("｜读音：");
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
  return { candidates, faults };
}
