// The backup passphrase: from THREADLE_BACKUP_PASSWORD, or asked for on the terminal.
#pragma once
#include <string>

#include "base/result.h"

namespace threadle {

enum class Purpose { Backup, Restore };

// The value of THREADLE_BACKUP_PASSWORD when it is set, even to empty text. When it is unset and
// standard input and standard error are terminals, the passphrase is read from the terminal without
// echo: once for a restore, twice for a backup, which fails with "两次输入的口令不一致" when the two
// differ; an empty answer fails with "备份口令不能为空". Otherwise "": backup and restore then refuse
// it with their own message.
Result<std::string> passphraseFor(Purpose purpose);

}  // namespace threadle
