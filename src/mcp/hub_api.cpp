/*
 * Answers MCP requests against one hub directory: ten tools from a fixed table, a paged list of
 * brief resources with one URI template, one prompt, and completion of area and project names.
 * Each request that touches the hub rebuilds the App from the hub path through currentApp, so
 * areas and projects changed on disk show up on the next call. callTool finds the Tool entry by
 * name and hands it a mutable copy of the arguments; the tools read paging and their own keys,
 * then call into the hub, brief, search and sync code. A tool's failure comes back as a result
 * flagged isError carrying the message, while a malformed request or a server fault comes back as
 * an RpcError. Titles, structured output and annotations are only added when the CallContext
 * reports a protocol revision that has them.
 */
#include "mcp/hub_api.h"

#include <algorithm>
#include <optional>
#include <span>

#include "base/json.h"
#include "base/percent.h"
#include "base/unicode.h"
#include "brief/brief.h"
#include "brief/recent.h"
#include "hub/json_form.h"
#include "hub/project.h"
#include "hub/registry.h"
#include "hub/save.h"
#include "mcp/paging.h"
#include "sync/engine.h"

namespace threadle {

namespace {

using json = nlohmann::json;

// Every brief URI starts with this; briefUri adds two percent-encoded names after it, and
// parseBriefUri strips it and accepts exactly two names.
constexpr const char* kBriefPrefix = "threadle://brief/";
// The one resource template offered; complete() compares a ref/resource URI against this exact
// text, so a change here also changes which completion requests are accepted.
constexpr const char* kBriefTemplate = "threadle://brief/{area}/{project}";
constexpr const char* kMarkdown = "text/markdown";

// Shared by the tool input schemas, the output schemas and the prompt's argument list, so one edit
// changes the help everywhere.
constexpr const char* kAreaHelp = "资料主体（资料区），如 个人；可用的主体见 list_areas";
constexpr const char* kProjectHelp = "项目名称";
constexpr const char* kPathHelp =
    "记录文件相对项目目录的路径，用 / 分隔，如 交接/20250301T080000Z-0123456789abcdef.md；"
    "与 search_records、recent_activity 和接手简报给出的相同";

// Record documents larger than this are no record the program wrote, and are not read.
// Days recent_activity looks back at most.
constexpr int kMaxDays = 3660;

// The hub as it is now: the areas file is read again for every call.
Result<App> currentApp(const std::string& hub) {
  // The second argument to loadRegistry is passed empty here. A failure to read the areas file
  // becomes the caller's error: callTool turns it into a refusal, while the resource, prompt and
  // completion handlers turn it into an internal RpcError.
  ASSIGN_OR_RETURN(auto areas, loadRegistry(hub, ""));
  return App{hub, std::move(areas)};
}

// The separator goes in front of every item once out is no longer empty, so {"a","b","c"} with "、"
// gives "a、b、c"; an empty leading item adds nothing and puts no separator before the next one.
std::string join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (const auto& i : items) out += (out.empty() ? "" : std::string(sep)) + i;
  return out;
}

// ---- results ----

OJson textItem(std::string text) {
  OJson item;
  item["type"] = "text";
  item["text"] = std::move(text);
  return item;
}

// answer and refusal both build on this, so content[0] is always the main text; callTool reads
// that entry when it logs a refusal.
OJson textResult(std::string text) {
  OJson r;
  r["content"] = OJson::array();
  r["content"].push_back(textItem(std::move(text)));
  return r;
}

// A tool's answer: its text, the line that says it was cut (if it was), and the same content as
// structure where the revision has structured output.
OJson answer(const CallContext& ctx, std::string text, OJson structured, std::optional<std::string> note = {}) {
  // The cut note, when there is one, becomes a second text item after the page text, so content[0]
  // stays the page itself.
  OJson r = textResult(std::move(text));
  if (note) r["content"].push_back(textItem(std::move(*note)));
  // Clients on older revisions get the text alone; the structured copy is only attached when the
  // client's revision knows structuredContent.
  if (ctx.has(kSinceStructured)) r["structuredContent"] = std::move(structured);
  return r;
}

// The assistant reads the message the command line would print, so it can correct itself.
OJson refusal(std::string message) {
  // isError reports a failed tool call inside a normal result rather than as a protocol error, so
  // the assistant sees the message and can retry with other arguments.
  OJson r = textResult(std::move(message));
  r["isError"] = true;
  return r;
}

OJson refusal(const Error& e) {
  return refusal(e.message);
}

std::string areaList(const App& app) {
  return "可用的主体：" + join(app.Areas.areas(), "、");
}

// A refusal over an area that is not there also names those that are.
OJson refusalAt(const App& app, const std::string& area, const Error& e) {
  // Only an InvalidInput error whose area is not registered gets the list appended; a missing
  // project in a known area keeps the bare message.
  if (e.kind == ErrorKind::InvalidInput && !app.Areas.has(area)) return refusal(e.message + "\n" + areaList(app));
  return refusal(e);
}

// The first of names that args lacks (absent or null; letter case ignored, as the fields are read).
std::optional<std::string> missingArg(const json& args, std::initializer_list<std::string_view> names) {
  // Names are checked in the order given, so the first missing one is reported; keys are compared
  // lowercased and a null value counts as absent. Example: {"AREA":"x","project":null} checked for
  // area then project returns "project".
  for (auto name : names) {
    bool found = false;
    for (const auto& [k, v] : args.items())
      if (!v.is_null() && toLower(k) == name) found = true;
    if (!found) return std::string(name);
  }
  return std::nullopt;
}

OJson missingRefusal(const App& app, const std::string& name) {
  // The area list is added whatever name is missing, even when it is project or path.
  return refusal("缺少参数：" + name + "\n" + areaList(app));
}

// ---- schemas ----

OJson stringProp(const char* description) {
  OJson p;
  p["type"] = "string";
  p["description"] = description;
  return p;
}

OJson typed(const char* type) {
  OJson p;
  p["type"] = type;
  return p;
}

// nullptr properties (as noArgs passes) become an empty object; required is left out when empty;
// additionalProperties false tells the client that keys outside properties are not accepted.
OJson objectSchema(OJson properties, std::vector<std::string> required) {
  OJson s;
  s["type"] = "object";
  s["properties"] = properties.is_null() ? OJson::object() : std::move(properties);
  if (!required.empty()) s["required"] = required;
  s["additionalProperties"] = false;
  return s;
}

OJson arrayOf(OJson items) {
  OJson a;
  a["type"] = "array";
  a["items"] = std::move(items);
  return a;
}

// Adds the limit and cursor keys with the schemas the paging module defines, so every paged tool
// describes them alike.
OJson withPaging(OJson props) {
  props["limit"] = limitSchema();
  props["cursor"] = cursorSchema();
  return props;
}

OJson areaProjectProps() {
  OJson p;
  p["area"] = stringProp(kAreaHelp);
  p["project"] = stringProp(kProjectHelp);
  return p;
}

// Used both for each item of list_projects and for the whole create_project output, so the two
// keep the same three required keys.
OJson projectItemSchema() {
  return objectSchema(
      {{"area", stringProp(kAreaHelp)}, {"project", stringProp(kProjectHelp)}, {"repo", stringProp("代码仓库路径")}},
      {"area", "project", "repo"});
}

// A page of text, and where it belongs.
OJson pagedTextOutput(OJson props, std::vector<std::string> required) {
  // text is always required, nextCursor is not, because a page only carries it when more follows.
  props["text"] = stringProp("这一页的文字");
  props["nextCursor"] = stringProp("下一页的 cursor；没有下一页时不给出");
  required.push_back("text");
  return objectSchema(std::move(props), std::move(required));
}

// ---- paging ----

// A text tool's answer: one page of text, and its structure (extra fields first).
OJson textPageAnswer(const CallContext& ctx, const std::string& text, const PageArgs& args, OJson structured) {
  // pageText picks byte offsets Begin and End into the full text and, when text remains, a Next
  // cursor; a limit or cursor it rejects becomes a refusal.
  auto page = pageText(text, args);
  if (!page) return refusal(page.error());
  // The same slice goes into the structured copy and the text content, so both views show one
  // page.
  std::string piece = text.substr(page->Begin, page->End - page->Begin);
  structured["text"] = piece;
  std::optional<std::string> note;
  if (page->Next) {
    structured["nextCursor"] = *page->Next;
    // The note is only added when there is a next page, telling the reader the text was cut.
    note = textCutNote(*page);
  }
  return answer(ctx, std::move(piece), std::move(structured), std::move(note));
}

// ---- tools ----

OJson listProjectsTool(const App& app, json& args, const CallContext& ctx) {
  // Paging arguments are read first and the text fields after; decodeTextFields is given an empty
  // field list, as this tool takes no names.
  auto paging = takePageArgs(args);
  if (!paging) return refusal(paging.error());
  if (auto ok = decodeTextFields(args, {}); !ok) return refusal(ok.error());
  auto list = projects(app);
  if (!list) return refusal(list.error());
  std::vector<OJson> items;
  std::vector<std::string> texts;
  // Each project is built once as an object and once as its dump; pageItems is given the dumps, so
  // the page is cut by those texts while the objects are what is returned.
  for (const auto& p : *list) {
    OJson e;
    e["area"] = p.Key.Area;
    e["project"] = p.Key.Project;
    e["repo"] = p.Repo;
    texts.push_back(jsonDump(e));
    items.push_back(std::move(e));
  }
  auto page = pageItems(texts, *paging);
  if (!page) return refusal(page.error());
  OJson s;
  s["projects"] = OJson::array();
  // Only objects inside the page's range are moved into the answer; the rest are dropped.
  for (std::size_t i = page->Begin; i < page->End; ++i) s["projects"].push_back(std::move(items[i]));
  std::optional<std::string> note;
  if (page->Next) {
    s["nextCursor"] = *page->Next;
    // The note is told the full project count, not the page size.
    note = itemCutNote(*page, items.size());
  }
  // The text content is the dump of the same page object, nextCursor included, so text and
  // structure match.
  return answer(ctx, jsonDump(s), s, std::move(note));
}

OJson listAreasTool(const App& app, json& args, const CallContext& ctx) {
  if (auto ok = decodeTextFields(args, {}); !ok) return refusal(ok.error());
  auto list = projects(app);
  if (!list) return refusal(list.error());
  OJson s;
  s["areas"] = OJson::array();
  for (const auto& area : app.Areas.areas()) {
    OJson e;
    e["area"] = area;
    // Counted per registered area in registry order; an area without projects shows 0, and a
    // project whose area is not registered counts nowhere.
    e["projects"] = std::count_if(list->begin(), list->end(), [&](const Project& p) { return p.Key.Area == area; });
    s["areas"].push_back(std::move(e));
  }
  return answer(ctx, jsonDump(s), s);
}

OJson handoffBriefTool(const App& app, json& args, const CallContext& ctx) {
  auto paging = takePageArgs(args);
  if (!paging) return refusal(paging.error());
  // Missing names are caught before decoding, so the refusal names the first absent one and lists
  // the areas.
  if (auto name = missingArg(args, {"area", "project"})) return missingRefusal(app, *name);
  std::string area, project;
  const TextField fields[] = {{"area", &area, "area"}, {"project", &project, "project"}};
  if (auto ok = decodeTextFields(args, fields); !ok) return refusal(ok.error());
  auto b = brief(app, area, project);
  if (!b) return refusalAt(app, area, b.error());
  OJson s;
  s["area"] = area;
  s["project"] = project;
  // area and project are placed before textPageAnswer adds text and nextCursor, giving the extra
  // fields first in the structure.
  return textPageAnswer(ctx, b->Text, *paging, std::move(s));
}

OJson weeklyReviewTool(const App& app, json& args, const CallContext& ctx) {
  auto paging = takePageArgs(args);
  if (!paging) return refusal(paging.error());
  if (auto ok = decodeTextFields(args, {}); !ok) return refusal(ok.error());
  auto text = week(app);
  if (!text) return refusal(text.error());
  return textPageAnswer(ctx, *text, *paging, OJson::object());
}

OJson searchRecordsTool(const App& app, json& args, const CallContext& ctx) {
  std::string q, area, project;
  const TextField fields[] = {{"q", &q, "q"}, {"area", &area, "area"}, {"project", &project, "project"}};
  if (auto ok = decodeTextFields(args, fields); !ok) return refusal(ok.error());
  // An empty or absent q is refused here, with the area list appended for orientation.
  if (q.empty()) return refusal("请用 q 填写要查找的内容\n" + areaList(app));
  auto hits = search(app, q, area, project);
  // With no area filter there is no area that could be wrong, so the area list is only added when
  // one was given.
  if (!hits) return area.empty() ? refusal(hits.error()) : refusalAt(app, area, hits.error());
  OJson s;
  s["hits"] = OJson::array();
  for (const auto& h : hits->Hits) {
    OJson e;
    e["area"] = h.Key.Area;
    e["project"] = h.Key.Project;
    e["path"] = h.Rec.Path;
    e["kind"] = h.Rec.Kind;
    e["created"] = formatRFC3339(h.Rec.Created);
    e["title"] = h.Rec.Title;
    s["hits"].push_back(std::move(e));
  }
  // Search answers are not paged: the text comes from searchText and the structure carries every
  // hit.
  return answer(ctx, searchText(*hits), std::move(s));
}

// <kind label>/<name>.md: the only files read_record reads.
bool recordPath(std::string_view path) {
  // The path must have a slash, pass safeRel, start with a known kind label and end in a valid
  // name longer than ".md". Example: "交接/.md" fails on size 3, and "其他/x.md" fails unless 其他 is a
  // kind label.
  std::size_t slash = path.find('/');
  if (slash == std::string_view::npos || !safeRel(path)) return false;
  std::string_view label = path.substr(0, slash), name = path.substr(slash + 1);
  return std::any_of(kKinds.begin(), kKinds.end(), [&](const KindInfo& k) { return k.label == label; }) &&
         validName(name) && name.size() > 3 && name.ends_with(".md");
}

// Keys match those in the record file; optional ones appear only when non-empty, and created only
// when it is not the zero instant.
OJson frontMatterJson(const Meta& m) {
  OJson f;
  f["id"] = m.ID;
  f["kind"] = m.Kind;
  if (m.Created != kZeroInstant) f["created"] = formatRFC3339(m.Created);
  f["title"] = m.Title;
  if (!m.Sources.empty()) f["sources"] = m.Sources;
  if (!m.Asset.empty()) f["attachment"] = m.Asset;
  if (!m.SHA.empty()) f["git_commit"] = m.SHA;
  if (!m.Creds.empty()) f["credentials"] = m.Creds;
  if (!m.Due.empty()) f["review_on"] = m.Due;
  if (!m.Parent.empty()) f["decision"] = m.Parent;
  return f;
}

OJson readRecordTool(const App& app, json& args, const CallContext& ctx) {
  auto paging = takePageArgs(args);
  if (!paging) return refusal(paging.error());
  if (auto name = missingArg(args, {"area", "project", "path"})) return missingRefusal(app, *name);
  std::string area, project, path;
  const TextField fields[] = {{"area", &area, "area"}, {"project", &project, "project"}, {"path", &path, "path"}};
  if (auto ok = decodeTextFields(args, fields); !ok) return refusal(ok.error());
  // Checking the project first lets an unknown area or project get refusalAt, with the area list,
  // before the path is looked at.
  if (auto p = threadle::project(app, area, project); !p) return refusalAt(app, area, p.error());
  if (!recordPath(path))
    return refusal(
        "记录路径须为类型文件夹加文件名，如 交接/20250301T080000Z-0123456789abcdef.md，"
        "与 search_records 和接手简报给出的相同");
  // the hub's own reader makes the checks a listing makes (kind, ID, size)
  auto rec = readRecord(app, area, project, path);
  if (!rec) return refusal(rec.error());
  auto dir = directory(app, area, project, Create::No);
  if (!dir) return refusal(dir.error());
  // The raw document is read from the same path as the parsed record, so the paged text is the
  // file as stored while frontMatter comes from the parsed Meta.
  auto data = readDocFile(*dir, path);
  if (!data) return refusal(data.error());
  Meta meta = *rec;
  OJson s;
  s["area"] = area;
  s["project"] = project;
  s["path"] = path;
  s["frontMatter"] = frontMatterJson(meta);
  return textPageAnswer(ctx, *data, *paging, std::move(s));
}

OJson activityJson(const Activity& a) {
  OJson e;
  e["area"] = a.Key.Area;
  e["project"] = a.Key.Project;
  e["latest"] = formatRFC3339(a.Latest);
  e["records"] = a.Count;
  if (a.Handoff) {
    OJson h;
    h["title"] = a.Handoff->Title;
    h["path"] = a.Handoff->Path;
    h["created"] = formatRFC3339(a.Handoff->Created);
    // next is the 下一步 field of the handoff body as field() extracts it.
    h["next"] = field(a.Handoff->Body, "下一步");
    e["handoff"] = std::move(h);
  } else {
    // An explicit null rather than a missing key, because the output schema requires handoff on
    // every item.
    e["handoff"] = nullptr;
  }
  return e;
}

OJson recentActivityTool(const App& app, json& args, const CallContext& ctx) {
  auto paging = takePageArgs(args);
  if (!paging) return refusal(paging.error());
  // 7 matches the default the input schema announces.
  int days = 7;
  // Finds the first key equal to days ignoring case; it is erased so decodeTextFields with an
  // empty field list only sees what is left, and the loop breaks because erase invalidates it.
  for (auto it = args.begin(); it != args.end(); ++it) {
    if (toLower(it.key()) != "days") continue;
    if (!it->is_null()) {
      // Anything not an integer or outside 1 to kMaxDays is refused: 0, 3661 and 2.5 all fail,
      // while a null days keeps the default.
      if (!it->is_number_integer() || *it < 1 || *it > kMaxDays)
        return refusal("days 须为 1 到 " + std::to_string(kMaxDays) + " 之间的整数");
      days = it->get<int>();
    }
    args.erase(it);
    break;
  }
  if (auto ok = decodeTextFields(args, {}); !ok) return refusal(ok.error());
  auto recent = recentActivity(app, days);
  if (!recent) return refusal(recent.error());
  // The heading is the first item, so a page's text is its items' texts one after another.
  std::vector<std::string> texts{activityHeading(*recent)};
  // With no projects the no-activity text is joined to the heading, keeping a single item to page.
  if (recent->Projects.empty()) texts.front() += noActivityText(days);
  for (const auto& a : recent->Projects) texts.push_back(activityText(a, days));
  auto page = pageItems(texts, *paging);
  if (!page) return refusal(page.error());
  std::string text;
  OJson s;
  s["days"] = days;
  s["from"] = recent->From;
  s["to"] = recent->To;
  s["projects"] = OJson::array();
  for (std::size_t i = page->Begin; i < page->End; ++i) {
    text += texts[i];
    // Index 0 is the heading, which has no structured entry; index i maps to project i-1.
    if (i > 0) s["projects"].push_back(activityJson(recent->Projects[i - 1]));
  }
  std::optional<std::string> note;
  if (page->Next) {
    s["nextCursor"] = *page->Next;
    // The total given to the note counts the heading item as well as the projects.
    note = itemCutNote(*page, texts.size());
  }
  return answer(ctx, std::move(text), std::move(s), std::move(note));
}

OJson syncStatusTool(const App& app, json& args, const CallContext& ctx) {
  if (auto ok = decodeTextFields(args, {}); !ok) return refusal(ok.error());
  // The engine object is only asked for status; the tool description says the sync engine is not
  // started.
  auto engine = Engine::create(app.Areas);
  if (!engine) return refusal(engine.error());
  OJson status = toJson((*engine)->status());
  return answer(ctx, jsonDump(status), status);
}

OJson createProjectTool(const App& app, json& args, const CallContext& ctx) {
  if (auto name = missingArg(args, {"area", "project"})) return missingRefusal(app, *name);
  std::string area, project, repo;
  const TextField fields[] = {{"area", &area, "area"}, {"project", &project, "project"}, {"repo", &repo, "repo"}};
  if (auto ok = decodeTextFields(args, fields); !ok) return refusal(ok.error());
  // The hub was there when the session began; a tool never makes one.
  if (auto ok = requireHub(app.Hub); !ok) return refusal(ok.error());
  if (auto ok = init(app); !ok) return refusal(ok.error());
  if (auto ok = addProject(app, area, project, repo); !ok) return refusalAt(app, area, ok.error());
  // Writing tools log their effect at info level, so the client sees the change in its log.
  ctx.log(LogLevel::Info, "已新建项目：" + area + " / " + project);
  OJson s;
  s["area"] = area;
  s["project"] = project;
  s["repo"] = repo;
  return answer(ctx, jsonDump(s), s);
}

// Sources and credentials come as one line each: a list of strings is joined into those lines.
std::optional<std::string> joinLists(json& args) {
  // Only sources and creds (case ignored) that hold arrays are rewritten; each item must be a
  // string and items are joined with newlines, so ["a","b"] becomes "a\nb" before inputFromJson
  // reads the field as text.
  for (auto& [k, v] : args.items()) {
    std::string key = toLower(k);
    if ((key != "sources" && key != "creds") || !v.is_array()) continue;
    std::string lines;
    for (const auto& item : v) {
      // A non-string item stops the whole call; the message names the field as Sources or Creds.
      if (!item.is_string())
        return std::string("读取 JSON: json: cannot unmarshal array into field Input.") +
               (key == "sources" ? "Sources" : "Creds") + " of type string";
      lines += (lines.empty() ? "" : "\n") + item.get<std::string>();
    }
    v = lines;
  }
  return std::nullopt;
}

OJson saveRecordTool(const App& app, json& args, const CallContext& ctx) {
  if (auto name = missingArg(args, {"kind", "area", "project"})) return missingRefusal(app, *name);
  if (auto bad = joinLists(args)) return refusal(*bad);
  std::string area, project;
  const TextField extra[] = {{"area", &area, "area"}, {"project", &project, "project"}};
  auto input = inputFromJson(args, extra);
  if (!input) return refusal(input.error());
  // Never an attachment: a file path from an assistant must not copy local files into the hub.
  auto rec = save(app, area, project, std::nullopt, std::move(*input));
  if (!rec) return refusalAt(app, area, rec.error());
  ctx.log(LogLevel::Info,
          "已保存" + std::string(kindLabel(rec->Kind)) + "：" + area + " / " + project + " · " + rec->Path);
  OJson saved = savedJson(*rec);
  return answer(ctx, jsonDump(saved), saved);
}

// Schema and Output are functions, so each schema is built fresh when listTools runs; ReadOnly
// decides the annotation hints.
struct Tool {
  const char* Name;
  const char* Title;
  const char* Description;
  OJson (*Schema)();
  OJson (*Output)();
  bool ReadOnly;
  OJson (*Call)(const App&, json&, const CallContext&);
};

// Yields an object schema with no properties and additionalProperties false, for tools that take
// no arguments.
OJson noArgs() {
  return objectSchema(nullptr, {});
}

OJson pagingArgs() {
  return objectSchema(withPaging(OJson::object()), {});
}

OJson briefArgs() {
  return objectSchema(withPaging(areaProjectProps()), {"area", "project"});
}

OJson searchArgs() {
  OJson p;
  p["q"] = stringProp("要查找的内容：中文按相邻两字、其他文字按整词与记录的标题和正文比对");
  p["area"] = stringProp("只在这个资料主体中查找；不填则查找全部");
  p["project"] = stringProp("只在这个名称的项目中查找；不填则查找全部");
  return objectSchema(std::move(p), {"q"});
}

OJson readArgs() {
  OJson p = areaProjectProps();
  p["path"] = stringProp(kPathHelp);
  return objectSchema(withPaging(std::move(p)), {"area", "project", "path"});
}

OJson recentArgs() {
  OJson p;
  OJson days = typed("integer");
  days["minimum"] = 1;
  days["maximum"] = kMaxDays;
  days["default"] = 7;
  days["description"] = "往前看的天数（按本地日历，含今天）";
  p["days"] = std::move(days);
  return objectSchema(withPaging(std::move(p)), {});
}

OJson projectArgs() {
  OJson p = areaProjectProps();
  p["repo"] = stringProp("相对资料目录上一级的仓库路径，用 / 分隔；可不填");
  return objectSchema(std::move(p), {"area", "project"});
}

// Text, or a list of strings that stands for its lines.
OJson linesProp(const char* description) {
  OJson p;
  p["anyOf"] = OJson::array({typed("string"), arrayOf(typed("string"))});
  p["description"] = description;
  return p;
}

OJson recordArgs() {
  OJson p;
  OJson kind = stringProp("记录类型：capture 资料、end 交接、decide 决策、review 复盘");
  kind["enum"] = OJson::array();
  // The allowed kinds come from kKinds' words, so the enum follows the kinds the hub defines.
  for (const auto& k : kKinds) kind["enum"].push_back(k.word);
  p["kind"] = std::move(kind);
  p["area"] = stringProp(kAreaHelp);
  p["project"] = stringProp(kProjectHelp);
  p["title"] = stringProp("单行标题，1 至 150 字");
  p["details"] = stringProp(
      "记录正文：摘录的原文、已验证的进展、所做的选择或实际结果。交接、决策和复盘必填；资料在没有来源时必填");
  p["excluded"] = stringProp("排除项与依据");
  p["next"] = stringProp("下一步；交接必填");
  p["sources"] =
      linesProp("来源，每行一个（或字符串数组，每项一个）：无凭据的 HTTPS 链接、资料目录相对路径或 repo:仓库内路径");
  p["creds"] = linesProp(
      "所需凭据的别名，每行一个（或字符串数组，每项一个）：env:变量名 或 op://库/项目/字段；不要填写凭据原值");
  p["due"] = stringProp("复盘日期，如 2025-03-07；决策必填");
  p["parent"] = stringProp("所复盘的本项目决定的 ID；复盘必填");
  return objectSchema(std::move(p), {"kind", "area", "project", "title"});
}

OJson projectsOutput() {
  OJson p;
  p["projects"] = arrayOf(projectItemSchema());
  p["nextCursor"] = stringProp("下一页的 cursor；没有下一页时不给出");
  return objectSchema(std::move(p), {"projects"});
}

OJson projectOutput() {
  return projectItemSchema();
}

OJson areasOutput() {
  OJson item = objectSchema({{"area", stringProp("主体名称")}, {"projects", typed("integer")}}, {"area", "projects"});
  OJson p;
  p["areas"] = arrayOf(std::move(item));
  return objectSchema(std::move(p), {"areas"});
}

OJson briefOutput() {
  return pagedTextOutput(areaProjectProps(), {"area", "project"});
}

OJson weekOutput() {
  return pagedTextOutput(OJson::object(), {});
}

OJson searchOutput() {
  OJson hit = objectSchema({{"area", typed("string")},
                            {"project", typed("string")},
                            {"path", stringProp(kPathHelp)},
                            {"kind", typed("string")},
                            {"created", stringProp("创建时间，RFC 3339（UTC）")},
                            {"title", typed("string")}},
                           {"area", "project", "path", "kind", "created", "title"});
  OJson p;
  p["hits"] = arrayOf(std::move(hit));
  return objectSchema(std::move(p), {"hits"});
}

OJson recordOutput() {
  OJson front;
  front["type"] = "object";
  front["description"] = "记录的元数据（front matter），键名与文件中的相同";
  OJson p = areaProjectProps();
  p["path"] = stringProp(kPathHelp);
  p["frontMatter"] = std::move(front);
  return pagedTextOutput(std::move(p), {"area", "project", "path", "frontMatter"});
}

OJson recentOutput() {
  OJson handoff = objectSchema({{"title", typed("string")},
                                {"path", typed("string")},
                                {"created", typed("string")},
                                {"next", stringProp("下一步")}},
                               {"title", "path", "created", "next"});
  OJson nullable;
  nullable["anyOf"] = OJson::array({std::move(handoff), typed("null")});
  OJson records = typed("integer");
  records["description"] = "这段时间内的记录数";
  OJson item = objectSchema({{"area", typed("string")},
                             {"project", typed("string")},
                             {"latest", stringProp("最新记录的创建时间，RFC 3339（UTC）")},
                             {"records", std::move(records)},
                             {"handoff", std::move(nullable)}},
                            {"area", "project", "latest", "records", "handoff"});
  OJson p;
  p["days"] = typed("integer");
  p["from"] = stringProp("起始日期（含）");
  p["to"] = stringProp("截止日期（含，今天）");
  p["projects"] = arrayOf(std::move(item));
  p["nextCursor"] = stringProp("下一页的 cursor；没有下一页时不给出");
  return objectSchema(std::move(p), {"days", "from", "to", "projects"});
}

OJson statusOutput() {
  OJson peer = objectSchema({{"ID", typed("string")}, {"Name", typed("string")}, {"Connected", typed("boolean")}},
                            {"ID", "Name", "Connected"});
  OJson peers = arrayOf(std::move(peer));
  // Peers and Folders may be null as well as arrays, so the schema allows both types.
  peers["type"] = OJson::array({"array", "null"});
  OJson folders = arrayOf(typed("string"));
  folders["type"] = OJson::array({"array", "null"});
  OJson p;
  p["ID"] = stringProp("本机设备 ID；同步引擎未运行时为空");
  p["Error"] = stringProp("无法取得状态时的原因；正常时为空");
  p["Peers"] = std::move(peers);
  p["Folders"] = std::move(folders);
  return objectSchema(std::move(p), {"ID", "Error", "Peers", "Folders"});
}

OJson savedOutput() {
  OJson p;
  p["id"] = stringProp("记录 ID");
  p["path"] = stringProp("记录文件相对项目目录的路径");
  return objectSchema(std::move(p), {"id", "path"});
}

// The order here is the order listTools offers; callTool takes the last entry with a matching
// name, so names must stay distinct.
const Tool kTools[] = {
    {"list_projects", "列出项目",
     "列出资料目录中的全部项目：主体、项目名称和代码仓库路径（相对资料目录上一级），与 threadle list "
     "相同（键名小写）。项目很多时分页。",
     pagingArgs, projectsOutput, true, listProjectsTool},
    {"list_areas", "列出主体", "列出资料目录中的全部主体（资料区）及各自的项目数。", noArgs, areasOutput, true,
     listAreasTool},
    {"recent_activity", "最近的项目",
     "最近几天（默认 7 天）有新记录的项目，最新的在前：最新记录的时间、这段时间的记录数、最近一次交接的标题、"
     "路径和下一步。用来决定接手哪个项目。",
     recentArgs, recentOutput, true, recentActivityTool},
    {"handoff_brief", "接手简报",
     "一个项目的接手简报（Markdown），与 threadle continue 的输出相同：最近交接及其下一步、决定与约定、最近资料，"
     "以及本机核验（仓库与提交、来源、附件、凭据别名）。接手工作前先读它。很长时分页。",
     briefArgs, briefOutput, true, handoffBriefTool},
    {"read_record", "读取记录",
     "读取一条记录的全文（元数据和正文），只读。path 为 search_records、recent_activity "
     "或接手简报给出的记录路径。很长时分页。",
     readArgs, recordOutput, true, readRecordTool},
    {"weekly_review", "本周回顾",
     "本周回顾（Markdown），与 threadle week 的输出相同：所有项目最近七天的记录，以及已到复盘日的决定。很长时分页。",
     pagingArgs, weekOutput, true, weeklyReviewTool},
    {"search_records", "查找记录",
     "在全部项目（或一个主体、一个项目）的记录中查找，与 threadle search 的输出相同：按与查找内容共有的词数排序，"
     "同分时新的在前，最多 20 "
     "条；每行是日期、记录类型、主体/项目、标题和记录文件路径（可交给 read_record）。没有结果时为“没有找到相关记录”"
     "。",
     searchArgs, searchOutput, true, searchRecordsTool},
    {"sync_status", "同步状态",
     "本机同步引擎的状态（JSON），与 threadle status 相同：本机设备 ID、已配对设备及其连接、各资料区的同步情况。"
     "不会启动同步引擎。",
     noArgs, statusOutput, true, syncStatusTool},
    {"create_project", "新建项目",
     "在一个主体下新建项目，可选填写代码仓库路径，与 threadle project 相同。同一主体下已有同名项目时拒绝。",
     projectArgs, projectOutput, false, createProjectTool},
    {"save_record", "保存记录",
     "在项目中保存一条记录，与 threadle capture、end、decide、review 相同，校验也相同：capture 资料、end "
     "交接（一段工作结束时写，需要已验证的进展和下一步）、decide 决策（需要复盘日期）、review "
     "复盘（需要所复盘决定的 "
     "ID）。拒绝疑似密钥或令牌的原值：凭据只写别名。此工具不能添加附件，也不会读取本机的任何文件。"
     "返回记录的 ID 和路径。",
     recordArgs, savedOutput, false, saveRecordTool},
};

// The annotation title repeats the tool title; destructiveHint and idempotentHint are only stated,
// as false, for writing tools.
OJson toolEntry(const Tool& t, const CallContext& ctx) {
  OJson e;
  e["name"] = t.Name;
  if (ctx.has(kSinceStructured)) e["title"] = t.Title;
  e["description"] = t.Description;
  e["inputSchema"] = t.Schema();
  if (ctx.has(kSinceStructured)) e["outputSchema"] = t.Output();
  if (ctx.has(kSinceAnnotations)) {
    OJson a;
    a["title"] = t.Title;
    a["readOnlyHint"] = t.ReadOnly;
    if (!t.ReadOnly) {
      a["destructiveHint"] = false;
      a["idempotentHint"] = false;
    }
    a["openWorldHint"] = false;
    e["annotations"] = std::move(a);
  }
  return e;
}

// ---- shared pieces of resources and prompts ----

// Lists offered in one piece take no cursor: any cursor is one this server never gave.
std::optional<RpcError> noCursor(const json& params) {
  // Only an absent or null cursor passes; any other value, even a well-formed one, is refused as
  // invalid params.
  auto c = params.find("cursor");
  if (c == params.end() || c->is_null()) return std::nullopt;
  return RpcError{kInvalidParams, "分页标记无效"};
}

// A brief that cannot be had for names from the client: missing or invalid names are the client's
// fault (code), anything else (an unreadable record) the server's.
RpcError briefFailure(const Error& e, int code, std::string message, OJson data = nullptr) {
  // NotFound and InvalidInput map to the caller's code with its message and data; any other kind
  // becomes an internal error carrying only the underlying message, and data is dropped.
  if (e.kind == ErrorKind::NotFound || e.kind == ErrorKind::InvalidInput)
    return RpcError{code, std::move(message), std::move(data)};
  return RpcError{kInternalError, e.message};
}

// One name of a brief's address; "+" is itself, and a query or fragment makes it no name.
std::optional<std::string> uriName(std::string_view s) {
  // percentDecode is called with false, so "+" stays a plus; a name that decodes to empty or holds
  // ? or # is rejected.
  std::string out;
  if (s.find_first_of("?#") != std::string_view::npos || !percentDecode(s, false, out) || out.empty())
    return std::nullopt;
  return out;
}

// Gives the area's position in registry order; an unknown area gives the registry size, after
// every known one.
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

// Completion values for what has been typed: those that start with it first, then those that
// hold it elsewhere, letter case ignored.
std::vector<std::string> matching(const std::vector<std::string>& names, const std::string& typed) {
  // Example: names {"Alpha","beta","Gamma"} and typed "a" give "Alpha" first, then "beta" and
  // "Gamma" in their original order; an empty typed text keeps every name in order.
  const std::string want = toLower(typed);
  std::vector<std::string> first, later;
  for (const auto& n : names) {
    std::string lower = toLower(n);
    if (lower.starts_with(want))
      first.push_back(n);
    else if (lower.find(want) != std::string::npos)
      later.push_back(n);
  }
  first.insert(first.end(), later.begin(), later.end());
  return first;
}

}  // namespace

