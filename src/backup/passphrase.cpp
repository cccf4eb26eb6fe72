#include "backup/passphrase.h"

#include "base/console.h"
#include "base/system.h"

namespace threadle {

Result<std::string> passphraseFor(Purpose purpose) {
  if (auto set = findEnv("THREADLE_BACKUP_PASSWORD")) return *set;
  // scripts and pipes keep failing plainly instead of waiting for an answer nobody gives
  if (!isTerminal(Stream::In) || !isTerminal(Stream::Err)) return std::string();
  auto first = readSecret("备份口令：");
  if (!first) return std::move(first).error();
  // the variable's own message would send someone who just typed at the prompt elsewhere
  if (first->empty()) return fail("备份口令不能为空");
  if (purpose == Purpose::Restore) return first;
  // a typing slip would make the backup unreadable
  ASSIGN_OR_RETURN(auto again, readSecret("再次输入备份口令："));
  if (again != *first) return fail("两次输入的口令不一致");
  return first;
}

}  // namespace threadle
