// Every view of the page under axe-core, in both colour schemes, on a wide and a phone-sized screen,
// plus the layout faults axe does not look for.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import { createRequire } from "node:module";
import os from "node:os";
import path from "node:path";
import { bin, launchBrowser, shots, startServer, stopServer } from "./harness.mjs";

const axeSource = createRequire(import.meta.url)("axe-core").source;

let work, server, base, browser;

// A project with one record of each kind (the handoff with an attachment), and a second project so
// the sidebar has an entry that is not the active one.
function seed(hub, env) {
  const run = (args, input) =>
    execFileSync(bin, [...args, "-hub", hub], { env, input, stdio: ["pipe", "pipe", "pipe"] }).toString();
  const at = ["-area", "个人", "-project", "报告 一"];
  run(["project", ...at]);
  run(["project", "-area", "公司经营", "-project", "第二个项目"]);
  const file = path.join(work, "笔记.txt");
  fs.writeFileSync(file, "附件\n");
  const end = { title: "收工：第一段", details: "页面能创建项目", excluded: "不用框架", next: "接着写浏览器测试",
                sources: "https://example.com/a", creds: "env:THREADLE_A11Y_TOKEN" };
  run(["end", ...at, "-file", file], JSON.stringify(end));
  const decided = JSON.parse(run(["decide", ...at], JSON.stringify({ title: "服务器库", details: "线程池", due: "2000-01-01" })));
  run(["review", ...at], JSON.stringify({ title: "复盘服务器库", details: "合适", parent: decided.id }));
  run(["capture", ...at], JSON.stringify({ title: "一份资料", details: "摘录", sources: "https://example.com/b" }));
  // a later handoff, so the earlier one is listed among the older ones
  run(["end", ...at], JSON.stringify({ title: "收工：第二段", details: "页面能保存", next: "写更多测试" }));
}

const project = "/?area=%E4%B8%AA%E4%BA%BA&project=%E6%8A%A5%E5%91%8A+%E4%B8%80";
const views = [
  ["brief", project],
  ["end", project + "&view=end"],
  ["capture", project + "&view=capture"],
  ["decide", project + "&view=decide"],
  ["review", project + "&view=review"],
  ["new", "/?view=new"],
  ["week", project + "&view=week"],
  ["devices", project + "&view=devices"],
  ["search", "/?view=search&q=%E6%9C%8D%E5%8A%A1%E5%99%A8"],
  // one record opened whole at its own address (the search hit's link)
  ["record", async (page) => {
    await page.goto(base + "/?view=search&q=%E6%9C%8D%E5%8A%A1%E5%99%A8");
    await page.locator("ol.hits a").first().click();
    await page.locator("#record-title").waitFor();
  }],
  ["filtered", project + "&filter=%E6%B2%A1%E6%9C%89"],
  // a refused save: the form as sent, the field marked and named
  ["refused", async (page) => {
    await page.goto(base + "/?view=new");
    await page.getByLabel("项目名称").fill("报告 一");
    await page.getByRole("button", { name: "创建项目" }).click();
    await page.locator("main .error").waitFor();
  }],
  // a project that is not there, with a long name
  ["error", project + "x".repeat(70)],
];

before(async () => {
  work = fs.mkdtempSync(path.join(os.tmpdir(), "threadle-a11y-"));
  const env = { ...process.env, HOME: work, THREADLE_STATE: path.join(work, "state"), TZ: "UTC" };
  seed(path.join(work, "hub"), env);
  ({ child: server, base } = await startServer(path.join(work, "hub"), env));
  browser = await launchBrowser();
  fs.mkdirSync(shots, { recursive: true });
});

after(async () => {
  await browser?.close();
  if (server) assert.equal(await stopServer(server), 0, "serve ends cleanly on SIGINT");
  if (work) fs.rmSync(work, { recursive: true, force: true });
});

