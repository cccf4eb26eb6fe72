/*
 * openAttachment and save ignore all their arguments and each return the same failure, built by
 * notYet.
 */
#include "hub/record.h"
#include "hub/save.h"

namespace threadle {
namespace {
Error notYet() { return fail("此功能尚未提供"); }
}  // namespace
Result<Attachment> openAttachment(const std::string&, int) { return notYet(); }
Result<Record> save(const App&, const std::string&, const std::string&, const std::optional<Attachment>&, Input) {
  return notYet();
}
}  // namespace threadle
