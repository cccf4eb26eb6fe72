#include <algorithm>
#include <cwchar>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "base/root.h"
#include "base/win32.h"
//
#include <aclapi.h>

// Resolution beneath a folder handle, the way openat2(RESOLVE_BENEATH) does it on Linux: every path
// is opened relative to a handle (NtCreateFile with RootDirectory), names that Windows would read
// as something else are refused up front, and what was opened must lie inside the folder by its
// final path, so that neither a symbolic link nor a junction leads out. Links that stay inside are
// followed. Creating, renaming, linking and removing act on the last element through a handle on
// its folder, which was checked the same way, so they never follow a link there.

namespace threadle {

namespace {

using Owned = ::threadle::Handle;

constexpr ULONG kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// File information classes of ntdll that mingw's headers lack.
constexpr auto kFileDispositionInformationEx = static_cast<FILE_INFORMATION_CLASS>(64);
constexpr auto kFileRenameInformationEx = static_cast<FILE_INFORMATION_CLASS>(65);
constexpr ULONG kRenameReplaceIfExists = 0x1, kRenamePosixSemantics = 0x2;
constexpr ULONG kDispositionDelete = 0x1, kDispositionPosixSemantics = 0x2, kDispositionIgnoreReadOnly = 0x10;

struct RenameInformation {
  ULONG flags;  // ReplaceIfExists in its first byte for the classes without Ex
  HANDLE root;
  ULONG length;
  WCHAR name[1];
};

// An older Windows or file system without the Ex class answers one of these.
bool unsupported(NTSTATUS s) {
  return s == static_cast<NTSTATUS>(0xC0000003L) /* INVALID_INFO_CLASS */ ||
         s == static_cast<NTSTATUS>(0xC0000002L) /* NOT_IMPLEMENTED */ ||
         s == static_cast<NTSTATUS>(0xC00000BBL) /* NOT_SUPPORTED */ ||
         s == static_cast<NTSTATUS>(0xC000000DL) /* INVALID_PARAMETER */;
}

constexpr auto kAccessDenied = static_cast<NTSTATUS>(0xC0000022L);
constexpr auto kSharingViolation = static_cast<NTSTATUS>(0xC0000043L);
constexpr auto kDeletePending = static_cast<NTSTATUS>(0xC0000056L);

// Another program (an editor, the search indexer, a virus scanner looking at a file just
// written) may hold a file without letting others rename or delete it, and usually lets go
// within moments. Windows then answers one of these.
bool heldElsewhere(NTSTATUS s) {
  return s == kSharingViolation || s == kAccessDenied || s == kDeletePending;
}

// Runs step until it no longer meets a file held elsewhere, waiting a little longer each time,
// about two seconds in all; its last answer.
template <class Step>
NTSTATUS waitForHolder(Step step) {
  NTSTATUS s = step();
  for (DWORD wait = 10, spent = 0; heldElsewhere(s) && spent < 2000;
       spent += wait, wait = std::min<DWORD>(wait * 2, 250)) {
    ::Sleep(wait);
    s = step();
  }
  return s;
}

Error heldError(const std::string& named) {
  return fail("文件被其他程序占用：" + named);
}

// Opens name beneath dir (the folder itself when name is empty) for synchronous use.
NTSTATUS openAt(HANDLE dir, const std::wstring& name, ACCESS_MASK access, ULONG disposition, ULONG options,
                Owned& out) {
  UNICODE_STRING us;
  us.Buffer = const_cast<PWSTR>(name.c_str());
  us.Length = static_cast<USHORT>(name.size() * sizeof(wchar_t));
  us.MaximumLength = us.Length;
  OBJECT_ATTRIBUTES oa;
  InitializeObjectAttributes(&oa, &us, OBJ_CASE_INSENSITIVE, dir, nullptr);
  IO_STATUS_BLOCK io{};
  HANDLE h = nullptr;
  NTSTATUS s = ::NtCreateFile(&h, access | SYNCHRONIZE, &oa, &io, nullptr, FILE_ATTRIBUTE_NORMAL, kShareAll,
                              disposition, options | FILE_SYNCHRONOUS_IO_NONALERT, nullptr, 0);
  if (NT_SUCCESS(s)) out = Owned(h);
  return s;
}

// The final path of what h names, every link resolved, in the NT form that every volume has
// (also one without a drive letter).
std::wstring finalPath(HANDLE h) {
  for (DWORD flags : {FILE_NAME_NORMALIZED | VOLUME_NAME_NT, FILE_NAME_OPENED | VOLUME_NAME_NT})
    if (auto p = finalPathName(h, flags); !p.empty()) return p;
  return {};
}

// The final path in the DOS form ("\\?\C:\..."), as opened: under wine a tenth of the NT form's
// cost, which asks the mount manager each time.
std::wstring dosPath(HANDLE h) {
  return finalPathName(h, FILE_NAME_OPENED | VOLUME_NAME_DOS);
}

// wine is not Windows: it opens what a host's symbolic link to a file points to even when asked
// for the link itself, and shows no sign of the link, so there a file's own final path is the
// only thing that tells.
bool underWine() {
  static const bool wine = ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
  return wine;
}

// Whether path is folder or lies beneath it; Windows compares names without case.
bool beneath(const std::wstring& path, const std::wstring& folder) {
  if (folder.empty() || path.size() < folder.size()) return false;
  if (::CompareStringOrdinal(path.c_str(), static_cast<int>(folder.size()), folder.c_str(),
                             static_cast<int>(folder.size()), TRUE) != CSTR_EQUAL)
    return false;
  return path.size() == folder.size() || folder.back() == L'\\' || path[folder.size()] == L'\\';
}

// Whether h is open on the entry name of the folder whose final path is folder, and not on what a
// link there points to. Windows opens a link itself when asked; wine follows the host's links all
// the same, and then nothing may be removed, renamed or linked through the handle.
bool itself(HANDLE h, const std::wstring& folder, const std::wstring& name) {
  const std::wstring want = folder + (folder.ends_with(L'\\') ? L"" : L"\\") + name;
  const std::wstring got = finalPath(h);
  return ::CompareStringOrdinal(got.c_str(), static_cast<int>(got.size()), want.c_str(), static_cast<int>(want.size()),
                                TRUE) == CSTR_EQUAL;
}

Error followed(const std::string& context) {
  return fail(context + ": a link that cannot be opened as itself");
}

// Device names are devices in every folder, whatever follows a dot.
bool deviceName(std::string_view element) {
  std::string stem(element.substr(0, element.find('.')));
  while (!stem.empty() && stem.back() == ' ') stem.pop_back();
  std::transform(stem.begin(), stem.end(), stem.begin(), [](char c) { return c >= 'a' && c <= 'z' ? c - 32 : c; });
  if (stem == "CON" || stem == "PRN" || stem == "AUX" || stem == "NUL" || stem == "CONIN$" || stem == "CONOUT$")
    return true;
  return stem.size() == 4 && (stem.starts_with("COM") || stem.starts_with("LPT")) && stem[3] >= '1' && stem[3] <= '9';
}

enum class RelCheck { Ok, Leaves, BadName };

// rel in "\" form for NtCreateFile, or why it may not be resolved here.
RelCheck relName(std::string_view rel, std::wstring& out) {
  out.clear();
  if (!rel.empty() && (rel[0] == '/' || rel[0] == '\\')) return RelCheck::Leaves;
  std::size_t start = 0;
  while (start <= rel.size()) {
    std::size_t end = rel.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = rel.size();
    std::string_view el = rel.substr(start, end - start);
    start = end + 1;
    if (el.empty() || el == ".") continue;
    if (el == "..") return RelCheck::Leaves;
    // ":" names a drive, a volume or a stream of a file; Win32 programs cut trailing dots and
    // spaces, so they would reach another file than the one written here
    if (el.find(':') != std::string_view::npos || deviceName(el) || el.back() == '.' || el.back() == ' ')
      return RelCheck::BadName;
    if (!out.empty()) out += L'\\';
    out += widen(el);
  }
  return RelCheck::Ok;
}

// A reparse point without a tag is how wine shows a symbolic link to a folder.
EntryType typeOf(DWORD attributes, DWORD tag) {
  if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) && (tag == 0 || IsReparseTagNameSurrogate(tag)))
    return EntryType::Link;
  if (attributes & FILE_ATTRIBUTE_DIRECTORY) return EntryType::Dir;
  return EntryType::File;
}