std::string_view logLevelName(LogLevel level) {
  static constexpr std::string_view names[] = {"debug", "info",     "notice", "warning",
                                               "error", "critical", "alert",  "emergency"};
  // Indexes by the enum's value, so this list must keep LogLevel's order from Debug to Emergency.
  return names[static_cast<int>(level)];
}

std::optional<LogLevel> logLevelNamed(std::string_view name) {
  // Names compare exactly, so "Info" finds nothing and gives nullopt.
  for (int i = 0; i <= static_cast<int>(LogLevel::Emergency); ++i)
    if (logLevelName(static_cast<LogLevel>(i)) == name) return static_cast<LogLevel>(i);
  return std::nullopt;
}

Result<void> requireHub(const std::string& hub) {
  // The hub counts as present when the areas file exists, or else when any built-in area from a
  // default Registry has a 项目 directory. Open errors other than NotFound are passed through
  // unchanged.
  auto missing = [&] { return fail("找不到资料目录：" + hub + "（请检查 -hub，或先运行 threadle init）"); };
  auto root = Root::open(hub);
  if (!root) return root.error().kind == ErrorKind::NotFound ? missing() : std::move(root).error();
  if (root->lstat(kAreasFile)) return {};
  const Registry builtIn;
  for (const auto& area : builtIn.areas()) {
    auto st = root->lstat(area + "/项目");
    if (st && st->type == EntryType::Dir) return {};
  }
  return missing();
}

