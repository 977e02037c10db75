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
import { excludedPoem, ILL_MEANING, NEGATIONS } from "../../tools/web-index/excluded.mjs";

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

// Characters felt to belong to girls' or to boys' names: a boy's name holds none of the first,
// a girl's none of the second.
const GIRLS_ONLY = [..."娟婷媛姝婉娴倩妍嫣丽婵芳蓉莲菊梅兰芷蕙萱薇瑶琼霞雪燕"];
const BOYS_ONLY = [..."刚雄武强健勇威豪杰伟毅鹏峰磊岳骏驰"];
const LETTER = "[a-zāáǎàēéěèīíǐìōóǒòūúǔùǖǘǚǜü]";
const CAPITAL = "[A-ZĀÁǍÀĒÉĚÈŌÓǑÒ]";
// Pinyin as names are written: the family name one capitalised word, the given name another.
const NAME_PINYIN = new RegExp(`^${CAPITAL}${LETTER}*('${LETTER}+)* ${CAPITAL}${LETTER}*('${LETTER}+)*$`, "u");
const plain = (s) => s.normalize("NFD").replace(/[\u0300-\u036f]/g, "").toLowerCase();

// A name the page made itself, checked against the index's candidates and the naming rules.
function assertLocalName(card, { lastName, gender, favourable, needFavourable }) {
  const given = [...card.title].slice([...lastName].length);
  assert.equal(card.title, lastName + given.join(""), card.title);
  assert.equal(given.length, 2, card.title);
  const name = given.join("");
  const candidate = index.candidates.find(([n]) => n === name);
  assert.ok(candidate, `${card.title}: ${name} is no candidate of the index`);
  const [, reading, sex, sourceIndex, line, meaning] = candidate;
  // The sex the name suits, and characters of the other sex's names.
  assert.ok(sex === gender || sex === "皆", `${card.title}: a name for ${sex}`);
  for (const c of given) {
    assert.ok(!lastName.includes(c), `${card.title}: a character of the family name`);
    assert.ok(!ILL_MEANING.includes(c), `${card.title}: ${c} is ill-meaning`);
    const wrong = gender === "男" ? GIRLS_ONLY : BOYS_ONLY;
    assert.ok(!wrong.includes(c), `${card.title}: ${c} for a ${gender === "男" ? "boy" : "girl"}`);
  }
  // Its meaning, its source and its line, both characters in it and marked, no negation in it,
  // the poem none of the laments, rites, satires or curses.
  assert.ok(meaning.length >= 6 && card.facts["寓意"] === meaning, `${card.title}: 寓意`);
  const source = card.facts["出处"];
  assert.equal(source, `《${index.sources[sourceIndex]}》`, card.title);
  assert.match(source, /^《(诗经|楚辞)·[^》]+》$/);
  assert.ok(!excludedPoem(index.sources[sourceIndex]), `${card.title}: from ${source}`);
  assert.equal(card.facts["原句"], line, card.title);
  for (const c of given) assert.ok(line.includes(c), `${card.title}: ${c} not in ${line}`);
  const negation = NEGATIONS.find((n) => line.includes(n));
  assert.equal(negation, undefined, `${card.title}: ${line} holds ${negation}`);
  assert.deepEqual([...new Set(card.marks)].sort(), [...given].sort(), card.title);
  // Each character's element and stroke count, as the index has them.
  const shown = [...card.facts["五行笔画"].matchAll(/(\S)：(\S)，(\d+) 画/g)]
    .map(([, c, element, strokes]) => [c, element, Number(strokes)]);
  assert.deepEqual(shown, given.map((c) => [c, index.chars[c][1], index.chars[c][0]]), card.title);
  if (needFavourable) {
    assert.ok(given.some((c) => favourable.includes(index.chars[c][1])),
              `${card.title}: no character of ${favourable}`);
  }
  // Pinyin as names are written, the family name read as a family name and the given name as
  // its line reads it; tone marks on every syllable, no tone three times.
  assert.match(card.pinyin, NAME_PINYIN);
  const family = index.surnames[lastName].split(" ");
  const syllables = [...family, ...reading.split(" ")];
  assert.equal(plain(card.pinyin).replace(/'/g, ""),
               plain(family.join("") + " " + reading.replace(" ", "")), card.pinyin);
  const tones = syllables.map(toneOf);
  assert.ok(tones.every((t) => t > 0), `${card.pinyin}: a syllable without a tone mark`);
  for (const t of [1, 2, 3, 4]) {
    assert.ok(tones.filter((x) => x === t).length < 3, `${card.pinyin}: three of tone ${t}`);
  }
}

// The relative luminance and the contrast of two CSS colours (rgb() or rgba()).
function contrast(fg, bg) {
  const lum = (c) => {
    const [r, g, b] = c.match(/[\d.]+/g).slice(0, 3).map((v) => {
      const x = Number(v) / 255;
      return x <= 0.03928 ? x / 12.92 : ((x + 0.055) / 1.055) ** 2.4;
    });
    return 0.2126 * r + 0.7152 * g + 0.0722 * b;
  };
  const [a, b] = [lum(fg), lum(bg)].sort((x, y) => y - x);
  return (a + 0.05) / (b + 0.05);
}

// Every element showing text, with its colour and the background it stands on.
async function textColours(page) {
  return page.evaluate(() => {
    const background = (e) => {
      for (let n = e; n; n = n.parentElement) {
        const c = getComputedStyle(n).backgroundColor;
        if (!/rgba\(.*, 0\)$/.test(c) && c !== "transparent") return c;
      }
      return "rgb(255, 255, 255)";
    };
    return [...document.querySelectorAll("body *")].filter((e) =>
      e.checkVisibility() && [...e.childNodes].some((n) => n.nodeType === 3 && n.textContent.trim()))
      .map((e) => ({ text: e.textContent.trim().slice(0, 20), color: getComputedStyle(e).color,
                     background: background(e) }));
  });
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

    test("strength weighs the month branch most and counts the hidden stems", async () => {
      // 戊 born in the 子 month with 壬 and two 子: the stems give 戊 己 丙 (3 of 4), but the
      // month is water, so the chart is weak and favours 火 and 土 (counting the eight
      // characters alike would call it strong, 土2 火2 of 8, and favour 金 水).
      const { page } = await openPage();
      await fillBirth(page, { day: "2000-01-01", time: "00:10" });
      const chart = await readChart(page);
      assert.equal(chart.pillars, "己卯 丙子 戊午 壬子");
      assert.equal(chart.wuxingStr, "金0 木1 水3 火2 土2");
      assert.equal(chart.xishen, "火土");
      assert.equal(chart.checked, "火土");
      // 戊 己 丙 1 each, 午 on the day branch 1.5 (丁 and 己): 4.5 of 10.5.
      assert.match(await page.textContent("#dayMaster"), /共得 4\.5 分，占全盘 10\.5 分的 43%：身弱/);
      await page.context().close();
    });

    test("the rules are stated on the page, and every field has a label", async () => {
      const { page } = await openPage();
      const text = await page.textContent("body");
      assert.match(text, /23:00–24:00 算作次日的子时/);
      assert.match(text, /立春交节的时刻换年/);
      assert.match(text, /喜用规则：/);
      assert.match(text, /月支 3 分/);
      assert.match(text, /本气六成、中气三成、余气一成/);
      assert.match(text, /康熙字典五行/);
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
      assert.ok(seen.requests.some((u) => u.endsWith("/data/index.json")));
      assert.ok(bytes > 400 * 1024 && bytes < 1.5 * MIB, `first load ${bytes} bytes`);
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
      // 江 (jiāng) is a 水 character and a first tone like many 水 characters: with 水 alone
      // favoured, a page that forgot the family name or the tones would offer 江… or three
      // first tones. The candidates hold enough 水 names for a boy of 江 to fill three batches.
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

    test("a girl's and a boy's names on the same chart suit each", async () => {
      const { page } = await openPage();
      const titles = {};
      for (const gender of ["女", "男"]) {
        const input = { lastName: "王", gender, day: "2000-01-01", time: "00:10" };
        await fillBirth(page, input);
        await submit(page);
        titles[gender] = [];
        for (let batch = 0; batch < 2; batch++) {
          if (batch > 0) await clickMore(page);
          const cards = await readCards(page);
          assert.equal(cards.length, 6, `${gender}: ${cards.length} names`);
          for (const card of cards) {
            assertLocalName(card, { ...input, favourable: "火土", needFavourable: true });
            titles[gender].push(card.title);
          }
        }
      }
      assert.notDeepEqual(titles["女"], titles["男"]);
      await page.context().close();
    });

    test("a refused request, a failing service or a lost connection: a sentence, then names",
         async () => {
      const { page } = await openPage();
      await fillBirth(page, INPUT);
      // A failing service (500) did not refuse the request: it says so, not "did not accept".
      const cases = [
        [(route) => route.fulfill({ status: 400, contentType: "text/plain; charset=utf-8",
                                    body: "Invalid JSON\n" }), /没有接受这次请求（HTTP 400）/],
        [(route) => route.fulfill({ status: 500, contentType: "text/plain; charset=utf-8",
                                    body: "Internal Server Error\n" }), /出错了（HTTP 500）/,
         /没有接受/],
        [(route) => route.abort("connectionreset"), /连不上取名服务/],
      ];
      for (const [handler, sentence, notSaid] of cases) {
        await page.route("**/api/name", handler);
        await submit(page);
        assert.match(await status(page), sentence);
        if (notSaid) assert.doesNotMatch(await status(page), notSaid);
        const cards = await readCards(page);
        assert.ok(cards.length >= 5, `${cards.length} names`);
        for (const card of cards) assertLocalName(card, { ...INPUT, favourable: "金水" });
        await page.unroute("**/api/name");
      }
      await page.context().close();
    });

    test("names of an earlier input disappear when any input changes", async () => {
      const { page } = await openPage();
      const changes = [
        ["family name", () => page.fill("#lastName", "李")],
        ["sex", () => page.selectOption("#gender", "男")],
        ["date", () => page.fill("#birthDay", "2024-03-06")],
        ["time", () => page.fill("#birthTime", "09:30")],
        ["favourable element", () => page.click('input[name="xishen"][value="木"]')],
      ];
      for (const [what, change] of changes) {
        await fillBirth(page, INPUT);
        await submit(page);
        assert.ok((await readCards(page)).length >= 5, what);
        await change();
        assert.deepEqual(await readCards(page), [], `names still shown after a change of ${what}`);
        assert.ok(await page.isHidden("#more"), what);
        assert.equal(await status(page), "", what);
      }
      // A reply still on its way when the input changes answers nothing on the page.
      await fillBirth(page, INPUT);
      let release;
      const held = new Promise((resolve) => { release = resolve; });
      await page.route("**/api/name", async (route) => { await held; await route.continue(); });
      const posted = page.waitForRequest((r) => r.url().endsWith("/api/name"));
      await page.click("#submit");
      await posted;
      await page.fill("#lastName", "李");
      release();
      await page.waitForFunction(() => !document.getElementById("submit").disabled);
      assert.deepEqual(await readCards(page), [], "names of the earlier input after it changed");
      assert.equal(await status(page), "");
      await page.unroute("**/api/name");
      await page.context().close();
    });

    test("a chosen favourable element survives a change of sex; a date the calendar lacks",
         async () => {
      const { page } = await openPage();
      await fillBirth(page, INPUT);
      await page.uncheck('input[name="xishen"][value="金"]');
      await page.check('input[name="xishen"][value="木"]');
      await page.selectOption("#gender", "男");
      assert.equal((await readChart(page)).checked, "木水");
      // A new birth moment sets the boxes by the rule again.
      await page.fill("#birthDay", "2000-01-01");
      await page.fill("#birthTime", "00:10");
      assert.equal((await readChart(page)).checked, "火土");

      for (const day of ["1899-05-01", "2100-01-01"]) {
        await fillBirth(page, { ...INPUT, day });
        assert.match(await page.textContent("#chartEmpty"), /只排 1901 年到 2099 年/, day);
        assert.ok(await page.isHidden("#chartBody"), day);
        let posted = false;
        const listen = (r) => { if (r.url().endsWith("/api/name")) posted = true; };
        page.on("request", listen);
        await page.click("#submit");
        await page.waitForFunction(() => document.getElementById("status").textContent !== "");
        assert.match(await status(page), /只排 1901 年到 2099 年/, day);
        page.off("request", listen);
        assert.equal(posted, false, day);
      }
      await page.context().close();
    });

    test("the family name: 《百家姓》 only, read as a family name", async () => {
      const { page } = await openPage();
      for (const [lastName, message] of [["Li", /请用汉字/], ["1", /请用汉字/],
                                          ["李四", /不是本页所知的《百家姓》姓氏/],
                                          ["四", /不是本页所知的《百家姓》姓氏/]]) {
        await fillBirth(page, { ...INPUT, lastName });
        let posted = false;
        const listen = (r) => { if (r.url().endsWith("/api/name")) posted = true; };
        page.on("request", listen);
        await page.click("#submit");
        await page.waitForFunction(() => !document.getElementById("submit").disabled &&
          document.getElementById("status").textContent !== "");
        assert.match(await status(page), message, lastName);
        page.off("request", listen);
        assert.equal(posted, false, `${lastName}: a request was sent`);
        assert.deepEqual(await readCards(page), [], lastName);
      }
      for (const [lastName, family] of [["覃", "Qín"], ["单", "Shàn"], ["解", "Xiè"],
                                         ["仇", "Qiú"], ["欧阳", "Ōuyáng"], ["司马", "Sīmǎ"]]) {
        const input = { ...INPUT, lastName };
        await fillBirth(page, input);
        const request = await submit(page);
        assert.equal(request.lastName, lastName);
        for (const card of await readCards(page)) {
          assert.ok(card.pinyin.startsWith(family + " "), `${card.title}: ${card.pinyin}`);
          assertLocalName(card, { ...input, favourable: "金水" });
        }
      }
      await page.context().close();
    });

    test("contrast of every text at least 4.5:1; tap targets at least 44 px on a phone",
         async () => {
      const { page } = await openPage();
      await fillBirth(page, { ...INPUT, day: "2000-01-01", time: "00:10" });
      await submit(page);
      const low = (await textColours(page))
        .map((t) => ({ ...t, ratio: contrast(t.color, t.background) }))
        .filter((t) => t.ratio < 4.5);
      assert.deepEqual(low, []);
      const small = await page.evaluate(() => {
        const target = (e) => (e.type === "checkbox" || e.type === "radio") ? e.closest("label") : e;
        return [...document.querySelectorAll("input, select, button")]
          .filter((e) => e.checkVisibility())
          .map((e) => [e.id || e.value, target(e).getBoundingClientRect()])
          .filter(([, r]) => r.height < 44 || r.width < 44)
          .map(([id, r]) => `${id}: ${Math.round(r.width)}×${Math.round(r.height)}`);
      });
      assert.deepEqual(small, []);
      await page.context().close();
    });

    test("the candidates: known lines, readings in context, elements of the tables", () => {
      const byName = new Map(index.candidates.map((c) => [c[0], c]));
      // Lines known by heart, with their sources.
      const KNOWN = [
        ["静姝", "诗经·国风·邶风·静女", "静女其姝，俟我于城隅。"],
        ["灼华", "诗经·国风·周南·桃夭", "桃之夭夭，灼灼其华。"],
        ["灵均", "楚辞·离骚", "名余曰正则兮，字余曰灵均。"],
      ];
      for (const [name, source, line] of KNOWN) {
        const c = byName.get(name);
        assert.ok(c, name);
        assert.deepEqual([index.sources[c[3]], c[4]], [source, line], name);
      }
      // Polyphones read as their lines read them; names from a satire or a lament never offered.
      const READINGS = [["长君", "zhǎng jūn"], ["乐康", "lè kāng"], ["霓裳", "ní cháng"],
                        ["令德", "lìng dé"]];
      for (const [name, reading] of READINGS) assert.equal(byName.get(name)?.[1], reading, name);
      for (const name of ["乐国", "婵媛", "燕婉", "君祥", "清洁", "日月", "真翔", "则效"]) {
        assert.ok(!byName.has(name), `${name} offered`);
      }
      // Elements as the naming tables give them, by the 康熙字典 form (云 of 雲).
      const ELEMENTS = { 文: "水", 云: "水", 明: "水", 华: "水", 清: "水", 德: "火", 安: "土",
                         嘉: "木", 静: "金", 思: "金" };
      for (const [c, element] of Object.entries(ELEMENTS)) {
        assert.equal(index.chars[c]?.[1], element, c);
      }
      // Enough names for either sex.
      const suits = (sex) => index.candidates.filter(([, , s]) => s === sex || s === "皆").length;
      assert.ok(suits("男") >= 30 && suits("女") >= 30, `${suits("男")} and ${suits("女")}`);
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
          // Every field as text (a list as 木、木), the name's characters marked in the quote,
          // and a note where the quote lacks one of them (model_answers.json: expect).
          assert.deepEqual(cards.map((c) => ({ title: c.title, pinyin: c.pinyin, facts: c.facts })),
            answer.records.map((r) => ({
              title: answer.lastName + r.name, pinyin: r.pinyinShown ?? r.pinyin,
              facts: { 五行: r.wuxing, 笔画: String(r.strokes), 吉凶: r.lucky, 出处: r.source,
                       原文: r.quote, 释义: r.meaning, ...r.expect },
            })));
          cards.forEach((card, i) => {
            const name = [...answer.records[i].name].filter((c) => /\p{Script=Han}/u.test(c));
            const inQuote = name.filter((c) => answer.records[i].quote.includes(c));
            assert.deepEqual([...new Set(card.marks)].sort(), inQuote.sort(), card.title);
          });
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
