// The workstation page: the model (Page), what the template sees, and rendering.
#include <algorithm>
#include <span>
#include <unordered_map>

#include "base/console.h"
#include "base/random.h"
#include "base/unicode.h"
#include "hub/record.h"
#include "web/site.h"
#include "web/text.h"
#include "web/ui.h"

namespace threadle::web {

namespace mst = kainjow::mustache;

std::string link(const Ref& ref, std::string_view view) {
  std::string s = "/?area=" + formEncode(ref.Area) + "&project=" + formEncode(ref.Project);
  if (!view.empty()) s += "&view=" + formEncode(view);
  return s;
}

std::string assetURL(const Ref& ref, std::string_view path) {
  return "/asset?area=" + formEncode(ref.Area) + "&path=" + formEncode(path) + "&project=" + formEncode(ref.Project);
}

std::string dateText(Instant t) {
  return formatLocal(t, "%m.%d %H:%M");
}

std::string bodySnippet(std::string_view text) {
  if (codePointCount(text) <= 480) return std::string(text);
  return std::string(prefixCodePoints(text, 480)) + "…";
}

std::string recordLink(const Ref& ref, std::string_view path) {
  return link(ref, "") + "&record=" + formEncode(path);
}

bool webAddress(std::string_view text) {
  if (!text.starts_with("https://") && !text.starts_with("http://")) return false;
  return std::none_of(text.begin(), text.end(), [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; });
}

namespace {

// Appends text to pieces with each http(s) address in it as a link. An address ends at white space,
// at a byte outside ASCII (a full-width bracket or a Chinese word right after it), at quotes and
// angle brackets, and leaves trailing punctuation out.
void addText(std::vector<Piece>& pieces, std::string_view text) {
  auto plain = [&](std::string_view t) {
    if (t.empty()) return;
    if (!pieces.empty() && pieces.back().Href.empty())
      pieces.back().Text += t;
    else
      pieces.push_back(Piece{std::string(t), ""});
  };
  while (!text.empty()) {
    std::size_t at = std::min(text.find("http://"), text.find("https://"));
    if (at == std::string_view::npos) break;
    std::size_t end = at;
    while (end < text.size()) {
      unsigned char c = static_cast<unsigned char>(text[end]);
      if (c <= ' ' || c >= 0x80 || c == '"' || c == '<' || c == '>') break;
      end++;
    }
    while (end > at && std::string_view(".,;:!?)'").find(text[end - 1]) != std::string_view::npos) end--;
    std::string_view url = text.substr(at, end - at);
    if (url == "http://" || url == "https://") {
      plain(text.substr(0, end));
    } else {
      plain(text.substr(0, at));
      pieces.push_back(Piece{std::string(url), std::string(url)});
    }
    text.remove_prefix(end);
  }
  plain(text);
}

}  // namespace

std::vector<Piece> addressPieces(std::string_view text) {
  std::vector<Piece> pieces;
  addText(pieces, text);
  return pieces;
}

std::vector<Piece> weekPieces(std::string_view week, const std::vector<Project>& projects) {
  std::vector<Piece> pieces;
  // each heading's project by its text, found once: the review of a big hub has a thousand
  std::unordered_map<std::string, const Project*> headed;
  headed.reserve(projects.size());
  for (const auto& p : projects) headed.insert_or_assign(p.Key.Area + " / " + p.Key.Project, &p);
  const Project* current = nullptr;
  while (!week.empty()) {
    std::size_t nl = week.find('\n');
    std::string_view line = week.substr(0, nl);
    std::string_view rest = nl == std::string_view::npos ? std::string_view() : week.substr(nl);
    if (line.starts_with("## ")) {
      auto it = headed.find(std::string(line.substr(3)));
      current = it == headed.end() ? nullptr : it->second;
    }
    // "- <date> · <label> · <title>（<label>/<file>.md）": the path is the last such bracket
    std::size_t open =
        current && line.starts_with("- ") && line.ends_with("）") ? line.rfind("（") : std::string_view::npos;
    std::string_view path;
    if (open != std::string_view::npos) {
      path = line.substr(open + 3, line.size() - open - 6);
      const bool recordPath =
          path.ends_with(".md") && std::any_of(kKinds.begin(), kKinds.end(), [&](const KindInfo& k) {
            return path.starts_with(std::string(k.label) + "/");
          });
      if (!recordPath) open = std::string_view::npos;
    }
    if (open == std::string_view::npos) {
      addText(pieces, line);
    } else {
      addText(pieces, line.substr(0, open + 3));
      pieces.push_back(Piece{std::string(path), recordLink(current->Key, path)});
      addText(pieces, "）");
    }
    if (rest.empty()) break;
    addText(pieces, "\n");
    week = rest.substr(1);
  }
  return pieces;
}

Result<std::shared_ptr<mst::mustache>> parsePage() {
  auto text = uiFile("index.html");
  if (!text) return fail("ui/index.html: file does not exist");
  auto t = std::make_shared<mst::mustache>(std::string(*text));
  if (!t->is_valid()) return fail("template: index.html: " + t->error_message());
  return t;
}

namespace {

mst::data list() {
  return mst::data(mst::data::type::list);
}

mst::data strings(const std::vector<std::string>& items) {
  mst::data l = list();
  for (const auto& s : items) l.push_back(mst::data(s));
  return l;
}

mst::data flag(bool b) {
  return mst::data(b ? mst::data::type::bool_true : mst::data::type::bool_false);
}

// text as the template's {{value}} writes it
void appendEscaped(std::string& out, std::string_view text) {
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&apos;";
        break;
      default:
        out += c;
    }
  }
}

