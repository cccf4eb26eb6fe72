// What Root does the same on every platform.
#include "base/root.h"

#include <cerrno>

#include "base/errno_error.h"
#include "base/path.h"

namespace threadle {

std::string Root::fullNaming(const std::string& path, Naming naming) {
  if (naming == Naming::Inside) return {};
  std::string p = cleanPath(path);
  return p.ends_with('/') ? p : p + "/";
}

Error lockHeldError(const std::string& context) {
  return errnoError(context, EWOULDBLOCK);
}

}  // namespace threadle
