#include <algorithm>
#include <utility>
#include <vector>

#include "base/win32.h"

namespace threadle {

namespace {

// Folders take 12 characters less than files (room for an 8.3 name).
constexpr std::size_t kShortPath = MAX_PATH - 12;

}  // namespace

std::wstring widen(std::string_view s) {
  if (s.empty()) return {};
  int n = ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
  return out;
}

std::string narrow(std::wstring_view s) {
  if (s.empty()) return {};
  int n = ::WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n, nullptr, nullptr);
  return out;
}

std::wstring nativePath(const std::string& path) {
  std::wstring w = widen(path);
  if (w.starts_with(L"\\\\?\\")) return w;
  std::replace(w.begin(), w.end(), L'/', L'\\');
  if (w.starts_with(L"\\\\?\\")) return w;  // typed with "/": as Windows reads it
  // Below the old limit the ordinary form keeps its meaning ("." and ".." are resolved); above it
  // only the verbatim form reaches the file, and that one must be complete already. A relative
  // path is above it when the folder it is resolved against makes it so.
  const bool absolute = w.starts_with(L"\\\\") || (w.size() >= 3 && w[1] == L':' && w[2] == L'\\');
  if (absolute && w.size() < kShortPath) return w;
  DWORD n = ::GetFullPathNameW(w.c_str(), 0, nullptr, nullptr);
  if (n == 0) return w;
  std::wstring full(n, L'\0');
  n = ::GetFullPathNameW(w.c_str(), n, full.data(), nullptr);
  full.resize(n);
  if (full.size() < kShortPath || full.starts_with(L"\\\\.\\")) return w;  // short, or a device
  if (full.starts_with(L"\\\\")) return L"\\\\?\\UNC\\" + full.substr(2);
  return L"\\\\?\\" + full;
}

std::string programPath(std::wstring_view path) {
  std::wstring w(path);
  if (w.starts_with(L"\\\\?\\UNC\\"))
    w = L"\\\\" + w.substr(8);
  else if (w.starts_with(L"\\\\?\\"))
    w = w.substr(4);
  std::string out = narrow(w);
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

namespace {

// wine's GetFinalPathNameByHandleW answers ERROR_MORE_DATA for any path longer than MAX_PATH,
// whatever the buffer. The object's own name has no such limit; there it reads "\??\C:\...",
// which gives the DOS form at once and the NT form through the volume of its drive.
std::wstring objectFinalPath(HANDLE h, DWORD flags) {
  std::vector<char> buf(sizeof(UNICODE_STRING) + 65536 * sizeof(wchar_t));
  ULONG got = 0;
  if (!NT_SUCCESS(::NtQueryObject(h, static_cast<OBJECT_INFORMATION_CLASS>(1) /* ObjectNameInformation */, buf.data(),
                                  static_cast<ULONG>(buf.size()), &got)))
    return {};
  const auto* name = reinterpret_cast<const UNICODE_STRING*>(buf.data());
  std::wstring_view full(name->Buffer, name->Length / sizeof(wchar_t));
  if (!full.starts_with(L"\\??\\") || full.size() < 7 || full[5] != L':' || full[6] != L'\\') return {};
  std::wstring_view rest = full.substr(4);  // "C:\..."
  if ((flags & VOLUME_NAME_NT) == 0) return L"\\\\?\\" + std::wstring(rest);
  Handle root(::CreateFileW((std::wstring(rest.substr(0, 2)) + L"\\").c_str(), FILE_READ_ATTRIBUTES,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                            FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!root) return {};
  std::wstring volume(MAX_PATH, L'\0');
  DWORD n = ::GetFinalPathNameByHandleW(root.get(), volume.data(), static_cast<DWORD>(volume.size()), flags);
  if (n == 0 || n >= volume.size()) return {};
  volume.resize(n);
  while (!volume.empty() && volume.back() == L'\\') volume.pop_back();
  return volume + std::wstring(rest.substr(2));
}

}  // namespace

std::wstring finalPathName(HANDLE h, DWORD flags) {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = ::GetFinalPathNameByHandleW(h, buf.data(), static_cast<DWORD>(buf.size()), flags);
    if (n == 0) return ::GetLastError() == ERROR_MORE_DATA ? objectFinalPath(h, flags) : std::wstring();
    if (n < buf.size()) return buf.substr(0, n);
    buf.resize(n);
  }
}

Error winError(const std::string& context, DWORD code) {
  ErrorKind kind = ErrorKind::Other;
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
      kind = ErrorKind::NotFound;
      break;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
    case ERROR_DIR_NOT_EMPTY:  // as ENOTEMPTY on POSIX: something is in the way
      kind = ErrorKind::Exists;
      break;
    default:
      break;
  }
  // The errors both systems know read as on POSIX, so that a message is the same text everywhere.
  static constexpr std::pair<DWORD, const char*> kSame[] = {
      {ERROR_FILE_NOT_FOUND, "No such file or directory"},
      {ERROR_PATH_NOT_FOUND, "No such file or directory"},
      {ERROR_FILE_EXISTS, "File exists"},
      {ERROR_ALREADY_EXISTS, "File exists"},
      {ERROR_DIR_NOT_EMPTY, "Directory not empty"},
      {ERROR_ACCESS_DENIED, "Permission denied"},
      {WSAEADDRINUSE, "Address already in use"},
      {WSAECONNREFUSED, "Connection refused"},
  };
  for (const auto& [c, same] : kSame)
    if (c == code) return Error{kind, context.empty() ? std::string(same) : context + ": " + same};
  wchar_t* buf = nullptr;
  DWORD n =
      ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                       nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::string text;
  if (n > 0 && buf) {
    text = narrow(std::wstring_view(buf, n));
    ::LocalFree(buf);
    // one line, like strerror's
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.'))
      text.pop_back();
  } else {
    text = "error " + std::to_string(code);
  }
  return Error{kind, context.empty() ? text : context + ": " + text};
}