// The pieces as the template's plain-or-link loop wrote them, made here at once: a weekly review of
// a big hub has tens of thousands, too many to hand to the template one by one.
std::string piecesHTML(const std::vector<Piece>& pieces) {
  std::size_t size = 0;
  for (const auto& p : pieces) size += p.Text.size() + (p.Href.empty() ? 0 : p.Href.size() + 15);
  std::string out;
  out.reserve(size + size / 8);
  for (const auto& p : pieces) {
    if (p.Href.empty()) {
      appendEscaped(out, p.Text);
      continue;
    }
    out += "<a href=\"";
    appendEscaped(out, p.Href);
    out += "\">";
    appendEscaped(out, p.Text);
    out += "</a>";
  }
  return out;
}

mst::data piecesData(const std::vector<Piece>& pieces) {
  mst::data l = list();
  for (const auto& p : pieces) {
    mst::data e;
    e.set("text", p.Text);
    e.set("href", p.Href);
    e.set("isLink", flag(!p.Href.empty()));
    l.push_back(e);
  }
  return l;
}

// Source lines, each an address or not.
mst::data sourcesData(const std::vector<std::string>& sources) {
  mst::data l = list();
  for (const auto& src : sources) {
    mst::data e;
    e.set("text", src);
    e.set("href", webAddress(src) ? src : "");
    e.set("isLink", flag(webAddress(src)));
    l.push_back(e);
  }
  return l;
}

// A one-time ID for a rendered form; without one the form simply posts without it.
std::string formID() {
  auto id = randomHex(16);
  return id ? *id : "";
}

// The value a refused post sent for a field, for the form it comes back in.
std::string sent(const Page& p, std::string_view name) {
  return p.Refused ? firstValue(p.Refused->Fields, name) : "";
}

// {"<field>": true} for the field a refusal is about.
mst::data badField(const Page& p) {
  mst::data d;
  if (p.Refused && !p.Refused->Invalid.empty()) d.set(p.Refused->Invalid, flag(true));
  return d;
}

// What a view could not read, as the command line names it at its end: first the times that did not
// read, then the files left out. A cause in the system's own words (not the program's) stays with
// the command line; the page names the file.
mst::data problemLines(const std::vector<FileProblem>& problems) {
  auto programWords = [](std::string_view text) {
    for (std::size_t i = 0; i < text.size();)
      if (isHan(nextCodePoint(text, i))) return true;
    return false;
  };
  std::vector<std::string> out;
  for (bool unread : {false, true})
    for (const auto& f : problems) {
      if (f.unread() != unread) continue;
      out.push_back(!unread || programWords(f.Cause) ? problemLine(f) : "无法读取：" + f.Path);
    }
  return strings(out);
}

