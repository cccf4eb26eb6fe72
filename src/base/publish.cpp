// The atomic write, the same on every platform: the folder's operations carry the differences.
#include "base/path.h"
#include "base/random.h"
#include "base/root.h"

namespace threadle {

Result<void> publish(const Root& folder, std::string_view name, std::string_view data, IfExists mode) {
  return publishWith(
      folder, name, [&](File& f) { return f.writeAll(data); }, mode);
}

Result<void> publishWith(const Root& folder, std::string_view name, const Fill& fill, IfExists mode,
                         std::string_view tempPrefix) {
  auto hex = randomHex(8);
  if (!hex) return std::move(hex).error();
  std::string n(name);
  std::string dir = dirName(n);
  if (dir == ".") dir.clear();
  // The temporary file sits beside the target so the rename or link stays in one folder: "a/b.md"
  // with the default prefix gives "a/.td-", 16 hex digits and ".tmp"; other prefixes get no
  // suffix.
  std::string tmp =
      (dir.empty() ? "" : dir + "/") + std::string(tempPrefix) + *hex + (tempPrefix == ".td-" ? ".tmp" : "");

  auto file = folder.create(tmp);
  if (!file) return std::move(file).error();
  // Removes the temporary name on every return, errors included; after a rename it is already
  // gone, so the result is ignored.
  struct Cleanup {
    const Root& f;
    const std::string& t;
    ~Cleanup() { (void)f.remove(t); }
  } cleanup{folder, tmp};

  RETURN_IF_ERROR(fill(*file));
  // The data reaches stable storage before the name appears.
  RETURN_IF_ERROR(file->sync());
  RETURN_IF_ERROR(file->close());

  if (mode == IfExists::Replace) {
    RETURN_IF_ERROR(folder.rename(tmp, n, IfExists::Replace));
  } else {
    // Linking fails when the name exists, which leaves that file untouched.
    RETURN_IF_ERROR(folder.link(tmp, n));
    (void)folder.remove(tmp);  // before the folder flush, so the flush covers it
  }
  return folder.syncDir(dir);
}

}  // namespace threadle
