/*
 * Implements the test library on Windows, including under wine. Process queries go through process
 * handles and Toolhelp snapshots. Links are tried as a junction or a symbolic link through the
 * Windows API, and under wine, where those make nothing, through the host's ln, which hostRun
 * starts and Links::host_ records so the destructor can remove them with rm. Host programs give no
 * handle to wait on, so hostLink, the destructor and holdOpen all poll present() every 20 ms.
 * holdIfAsked and holdOpen are the two ends of one helper: the child holds the path and then makes
 * the mark file, which the parent waits for.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/command_line.h"
#include "base/console.h"
#include "base/random.h"
#include "base/system.h"
#include "base/testing/os.h"
#include "base/win32.h"
//
#include <tlhelp32.h>
#include <winioctl.h>

namespace threadle {

void setEnv(const char* name, const std::string& value) {
  std::wstring n = widen(name), v = widen(value);
  ::SetEnvironmentVariableW(n.c_str(), v.c_str());
  // The C runtime keeps its own copy of the environment for getenv, and _wputenv_s with an empty
  // value removes the variable there, so an empty value is set only in the process environment.
  if (!v.empty()) ::_wputenv_s(n.c_str(), v.c_str());
}

void unsetEnv(const char* name) {
  std::wstring n = widen(name);
  ::SetEnvironmentVariableW(n.c_str(), nullptr);
  ::_wputenv_s(n.c_str(), L"");
}

// Ctrl+C cannot be sent to one process group alone; children start in a group of their own, which
// Ctrl+Break reaches alone.
void interrupt(Child& child) {
  // The child leads its own group, so its ID doubles as the group ID; an ID of 0 would address
  // every process on the console, so it is skipped.
  if (child.id() > 0) (void)::GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, static_cast<DWORD>(child.id()));
}

}  // namespace threadle

namespace threadle::testing {

namespace {

std::filesystem::path fsPath(const std::string& utf8) {
  // The bytes are taken as UTF-8 through u8string rather than through the system code page.
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

std::string utf8Path(const std::filesystem::path& p) {
  // generic_u8string gives '/' separators whatever the path was built with.
  auto u = p.generic_u8string();
  return std::string(u.begin(), u.end());
}

std::string readAll(const std::string& path) {
  // A file that cannot be opened gives an empty string.
  std::ifstream in(fsPath(path), std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool present(const std::string& path) {
  return ::GetFileAttributesW(nativePath(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

// A junction is a mount-point reparse point with an absolute target; any user may make one.
bool junction(const std::string& target, const std::string& link) {
  // The link must exist as an empty folder before a mount-point reparse point can be set on it;
  // every later failure removes it again.
  if (!::CreateDirectoryW(nativePath(link).c_str(), nullptr)) return false;
  Handle h(::CreateFileW(nativePath(link).c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  std::wstring t = L"\\??\\" + nativePath(utf8Path(std::filesystem::absolute(fsPath(target))));
  const auto bytes = static_cast<USHORT>(t.size() * sizeof(wchar_t));
  // The layout is a 4-byte tag, a 2-byte data length, 2 reserved bytes left zero, four 2-byte
  // offsets and lengths, then the name and two 2-byte nulls. A 10-character target gives bytes 20
  // and a buffer of 8+8+20+4 = 40, of which 32 follow the 8-byte header.
  std::vector<char> buf(8 + 8 + bytes + 2 + 2);
  auto put16 = [&](std::size_t at, USHORT v) { std::memcpy(buf.data() + at, &v, 2); };
  DWORD tag = IO_REPARSE_TAG_MOUNT_POINT;
  std::memcpy(buf.data(), &tag, 4);
  put16(4, static_cast<USHORT>(buf.size() - 8));  // data length
  put16(8, 0);                                    // substitute name: offset, length
  put16(10, bytes);
  // The print name starts just past the substitute name's null and is empty.
  put16(12, static_cast<USHORT>(bytes + 2));  // print name: offset, length (empty)
  put16(14, 0);
  std::memcpy(buf.data() + 16, t.data(), bytes);
  DWORD got = 0;
  // h is tested here rather than after CreateFileW, so a failed open also reaches the cleanup
  // below.
  bool ok = h && ::DeviceIoControl(h.get(), FSCTL_SET_REPARSE_POINT, buf.data(), static_cast<DWORD>(buf.size()),
                                   nullptr, 0, &got, nullptr);
  // The handle is closed first, so the folder is no longer held open when it is removed.
  h.reset();
  if (!ok) ::RemoveDirectoryW(nativePath(link).c_str());
  return ok;
}

// Starts a host program; wine gives no handle to wait on, so callers watch for its effect.
bool hostRun(const std::string& program, const std::vector<std::string>& args) {
  std::wstring cmd = widen(commandLine(program, args));
  // Under wine, drive Z: maps the host's root, so /bin/ln becomes Z:\bin\ln.
  std::wstring app = L"Z:" + widen(program);
  std::replace(app.begin(), app.end(), L'/', L'\\');
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!::CreateProcessW(app.c_str(), cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) return false;
  // Both handles are closed at once, since no caller waits on the process.
  if (pi.hProcess) ::CloseHandle(pi.hProcess);
  if (pi.hThread) ::CloseHandle(pi.hThread);
  return true;
}

// wine makes no reparse points, but it starts the host's programs and follows the host's
// symbolic links: ln makes one.
bool hostLink(const std::string& target, const std::string& link,
              std::vector<std::pair<std::string, std::string>>& made) {
  using UnixName = char*(CDECL*)(LPCWSTR);
  // Only wine's kernel32 exports wine_get_unix_file_name; without it no host path can be made.
  auto unixName = reinterpret_cast<UnixName>(
      reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
  if (!unixName) return false;
  auto unix = [&](const std::string& p) {
    char* n = unixName(nativePath(utf8Path(std::filesystem::absolute(fsPath(p)))).c_str());
    // A null result becomes an empty string; otherwise the name is freed once it is copied.
    std::string out = n ? n : "";
    if (n) ::HeapFree(::GetProcessHeap(), 0, n);
    return out;
  };
  // A drive letter at index 1 marks an absolute Windows path, which must become a host path. A
  // relative target goes to ln unchanged, so it stays relative to the link's folder.
  const bool absolute = target.size() > 1 && target[1] == ':';
  const std::string at = unix(link);
  if (!hostRun("/bin/ln", {"-s", absolute ? unix(target) : target, at})) return false;
  // ln's end cannot be waited on, so the link's appearance is polled instead: 250 tries of 20 ms
  // allow about 5 seconds.
  for (int i = 0; i < 250 && !present(link); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  if (!present(link)) return false;
  // Recorded as (host path, Windows path), so ~Links can remove it with rm and then watch it go.
  made.emplace_back(at, link);
  return true;
}

// Returning TRUE marks the event as handled, so neither a later handler nor the default one, which
// ends the process, runs.
BOOL WINAPI shellIgnores(DWORD) {
  return TRUE;
}

}  // namespace

std::string selfPath() {
  wchar_t buf[MAX_PATH * 4];
  // The buffer leaves room for paths longer than MAX_PATH; n counts the characters written,
  // without the null.
  DWORD n = ::GetModuleFileNameW(nullptr, buf, MAX_PATH * 4);
  return programPath(std::wstring_view(buf, n));
}

std::vector<std::string> ownArguments() {
  return startConsole(0, nullptr);
}

std::int64_t processId() {
  return ::GetCurrentProcessId();
}

bool processRunning(std::int64_t id) {
  Handle h(::OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(id)));
  // A zero timeout only samples the state, and WAIT_TIMEOUT means not yet signalled, so still
  // running; a process that cannot be opened counts as not running.
  return h && ::WaitForSingleObject(h.get(), 0) == WAIT_TIMEOUT;
}

std::size_t threadCount(std::int64_t id) {
  std::size_t n = 0;
  Handle snap(::CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0));
  if (!snap) return 0;
  THREADENTRY32 e{};
  e.dwSize = sizeof e;
  // The thread snapshot lists the threads of every process, so the owner is compared for each; no
  // match gives 0.
  for (BOOL more = ::Thread32First(snap.get(), &e); more; more = ::Thread32Next(snap.get(), &e))
    n += e.th32OwnerProcessID == static_cast<DWORD>(id);
  return n;
}

std::vector<std::int64_t> childProcesses(std::int64_t id) {
  std::vector<std::int64_t> out;
  Handle snap(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snap) return out;
  PROCESSENTRY32W e{};
  e.dwSize = sizeof e;
  for (BOOL more = ::Process32FirstW(snap.get(), &e); more; more = ::Process32NextW(snap.get(), &e))
    if (e.th32ParentProcessID == static_cast<DWORD>(id) && e.th32ProcessID != static_cast<DWORD>(id))
      out.push_back(e.th32ProcessID);
  return out;
}

bool underWine() {
  HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  // Only wine's ntdll exports wine_get_version.
  return ntdll && ::GetProcAddress(ntdll, "wine_get_version");
}

// The random suffix keeps the pipes of concurrent tests apart; if randomHex yields nothing, the
// suffix is "0".
ListeningPipe::ListeningPipe() : path_("//./pipe/threadle-test-" + randomHex(8).value_or("0")) {
  HANDLE h = ::CreateNamedPipeW(nativePath(path_).c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE | PIPE_WAIT,
                                PIPE_UNLIMITED_INSTANCES, 0, 0, 0, nullptr);
  // Failure is taken as INVALID_HANDLE_VALUE or null; h_ then stays 0 and the destructor closes
  // nothing.
  open_ = h != INVALID_HANDLE_VALUE && h != nullptr;
  if (open_) h_ = reinterpret_cast<std::intptr_t>(h);
}

ListeningPipe::~ListeningPipe() {
  if (open_) ::CloseHandle(reinterpret_cast<HANDLE>(h_));
}

void holdIfAsked() {
  // Any other role, or an ordinary run, returns at once so the test goes on as usual.
  if (helperRole() != "hold-open") return;
  // The share modes let others read and write but not delete or rename, and backup semantics lets
  // a folder be opened too.
  Handle h(::CreateFileW(nativePath(getEnv("THREADLE_HOLD_PATH")).c_str(), GENERIC_READ,
                         FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS,
                         nullptr));
  // Exit status 2 means the path could not be held; the mark is then never made, so the parent's
  // wait fails.
  if (!h) ::ExitProcess(2);
  Handle mark(::CreateFileW(nativePath(getEnv("THREADLE_HOLD_MARK")).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr));
  // The mark is closed at once, because only its existence signals that the hold has begun.
  mark.reset();
  ::Sleep(static_cast<DWORD>(std::stoul(getEnv("THREADLE_HOLD_MS"))));
  ::ExitProcess(0);
}

Child holdOpen(const std::string& path, int ms, const std::string& mark) {
  auto child = Child::start(helper("hold-open", {"THREADLE_HOLD_PATH=" + path, "THREADLE_HOLD_MS=" + std::to_string(ms),
                                                 "THREADLE_HOLD_MARK=" + mark}));
  EXPECT_TRUE(child) << child.error().message;
  // The mark is polled every 20 ms for up to 30 seconds; a child that never makes it fails the
  // expectation but is still returned.
  bool held = present(mark);
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
       !held && std::chrono::steady_clock::now() <= until; held = present(mark))
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(held) << "no hold on " << path;
  return std::move(*child);
}

void runAsShell(const std::vector<std::string>& argv) {
  ::SetConsoleCtrlHandler(nullptr, FALSE);  // inherited by the program
  ::SetConsoleCtrlHandler(shellIgnores, TRUE);
  // Everything after the program becomes its arguments, which commandLine quotes together with it
  // into one line.
  std::vector<std::string> args(argv.begin() + 1, argv.end());
  std::wstring line = widen(commandLine(argv.at(0), args));
  STARTUPINFOW si{};
  si.cb = sizeof si;
  // These handles, together with inheritance turned on in CreateProcessW, pass this process's
  // standard handles to the program.
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = ::GetStdHandle(STD_INPUT_HANDLE);
  si.hStdOutput = ::GetStdHandle(STD_OUTPUT_HANDLE);
  si.hStdError = ::GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION pi{};
  if (!::CreateProcessW(nativePath(argv[0]).c_str(), line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si,
                        &pi))
    ::ExitProcess(127);
  ::WaitForSingleObject(pi.hProcess, INFINITE);
  // 127 is the status a shell gives for a program it could not start, and it also stands when the
  // exit code cannot be read.
  DWORD code = 127;
  ::GetExitCodeProcess(pi.hProcess, &code);
  ::ExitProcess(code);
}

bool hostInterrupt(const std::vector<std::string>& args) {
  std::string tail;
  // Each argument is prefixed with a NUL to match the end of a cmdline once its trailing NULs are
  // stripped: {"a", "b"} gives "\0a\0b".
  for (const auto& a : args) tail += '\0' + a;
  std::vector<std::string> pids;
  std::error_code ec;
  // Z:/proc is the host's /proc through wine's Z: drive, and only its all-digit names are
  // processes.
  for (const auto& e : std::filesystem::directory_iterator("Z:/proc", ec)) {
    const std::string pid = e.path().filename().string();
    if (pid.empty() || !std::all_of(pid.begin(), pid.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
    std::string line = readAll("Z:/proc/" + pid + "/cmdline");
    // A line of NULs alone gives npos, and npos + 1 wraps to 0, which empties the line.
    line.erase(line.find_last_not_of('\0') + 1);  // wine pads what it rewrote
    if (line.ends_with(tail)) pids.push_back(pid);
  }
  // kill is started for each match and is not waited for.
  for (const auto& pid : pids) hostRun("/bin/kill", {"-INT", pid});
  return !pids.empty();
}

Links::~Links() {
  // rm is started for every link first and each one is waited for afterwards, so the removals run
  // side by side, with about 5 seconds allowed for each.
  for (const auto& [unix, link] : host_) hostRun("/bin/rm", {"-f", unix});
  // rm's end cannot be waited for: the link's going is
  for (const auto& [unix, link] : host_)
    for (int i = 0; i < 250 && present(link); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

bool Links::make(const std::string& target, const std::string& link, LinkKind kind) {
  if (kind == LinkKind::Junction) {
    // A junction needs an absolute target, so a relative one is resolved against the link's
    // folder: link a/j with target ../b gives a/../b, normalised to b, which junction() then makes
    // absolute.
    auto where = fsPath(link).parent_path() / fsPath(target);
    // A junction that fails falls through to the host link below.
    if (junction(utf8Path(where.lexically_normal()), link)) return true;
  }
  if (kind != LinkKind::Junction) {
    std::wstring t = widen(target);
    std::replace(t.begin(), t.end(), L'/', L'\\');
    // The unprivileged flag lets developer mode allow the link without administrator rights.
    DWORD flags =
        (kind == LinkKind::Dir ? SYMBOLIC_LINK_FLAG_DIRECTORY : 0) | SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE;
    // wine's says yes and makes nothing: what is there counts
    if (::CreateSymbolicLinkW(nativePath(link).c_str(), t.c_str(), flags) && present(link)) return true;
  }
  // When both attempts fail, only wine tries the host's ln; elsewhere the system allows no links
  // and false is returned.
  return underWine() && hostLink(target, link, host_);
}

}  // namespace threadle::testing
