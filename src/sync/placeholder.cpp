/*
 * Engine entry points that do no syncing: create and pair fail with one shared message, status
 * returns an empty state and toJson returns null.
 */
#include "sync/engine.h"

namespace threadle {
nlohmann::json toJson(const SyncState&) { return nullptr; }
Result<std::unique_ptr<Engine>> Engine::create(std::string) { return fail("此功能尚未提供"); }
Result<void> Engine::pair(const std::string&, const std::string&, const std::string&, const std::vector<std::string>&) {
  return fail("此功能尚未提供");
}
SyncState Engine::status() { return {}; }
}  // namespace threadle