std::string briefUri(std::string_view area, std::string_view project) {
  // Names are encoded with kUnreserved, so a "/" in a name is escaped and the URI keeps exactly
  // one slash between area and project.
  return kBriefPrefix + percentEncode(area, kUnreserved, false) + "/" + percentEncode(project, kUnreserved, false);
}

std::optional<Ref> parseBriefUri(std::string_view uri) {
  if (!uri.starts_with(kBriefPrefix)) return std::nullopt;
  uri.remove_prefix(std::string_view(kBriefPrefix).size());
  std::size_t slash = uri.find('/');
  // The slash is searched in the raw text before decoding, so an encoded "%2F" stays inside a name
  // and a third segment is rejected.
  if (slash == std::string_view::npos || uri.find('/', slash + 1) != std::string_view::npos) return std::nullopt;
  auto area = uriName(uri.substr(0, slash));
  auto project = uriName(uri.substr(slash + 1));
  if (!area || !project) return std::nullopt;
  return Ref{std::move(*area), std::move(*project)};
}

std::string HubApi::instructions() const {
  return "线记的资料目录：每个项目有自己的记录（资料、交接、决策、复盘）。接手工作时，先用 recent_activity "
         "看最近在做的项目（或用 list_projects、list_areas 找到项目），再用 handoff_brief（或资源 "
         "threadle://brief/{area}/{project}）读取接手简报，从最近交接的“下一步”继续；要找以前记下的资料、决定或交接，"
         "用 search_records，再用 read_record 读取其中一条的全文。较长的结果分页返回：带上 nextCursor 作为 cursor "
         "读取下一页。一段工作结束时，用 save_record 保存一条交接（kind 为 end）。不要写入任何密钥或令牌的原值，"
         "凭据只写别名（env:变量名 或 op://库/项目/字段）。";
}