// The entries of the open folder dir, without "." and "..".
Result<std::vector<DirEntry>> entriesOf(HANDLE dir, const std::string& named) {
  std::vector<DirEntry> out;
  alignas(LONGLONG) static thread_local char buf[64 * 1024];
  FILE_INFO_BY_HANDLE_CLASS cls = FileIdBothDirectoryRestartInfo;
  for (;;) {
    if (!::GetFileInformationByHandleEx(dir, cls, buf, sizeof buf)) {
      DWORD err = ::GetLastError();
      if (err == ERROR_NO_MORE_FILES) break;
      return winError("readdir " + named, err);
    }
    cls = FileIdBothDirectoryInfo;
    for (auto* e = reinterpret_cast<FILE_ID_BOTH_DIR_INFO*>(buf);;
         e = reinterpret_cast<FILE_ID_BOTH_DIR_INFO*>(reinterpret_cast<char*>(e) + e->NextEntryOffset)) {
      std::wstring_view name(e->FileName, e->FileNameLength / sizeof(wchar_t));
      // for a reparse point the list gives its tag where the size of the extended attributes goes
      if (name != L"." && name != L"..") out.push_back({narrow(name), typeOf(e->FileAttributes, e->EaSize)});
      if (e->NextEntryOffset == 0) break;
    }
  }
  std::sort(out.begin(), out.end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return out;
}

// entriesOf with each entry's stamp, all of it from the listing: no file is opened.
Result<std::vector<StampedEntry>> stampedEntriesOf(HANDLE dir, const std::string& named) {
  std::vector<StampedEntry> out;
  alignas(LONGLONG) static thread_local char buf[64 * 1024];
  // 100 ns ticks from 1601 to nanoseconds from 1970
  auto nanos = [](const LARGE_INTEGER& t) { return (t.QuadPart - 116444736000000000LL) * 100; };
  FILE_INFO_BY_HANDLE_CLASS cls = FileIdBothDirectoryRestartInfo;
  for (;;) {
    if (!::GetFileInformationByHandleEx(dir, cls, buf, sizeof buf)) {
      DWORD err = ::GetLastError();
      if (err == ERROR_NO_MORE_FILES) break;
      return winError("readdir " + named, err);
    }
    cls = FileIdBothDirectoryInfo;
    for (auto* e = reinterpret_cast<FILE_ID_BOTH_DIR_INFO*>(buf);;
         e = reinterpret_cast<FILE_ID_BOTH_DIR_INFO*>(reinterpret_cast<char*>(e) + e->NextEntryOffset)) {
      std::wstring_view name(e->FileName, e->FileNameLength / sizeof(wchar_t));
      if (name != L"." && name != L"..") {
        FileStamp s{static_cast<std::uint64_t>(e->EndOfFile.QuadPart), nanos(e->LastWriteTime), nanos(e->ChangeTime),
                    static_cast<std::uint64_t>(e->FileId.QuadPart)};
        out.push_back({narrow(name), typeOf(e->FileAttributes, e->EaSize), s});
      }
      if (e->NextEntryOffset == 0) break;
    }
  }
  std::sort(out.begin(), out.end(), [](const StampedEntry& a, const StampedEntry& b) { return a.name < b.name; });
  return out;
}

// Deletes what h is open on (with DELETE access): a file, an empty folder or a link itself.
NTSTATUS deleteByHandle(HANDLE h) {
  IO_STATUS_BLOCK io{};
  // The name goes at once, even while others hold the file open, as on POSIX.
  ULONG flags = kDispositionDelete | kDispositionPosixSemantics | kDispositionIgnoreReadOnly;
  NTSTATUS s = ::NtSetInformationFile(h, &io, &flags, sizeof flags, kFileDispositionInformationEx);
  if (!unsupported(s)) return s;
  BOOLEAN del = TRUE;
  return ::NtSetInformationFile(h, &io, &del, sizeof del, static_cast<FILE_INFORMATION_CLASS>(13));
}

// Sets a new name for what h is open on: class 10 renames, 11 adds a hard link.
NTSTATUS nameByHandle(HANDLE h, HANDLE dir, const std::wstring& name, FILE_INFORMATION_CLASS cls, ULONG flags) {
  std::vector<char> buf(offsetof(RenameInformation, name) + (name.size() + 1) * sizeof(wchar_t));
  auto* info = reinterpret_cast<RenameInformation*>(buf.data());
  info->flags = flags;
  info->root = dir;
  info->length = static_cast<ULONG>(name.size() * sizeof(wchar_t));
  std::copy(name.begin(), name.end(), info->name);
  IO_STATUS_BLOCK io{};
  return ::NtSetInformationFile(h, &io, info, static_cast<ULONG>(buf.size()), cls);
}

constexpr ACCESS_MASK kDirAccess = FILE_LIST_DIRECTORY | FILE_TRAVERSE | FILE_READ_ATTRIBUTES;

}  // namespace

