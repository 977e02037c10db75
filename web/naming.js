// The page's own naming from the curated candidates of data/index.json, and the family-name
// checks and pinyin it needs. Pure functions: the page and the index builder's report
// (tools/web-index) share them, so the report shows exactly the names the page gives.
//
// A candidate in the index: [name, "reading reading", sex (男, 女 or 皆), source index, line, 寓意].

export const BATCH = 6;

const TONE_MARKS = { "\u0304": 1, "\u0301": 2, "\u030c": 3, "\u0300": 4 };
export function toneOf(syllable) {
  for (const ch of syllable.normalize("NFD")) if (TONE_MARKS[ch]) return TONE_MARKS[ch];
  return 0;
}

// Why a family name cannot be used, or null when it is one of 《百家姓》 the index knows.
export function surnameProblem(lastName, index) {
  if (lastName === "") return "请先填写姓氏。";
  if (!/^\p{Script=Han}+$/u.test(lastName)) {
    return `姓氏请用汉字填写，如“李”或“欧阳”（“${lastName}”不是汉字姓氏）。`;
  }
  if (!index.surnames[lastName]) {
    return `“${lastName}”不是本页所知的《百家姓》姓氏：请只填写姓，单姓如“李”，复姓如“欧阳”。`;
  }
  return null;
}

// The family name's syllables as a family name reads (单 shàn, 覃 qín, 欧阳 ōu yáng).
export const familyReadings = (lastName, index) => index.surnames[lastName].split(" ");

// Pinyin as names are written: the family name joined and capitalised, the given name joined
// and capitalised, an apostrophe before a syllable starting with a, o or e inside a word
// (Ōuyáng Qióngjū, Lǐ Wénxī, Wáng Jiā'ān).
export function namePinyin(family, given) {
  const word = (syllables) => syllables.map((s, i) =>
    i > 0 && /^[aoe]/.test(s.normalize("NFD")) ? "'" + s : s).join("");
  const capitalised = (w) => w.charAt(0).toUpperCase() + w.slice(1);
  return `${capitalised(word(family))} ${capitalised(word(given))}`;
}

// A seed from the whole request, so the same input gives the same names.
function seedOf(text) {
  let h = 0x811c9dc5;
  for (const ch of text) {
    h ^= ch.codePointAt(0);
    h = Math.imul(h, 0x01000193) >>> 0;
  }
  return h;
}
function random(seed) {
  let a = seed;
  return () => {
    a = (a + 0x6d2b79f5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

// The candidates that fit the request, best first: those whose two characters are both of a
// favourable element, then those with one, then the rest, each group in an order drawn from the
// seed. A candidate fits when it suits the child's sex, shares no character with the family
// name, and the family name and the name do not put three syllables on one tone.
export function rankNames(index, request) {
  const { lastName, gender } = request;
  const favourable = request.bazi.xishen;
  const familyTones = familyReadings(lastName, index).map(toneOf);
  const next = random(seedOf(JSON.stringify(request)));
  const ranked = [];
  for (const [name, reading, sex, sourceIndex, line, meaning] of index.candidates) {
    const pair = [...name];
    if (sex !== "皆" && sex !== gender) continue;
    if (pair.some((c) => lastName.includes(c))) continue;
    const pinyin = reading.split(" ");
    const tones = [...familyTones, ...pinyin.map(toneOf)];
    if ([1, 2, 3, 4].some((t) => tones.filter((x) => x === t).length >= 3)) continue;
    const score = pair.filter((c) => favourable.includes(index.chars[c][1])).length;
    ranked.push({ pair, pinyin, sex, source: index.sources[sourceIndex], line, meaning, score,
                  key: next() });
  }
  ranked.sort((a, b) => b.score - a.score || a.key - b.key);
  return ranked;
}

// The next batch of up to BATCH names, no character twice in one batch, and what is left.
export function nextBatch(ranked) {
  const used = new Set();
  const batch = [];
  for (const candidate of ranked) {
    if (batch.length === BATCH) break;
    if (candidate.pair.some((c) => used.has(c))) continue;
    candidate.pair.forEach((c) => used.add(c));
    batch.push(candidate);
  }
  return { batch, rest: ranked.filter((c) => !batch.includes(c)) };
}
