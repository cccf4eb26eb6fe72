#include "base/file.h"
#include "base/random.h"
#include "base/win32.h"

namespace threadle {

namespace {

HANDLE handleOf(const File& f) {
  return reinterpret_cast<HANDLE>(f.native());
}

// Others may read, write, rename and delete what we hold open, as on POSIX.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// ReadFile and WriteFile take 32-bit counts.
constexpr std::size_t kChunk = 1u << 30;

}  // namespace

File::~File() {
  if (handle_ != kNone) ::CloseHandle(handleOf(*this));
}

File::File(File&& o) noexcept : handle_(o.release()), name_(std::move(o.name_)) {}

File& File::operator=(File&& o) noexcept {
  if (this != &o) {
    if (handle_ != kNone) ::CloseHandle(handleOf(*this));
    handle_ = o.release();
    name_ = std::move(o.name_);
  }
  return *this;
}

Result<File> File::openRead(const std::string& path, Links links) {
  // Folders open too (BACKUP_SEMANTICS), so that they are told apart from missing files.
  DWORD flags = FILE_FLAG_BACKUP_SEMANTICS | (links == Links::NoFollow ? FILE_FLAG_OPEN_REPARSE_POINT : 0);
  Handle h(::CreateFileW(nativePath(path).c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING, flags, nullptr));
  if (!h) return lastError("open " + path);
  return regularOnly(std::move(h), path, links == Links::NoFollow);
}

Result<File> File::create(const std::string& path) {
  Handle h(::CreateFileW(nativePath(path).c_str(), GENERIC_WRITE, kShareAll, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                         nullptr));
  if (!h) return lastError("open " + path);
  return File(reinterpret_cast<std::intptr_t>(h.release()), path);
}

Result<File> File::overwrite(const std::string& path) {
  Handle h(::CreateFileW(nativePath(path).c_str(), GENERIC_WRITE, kShareAll, nullptr, CREATE_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h) return lastError("open " + path);
  return File(reinterpret_cast<std::intptr_t>(h.release()), path);
}

Result<File> File::temporary() {
  std::wstring dir(MAX_PATH + 1, L'\0');
  DWORD n = ::GetTempPathW(static_cast<DWORD>(dir.size()), dir.data());
  if (n == 0 || n > dir.size()) return lastError("create temporary file in %TEMP%");
  dir.resize(n);
  const std::string where = programPath(dir);
  for (int attempt = 0;; ++attempt) {
    auto hex = randomHex(8);
    if (!hex) return std::move(hex).error();
    std::string name = where + "threadle-" + *hex + ".tmp";
    // Deleted by the system when the last handle closes, also when the process dies.
    Handle h(::CreateFileW(nativePath(name).c_str(), GENERIC_READ | GENERIC_WRITE | DELETE, kShareAll, nullptr,
                           CREATE_NEW, FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr));
    if (h) return File(reinterpret_cast<std::intptr_t>(h.release()), name);
    DWORD err = ::GetLastError();
    if (err != ERROR_FILE_EXISTS || attempt == 10) return winError("create temporary file in " + where, err);
  }
}

Result<std::size_t> File::read(char* buf, std::size_t n) {
  DWORD got = 0;
  if (!::ReadFile(handleOf(*this), buf, static_cast<DWORD>(std::min(n, kChunk)), &got, nullptr)) {
    DWORD err = ::GetLastError();
    if (err == ERROR_HANDLE_EOF || err == ERROR_BROKEN_PIPE) return 0;
    return winError("read " + name_, err);
  }
  return got;
}

// The offset travels with the call, so threads do not race on a shared position. Windows still
// leaves the position of a synchronous handle after what was read; no caller mixes the two.
Result<std::size_t> File::readAt(std::uint64_t offset, char* buf, std::size_t n) const {
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(offset);
  at.OffsetHigh = static_cast<DWORD>(offset >> 32);
  DWORD got = 0;
  if (!::ReadFile(handleOf(*this), buf, static_cast<DWORD>(std::min(n, kChunk)), &got, &at)) {
    DWORD err = ::GetLastError();
    if (err == ERROR_HANDLE_EOF) return 0;
    return winError("read " + name_, err);
  }
  return got;
}

Result<std::string> File::readAll() {
  std::string out;
  LARGE_INTEGER size{}, pos{};
  if (::GetFileSizeEx(handleOf(*this), &size) && ::SetFilePointerEx(handleOf(*this), {}, &pos, FILE_CURRENT) &&
      size.QuadPart > pos.QuadPart)
    out.reserve(static_cast<std::size_t>(size.QuadPart - pos.QuadPart));
  char buf[65536];
  for (;;) {
    auto n = read(buf, sizeof buf);
    if (!n) return std::move(n).error();
    if (*n == 0) return out;
    out.append(buf, *n);
  }
}

Result<void> File::writeAll(std::string_view data) {
  while (!data.empty()) {
    DWORD put = 0;
    if (!::WriteFile(handleOf(*this), data.data(), static_cast<DWORD>(std::min(data.size(), kChunk)), &put, nullptr))
      return lastError("write " + name_);
    data.remove_prefix(put);
  }
  return {};
}

Result<void> File::seek(std::uint64_t offset) {
  LARGE_INTEGER to;
  to.QuadPart = static_cast<LONGLONG>(offset);
  if (!::SetFilePointerEx(handleOf(*this), to, nullptr, FILE_BEGIN)) return lastError("seek " + name_);
  return {};
}

Result<FileInfo> File::info() const {
  return infoOfHandle(handleOf(*this), "stat " + name_);
}

Result<void> File::sync() {
  if (!::FlushFileBuffers(handleOf(*this))) return lastError("sync " + name_);
  return {};
}

Result<void> File::close() {
  if (handle_ == kNone) return {};
  if (!::CloseHandle(reinterpret_cast<HANDLE>(release()))) return lastError("close " + name_);
  return {};
}

// Libraries are handed no C runtime descriptor: they read through readAt instead.
int File::libraryFd() const {
  return -1;
}

Result<std::string> readWholeFile(const std::string& path, Links links) {
  auto f = File::openRead(path, links);
  if (!f) return std::move(f).error();
  return f->readAll();
}

Result<std::string> realPath(const std::string& path) {
  Handle h(::CreateFileW(nativePath(path).c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!h) return lastError("resolve " + path);
  std::wstring final = finalPathName(h.get(), FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
  if (final.empty()) return lastError("resolve " + path);
  return programPath(final);
}

Result<FileInfo> pathInfo(const std::string& path, Links links) {
  DWORD flags = FILE_FLAG_BACKUP_SEMANTICS | (links == Links::NoFollow ? FILE_FLAG_OPEN_REPARSE_POINT : 0);
  const std::string op = links == Links::Follow ? "stat " : "lstat ";
  Handle h(
      ::CreateFileW(nativePath(path).c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING, flags, nullptr));
  if (!h) return lastError(op + path);
  return infoOfHandle(h.get(), op + path);
}

// Windows files carry no group or other bits to take away: the folder's inherited access list
// decides, as for every file of the user. The path must exist all the same.
Result<void> restrictToOwner(const std::string& path, Links links) {
  auto info = pathInfo(path, links);
  if (info) return {};
  // named as on POSIX, whichever way links were taken
  Error e = std::move(info).error();
  if (auto at = e.message.find(path + ": "); at != std::string::npos) e.message = "stat " + e.message.substr(at);
  return e;
}

Result<bool> sharedFolder(const std::string& path) {
  auto info = pathInfo(path, Links::Follow);
  if (!info) return std::move(info).error();
  return false;
}

// No library is ever handed a descriptor here (libraryFd() is -1): the file is simply closed.
void handOverLibraryFd(File& file) {
  (void)file.close();
}

// Pipes and devices open as well as files; reads of a pipe wait for data and end when its writer
// closes it.
Result<File> openInput(const std::string& path) {
  Handle h(::CreateFileW(nativePath(path).c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h) return lastError("open " + path);
  return File(reinterpret_cast<std::intptr_t>(h.release()), path);
}

}  // namespace threadle