// The Windows side of Root: the folder's handle and its own final path.
struct Root::Handle {
  Owned dir;
  std::wstring final;
  mutable Owned lock;
  // Folders beneath this one whose final path was checked once, by their "\"-separated name: a
  // file opened in one as itself lies inside as well. Kept for as long as the Root lives.
  mutable std::mutex mu;
  mutable std::unordered_map<std::wstring, std::shared_ptr<Owned>> checked;
  std::wstring finalDos;  // under wine only (see readable)

  static Root::Handle& of(const Root& r) { return *reinterpret_cast<Root::Handle*>(r.h_); }
  static Root make(Owned dir, std::wstring final, std::string where) {
    auto* h = new Root::Handle{std::move(dir), std::move(final), Owned(), {}, {}, {}};
    if (underWine()) h->finalDos = dosPath(h->dir.get());
    return Root(reinterpret_cast<std::intptr_t>(h), std::move(where));
  }

  // The checked folder named folder (in relName's form, rel its "/" form), opened and checked
  // on first use.
  static Result<std::shared_ptr<Owned>> checkedFolder(const Root& r, const std::wstring& folder, std::string_view rel) {
    auto& self = of(r);
    {
      std::lock_guard lock(self.mu);
      if (auto it = self.checked.find(folder); it != self.checked.end()) return it->second;
    }
    auto h = resolve(r, rel, kDirAccess, FILE_DIRECTORY_FILE, "open");
    if (!h) return std::move(h).error();
    auto made = std::make_shared<Owned>(std::move(*h));
    std::lock_guard lock(self.mu);
    return self.checked.emplace(folder, std::move(made)).first->second;
  }

