// For tests: what they need of the system that the program does not (making links and pipes,
// finding the test binary, telling wine from Windows). Header-only.
#pragma once
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/command_line.h"
#include "base/console.h"
#include "base/process.h"
#include "base/random.h"
#include "base/system.h"
#include "testing.h"

#ifdef _WIN32
#include "base/win32.h"
//
#include <tlhelp32.h>
#include <winioctl.h>
#else
#include <signal.h>
#include <unistd.h>
#endif

namespace threadle::testing {

// The running test binary, to start again in a helper role.
inline std::string selfPath() {
#ifdef _WIN32
  wchar_t buf[MAX_PATH * 4];
  DWORD n = ::GetModuleFileNameW(nullptr, buf, MAX_PATH * 4);
  return programPath(std::wstring_view(buf, n));
#else
  return std::filesystem::read_symlink("/proc/self/exe").string();
#endif
}

// This process's arguments, without the program's name, whenever asked (also before main).
inline std::vector<std::string> ownArguments() {
#ifdef _WIN32
  return startConsole(0, nullptr);
#else
  std::string all = readFile("/proc/self/cmdline");
  std::vector<std::string> out;
  for (std::size_t at = all.find('\0'); at != std::string::npos && at + 1 < all.size();) {
    std::size_t end = all.find('\0', at + 1);
    out.push_back(all.substr(at + 1, end - at - 1));
    at = end;
  }
  return out;
#endif
}

inline std::int64_t processId() {
#ifdef _WIN32
  return ::GetCurrentProcessId();
#else
  return ::getpid();
#endif
}

// Whether the process with this ID still runs (a zombie does not).
inline bool processRunning(std::int64_t id) {
#ifdef _WIN32
  Handle h(::OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(id)));
  return h && ::WaitForSingleObject(h.get(), 0) == WAIT_TIMEOUT;
#else
  std::string stat = readFile("/proc/" + std::to_string(id) + "/stat");
  auto paren = stat.rfind(')');
  return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] != 'Z';
#endif
}

#ifndef _WIN32
// A closed terminal or a dropped SSH session, as the process with this ID hears of it (SIGHUP).
inline void hangUp(std::int64_t id) {
  ::kill(static_cast<pid_t>(id), SIGHUP);
}
// Freezes the process with this ID (SIGSTOP): none of its threads runs until it is ended.
inline void freeze(std::int64_t id) {
  ::kill(static_cast<pid_t>(id), SIGSTOP);
}
#endif

// The number of threads the process with this ID runs; 0 when there is no such process.
inline std::size_t threadCount(std::int64_t id) {
  std::size_t n = 0;
#ifdef _WIN32
  Handle snap(::CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0));
  if (!snap) return 0;
  THREADENTRY32 e{};
  e.dwSize = sizeof e;
  for (BOOL more = ::Thread32First(snap.get(), &e); more; more = ::Thread32Next(snap.get(), &e))
    n += e.th32OwnerProcessID == static_cast<DWORD>(id);
#else
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc/" + std::to_string(id) + "/task", ec), end; !ec && it != end;
       it.increment(ec))
    n++;
#endif
  return n;
}

