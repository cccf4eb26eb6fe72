// windows.h first: the other Windows headers build on it
#include "base/win32.h"
//
#include <shlobj.h>
#include <stdlib.h>

#include <algorithm>
#include <cwchar>

#include "base/path.h"
#include "base/system.h"

namespace threadle {

namespace {

// A known folder of the user's; empty when Windows cannot say.
std::string knownFolder(REFKNOWNFOLDERID id) {
  wchar_t* p = nullptr;
  std::string out;
  if (::SHGetKnownFolderPath(id, KF_FLAG_DEFAULT, nullptr, &p) == S_OK && p) out = programPath(p);
  ::CoTaskMemFree(p);
  return out;
}

}  // namespace

std::string getEnv(const char* name) {
  std::wstring n = widen(name);
  std::wstring v(256, L'\0');
  for (;;) {
    ::SetLastError(ERROR_SUCCESS);
    DWORD got = ::GetEnvironmentVariableW(n.c_str(), v.data(), static_cast<DWORD>(v.size()));
    if (got == 0) return {};  // unset, or set to empty text
    if (got < v.size()) {
      v.resize(got);
      return narrow(v);
    }
    v.resize(got);
  }
}

// The C runtime keeps a copy of its own (TZ is read from it), so both are kept in step.
// The variables first, as $HOME on POSIX, so that a user (or a test) can point the program
// elsewhere; the known folder when they are unset.
Result<std::string> homeDir() {
  std::string h = getEnv("USERPROFILE");
  if (h.empty()) h = knownFolder(FOLDERID_Profile);
  if (h.empty()) return fail("%USERPROFILE% is not defined");
  return programPath(widen(h));
}

Result<std::string> configDir() {
  std::string a = getEnv("APPDATA");
  if (a.empty()) a = knownFolder(FOLDERID_RoamingAppData);
  if (a.empty()) return fail("%AppData% is not defined");
  return programPath(widen(a));
}

Result<std::string> cacheDir() {
  std::string a = getEnv("LOCALAPPDATA");
  if (a.empty()) a = knownFolder(FOLDERID_LocalAppData);
  if (a.empty()) return fail("%LocalAppData% is not defined");
  return programPath(widen(a)) + "/Threadle/Cache";
}

Result<std::string> executableDir() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return lastError("GetModuleFileName");
    if (n < buf.size()) {
      buf.resize(n);
      break;
    }
    buf.resize(buf.size() * 2);
  }
  return dirName(programPath(buf));
}

Result<std::string> currentDir() {
  DWORD n = ::GetCurrentDirectoryW(0, nullptr);
  if (n == 0) return lastError("getwd");
  std::wstring buf(n, L'\0');
  n = ::GetCurrentDirectoryW(n, buf.data());
  if (n == 0) return lastError("getwd");
  buf.resize(n);
  std::string p = programPath(buf);
  // Windows keeps the separator of a drive's root only ("C:\"); elsewhere none follows
  if (p.size() > 3 && p.back() == '/') p.pop_back();
  return p;
}

Result<std::string> fullPath(const std::string& path) {
  std::wstring w = widen(path);
  std::replace(w.begin(), w.end(), L'/', L'\\');
  DWORD n = ::GetFullPathNameW(w.c_str(), 0, nullptr, nullptr);
  if (n == 0) return lastError("resolve " + path);
  std::wstring full(n, L'\0');
  n = ::GetFullPathNameW(w.c_str(), n, full.data(), nullptr);
  if (n == 0 || n >= full.size()) return lastError("resolve " + path);
  full.resize(n);
  return programPath(full);
}

std::string hostName() {
  DWORD n = 0;
  ::GetComputerNameExW(ComputerNameDnsHostname, nullptr, &n);
  if (n == 0) return "";
  std::wstring buf(n, L'\0');
  if (!::GetComputerNameExW(ComputerNameDnsHostname, buf.data(), &n)) return "";
  buf.resize(n);
  return narrow(buf);
}

// Sockets are kernel handles on Windows, not C runtime descriptors, and no per-process limit
// like RLIMIT_NOFILE applies to them; the real bound is the 2^24 handles of a process.
std::uint64_t raiseOpenFileLimit() {
  return std::uint64_t{1} << 24;
}

// The Windows heap keeps freed blocks for reuse by itself.
void keepFreedMemory(std::size_t) {}

// Large pages need a privilege that ordinary users lack; the hint is not worth asking for it.
void preferLargePages(void*, std::size_t) {}

void fixLocalZone() {}

std::vector<std::string> envNames() {
  std::vector<std::string> out;
  wchar_t* block = ::GetEnvironmentStringsW();
  for (const wchar_t* e = block; e && *e; e += std::wcslen(e) + 1) {
    std::wstring_view entry(e);
    // "=C:" and the like hold the current folder of each drive: no variables
    if (entry.starts_with(L'=')) continue;
    out.push_back(narrow(entry.substr(0, entry.find(L'='))));
  }
  if (block) ::FreeEnvironmentStringsW(block);
  return out;
}

std::optional<std::string> findEnv(const char* name) {
  std::wstring n = widen(name);
  ::SetLastError(ERROR_SUCCESS);
  DWORD need = ::GetEnvironmentVariableW(n.c_str(), nullptr, 0);
  if (need == 0) {
    if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
    return std::string();
  }
  return getEnv(name);
}

}  // namespace threadle
