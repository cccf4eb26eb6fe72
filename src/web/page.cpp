// The workstation page: the model (Page), what the template sees, and rendering.
#include "base/console.h"
#include "base/unicode.h"
#include "hub/record.h"
#include "web/site.h"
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

// The closing lines of what a view could not read, as the command line ends with them.
mst::data problemLines(const std::vector<FileProblem>& problems) {
  std::vector<std::string> out;
  for (bool unread : {false, true})
    for (const auto& f : problems)
      if (f.unread() == unread) out.push_back(problemLine(f));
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
  for (const auto& a : p.Areas) areas.push_back(mst::data("name", mst::data(a)));
  d.set("areas", areas);
  return d;
}

mst::data searchData(const Page& p) {
  mst::data d;
  d.set("query", p.Query);
  mst::data hits = list();
  for (const auto& h : p.Hits) {
    mst::data e;
    e.set("href", link(h.Key, ""));
    e.set("title", h.Rec.Title);
    e.set("line", searchLine(h));
    hits.push_back(e);
  }
  d.set("hits", hits);
  d.set("hasHits", flag(!p.Hits.empty()));
  d.set("problems", problemLines(p.Unread));
  // nothing asked yet is not "nothing found"
  d.set("nothingFound", flag(!p.Query.empty() && p.Hits.empty() && p.Error.empty()));
  return d;
}

mst::data createData(const Page& p) {
  mst::data d;
  mst::data areas = list();
  for (std::size_t i = 0; i < p.Areas.size(); i++) {
    mst::data e;
    e.set("name", p.Areas[i]);
    e.set("selected", flag(i == 0));
    areas.push_back(e);
  }
  d.set("areas", areas);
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
  mst::data choices = list();
  for (const auto& r : b.Decisions) {
    mst::data e;
    e.set("id", r.ID);
    e.set("label", r.Title + " · " + r.Due);
    choices.push_back(e);
  }
  d.set("choices", choices);
  d.set("cancelHref", link(p.Selection, ""));
  return d;
}

mst::data viewData(const Page& p, const Brief& b) {
  mst::data d;
  const Ref& sel = p.Selection;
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
    d.set("checks", strings(b.Checks));
  }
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
    reviews.push_back(e);
  }
  d.set("reviews", reviews);
  d.set("captureHref", link(sel, "capture"));
  mst::data captures = list();
  for (const auto& r : b.Captures) {
    mst::data e;
    e.set("title", r.Title);
    e.set("date", dateText(r.Created));
    e.set("record", field(r.Body, "记录"));
    e.set("sources", strings(r.Sources));
    e.set("hasAsset", flag(!r.Asset.empty()));
    e.set("asset", r.Asset.empty() ? "" : assetURL(sel, r.Asset));
    captures.push_back(e);
  }
  d.set("captures", captures);
  d.set("hasCaptures", flag(!b.Captures.empty()));
  d.set("problems", problemLines(b.Problems));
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

mst::data pageData(const Page& p) {
  const Ref& sel = p.Selection;
  mst::data d;
  d.set("token", p.Token);
  d.set("host", p.Host);
  d.set("deviceHref", link(sel, "devices"));
  d.set("devicesHref", link(sel, "devices"));
  d.set("weekHref", link(sel, "week"));
  d.set("query", p.Query);
  mst::data projects = list();
  for (const auto& proj : p.Projects) {
    mst::data e;
    e.set("area", proj.Key.Area);
    e.set("name", proj.Key.Project);
    e.set("href", link(proj.Key, ""));
    e.set("active", flag(proj.Key == sel));
    projects.push_back(e);
  }
  d.set("projects", projects);
  d.set("hasProjects", flag(!p.Projects.empty()));
  d.set("hasNotice", flag(!p.Notice.empty()));
  d.set("notice", p.Notice);
  d.set("hasError", flag(!p.Error.empty()));
  d.set("error", p.Error);
  if (p.Mode == "week") {
    d.set("week", mst::data("text", mst::data(p.Week)));
  } else if (p.Mode == "search") {
    d.set("search", searchData(p));
  } else if (p.Mode == "devices") {
    d.set("devices", devicesData(p));
  } else if (p.Mode == "new" || sel.Project.empty()) {
    d.set("create", createData(p));
  } else if (p.Brief) {
    d.set("workbench", workbenchData(p, *p.Brief));
  }
  return d;
}

void renderPage(const Site& site, Request& req, Response& resp, const std::string& area, const std::string& project,
                const std::string& mode, const std::string& error, int status) {
  Page p;
  p.Areas = site.app.Areas.areas();
  p.Selection = Ref{area, project};
  p.Mode = mode;
  p.Token = site.token;
  p.Error = error;
  p.Host = site.host;
  auto list = projects(site.app);
  if (!list) {
    plainError(resp, 500, list.error().message);
    return;
  }
  p.Projects = std::move(*list);
  if (req.queryValue("saved") == "1") p.Notice = "已保存到本机资料目录";
  if (p.Selection.Project.empty() && !p.Projects.empty()) p.Selection = p.Projects.front().Key;
  if (!p.Selection.Project.empty() && mode != "new" && mode != "devices" && mode != "week" && mode != "search") {
    // one record that cannot be read leaves the rest of the project on the page, named at its end
    auto b = brief(site.app, p.Selection.Area, p.Selection.Project, Unreadable::Skip);
    if (b) {
      p.Brief = std::move(*b);
    } else {
      p.Error = b.error().message;
      status = 400;
    }
  }
  if (mode == "week") {
    auto w = week(site.app, p.Projects);
    if (w) {
      p.Week = std::move(*w);
    } else {
      p.Error = w.error().message;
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
        p.Error = hits.error().message;
        status = 400;
      }
    }
  }
  if (mode == "devices" && site.engine) p.Sync = site.engine->status();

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
