// Opens the example page in Debian's chromium (headless) once per address given, sets the folder,
// presses the button and prints what the page shows when it has finished, as one JSON list.
//   node drive.mjs FOLDER URL...
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { chromium } from "playwright-core";

const [folder, ...urls] = process.argv.slice(2);
const profile = mkdtempSync(join(tmpdir(), "vantrel-chromium-"));
const context = await chromium.launchPersistentContext(profile, {
  executablePath: "/usr/bin/chromium",
  headless: true,
  // The machine has no network beyond loopback: no background fetches, no sandbox as root.
  args: ["--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
         "--disable-component-update", "--disable-sync"],
});
try {
  const shown = [];
  for (const url of urls) {
    const page = await context.newPage();
    await page.goto(url);
    await page.fill("#root", folder);
    await page.click("#run");
    // The page ends its report with "done" or a "failed: ..." line.
    await page.waitForFunction(() => /(^|\n)(done|failed: .*)\n$/.test(document.getElementById("out").textContent),
                               null, { timeout: 60000 });
    shown.push(await page.textContent("#out"));
    await page.close();
  }
  console.log(JSON.stringify(shown));
} finally {
  await context.close();
  rmSync(profile, { recursive: true, force: true });
}
