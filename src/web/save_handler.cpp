// The one form endpoint: projects, pairings and records.
#include <openssl/crypto.h>

#include "base/path.h"
#include "hub/save.h"
#include "web/site.h"

namespace threadle::web {

namespace {

bool tokenMatches(const std::string& sent, const std::string& token) {
  return !token.empty() && sent.size() == token.size() && CRYPTO_memcmp(sent.data(), token.data(), token.size()) == 0;
}

void saved(Response& resp, const Ref& ref, std::string_view view) {
  resp.status = 303;
  resp.set("Location", link(ref, view) + "&saved=1");
}

void act(const Site& site, Request& req, Response& resp, FormStatus status, Form& form) {
  if (status == FormStatus::BadMultipart) return plainError(resp, 400, "表单或附件太大");
  if (status == FormStatus::BadUrlencoded) return plainError(resp, 400, "表单无效");
  const Values& v = form.values;
  if (!tokenMatches(firstValue(v, "token"), site.token)) return plainError(resp, 403, "请刷新本机页面后重试");

  const Ref ref{firstValue(v, "area"), firstValue(v, "project")};
  const std::string kind = firstValue(v, "kind");
  std::string mode = kind;
  Result<void> outcome;
  if (kind == "new") {
    outcome = addProject(site.app, ref.Area, ref.Project, firstValue(v, "repo"));
  } else if (kind == "pair" || kind == "unpair") {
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
      auto a = openAttachment(baseName(it->second.filename), it->second.file);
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
  if (!outcome) return renderPage(site, req, resp, ref.Area, ref.Project, mode, outcome.error().message, 400);
  saved(resp, ref, kind == "pair" || kind == "unpair" ? "devices" : "");
}

}  // namespace

std::unique_ptr<Upload> saveHandler(const Site& site, Request& req, Response&) {
  return readForm(req, FormLimits{kMaxFormBody, kMaxFormMemory},
                  [&site](Request& q, Response& p, FormStatus status, Form& form) { act(site, q, p, status, form); });
}

}  // namespace threadle::web
