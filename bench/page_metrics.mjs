// The project page in Chromium as a person meets it: page height at a width, the first contentful
// paint of a navigation with the browser's cache warm (median of RUNS), the static files fetched
// again by such a navigation, and the key presses from the top of the page to the "收工交接" link
// (Tab, and Enter on a skip link). Prints one line of JSON.
//   usage: node bench/page_metrics.mjs <page address> [width]
//   env: RUNS=7 CHROMIUM=/usr/bin/chromium
import { createRequire } from "node:module";
import path from "node:path";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
// playwright-core comes from the browser tests' packages (npm ci in tests/e2e)
const { chromium } = createRequire(path.join(here, "../tests/e2e/package.json"))("playwright-core");

const [url, widthArg] = process.argv.slice(2);
const width = Number(widthArg || 1440);
const runs = Number(process.env.RUNS || 7);

const browser = await chromium.launch({
  executablePath: process.env.CHROMIUM || "/usr/bin/chromium",
  args: ["--no-sandbox", "--disable-gpu", "--no-first-run", "--disable-background-networking",
         "--disable-component-update", "--disable-sync", "--disable-dev-shm-usage"],
});
try {
  const context = await browser.newContext({ viewport: { width, height: 900 }, locale: "zh-CN" });
  const page = await context.newPage();
  await page.goto(url);  // fills the cache
  const paints = [];
  const loads = [];
  for (let i = 0; i < runs; i++) {
    await page.goto("about:blank");
    await page.goto(url, { waitUntil: "load" });
    // the paint may come after the load event: wait for its entry
    const t = await page.evaluate(
      () =>
        new Promise((resolve) => {
          const nav = performance.getEntriesByType("navigation")[0];
          new PerformanceObserver((list) => {
            const paint = list.getEntries().find((e) => e.name === "first-contentful-paint");
            if (paint) resolve({ paint: paint.startTime, load: nav.loadEventEnd - nav.startTime });
          }).observe({ type: "paint", buffered: true });
        }),
    );
    paints.push(t.paint);
    loads.push(t.load);
  }
  const median = (a) => [...a].sort((x, y) => x - y)[Math.floor(a.length / 2)];
  const height = await page.evaluate(() => document.documentElement.scrollHeight);
  // the static files the browser asks the server for again (not kept in its cache)
  await page.goto("about:blank");
  await page.goto(url, { waitUntil: "load" });
  const fetched = await page.evaluate(
    () => performance.getEntriesByType("resource").filter((e) => e.name.includes("/static/") && e.transferSize > 0).length,
  );
  // Key presses from the top until the primary link has the focus (at most 3,000): Tab, and Enter
  // once on a skip link.
  let keys = 0;
  for (; keys < 3000; keys++) {
    const text = await page.evaluate(() => document.activeElement?.textContent?.trim() ?? "");
    if (text === "收工交接" && keys > 0) break;
    await page.keyboard.press(text === "跳到正文" ? "Enter" : "Tab");
  }
  console.log(JSON.stringify({
    height,
    paint: Math.round(median(paints)),
    load: Math.round(median(loads)),
    keys: keys >= 3000 ? null : keys,
    staticRequests: fetched,
  }));
} finally {
  await browser.close();
}