Rpc HubApi::listTools(const json& params, const CallContext& ctx) const {
  if (auto e = noCursor(params)) return *e;
  OJson tools = OJson::array();
  for (const auto& t : kTools) tools.push_back(toolEntry(t, ctx));
  OJson r;
  r["tools"] = std::move(tools);
  return r;
}

Rpc HubApi::callTool(const json& params, const CallContext& ctx) const {
  auto name = params.find("name");
  if (name == params.end() || !name->is_string()) return RpcError{kInvalidParams, "请指定工具名称"};
  const Tool* tool = nullptr;
  // The loop does not stop at a match, so the last entry with that name is chosen.
  for (const auto& t : kTools)
    if (*name == t.Name) tool = &t;
  if (!tool) return RpcError{kInvalidParams, "未知工具：" + name->get<std::string>()};
  auto given = params.find("arguments");
  // Absent or null arguments become an empty object; anything else that is not an object is
  // refused as invalid params.
  json args = json::object();
  if (given != params.end() && !given->is_null()) {
    if (!given->is_object()) return RpcError{kInvalidParams, "工具参数须为 JSON 对象"};
    args = *given;
  }
  auto app = currentApp(hub_);
  // A hub that cannot be loaded becomes a tool refusal rather than a protocol error.
  OJson r = app ? tool->Call(*app, args, ctx) : refusal(app.error());
  // Every refusal, whether from the tool or from loading the hub, is logged at warning level with
  // its first text item.
  if (r.value("isError", false))
    ctx.log(LogLevel::Warning, std::string(tool->Name) + " 未执行：" + r["content"][0]["text"].get<std::string>());
  return r;
}

