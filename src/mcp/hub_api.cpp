#include "mcp/hub_api.h"

#include <algorithm>
#include <optional>
#include <span>

#include "base/json.h"
#include "brief/brief.h"
#include "hub/json_form.h"
#include "hub/project.h"
#include "hub/registry.h"
#include "hub/save.h"
#include "sync/engine.h"

namespace threadle {

namespace {

using json = nlohmann::json;

constexpr const char* kBriefPrefix = "threadle://brief/";
constexpr const char* kMarkdown = "text/markdown";

constexpr const char* kAreaHelp = "资料主体（资料区），如 个人";
constexpr const char* kProjectHelp = "项目名称";

OJson textResult(const std::string& text) {
  OJson item;
  item["type"] = "text";
  item["text"] = text;
  OJson r;
  r["content"] = OJson::array();
  r["content"].push_back(std::move(item));
  return r;
}

// The assistant reads the message the command line would print, so it can correct itself.
OJson refusal(const Error& e) {
  OJson r = textResult(e.message);
  r["isError"] = true;
  return r;
}

OJson stringProp(const char* description) {
  OJson p;
  p["type"] = "string";
  p["description"] = description;
  return p;
}

OJson objectSchema(OJson properties, std::vector<std::string> required) {
  OJson s;
  s["type"] = "object";
  s["properties"] = properties.is_null() ? OJson::object() : std::move(properties);
  if (!required.empty()) s["required"] = required;
  s["additionalProperties"] = false;
  return s;
}

OJson areaProjectProps() {
  OJson p;
  p["area"] = stringProp(kAreaHelp);
  p["project"] = stringProp(kProjectHelp);
  return p;
}

// ---- tools ----

OJson listProjectsTool(const App& app, const json& args) {
  if (auto ok = decodeTextFields(args, {}); !ok) return refusal(ok.error());
  auto list = projects(app);
  if (!list) return refusal(list.error());
  OJson items = OJson::array();
  for (const auto& p : *list) {
    OJson e;
    e["area"] = p.Key.Area;
    e["project"] = p.Key.Project;
    e["repo"] = p.Repo;
    items.push_back(std::move(e));
  }
  OJson r = textResult(jsonDump(projectsJson(*list)));
  r["structuredContent"]["projects"] = std::move(items);
  return r;
}

OJson handoffBriefTool(const App& app, const json& args) {
  std::string area, project;
  const TextField fields[] = {{"area", &area, "area"}, {"project", &project, "project"}};
  if (auto ok = decodeTextFields(args, fields); !ok) return refusal(ok.error());
  auto b = brief(app, area, project);
  if (!b) return refusal(b.error());
  return textResult(b->Text);
}

OJson weeklyReviewTool(const App& app, const json& args) {
  if (auto ok = decodeTextFields(args, {}); !ok) return refusal(ok.error());
  auto text = week(app);
  if (!text) return refusal(text.error());
  return textResult(*text);
}

OJson syncStatusTool(const App& app, const json& args) {
  if (auto ok = decodeTextFields(args, {}); !ok) return refusal(ok.error());
  auto engine = Engine::create(app.Areas);
  if (!engine) return refusal(engine.error());
  return textResult(jsonDump(toJson((*engine)->status())));
}

OJson createProjectTool(const App& app, const json& args) {
  std::string area, project, repo;
  const TextField fields[] = {{"area", &area, "area"}, {"project", &project, "project"}, {"repo", &repo, "repo"}};
  if (auto ok = decodeTextFields(args, fields); !ok) return refusal(ok.error());
  if (auto ok = init(app); !ok) return refusal(ok.error());
  if (auto ok = addProject(app, area, project, repo); !ok) return refusal(ok.error());
  return textResult(jsonDump(projectsJson({Project{Ref{area, project}, repo}})[0]));
}

OJson saveRecordTool(const App& app, const json& args) {
  std::string area, project;
  const TextField extra[] = {{"area", &area, "area"}, {"project", &project, "project"}};
  auto input = inputFromJson(args, extra);
  if (!input) return refusal(input.error());
  // Never an attachment: a file path from an assistant must not copy local files into the hub.
  auto rec = save(app, area, project, std::nullopt, std::move(*input));
  if (!rec) return refusal(rec.error());
  OJson saved = savedJson(*rec);
  OJson r = textResult(jsonDump(saved));
  r["structuredContent"] = std::move(saved);
  return r;
}

struct Tool {
  const char* Name;
  const char* Title;
  const char* Description;
  OJson (*Schema)();
  OJson (*Output)();  // null when the tool returns text only
  bool ReadOnly;
  OJson (*Call)(const App&, const json&);
};

OJson noArgs() {
  return objectSchema(nullptr, {});
}

OJson briefArgs() {
  return objectSchema(areaProjectProps(), {"area", "project"});
}

OJson projectArgs() {
  OJson p = areaProjectProps();
  p["repo"] = stringProp("相对资料目录上一级的仓库路径，用 / 分隔；可不填");
  return objectSchema(std::move(p), {"area", "project"});
}

OJson recordArgs() {
  OJson p;
  OJson kind = stringProp("记录类型：capture 资料、end 交接、decide 决策、review 复盘");
  kind["enum"] = OJson::array();
  for (const auto& k : kKinds) kind["enum"].push_back(k.word);
  p["kind"] = std::move(kind);
  p["area"] = stringProp(kAreaHelp);
  p["project"] = stringProp(kProjectHelp);
  p["title"] = stringProp("单行标题，1 至 150 字");
  p["details"] = stringProp(
      "记录正文：摘录的原文、已验证的进展、所做的选择或实际结果。交接、决策和复盘必填；资料在没有来源时必填");
  p["excluded"] = stringProp("排除项与依据");
  p["next"] = stringProp("下一步；交接必填");
  p["sources"] = stringProp("来源，每行一个：无凭据的 HTTPS 链接、资料目录相对路径或 repo:仓库内路径");
  p["creds"] = stringProp("所需凭据的别名，每行一个：env:变量名 或 op://库/项目/字段；不要填写凭据原值");
  p["due"] = stringProp("复盘日期，如 2025-03-07；决策必填");
  p["parent"] = stringProp("所复盘的本项目决定的 ID；复盘必填");
  return objectSchema(std::move(p), {"kind", "area", "project", "title"});
}

OJson projectsOutput() {
  OJson item = objectSchema(
      {{"area", stringProp(kAreaHelp)}, {"project", stringProp(kProjectHelp)}, {"repo", stringProp("代码仓库路径")}},
      {"area", "project", "repo"});
  OJson list;
  list["type"] = "array";
  list["items"] = std::move(item);
  OJson p;
  p["projects"] = std::move(list);
  return objectSchema(std::move(p), {"projects"});
}

OJson savedOutput() {
  OJson p;
  p["id"] = stringProp("记录 ID");
  p["path"] = stringProp("记录文件相对项目目录的路径");
  return objectSchema(std::move(p), {"id", "path"});
}

const Tool kTools[] = {
    {"list_projects", "列出项目",
     "列出资料目录中的全部项目：主体、项目名称和代码仓库路径（相对资料目录上一级）。与 threadle list 相同。", noArgs,
     projectsOutput, true, listProjectsTool},
    {"handoff_brief", "接手简报",
     "一个项目的接手简报（Markdown），与 threadle continue 的输出相同：最近交接及其下一步、决定与约定、最近资料，"
     "以及本机核验（仓库与提交、来源、附件、凭据别名）。接手工作前先读它。",
     briefArgs, nullptr, true, handoffBriefTool},
    {"weekly_review", "本周回顾",
     "本周回顾（Markdown），与 threadle week 的输出相同：所有项目最近七天的记录，以及已到复盘日的决定。", noArgs,
     nullptr, true, weeklyReviewTool},
    {"sync_status", "同步状态",
     "本机同步引擎的状态（JSON），与 threadle status 相同：本机设备 ID、已配对设备及其连接、各资料区的同步情况。"
     "不会启动同步引擎。",
     noArgs, nullptr, true, syncStatusTool},
    {"create_project", "新建项目",
     "在一个主体下新建项目，可选填写代码仓库路径，与 threadle project 相同。同一主体下已有同名项目时拒绝。",
     projectArgs, nullptr, false, createProjectTool},
    {"save_record", "保存记录",
     "在项目中保存一条记录，与 threadle capture、end、decide、review 相同，校验也相同：capture 资料、end "
     "交接（一段工作结束时写，需要已验证的进展和下一步）、decide 决策（需要复盘日期）、review "
     "复盘（需要所复盘决定的 "
     "ID）。拒绝疑似密钥或令牌的原值：凭据只写别名。此工具不能添加附件，也不会读取本机的任何文件。"
     "返回记录的 ID 和路径。",
     recordArgs, savedOutput, false, saveRecordTool},
};

OJson toolEntry(const Tool& t) {
  OJson e;
  e["name"] = t.Name;
  e["title"] = t.Title;
  e["description"] = t.Description;
  e["inputSchema"] = t.Schema();
  if (t.Output) e["outputSchema"] = t.Output();
  OJson a;
  a["title"] = t.Title;
  a["readOnlyHint"] = t.ReadOnly;
  if (!t.ReadOnly) {
    a["destructiveHint"] = false;
    a["idempotentHint"] = false;
  }
  a["openWorldHint"] = false;
  e["annotations"] = std::move(a);
  return e;
}

// ---- shared pieces of resources and prompts ----

// Lists offered in one piece take no cursor: any cursor is one this server never gave.
std::optional<RpcError> noCursor(const json& params) {
  auto c = params.find("cursor");
  if (c == params.end() || c->is_null()) return std::nullopt;
  return RpcError{kInvalidParams, "分页标记无效"};
}

// A brief that cannot be had for names from the client: missing or invalid names are the client's
// fault (code), anything else (an unreadable record) the server's.
RpcError briefFailure(const Error& e, int code, std::string message, OJson data = nullptr) {
  if (e.kind == ErrorKind::NotFound || e.message == kInvalidRefMessage)
    return RpcError{code, std::move(message), std::move(data)};
  return RpcError{kInternalError, e.message};
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percentEncode(std::string_view s) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::optional<std::string> percentDecode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '?' || c == '#') return std::nullopt;
    if (c != '%') {
      out += c;
      continue;
    }
    if (i + 2 >= s.size()) return std::nullopt;
    int hi = hexDigit(s[i + 1]), lo = hexDigit(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  if (out.empty()) return std::nullopt;
  return out;
}

std::size_t areaIndex(const Registry& areas, const std::string& area) {
  const auto& s = areas.areas();
  return static_cast<std::size_t>(std::find(s.begin(), s.end(), area) - s.begin());
}

std::string pickUpText(const std::string& area, const std::string& project, const std::string& briefText) {
  return "请接手线记中的项目「" + project + "」（主体：" + area +
         "）。下面是它的接手简报。\n\n"
         "请从最近交接的“下一步”继续工作（还没有交接时，从最近的资料和决定入手）；简报中的决定与约定仍然有效，"
         "“此设备的核验”列出了本机缺少或不一致的东西。\n\n"
         "结束这一段工作时，用工具 save_record 保存一条交接：kind 为 end，area 为「" +
         area + "」，project 为「" + project +
         "」，写明标题（title）、已验证的进展（details）、排除项与依据（excluded）和下一步（next）。"
         "不要写入任何密钥或令牌的原值，凭据只写别名（env:变量名 或 op://库/项目/字段）。\n\n" +
         briefText;
}

}  // namespace

std::string briefUri(std::string_view area, std::string_view project) {
  return kBriefPrefix + percentEncode(area) + "/" + percentEncode(project);
}

std::optional<Ref> parseBriefUri(std::string_view uri) {
  if (!uri.starts_with(kBriefPrefix)) return std::nullopt;
  uri.remove_prefix(std::string_view(kBriefPrefix).size());
  std::size_t slash = uri.find('/');
  if (slash == std::string_view::npos || uri.find('/', slash + 1) != std::string_view::npos) return std::nullopt;
  auto area = percentDecode(uri.substr(0, slash));
  auto project = percentDecode(uri.substr(slash + 1));
  if (!area || !project) return std::nullopt;
  return Ref{std::move(*area), std::move(*project)};
}

std::string HubApi::instructions() const {
  return "线记的资料目录：每个项目有自己的记录（资料、交接、决策、复盘）。接手一个项目时，先用 list_projects "
         "找到它，再用 handoff_brief（或资源 threadle://brief/{area}/{project}）读取接手简报，从最近交接的“下一步”"
         "继续。一段工作结束时，用 save_record 保存一条交接（kind 为 end）。不要写入任何密钥或令牌的原值，"
         "凭据只写别名（env:变量名 或 op://库/项目/字段）。";
}

Rpc HubApi::listTools(const json& params) const {
  if (auto e = noCursor(params)) return *e;
  OJson tools = OJson::array();
  for (const auto& t : kTools) tools.push_back(toolEntry(t));
  OJson r;
  r["tools"] = std::move(tools);
  return r;
}

Rpc HubApi::callTool(const json& params) const {
  auto name = params.find("name");
  if (name == params.end() || !name->is_string()) return RpcError{kInvalidParams, "请指定工具名称"};
  const Tool* tool = nullptr;
  for (const auto& t : kTools)
    if (*name == t.Name) tool = &t;
  if (!tool) return RpcError{kInvalidParams, "未知工具：" + name->get<std::string>()};
  static const json none = json::object();
  auto args = params.find("arguments");
  if (args == params.end() || args->is_null()) return tool->Call(app_, none);
  if (!args->is_object()) return RpcError{kInvalidParams, "工具参数须为 JSON 对象"};
  return tool->Call(app_, *args);
}

Rpc HubApi::listResources(const json& params) const {
  // The cursor is the URI of the last resource given, so a page boundary survives projects added
  // in between.
  std::optional<std::pair<std::size_t, std::string>> after;
  if (auto c = params.find("cursor"); c != params.end() && !c->is_null()) {
    auto ref = c->is_string() ? parseBriefUri(c->get<std::string>()) : std::nullopt;
    if (!ref || !app_.Areas.has(ref->Area)) return RpcError{kInvalidParams, "分页标记无效"};
    after.emplace(areaIndex(app_.Areas, ref->Area), ref->Project);
  }
  auto list = projects(app_);
  if (!list) return RpcError{kInternalError, list.error().message};
  OJson resources = OJson::array();
  std::string last;
  bool more = false;
  for (const auto& p : *list) {
    if (after && std::pair(areaIndex(app_.Areas, p.Key.Area), p.Key.Project) <= *after) continue;
    if (resources.size() == kResourcePage) {
      more = true;
      break;
    }
    OJson e;
    e["uri"] = last = briefUri(p.Key.Area, p.Key.Project);
    e["name"] = p.Key.Area + "/" + p.Key.Project;
    e["title"] = "接手简报 · " + p.Key.Area + " / " + p.Key.Project;
    e["mimeType"] = kMarkdown;
    resources.push_back(std::move(e));
  }
  OJson r;
  r["resources"] = std::move(resources);
  if (more) r["nextCursor"] = last;
  return r;
}

Rpc HubApi::listResourceTemplates(const json& params) const {
  if (auto e = noCursor(params)) return *e;
  OJson t;
  t["uriTemplate"] = "threadle://brief/{area}/{project}";
  t["name"] = "brief";
  t["title"] = "接手简报";
  t["description"] = "一个项目的接手简报，与 threadle continue 的输出相同；area 为资料主体，project 为项目名称。";
  t["mimeType"] = kMarkdown;
  OJson r;
  r["resourceTemplates"] = OJson::array();
  r["resourceTemplates"].push_back(std::move(t));
  return r;
}

Rpc HubApi::readResource(const json& params) const {
  auto uri = params.find("uri");
  if (uri == params.end() || !uri->is_string()) return RpcError{kInvalidParams, "请指定资源 URI"};
  std::string u = uri->get<std::string>();
  OJson data;
  data["uri"] = u;
  auto ref = parseBriefUri(u);
  if (!ref) return RpcError{kResourceNotFound, "未找到资源：" + u, data};
  auto b = brief(app_, ref->Area, ref->Project);
  if (!b) return briefFailure(b.error(), kResourceNotFound, "未找到资源：" + u, data);
  OJson c;
  c["uri"] = u;
  c["mimeType"] = kMarkdown;
  c["text"] = b->Text;
  OJson r;
  r["contents"] = OJson::array();
  r["contents"].push_back(std::move(c));
  return r;
}

Rpc HubApi::listPrompts(const json& params) const {
  if (auto e = noCursor(params)) return *e;
  OJson args = OJson::array();
  for (auto [name, help] : {std::pair{"area", kAreaHelp}, std::pair{"project", kProjectHelp}}) {
    OJson a;
    a["name"] = name;
    a["description"] = help;
    a["required"] = true;
    args.push_back(std::move(a));
  }
  OJson p;
  p["name"] = "pick_up";
  p["title"] = "接手项目";
  p["description"] = "带上项目的接手简报，请助手从最近交接的下一步继续，并在结束时用 save_record 保存交接。";
  p["arguments"] = std::move(args);
  OJson r;
  r["prompts"] = OJson::array();
  r["prompts"].push_back(std::move(p));
  return r;
}

Rpc HubApi::getPrompt(const json& params) const {
  auto name = params.find("name");
  if (name == params.end() || !name->is_string()) return RpcError{kInvalidParams, "请指定提示名称"};
  if (*name != "pick_up") return RpcError{kInvalidParams, "未知提示：" + name->get<std::string>()};
  static const json none = json::object();
  auto a = params.find("arguments");
  const json& args = a == params.end() || a->is_null() ? none : *a;
  if (!args.is_object()) return RpcError{kInvalidParams, "提示参数须为 JSON 对象"};
  std::string values[2];
  const char* names[2] = {"area", "project"};
  for (int i = 0; i < 2; ++i) {
    auto v = args.find(names[i]);
    if (v == args.end() || !v->is_string()) return RpcError{kInvalidParams, std::string("缺少参数：") + names[i]};
    values[i] = v->get<std::string>();
  }
  auto b = brief(app_, values[0], values[1]);
  if (!b) return briefFailure(b.error(), kInvalidParams, b.error().message);
  OJson content;
  content["type"] = "text";
  content["text"] = pickUpText(values[0], values[1], b->Text);
  OJson m;
  m["role"] = "user";
  m["content"] = std::move(content);
  OJson r;
  r["description"] = "接手 " + values[0] + " / " + values[1];
  r["messages"] = OJson::array();
  r["messages"].push_back(std::move(m));
  return r;
}

}  // namespace threadle