  static Error refused(const Root& r, std::string_view rel, const char* op, RelCheck why) {
    std::string ctx = std::string(op) + " " + r.named(rel);
    if (why == RelCheck::Leaves) return fail(ctx + ": path leads outside the folder");
    return winError(ctx, ERROR_INVALID_NAME);
  }

  // Opens rel beneath the folder, following links, and keeps it only when it lies inside.
  static Result<Owned> resolve(const Root& r, std::string_view rel, ACCESS_MASK access, ULONG options, const char* op) {
    std::wstring name;
    if (auto why = relName(rel, name); why != RelCheck::Ok) return refused(r, rel, op, why);
    Owned h;
    NTSTATUS s = openAt(of(r).dir.get(), name, access | FILE_READ_ATTRIBUTES, FILE_OPEN, options, h);
    if (!NT_SUCCESS(s)) return ntError(std::string(op) + " " + r.named(rel), s);
    if (!beneath(finalPath(h.get()), of(r).final)) return refused(r, rel, op, RelCheck::Leaves);
    return h;
  }

  // The folder holding the last element (with its final path), and that element's name.
  struct Parent {
    Owned dir;
    std::wstring final, name;
  };
  static Result<Parent> parent(const Root& r, std::string_view rel, const char* op) {
    std::wstring name;
    if (auto why = relName(rel, name); why != RelCheck::Ok) return refused(r, rel, op, why);
    std::string p(rel);
    while (!p.empty() && (p.back() == '/' || p.back() == '\\')) p.pop_back();
    auto slash = p.find_last_of("/\\");
    std::string dir = slash == std::string::npos ? "" : p.substr(0, slash);
    std::string base = slash == std::string::npos ? p : p.substr(slash + 1);
    if (base.empty() || base == ".") return winError(std::string(op) + " " + r.named(p), ERROR_INVALID_NAME);
    auto d = resolve(r, dir, kDirAccess, FILE_DIRECTORY_FILE, op);
    if (!d) return std::move(d).error();
    std::wstring final = finalPath(d->get());
    return Parent{std::move(*d), std::move(final), widen(base)};
  }

  // Opens the last element itself, never what a link there points to. With DELETE access, a
  // program that holds it is waited for, and named when it does not let go.
  static Result<Owned> element(const Root& r, std::string_view rel, ACCESS_MASK access, const char* op) {
    auto par = parent(r, rel, op);
    if (!par) return std::move(par).error();
    Owned h;
    auto open = [&] {
      return openAt(par->dir.get(), par->name, access | FILE_READ_ATTRIBUTES, FILE_OPEN, FILE_OPEN_REPARSE_POINT, h);
    };
    NTSTATUS s = (access & DELETE) ? waitForHolder(open) : open();
    if (s == kSharingViolation) return heldError(r.named(rel));
    if (!NT_SUCCESS(s)) return ntError(std::string(op) + " " + r.named(rel), s);
    if (!itself(h.get(), par->final, par->name)) return followed(std::string(op) + " " + r.named(rel));
    return h;
  }