Rpc HubApi::listResources(const json& params, const CallContext& ctx) const {
  auto app = currentApp(hub_);
  if (!app) return RpcError{kInternalError, app.error().message};
  // The cursor is the URI of the last resource given, so a page boundary survives projects added
  // in between.
  std::optional<std::pair<std::size_t, std::string>> after;
  if (auto c = params.find("cursor"); c != params.end() && !c->is_null()) {
    auto ref = c->is_string() ? parseBriefUri(c->get<std::string>()) : std::nullopt;
    if (!ref || !app->Areas.has(ref->Area)) return RpcError{kInvalidParams, "分页标记无效"};
    after.emplace(areaIndex(app->Areas, ref->Area), ref->Project);
  }
  auto list = projects(*app);
  if (!list) return RpcError{kInternalError, list.error().message};
  OJson resources = OJson::array();
  std::string last;
  bool more = false;
  for (const auto& p : *list) {
    // Each project is compared as the pair (area's registry position, project name) with the
    // cursor's pair; those at or before it are skipped.
    if (after && std::pair(areaIndex(app->Areas, p.Key.Area), p.Key.Project) <= *after) continue;
    // The page-full check comes before adding, so more is only set when one further project
    // exists; exactly kResourcePage remaining projects give no nextCursor.
    if (resources.size() == kResourcePage) {
      more = true;
      break;
    }
    OJson e;
    e["uri"] = last = briefUri(p.Key.Area, p.Key.Project);
    e["name"] = p.Key.Area + "/" + p.Key.Project;
    if (ctx.has(kSinceStructured)) e["title"] = "接手简报 · " + p.Key.Area + " / " + p.Key.Project;
    e["mimeType"] = kMarkdown;
    resources.push_back(std::move(e));
  }
  OJson r;
  r["resources"] = std::move(resources);
  if (more) r["nextCursor"] = last;
  return r;
}

