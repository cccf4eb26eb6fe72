/*
 * Backup and restore both ignore their three string arguments and always fail with one fixed
 * message.
 */
#include "backup/backup.h"

namespace threadle {
Result<void> backup(const std::string&, const std::string&, const std::string&) { return fail("此功能尚未提供"); }
Result<void> restore(const std::string&, const std::string&, const std::string&) { return fail("此功能尚未提供"); }
}  // namespace threadle