  // Removes everything inside the open folder dir, never following a link.
  static Result<void> clear(HANDLE dir, const std::string& named) {
    auto entries = entriesOf(dir, named);
    if (!entries) return std::move(entries).error();
    const std::wstring final = finalPath(dir);
    for (const auto& e : *entries) {
      const std::string path = named + "/" + e.name;
      const std::wstring name = widen(e.name);
      Owned h;
      NTSTATUS s = waitForHolder([&] {
        return openAt(dir, name, DELETE | FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES, FILE_OPEN,
                      FILE_OPEN_REPARSE_POINT, h);
      });
      if (s == static_cast<NTSTATUS>(0xC0000034L) /* OBJECT_NAME_NOT_FOUND */) continue;
      if (s == kSharingViolation) return heldError(path);
      if (!NT_SUCCESS(s)) return ntError("open " + path, s);
      if (!itself(h.get(), final, name)) return followed("remove " + path);
      if (e.type == EntryType::Dir) RETURN_IF_ERROR(clear(h.get(), path));
      s = waitForHolder([&] { return deleteByHandle(h.get()); });
      if (s == kSharingViolation) return heldError(path);
      if (!NT_SUCCESS(s)) return ntError("remove " + path, s);
    }
    return {};
  }

  // Flushes every regular file beneath the open folder dir; links are not followed.
  static Result<void> flushAll(HANDLE dir, const std::string& named) {
    auto entries = entriesOf(dir, named);
    if (!entries) return std::move(entries).error();
    for (const auto& e : *entries) {
      if (e.type == EntryType::Link) continue;
      const std::string path = named + "/" + e.name;
      Owned h;
      ACCESS_MASK access = e.type == EntryType::Dir ? kDirAccess : GENERIC_WRITE;
      NTSTATUS s = openAt(dir, widen(e.name), access, FILE_OPEN, FILE_OPEN_REPARSE_POINT, h);
      // a read-only file was not written by us
      if (s == static_cast<NTSTATUS>(0xC0000022L) /* ACCESS_DENIED */) continue;
      if (!NT_SUCCESS(s)) return ntError("open " + path, s);
      if (e.type == EntryType::Dir) {
        RETURN_IF_ERROR(flushAll(h.get(), path));
      } else if (!::FlushFileBuffers(h.get())) {
        return lastError("sync " + path);
      }
    }
    return {};
  }
};

Root::Root(std::intptr_t handle, std::string where) : h_(handle), where_(std::move(where)) {}

Root::Root(Root&& o) noexcept : h_(std::exchange(o.h_, -1)), where_(std::move(o.where_)) {}

Root& Root::operator=(Root&& o) noexcept {
  if (this != &o) {
    if (h_ != -1) delete &Handle::of(*this);
    h_ = std::exchange(o.h_, -1);
    where_ = std::move(o.where_);
  }
  return *this;
}

Root::~Root() {
  if (h_ != -1) delete &Handle::of(*this);
}

Result<Root> Root::open(const std::string& path, Naming naming) {
  Owned dir(::CreateFileW(nativePath(path).c_str(), kDirAccess | SYNCHRONIZE, kShareAll, nullptr, OPEN_EXISTING,
                          FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!dir) return lastError("open " + path);
  FILE_ATTRIBUTE_TAG_INFO tag{};
  if (!::GetFileInformationByHandleEx(dir.get(), FileAttributeTagInfo, &tag, sizeof tag))
    return lastError("open " + path);
  if (!(tag.FileAttributes & FILE_ATTRIBUTE_DIRECTORY)) return winError("open " + path, ERROR_DIRECTORY);
  std::wstring final = finalPath(dir.get());
  if (final.empty()) return lastError("resolve " + path);
  return Handle::make(std::move(dir), std::move(final), fullNaming(path, naming));
}

Result<Root> Root::openOrCreate(const std::string& path) {
  std::wstring w = nativePath(path);
  // the volume ("C:", "\\host\share", "\\?\C:") is there or not; it is never made
  std::size_t from = 0;
  if (w.starts_with(L"\\\\?\\UNC\\"))
    from = w.find(L'\\', w.find(L'\\', 8) + 1);
  else if (w.starts_with(L"\\\\?\\"))
    from = w.find(L'\\', 4);
  else if (w.starts_with(L"\\\\"))
    from = w.find(L'\\', w.find(L'\\', 2) + 1);
  else if (w.size() >= 2 && w[1] == L':')
    from = 2;
  while (from != std::wstring::npos && from < w.size()) {
    std::size_t sep = w.find(L'\\', from + 1);
    std::wstring prefix = w.substr(0, sep);
    from = sep;
    if (prefix.empty() || prefix.back() == L'\\' || prefix.back() == L':') continue;
    if (::CreateDirectoryW(prefix.c_str(), nullptr)) continue;
    DWORD err = ::GetLastError();
    if (err == ERROR_ALREADY_EXISTS) continue;
    // a folder that exists may still refuse a new one with another error (a drive's root, a share)
    DWORD attrs = ::GetFileAttributesW(prefix.c_str());
    if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY)) continue;
    return winError("mkdir " + programPath(prefix), err);
  }
  auto r = open(path);
  if (!r) return wrap("mkdir ", std::move(r).error());
  return r;
}