#ifdef _WIN32
// The IDs of the running processes that the process with this ID started.
inline std::vector<std::int64_t> childProcesses(std::int64_t id) {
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
#endif

// Whether the tests run under wine, whose Windows differs in ways the tests must know.
inline bool underWine() {
#ifdef _WIN32
  HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  return ntdll && ::GetProcAddress(ntdll, "wine_get_version");
#else
  return false;
#endif
}

// The role this run of the test binary was started in by helper(); empty in an ordinary run. A
// test that uses a helper starts by acting out its roles.
inline std::string helperRole() {
  return getEnv("THREADLE_TEST_ROLE");
}

// Options that start this test binary again in role, running only the current test.
inline SpawnOptions helper(const std::string& role, std::vector<std::string> env = {}) {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  SpawnOptions o;
  o.program = selfPath();
  o.args = {"--gtest_filter=" + std::string(info->test_suite_name()) + "." + info->name()};
  env.push_back("THREADLE_TEST_ROLE=" + role);
  o.extraEnv = std::move(env);
  return o;
}

#ifdef _WIN32
// A named pipe that is listening and never writes: reading it would wait forever. Windows keeps its
// pipes apart from folders, at //./pipe/<name>.
class ListeningPipe {
 public:
  ListeningPipe() : path_("//./pipe/threadle-test-" + randomHex(8).value_or("0")) {
    h_ = Handle(::CreateNamedPipeW(nativePath(path_).c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE | PIPE_WAIT,
                                   PIPE_UNLIMITED_INSTANCES, 0, 0, 0, nullptr));
  }
  explicit operator bool() const { return bool(h_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  Handle h_;
};
#endif

#ifdef _WIN32
// Another program holding a file or folder open the way editors, indexers and virus scanners do:
// others may read and write it, but not rename or delete it. The test binary plays that program,
// started again in the role "hold-open": a test that uses holdOpen starts with holdIfAsked().
inline void holdIfAsked() {
  if (helperRole() != "hold-open") return;
  Handle h(::CreateFileW(nativePath(getEnv("THREADLE_HOLD_PATH")).c_str(), GENERIC_READ,
                         FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS,
                         nullptr));
  if (!h) ::ExitProcess(2);
  writeFile(getEnv("THREADLE_HOLD_MARK"), "");
  ::Sleep(static_cast<DWORD>(std::stoul(getEnv("THREADLE_HOLD_MS"))));
  ::ExitProcess(0);
}

// Has a second process hold path for ms milliseconds; returns once it does. mark names a file
// it makes then, outside what the test looks at.
inline Child holdOpen(const std::string& path, int ms, const std::string& mark) {
  auto child = Child::start(helper("hold-open", {"THREADLE_HOLD_PATH=" + path, "THREADLE_HOLD_MS=" + std::to_string(ms),
                                                 "THREADLE_HOLD_MARK=" + mark}));
  EXPECT_TRUE(child) << child.error().message;
  EXPECT_TRUE(waitUntil([&] { return exists(mark); }, std::chrono::seconds(30))) << "no hold on " << path;
  return std::move(*child);
}
#endif

enum class LinkKind { File, Dir, Junction };

#ifdef _WIN32
namespace detail {

inline bool present(const std::string& path) {
  return ::GetFileAttributesW(nativePath(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

// A junction is a mount-point reparse point with an absolute target; any user may make one.
inline bool junction(const std::string& target, const std::string& link) {
  if (!::CreateDirectoryW(nativePath(link).c_str(), nullptr)) return false;
  Handle h(::CreateFileW(nativePath(link).c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  std::wstring t = L"\\??\\" + nativePath(utf8Path(std::filesystem::absolute(fsPath(target))));
  const auto bytes = static_cast<USHORT>(t.size() * sizeof(wchar_t));
  std::vector<char> buf(8 + 8 + bytes + 2 + 2);
  auto put16 = [&](std::size_t at, USHORT v) { std::memcpy(buf.data() + at, &v, 2); };
  DWORD tag = IO_REPARSE_TAG_MOUNT_POINT;
  std::memcpy(buf.data(), &tag, 4);
  put16(4, static_cast<USHORT>(buf.size() - 8));  // data length
  put16(8, 0);                                    // substitute name: offset, length
  put16(10, bytes);
  put16(12, static_cast<USHORT>(bytes + 2));  // print name: offset, length (empty)
  put16(14, 0);
  std::memcpy(buf.data() + 16, t.data(), bytes);
  DWORD got = 0;
  bool ok = h && ::DeviceIoControl(h.get(), FSCTL_SET_REPARSE_POINT, buf.data(), static_cast<DWORD>(buf.size()),
                                   nullptr, 0, &got, nullptr);
  h.reset();
  if (!ok) ::RemoveDirectoryW(nativePath(link).c_str());
  return ok;
}

// Starts a host program; wine gives no handle to wait on, so callers watch for its effect.
inline bool hostRun(const std::string& program, const std::vector<std::string>& args) {
  std::wstring cmd = widen(commandLine(program, args));
  std::wstring app = L"Z:" + widen(program);
  std::replace(app.begin(), app.end(), L'/', L'\\');
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!::CreateProcessW(app.c_str(), cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) return false;
  if (pi.hProcess) ::CloseHandle(pi.hProcess);
  if (pi.hThread) ::CloseHandle(pi.hThread);
  return true;
}

// wine makes no reparse points, but it starts the host's programs and follows the host's
// symbolic links: ln makes one.
// (host path, Windows path) of each link made
using HostLinks = std::vector<std::pair<std::string, std::string>>;

inline bool hostLink(const std::string& target, const std::string& link, HostLinks& made) {
  using UnixName = char*(CDECL*)(LPCWSTR);
  auto unixName = reinterpret_cast<UnixName>(
      reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
  if (!unixName) return false;
  auto unix = [&](const std::string& p) {
    char* n = unixName(nativePath(utf8Path(std::filesystem::absolute(fsPath(p)))).c_str());
    std::string out = n ? n : "";
    if (n) ::HeapFree(::GetProcessHeap(), 0, n);
    return out;
  };
  const bool absolute = target.size() > 1 && target[1] == ':';
  const std::string at = unix(link);
  if (!hostRun("/bin/ln", {"-s", absolute ? unix(target) : target, at})) return false;
  for (int i = 0; i < 250 && !present(link); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  if (!present(link)) return false;
  made.emplace_back(at, link);
  return true;
}

}  // namespace detail

namespace detail {
inline BOOL WINAPI shellIgnores(DWORD) {
  return TRUE;
}
}  // namespace detail

// Runs the program in argv (the path, then its arguments) as a console shell does and ends with
// its exit status: Ctrl+C enabled, which a process group of its own (as Child::start makes) has
// not, and ignored by the shell itself while the program runs; the standard handles passed on.
[[noreturn]] inline void runAsShell(const std::vector<std::string>& argv) {
  ::SetConsoleCtrlHandler(nullptr, FALSE);  // inherited by the program
  ::SetConsoleCtrlHandler(detail::shellIgnores, TRUE);
  std::vector<std::string> args(argv.begin() + 1, argv.end());
  std::wstring line = widen(commandLine(argv.at(0), args));
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = ::GetStdHandle(STD_INPUT_HANDLE);
  si.hStdOutput = ::GetStdHandle(STD_OUTPUT_HANDLE);
  si.hStdError = ::GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION pi{};
  if (!::CreateProcessW(nativePath(argv[0]).c_str(), line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si,
                        &pi))
    ::ExitProcess(127);
  ::WaitForSingleObject(pi.hProcess, INFINITE);
  DWORD code = 127;
  ::GetExitCodeProcess(pi.hProcess, &code);
  ::ExitProcess(code);
}

// Under wine: SIGINT from the host to each of its processes whose arguments end with args (the
// host sees a wine program's own), which wine hands to the program's console handlers as Ctrl+C;
// it carries no console control event between its programs without a console window. False when
// no such process was found.
inline bool hostInterrupt(const std::vector<std::string>& args) {
  std::string tail;
  for (const auto& a : args) tail += '\0' + a;
  std::vector<std::string> pids;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("Z:/proc", ec)) {
    const std::string pid = e.path().filename().string();
    if (pid.empty() || !std::all_of(pid.begin(), pid.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
    std::string line = readFile("Z:/proc/" + pid + "/cmdline");
    line.erase(line.find_last_not_of('\0') + 1);  // wine pads what it rewrote
    if (line.ends_with(tail)) pids.push_back(pid);
  }
  for (const auto& pid : pids) detail::hostRun("/bin/kill", {"-INT", pid});
  return !pids.empty();
}
#endif

// Symbolic links (and junctions) for one test, made at link to target ("/"-separated, relative to
// the link's folder unless absolute). make is false when this system lets the tests make none
// (Windows without developer mode or administrator rights). Declared after the test's TempDir: wine
// can neither make nor remove the host's links it follows, so the host's ln and rm do, and the
// links go before the folder does.
class Links {
 public:
  Links() = default;
  Links(const Links&) = delete;
  Links& operator=(const Links&) = delete;
  ~Links() {
#ifdef _WIN32
    for (const auto& [unix, link] : host_) detail::hostRun("/bin/rm", {"-f", unix});
    // rm's end cannot be waited for: the link's going is
    for (const auto& [unix, link] : host_)
      for (int i = 0; i < 250 && detail::present(link); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
#endif
  }

  bool make(const std::string& target, const std::string& link, LinkKind kind) {
#ifdef _WIN32
    if (kind == LinkKind::Junction) {
      auto where = fsPath(link).parent_path() / fsPath(target);
      if (detail::junction(utf8Path(where.lexically_normal()), link)) return true;
    }
    if (kind != LinkKind::Junction) {
      std::wstring t = widen(target);
      std::replace(t.begin(), t.end(), L'/', L'\\');
      DWORD flags =
          (kind == LinkKind::Dir ? SYMBOLIC_LINK_FLAG_DIRECTORY : 0) | SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE;
      // wine's says yes and makes nothing: what is there counts
      if (::CreateSymbolicLinkW(nativePath(link).c_str(), t.c_str(), flags) && detail::present(link)) return true;
    }
    return underWine() && detail::hostLink(target, link, host_);
#else
    std::error_code ec;
    if (kind == LinkKind::File)
      std::filesystem::create_symlink(target, link, ec);
    else
      std::filesystem::create_directory_symlink(target, link, ec);
    return !ec;
#endif
  }

 private:
#ifdef _WIN32
  detail::HostLinks host_;  // the links wine could not make
#endif
};

}  // namespace threadle::testing
