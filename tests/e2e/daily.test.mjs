// The page as a person uses it every day: many tabs, Back and Reload, a refused save, a restart of
// the program, a save pressed twice, leaving with unsaved text, records by their address, a big
// project list, a phone, and the page without its script.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { bin, launchBrowser, shots, startServer, stopServer } from "./harness.mjs";

let work, hub, env, server, base, browser;

const area = "个人";
const name = "报告 一";
const home = "/?area=" + encodeURIComponent(area) + "&project=" + encodeURIComponent(name);

function cli(args, input) {
  return execFileSync(bin, [...args, "-hub", hub], { env, input, stdio: ["pipe", "pipe", "pipe"] }).toString();
}

// The record files of one kind in the project, by their label.
function records(label) {
  const dir = path.join(hub, area, "项目", name, label);
  return fs.existsSync(dir) ? fs.readdirSync(dir).filter((f) => f.endsWith(".md")) : [];
}

before(async () => {
  work = fs.mkdtempSync(path.join(os.tmpdir(), "threadle-e2e-daily-"));
  hub = path.join(work, "hub");
  env = { ...process.env, HOME: work, THREADLE_STATE: path.join(work, "state"), TZ: "UTC" };
  cli(["project", "-area", area, "-project", name]);
  // enough projects that the list is longer than a screen and the phone's chip strip scrolls
  for (let i = 1; i <= 40; i++) cli(["project", "-area", "公司经营", "-project", `客户 ${String(i).padStart(2, "0")}`]);
  ({ child: server, base } = await startServer(hub, env));
  browser = await launchBrowser();
  fs.mkdirSync(shots, { recursive: true });
});

after(async () => {
  await browser?.close();
  if (server) assert.equal(await stopServer(server), 0, "serve ends cleanly on SIGINT");
  if (work) fs.rmSync(work, { recursive: true, force: true });
});

// A context of its own for each test, with the page's errors collected.
async function open(options = {}) {
  const context = await browser.newContext({ viewport: { width: 1440, height: 900 }, locale: "zh-CN", ...options });
  const problems = [];
  context.on("weberror", (e) => problems.push(e.error().message));
  return { context, problems, page: await context.newPage() };
}

// Clicks and waits for the page that the click loads.
async function loads(page, click) {
  await Promise.all([page.waitForEvent("load"), click()]);
}

test("eight tabs of one browser all load, and a click in the first still goes through", async () => {
  const { context, problems } = await open();
  try {
    const pages = await Promise.all(Array.from({ length: 8 }, () => context.newPage()));
    await Promise.all(pages.map((p) => p.goto(base + home, { timeout: 15000 })));
    for (const p of pages) assert.equal(await p.locator("main h1").textContent(), name);
    // each tab hears of a record that arrives, through the one stream of the browser
    cli(["capture", "-area", area, "-project", name], JSON.stringify({ title: "八个标签", details: "到达" }));
    for (const p of pages)
      await p.locator("#arrival span", { hasText: "有新的记录到达：八个标签" }).waitFor({ timeout: 15000 });
    await loads(pages[0], () => pages[0].getByRole("link", { name: "本周回顾" }).first().click());
    assert.equal(await pages[0].locator("main h1").textContent(), "本周回顾");
    assert.deepEqual(problems, []);
  } finally {
    await context.close();
  }
});

// What each refusal keeps: the form as typed, the field marked, named and focused. Fields are
// [label, name, value].
const refusals = [
  {
    name: "a secret in the details",
    view: "capture",
    fill: [["标题", "title", "三段资料"], ["原文或摘录", "details", "第一段\n\n第二段\n\nAKIAABCDEFGHIJKLMNOP"]],
    file: true,
    message: "检测到疑似密钥原值，请用凭据别名代替",
    field: "details",
  },
  {
    name: "a decision without its date",
    view: "decide",
    fill: [["标题", "title", "定个方案"], ["选择、关键假设和依据", "details", "因为\n更快"]],
    // the browser's own check would stop the post first
    unrequire: "due",
    message: "请选择有效复盘日期",
    field: "due",
  },
  {
    name: "a pairing without a valid device",
    view: "devices",
    open: "配对另一台工作站",
    fill: [["设备名称", "name", "笔记本"], ["对方设备 ID", "device", "AAAA"]],
    check: area,
    message: "请输入完整的 Syncthing 设备 ID",
    field: "device",
  },
];

