// The page while it stays open: the delivery line follows the engine without a reload, and a record
// that arrives shows its notice. A stand-in engine answers on the engine's own port, so the test
// runs itself again inside a private network namespace (root only), where that port never clashes.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import fs from "node:fs";
import http from "node:http";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { bin, launchBrowser, startServer, stopServer } from "./harness.mjs";

const self = fileURLToPath(import.meta.url);

if (process.env.THREADLE_TEST_NETNS !== "1") {
  test("delivery line and arrivals, in a private network namespace", (t) => {
    if (process.getuid?.() !== 0 || spawnSync("unshare", ["-n", "true"]).status !== 0) {
      t.skip("needs root and network namespaces");
      return;
    }
    const env = { ...process.env, THREADLE_TEST_NETNS: "1", THREADLE_BIN: bin };
    delete env.NODE_TEST_CONTEXT;  // the inner run reports on its own
    const r = spawnSync("unshare", ["-n", "sh", "-c", 'ip link set lo up && exec "$0" "$@"', process.execPath, self], {
      env,
      encoding: "utf8",
      timeout: 240000,
    });
    assert.equal(r.status, 0, r.stdout + r.stderr);
  });
} else {
  const key = "e2e-fake-api-key";
  const me = "AAAAAAA-AAAAAAA";
  const peer = "BBBBBBB-BBBBBBB";
  // What the stand-in engine says of the peer; the test changes it as it goes.
  const peerState = { connected: true, completion: 40, needBytes: 4096 };
  let work, hub, env, engine, server, base, browser, page;
  const problems = [];

  function answer(req, res) {
    const send = (value) => {
      res.writeHead(200, { "Content-Type": "application/json" });
      res.end(JSON.stringify(value));
    };
    if (req.headers["x-api-key"] !== key) {
      res.writeHead(403);
      res.end("CSRF Error\n");
      return;
    }
    const url = new URL(req.url, "http://127.0.0.1");
    const route = `${req.method} ${url.pathname}`;
    if (route === "GET /rest/system/status") return send({ myID: me });
    if (route === "GET /rest/config/folders")
      return send([{ id: "threadle-personal", devices: [{ deviceID: me }, { deviceID: peer }] }]);
    if (route === "GET /rest/config/devices") return send([{ deviceID: peer, name: "乙机" }]);
    if (route === "GET /rest/system/connections") return send({ connections: { [peer]: { connected: peerState.connected } } });
    if (route === "GET /rest/db/completion") return send({ completion: peerState.completion, needBytes: peerState.needBytes });
    if (route === "POST /rest/db/scan") return send({});
    res.writeHead(404);
    res.end("404 page not found\n");
  }

  async function eventually(read, want, what) {
    let got;
    for (let i = 0; i < 100; i++) {
      got = await read();
      if (got === want) return;
      await new Promise((r) => setTimeout(r, 100));
    }
    assert.equal(got, want, what);
  }

  before(async () => {
    work = fs.mkdtempSync(path.join(os.tmpdir(), "threadle-e2e-live-"));
    fs.mkdirSync(path.join(work, "state/sync"), { recursive: true });
    fs.writeFileSync(
      path.join(work, "state/sync/config.xml"),
      `<configuration version="36"><gui enabled="true"><apikey>${key}</apikey></gui></configuration>\n`,
    );
    engine = http.createServer(answer);
    await new Promise((resolve) => engine.listen(17432, "127.0.0.1", resolve));
    env = { ...process.env, HOME: work, THREADLE_STATE: path.join(work, "state"), TZ: "UTC" };
    hub = path.join(work, "hub");
    const made = spawnSync(bin, ["project", "-area", "个人", "-project", "报告", "-hub", hub], { env, encoding: "utf8" });
    assert.equal(made.status, 0, made.stderr);
    ({ child: server, base } = await startServer(hub, env));
    browser = await launchBrowser();
    page = await (await browser.newContext({ locale: "zh-CN" })).newPage();
    page.on("console", (m) => m.type() === "error" && problems.push(m.text()));
    page.on("pageerror", (e) => problems.push(e.message));
  });

  after(async () => {
    await browser?.close();
    if (server) assert.equal(await stopServer(server), 0, "serve ends cleanly with an event stream open");
    await new Promise((resolve) => (engine ? engine.close(resolve) : resolve()));
    if (work) fs.rmSync(work, { recursive: true, force: true });
  });

  test("the delivery line follows the engine and an arriving record shows its notice, without a reload", async () => {
    await page.goto(base + "/?area=" + encodeURIComponent("个人") + "&project=" + encodeURIComponent("报告"));
    // a mark that a reload would wipe out
    await page.evaluate(() => (window.threadleMark = "same page"));
    const line = () => page.locator("#delivery").innerText();
    await eventually(line, "正在送往 乙机 · 40%", "the line while the peer takes the area");

    Object.assign(peerState, { completion: 100, needBytes: 0 });
    await eventually(line, "已送达 乙机", "the line once the peer holds everything");

    Object.assign(peerState, { connected: false, completion: 75, needBytes: 10 });
    await eventually(line, "乙机 未连接", "the line while the peer is away");

    // A handoff saved from the command line arrives on the open page.
    assert.equal(await page.locator("#arrival").isVisible(), false);
    const json = JSON.stringify({ Title: "两机交接", Details: "已验证", Next: "在乙机继续" });
    const saved = spawnSync(bin, ["end", "-area", "个人", "-project", "报告", "-hub", hub], {
      env,
      input: json,
      encoding: "utf8",
    });
    assert.equal(saved.status, 0, saved.stderr);
    await eventually(() => page.locator("#arrival span").innerText(), "有新的记录到达：两机交接", "the arrival notice");
    assert.equal(await page.locator("#arrival").getAttribute("role"), "status");
    assert.equal(await page.evaluate(() => window.threadleMark), "same page", "no reload happened");

    // Its link reloads the brief, which now starts from the new handoff.
    await page.locator("#arrival a").click();
    await page.waitForLoadState("load");
    assert.equal(await page.evaluate(() => window.threadleMark), undefined);
    assert.equal(await page.locator(".next-title").innerText(), "两机交接");
    assert.deepEqual(problems, []);
  });
}
