// The brief as plain text and the attachments as downloads.
#include <sys/stat.h>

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
  auto slash = path.rfind('/');
  if (slash == std::string::npos || path.substr(0, slash) != "附件") return notFound();
  auto dir = directory(site.app, req.queryValue("area"), req.queryValue("project"), Create::No);
  if (!dir) return notFound();
  // The attachment folder is the boundary: neither the folder nor a link in it may lead elsewhere
  // in the project.
  auto folderStat = dir->lstat("附件");
  if (!folderStat || !S_ISDIR(folderStat->st_mode)) return notFound();
  auto folder = dir->openDir("附件");
  struct stat opened {};
  if (!folder || ::fstat(folder->fd(), &opened) != 0 || opened.st_dev != folderStat->st_dev ||
      opened.st_ino != folderStat->st_ino)
    return notFound();
  // Only a regular file, so that a pipe planted in the folder cannot hold the request open.
  auto file = folder->openRegular(path.substr(slash + 1));
  if (!file) return notFound();

  resp.set("Content-Disposition", "attachment; filename*=UTF-8''" + pathSegmentEscape(path.substr(slash + 1)));
  resp.set("Content-Type", "application/octet-stream");
  serveContent(req, resp, Content{file->size, file->modified, std::move(file->fd), {}});
}

}  // namespace threadle::web