for (const r of refusals) {
  test(`a refused save keeps what was typed: ${r.name}`, async () => {
    const { context, page, problems } = await open();
    try {
      await page.goto(base + home + "&view=" + r.view);
      if (r.open) await page.getByText(r.open).click();
      for (const [label, , value] of r.fill) await page.getByLabel(label, { exact: true }).fill(value);
      if (r.check) await page.getByLabel(r.check, { exact: true }).check();
      if (r.unrequire) await page.locator(`[name="${r.unrequire}"]`).evaluate((el) => (el.required = false));
      if (r.file) {
        fs.writeFileSync(path.join(work, "附件.txt"), "内容\n");
        await page.locator('input[type="file"]').setInputFiles(path.join(work, "附件.txt"));
      }
      await loads(page, () => page.locator("main form button[type=submit]").last().click());
      assert.equal(await page.getByRole("alert").textContent(), r.message);
      for (const [, field, value] of r.fill) assert.equal(await page.locator(`[name="${field}"]`).inputValue(), value, field);
      if (r.check) assert.equal(await page.getByLabel(r.check, { exact: true }).isChecked(), true);
      const field = page.locator(`[name="${r.field}"]`);
      assert.equal(await field.getAttribute("aria-invalid"), "true");
      assert.equal(await field.evaluate((el) => el === document.activeElement), true, "the field has the focus");
      assert.match(await page.locator(".error-field").textContent(), /^请修改：/);
      if (r.file) assert.match(await page.locator("#file-note").textContent(), /“附件.txt”没有保存，请重新选择/);
      await page.screenshot({ path: path.join(shots, `refused-${r.view}.png`) });
      assert.deepEqual(problems, []);
    } finally {
      await context.close();
    }
  });
}

test("too large an attachment is stopped before sending, and the server's answer is the page", async () => {
  const { context, page } = await open();
  const big = path.join(work, "big.bin");
  fs.writeFileSync(big, Buffer.alloc(34 * 1024 * 1024, 1));
  try {
    await page.goto(base + home + "&view=capture");
    await page.getByLabel("标题").fill("大附件");
    await page.getByLabel("原文或摘录").fill("留着的摘录");
    await page.locator('input[type="file"]').setInputFiles(big);
    assert.equal(await page.locator("#file-check").textContent(), "附件最大 32 MiB");
    await page.getByRole("button", { name: "保存记录" }).click();
    assert.match(page.url(), /view=capture$/, "nothing was sent");
    // Without the browser's check the server refuses the body: the same page with the message,
    // and the typed text comes back from the draft.
    await page.locator('input[type="file"]').evaluate((el) => delete el.dataset.max);
    await loads(page, () => page.getByRole("button", { name: "保存记录" }).click());
    assert.equal(await page.getByRole("alert").textContent(), "表单或附件太大");
    assert.equal(await page.locator("main h2").first().textContent(), "收一份资料");
    assert.equal(await page.locator('[name="details"]').inputValue(), "留着的摘录");
    assert.equal(await page.locator('input[type="file"]').getAttribute("aria-invalid"), "true");
    assert.equal(records("资料").filter((f) => fs.readFileSync(path.join(hub, area, "项目", name, "资料", f), "utf8").includes("大附件")).length, 0);
  } finally {
    fs.rmSync(big);
    await context.close();
  }
});

test("a restart of the program: the open form takes the new token and saves", async () => {
  const { context, page, problems } = await open();
  try {
    await page.goto(base + home + "&view=end");
    const before = await page.locator('input[name="token"]').inputValue();
    await page.getByLabel("标题").fill("重启之后");
    await page.getByLabel("已验证的进展").fill("第一段\n\n第二段");
    await page.getByLabel("下一步").fill("接着做");
    const port = Number(new URL(base).port);
    assert.equal(await stopServer(server), 0);
    ({ child: server, base } = await startServer(hub, env, port));
    await page.waitForFunction((old) => document.querySelector('input[name="token"]').value !== old, before, {
      timeout: 20000,
    });
    const count = records("交接").length;
    await loads(page, () => page.getByRole("button", { name: "保存记录" }).click());
    await page.locator(".notice", { hasText: "已保存到本机资料目录" }).waitFor();
    assert.equal(records("交接").length, count + 1);
    assert.equal(await page.locator(".next-step").textContent(), "接着做");
    assert.deepEqual(problems.filter((p) => !p.includes("EventSource")), []);
  } finally {
    await context.close();
  }
});

