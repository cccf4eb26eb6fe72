/*
 * Turns an errno value into an Error: EEXIST and ENOTEMPTY become Exists, ENOENT becomes NotFound,
 * and all else becomes Other, with strerror text.
 */
#include <cerrno>
#include <cstring>

#include "base/errno_error.h"
#include "base/result.h"

namespace threadle {

Error errnoError(const std::string& context, int err) {
  ErrorKind kind = ErrorKind::Other;
  if (err == EEXIST || err == ENOTEMPTY) kind = ErrorKind::Exists;
  if (err == ENOENT) kind = ErrorKind::NotFound;
  std::string text = std::strerror(err);
  return Error{kind, context.empty() ? text : context + ": " + text};
}

}  // namespace threadle