mst::data devicesData(const Page& p) {
  mst::data d;
  d.set("weekHref", link(p.Selection, "week"));
  d.set("hasSyncError", flag(!p.Sync.Error.empty()));
  d.set("syncError", p.Sync.Error);
  d.set("id", p.Sync.ID);
  mst::data peers = list();
  for (const auto& peer : p.Sync.Peers) {
    mst::data e;
    e.set("id", peer.ID);
    e.set("name", peer.Name);
    e.set("state", peer.Connected ? "已连接" : "离线");
    e.set("stateClass", peer.Connected ? "on" : "off");
    peers.push_back(e);
  }
  d.set("peers", peers);
  d.set("hasPeers", flag(!p.Sync.Peers.empty()));
  d.set("folders", strings(p.Sync.Folders));
  mst::data areas = list();
  const std::vector<std::string> shares =
      p.Refused ? allValues(p.Refused->Fields, "shares") : std::vector<std::string>{};
  for (std::size_t i = 0; i < p.Areas.size(); i++) {
    mst::data e;
    e.set("name", p.Areas[i]);
    e.set("checked", flag(std::find(shares.begin(), shares.end(), p.Areas[i]) != shares.end()));
    e.set("first", flag(i == 0));
    areas.push_back(e);
  }
  d.set("areas", areas);
  const bool pairRefused = p.Refused && firstValue(p.Refused->Fields, "kind") == "pair";
  d.set("pairOpen", flag(pairRefused));
  d.set("pairPosted", flag(pairRefused));
  d.set("nameValue", pairRefused ? sent(p, "name") : "");
  d.set("deviceValue", pairRefused ? sent(p, "device") : "");
  d.set("addressValue", pairRefused ? sent(p, "address") : "");
  d.set("formID", formID());
  d.set("bad", pairRefused ? badField(p) : mst::data());
  return d;
}

mst::data searchData(const Page& p) {
  mst::data d;
  d.set("query", p.Query);
  mst::data hits = list();
  for (const auto& h : p.Hits) {
    mst::data e;
    e.set("href", recordLink(h.Key, h.Rec.Path));
    e.set("title", h.Rec.Title);
    e.set("line", searchLine(h));
    hits.push_back(e);
  }
  d.set("hits", hits);
  d.set("hasHits", flag(!p.Hits.empty()));
  // nothing asked yet is not "nothing found"
  d.set("nothingFound", flag(!p.Query.empty() && p.Hits.empty() && p.Error.empty()));
  return d;
}

mst::data createData(const Page& p) {
  mst::data d;
  mst::data areas = list();
  const bool posted = p.Refused && firstValue(p.Refused->Fields, "kind") == "new";
  const std::string area = posted ? sent(p, "area") : "";
  const bool known = std::find(p.Areas.begin(), p.Areas.end(), area) != p.Areas.end();
  for (std::size_t i = 0; i < p.Areas.size(); i++) {
    mst::data e;
    e.set("name", p.Areas[i]);
    e.set("selected", flag(known ? p.Areas[i] == area : i == 0));
    areas.push_back(e);
  }
  d.set("areas", areas);
  d.set("posted", flag(posted));
  d.set("projectValue", posted ? sent(p, "project") : "");
  d.set("repoValue", posted ? sent(p, "repo") : "");
  d.set("formID", formID());
  d.set("bad", posted ? badField(p) : mst::data());
  return d;
}

// What a record form says for each kind, in the order of kKinds.
struct FormText {
  const char* heading;
  const char* detailsLabel;
};
constexpr FormText kFormTexts[] = {
    {"收一份资料", "原文或摘录"},
    {"收工交接", "已验证的进展"},
    {"记下决定与约定", "选择、关键假设和依据"},
    {"追加复盘", "实际结果与判断变化"},
};
static_assert(std::size(kFormTexts) == kKinds.size());

