// The candidate checker refuses each kind of bad entry, the committed list passes it, and the
// committed index and report are what build-index.mjs makes from them.
//   node --test   (after npm ci in this folder; test.sh does both)

import { test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { checkCandidates, unknownExcluded } from "./check-candidates.mjs";
import { BATCHES, batchesFor, CHARTS, favouredBatches, fullBatches } from "./report.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const web = path.join(here, "../../web");

// One entry under its poem, and the fault it must raise (null: none).
const CASES = [
  ["诗经·大雅·皇矣", "长君 zhǎng jūn 男 能为众人之长。｜读音：为人之长，读 zhǎng", null],
  ["诗经·大雅·皇矣", "长君 zhǎng jūn 男 能为众人之长。", /长 reads cháng in the sentence/],
  ["楚辞·九歌·东皇太一", "乐康 lào kāng 皆 快乐安康。｜读音：乐器", /lào is no reading of 乐/],
  ["楚辞·九歌·东皇太一", "乐康 lè kāng 皆 快乐安康", /not <name>/],
  ["楚辞·九歌·东皇太一", "乐康 lè kāng 男女 快乐安康。", /not <name>/],
  // 明明天子，令闻不已，矢其文德，洽此四国。
  ["诗经·大雅·江汉", "文德 wén dé 男 有文采有德行。", /has a negation/],
  // 烨烨震电，不宁不令。
  ["诗经·小雅·十月之交", "宁令 níng lìng 女 安宁美好。", /an excluded poem/],
  ["楚辞·招魂", "君祥 jūn xiáng 男 吉祥。", /an excluded poem/],
  ["诗经·小雅·鹿鸣之外", "德昭 dé zhāo 男 德行昭明。", /no such poem/],
  // 灼 and 家 stand in two sentences of 桃夭.
  ["诗经·国风·周南·桃夭", "灼家 zhuó jiā 女 明艳宜家。", /no sentence of the poem holds both/],
  // 诞实匍匐，克岐克嶷。
  ["诗经·大雅·生民", "岐嶷 qí nì 男 幼而聪慧。", /嶷 is no common character/],
  ["诗经·大雅·生民", "岐嶷 qí nì 男 幼而聪慧。", /嶷 has no element/],
];

test("each kind of bad entry is refused with its line, a good one passes", () => {
  for (const [poem, entry, fault] of CASES) {
    const { candidates, faults } = checkCandidates(`# a list\n== ${poem}\n${entry}\n`);
    if (fault === null) {
      assert.deepEqual(faults, [], entry);
      assert.equal(candidates.length, 1);
      assert.equal(candidates[0].line, "克明克类，克长克君。");
      assert.equal(candidates[0].reading, "zhǎng jūn");
    } else {
      assert.ok(faults.some((f) => fault.test(f) && /^candidates\.txt:[23]: /.test(f)),
                `${entry}: ${faults.join(" / ") || "no fault"}`);
    }
  }
  // A name given twice.
  const twice = checkCandidates(
    "== 诗经·大雅·皇矣\n明德 míng dé 男 彰明美德。\n明德 míng dé 男 彰明美德。\n");
  assert.match(twice.faults.join(" "), /candidates.txt:3: named twice/);
});

test("the committed candidates pass, and every excluded poem is one of the texts", () => {
  const { faults, candidates } = checkCandidates(
    fs.readFileSync(path.join(here, "candidates.txt"), "utf8"));
  assert.deepEqual(faults, []);
  assert.ok(candidates.length >= 90, `${candidates.length} candidates`);
  assert.deepEqual(unknownExcluded(), []);
});

test("the committed index and report are what build-index.mjs makes", () => {
  const out = fs.mkdtempSync(path.join(os.tmpdir(), "web-index-"));
  try {
    execFileSync(process.execPath, [path.join(here, "build-index.mjs"), out], { stdio: "pipe" });
    for (const file of ["data/index.json", "data/names-by-chart.txt", "data/LICENSES.txt"]) {
      assert.ok(fs.readFileSync(path.join(out, file)).equals(fs.readFileSync(path.join(web, file))),
                `${file} differs from a fresh build: run node build-index.mjs`);
    }
  } finally {
    fs.rmSync(out, { recursive: true, force: true });
  }
});

// The page once gave every chart three batches of six names, each with a character of a
// favourable element; the curated list must give a boy and a girl at least as many on every
// chart of the report.
test("every chart of the report gets three full batches of favourable names for each sex", () => {
  const index = JSON.parse(fs.readFileSync(path.join(web, "data/index.json"), "utf8"));
  for (const [lastName, , birth] of CHARTS) {
    for (const sex of ["男", "女"]) {
      const { batches } = batchesFor(index, lastName, sex, birth);
      const sizes = batches.map((b) => b.length).join(",");
      assert.ok(fullBatches(batches) >= BATCHES, `${lastName} ${sex} ${birth}: batches ${sizes}`);
      assert.ok(favouredBatches(batches) >= BATCHES,
                `${lastName} ${sex} ${birth}: ${favouredBatches(batches)} favourable batches`);
    }
  }
});
