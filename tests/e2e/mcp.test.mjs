// `threadle mcp` through the official MCP client: the SDK starts the server over stdio, as an
// assistant's host would, and every answer is compared with what the command line gives.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";
import { McpError } from "@modelcontextprotocol/sdk/types.js";
import { bin } from "./harness.mjs";

let work, hub, env, client;

function cli(args, input = "") {
  return spawnSync(bin, [...args, "-hub", hub], { env, input, encoding: "utf8", maxBuffer: 64 << 20 });
}

// The message the command line prints behind its prefix for the same input.
function cliRefusal(args, input = "") {
  const r = cli(args, input);
  assert.equal(r.status, 1, r.stdout);
  assert.match(r.stderr, /^线记 · [^\n]+\n$/);
  return r.stderr.slice("线记 · ".length, -1);
}

async function call(name, args) {
  return client.callTool({ name, arguments: args });
}

function text(result) {
  assert.equal(result.content.length, 1);
  assert.equal(result.content[0].type, "text");
  return result.content[0].text;
}

async function ok(name, args) {
  const r = await call(name, args);
  assert.ok(!r.isError, `${name}: ${r.content?.[0]?.text}`);
  return r;
}

function recordFiles(area, project) {
  const dir = path.join(hub, area, "项目", project);
  return fs.readdirSync(dir, { recursive: true }).filter((f) => f.endsWith(".md") && f !== "项目.md").sort();
}

before(async () => {
  work = fs.mkdtempSync(path.join(os.tmpdir(), "threadle-mcp-"));
  hub = path.join(work, "kestrel", "Hub");
  env = { HOME: work, PATH: process.env.PATH, TZ: "UTC", THREADLE_STATE: path.join(work, "state") };
  const transport = new StdioClientTransport({ command: bin, args: ["mcp", "-hub", hub], env, stderr: "pipe" });
  client = new Client({ name: "threadle-e2e", version: "1.0.0" });
  await client.connect(transport);
});

after(async () => {
  await client?.close();
  if (work) fs.rmSync(work, { recursive: true, force: true });
});

test("the server names itself and offers its tools, resources and prompt", async () => {
  assert.deepEqual(client.getServerVersion(), { name: "threadle", title: "线记", version: "0.1.0" });
  const caps = client.getServerCapabilities();
  for (const c of ["tools", "resources", "prompts"]) assert.ok(caps[c], c);
  assert.match(client.getInstructions(), /save_record/);

  const { tools } = await client.listTools();
  const byName = Object.fromEntries(tools.map((t) => [t.name, t]));
  const readers = ["list_projects", "handoff_brief", "weekly_review", "search_records", "sync_status"];
  const writers = ["create_project", "save_record"];
  assert.deepEqual(Object.keys(byName).sort(), [...readers, ...writers].sort());
  for (const name of readers) assert.equal(byName[name].annotations.readOnlyHint, true, name);
  for (const name of writers) assert.equal(byName[name].annotations.readOnlyHint, false, name);
  for (const t of tools) {
    assert.equal(t.inputSchema.type, "object", t.name);
    assert.match(t.description, /\p{Script=Han}/u, t.name);
  }
  assert.deepEqual(byName.save_record.inputSchema.properties.kind.enum, ["capture", "end", "decide", "review"]);
  assert.deepEqual(byName.save_record.inputSchema.required, ["kind", "area", "project", "title"]);
  assert.match(byName.save_record.description, /不能添加附件/);
  assert.ok(byName.list_projects.outputSchema && byName.save_record.outputSchema);
});