mst::data formData(const Page& p, const Brief& b) {
  const std::string& m = p.Mode;
  const auto kind = kindNamed(m);
  // a view that names no kind gets a form all the same; saving it is refused as an unknown kind
  const FormText* text = kind ? &kFormTexts[static_cast<std::size_t>(*kind)] : nullptr;
  mst::data d;
  d.set("heading", text ? text->heading : "追加复盘");
  d.set("kind", m);
  d.set("area", p.Selection.Area);
  d.set("project", p.Selection.Project);
  d.set("isReview", flag(kind == RecordKind::Review));
  d.set("isEnd", flag(kind == RecordKind::End));
  d.set("isDecide", flag(kind == RecordKind::Decide));
  d.set("detailsLabel", text ? text->detailsLabel : "原文或摘录");
  d.set("detailsRequired", flag(kind != RecordKind::Capture));
  // a body too large to read has no fields: the browser's draft brings them back instead
  const bool posted = p.Refused && !p.Refused->Fields.empty();
  const std::string parent = sent(p, "parent");
  mst::data choices = list();
  for (const auto& r : b.Decisions) {
    mst::data e;
    e.set("id", r.ID);
    e.set("label", r.Title + " · " + r.Due);
    e.set("selected", flag(posted && r.ID == parent));
    choices.push_back(e);
  }
  d.set("choices", choices);
  d.set("cancelHref", link(p.Selection, ""));
  d.set("posted", flag(posted));
  for (const char* f : {"title", "details", "excluded", "next", "sources", "creds", "due"})
    d.set(std::string(f) + "Value", sent(p, f));
  d.set("credsOpen", flag(!sent(p, "creds").empty() || (posted && p.Refused->Invalid == "creds")));
  d.set("hadFile", flag(posted && !p.Refused->FileName.empty()));
  d.set("fileName", posted ? p.Refused->FileName : "");
  d.set("formID", formID());
  d.set("bad", badField(p));
  return d;
}

// What every listed record shows besides its own texts: its path, linked to its own address.
void recordRef(mst::data& e, const Ref& sel, const Record& r) {
  e.set("path", r.Path);
  e.set("href", recordLink(sel, r.Path));
}

// The record the address names, whole; null when it is not one of the project's.
const Record* namedRecord(const Brief& b, std::string_view path) {
  if (b.Handoff && b.Handoff->Path == path) return &*b.Handoff;
  for (const auto* list : {&b.Older, &b.Decisions, &b.Reviews, &b.Captures})
    for (const auto& r : *list)
      if (r.Path == path) return &r;
  return nullptr;
}

mst::data openedData(const Ref& sel, const Record& r) {
  mst::data d;
  d.set("title", r.Title);
  d.set("kind", std::string(kindLabel(r.Kind)));
  d.set("date", formatLocal(r.Created, "%Y-%m-%d %H:%M"));
  d.set("path", r.Path);
  d.set("body", r.Body);
  d.set("sources", sourcesData(r.Sources));
  d.set("hasSources", flag(!r.Sources.empty()));
  d.set("hasAsset", flag(!r.Asset.empty()));
  d.set("asset", r.Asset.empty() ? "" : assetURL(sel, r.Asset));
  d.set("closeHref", link(sel, ""));
  return d;
}

