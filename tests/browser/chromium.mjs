// Starts Debian's chromium, headless, with a fresh profile and nothing that calls home, so every
// request a page makes is one the page itself asked for.
import { chromium } from "playwright-core";

export const PHONE = { width: 390, height: 844 };

export async function launch() {
  const args = ["--disable-gpu", "--disable-quic", "--no-first-run",
                "--disable-background-networking", "--disable-component-update", "--disable-sync"];
  // Chromium's sandbox needs a user namespace it cannot have as root (the test runs as root).
  if (process.getuid?.() === 0) args.push("--no-sandbox");
  // Playwright gives the browser a new temporary --user-data-dir, removed when it closes.
  const browser = await chromium.launch({ executablePath: "/usr/bin/chromium", headless: true,
                                          args });
  return {
    // A page in a context of its own: no cache, no storage from pages opened before, so every
    // page loads as a first visit does. Close it with page.context().close().
    async newPage(viewport = PHONE) {
      const context = await browser.newContext({ viewport, locale: "zh-CN" });
      return context.newPage();
    },
    close: () => browser.close(),
  };
}
