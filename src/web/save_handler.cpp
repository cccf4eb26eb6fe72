// The one form endpoint: projects, pairings and records.
#include <openssl/crypto.h>

#include <algorithm>

#include "base/path.h"
#include "base/unicode.h"
#include "hub/names.h"
#include "hub/save.h"
#include "web/site.h"

namespace threadle::web {

namespace {

bool tokenMatches(const std::string& sent, const std::string& token) {
  return !token.empty() && sent.size() == token.size() && CRYPTO_memcmp(sent.data(), token.data(), token.size()) == 0;
}

// A form ID as the page writes it: 32 lower-case hex digits. Anything else is no ID at all.
bool validFormID(std::string_view id) {
  return id.size() == 32 &&
         std::all_of(id.begin(), id.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The one field a refusal is about, by the message the hub store, the engine or this handler gave;
// empty when it is about none in particular or about several.
std::string invalidField(const std::string& kind, const std::string& message, const Values& v) {
  auto value = [&](std::string_view name) { return firstValue(v, name); };
  if (kind == "new") {
    if (message == kInvalidRefMessage) return value("area").empty() ? "area" : "project";
    if (message == "同一主体下已存在这个项目") return "project";
    if (message.starts_with("仓库") || message.find("仓库位置") != std::string::npos) return "repo";
    if (message == "检测到疑似密钥原值，请用凭据别名代替") return secretMatch(value("project")) ? "project" : "repo";
    return "";
  }
  if (kind == "pair") {
    if (message == "请选择要共享的资料区" || message == "资料区无效") return "shares";
    if (message == "请输入完整的 Syncthing 设备 ID" || message == "请选择另一台设备") return "device";
    if (message == "地址格式为 tcp://主机:端口") return "address";
    return "";
  }
  if (kind == "unpair") return "";
  struct Rule {
    const char* message;
    const char* field;
  };
  static constexpr Rule rules[] = {
      {"请输入 1 至 150 字的单行标题", "title"},
      {"请记录选择或实际结果", "details"},
      {"请填写原文、来源或添加附件", "details"},
      {"请选择有效复盘日期", "due"},
      {"请选择本项目中的决定", "parent"},
      {"来源需为无凭据的 HTTPS 链接、资料目录相对路径或 repo:仓库内路径", "sources"},
      {"凭据请使用 env:变量名 或 op://库/项目/字段", "creds"},
      {"附件最大 32 MiB", "file"},
      {"附件超过 32 MiB、文件名无效或含疑似密钥", "file"},
      {"表单或附件太大", "file"},
  };
  for (const auto& r : rules)
    if (message == r.message) return r.field;
  if (message == "交接需要已验证的进展和下一步") return trimmed(value("details")).empty() ? "details" : "next";
  if (message == "检测到疑似密钥原值，请用凭据别名代替") {
    for (const char* f : {"title", "details", "excluded", "next", "sources", "creds", "due", "parent"})
      if (secretMatch(value(f))) return f;
    return "";
  }
  if (message == "单条文字超过 256 KiB，请改用附件") {
    std::string largest;
    std::size_t size = 0;
    for (const char* f : {"details", "excluded", "next", "sources"})
      if (value(f).size() > size) size = value(f).size(), largest = f;
    return largest;
  }
  return "";
}

// The page a form was posted from, when the browser names it (same origin only): its area, project
// and view.
Values referringQuery(const Request& req) {
  Values q;
  const std::string referer = req.header("Referer");
  const std::string origin = "http://" + req.header("Host") + "/";
  if (!referer.starts_with(origin)) return q;
  std::string_view rest = std::string_view(referer).substr(origin.size());
  if (!rest.starts_with("?")) return q;
  rest.remove_prefix(1);
  rest = rest.substr(0, rest.find('#'));
  (void)parseQuery(rest, q);
  return q;
}

void act(const Site& site, Request& req, Response& resp, FormStatus status, Form& form) {
  if (status != FormStatus::Ok) {
    // A body too large or malformed has no fields to read: the page it came from gets the message,
    // and the browser keeps the draft of what was typed.
    const Values from = referringQuery(req);
    const std::string message = status == FormStatus::BadMultipart ? "表单或附件太大" : "表单无效";
    const std::string view = firstValue(from, "view");
    Posted refused;
    refused.Invalid = invalidField(view, message, {});
    return renderPage(site, req, resp, firstValue(from, "area"), firstValue(from, "project"), view, message, 400,
                      std::move(refused));
  }
  const Values& v = form.values;
  if (!tokenMatches(firstValue(v, "token"), site.token)) return plainError(resp, 403, "请刷新本机页面后重试");

  const Ref ref{firstValue(v, "area"), firstValue(v, "project")};
  const std::string kind = firstValue(v, "kind");
  const bool devices = kind == "pair" || kind == "unpair";

  // A form posted again (Back and save, a second press while the first is sending) lands where the
  // first did, and nothing is written twice.
  const std::string formID = firstValue(v, "form");
  const bool once = site.forms && validFormID(formID);
  if (once) {
    if (auto first = site.forms->claim(formID)) {
      resp.status = 303;
      resp.set("Location", *first);
      return;
    }
  }
  std::optional<std::string> location;
  struct Release {
    const Site& site;
    bool once;
    const std::string& id;
    std::optional<std::string>& location;
    ~Release() {
      if (once) site.forms->done(id, location);
    }
  } release{site, once, formID, location};

  std::string mode = kind;
  Result<void> outcome;
  std::string fileName;
  if (kind == "new") {
    outcome = addProject(site.app, ref.Area, ref.Project, firstValue(v, "repo"));
  } else if (devices) {
    mode = "devices";
    std::vector<std::string> shares = allValues(v, "shares");
    if (kind == "pair" && shares.empty())
      outcome = fail("请选择要共享的资料区");
    else if (kind == "pair")
      outcome = site.engine->pair(firstValue(v, "device"), firstValue(v, "name"), firstValue(v, "address"), shares);
    else
      outcome = site.engine->pair(firstValue(v, "device"), "", "", {});
  } else {
    Input in;
    in.Kind = kind;
    in.Title = firstValue(v, "title");
    in.Details = firstValue(v, "details");
    in.Excluded = firstValue(v, "excluded");
    in.Next = firstValue(v, "next");
    in.Sources = firstValue(v, "sources");
    in.Creds = firstValue(v, "creds");
    in.Due = firstValue(v, "due");
    in.Parent = firstValue(v, "parent");
    std::optional<Attachment> attachment;
    if (auto it = form.files.find("file"); it != form.files.end()) {
      // The browser may send a whole path; only its last element names the file.
      fileName = baseName(it->second.filename);
      auto a = openAttachment(fileName, it->second.file);
      if (a)
        attachment = std::move(*a);
      else
        outcome = std::move(a).error();
    }
    if (outcome) {
      auto rec = save(site.app, ref.Area, ref.Project, attachment, std::move(in));
      if (!rec) outcome = std::move(rec).error();
    }
  }
  if (!outcome) {
    Posted refused{v, fileName, invalidField(kind, outcome.error().message, v)};
    return renderPage(site, req, resp, ref.Area, ref.Project, mode, pageMessage(outcome.error()), 400,
                      std::move(refused));
  }
  location = link(ref, devices ? "devices" : "") + "&saved=1";
  resp.status = 303;
  resp.set("Location", *location);
}

}  // namespace

std::unique_ptr<Upload> saveHandler(const Site& site, Request& req, Response&) {
  return readForm(req, FormLimits{kMaxFormBody, kMaxFormMemory},
                  [&site](Request& q, Response& p, FormStatus status, Form& form) { act(site, q, p, status, form); });
}

}  // namespace threadle::web