mst::data viewData(const Page& p, const Brief& b) {
  mst::data d;
  const Ref& sel = p.Selection;
  if (!p.Record.empty())
    if (const Record* r = namedRecord(b, p.Record)) d.set("opened", openedData(sel, *r));
  d.set("briefURL", "/brief?area=" + queryEscape(sel.Area) + "&project=" + queryEscape(sel.Project));
  d.set("deliveryURL", "/delivery?area=" + queryEscape(sel.Area));
  d.set("hasHandoff", flag(b.Handoff.has_value()));
  if (b.Handoff) {
    const Record& h = *b.Handoff;
    d.set("handoffDate", dateText(h.Created));
    d.set("nextStep", field(h.Body, "下一步"));
    d.set("handoffTitle", h.Title);
    d.set("handoffRecord", field(h.Body, "记录"));
    std::string excluded = field(h.Body, "排除项与依据");
    d.set("hasExcluded", flag(!excluded.empty()));
    d.set("handoffExcluded", excluded);
    d.set("hasHandoffAsset", flag(!h.Asset.empty()));
    d.set("handoffAsset", h.Asset.empty() ? "" : assetURL(sel, h.Asset));
    d.set("hasChecks", flag(!b.Checks.empty()));
    // a check line names a source, which may be an address
    mst::data checks = list();
    for (const auto& line : b.Checks) checks.push_back(mst::data("pieces", piecesData(addressPieces(line))));
    d.set("checks", checks);
    d.set("handoffSources", sourcesData(h.Sources));
    d.set("handoffPath", h.Path);
    d.set("handoffHref", recordLink(sel, h.Path));
  }
  // the earlier handoffs, newest first, a page of 20 at a time
  mst::data older = list();
  const std::size_t shown = std::min(p.Older, b.Older.size());
  for (std::size_t i = 0; i < shown; i++) {
    const Record& r = b.Older[i];
    mst::data e;
    e.set("title", r.Title);
    e.set("date", dateText(r.Created));
    e.set("next", field(r.Body, "下一步"));
    e.set("record", field(r.Body, "记录"));
    recordRef(e, sel, r);
    older.push_back(e);
  }
  d.set("older", older);
  d.set("hasOlder", flag(!b.Older.empty()));
  d.set("olderCount", std::to_string(b.Older.size()));
  d.set("hasMoreOlder", flag(shown < b.Older.size()));
  d.set("moreOlderHref", link(sel, "") + "&older=" + std::to_string(p.Older + 20));
  mst::data after = list();
  for (const auto& line : b.After) {
    mst::data e;
    e.set("text", line.Text);
    e.set("items", strings(line.Items));
    after.push_back(e);
  }
  d.set("after", after);
  d.set("hasAfter", flag(!b.After.empty()));
  d.set("decideHref", link(sel, "decide"));
  mst::data decisions = list();
  for (const auto& r : b.Decisions) {
    mst::data e;
    e.set("title", r.Title);
    std::string status = r.ID == b.Related ? "相关旧决定 · " : "";
    status += b.Closed.contains(r.ID) ? "已复盘" : b.Due.contains(r.ID) ? "待复盘" : r.Due;
    e.set("status", status);
    e.set("record", field(r.Body, "记录"));
    e.set("hasAsset", flag(!r.Asset.empty()));
    e.set("asset", r.Asset.empty() ? "" : assetURL(sel, r.Asset));
    e.set("sources", sourcesData(r.Sources));
    recordRef(e, sel, r);
    decisions.push_back(e);
  }
  d.set("decisions", decisions);
  d.set("hasDecisions", flag(!b.Decisions.empty()));
  mst::data reviews = list();
  for (const auto& r : b.Reviews) {
    mst::data e;
    e.set("title", r.Title);
    e.set("date", dateText(r.Created));
    e.set("record", field(r.Body, "记录"));
    recordRef(e, sel, r);
    reviews.push_back(e);
  }
  d.set("reviews", reviews);
  d.set("captureHref", link(sel, "capture"));
  // the newest captures, a page of 20 at a time
  mst::data captures = list();
  const std::size_t capturesShown = std::min(p.Captures, b.Captures.size());
  for (const auto& r : std::span(b.Captures).first(capturesShown)) {
    mst::data e;
    e.set("title", r.Title);
    e.set("date", dateText(r.Created));
    e.set("record", field(r.Body, "记录"));
    e.set("sources", sourcesData(r.Sources));
    e.set("hasAsset", flag(!r.Asset.empty()));
    e.set("asset", r.Asset.empty() ? "" : assetURL(sel, r.Asset));
    recordRef(e, sel, r);
    captures.push_back(e);
  }
  d.set("captures", captures);
  d.set("hasCaptures", flag(!b.Captures.empty()));
  d.set("hasMoreCaptures", flag(capturesShown < b.Captures.size()));
  d.set("moreCapturesHref", link(sel, "") + "&captures=" + std::to_string(p.Captures + 20));
  return d;
}