test("Reload, Back and a stale token lose no typed text", async () => {
  const { context, page } = await open();
  page.on("dialog", (d) => d.accept());
  try {
    await page.goto(base + home + "&view=decide");
    await page.getByLabel("标题").fill("草稿标题");
    await page.getByLabel("选择、关键假设和依据").fill("三段\n\n文字\n\n在这里");
    await page.reload();
    assert.equal(await page.getByLabel("标题").inputValue(), "草稿标题");
    assert.equal(await page.locator('[name="details"]').inputValue(), "三段\n\n文字\n\n在这里");
    // away and Back
    await loads(page, () => page.getByRole("link", { name: "本周回顾" }).first().click());
    await page.goBack();
    assert.equal(await page.getByLabel("标题").inputValue(), "草稿标题");
    // a post the server refuses for its token: the plain 403, and Back brings the text again
    await page.locator('input[name="token"]').evaluate((el) => (el.value = "0".repeat(64)));
    await page.getByLabel("复盘日期").fill("2031-01-02");
    await loads(page, () => page.getByRole("button", { name: "保存记录" }).click());
    assert.equal((await page.locator("body").innerText()).trim(), "请刷新本机页面后重试");
    await page.goBack();
    assert.equal(await page.locator('[name="details"]').inputValue(), "三段\n\n文字\n\n在这里");
    // 取消 lets the draft go
    await loads(page, () => page.getByRole("link", { name: "取消" }).click());
    await page.goto(base + home + "&view=decide");
    assert.equal(await page.getByLabel("标题").inputValue(), "");
  } finally {
    await context.close();
  }
});

test("one save per form: Back and save again, or two presses while sending", async () => {
  const { context, page } = await open();
  try {
    // Back after a save, then save again: the first result, no second record.
    const count = records("交接").length;
    await page.goto(base + home + "&view=end");
    await page.getByLabel("标题").fill("只存一次");
    await page.getByLabel("已验证的进展").fill("做完");
    await page.getByLabel("下一步").fill("下一步");
    await loads(page, () => page.getByRole("button", { name: "保存记录" }).click());
    await page.locator(".notice", { hasText: "已保存到本机资料目录" }).waitFor();
    // the notice leaves the address, so Reload does not announce it again
    assert.doesNotMatch(page.url(), /saved=/);
    await page.reload();
    assert.equal(await page.locator(".notice").count(), 0);
    await page.goBack();
    await page.getByLabel("标题").fill("只存一次");
    await page.getByLabel("已验证的进展").fill("做完");
    await page.getByLabel("下一步").fill("下一步");
    await loads(page, () => page.getByRole("button", { name: "保存记录" }).click());
    assert.equal(records("交接").length, count + 1);

    // Two presses while a slow upload is on its way.
    await page.route("**/save", async (route) => {
      await new Promise((r) => setTimeout(r, 1000));
      await route.continue();
    });
    await page.goto(base + home + "&view=end");
    await page.getByLabel("标题").fill("按两次");
    await page.getByLabel("已验证的进展").fill("做完");
    await page.getByLabel("下一步").fill("下一步");
    await loads(page, () =>
      page.getByRole("button", { name: "保存记录" }).evaluate((b) => {
        b.click();
        b.click();
      }),
    );
    assert.equal(records("交接").length, count + 2);
  } finally {
    await context.close();
  }
});

// A second save of the same text: from a newly loaded form it is a new record; only the very form
// sent again, unchanged, lands on its first result.
const secondSaves = [
  { name: "a new form with the text of an earlier save", back: false, same: true, added: 1 },
  { name: "Back to the saved form, the same text", back: true, same: true, added: 0 },
  { name: "Back to the saved form, changed text", back: true, same: false, added: 1 },
];

for (const c of secondSaves) {
  test(`one save per rendered form: ${c.name}`, async () => {
    const { context, page } = await open();
    const fill = async (next) => {
      await page.getByLabel("标题").fill("站会 " + c.name);
      await page.getByLabel("已验证的进展").fill("今天无阻塞");
      await page.getByLabel("下一步").fill(next);
    };
    try {
      await page.goto(base + home + "&view=end");
      const firstID = await page.locator('input[name="form"]').inputValue();
      await fill("继续");
      await loads(page, () => page.getByRole("button", { name: "保存记录" }).click());
      await page.locator(".notice", { hasText: "已保存到本机资料目录" }).waitFor();
      const count = records("交接").length;
      if (c.back) await page.goBack();
      else {
        await page.goto(base + home);
        await page.goto(base + home + "&view=end");
        assert.notEqual(await page.locator('input[name="form"]').inputValue(), firstID);
      }
      await fill(c.same ? "继续" : "改了下一步");
      await loads(page, () => page.getByRole("button", { name: "保存记录" }).click());
      await page.locator(".notice", { hasText: "已保存到本机资料目录" }).waitFor();
      assert.equal(records("交接").length, count + c.added);
      const next = c.same ? "继续" : "改了下一步";
      assert.equal(await page.locator(".next-step").textContent(), next);
    } finally {
      await context.close();
    }
  });
}

