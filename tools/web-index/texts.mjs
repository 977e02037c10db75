// The texts names are taken from: the poems of 《诗经》 and 《楚辞》 from chinese-poetry, each
// with the source the page shows (诗经·小雅·鹿鸣) and its sentences.

import { createRequire } from "node:module";

const require = createRequire(import.meta.url);
export const poetry = (file) => require(`chinese-poetry/dist/${file}`);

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

export function linesOf(content) {
  const lines = [];
  for (const stanza of content) {
    for (const piece of stanza.split(LINE_END)) {
      const line = piece.trim();
      if (/\p{Script=Han}/u.test(line) && !NOT_TEXT.test(line)) lines.push(line);
    }
  }
  return lines;
}

export const poems = [
  ...poetry("shijing/shijing.json").map((p) => ({ source: shijingSource(p), content: p.content })),
  ...poetry("chuci/chuci.json").map((p) => ({ source: chuciSource(p), content: p.content })),
];
