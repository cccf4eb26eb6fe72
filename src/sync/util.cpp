#include "sync/util.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/fd.h"
#include "hub/registry.h"

namespace threadle {

Result<std::string> readWhole(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return errnoError("open " + path, errno);
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n > 0)
      out.append(buf, static_cast<std::size_t>(n));
    else if (n == 0)
      return out;
    else if (errno != EINTR)
      return errnoError("read " + path, errno);
  }
}

std::string folderIDOf(const std::string& area) {
  auto it = folderIDs().find(area);
  return it != folderIDs().end() && !it->second.empty() ? it->second : derivedFolderID(area);
}

}  // namespace threadle
