// The workstation in a real browser: Debian's chromium driven by playwright-core.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { launchBrowser, shots, startServer, stopServer } from "./harness.mjs";

let work, server, base, browser, context, page;
const problems = [];
const failures = [];  // answers of 400 and above

function watch(p) {
  p.on("console", (msg) => {
    if (msg.type() === "error" || msg.type() === "warning")
      problems.push(`${msg.type()}: ${msg.text()} @ ${msg.location().url}`);
  });
  p.on("pageerror", (e) => problems.push(`pageerror: ${e.message}`));
  p.on("response", (r) => {
    if (r.status() >= 400) failures.push(`${r.status()} ${r.request().method()} ${new URL(r.url()).pathname}`);
  });
  p.on("requestfailed", (r) => {
    // Downloads end their request in the page's view, and a navigation cancels what the page it
    // leaves was still loading (net::ERR_ABORTED); nothing else may fail.
    const aborted = r.failure()?.errorText === "net::ERR_ABORTED";
    if (!r.url().includes("/asset?") && !aborted) problems.push(`requestfailed: ${r.url()} ${r.failure()?.errorText}`);
  });
}

before(async () => {
  work = fs.mkdtempSync(path.join(os.tmpdir(), "threadle-e2e-"));
  const env = { ...process.env, HOME: work, THREADLE_STATE: path.join(work, "state"), TZ: "UTC" };
  ({ child: server, base } = await startServer(path.join(work, "hub"), env));
  browser = await launchBrowser();
  context = await browser.newContext({ viewport: { width: 1280, height: 900 }, acceptDownloads: true, locale: "zh-CN" });
  await context.grantPermissions(["clipboard-read", "clipboard-write"], { origin: base });
  page = await context.newPage();
  watch(page);
  fs.mkdirSync(shots, { recursive: true });
});

after(async () => {
  await browser?.close();
  if (server) assert.equal(await stopServer(server), 0, "serve ends cleanly on SIGINT");
  if (work) fs.rmSync(work, { recursive: true, force: true });
});

