// `threadle mcp` through the official MCP client: the SDK starts the server over stdio, as an
// assistant's host would, and every answer is compared with what the command line gives.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { spawn, spawnSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";
import { EmptyResultSchema, LoggingMessageNotificationSchema, McpError } from "@modelcontextprotocol/sdk/types.js";
import { bin } from "./harness.mjs";

let work, hub, env, client;
const AREAS = "个人、公司经营、合作-数字人、合作-Windows量化";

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
  assert.equal(result.content.length, 1, JSON.stringify(result.content));
  assert.equal(result.content[0].type, "text");
  return result.content[0].text;
}

async function ok(name, args) {
  const r = await call(name, args);
  assert.ok(!r.isError, `${name}: ${r.content?.[0]?.text}`);
  return r;
}

async function refused(name, args) {
  const r = await call(name, args);
  assert.equal(r.isError, true, `${name} ${JSON.stringify(args)}: ${r.content?.[0]?.text}`);
  return text(r);
}

// Every page of a paged tool, following nextCursor: the pages' texts and their structures.
async function pages(name, args) {
  const got = [];
  let cursor;
  do {
    const r = await ok(name, { ...args, ...(cursor ? { cursor } : {}) });
    assert.equal(r.content[0].text, r.structuredContent.text ?? r.content[0].text);
    cursor = r.structuredContent.nextCursor;
    // a cut page says so, with the cursor to go on
    if (cursor) assert.match(r.content[1].text, new RegExp(`^（未完：.*cursor 设为 ${cursor}）$`));
    else assert.equal(r.content.length, 1);
    got.push(r);
  } while (cursor);
  return got;
}

function recordFiles(area, project) {
  const dir = path.join(hub, area, "项目", project);
  return fs.readdirSync(dir, { recursive: true }).filter((f) => f.endsWith(".md") && f !== "项目.md").sort();
}

function connect(extraEnv = {}, command = bin, args = ["mcp", "-hub", hub]) {
  const transport = new StdioClientTransport({ command, args, env: { ...env, ...extraEnv }, stderr: "pipe" });
  const c = new Client({ name: "threadle-e2e", version: "1.0.0" });
  return c.connect(transport).then(() => c);
}

before(async () => {
  work = fs.mkdtempSync(path.join(os.tmpdir(), "threadle-mcp-"));
  hub = path.join(work, "kestrel", "Hub");
  env = { HOME: work, PATH: process.env.PATH, TZ: "UTC", THREADLE_STATE: path.join(work, "state") };
  assert.equal(cli(["init"]).status, 0);
  client = await connect();
});

after(async () => {
  await client?.close();
  if (work) fs.rmSync(work, { recursive: true, force: true });
});

test("the server names itself and offers its tools, resources and prompt", async () => {
  assert.deepEqual(client.getServerVersion(), { name: "threadle", title: "线记", version: "0.1.0" });
  const caps = client.getServerCapabilities();
  for (const c of ["tools", "resources", "prompts", "logging", "completions"]) assert.ok(caps[c], c);
  assert.match(client.getInstructions(), /save_record/);

  const { tools } = await client.listTools();
  const byName = Object.fromEntries(tools.map((t) => [t.name, t]));
  const readers = ["list_projects", "list_areas", "recent_activity", "handoff_brief", "read_record", "weekly_review",
    "search_records", "sync_status"];
  const writers = ["create_project", "save_record"];
  assert.deepEqual(Object.keys(byName).sort(), [...readers, ...writers].sort());
  for (const name of readers) assert.equal(byName[name].annotations.readOnlyHint, true, name);
  for (const name of writers) assert.equal(byName[name].annotations.readOnlyHint, false, name);
  for (const t of tools) {
    assert.equal(t.inputSchema.type, "object", t.name);
    assert.equal(t.outputSchema?.type, "object", t.name);
    assert.match(t.description, /\p{Script=Han}/u, t.name);
    assert.match(t.title, /\p{Script=Han}/u, t.name);
  }
  for (const name of ["list_projects", "recent_activity", "handoff_brief", "read_record", "weekly_review"])
    assert.ok(byName[name].inputSchema.properties.limit && byName[name].inputSchema.properties.cursor, name);
  assert.deepEqual(byName.save_record.inputSchema.properties.kind.enum, ["capture", "end", "decide", "review"]);
  assert.deepEqual(byName.save_record.inputSchema.required, ["kind", "area", "project", "title"]);
  assert.match(byName.save_record.description, /不能添加附件/);
});

