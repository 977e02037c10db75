// The naming page in Debian's chromium, against a running gateway that serves web/.
//   node page_test.mjs local <origin> <folder>   the gateway answers with the fallback marker
//   node page_test.mjs ai <origin> <folder>      the gateway asks the mock model (answers in
//                                                model_answers.json, chosen by family name)
// The phone-size screenshot goes into <folder>. tests/test_page.py starts the gateways.

import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { launch, PHONE } from "./chromium.mjs";
import { ILL_MEANING } from "../../tools/web-index/excluded.mjs";

const [mode, origin, folder] = process.argv.slice(2);
if (!["local", "ai"].includes(mode) || !origin || !folder) {
  throw new Error("usage: node page_test.mjs local|ai <origin> <folder>");
}
const here = path.dirname(fileURLToPath(import.meta.url));
const readJson = (file) => JSON.parse(fs.readFileSync(path.join(here, file), "utf8"));
const index = readJson("../../web/data/index.json");
const { answers } = readJson("model_answers.json");

const MIB = 1024 * 1024;
const TONES = { "\u0304": 1, "\u0301": 2, "\u030c": 3, "\u0300": 4 };
const toneOf = (s) => [...s.normalize("NFD")].map((c) => TONES[c]).find(Boolean) ?? 0;

let browser;
before(async () => { browser = await launch(); });
after(async () => { await browser?.close(); });

// A fresh page that records every request it makes, the bytes of every response body, every
// dialog (an alert from injected markup would open one) and every script error.
async function openPage() {
  const page = await browser.newPage();
  const seen = { requests: [], bodies: [], dialogs: [], errors: [] };
  seen.bytes = async () => (await Promise.all(seen.bodies)).reduce((sum, n) => sum + n, 0);
  page.on("request", (r) => seen.requests.push(r.url()));
  // A body that cannot be read counts as NaN: the size check then fails rather than undercounts.
  page.on("response", (r) => seen.bodies.push(r.body().then((b) => b.length, () => NaN)));
  page.on("dialog", (d) => {
    seen.dialogs.push(d.message());
    d.dismiss().catch(() => {}); // the page may be gone by then; the dialog is recorded
  });
  page.on("pageerror", (e) => seen.errors.push(e.message));
  await page.goto(origin + "/");
  return { page, seen };
}

async function fillBirth(page, { day, time, gender = "男", lastName }) {
  if (lastName !== undefined) await page.fill("#lastName", lastName);
  await page.selectOption("#gender", gender);
  await page.fill("#birthDay", day);
  await page.fill("#birthTime", time);
}

async function readChart(page) {
  return page.evaluate(() => {
    const text = (id) => document.getElementById(id).textContent;
    return {
      pillars: [...document.getElementById("pillars").cells].map((c) => c.textContent).join(" "),
      genderTxt: text("genderTxt"),
      wuxingStr: text("wuxingStr"),
      xishen: text("ruleXishen"),
      checked: [...document.querySelectorAll('input[name="xishen"]:checked')]
        .map((b) => b.value).join(""),
    };
  });
}

// Submits the form; resolves with the request body the page posted, once the page has answered.
async function submit(page) {
  const posted = page.waitForRequest((r) => r.url().endsWith("/api/name"));
  await page.click("#submit");
  const request = await posted;
  await page.waitForFunction(() => {
    const status = document.getElementById("status").textContent;
    return !document.getElementById("submit").disabled && status !== "" &&
      !status.startsWith("正在");
  });
  await page.waitForFunction(() => document.querySelector("#names .card, #names pre") !== null ||
    document.getElementById("status").textContent.includes("没能载入"));
  return JSON.parse(request.postData());
}

// Clicks 换一批 and waits until the cards shown are others.
async function clickMore(page) {
  const before = await page.textContent("#names .card h3");
  await page.click("#more");
  await page.waitForFunction((title) =>
    document.querySelector("#names .card h3")?.textContent !== title, before);
}

async function readCards(page) {
  return page.$$eval("#names .card", (cards) => cards.map((card) => ({
    title: card.querySelector("h3").textContent,
    pinyin: card.querySelector(".pinyin").textContent,
    facts: Object.fromEntries([...card.querySelectorAll("dt")]
      .map((dt) => [dt.textContent, dt.nextElementSibling.textContent])),
    marks: [...card.querySelectorAll("mark")].map((m) => m.textContent),
    local: card.classList.contains("local"),
  })));
}

const status = (page) => page.textContent("#status");

