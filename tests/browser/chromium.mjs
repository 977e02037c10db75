// Starts Debian's chromium, headless, with a fresh profile and nothing that calls home, so every
// request the page makes is one the page itself asked for.
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { chromium } from "playwright-core";

export const PHONE = { width: 390, height: 844 };

export async function launch(viewport = PHONE) {
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), "page-test-profile-"));
  const args = ["--disable-gpu", "--disable-quic", "--no-first-run",
                "--disable-background-networking", "--disable-component-update", "--disable-sync"];
  // Chromium's sandbox needs a user namespace it cannot have as root (the test runs as root).
  if (process.getuid?.() === 0) args.push("--no-sandbox");
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: "/usr/bin/chromium",
    headless: true,
    args,
    viewport,
    locale: "zh-CN",
  });
  const close = async () => {
    await context.close();
    fs.rmSync(profile, { recursive: true, force: true });
  };
  return { context, close };
}
