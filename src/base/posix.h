// Shared by the POSIX files of the platform layer only.
#pragma once
#include <sys/stat.h>

#include <string>

#include "base/file.h"

namespace threadle {

FileInfo infoOf(const struct stat& st);
// Takes fd (opened without blocking) as a File only when it holds a regular file.
Result<File> regularOnly(int fd, const std::string& name);

}  // namespace threadle