// Every request went to the gateway's own origin (the icon is an inline data: address).
function assertSameOrigin(seen) {
  const elsewhere = seen.requests
    .filter((u) => !u.startsWith("data:") && new URL(u).origin !== origin);
  assert.deepEqual(elsewhere, [], "requests that left the gateway's origin");
}

// A name the page made itself, checked against the index's texts and the naming rules.
function assertLocalName(card, { lastName, gender, favourable, needFavourable }) {
  const given = [...card.title].slice([...lastName].length);
  assert.equal(card.title, lastName + given.join(""), card.title);
  assert.equal(given.length, 2, card.title);
  assert.notEqual(given[0], given[1], card.title);
  for (const c of given) {
    assert.ok(!lastName.includes(c), `${card.title}: a character of the family name`);
    assert.ok(!ILL_MEANING.includes(c), `${card.title}: ${c} is ill-meaning`);
    assert.ok(index.chars[c], `${card.title}: ${c} is no name character of the index`);
    assert.notEqual(index.chars[c][3], gender === "男" ? "女" : "男", `${card.title}: ${c}`);
  }
  // Each character's element and stroke count, as the index has them.
  const shown = [...card.facts["五行笔画"].matchAll(/(\S)：(\S)，(\d+) 画/g)]
    .map(([, c, element, strokes]) => [c, element, Number(strokes)]);
  assert.deepEqual(shown, given.map((c) => [c, index.chars[c][2], index.chars[c][1]]), card.title);
  if (needFavourable) {
    assert.ok(given.some((c) => favourable.includes(index.chars[c][2])),
              `${card.title}: no character of ${favourable}`);
  }
  // Pinyin with tone marks for the family name and both characters; no tone three times.
  const syllables = card.pinyin.split(" ");
  assert.equal(syllables.length, [...lastName].length + 2, card.pinyin);
  const tones = syllables.map(toneOf);
  assert.ok(tones.every((t) => t > 0), `${card.pinyin}: a syllable without a tone mark`);
  for (const t of [1, 2, 3, 4]) {
    assert.ok(tones.filter((x) => x === t).length < 3, `${card.pinyin}: three of tone ${t}`);
  }
  // The source in 《诗经·…》 form, and a line of it that holds both characters, marked.
  const source = card.facts["出处"];
  assert.match(source, /^《(诗经|楚辞)·[^》]+》$/);
  const line = card.facts["原句"];
  const lineExists = index.lines.some(([s, l]) => `《${index.sources[s]}》` === source && l === line);
  assert.ok(lineExists, `${card.title}: ${source} has no line ${line}`);
  for (const c of given) assert.ok(line.includes(c), `${card.title}: ${c} not in ${line}`);
  assert.deepEqual([...new Set(card.marks)].sort(), [...given].sort(), card.title);
}

