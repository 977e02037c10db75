// The picture of the page in docs/page.md: a parent's input, named by the page itself (run it
// against a gateway in Local Fallback mode, e.g. scripts/run.sh without keys).
//   node screenshot.mjs http://localhost:8099 ../../docs/page.png
import { launch } from "./chromium.mjs";

const [origin, out] = process.argv.slice(2);
if (!origin || !out) throw new Error("usage: node screenshot.mjs <origin> <file.png>");
const browser = await launch();
try {
  const page = await browser.newPage({ width: 760, height: 900 });
  await page.goto(origin + "/");
  await page.fill("#lastName", "杨");
  await page.selectOption("#gender", "女");
  await page.fill("#birthDay", "2024-03-05");
  await page.fill("#birthTime", "08:30");
  await page.click("#submit");
  await page.waitForSelector("#names .card");
  await page.screenshot({ path: out, fullPage: true });
} finally {
  await browser.close();
}