std::string Root::named(std::string_view rel) const {
  std::string p(rel);
  if (p.empty()) p = ".";
  // a drive's root keeps its separator: "C:" alone is a drive's current folder
  if (p == "." && !where_.empty()) return where_.ends_with(":/") ? where_ : where_.substr(0, where_.size() - 1);
  return where_ + p;
}

Result<Root> Root::openDir(std::string_view rel) const {
  auto h = Handle::resolve(*this, rel, kDirAccess, FILE_DIRECTORY_FILE, "open");
  if (!h) return std::move(h).error();
  std::wstring final = finalPath(h->get());
  return Handle::make(std::move(*h), std::move(final), named(rel) + "/");
}

Result<void> Root::mkdirAll(std::string_view rel) const {
  std::string p(rel);
  std::replace(p.begin(), p.end(), '\\', '/');
  std::size_t pos = 0;
  for (;;) {
    std::size_t slash = p.find('/', pos);
    std::string prefix = p.substr(0, slash);
    if (!prefix.empty() && prefix.back() != '/') {
      auto existing = Handle::resolve(*this, prefix, kDirAccess, FILE_DIRECTORY_FILE, "mkdir");
      if (!existing) {
        if (existing.error().kind != ErrorKind::NotFound) return std::move(existing).error();
        auto par = Handle::parent(*this, prefix, "mkdir");
        if (!par) return std::move(par).error();
        Owned made;
        NTSTATUS s = openAt(par->dir.get(), par->name, kDirAccess, FILE_CREATE, FILE_DIRECTORY_FILE, made);
        if (!NT_SUCCESS(s) && s != static_cast<NTSTATUS>(0xC0000035L) /* OBJECT_NAME_COLLISION */)
          return ntError("mkdir " + named(prefix), s);
        auto again = Handle::resolve(*this, prefix, kDirAccess, FILE_DIRECTORY_FILE, "mkdir");
        if (!again) return std::move(again).error();
      }
    }
    if (slash == std::string::npos) return {};
    pos = slash + 1;
  }
}

Result<FileInfo> Root::stat(std::string_view rel) const {
  auto h = Handle::resolve(*this, rel, FILE_READ_ATTRIBUTES, 0, "stat");
  if (!h) return std::move(h).error();
  return infoOfHandle(h->get(), "stat " + named(rel));
}

Result<FileInfo> Root::lstat(std::string_view rel) const {
  std::wstring name;
  if (relName(rel, name) == RelCheck::Ok && name.empty()) return stat(rel);
  auto h = Handle::element(*this, rel, 0, "lstat");
  if (!h) return std::move(h).error();
  return infoOfHandle(h->get(), "lstat " + named(rel));
}

Result<File> Root::openRead(std::string_view rel) const {
  std::wstring name;
  if (auto why = relName(rel, name); why != RelCheck::Ok) return Handle::refused(*this, rel, "open", why);
  auto& self = Handle::of(*this);
  // The file is opened as itself in its folder, whose final path is checked once for all the
  // files read from it: a link there is a reparse point, which regularOnly refuses.
  HANDLE dir = self.dir.get();
  std::wstring leaf = name;
  std::shared_ptr<Owned> folder;
  bool checked = true;
  if (auto cut = name.rfind(L'\\'); cut != std::wstring::npos) {
    const std::wstring folderName = name.substr(0, cut);
    auto f = Handle::checkedFolder(*this, folderName, narrow(folderName));
    if (f) {
      folder = std::move(*f);
      dir = folder->get();
      leaf = name.substr(cut + 1);
    } else {
      // Where the folder cannot be had alone (missing, a file, outside), the whole path is opened
      // from here, links before its last element followed, and checked as a whole, so that the
      // error is the one for the file.
      checked = false;
    }
  }
  Owned h;
  NTSTATUS s = openAt(dir, leaf, GENERIC_READ, FILE_OPEN, FILE_OPEN_REPARSE_POINT, h);
  if (!NT_SUCCESS(s)) return ntError("open " + named(rel), s);
  if ((!checked && !beneath(finalPath(h.get()), self.final)) ||
      (underWine() && !beneath(dosPath(h.get()), self.finalDos)))
    return Handle::refused(*this, rel, "open", RelCheck::Leaves);
  return regularOnly(std::move(h), named(rel), true);
}

