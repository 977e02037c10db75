// The names the page gives a fixed set of charts, with their 寓意, written beside the index so a
// reviewer reads every change to the names in a diff. It runs the page's own chart and naming
// code (web/chart.js, web/naming.js) on the index just built.

import fs from "node:fs";
import { createRequire } from "node:module";
import { computeChart } from "../../web/chart.js";
import { familyReadings, namePinyin, nextBatch, rankNames } from "../../web/naming.js";

const require = createRequire(import.meta.url);
const lunar = require("lunar-javascript");

// Boys and girls, single and double family names, weak and strong day masters, the four
// seasons, and the inputs the names were once found weak on.
const CHARTS = [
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
const BATCHES = 2;

export function writeReport(index, file) {
  const out = ["# The names the page gives these charts, first two batches (built by " +
               "tools/web-index; do not edit)", ""];
  let names = 0;
  for (const [lastName, gender, birth] of CHARTS) {
    const [year, month, date, hour, minute] = birth.split(/[- :]/).map(Number);
    const chart = computeChart({ year, month, date, hour, minute }, gender, lunar);
    const request = { lastName, gender, birthDate: birth, wuxing: chart.wuxing,
                      bazi: { genderTxt: chart.genderTxt, baziStr: chart.pillars.join(" "),
                              wuxingStr: chart.wuxingStr, xishen: chart.xishen } };
    out.push(`## ${lastName} ${gender} ${birth}  ${chart.pillars.join(" ")}  日主${chart.dayStem}` +
             `${chart.dayMaster} 同党 ${chart.support}/${chart.total} ` +
             `${chart.weak ? "身弱" : "身强"}  喜用 ${chart.xishen}`);
    let ranked = rankNames(index, request);
    const family = familyReadings(lastName, index);
    for (let b = 0; b < BATCHES; b++) {
      const { batch, rest } = nextBatch(ranked);
      ranked = rest;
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