Rpc HubApi::listResourceTemplates(const json& params, const CallContext& ctx) const {
  if (auto e = noCursor(params)) return *e;
  OJson t;
  t["uriTemplate"] = kBriefTemplate;
  t["name"] = "brief";
  if (ctx.has(kSinceStructured)) t["title"] = "接手简报";
  t["description"] = "一个项目的接手简报，与 threadle continue 的输出相同；area 为资料主体，project 为项目名称。";
  t["mimeType"] = kMarkdown;
  OJson r;
  r["resourceTemplates"] = OJson::array();
  r["resourceTemplates"].push_back(std::move(t));
  return r;
}

Rpc HubApi::readResource(const json& params, const CallContext&) const {
  auto uri = params.find("uri");
  if (uri == params.end() || !uri->is_string()) return RpcError{kInvalidParams, "请指定资源 URI"};
  std::string u = uri->get<std::string>();
  OJson data;
  data["uri"] = u;
  auto ref = parseBriefUri(u);
  // A URI that is not a two-name brief address is reported as not found, with the URI in the error
  // data.
  if (!ref) return RpcError{kResourceNotFound, "未找到资源：" + u, data};
  auto app = currentApp(hub_);
  if (!app) return RpcError{kInternalError, app.error().message};
  auto b = brief(*app, ref->Area, ref->Project);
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

Rpc HubApi::listPrompts(const json& params, const CallContext& ctx) const {
  if (auto e = noCursor(params)) return *e;
  OJson args = OJson::array();
  // Both arguments are declared required, and getPrompt refuses a call that lacks either.
  for (auto [name, help] : {std::pair{"area", kAreaHelp}, std::pair{"project", kProjectHelp}}) {
    OJson a;
    a["name"] = name;
    a["description"] = help;
    a["required"] = true;
    args.push_back(std::move(a));
  }
  OJson p;
  p["name"] = "pick_up";
  if (ctx.has(kSinceStructured)) p["title"] = "接手项目";
  p["description"] = "带上项目的接手简报，请助手从最近交接的下一步继续，并在结束时用 save_record 保存交接。";
  p["arguments"] = std::move(args);
  OJson r;
  r["prompts"] = OJson::array();
  r["prompts"].push_back(std::move(p));
  return r;
}

Rpc HubApi::getPrompt(const json& params, const CallContext&) const {
  auto name = params.find("name");
  if (name == params.end() || !name->is_string()) return RpcError{kInvalidParams, "请指定提示名称"};
  if (*name != "pick_up") return RpcError{kInvalidParams, "未知提示：" + name->get<std::string>()};
  // Static so that the reference args can bind to it and stay valid when no arguments are given.
  static const json none = json::object();
  auto a = params.find("arguments");
  const json& args = a == params.end() || a->is_null() ? none : *a;
  if (!args.is_object()) return RpcError{kInvalidParams, "提示参数须为 JSON 对象"};
  auto app = currentApp(hub_);
  if (!app) return RpcError{kInternalError, app.error().message};
  std::string values[2];
  const char* names[2] = {"area", "project"};
  for (int i = 0; i < 2; ++i) {
    auto v = args.find(names[i]);
    // A value that is not a string counts as missing, with the area list added to the message.
    if (v == args.end() || !v->is_string())
      return RpcError{kInvalidParams, std::string("缺少参数：") + names[i] + "\n" + areaList(*app)};
    values[i] = v->get<std::string>();
  }
  auto b = brief(*app, values[0], values[1]);
  if (!b) {
    std::string message = b.error().message;
    // As in refusalAt, the area list is only added for an InvalidInput error about an unregistered
    // area.
    if (b.error().kind == ErrorKind::InvalidInput && !app->Areas.has(values[0])) message += "\n" + areaList(*app);
    return briefFailure(b.error(), kInvalidParams, message);
  }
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

Rpc HubApi::complete(const json& params, const CallContext&) const {
  auto ref = params.find("ref");
  auto argument = params.find("argument");
  if (ref == params.end() || !ref->is_object() || argument == params.end() || !argument->is_object())
    return RpcError{kInvalidParams, "请指定 ref 和 argument"};
  const std::string type = ref->value("type", "");
  if (type == "ref/prompt") {
    if (ref->value("name", "") != "pick_up") return RpcError{kInvalidParams, "未知提示：" + ref->value("name", "")};
  } else if (type == "ref/resource") {
    if (ref->value("uri", "") != kBriefTemplate)
      return RpcError{kInvalidParams, "未知资源模板：" + ref->value("uri", "")};
  } else {
    return RpcError{kInvalidParams, "ref 的 type 须为 ref/prompt 或 ref/resource"};
  }
  auto name = argument->find("name");
  auto value = argument->find("value");
  // value may be absent, then the typed text is empty and every name matches.
  if (name == argument->end() || !name->is_string() || (value != argument->end() && !value->is_string()))
    return RpcError{kInvalidParams, "argument 须有 name 和 value"};
  const std::string typed = value == argument->end() ? "" : value->get<std::string>();
  auto app = currentApp(hub_);
  if (!app) return RpcError{kInternalError, app.error().message};
  std::vector<std::string> names;
  // Any argument name other than area or project leaves the list empty, giving no values and a
  // total of 0.
  if (*name == "area") {
    names = app->Areas.areas();
  } else if (*name == "project") {
    // an area already chosen narrows the projects to its own
    std::string area;
    // The area from context only narrows the list when it is registered; otherwise projects of
    // every area are offered.
    if (auto c = params.find("context"); c != params.end() && c->is_object())
      if (auto a = c->find("arguments"); a != c->end() && a->is_object())
        if (auto v = a->find("area"); v != a->end() && v->is_string() && app->Areas.has(v->get<std::string>()))
          area = v->get<std::string>();
    auto list = projects(*app);
    if (!list) return RpcError{kInternalError, list.error().message};
    // A project name found in several areas is offered once, in the order projects() gives.
    for (const auto& p : *list)
      if ((area.empty() || p.Key.Area == area) && std::find(names.begin(), names.end(), p.Key.Project) == names.end())
        names.push_back(p.Key.Project);
  }
  std::vector<std::string> found = matching(names, typed);
  OJson c;
  c["values"] = OJson::array();
  // At most kCompletionValues values are returned, while total counts every match and hasMore
  // tells the client more were left out.
  for (std::size_t i = 0; i < found.size() && i < kCompletionValues; ++i) c["values"].push_back(found[i]);
  c["total"] = found.size();
  c["hasMore"] = found.size() > kCompletionValues;
  OJson r;
  r["completion"] = std::move(c);
  return r;
}

}  // namespace threadle