test("after a refused save the corrected text survives Reload, Back and the next keystroke", async () => {
  const { context, page } = await open();
  page.on("dialog", (d) => d.accept());
  try {
    let posted = null;
    page.on("request", (q) => {
      if (q.method() === "POST" && !posted) posted = { body: q.postDataBuffer(), type: q.headers()["content-type"] };
    });
    await page.goto(base + home + "&view=capture");
    await page.getByLabel("标题").fill("带密钥");
    await page.getByLabel("原文或摘录").fill("旧文字 AKIAABCDEFGHIJKLMNOP");
    await loads(page, () => page.getByRole("button", { name: "保存记录" }).click());
    assert.equal(await page.getByRole("alert").textContent(), "检测到疑似密钥原值，请用凭据别名代替");
    await page.getByLabel("原文或摘录").fill("新写的文字，已去掉密钥");
    // Reload sends the refused post again, as a browser does after asking (the driver's own reload
    // would ask with GET): the answer is the same refusal, the form the newer text.
    await page.route("**/save", (route) =>
      route.request().method() === "GET"
        ? route.continue({ method: "POST", postData: posted.body, headers: { ...route.request().headers(), "content-type": posted.type } })
        : route.continue(),
    );
    await page.reload();
    await page.unroute("**/save");
    assert.equal(await page.getByRole("alert").textContent(), "检测到疑似密钥原值，请用凭据别名代替");
    assert.equal(await page.locator('[name="details"]').inputValue(), "新写的文字，已去掉密钥");
    // Back to the form the refused post came from: the newer text, and a key keeps it
    await page.goBack();
    assert.equal(await page.locator('[name="details"]').inputValue(), "新写的文字，已去掉密钥");
    await page.getByLabel("标题").press("End");
    await page.keyboard.type("！");
    await page.goto(base + home + "&view=capture");
    assert.equal(await page.getByLabel("标题").inputValue(), "带密钥！");
    assert.equal(await page.locator('[name="details"]').inputValue(), "新写的文字，已去掉密钥");
    const count = records("资料").length;
    await loads(page, () => page.getByRole("button", { name: "保存记录" }).click());
    await page.locator(".notice", { hasText: "已保存到本机资料目录" }).waitFor();
    assert.equal(records("资料").length, count + 1);
  } finally {
    await context.close();
  }
});

test("a save stopped mid-upload can be pressed again, and saves once", async () => {
  const { context, page } = await open();
  const upload = path.join(work, "上传.bin");
  fs.writeFileSync(upload, Buffer.alloc(2 * 1024 * 1024, 7));
  try {
    const count = records("资料").length;
    await page.goto(base + home + "&view=capture");
    await page.getByLabel("标题").fill("停下再存");
    await page.getByLabel("原文或摘录").fill("上传到一半停下");
    await page.locator('input[type="file"]').setInputFiles(upload);
    // a slow line, so that the upload is still on its way when it is stopped
    const cdp = await context.newCDPSession(page);
    await cdp.send("Network.enable");
    const line = (bytesPerSecond) =>
      cdp.send("Network.emulateNetworkConditions", {
        offline: false,
        latency: 0,
        downloadThroughput: -1,
        uploadThroughput: bytesPerSecond,
      });
    await line(64 * 1024);
    // (the driver cannot look into a page while it is leaving; two presses while sending are above)
    await page.getByRole("button", { name: "保存记录" }).click({ noWaitAfter: true });
    await page.waitForTimeout(1000);
    await cdp.send("Page.stopLoading");
    await page.waitForFunction(() => !document.querySelector("main form[data-draft] button[type=submit]").disabled);
    await line(-1);
    await loads(page, () => page.getByRole("button", { name: "保存记录" }).click());
    await page.locator(".notice", { hasText: "已保存到本机资料目录" }).waitFor();
    assert.equal(records("资料").length, count + 1);
  } finally {
    fs.rmSync(upload);
    await context.close();
  }
});