Error ntError(const std::string& context, NTSTATUS status) {
  return winError(context, ::RtlNtStatusToDosError(status));
}

Result<FileInfo> infoOfHandle(HANDLE h, const std::string& context) {
  FileInfo i;
  if (::GetFileType(h) != FILE_TYPE_DISK) return i;  // a pipe, console or device: Other
  BY_HANDLE_FILE_INFORMATION bi{};
  if (!::GetFileInformationByHandle(h, &bi)) return lastError(context);
  FILE_ATTRIBUTE_TAG_INFO tag{};
  if (!::GetFileInformationByHandleEx(h, FileAttributeTagInfo, &tag, sizeof tag)) tag.ReparseTag = 0;
  if (isNameSurrogate(bi.dwFileAttributes, tag.ReparseTag))
    i.type = EntryType::Link;
  else if (bi.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
    i.type = EntryType::Dir;
  else
    i.type = EntryType::File;
  i.size = (static_cast<std::uint64_t>(bi.nFileSizeHigh) << 32) | bi.nFileSizeLow;
  // 100 ns ticks from 1601
  const std::int64_t ticks = static_cast<std::int64_t>(
      (static_cast<std::uint64_t>(bi.ftLastWriteTime.dwHighDateTime) << 32) | bi.ftLastWriteTime.dwLowDateTime);
  constexpr std::int64_t kFrom1601 = 116444736000000000LL;
  i.modified = Instant(std::chrono::nanoseconds((ticks - kFrom1601) * 100));
  i.volume = bi.dwVolumeSerialNumber;
  i.index = (static_cast<std::uint64_t>(bi.nFileIndexHigh) << 32) | bi.nFileIndexLow;
  i.links = bi.nNumberOfLinks;
  return i;
}

Result<File> regularOnly(Handle h, const std::string& name, bool noLink) {
  if (::GetFileType(h.get()) != FILE_TYPE_DISK) return fail("open " + name + ": not a regular file");
  FILE_ATTRIBUTE_TAG_INFO tag{};
  if (!::GetFileInformationByHandleEx(h.get(), FileAttributeTagInfo, &tag, sizeof tag))
    return lastError("stat " + name);
  if ((tag.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) ||
      (noLink && isNameSurrogate(tag.FileAttributes, tag.ReparseTag)))
    return fail("open " + name + ": not a regular file");
  return File(reinterpret_cast<std::intptr_t>(h.release()), name);
}

}  // namespace threadle