test("projects, records, briefs and the review are the command line's, as text and as structure", async () => {
  await ok("create_project", { area: "个人", project: "报告" });
  const created = await ok("create_project", { area: "公司经营", project: "接口", repo: "code/api" });
  assert.deepEqual(created.structuredContent, { area: "公司经营", project: "接口", repo: "code/api" });

  // the listing of `threadle list`, with the same field names in its text and its structure
  const list = await ok("list_projects", {});
  assert.deepEqual(JSON.parse(text(list)), list.structuredContent);
  assert.deepEqual(
    list.structuredContent.projects,
    JSON.parse(cli(["list"]).stdout).map((p) => ({ area: p.Area, project: p.Project, repo: p.Repo })),
  );
  const areas = await ok("list_areas", {});
  assert.deepEqual(JSON.parse(text(areas)), areas.structuredContent);
  assert.deepEqual(areas.structuredContent.areas.slice(0, 2), [{ area: "个人", projects: 1 }, { area: "公司经营", projects: 1 }]);

  const at = { area: "个人", project: "报告" };
  const saved = {};
  for (const [kind, fields] of [
    ["capture", { title: "需求 <原文>", details: "客户要按季度出报表。", sources: "https://example.com/report" }],
    ["decide", { title: "用 SQLite", details: "单机足够。", due: "2030-01-01" }],
    // lists of sources and credentials stand for their lines
    ["end", { title: "报表骨架", details: "季度汇总已通过测试。", next: "加上导出", creds: ["env:REPORT_TOKEN", "env:B"],
      sources: ["https://example.com/a", "资料/b.md"] }],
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
  const handoff = await ok("read_record", { ...at, path: saved.end.path });
  assert.deepEqual(handoff.structuredContent.frontMatter.credentials, ["env:REPORT_TOKEN", "env:B"]);
  assert.deepEqual(handoff.structuredContent.frontMatter.sources, ["https://example.com/a", "资料/b.md"]);
  assert.equal(text(handoff), fs.readFileSync(path.join(hub, "个人", "项目", "报告", saved.end.path), "utf8"));

  // the handoff saved by the assistant is what `threadle continue` now starts from
  const briefed = await ok("handoff_brief", at);
  const brief = text(briefed);
  assert.equal(brief, cli(["continue", "-project", "报告"]).stdout);
  assert.deepEqual(briefed.structuredContent, { ...at, text: brief });
  assert.match(brief, /## 最近交接 · .*\n# 报表骨架\n/);
  const week = await ok("weekly_review", {});
  assert.equal(text(week), cli(["week"]).stdout);
  assert.deepEqual(week.structuredContent, { text: text(week) });
  for (const args of [{ q: "季度 报表" }, { q: "SQLite", area: "个人" }, { q: "季度", project: "接口" }]) {
    const flags = Object.entries(args).flatMap(([k, v]) => [`-${k}`, v]);
    const r = await ok("search_records", args);
    assert.equal(text(r), cli(["search", ...flags]).stdout);
    assert.equal(r.structuredContent.hits.length, text(r) === "没有找到相关记录\n" ? 0 : text(r).split("\n").length - 1);
  }
  // each hit gives the path read_record takes
  const found = await ok("search_records", { q: "季度 报表" });
  assert.match(text(found), /^- \d{4}-\d{2}-\d{2} · 交接 · 个人\/报告 · 报表骨架（交接\//);
  for (const hit of found.structuredContent.hits) {
    assert.ok(text(found).includes(`${hit.area}/${hit.project} · ${hit.title}（${hit.path}）`), hit.path);
    const r = await ok("read_record", { area: hit.area, project: hit.project, path: hit.path });
    assert.equal(text(r), fs.readFileSync(path.join(hub, hit.area, "项目", hit.project, hit.path), "utf8"));
    assert.equal(r.structuredContent.frontMatter.title, hit.title);
    assert.equal(r.structuredContent.frontMatter.created, hit.created);
  }
  const status = await ok("sync_status", {});
  assert.equal(text(status), cli(["status"]).stdout.trimEnd());
  assert.deepEqual(JSON.parse(text(status)), status.structuredContent);
  assert.equal(status.structuredContent.Error, "同步引擎尚未配置");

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

test("refusals are tool errors with the command line's message, naming the areas where that helps", async () => {
  await ok("create_project", { area: "个人", project: "拒绝" });
  const at = { area: "个人", project: "拒绝" };
  const handoff = { title: "t", details: "d", next: "n" };
  const areas = `\n可用的主体：${AREAS}`;
  // [case, tool, arguments, then the command line's arguments and record input, or the message itself]
  const end = (fields) => ["save_record", { kind: "end", ...at, ...fields }, ["end", "-project", "拒绝"], fields];
  const token = "ghp_" + "a".repeat(36);
  const cases = [
    ["bad project name", "save_record", { kind: "end", area: "个人", project: "a/b", ...handoff },
      ["end", "-project", "a/b"], handoff],
    ["unknown project", "handoff_brief", { area: "个人", project: "没有" }, ["continue", "-project", "没有"]],
    ["unknown project to save into", "save_record", { kind: "end", area: "个人", project: "没有", ...handoff },
      ["end", "-project", "没有"], handoff],
    ["unknown project to search", "search_records", { q: "x", area: "个人", project: "没有" },
      ["search", "-q", "x", "-area", "个人", "-project", "没有"]],
    ["unknown project to search anywhere", "search_records", { q: "x", project: "没有" },
      ["search", "-q", "x", "-project", "没有"]],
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
    ["argument to a tool that takes none", "list_areas", { x: 1 }, '读取 JSON: json: unknown field "x"'],
    ["name of the wrong type", "handoff_brief", { area: "个人", project: 3 },
      "读取 JSON: json: cannot unmarshal number into field project of type string"],
    ["list item of the wrong type", "save_record", { kind: "end", ...at, ...handoff, sources: ["a", 1] },
      "读取 JSON: json: cannot unmarshal array into field Input.Sources of type string"],
    ["limit out of range", "weekly_review", { limit: 10 }, "limit 须为 1000 到 1000000 之间的整数（每页字数）"],
    ["days out of range", "recent_activity", { days: 0 }, "days 须为 1 到 3660 之间的整数"],
    // a missing argument or an unknown area names the areas there are
    ["area not in the registry", "handoff_brief", { area: "无此", project: "拒绝" },
      cliRefusal(["continue", "-area", "无此", "-project", "拒绝"]) + areas],
    ["area not in the registry to search", "search_records", { q: "x", area: "无此" },
      cliRefusal(["search", "-q", "x", "-area", "无此"]) + areas],
    ["area not in the registry to save into", "save_record", { kind: "end", area: "无此", project: "拒绝", ...handoff },
      cliRefusal(["end", "-area", "无此", "-project", "拒绝"], JSON.stringify(handoff)) + areas],
    ["area not in the registry for a project", "create_project", { area: "无此", project: "x" },
      cliRefusal(["project", "-area", "无此", "-project", "x"]) + areas],
    ["area missing", "handoff_brief", { project: "拒绝" }, "缺少参数：area" + areas],
    ["project missing", "read_record", { area: "个人", path: "交接/x.md" }, "缺少参数：project" + areas],
    ["kind missing", "save_record", { ...at, ...handoff }, "缺少参数：kind" + areas],
    ["query missing", "search_records", { area: "个人" }, "请用 q 填写要查找的内容" + areas],
  ];
  const before = recordFiles("个人", "拒绝");
  for (const [name, tool, args, cliArgs, input] of cases) {
    const want = typeof cliArgs === "string" ? cliArgs : cliRefusal(cliArgs, input ? JSON.stringify(input) : "");
    assert.equal(await refused(tool, args), want, name);
  }
  assert.equal(cliRefusal(["search", "-q", "x", "-project", "没有"]), "没有名为“没有”的项目");
  assert.deepEqual(recordFiles("个人", "拒绝"), before, "no refusal writes a record");
  assert.ok(!fs.existsSync(path.join(hub, "个人", "项目", "新")), "no refused project is created");
  assert.ok(!fs.existsSync(path.join(hub, "个人", "项目", token)), "no secret-looking project is created");
  await assert.rejects(call("no_such_tool", {}), (e) => e instanceof McpError && e.code === -32602);
});

test("read_record reads records only, from their project", async () => {
  await ok("create_project", { area: "个人", project: "读" });
  const at = { area: "个人", project: "读" };
  const { path: rel } = (await ok("save_record", { kind: "capture", ...at, title: "资料", details: "正文" })).structuredContent;
  const dir = path.join(hub, "个人", "项目", "读");
  fs.mkdirSync(path.join(dir, "交接"), { recursive: true });
  fs.writeFileSync(path.join(dir, "交接", "wrong.md"), fs.readFileSync(path.join(dir, rel)));
  fs.symlinkSync("/etc/passwd", path.join(dir, "交接", "out.md"));
  const pathRule = "记录路径须为类型文件夹加文件名，如 交接/20250301T080000Z-0123456789abcdef.md，与 search_records 和接手简报给出的相同";
  for (const [bad, want] of [
    ["项目.md", pathRule],
    ["../报告/项目.md", pathRule],
    ["资料/../项目.md", pathRule],
    ["/etc/passwd", pathRule],
    ["其他/x.md", pathRule],
    ["资料/x.txt", pathRule],
    ["资料\\x.md", pathRule],
    ["资料/none.md", "个人/项目/读/资料/none.md: No such file or directory"],
    ["交接/out.md", "个人/项目/读/交接/out.md: not a regular file"],
    ["交接/wrong.md", "个人/项目/读/交接/wrong.md 的记录类型或编号不正确"],
  ]) assert.equal(await refused("read_record", { ...at, path: bad }), want, bad);
  assert.equal(text(await ok("read_record", { ...at, path: rel })), fs.readFileSync(path.join(dir, rel), "utf8"));
  fs.rmSync(dir, { recursive: true });
});

test("recent activity lists the projects worked on lately, newest first, with their handoff", async () => {
  const mine = path.join(work, "recent", "Hub");
  fs.mkdirSync(path.dirname(mine), { recursive: true });
  const run = (args, input = "") => spawnSync(bin, [...args, "-hub", mine], { env, input, encoding: "utf8" });
  assert.equal(run(["init"]).status, 0);
  for (const p of ["旧", "甲", "乙"]) assert.equal(run(["project", "-project", p]).status, 0);
  // a record of long ago, written as sync would bring it
  const old = "20200101T000000Z-0000000000000001";
  fs.mkdirSync(path.join(mine, "个人", "项目", "旧", "交接"));
  fs.writeFileSync(path.join(mine, "个人", "项目", "旧", "交接", `${old}.md`),
    `---\nid: ${old}\nkind: end\ncreated: 2020-01-01T00:00:00Z\ntitle: 很久以前\n---\n\n# 很久以前\n\n## 下一步\n\n没人记得\n`);
  const handoff = JSON.stringify({ title: "甲的交接", details: "做完了一半。", next: "做另一半\n再检查" });
  assert.equal(run(["end", "-project", "甲"], handoff).status, 0);
  assert.equal(run(["capture", "-project", "乙"], JSON.stringify({ title: "乙的资料", details: "x" })).status, 0);
  const c = await connect({}, bin, ["mcp", "-hub", mine]);
  try {
    const r = await c.callTool({ name: "recent_activity", arguments: {} });
    assert.ok(!r.isError, r.content[0].text);
    const s = r.structuredContent;
    assert.equal(s.days, 7);
    assert.deepEqual(s.projects.map((p) => p.project), ["乙", "甲"]);
    assert.equal(s.projects[0].handoff, null);
    assert.equal(s.projects[1].handoff.title, "甲的交接");
    assert.equal(s.projects[1].handoff.next, "做另一半\n再检查");
    assert.equal(s.projects[1].records, 1);
    const t = r.content[0].text;
    assert.match(t, new RegExp(`^# 最近 7 天的项目 · ${s.from} 至 ${s.to}\n\n## 个人 / 乙\n最近记录：.* · 最近 7 天 1 条\n尚无交接记录。\n\n## 个人 / 甲\n`));
    assert.match(t, /最近交接：.* · 甲的交接（交接\/\d{8}T\d{6}Z-[0-9a-f]{16}\.md）\n下一步：做另一半\n再检查\n$/);
    // looking further back finds the old one too, its handoff read the same way
    const all = await c.callTool({ name: "recent_activity", arguments: { days: 3660 } });
    assert.deepEqual(all.structuredContent.projects.map((p) => p.project), ["乙", "甲", "旧"]);
    assert.equal(all.structuredContent.projects[2].handoff.next, "没人记得");
  } finally {
    await c.close();
  }
});

test("long outputs come in pages that add up to the whole", async () => {
  await ok("create_project", { area: "个人", project: "大" });
  const at = { area: "个人", project: "大" };
  // enough lines for the weekly review to need pages of its own
  for (let i = 0; i < 20; i++)
    await ok("save_record", { kind: "capture", ...at, title: `${i} ${"周".repeat(140)}`, details: "x" });
  const long = (i) => `第 ${i} 段：迁移缓存到新的集群，核对监控指标与告警阈值。\n`.repeat(3200);
  for (let i = 0; i < 4; i++) await ok("save_record", { kind: "capture", ...at, title: `资料 ${i}`, details: long(i) });
  const saved = await ok("save_record", { kind: "end", ...at, title: "交接", details: long(9), next: "继续" });

  // a brief of more than a megabyte, at the default limit
  const whole = cli(["continue", "-project", "大"]).stdout;
  assert.ok(Buffer.byteLength(whole) > 1 << 20, `${Buffer.byteLength(whole)} bytes`);
  const briefPages = await pages("handoff_brief", at);
  assert.ok(briefPages.length > 10, `${briefPages.length} pages`);
  for (const p of briefPages) assert.ok([...p.content[0].text].length <= 20000);
  assert.equal(briefPages.map((p) => p.content[0].text).join(""), whole);
  // the resource is the brief whole
  const read = await client.readResource({ uri: "threadle://brief/%E4%B8%AA%E4%BA%BA/%E5%A4%A7" });
  assert.equal(read.contents[0].text, whole);

  for (const [name, args, want] of [
    ["weekly_review", { limit: 1000 }, cli(["week"]).stdout],
    ["read_record", { ...at, path: saved.structuredContent.path, limit: 50000 },
      fs.readFileSync(path.join(hub, "个人", "项目", "大", saved.structuredContent.path), "utf8")],
  ]) {
    const got = await pages(name, args);
    assert.ok(got.length > 1, name);
    for (const p of got) assert.ok([...p.content[0].text].length <= args.limit, name);
    assert.equal(got.map((p) => p.content[0].text).join(""), want, name);
  }

  // lists come in whole items
  for (let i = 0; i < 40; i++) await ok("create_project", { area: "公司经营", project: `p${String(i).padStart(3, "0")}` });
  const listed = await pages("list_projects", { limit: 1000 });
  assert.ok(listed.length > 1);
  assert.deepEqual(listed.flatMap((p) => p.structuredContent.projects), (await ok("list_projects", {})).structuredContent.projects);

  // a cursor serves only the content it was cut from
  const first = await ok("handoff_brief", at);
  const stale = "cursor 无效或内容已有变化，请不带 cursor 从第一页重新读取";
  assert.equal(await refused("weekly_review", { cursor: first.structuredContent.nextCursor }), stale);
  assert.equal(await refused("handoff_brief", { ...at, cursor: "t99.0000" }), stale);
});

test("the resource list pages through a hub of many projects", async () => {
  for (let i = 0; i < 130; i++) await ok("create_project", { area: "合作-数字人", project: `r${String(i).padStart(3, "0")}` });
  const { structuredContent } = await ok("list_projects", { limit: 1000000 });
  const want = structuredContent.projects.map((p) => `${p.area}/${p.project}`);
  const got = [];
  let cursor;
  let count = 0;
  do {
    const page = await client.listResources(cursor ? { cursor } : {});
    assert.ok(page.resources.length <= 100);
    got.push(...page.resources.map((r) => r.name));
    cursor = page.nextCursor;
    count++;
  } while (cursor);
  assert.ok(count >= 2, `${count} pages`);
  assert.deepEqual(got, want);
});

test("a line the server cannot read is answered with its id, and a lone surrogate reads as U+FFFD", async () => {
  const ping = (params) => client.request({ method: "ping", params }, EmptyResultSchema, { timeout: 20000 });
  let nested = {};
  for (let i = 0; i < 70; i++) nested = { n: nested };
  // the client writes the id after everything else, so the server reads it at the line's end
  for (const [name, params, cause] of [
    ["over-long", { pad: "y".repeat(17 << 20) }, "读取 JSON: 消息超过 16 MiB"],
    ["nested too deep", nested, "读取 JSON: 嵌套超过 64 层"],
    ["too many values", { x: Array(150000).fill({}) }, "读取 JSON: 消息中的值超过 100000 个"],
  ]) await assert.rejects(ping(params), (e) => e instanceof McpError && e.code === -32700 && e.message.includes(cause), name);
  // JavaScript cuts a string inside an emoji as it likes, and JSON.stringify escapes the half
  assert.deepEqual(await ping({ t: "😀".slice(0, 1) }), {});
  await ok("create_project", { area: "个人", project: "表情" });
  const r = await ok("save_record", { kind: "capture", area: "个人", project: "表情", title: `半个${"😀".slice(0, 1)}`, details: "x" });
  const read = await ok("read_record", { area: "个人", project: "表情", path: r.structuredContent.path });
  assert.equal(read.structuredContent.frontMatter.title, "半个\ufffd");
});

test("an area added while the session runs is seen at once", async () => {
  assert.equal(cli(["init", "-areas", "新区"]).status, 0);
  const { structuredContent } = await ok("list_areas", {});
  assert.ok(structuredContent.areas.some((a) => a.area === "新区"));
  await ok("create_project", { area: "新区", project: "刚建" });
  assert.ok((await ok("list_projects", {})).structuredContent.projects.some((p) => p.area === "新区"));
  const done = await client.complete({ ref: { type: "ref/prompt", name: "pick_up" }, argument: { name: "area", value: "新" } });
  assert.deepEqual(done.completion.values, ["新区"]);
});

test("a mistyped hub fails at start, naming the path, and no hub is made", () => {
  for (const wrong of [path.join(work, "kestrel", "Hbu"), path.join(work, "kestrel")]) {
    const r = spawnSync(bin, ["mcp", "-hub", wrong], { env, input: "", encoding: "utf8" });
    assert.equal(r.status, 1, wrong);
    assert.equal(r.stdout, "");
    assert.equal(r.stderr, `线记 · 找不到资料目录：${wrong}（请检查 -hub，或先运行 threadle init）\n`);
  }
  assert.ok(!fs.existsSync(path.join(work, "kestrel", "Hbu")));
});

test("completion offers the areas and projects of the prompt and the resource template", async () => {
  await ok("create_project", { area: "个人", project: "周报" });
  await ok("create_project", { area: "公司经营", project: "周会" });
  const complete = (ref, name, value, context) =>
    client.complete({ ref, argument: { name, value }, ...(context ? { context: { arguments: context } } : {}) });
  const prompt = { type: "ref/prompt", name: "pick_up" };
  const template = { type: "ref/resource", uri: "threadle://brief/{area}/{project}" };
  for (const [ref, name, value, context, want] of [
    [prompt, "area", "公", null, ["公司经营"]],
    [template, "area", "合作", null, ["合作-数字人", "合作-Windows量化"]],
    [template, "area", "windows", null, ["合作-Windows量化"]],
    [prompt, "project", "周", null, ["周报", "周会"]],
    [prompt, "project", "周", { area: "公司经营" }, ["周会"]],
    [template, "project", "报", { area: "个人" }, ["报告", "周报"]],
    [prompt, "other", "", null, []],
  ]) {
    const r = await complete(ref, name, value, context);
    assert.deepEqual(r.completion.values, want, `${name} ${value}`);
    assert.equal(r.completion.total, want.length);
    assert.equal(r.completion.hasMore, false);
  }
  await assert.rejects(complete({ type: "ref/prompt", name: "nope" }, "area", ""), (e) => e.code === -32602);
});

test("log messages tell what the server did, once the client asks for them", async () => {
  const got = [];
  client.setNotificationHandler(LoggingMessageNotificationSchema, (n) => got.push(n.params));
  await ok("create_project", { area: "个人", project: "日志" });
  assert.deepEqual(got, [], "nothing before a level is set");
  await client.setLoggingLevel("info");
  const r = await ok("save_record", { kind: "capture", area: "个人", project: "日志", title: "t", details: "d" });
  await refused("save_record", { kind: "end", area: "个人", project: "日志", title: "t" });
  await client.setLoggingLevel("warning");
  await ok("save_record", { kind: "capture", area: "个人", project: "日志", title: "t2", details: "d" });
  assert.deepEqual(got, [
    { level: "info", logger: "threadle", data: `已保存资料：个人 / 日志 · ${r.structuredContent.path}` },
    { level: "warning", logger: "threadle", data: "save_record 未执行：交接需要已验证的进展和下一步" },
  ]);
});

// A session over the SDK's raw transport, for what the client itself would not send.
async function rawSession(extraEnv = {}) {
  const transport = new StdioClientTransport({ command: bin, args: ["mcp", "-hub", hub], env: { ...env, ...extraEnv }, stderr: "pipe" });
  const waiting = new Map();
  transport.onmessage = (m) => waiting.get(m.id)?.(m);
  await transport.start();
  let next = 1;
  const request = (method, params) =>
    new Promise((resolve) => {
      const id = next++;
      waiting.set(id, resolve);
      transport.send({ jsonrpc: "2.0", id, method, ...(params ? { params } : {}) });
    });
  return { request, close: () => transport.close() };
}

test("older clients get their own revision, without what it does not have", async () => {
  for (const version of ["2025-03-26", "2024-11-05"]) {
    const s = await rawSession();
    try {
      const init = await s.request("initialize", { protocolVersion: version, capabilities: {}, clientInfo: { name: "old", version: "1" } });
      assert.equal(init.result.protocolVersion, version);
      assert.deepEqual(init.result.serverInfo, { name: "threadle", version: "0.1.0" });
      assert.equal("completions" in init.result.capabilities, version === "2025-03-26", version);
      const { tools } = (await s.request("tools/list")).result;
      for (const t of tools) {
        assert.ok(!("title" in t) && !("outputSchema" in t), `${version} ${t.name}`);
        // annotations came with 2025-03-26
        assert.equal("annotations" in t, version === "2025-03-26", `${version} ${t.name}`);
      }
      const listed = (await s.request("tools/call", { name: "list_projects", arguments: {} })).result;
      assert.ok(!("structuredContent" in listed));
      assert.ok(JSON.parse(listed.content[0].text).projects.length > 0);
      const { resources } = (await s.request("resources/list")).result;
      assert.ok(resources.length > 0 && resources.every((r) => !("title" in r)));
      assert.ok((await s.request("prompts/list")).result.prompts.every((p) => !("title" in p)));
    } finally {
      await s.close();
    }
  }
});

test("closed output ends the server with its own write error", async () => {
  const child = spawn(bin, ["mcp", "-hub", hub], { env, stdio: ["pipe", "pipe", "pipe"] });
  let err = "";
  child.stderr.on("data", (d) => (err += d));
  child.stdout.destroy();
  const ended = new Promise((resolve) => child.once("exit", (code, signal) => resolve({ code, signal })));
  // standard input stays open: the failed write alone ends it
  child.stdin.write(JSON.stringify({ jsonrpc: "2.0", id: 1, method: "ping" }) + "\n");
  assert.deepEqual(await ended, { code: 1, signal: null });
  assert.equal(err, "线记 · write stdout: Broken pipe\n");
  child.stdin.destroy();
});

// Needs root and network namespaces, as the tests with the real engine do.
function privateNetwork() {
  return process.getuid?.() === 0 && spawnSync("unshare", ["-n", "true"]).status === 0;
}

test("a hung engine holds only its own call", { skip: !privateNetwork() && "needs root and network namespaces" }, async () => {
  // Inside a network namespace of its own, something takes the engine's port and never answers.
  fs.mkdirSync(path.join(work, "state", "sync"), { recursive: true });
  fs.writeFileSync(path.join(work, "state", "sync", "config.xml"), "<configuration><gui><apikey>k</apikey></gui></configuration>");
  const listener = [
    "const fs = require('fs'), net = require('net');",
    "const parent = process.ppid, held = [];",
    "net.createServer((c) => held.push(c)).listen(17432, '127.0.0.1', () => fs.writeFileSync(process.env.READY, ''));",
    "setInterval(() => process.ppid !== parent && process.exit(0), 200);",
  ].join("\n");
  const ready = path.join(work, "listening");
  // the listener is this shell's child, so it sees the server (the same process) end
  const script = `ip link set lo up || exit 1
"$NODE" -e "$LISTENER" </dev/null >/dev/null 2>&1 &
while [ ! -e "$READY" ]; do sleep 0.05; done; exec "$0" "$@"`;
  const c = await connect({ LISTENER: listener, READY: ready, NODE: process.execPath }, "unshare", ["-n", "sh", "-c", script, bin, "mcp", "-hub", hub]);
  try {
    let statusDone = false;
    const status = c.callTool({ name: "sync_status", arguments: {} }).then(
      (r) => ((statusDone = true), r),
      () => (statusDone = true),
    );
    await c.ping();
    const listed = await c.callTool({ name: "list_projects", arguments: {} });
    assert.ok(!listed.isError);
    await c.callTool({ name: "handoff_brief", arguments: { area: "个人", project: "报告" } });
    assert.equal(statusDone, false, "sync_status still waits on the engine");
    void status;
  } finally {
    await c.close();
  }
});