test("leaving with unsaved text asks first; arrivals add to a notice that moves nothing", async () => {
  const { context, page } = await open();
  try {
    await page.goto(base + home + "&view=capture");
    await page.getByLabel("标题").click();
    await page.keyboard.type("还没保存");
    const dialogs = [];
    page.on("dialog", (d) => {
      dialogs.push(d.type());
      d.dismiss();
    });
    await page.getByRole("link", { name: "本周回顾" }).first().click();
    await page.waitForTimeout(300);
    assert.deepEqual(dialogs, ["beforeunload"]);
    assert.match(page.url(), /view=capture/, "the page stayed");

    const field = await page.getByLabel("标题").boundingBox();
    for (const title of ["甲记录", "乙记录"])
      cli(["capture", "-area", area, "-project", name], JSON.stringify({ title, details: "到达" }));
    await page.locator("#arrival span", { hasText: "有新的记录到达：甲记录、乙记录" }).waitFor({ timeout: 15000 });
    assert.deepEqual(await page.getByLabel("标题").boundingBox(), field, "the form did not move");
    // its reload keeps the draft and asks nothing
    await loads(page, () => page.locator("#arrival a").click());
    assert.deepEqual(dialogs, ["beforeunload"]);
    assert.equal(await page.getByLabel("标题").inputValue(), "还没保存");
    assert.match(page.url(), /view=capture/);
  } finally {
    await context.close();
  }
});