mst::data workbenchData(const Page& p, const Brief& b) {
  const Ref& sel = p.Selection;
  mst::data d;
  d.set("area", sel.Area);
  d.set("project", sel.Project);
  d.set("projectHref", link(sel, ""));
  d.set("endHref", link(sel, kindInfo(RecordKind::End).word));
  mst::data tabs = list();
  const std::pair<std::string_view, std::string_view> tabList[] = {{"接手简报", ""},
                                                                   {"收资料", kindInfo(RecordKind::Capture).word},
                                                                   {"记决定", kindInfo(RecordKind::Decide).word},
                                                                   {"做复盘", kindInfo(RecordKind::Review).word}};
  for (const auto& [label, view] : tabList) {
    mst::data e;
    e.set("label", std::string(label));
    e.set("href", link(sel, view));
    e.set("current", flag(p.Mode == view));
    tabs.push_back(e);
  }
  d.set("tabs", tabs);
  if (p.Mode.empty())
    d.set("view", viewData(p, b));
  else
    d.set("form", formData(p, b));
  return d;
}

}  // namespace

namespace {

// The label a field has in its form, to name it after a refusal.
std::string fieldLabel(const Page& p, std::string_view field) {
  if (field == "details") {
    const auto kind = kindNamed(p.Mode);
    return kind ? kFormTexts[static_cast<std::size_t>(*kind)].detailsLabel : "原文或摘录";
  }
  static constexpr std::pair<std::string_view, std::string_view> labels[] = {
      {"title", "标题"},
      {"excluded", "排除项与原因"},
      {"next", "下一步"},
      {"due", "复盘日期"},
      {"sources", "来源（每行一项）"},
      {"file", "附件"},
      {"creds", "此任务需要的凭据别名"},
      {"parent", "要复盘的决定"},
      {"area", "主体"},
      {"project", "项目名称"},
      {"repo", "代码仓库（可选）"},
      {"name", "设备名称"},
      {"device", "对方设备 ID"},
      {"address", "固定地址（可选）"},
      {"shares", "共享资料区"},
  };
  for (const auto& [f, label] : labels)
    if (f == field) return std::string(label);
  return "";
}

// Every word of the filter (ignoring case) appears in the project's area or name.
bool matches(const std::vector<std::string>& words, const Project& proj) {
  const std::string hay = toLower(proj.Key.Area + " " + proj.Key.Project);
  return std::all_of(words.begin(), words.end(),
                     [&](const std::string& w) { return hay.find(w) != std::string::npos; });
}

std::vector<std::string> filterWords(std::string_view filter) {
  std::vector<std::string> words;
  const std::string lower = toLower(filter);
  std::size_t i = 0, start = 0;
  while (i <= lower.size()) {
    std::size_t at = i;
    const bool end = i == lower.size();
    const bool space = !end && isWhiteSpace(nextCodePoint(lower, i));
    if (end || space) {
      if (at > start) words.push_back(lower.substr(start, at - start));
      start = i;
      if (end) break;
    }
  }
  return words;
}

// Up to this many projects every area of the list starts unfolded.
constexpr std::size_t kUnfoldedProjects = 100;

// The project list by area; what the filter leaves out is there but hidden, so the script can
// narrow it again as one types.
mst::data projectGroups(const Page& p, std::size_t& shown) {
  const std::vector<std::string> words = filterWords(p.Filter);
  mst::data groups = list();
  shown = 0;
  for (std::size_t i = 0; i < p.Projects.size();) {
    const std::string& area = p.Projects[i].Key.Area;
    // the rows written here, as the template would, rather than handed to it one by one: a big hub
    // has a thousand on every page
    std::string rows;
    std::size_t count = 0, matching = 0;
    for (; i < p.Projects.size() && p.Projects[i].Key.Area == area; i++, count++) {
      const Project& proj = p.Projects[i];
      const bool match = words.empty() || matches(words, proj);
      const bool active = proj.Key == p.Selection;
      if (!rows.empty()) rows += '\n';
      rows += match ? "        <li>" : "        <li hidden>";
      rows += active ? "<a class=\"project active\" href=\"" : "<a class=\"project\" href=\"";
      appendEscaped(rows, link(proj.Key, ""));
      rows += active ? "\" aria-current=\"true\"><small>" : "\"><small>";
      appendEscaped(rows, proj.Key.Area);
      rows += "</small><span>";
      appendEscaped(rows, proj.Key.Project);
      rows += "</span></a></li>";
      matching += match;
    }
    mst::data group;
    group.set("area", area);
    group.set("count", std::to_string(count));
    group.set("rows", rows);
    group.set("anyMatch", flag(matching > 0));
    // In a long list only the open project's area starts unfolded (or, filtered, every area with a
    // match), so the page need not lay out a thousand rows before it shows.
    const bool unfolded =
        p.Projects.size() <= kUnfoldedProjects || area == p.Selection.Area || (!words.empty() && matching > 0);
    group.set("open", flag(unfolded));
    groups.push_back(group);
    shown += matching;
  }
  return groups;
}

std::string staticURL(std::string_view name) {
  return "/static/" + std::string(name) + "?v=" + assetVersion(name);
}

}  // namespace