test("projects, records, briefs and the review are the command line's", async () => {
  await ok("create_project", { area: "个人", project: "报告" });
  await ok("create_project", { area: "公司经营", project: "接口", repo: "code/api" });

  const list = await ok("list_projects", {});
  assert.equal(text(list), cli(["list"]).stdout.trimEnd());
  assert.deepEqual(list.structuredContent, {
    projects: [
      { area: "个人", project: "报告", repo: "" },
      { area: "公司经营", project: "接口", repo: "code/api" },
    ],
  });

  const at = { area: "个人", project: "报告" };
  const saved = {};
  for (const [kind, fields] of [
    ["capture", { title: "需求 <原文>", details: "客户要按季度出报表。", sources: "https://example.com/report" }],
    ["decide", { title: "用 SQLite", details: "单机足够。", due: "2030-01-01" }],
    ["end", { title: "报表骨架", details: "季度汇总已通过测试。", next: "加上导出", creds: "env:REPORT_TOKEN" }],
  ]) {
    const r = await ok("save_record", { kind, ...at, ...fields });
    const { id, path: rel } = r.structuredContent;
    assert.match(id, /^\d{8}T\d{6}Z-[0-9a-f]{16}$/);
    assert.equal(text(r), JSON.stringify({ id, path: rel }));
    assert.ok(fs.existsSync(path.join(hub, "个人", "项目", "报告", rel)), rel);
    saved[kind] = r.structuredContent;
  }
  const review = await ok("save_record", { kind: "review", ...at, title: "复盘", details: "够用。", parent: saved.decide.id });
  assert.match(review.structuredContent.path, /^复盘\//);

  // the handoff saved by the assistant is what `threadle continue` now starts from
  const brief = text(await ok("handoff_brief", at));
  assert.equal(brief, cli(["continue", "-project", "报告"]).stdout);
  assert.match(brief, /## 最近交接 · .*\n# 报表骨架\n/);
  assert.equal(text(await ok("weekly_review", {})), cli(["week"]).stdout);
  for (const args of [{ q: "季度 报表" }, { q: "SQLite", area: "个人" }, { q: "季度", project: "接口" }]) {
    const flags = Object.entries(args).flatMap(([k, v]) => [`-${k}`, v]);
    assert.equal(text(await ok("search_records", args)), cli(["search", ...flags]).stdout);
  }
  assert.match(text(await ok("search_records", { q: "季度 报表" })), /^- \d{4}-\d{2}-\d{2} · 交接 · 个人\/报告 · 报表骨架（交接\//);
  const status = text(await ok("sync_status", {}));
  assert.equal(status, cli(["status"]).stdout.trimEnd());
  assert.equal(JSON.parse(status).Error, "同步引擎尚未配置");

  const { resources } = await client.listResources();
  const uri = "threadle://brief/%E4%B8%AA%E4%BA%BA/%E6%8A%A5%E5%91%8A";
  assert.deepEqual(
    resources.map((r) => [r.uri, r.mimeType]),
    [
      [uri, "text/markdown"],
      ["threadle://brief/%E5%85%AC%E5%8F%B8%E7%BB%8F%E8%90%A5/%E6%8E%A5%E5%8F%A3", "text/markdown"],
    ],
  );
  const read = await client.readResource({ uri });
  assert.deepEqual(read.contents, [{ uri, mimeType: "text/markdown", text: brief }]);
  const { resourceTemplates } = await client.listResourceTemplates();
  assert.deepEqual(
    resourceTemplates.map((t) => t.uriTemplate),
    ["threadle://brief/{area}/{project}"],
  );
  await assert.rejects(client.readResource({ uri: "threadle://brief/%E4%B8%AA%E4%BA%BA/nope" }), (e) => e.code === -32002);

  const { prompts } = await client.listPrompts();
  assert.deepEqual(
    prompts.map((p) => [p.name, p.arguments.map((a) => [a.name, a.required])]),
    [["pick_up", [["area", true], ["project", true]]]],
  );
  const prompt = await client.getPrompt({ name: "pick_up", arguments: at });
  assert.equal(prompt.messages.length, 1);
  assert.equal(prompt.messages[0].role, "user");
  assert.equal(prompt.messages[0].content.type, "text");
  assert.ok(prompt.messages[0].content.text.endsWith(brief));
  assert.match(prompt.messages[0].content.text, /下一步[\s\S]*save_record[\s\S]*kind 为 end/);
});

test("refusals are tool errors with the command line's message", async () => {
  await ok("create_project", { area: "个人", project: "拒绝" });
  const at = { area: "个人", project: "拒绝" };
  const handoff = { title: "t", details: "d", next: "n" };
  // [case, tool, arguments, then the command line's arguments and record input, or the message itself]
  const end = (fields) => ["save_record", { kind: "end", ...at, ...fields }, ["end", "-project", "拒绝"], fields];
  const token = "ghp_" + "a".repeat(36);
  const cases = [
    ["bad project name", "save_record", { kind: "end", area: "个人", project: "a/b", ...handoff },
      ["end", "-project", "a/b"], handoff],
    ["area not in the registry", "handoff_brief", { area: "无此", project: "拒绝" },
      ["continue", "-area", "无此", "-project", "拒绝"]],
    ["unknown project", "handoff_brief", { area: "个人", project: "没有" }, ["continue", "-project", "没有"]],
    ["unknown project to save into", "save_record", { kind: "end", area: "个人", project: "没有", ...handoff },
      ["end", "-project", "没有"], handoff],
    ["handoff without next step", ...end({ title: "t", details: "d" })],
    ["missing title", ...end({ details: "d", next: "n" })],
    ["secret-looking title", ...end({ ...handoff, title: token })],
    ["credential value instead of alias", ...end({ ...handoff, creds: "hunter2" })],
    ["field of the wrong type", ...end({ ...handoff, title: 5 })],
    ["argument the schema lacks", ...end({ ...handoff, repo: "x" })],
    ["capture with nothing", "save_record", { kind: "capture", ...at, title: "t" },
      ["capture", "-project", "拒绝"], { title: "t" }],
    ["duplicate project", "create_project", at, ["project", "-project", "拒绝"]],
    ["repository path that climbs out", "create_project", { area: "个人", project: "新", repo: "../x" },
      ["project", "-project", "新", "-repo", "../x"]],
    ["repository inside the hub", "create_project", { area: "个人", project: "新", repo: "Hub/个人/tools" },
      ["project", "-project", "新", "-repo", "Hub/个人/tools"]],
    ["secret-looking project name", "create_project", { area: "个人", project: token },
      ["project", "-project", token]],
    ["secret-looking repository path", "create_project", { area: "个人", project: "新", repo: "code/" + token },
      ["project", "-project", "新", "-repo", "code/" + token]],
    ["unknown kind", "save_record", { kind: "note", ...at, ...handoff }, "未知记录类型"],
    ["argument to a tool that takes none", "list_projects", { x: 1 }, '读取 JSON: json: unknown field "x"'],
    ["name of the wrong type", "handoff_brief", { area: "个人", project: 3 },
      "读取 JSON: json: cannot unmarshal number into field project of type string"],
  ];
  const before = recordFiles("个人", "拒绝");
  for (const [name, tool, args, cliArgs, input] of cases) {
    const want = typeof cliArgs === "string" ? cliArgs : cliRefusal(cliArgs, input ? JSON.stringify(input) : "");
    const r = await call(tool, args);
    assert.equal(r.isError, true, name);
    assert.equal(text(r), want, name);
  }
  assert.deepEqual(recordFiles("个人", "拒绝"), before, "no refusal writes a record");
  assert.ok(!fs.existsSync(path.join(hub, "个人", "项目", "新")), "no refused project is created");
  assert.ok(!fs.existsSync(path.join(hub, "个人", "项目", token)), "no secret-looking project is created");
  await assert.rejects(call("no_such_tool", {}), (e) => e instanceof McpError && e.code === -32602);
});

test("the resource list pages through a hub of many projects", async () => {
  for (let i = 0; i < 130; i++) await ok("create_project", { area: "公司经营", project: `p${String(i).padStart(3, "0")}` });
  const { structuredContent } = await ok("list_projects", {});
  const want = structuredContent.projects.map((p) => `${p.area}/${p.project}`);
  const got = [];
  let cursor;
  let pages = 0;
  do {
    const page = await client.listResources(cursor ? { cursor } : {});
    assert.ok(page.resources.length <= 100);
    got.push(...page.resources.map((r) => r.name));
    cursor = page.nextCursor;
    pages++;
  } while (cursor);
  assert.ok(pages >= 2, `${pages} pages`);
  assert.deepEqual(got, want);
});

test("a brief of more than a megabyte", async () => {
  await ok("create_project", { area: "个人", project: "大" });
  const at = { area: "个人", project: "大" };
  const long = (i) => `第 ${i} 段：迁移缓存到新的集群，核对监控指标与告警阈值。`.repeat(3200);
  for (let i = 0; i < 4; i++) await ok("save_record", { kind: "capture", ...at, title: `资料 ${i}`, details: long(i) });
  await ok("save_record", { kind: "end", ...at, title: "交接", details: long(9), next: "继续" });
  const brief = text(await ok("handoff_brief", at));
  assert.ok(Buffer.byteLength(brief) > 1 << 20, `${Buffer.byteLength(brief)} bytes`);
  assert.equal(brief, cli(["continue", "-project", "大"]).stdout);
  const read = await client.readResource({ uri: "threadle://brief/%E4%B8%AA%E4%BA%BA/%E5%A4%A7" });
  assert.equal(read.contents[0].text, brief);
});