test("every record has an address: search hits, the week's paths and the older handoffs lead to it", async () => {
  const { context, page } = await open();
  try {
    cli(["end", "-area", area, "-project", name], JSON.stringify({ title: "很早的交接", details: "早", next: "早 https://example.com/early" }));
    for (let i = 0; i < 22; i++)
      cli(["end", "-area", area, "-project", name], JSON.stringify({ title: `后来 ${i}`, details: "d", next: "n" }));
    await page.goto(base + "/?view=search&q=" + encodeURIComponent("很早的交接"));
    await loads(page, () => page.locator("ol.hits a").first().click());
    assert.equal(await page.locator("#record-title").textContent(), "很早的交接");
    assert.match(await page.locator("#record pre").textContent(), /## 下一步\n\n早 https:\/\/example.com\/early/);
    assert.equal(await page.locator("main h1").textContent(), name);

    await page.goto(base + home + "&view=week");
    const pathLink = page.locator("main pre a", { hasText: /^交接\// }).last();
    const target = await pathLink.textContent();
    await loads(page, () => pathLink.click());
    assert.equal(await page.locator("#record .path").textContent(), "记录：" + target);

    // the older handoffs, 20 to a page
    await page.goto(base + home);
    const older = page.locator("section", { has: page.locator("h2", { hasText: "更早的交接" }) });
    assert.equal(await older.locator("details").count(), 20);
    await loads(page, () => older.getByRole("link", { name: "更多交接" }).click());
    assert.ok((await older.locator("details").count()) > 20);
    assert.equal(await older.getByText("很早的交接").count(), 1);
  } finally {
    await context.close();
  }
});

test("one record broken by a hand edit: the rest of the project, a warning that names it, every form", async () => {
  const { context, page, problems } = await open();
  try {
    const at = ["-area", area, "-project", "手改过"];
    cli(["project", ...at]);
    cli(["end", ...at], JSON.stringify({ title: "能读的交接", details: "完成", next: "继续下去" }));
    const broken = path.join(hub, area, "项目", "手改过", "交接", "20250306T100000Z-0000000000000002.md");
    fs.writeFileSync(broken, "---\ntitle: [没有闭合\n---\n\n# 手改\n");
    await page.goto(base + "/?area=" + encodeURIComponent(area) + "&project=" + encodeURIComponent("手改过"));
    assert.equal(await page.locator(".next-step").textContent(), "继续下去");
    const warning = page.locator("main .warning");
    assert.equal(await warning.isVisible(), true);
    assert.equal(await warning.textContent(), `无法读取：${area}/项目/手改过/交接/20250306T100000Z-0000000000000002.md`);
    // the warning is in view at the top, and every form is there to save with
    assert.ok((await warning.boundingBox()).y < 300);
    await loads(page, () => page.getByRole("link", { name: "收工交接" }).click());
    assert.equal(await warning.isVisible(), true);
    await page.getByLabel("标题").fill("修好之前也能交接");
    await page.getByLabel("已验证的进展").fill("照常");
    await page.getByLabel("下一步").fill("修那份文件");
    await loads(page, () => page.getByRole("button", { name: "保存记录" }).click());
    assert.equal(await page.locator(".next-step").textContent(), "修那份文件");
    assert.deepEqual(problems, []);
  } finally {
    await context.close();
  }
});

test("a big list: skip link, filter, the open project in view", async () => {
  const { context, page } = await open();
  try {
    const last = "/?area=" + encodeURIComponent("公司经营") + "&project=" + encodeURIComponent("客户 40");
    await page.goto(base + last);
    // the open project is scrolled into view inside the list, and the page itself stays at its top
    const inView = await page.evaluate(() => {
      const a = document.querySelector(".project.active").getBoundingClientRect();
      const nav = document.querySelector(".project-nav").getBoundingClientRect();
      return a.top >= nav.top && a.bottom <= nav.bottom && scrollY === 0;
    });
    assert.equal(inView, true);
    // Tab once reaches the skip link; through it the next Tab is the primary link
    await page.keyboard.press("Tab");
    assert.equal(await page.evaluate(() => document.activeElement.textContent), "跳到正文");
    await page.keyboard.press("Enter");
    await page.keyboard.press("Tab");
    assert.equal(await page.evaluate(() => document.activeElement.textContent), "收工交接");
    // typing narrows the list
    await page.getByRole("searchbox", { name: "筛选项目" }).fill("客户 07");
    assert.deepEqual(await page.locator(".project-nav li:visible").allTextContents(), ["公司经营客户 07"]);
    await page.getByRole("searchbox", { name: "筛选项目" }).fill("公司");
    assert.equal(await page.locator(".project-nav li:visible").count(), 40);
    await page.getByRole("searchbox", { name: "筛选项目" }).fill("没有这个");
    await page.getByText("没有匹配的项目").waitFor();
  } finally {
    await context.close();
  }
});

test("on a phone the chips scroll to the open project, and 创建项目 and 本周回顾 are in every view", async () => {
  const { context, page } = await open({ viewport: { width: 390, height: 800 } });
  try {
    for (const view of ["", "&view=end", "&view=week", "&view=devices", "&view=search&q=x"]) {
      await page.goto(base + "/?area=" + encodeURIComponent("公司经营") + "&project=" + encodeURIComponent("客户 30") + view);
      for (const link of ["＋ 创建项目", "本周回顾"])
        assert.equal(await page.locator(".quick").getByRole("link", { name: link }).isVisible(), true, view + " " + link);
    }
    const chip = await page.locator(".project.active").boundingBox();
    assert.ok(chip.x >= 0 && chip.x + chip.width <= 390, `the active chip is on screen (${chip.x})`);
    await page.screenshot({ path: path.join(shots, "phone-chips.png") });
  } finally {
    await context.close();
  }
});

test("the header and the delivery line say what is the case", async () => {
  const { context, page } = await open();
  try {
    await page.goto(base + home);
    assert.equal(await page.locator(".device .sync-state").textContent(), "仅本地工作");
    assert.equal(await page.locator(".device .dot").getAttribute("class"), "dot local");
    // -no-sync starts no engine, but one already running (the packaged service's) still delivers,
    // so /delivery is asked and its error is shown, not swallowed
    await page.locator("#delivery li", { hasText: "同步引擎尚未配置" }).waitFor();
  } finally {
    await context.close();
  }
});

test("without its script the page still works: filter, save, and a refusal that keeps the text", async () => {
  const { context, page } = await open({ javaScriptEnabled: false });
  try {
    await page.goto(base + home);
    await page.getByRole("searchbox", { name: "筛选项目" }).fill("客户 07");
    await loads(page, () => page.getByRole("searchbox", { name: "筛选项目" }).press("Enter"));
    assert.deepEqual(await page.locator(".project-nav li:visible").allTextContents(), ["公司经营客户 07"]);
    assert.equal(await page.locator("main h1").textContent(), name, "the filter keeps the open project");

    await page.goto(base + home + "&view=capture");
    await page.getByLabel("标题").fill("无脚本");
    await page.getByLabel("来源（每行一项）").fill("https://user:pw@example.com/x");
    await loads(page, () => page.getByRole("button", { name: "保存记录" }).click());
    assert.equal(await page.getByLabel("标题").inputValue(), "无脚本");
    assert.equal(await page.getByLabel("来源（每行一项）").getAttribute("aria-invalid"), "true");
    await page.getByLabel("来源（每行一项）").fill("https://example.com/x");
    await loads(page, () => page.getByRole("button", { name: "保存记录" }).click());
    assert.equal(await page.locator(".notice").textContent(), "已保存到本机资料目录");
  } finally {
    await context.close();
  }
});