test("a handoff from an empty hub to the copied brief", async () => {
  await page.goto(base + "/");
  assert.equal(await page.title(), "线记 Threadle · 个人工作站");
  await assert.doesNotReject(page.getByText("创建项目后，从这里切换。").waitFor());

  // Create the project.
  await page.getByLabel("项目名称").fill("报告 一");
  await page.getByRole("button", { name: "创建项目" }).click();
  await page.locator(".notice", { hasText: "已保存到本机资料目录" }).waitFor();
  assert.equal(await page.getByRole("status").first().textContent(), "已保存到本机资料目录");
  assert.equal(await page.locator("main h1").textContent(), "报告 一");
  assert.equal(await page.getByRole("navigation", { name: "项目" }).locator("a.active").count(), 1);

  // Save a handoff with an attachment.
  const file = path.join(work, "笔记 草稿.txt");
  fs.writeFileSync(file, "附件内容 attached\n");
  await page.getByRole("link", { name: "收工交接" }).click();
  await page.getByLabel("标题").fill("收工：第一段");
  await page.getByLabel("已验证的进展").fill("页面能创建项目");
  await page.getByLabel("排除项与原因").fill("不用框架");
  await page.getByLabel("下一步").fill("接着写浏览器测试");
  await page.locator('input[type="file"][name="file"]').setInputFiles(file);
  await page.getByRole("button", { name: "保存记录" }).click();
  await page.locator(".notice", { hasText: "已保存到本机资料目录" }).waitFor();

  // The brief starts from it.
  const next = page.locator("section.next");
  assert.equal(await next.locator("h2").textContent(), "接下来做什么");
  assert.equal(await next.locator(".next-step").textContent(), "接着写浏览器测试");
  assert.equal(await next.locator(".next-title").textContent(), "收工：第一段");
  await page.screenshot({ path: path.join(shots, "workstation-1280.png"), fullPage: true });

  // The look: paper background, the two columns, the green block.
  const look = await page.evaluate(() => {
    const css = (sel, prop) => getComputedStyle(document.querySelector(sel)).getPropertyValue(prop);
    return {
      background: css("body", "background-color"),
      color: css("body", "color"),
      side: document.querySelector(".side").getBoundingClientRect().width,
      main: document.querySelector(".main").getBoundingClientRect().width,
      header: document.querySelector("header").getBoundingClientRect().height,
      next: css(".next", "border-left-color"),
      button: css("#copy", "background-color"),
      fontSize: css("body", "font-size"),
    };
  });
  assert.equal(look.background, "rgb(247, 246, 240)");
  assert.equal(look.color, "rgb(32, 55, 47)");
  assert.equal(look.side, 235);
  assert.ok(look.main <= 940 && look.main > 800, `main column ${look.main}`);
  assert.equal(look.header, 72);
  assert.equal(look.button, "rgb(37, 78, 60)");
  assert.equal(look.fontSize, "16px");

  // Copy for the AI: the clipboard holds the full brief.
  const briefURL = await page.locator("#copy").getAttribute("data-url");
  await page.getByRole("button", { name: "复制给 AI" }).click();
  await page.locator("#copy-state", { hasText: "已复制完整接手简报" }).waitFor();
  const copied = await page.evaluate(() => navigator.clipboard.readText());
  const brief = await (await page.request.get(base + briefURL)).text();
  assert.equal(copied, brief);
  assert.match(copied, /^# 接手线记 · 报告 一\n/);
  assert.match(copied, /接着写浏览器测试/);
  assert.equal(await page.locator("#copy").isEnabled(), true);

  // The attachment downloads under its own name.
  const [download] = await Promise.all([
    page.waitForEvent("download"),
    page.getByRole("link", { name: "下载交接附件" }).click(),
  ]);
  assert.match(download.suggestedFilename(), /^[0-9a-f]{16}-笔记 草稿\.txt$/);
  assert.equal(fs.readFileSync(await download.path(), "utf8"), "附件内容 attached\n");

  // The full brief opens as text.
  await page.getByRole("link", { name: "查看完整简报" }).click();
  assert.equal((await page.locator("body").innerText()).trimEnd(), brief.trimEnd());
  await page.goBack();
});

test("the sidebar's search finds a record and leads to its project", async () => {
  await page.goto(base + "/?view=new");
  const box = page.getByRole("searchbox", { name: "查找记录" });
  await box.fill("浏览器 测试");
  await box.press("Enter");
  await page.waitForURL(/view=search&q=/);
  assert.equal(await page.locator("main h1").textContent(), "查找记录");
  assert.equal(await box.inputValue(), "浏览器 测试");
  const hits = page.locator("ol.hits li");
  assert.equal(await hits.count(), 1);
  assert.match(await hits.locator("small").textContent(), /^\d{4}-\d{2}-\d{2} · 交接 · 个人\/报告 一 · 收工：第一段（交接\/.+\.md）$/);
  await hits.getByRole("link", { name: "收工：第一段" }).click();
  await page.waitForURL(/project=/);
  assert.equal(await page.locator("main h1").textContent(), "报告 一");

  await page.getByRole("searchbox", { name: "查找记录" }).fill("没有的词");
  await page.getByRole("searchbox", { name: "查找记录" }).press("Enter");
  await page.waitForURL(/view=search/);
  await assert.doesNotReject(page.locator("main").getByText("没有找到相关记录").waitFor());
});

test("week and devices views", async () => {
  await page.goto(base + "/");
  await page.getByRole("link", { name: "本周回顾" }).click();
  assert.equal(await page.locator("main h1").textContent(), "本周回顾");
  assert.ok((await page.locator("main pre").textContent()).length > 0);

  await page.getByRole("link", { name: "设备与同步" }).click();
  assert.equal(await page.locator("main h1").textContent(), "设备与同步");
  const current = await page.locator("main section.block").first().textContent();
  assert.match(current, /同步引擎尚未配置。本地工作仍可使用。/);

  // Pairing without a chosen area is refused on the same page.
  await page.getByText("配对另一台工作站").click();
  await page.getByLabel("设备名称").fill("笔记本");
  await page.getByLabel("对方设备 ID").fill("AAAAAAA-BBBBBBB-CCCCCCC-DDDDDDD-EEEEEEE-FFFFFFF-GGGGGGG-HHHHHHH");
  await page.getByRole("button", { name: "保存配对" }).click();
  assert.equal(await page.getByRole("alert").textContent(), "请选择要共享的资料区");
  assert.equal(await page.locator("main h1").textContent(), "设备与同步");
});

test("narrow screens get project chips", async () => {
  await page.setViewportSize({ width: 600, height: 900 });
  await page.goto(base + "/");
  const narrow = await page.evaluate(() => ({
    header: document.querySelector("header").getBoundingClientRect().height,
    heading: getComputedStyle(document.querySelector(".side-head")).display,
    foot: getComputedStyle(document.querySelector(".side-foot")).display,
    list: getComputedStyle(document.querySelector(".projects")).flexDirection,
    wide: document.documentElement.scrollWidth,
  }));
  assert.equal(narrow.header, 58);
  assert.equal(narrow.heading, "none");
  assert.equal(narrow.foot, "none");
  assert.equal(narrow.list, "row");
  assert.ok(narrow.wide <= 600, `page is ${narrow.wide}px wide`);
  await page.screenshot({ path: path.join(shots, "workstation-600.png"), fullPage: true });
});

test("no console, page or security-policy errors", () => {
  // The one failing answer is the refused pairing (status 400 by design). Chromium also probes
  // /favicon.ico by itself when it shows the plain-text brief, which has no icon link; the server
  // has no such route, so that probe gets the router's 404.
  assert.deepEqual(failures, ["400 POST /save"]);
  const expected = (p) => p.startsWith("error: Failed to load resource") && /\/(save|favicon\.ico)$/.test(p);
  assert.deepEqual(problems.filter((p) => !expected(p)), []);
});