Result<std::string> Root::readFile(std::string_view rel) const {
  auto file = openRead(rel);
  if (!file) return std::move(file).error();
  return file->readAll();
}

Result<File> Root::create(std::string_view rel) const {
  auto par = Handle::parent(*this, rel, "open");
  if (!par) return std::move(par).error();
  Owned h;
  NTSTATUS s = openAt(par->dir.get(), par->name, GENERIC_READ | GENERIC_WRITE, FILE_CREATE, FILE_NON_DIRECTORY_FILE, h);
  if (!NT_SUCCESS(s)) return ntError("open " + named(rel), s);
  return File(reinterpret_cast<std::intptr_t>(h.release()), named(rel));
}

Result<std::vector<DirEntry>> Root::list(std::string_view rel) const {
  auto h = Handle::resolve(*this, rel, kDirAccess, FILE_DIRECTORY_FILE, "open");
  if (!h) return std::move(h).error();
  return entriesOf(h->get(), named(rel));
}

Result<std::vector<StampedEntry>> Root::listStamped(std::string_view rel) const {
  auto h = Handle::resolve(*this, rel, kDirAccess, FILE_DIRECTORY_FILE, "open");
  if (!h) return std::move(h).error();
  return stampedEntriesOf(h->get(), named(rel));
}

Result<StampedEntry> Root::stampOf(std::string_view rel) const {
  // from a listing of its folder, so that the file itself is not opened
  std::string p(rel);
  auto slash = p.rfind('/');
  std::string dir = slash == std::string::npos ? "." : p.substr(0, slash);
  std::string name = slash == std::string::npos ? p : p.substr(slash + 1);
  auto entries = listStamped(dir);
  if (!entries) return std::move(entries).error();
  for (auto& e : *entries)
    if (e.name == name) return std::move(e);
  return winError("stat " + named(rel), ERROR_FILE_NOT_FOUND);
}

Result<void> Root::rename(std::string_view from, std::string_view to, IfExists mode) const {
  auto a = Handle::element(*this, from, DELETE, "rename");
  if (!a) return std::move(a).error();
  auto b = Handle::parent(*this, to, "rename");
  if (!b) return std::move(b).error();
  // POSIX semantics: a target that others hold open is replaced all the same, as rename(2) does.
  ULONG flags = kRenamePosixSemantics | (mode == IfExists::Replace ? kRenameReplaceIfExists : 0);
  NTSTATUS s = waitForHolder([&] {
    NTSTATUS r = nameByHandle(a->get(), b->dir.get(), b->name, kFileRenameInformationEx, flags);
    if (unsupported(r))
      r = nameByHandle(a->get(), b->dir.get(), b->name, static_cast<FILE_INFORMATION_CLASS>(10),
                       mode == IfExists::Replace ? 1 : 0);
    return r;
  });
  if (NT_SUCCESS(s)) return {};
  if (heldElsewhere(s)) {
    // Whom another program holds: the target in the way (an open file that is not ours to
    // replace), or what is being moved (a folder with a file open inside it).
    Owned target;
    NTSTATUS t =
        openAt(b->dir.get(), b->name, DELETE | FILE_READ_ATTRIBUTES, FILE_OPEN, FILE_OPEN_REPARSE_POINT, target);
    if (t == kSharingViolation) return heldError(named(to));
    FILE_ATTRIBUTE_TAG_INFO tag{};
    bool folder = ::GetFileInformationByHandleEx(a->get(), FileAttributeTagInfo, &tag, sizeof tag) &&
                  (tag.FileAttributes & FILE_ATTRIBUTE_DIRECTORY);
    if (s == kSharingViolation || (folder && s == kAccessDenied)) return heldError(named(from));
  }
  return ntError("rename " + named(from) + " " + named(to), s);
}

Result<void> Root::link(std::string_view from, std::string_view to) const {
  auto a = Handle::element(*this, from, 0, "link");
  if (!a) return std::move(a).error();
  auto b = Handle::parent(*this, to, "link");
  if (!b) return std::move(b).error();
  NTSTATUS s = nameByHandle(a->get(), b->dir.get(), b->name, static_cast<FILE_INFORMATION_CLASS>(11), 0);
  if (!NT_SUCCESS(s)) return ntError("link " + named(from) + " " + named(to), s);
  return {};
}

