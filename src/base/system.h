// The process and the machine it runs on: environment, the user's folders, the host name, limits
// and memory hints.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"

namespace threadle {

// An environment variable, or empty text when it is unset.
std::string getEnv(const char* name);
// The user's home folder ($HOME; %USERPROFILE% on Windows); an error when it is unset or empty.
Result<std::string> homeDir();
// The per-user configuration folder: $XDG_CONFIG_HOME, else $HOME/.config (%APPDATA% on Windows).
Result<std::string> configDir();
// The program's folder for what it can make again from the hub, kept out of configuration sync and
// dotfile backups: $XDG_CACHE_HOME/threadle, else $HOME/.cache/threadle (%LOCALAPPDATA%\Threadle\Cache
// on Windows). Not created here.
Result<std::string> cacheDir();
// The folder of the running executable.
Result<std::string> executableDir();
// The current working folder.
Result<std::string> currentDir();
// path made absolute as the system resolves it, "/"-separated: against the current folder, and on
// Windows "D:x" against drive D's own current folder (the one a console keeps in "=D:"), as
// GetFullPathName does. Errors read "resolve <path>: <cause>".
Result<std::string> fullPath(const std::string& path);
// The machine's host name; empty when it cannot be had.
std::string hostName();

// Raises this process's limit on open files to the most it may have (its hard limit), as servers do
// so that many idle connections fit; returns the limit now in force.
std::uint64_t raiseOpenFileLimit();

// Keeps freed memory up to bytes in the process instead of handing it back to the system at once,
// for a server whose every request allocates and frees the same few hundred KiB.
void keepFreedMemory(std::size_t bytes);
// Asks for large pages under a big buffer that is filled at once (fewer page faults); a hint only.
void preferLargePages(void* data, std::size_t size);

// The names of this process's environment variables, in no particular order.
std::vector<std::string> envNames();

// An environment variable, or nullopt when it is unset; one set to empty text gives "". For the
// few settings where being unset means something else than being empty.
std::optional<std::string> findEnv(const char* name);

// Has local-time conversions read the system's zone once for the rest of the process. While TZ is
// unset, glibc looks at /etc/localtime again, under a lock of its own, at every conversion that a
// ZIP reader makes for each entry. For short commands only (a running server would miss a change
// of zone); call it before any thread starts. Nothing on Windows, whose runtime does not look.
void fixLocalZone();

}  // namespace threadle