mst::data pageData(const Page& p) {
  const Ref& sel = p.Selection;
  mst::data d;
  d.set("token", p.Token);
  d.set("run", p.Run);
  d.set("host", p.Host);
  d.set("styleURL", staticURL("style.css"));
  d.set("appURL", staticURL("app.js"));
  d.set("liveURL", staticURL("live.js"));
  d.set("iconURL", staticURL("icon.svg"));
  d.set("syncClass", p.SyncHeader.Class);
  d.set("syncText", p.SyncHeader.Text);
  d.set("hasSyncText", flag(!p.SyncHeader.Text.empty()));
  d.set("syncOn", flag(p.SyncHeader.Class == "on"));
  d.set("deviceHref", link(sel, "devices"));
  d.set("devicesHref", link(sel, "devices"));
  d.set("weekHref", link(sel, "week"));
  d.set("query", p.Query);
  d.set("filter", p.Filter);
  d.set("filterArea", sel.Area);
  d.set("filterProject", sel.Project);
  d.set("filterView", p.Mode);
  d.set("hasFilterView", flag(!p.Mode.empty() && p.Mode != "search"));
  std::size_t shown = 0;
  d.set("groups", projectGroups(p, shown));
  d.set("hasProjects", flag(!p.Projects.empty()));
  d.set("noMatch", flag(!p.Projects.empty() && shown == 0));
  d.set("hasNotice", flag(!p.Notice.empty()));
  d.set("notice", p.Notice);
  d.set("hasError", flag(!p.Error.empty()));
  d.set("error", p.Error);
  if (p.Back) d.set("back", mst::data("href", mst::data(std::string("/"))));
  // what could not be read is said at the top, whichever form or view is open
  const std::vector<FileProblem>* problems = nullptr;
  if (p.Mode == "search")
    problems = &p.Unread;
  else if (p.Brief && p.Mode != "week" && p.Mode != "devices" && p.Mode != "new")
    problems = &p.Brief->Problems;
  d.set("hasProblems", flag(problems && !problems->empty()));
  if (problems) d.set("problems", problemLines(*problems));
  bool formShown = false;
  if (p.Mode == "week") {
    d.set("week", mst::data("html", piecesHTML(weekPieces(p.Week, p.Projects))));
  } else if (p.Mode == "search") {
    d.set("search", searchData(p));
  } else if (p.Mode == "devices") {
    d.set("devices", devicesData(p));
    formShown = p.Refused && firstValue(p.Refused->Fields, "kind") == "pair";
  } else if (p.Mode == "new" || sel.Project.empty()) {
    d.set("create", createData(p));
    formShown = p.Refused && firstValue(p.Refused->Fields, "kind") == "new";
  } else if (p.Brief) {
    d.set("workbench", workbenchData(p, *p.Brief));
    formShown = !p.Mode.empty();
  }
  // the field the refusal is about, named beside the message and marked in its form
  if (formShown && p.Refused && !p.Refused->Invalid.empty()) {
    const std::string label = fieldLabel(p, p.Refused->Invalid);
    if (!label.empty()) {
      mst::data f;
      f.set("id", "f-" + p.Refused->Invalid);
      f.set("label", label);
      d.set("errorField", f);
    }
  }
  return d;
}