if (mode === "local") {
  describe("the chart, computed in the page", () => {
    // Expected pillars worked out by hand from almanac facts, not by the page's library:
    //   the day cycle: 1949-10-01 was a 甲子 day (2000-01-01 戊午 and 2024-07-26 辛卯 agree);
    //   立春 2013-02-04 00:13 and 惊蛰 2013-03-05 18:15 (Hong Kong Observatory's 2013 table);
    //   立春 2024-02-04 16:27 and 惊蛰 2024-03-05 10:19-10:23 (almanacs differ by minutes);
    //   the month stem from the year stem (甲己之年丙作首 ...), the hour stem from the day stem
    //   (甲己还加甲 ...); 23:00-24:00 is the next day's 子 hour.
    // Each case keeps at least 20 minutes from the moment of its solar term.
    const ALMANAC = [
      // 立春 just after midnight: the evening before is still 壬辰 年 癸丑 月, but its 23:00
      // hour already belongs to 2月4日 (辛丑); after 立春 the year and the month change.
      ["2013-02-03", "23:50", "男", "壬辰 癸丑 辛丑 戊子", "金1 木0 水3 火0 土4", "水木"],
      ["2013-02-04", "00:40", "男", "癸巳 甲寅 辛丑 戊子"],
      // 立春 in the afternoon: the same day, 申 hour before it and 酉 hour after.
      ["2024-02-04", "16:00", "女", "癸卯 乙丑 戊戌 庚申", "金2 木2 水1 火0 土3", "火土"],
      ["2024-02-04", "17:00", "女", "甲辰 丙寅 戊戌 辛酉"],
      // 惊蛰 within a day: the month changes between morning and noon.
      ["2024-03-05", "08:30", "男", "甲辰 丙寅 戊辰 丙辰", "金0 木2 水0 火2 土4", "金水"],
      ["2024-03-05", "12:00", "男", "甲辰 丁卯 戊辰 戊午"],
      ["2013-03-05", "17:30", "男", "癸巳 甲寅 庚午 乙酉"],
      ["2013-03-05", "19:00", "男", "癸巳 乙卯 庚午 丙戌"],
      // 23:00 starts the next day; midnight changes nothing more.
      ["2024-03-05", "22:59", "男", "甲辰 丁卯 戊辰 癸亥"],
      ["2024-03-05", "23:00", "男", "甲辰 丁卯 己巳 甲子"],
      ["2024-03-06", "00:00", "男", "甲辰 丁卯 己巳 甲子"],
    ];

    test("pillars, element counts and the favourable element", async () => {
      const { page, seen } = await openPage();
      for (const [day, time, gender, pillars, wuxingStr, xishen] of ALMANAC) {
        await fillBirth(page, { day, time, gender });
        const chart = await readChart(page);
        const label = `${day} ${time}`;
        assert.equal(chart.pillars, pillars, label);
        assert.equal(chart.genderTxt, gender === "男" ? "乾造" : "坤造", label);
        if (wuxingStr) assert.equal(chart.wuxingStr, wuxingStr, label);
        if (xishen) {
          assert.equal(chart.xishen, xishen, label);
          assert.equal([...chart.checked].sort().join(""), [...xishen].sort().join(""), label);
        }
      }
      assert.deepEqual(seen.errors, []);
      await page.context().close();
    });

    test("the rules are stated on the page, and every field has a label", async () => {
      const { page } = await openPage();
      const text = await page.textContent("body");
      assert.match(text, /23:00–24:00 算作次日的子时/);
      assert.match(text, /立春交节的时刻换年/);
      assert.match(text, /喜用规则：/);
      assert.match(text, /按部首推定/);
      const unlabelled = await page.$$eval("input, select, textarea",
        (fields) => fields.filter((f) => f.labels.length === 0).map((f) => f.outerHTML));
      assert.deepEqual(unlabelled, []);
      await page.context().close();
    });
  });

  describe("naming in the page on the fallback marker", () => {
    const INPUT = { lastName: "杨", gender: "女", day: "2024-03-05", time: "08:30" };
    let firstNames;

    test("the request, at least five names from the classics, a phone-size page", async () => {
      const { page, seen } = await openPage();
      await fillBirth(page, INPUT);
      const request = await submit(page);
      // Exactly the request the endpoint documents, members in its order.
      assert.equal(JSON.stringify(request), JSON.stringify({
        lastName: "杨", gender: "女", birthDate: "2024-03-05 08:30",
        wuxing: ["土", "木", "火", "金", "水"],
        bazi: { genderTxt: "坤造", baziStr: "甲辰 丙寅 戊辰 丙辰",
                wuxingStr: "金0 木2 水0 火2 土4", xishen: "金水" },
      }));
      assert.match(await status(page), /没有接入 AI/);
      const cards = await readCards(page);
      assert.ok(cards.length >= 5, `${cards.length} names`);
      for (const card of cards) {
        assertLocalName(card, { ...INPUT, favourable: "金水", needFavourable: true });
      }
      firstNames = cards.map((c) => c.title);
      assert.equal(new Set(firstNames).size, firstNames.length);

      // Everything the first load fetched, the index included, from the gateway alone.
      assertSameOrigin(seen);
      const bytes = await seen.bytes();
      assert.ok(bytes > 500 * 1024 && bytes < 1.5 * MIB, `first load ${bytes} bytes`);
      console.log(`first load: ${bytes} bytes in ${seen.requests.length} requests`);

      // No sideways scroll on a phone.
      const widths = await page.evaluate(() => ({
        scroll: document.documentElement.scrollWidth, inner: window.innerWidth }));
      assert.equal(widths.inner, PHONE.width);
      assert.ok(widths.scroll <= widths.inner, `scrollWidth ${widths.scroll} > ${widths.inner}`);
      const shot = path.join(folder, "phone.png");
      await page.screenshot({ path: shot, fullPage: true });
      assert.ok(fs.statSync(shot).size > 10000);
      assert.deepEqual(seen.errors, []);
      await page.context().close();
    });

    test("the same input gives the same names; 换一批 gives others", async () => {
      const { page } = await openPage();
      await fillBirth(page, INPUT);
      await submit(page);
      const again = await readCards(page);
      assert.deepEqual(again.map((c) => c.title), firstNames);

      await clickMore(page);
      const more = await readCards(page);
      assert.ok(more.length >= 5, `${more.length} names`);
      for (const card of more) {
        assertLocalName(card, { ...INPUT, favourable: "金水", needFavourable: true });
        assert.ok(!firstNames.includes(card.title), `${card.title} shown again`);
      }
      await page.context().close();
    });

    test("the parent's choice of favourable element; three batches keep every rule", async () => {
      // 江 (jiāng) is itself a 水 character of many lines, and a first tone like many 水
      // characters: with 水 alone favoured, a page that forgot the family name or the tones
      // would soon offer 江江… or three first tones.
      const input = { lastName: "江", gender: "男", day: "2024-03-05", time: "08:30" };
      const { page } = await openPage();
      await fillBirth(page, input);
      for (const box of await page.$$('input[name="xishen"]')) await box.uncheck();
      await page.check('input[name="xishen"][value="水"]');
      const request = await submit(page);
      assert.equal(request.bazi.xishen, "水");
      assert.equal(request.bazi.genderTxt, "乾造");
      const shown = [];
      for (let batch = 0; batch < 3; batch++) {
        if (batch > 0) await clickMore(page);
        const cards = await readCards(page);
        assert.ok(cards.length >= 5, `${cards.length} names`);
        for (const card of cards) {
          assertLocalName(card, { ...input, favourable: "水", needFavourable: true });
          assert.ok(!shown.includes(card.title), `${card.title} shown again`);
          shown.push(card.title);
        }
      }
      await page.context().close();
    });

    test("a refused request or a lost connection: a sentence, then local names", async () => {
      const { page } = await openPage();
      await fillBirth(page, INPUT);
      const cases = [
        [(route) => route.fulfill({ status: 400, contentType: "text/plain; charset=utf-8",
                                    body: "Invalid JSON\n" }), /HTTP 400/],
        [(route) => route.abort("connectionreset"), /连不上取名服务/],
      ];
      for (const [handler, sentence] of cases) {
        await page.route("**/api/name", handler);
        await submit(page);
        assert.match(await status(page), sentence);
        const cards = await readCards(page);
        assert.ok(cards.length >= 5, `${cards.length} names`);
        for (const card of cards) assertLocalName(card, { ...INPUT, favourable: "金水" });
        await page.unroute("**/api/name");
      }
      await page.context().close();
    });

    test("the index holds the classics as written", () => {
      // Lines known by heart, with their sources: the index builder split and named them right
      // (the index keeps only lines holding two name characters).
      const KNOWN = [
        ["诗经·国风·周南·桃夭", "桃之夭夭，灼灼其华。"],
        ["诗经·小雅·鹿鸣", "呦呦鹿鸣，食野之苹。"],
        ["诗经·国风·秦风·蒹葭", "蒹葭苍苍，白露为霜。"],
        ["楚辞·离骚", "名余曰正则兮，字余曰灵均。"],
      ];
      for (const [source, line] of KNOWN) {
        assert.ok(index.lines.some(([s, l]) => index.sources[s] === source && l === line),
                  `${source}: ${line}`);
      }
    });
  });
}

