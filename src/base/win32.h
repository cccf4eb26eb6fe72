// Shared by the Windows files of the platform layer only: UTF-8 <-> UTF-16, paths at the boundary,
// owned handles, and the one place a Windows error code becomes a kind.
#pragma once
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <winternl.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/file.h"
#include "base/result.h"

namespace threadle {

// UTF-8 to UTF-16; bytes that do not decode become U+FFFD.
std::wstring widen(std::string_view s);
// UTF-16 to UTF-8; a lone surrogate becomes U+FFFD.
std::string narrow(std::wstring_view s);

// A path for the Win32 file functions: "\" separators, and the "\\?\" form once it is long.
std::wstring nativePath(const std::string& path);
// A path from Windows for the program: "/" separators, without a "\\?\" prefix.
std::string programPath(std::wstring_view path);

// GetFinalPathNameByHandleW(h, flags) whatever the length; empty on failure, with the error left in
// GetLastError(). Windows answers a short buffer with the size it needs, wine with ERROR_MORE_DATA.
std::wstring finalPathName(HANDLE h, DWORD flags);

// The one place a Windows error code becomes a kind; the message reads "<context>: <system text>".
Error winError(const std::string& context, DWORD code);
// The same for the NTSTATUS of an ntdll call.
Error ntError(const std::string& context, NTSTATUS status);
inline Error lastError(const std::string& context) {
  return winError(context, ::GetLastError());
}

// An owned kernel handle, closed on destruction.
class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE h) : h_(h == INVALID_HANDLE_VALUE ? nullptr : h) {}
  Handle(Handle&& o) noexcept : h_(std::exchange(o.h_, nullptr)) {}
  Handle& operator=(Handle&& o) noexcept {
    if (this != &o) {
      reset();
      h_ = std::exchange(o.h_, nullptr);
    }
    return *this;
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { reset(); }
  HANDLE get() const { return h_; }
  explicit operator bool() const { return h_ != nullptr; }
  HANDLE release() { return std::exchange(h_, nullptr); }
  void reset() {
    if (h_) ::CloseHandle(h_);
    h_ = nullptr;
  }

 private:
  HANDLE h_ = nullptr;
};

// What the platform knows of an open file or folder (with its reparse tag, so a link is a Link);
// an error reads "<context>: <cause>".
Result<FileInfo> infoOfHandle(HANDLE h, const std::string& context);
// Whether a reparse point stands for another name (symbolic links, junctions and mount points
// do; cloud and deduplication placeholders hold the file's own data).
inline bool isNameSurrogate(DWORD attributes, DWORD tag) {
  return (attributes & FILE_ATTRIBUTE_REPARSE_POINT) && IsReparseTagNameSurrogate(tag);
}
// Keeps h as a File only when it is a regular file on disk (not a folder, a device, a pipe, or with
// noLink a link); else "open <name>: not a regular file".
Result<File> regularOnly(Handle h, const std::string& name, bool noLink);

// The attribute list of STARTUPINFOEX, holding one attribute; value must outlive it.
class OneAttribute {
 public:
  OneAttribute() = default;
  OneAttribute(const OneAttribute&) = delete;
  OneAttribute& operator=(const OneAttribute&) = delete;
  ~OneAttribute() {
    if (ready_) ::DeleteProcThreadAttributeList(get());
  }
  LPPROC_THREAD_ATTRIBUTE_LIST get() { return reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(buf_.data()); }
  Result<void> set(DWORD_PTR attribute, void* value, SIZE_T size, const std::string& where) {
    SIZE_T need = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &need);
    buf_.resize(need);
    if (!::InitializeProcThreadAttributeList(get(), 1, 0, &need)) return lastError(where);
    ready_ = true;
    if (!::UpdateProcThreadAttribute(get(), 0, attribute, value, size, nullptr, nullptr)) return lastError(where);
    return {};
  }

 private:
  std::vector<char> buf_;
  bool ready_ = false;
};

}  // namespace threadle
