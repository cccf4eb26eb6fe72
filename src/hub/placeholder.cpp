#include "hub/project.h"
#include "hub/record.h"
#include "hub/save.h"

namespace threadle {
namespace {
Error notYet() { return fail("此功能尚未提供"); }
}  // namespace
Result<void> addProject(const App&, const std::string&, const std::string&, const std::string&) { return notYet(); }
Result<std::vector<Project>> projects(const App&) { return notYet(); }
Result<Project> project(const App&, const std::string&, const std::string&) { return notYet(); }
Result<Attachment> openAttachment(const std::string&, int) { return notYet(); }
Result<Record> save(const App&, const std::string&, const std::string&, const std::optional<Attachment>&, Input) {
  return notYet();
}
}  // namespace threadle