Result<void> Root::remove(std::string_view rel) const {
  auto h = Handle::element(*this, rel, DELETE, "remove");
  if (!h) return std::move(h).error();
  NTSTATUS s = waitForHolder([&] { return deleteByHandle(h->get()); });
  if (s == kSharingViolation) return heldError(named(rel));
  if (!NT_SUCCESS(s)) return ntError("remove " + named(rel), s);
  return {};
}

Result<void> Root::removeAll(std::string_view rel) const {
  auto h = Handle::element(*this, rel, DELETE | FILE_LIST_DIRECTORY, "remove");
  if (!h) return std::move(h).error();
  FILE_ATTRIBUTE_TAG_INFO tag{};
  if (!::GetFileInformationByHandleEx(h->get(), FileAttributeTagInfo, &tag, sizeof tag))
    return lastError("remove " + named(rel));
  if (typeOf(tag.FileAttributes, tag.ReparseTag) == EntryType::Dir)
    RETURN_IF_ERROR(Handle::clear(h->get(), named(rel)));
  NTSTATUS s = waitForHolder([&] { return deleteByHandle(h->get()); });
  if (s == kSharingViolation) return heldError(named(rel));
  if (!NT_SUCCESS(s)) return ntError("remove " + named(rel), s);
  return {};
}

// NTFS journals its metadata: a rename or link is on disk once the journal is, and the journal
// is flushed with the file that publish flushed before. Flushing the folder as well is asked for,
// but Windows may refuse it for a folder, and then it is not an error.
Result<void> Root::syncDir(std::string_view rel) const {
  auto h = Handle::resolve(*this, rel, kDirAccess | FILE_WRITE_DATA, FILE_DIRECTORY_FILE, "open");
  if (!h) {
    if (h.error().kind == ErrorKind::NotFound) return std::move(h).error();
    return {};
  }
  (void)::FlushFileBuffers(h->get());
  return {};
}

// Flushing a whole volume needs an administrator; each file is flushed instead.
Result<void> Root::syncAll() const {
  return Handle::flushAll(Handle::of(*this).dir.get(), named("."));
}

namespace {

// A SID of this process's token: its user (TokenUser) or the owner it gives new objects (TokenOwner).
std::vector<char> tokenPart(TOKEN_INFORMATION_CLASS what) {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return {};
  Owned owned(token);
  DWORD size = 0;
  ::GetTokenInformation(token, what, nullptr, 0, &size);
  std::vector<char> buf(size);
  if (size == 0 || !::GetTokenInformation(token, what, buf.data(), size, &size)) return {};
  return buf;
}

}  // namespace

Result<bool> Root::ownedByCurrentUser() const {
  auto h = Handle::resolve(*this, ".", READ_CONTROL, FILE_DIRECTORY_FILE, "owner");
  if (!h) return std::move(h).error();
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  DWORD rc =
      ::GetSecurityInfo(h->get(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr, nullptr, &sd);
  if (rc != ERROR_SUCCESS) return winError("owner " + named("."), rc);
  auto user = tokenPart(TokenUser);
  auto defaultOwner = tokenPart(TokenOwner);
  bool mine =
      owner &&
      ((!user.empty() && ::EqualSid(owner, reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid)) ||
       (!defaultOwner.empty() && ::EqualSid(owner, reinterpret_cast<TOKEN_OWNER*>(defaultOwner.data())->Owner)));
  ::LocalFree(sd);
  return mine;
}

// A named object that exists for as long as the holder's handle does: the system closes it when
// the process dies. Keyed by the folder's identity, so every path to it finds the same lock.
Result<bool> Root::tryLock() const {
  auto& h = Handle::of(*this);
  if (h.lock) return true;
  auto info = infoOfHandle(h.dir.get(), "lock " + named("."));
  if (!info) return std::move(info).error();
  wchar_t name[96];
  std::swprintf(name, 96, L"Global\\threadle-lock-%016llx-%016llx", static_cast<unsigned long long>(info->volume),
                static_cast<unsigned long long>(info->index));
  Owned lock(::CreateEventW(nullptr, TRUE, FALSE, name));
  DWORD err = ::GetLastError();
  if (lock && err != ERROR_ALREADY_EXISTS) {
    h.lock = std::move(lock);
    return true;
  }
  if (lock || err == ERROR_ACCESS_DENIED) return false;  // held, also by another user
  return winError("lock " + named("."), err);
}

}  // namespace threadle