// What a user would call broken beyond axe's rules: sideways scrolling, an expandable item with no
// disclosure marker, typed text in bold, a field whose border hardly shows.
function layoutFaults() {
  const faults = [];
  if (document.documentElement.scrollWidth > innerWidth)
    faults.push(`page is ${document.documentElement.scrollWidth}px wide`);
  for (const s of document.querySelectorAll("summary")) {
    const style = getComputedStyle(s);
    const before = getComputedStyle(s, "::before");
    const drawn = before.content !== "none" && before.content !== "normal" && parseFloat(before.borderLeftWidth) > 0;
    if (style.display !== "list-item" && !drawn) faults.push(`no disclosure marker: ${s.textContent.trim()}`);
  }
  for (const c of document.querySelectorAll("input:not([type=hidden]), textarea, select"))
    if (Number(getComputedStyle(c).fontWeight) > 400) faults.push(`bold control: ${c.name}`);
  // A field's border must stand out from the field and from the page (3:1), which axe does not check.
  const rgb = (text) => text.match(/[\d.]+/g).slice(0, 3).map(Number);
  const luminance = ([r, g, b]) => {
    const f = (v) => ((v /= 255) <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4);
    return 0.2126 * f(r) + 0.7152 * f(g) + 0.0722 * f(b);
  };
  const contrast = (a, b) => {
    const [x, y] = [luminance(rgb(a)), luminance(rgb(b))].sort((p, q) => q - p);
    return (x + 0.05) / (y + 0.05);
  };
  const page = getComputedStyle(document.body).backgroundColor;
  for (const c of document.querySelectorAll("input[type=text], input[type=search], input[type=date], input:not([type]), textarea, select")) {
    const style = getComputedStyle(c);
    for (const against of [style.backgroundColor, page])
      if (contrast(style.borderTopColor, against) < 3)
        faults.push(`faint border: ${c.name} (${contrast(style.borderTopColor, against).toFixed(2)}:1)`);
  }
  return faults;
}

for (const colorScheme of ["light", "dark"]) {
  for (const width of [1440, 390]) {
    test(`${colorScheme}, ${width}px: no serious accessibility violation and no broken layout`, async () => {
      const context = await browser.newContext({ viewport: { width, height: 900 }, colorScheme, locale: "zh-CN" });
      const page = await context.newPage();
      const found = [];
      try {
        for (const [name, url] of views) {
          if (typeof url === "function") await url(page);
          else await page.goto(base + url);
          // Closed items hide their contents from axe.
          await page.evaluate(() => document.querySelectorAll("details").forEach((d) => (d.open = true)));
          await page.screenshot({ path: path.join(shots, `${name}-${colorScheme}-${width}.png`), fullPage: true });
          await page.evaluate(axeSource);
          const { violations } = await page.evaluate(() => axe.run(document));
          for (const v of violations.filter((v) => v.impact === "serious" || v.impact === "critical"))
            found.push(`${name}: ${v.impact} ${v.id} (${v.help}) at ${v.nodes.map((n) => n.target.join(" ")).join(", ")}`);
          for (const f of await page.evaluate(layoutFaults)) found.push(`${name}: ${f}`);
        }
        assert.equal(await page.locator("main .error").textContent(), "找不到这个项目", "the error view shows its error");
      } finally {
        await context.close();
      }
      assert.deepEqual(found, []);
    });
  }
}

test("a long host name leaves the brand and the device link whole on a phone", async () => {
  const context = await browser.newContext({ viewport: { width: 400, height: 700 } });
  const page = await context.newPage();
  try {
    await page.goto(base + project);
    const box = await page.evaluate(() => {
      document.querySelector(".device .host").textContent = "DESKTOP-7QK2M9F-WORKSTATION-OF-THE-OFFICE";
      const rect = (sel) => document.querySelector(sel).getBoundingClientRect();
      const suffix = document.createRange();
      suffix.selectNodeContents(document.querySelector(".device").lastChild);
      return { brand: rect(".brand"), name: rect(".brand b"), device: rect(".device"), header: rect("header"),
               suffix: suffix.getBoundingClientRect(), wide: document.documentElement.scrollWidth };
    });
    assert.ok(box.wide <= 400, `page is ${box.wide}px wide`);
    assert.ok(box.brand.right <= box.device.left, "brand and device link do not overlap");
    assert.ok(box.device.right <= 400, "the device link ends inside the screen");
    assert.ok(box.suffix.width > 0 && box.suffix.right <= box.device.right, "“／ 设备” is shown whole");
    assert.ok(box.name.height < 40, `"线记" stays on one line (${box.name.height}px)`);
    assert.equal(box.header.height, 58);
  } finally {
    await context.close();
  }
});