std::string pageMessage(const Error& e) {
  if (e.kind == ErrorKind::NotFound) return "找不到这个项目";
  const std::string& m = e.message;
  const auto space = m.find(' ');
  const auto colon = m.rfind(": ");
  const bool systemText =
      space != std::string::npos && space > 0 && colon != std::string::npos && colon > space &&
      std::all_of(m.begin(), m.begin() + static_cast<long>(space), [](char c) { return c >= 'a' && c <= 'z'; });
  if (systemText) return "无法读取：" + m.substr(space + 1, colon - space - 1);
  return m;
}

void renderPage(const Site& site, Request& req, Response& resp, const std::string& area, const std::string& project,
                const std::string& mode, const std::string& error, int status, std::optional<Posted> refused) {
  Page p;
  p.Areas = site.app.Areas.areas();
  p.Selection = Ref{area, project};
  p.Mode = mode;
  p.Token = site.token;
  p.Run = site.run;
  p.Error = error;
  p.Host = site.host;
  p.Refused = std::move(refused);
  p.Filter = req.queryValue("filter");
  if (mode.empty()) p.Record = req.queryValue("record");
  if (std::uint64_t n = 0; parseUint(req.queryValue("older"), n)) p.Older = std::clamp<std::uint64_t>(n, 20, 1u << 20);
  if (std::uint64_t n = 0; parseUint(req.queryValue("captures"), n))
    p.Captures = std::clamp<std::uint64_t>(n, 20, 1u << 20);
  if (site.syncWatch) p.SyncHeader = site.syncWatch->current();
  auto list = projects(site.app);
  if (!list) {
    plainError(resp, 500, list.error().message);
    return;
  }
  p.Projects = std::move(*list);
  if (req.queryValue("saved") == "1") p.Notice = "已保存到本机资料目录";
  if (p.Selection.Project.empty() && !p.Projects.empty()) {
    // the first page shows a project that can be read when there is one
    auto shown = std::find_if(p.Projects.begin(), p.Projects.end(), [](const Project& x) { return !x.DocError; });
    p.Selection = (shown != p.Projects.end() ? *shown : p.Projects.front()).Key;
  }
  if (!p.Selection.Project.empty() && mode != "new" && mode != "devices" && mode != "week" && mode != "search") {
    // one record that cannot be read leaves the rest of the project on the page, named at its end
    auto b = brief(site.app, p.Selection.Area, p.Selection.Project, Unreadable::Skip);
    if (b) {
      p.Brief = std::move(*b);
      if (!p.Record.empty() && !namedRecord(*p.Brief, p.Record)) {
        p.Error = "找不到这份记录";
        status = 404;
      }
    } else {
      p.Error = pageMessage(b.error());
      p.Back = true;
      status = 400;
    }
  }
  if (mode == "week") {
    auto w = week(site.app, p.Projects);
    if (w) {
      p.Week = std::move(*w);
    } else {
      p.Error = pageMessage(w.error());
      status = 400;
    }
  }
  if (mode == "search") {
    p.Query = req.queryValue("q");
    if (!trimmed(p.Query).empty()) {
      auto hits = search(site.app, p.Query, "", "");
      if (hits) {
        p.Hits = std::move(hits->Hits);
        p.Unread = std::move(hits->Unread);
      } else {
        p.Error = pageMessage(hits.error());
        status = 400;
      }
    }
  }
  // a stopped or hung engine costs the page two seconds at most; the rest of it is shown all the same
  if (mode == "devices" && site.engine) p.Sync = site.engine->status(after(kEnginePatience));

  resp.status = status;
  resp.set("Content-Type", "text/html; charset=utf-8");
  mst::mustache& tmpl = *site.page;
  resp.body.reserve(16384);
  tmpl.render(pageData(p), [&](const std::string& piece) { resp.body += piece; });
  if (!tmpl.is_valid()) write(Stream::Err, "界面： " + tmpl.error_message() + "\n");
}

void pageHandler(const Site& site, Request& req, Response& resp) {
  renderPage(site, req, resp, req.queryValue("area"), req.queryValue("project"), req.queryValue("view"), "", 200);
}

}  // namespace threadle::web