if (mode === "ai") {
  describe("names from the model", () => {
    const birth = { gender: "男", day: "2024-03-05", time: "12:00" };

    for (const answer of answers) {
      test(`${answer.lastName}: ${answer.shape}`, async () => {
        const { page, seen } = await openPage();
        await fillBirth(page, { ...birth, lastName: answer.lastName });
        await submit(page);
        const cards = await readCards(page);
        if (answer.records) {
          assert.match(await status(page), /AI 为宝宝挑选的名字/);
          assert.deepEqual(cards.map((c) => ({ title: c.title, pinyin: c.pinyin, facts: c.facts })),
            answer.records.map((r) => ({
              title: answer.lastName + r.name, pinyin: r.pinyin,
              facts: { 五行: r.wuxing, 笔画: String(r.strokes), 吉凶: r.lucky, 出处: r.source,
                       原文: r.quote, 释义: r.meaning },
            })));
          // The page's own naming rules are not shown beside the model's names.
          assert.ok(await page.isHidden("#localRules"));
        } else if (answer.shown === "text") {
          assert.equal(cards.length, 0);
          assert.equal(await page.textContent("#names pre"), answer.text);
        } else {
          assert.ok(cards.length >= 5 && cards.every((c) => c.local), `${cards.length} names`);
          assert.match(await status(page), /以下是本页从《诗经》《楚辞》中为宝宝取的名字/);
          assert.ok(await page.isVisible("#localRules"));
        }
        // Markup in a reply stays text: no element made from it, no script run.
        assert.equal(await page.$$eval("#names img, #names script, #names b", (e) => e.length), 0);
        assert.deepEqual(seen.dialogs, []);
        assert.deepEqual(seen.errors, []);
        assertSameOrigin(seen);
        await page.context().close();
      });
    }
  });
}
