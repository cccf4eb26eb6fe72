// The brief as plain text and the attachments as downloads.
#include <chrono>

#include "base/path.h"
#include "web/site.h"

namespace threadle::web {

void briefHandler(const Site& site, Request& req, Response& resp) {
  auto b = brief(site.app, req.queryValue("area"), req.queryValue("project"));
  if (!b) {
    plainError(resp, 400, b.error().message);
    return;
  }
  resp.status = 200;
  resp.set("Content-Type", "text/plain; charset=utf-8");
  resp.body = std::move(b->Text);
}

void assetHandler(const Site& site, Request& req, Response& resp) {
  // Every refusal looks like a path that does not exist, so the answer tells nothing.
  auto notFound = [&] { plainError(resp, 404, "404 page not found"); };
  const std::string path = req.queryValue("path");
  if (!safeRel(path)) return notFound();
  if (dirName(path) != "附件") return notFound();
  auto dir = directory(site.app, req.queryValue("area"), req.queryValue("project"), Create::No);
  if (!dir) return notFound();
  // The attachment folder is the boundary: neither the folder nor a link in it may lead elsewhere
  // in the project.
  auto folderInfo = dir->lstat("附件");
  if (!folderInfo || folderInfo->type != EntryType::Dir) return notFound();
  auto folder = dir->openDir("附件");
  if (!folder) return notFound();
  auto opened = folder->stat(".");
  if (!opened || !opened->sameFile(*folderInfo)) return notFound();
  // Only a regular file, so that a pipe planted in the folder cannot hold the request open.
  auto file = folder->openRead(baseName(path));
  if (!file) return notFound();
  auto info = file->info();
  if (!info) return notFound();

  resp.set("Content-Disposition", "attachment; filename*=UTF-8''" + pathSegmentEscape(baseName(path)));
  resp.set("Content-Type", "application/octet-stream");
  const auto modified = std::chrono::time_point_cast<std::chrono::system_clock::duration>(info->modified);
  serveContent(req, resp, Content{info->size, modified, std::move(*file), {}});
}

}  // namespace threadle::web
