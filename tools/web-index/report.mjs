// The names the page gives a fixed set of charts, with their 寓意, written beside the index so a
// reviewer reads every change to the names in a diff. It runs the page's own chart and naming
// code (web/chart.js, web/naming.js) on the index just built.

import fs from "node:fs";
import { createRequire } from "node:module";
import { computeChart } from "../../web/chart.js";
import { BATCH, familyReadings, namePinyin, nextBatch, rankNames } from "../../web/naming.js";

const require = createRequire(import.meta.url);
const lunar = require("lunar-javascript");

// Boys and girls, single and double family names, weak and strong day masters, the four
// seasons, and the inputs the names were once found weak on.
export const CHARTS = [
  ["李", "男", "2000-01-01 00:10"],
  ["王", "女", "2000-01-01 00:10"],
  ["杨", "女", "2024-03-05 08:30"],
  ["江", "男", "2024-03-05 08:30"],
  ["张", "女", "2024-02-04 16:00"],
  ["司马", "女", "1990-06-15 12:00"],
  ["欧阳", "男", "2013-02-03 23:50"],
  ["覃", "女", "2024-07-26 09:00"],
  ["赵", "男", "1988-10-20 06:30"],
  ["陈", "女", "2023-12-01 20:00"],
];
// The batches the report shows of each chart: as many as a parent pressing 换一批 twice sees.
export const BATCHES = 3;

// The chart of a birth moment and every batch the page gives it for one sex, in the order the
// page shows them (换一批 goes on until the candidates run out).
export function batchesFor(index, lastName, gender, birth) {
  const [year, month, date, hour, minute] = birth.split(/[- :]/).map(Number);
  const chart = computeChart({ year, month, date, hour, minute }, gender, lunar);
  const request = { lastName, gender, birthDate: birth, wuxing: chart.wuxing,
                    bazi: { genderTxt: chart.genderTxt, baziStr: chart.pillars.join(" "),
                            wuxingStr: chart.wuxingStr, xishen: chart.xishen } };
  let ranked = rankNames(index, request);
  const batches = [];
  while (ranked.length > 0) {
    const { batch, rest } = nextBatch(ranked);
    batches.push(batch);
    ranked = rest;
  }
  return { chart, batches };
}

// The batches of six before the first shorter one, and how many of the first batches hold a
// character of a favourable element in every name.
export function fullBatches(batches) {
  const short = batches.findIndex((b) => b.length < BATCH);
  return short === -1 ? batches.length : short;
}
export function favouredBatches(batches) {
  const mixed = batches.findIndex((b) => b.some((n) => n.score === 0));
  return mixed === -1 ? batches.length : mixed;
}

export function writeReport(index, file) {
  const out = [`# The names the page gives these charts, first ${BATCHES} batches (built by ` +
               "tools/web-index; do not edit)", ""];
  let names = 0;
  for (const [lastName, gender, birth] of CHARTS) {
    const { chart, batches } = batchesFor(index, lastName, gender, birth);
    out.push(`## ${lastName} ${gender} ${birth}  ${chart.pillars.join(" ")}  日主${chart.dayStem}` +
             `${chart.dayMaster} 同党 ${chart.support}/${chart.total} ` +
             `${chart.weak ? "身弱" : "身强"}  喜用 ${chart.xishen}`);
    out.push("全部：" + ["男", "女"].map((sex) => {
      const all = batchesFor(index, lastName, sex, birth).batches;
      return `${sex} ${all.flat().length} 名，${fullBatches(all)} 批满 ${BATCH} 名，` +
             `前 ${favouredBatches(all)} 批每名都有喜用五行的字`;
    }).join("；"));
    const family = familyReadings(lastName, index);
    for (const batch of batches.slice(0, BATCHES)) {
      for (const n of batch) {
        const elements = n.pair.map((c) => index.chars[c][1]).join("");
        out.push(`${lastName}${n.pair.join("")}  ${namePinyin(family, n.pinyin)}  ${elements}  ` +
                 `${n.meaning}  《${n.source}》${n.line}`);
        names += 1;
      }
    }
    out.push("");
  }
  fs.writeFileSync(file, out.join("\n"));
  return `${names} names for ${CHARTS.length} charts in ${file.split("/").slice(-2).join("/")}`;
}
