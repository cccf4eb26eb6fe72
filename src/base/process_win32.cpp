#include <algorithm>
#include <atomic>
#include <optional>
#include <thread>

#include "base/command_line.h"
#include "base/launch.h"
#include "base/process.h"
#include "base/system.h"
#include "base/win32.h"
//
#include <tlhelp32.h>

namespace threadle {

namespace {

// The statuses POSIX gives for SIGKILL and SIGTERM, so that callers read one convention.
constexpr UINT kKilled = 128 + 9, kTerminated = 128 + 15;

}  // namespace

struct Child::State {
  Handle job;  // with processGroup: closing it ends every process still in it
  Handle process;
  DWORD pid = 0;
  Handle in, out, err;  // our ends of the pipes
  std::string input;
  bool reaped = false;

  ~State() {
    in.reset();
    out.reset();
    err.reset();
    if (process && !reaped) {
      // never leave a child behind: an unwaited one is killed and waited for
      end(kKilled);
      ::WaitForSingleObject(process.get(), INFINITE);
    }
  }
  void end(UINT status) const {
    if (!process || reaped) return;
    if (job)
      ::TerminateJobObject(job.get(), status);
    else
      ::TerminateProcess(process.get(), status);
  }
  // Children start in a console process group of their own, which Ctrl+Break reaches alone
  // (Ctrl+C can only go to the whole console). False when there is no console to send it on.
  bool breakSignal() const { return process && !reaped && ::GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, pid); }
};

namespace {

std::wstring_view nameOf(std::wstring_view entry) {
  // "=C:=C:\x", the current folder of a drive, has a name that starts with "="
  return entry.substr(0, entry.find(L'=', 1));
}

bool sameName(std::wstring_view a, std::wstring_view b) {
  return ::CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(), static_cast<int>(b.size()), TRUE) ==
         CSTR_EQUAL;
}

// The child's environment block: ours, with the caller's entries replacing (or removing) those of
// the same name, which Windows compares without case; sorted by name as Windows keeps it.
std::wstring environmentFor(const std::vector<std::string>& extra) {
  std::vector<std::wstring> add;
  for (const auto& x : extra) add.push_back(widen(x));
  std::vector<std::wstring> env;
  wchar_t* block = ::GetEnvironmentStringsW();
  for (const wchar_t* e = block; e && *e; e += std::wcslen(e) + 1) {
    std::wstring_view inherited(e);
    bool replaced = false;
    for (const auto& x : add) replaced = replaced || sameName(nameOf(x), nameOf(inherited));
    if (!replaced) env.emplace_back(inherited);
  }
  if (block) ::FreeEnvironmentStringsW(block);
  for (const auto& x : add)
    if (x.find(L'=', 1) != std::wstring::npos) env.push_back(x);
  std::stable_sort(env.begin(), env.end(), [](const std::wstring& a, const std::wstring& b) {
    auto x = nameOf(a), y = nameOf(b);
    return ::CompareStringOrdinal(x.data(), static_cast<int>(x.size()), y.data(), static_cast<int>(y.size()), TRUE) ==
           CSTR_LESS_THAN;
  });
  std::wstring out;
  for (const auto& e : env) {
    out += e;
    out += L'\0';
  }
  if (out.empty()) out += L'\0';
  out += L'\0';
  return out;
}

// An inheritable handle on the null device.
Result<Handle> nullDevice(bool write) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  Handle h(::CreateFileW(L"NUL", write ? GENERIC_WRITE : GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                         OPEN_EXISTING, 0, nullptr));
  if (!h) return lastError("open NUL");
  return h;
}

// An inheritable copy of h.
Result<Handle> inheritable(HANDLE h) {
  HANDLE copy = nullptr;
  if (!::DuplicateHandle(::GetCurrentProcess(), h, ::GetCurrentProcess(), &copy, 0, TRUE, DUPLICATE_SAME_ACCESS))
    return lastError("duplicate handle");
  return Handle(copy);
}

// A pipe whose child end (read or write) alone is inheritable.
Result<std::pair<Handle, Handle>> pipeFor(bool childReads) {
  HANDLE r = nullptr, w = nullptr;
  if (!::CreatePipe(&r, &w, nullptr, 0)) return lastError("pipe");
  Handle read(r), write(w);
  if (!::SetHandleInformation(childReads ? r : w, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT)) return lastError("pipe");
  // first the child's end, then ours
  if (childReads) return std::pair<Handle, Handle>(std::move(read), std::move(write));
  return std::pair<Handle, Handle>(std::move(write), std::move(read));
}

bool endsWithNoCase(const std::string& s, std::string_view suffix) {
  if (s.size() < suffix.size()) return false;
  for (std::size_t i = 0; i < suffix.size(); ++i) {
    char c = s[s.size() - suffix.size() + i];
    if ((c >= 'A' && c <= 'Z' ? c + 32 : c) != suffix[i]) return false;
  }
  return true;
}

void readAll(HANDLE h, std::string& into) {
  char buf[65536];
  DWORD got = 0;
  while (::ReadFile(h, buf, sizeof buf, &got, nullptr) && got > 0) into.append(buf, got);
}

}  // namespace

Result<Launch> launchFor(const SpawnOptions& opts) {
  // cmd.exe would read the arguments of a batch file by rules of its own: no quoting is safe there
  if (endsWithNoCase(opts.program, ".bat") || endsWithNoCase(opts.program, ".cmd"))
    return fail("start " + opts.program + ": batch files are not started");
  std::string program = opts.program;
  std::replace(program.begin(), program.end(), '/', '\\');
  Launch l;
  l.app = nativePath(program);
  // As Windows' own search does: a name without an extension that names no file is the program of
  // that name with ".exe" (the engine beside us is syncthing.exe)
  const auto slash = program.find_last_of('\\');
  if (program.find('.', slash == std::string::npos ? 0 : slash) == std::string::npos &&
      ::GetFileAttributesW(l.app.c_str()) == INVALID_FILE_ATTRIBUTES &&
      ::GetFileAttributesW((l.app + L".exe").c_str()) != INVALID_FILE_ATTRIBUTES) {
    program += ".exe";
    l.app += L".exe";
  }
  l.line = widen(commandLine(program, opts.args));
  l.env = environmentFor(opts.extraEnv);
  if (!opts.dir.empty()) l.dir = nativePath(opts.dir);
  return l;
}

Child::Child(std::unique_ptr<State> s) : s_(std::move(s)) {}
Child::Child(Child&&) noexcept = default;
Child& Child::operator=(Child&&) noexcept = default;
Child::~Child() = default;

Result<Child> Child::start(const SpawnOptions& opts) {
  const std::string where = "start " + opts.program;
  auto launch = launchFor(opts);
  if (!launch) return std::move(launch).error();
  using Output = SpawnOptions::Output;
  const File* errFile = opts.errFile ? opts.errFile : opts.file;
  if ((opts.out == Output::ToFile && (!opts.file || !*opts.file)) ||
      (opts.err == Output::ToFile && (!errFile || !*errFile)))
    return fail(where + ": no output file");

  auto s = std::make_unique<State>();
  // The child's ends of its standard streams; ours stay in s.
  Handle childIn, childOut, childErr;
  if (opts.input) {
    auto p = pipeFor(true);
    if (!p) return std::move(p).error();
    childIn = std::move(p->first);
    s->in = std::move(p->second);
    s->input = *opts.input;
  } else if (opts.inputFile && *opts.inputFile) {
    auto h = inheritable(reinterpret_cast<HANDLE>(opts.inputFile->native()));
    if (!h) return std::move(h).error();
    childIn = std::move(*h);
  } else {
    auto n = nullDevice(false);
    if (!n) return std::move(n).error();
    childIn = std::move(*n);
  }
  auto route = [&](Output o, Handle& child, Handle& ours, DWORD std, const File* file) -> Result<void> {
    switch (o) {
      case Output::Capture: {
        auto p = pipeFor(false);
        if (!p) return std::move(p).error();
        child = std::move(p->first);
        ours = std::move(p->second);
        return {};
      }
      case Output::ToFile: {
        auto h = inheritable(reinterpret_cast<HANDLE>(file->native()));
        if (!h) return std::move(h).error();
        child = std::move(*h);
        return {};
      }
      case Output::Inherit: {
        HANDLE mine = ::GetStdHandle(std);
        if (mine && mine != INVALID_HANDLE_VALUE) {
          auto h = inheritable(mine);
          if (!h) return std::move(h).error();
          child = std::move(*h);
          return {};
        }
        [[fallthrough]];
      }
      case Output::Discard: {
        auto n = nullDevice(true);
        if (!n) return std::move(n).error();
        child = std::move(*n);
        return {};
      }
    }
    return {};
  };
  RETURN_IF_ERROR(route(opts.out, childOut, s->out, STD_OUTPUT_HANDLE, opts.file));
  RETURN_IF_ERROR(route(opts.err, childErr, s->err, STD_ERROR_HANDLE, errFile));

  // Only these three handles are inherited, also while other threads start children of their own.
  HANDLE inherit[3] = {childIn.get(), childOut.get(), childErr.get()};
  OneAttribute attrs;
  RETURN_IF_ERROR(attrs.set(PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherit, sizeof inherit, where));

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = childIn.get();
  si.StartupInfo.hStdOutput = childOut.get();
  si.StartupInfo.hStdError = childErr.get();
  si.lpAttributeList = attrs.get();

  DWORD flags = CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT | CREATE_NEW_PROCESS_GROUP;
  // the job ends the child with this process too: closing its last handle kills what is in it
  const bool inJob = opts.processGroup || opts.endWithParent;
  if (inJob) {
    // in the job before it runs a single instruction, so nothing it starts escapes
    s->job = Handle(::CreateJobObjectW(nullptr, nullptr));
    if (!s->job) return lastError(where);
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (!::SetInformationJobObject(s->job.get(), JobObjectExtendedLimitInformation, &limits, sizeof limits))
      return lastError(where);
    flags |= CREATE_SUSPENDED;
  }
  PROCESS_INFORMATION pi{};
  if (!::CreateProcessW(launch->app.c_str(), launch->line.data(), nullptr, nullptr, TRUE, flags, launch->env.data(),
                        launch->dir.empty() ? nullptr : launch->dir.c_str(), &si.StartupInfo, &pi))
    return lastError(where);
  Handle thread(pi.hThread);
  if (!pi.hProcess) return fail(where + ": no process handle");
  s->process = Handle(pi.hProcess);
  s->pid = pi.dwProcessId;
  if (inJob) {
    if (!::AssignProcessToJobObject(s->job.get(), pi.hProcess)) {
      Error e = lastError(where);
      ::TerminateProcess(pi.hProcess, kKilled);
      ::WaitForSingleObject(pi.hProcess, INFINITE);
      s->reaped = true;
      return e;
    }
    ::ResumeThread(pi.hThread);
  }
  return Child(std::move(s));
}

std::int64_t Child::id() const {
  return s_ ? s_->pid : -1;
}

Result<int> Child::wait() {
  if (!s_ || s_->reaped || !s_->process) return fail("process already waited for");
  if (::WaitForSingleObject(s_->process.get(), INFINITE) != WAIT_OBJECT_0) return lastError("wait");
  DWORD code = 0;
  if (!::GetExitCodeProcess(s_->process.get(), &code)) return lastError("wait");
  s_->reaped = true;
  return static_cast<int>(code);
}

// Input and both outputs at once, each output on a thread of its own: a child that writes much
// before it reads all its input would otherwise wait for us while we wait for it.
Result<Finished> Child::finish() {
  return finish(std::chrono::milliseconds(-1));
}

Result<Finished> Child::finish(std::chrono::milliseconds limit) {
  if (!s_) return fail("process already waited for");
  State& s = *s_;
  Finished f;
  std::thread out, err;
  if (s.out) out = std::thread([&] { readAll(s.out.get(), f.out); });
  if (s.err) err = std::thread([&] { readAll(s.err.get(), f.err); });
  if (s.in) {
    std::string_view rest = s.input;
    while (!rest.empty()) {
      DWORD put = 0;
      // a child that stopped reading loses the rest, as with a shell pipe
      if (!::WriteFile(s.in.get(), rest.data(), static_cast<DWORD>(std::min<std::size_t>(rest.size(), 1u << 20)), &put,
                       nullptr))
        break;
      rest.remove_prefix(put);
    }
    s.in.reset();
  }
  if (limit.count() >= 0 &&
      ::WaitForSingleObject(s.process.get(), static_cast<DWORD>(std::min<std::chrono::milliseconds::rep>(
                                                 limit.count(), INFINITE - 1))) == WAIT_TIMEOUT) {
    s.end(kKilled);
    f.timedOut = true;
    // a pipe that something it started still holds open ends the readers too
    for (HANDLE h : {s.out.get(), s.err.get()})
      if (h) ::CancelIoEx(h, nullptr);
  }
  if (out.joinable()) out.join();
  if (err.joinable()) err.join();
  s.out.reset();
  s.err.reset();
  auto st = wait();
  if (!st) return std::move(st).error();
  f.status = *st;
  return f;
}

Result<void> Child::waitExited() {
  if (!s_ || s_->reaped || !s_->process) return fail("process already waited for");
  if (::WaitForSingleObject(s_->process.get(), INFINITE) != WAIT_OBJECT_0) return lastError("wait");
  return {};
}

void Child::kill() {
  if (s_) s_->end(kKilled);
}

// Ctrl+Break is the console's request to stop, which a supervisor passes on to what it started;
// without a console to carry it the child is ended at once.
void Child::terminate() {
  if (s_ && !s_->breakSignal()) s_->end(kTerminated);
}

Result<Finished> runProgram(const SpawnOptions& opts) {
  auto c = Child::start(opts);
  if (!c) return std::move(c).error();
  return c->finish();
}

void killProcess(std::int64_t id) {
  if (id <= 0) return;
  Handle h(::OpenProcess(PROCESS_TERMINATE, FALSE, static_cast<DWORD>(id)));
  if (h) ::TerminateProcess(h.get(), kKilled);
}

void terminateProcess(std::int64_t id) {
  if (id <= 0) return;
  Handle h(::OpenProcess(PROCESS_TERMINATE, FALSE, static_cast<DWORD>(id)));
  if (h) ::TerminateProcess(h.get(), kTerminated);
}

std::int64_t currentProcessId() {
  return ::GetCurrentProcessId();
}

std::optional<std::int64_t> processStartTime(std::int64_t id) {
  if (id <= 0 || id > MAXDWORD) return std::nullopt;
  Handle h(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE, static_cast<DWORD>(id)));
  // an ended process stays open to whoever holds a handle to it
  if (!h || ::WaitForSingleObject(h.get(), 0) != WAIT_TIMEOUT) return std::nullopt;
  FILETIME created{}, exited{}, kernel{}, user{};
  if (!::GetProcessTimes(h.get(), &created, &exited, &kernel, &user)) return std::nullopt;
  return static_cast<std::int64_t>((static_cast<std::uint64_t>(created.dwHighDateTime) << 32) | created.dwLowDateTime);
}

std::vector<std::int64_t> childProcessIds(std::int64_t id) {
  std::vector<std::int64_t> out;
  Handle snap(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snap || snap.get() == INVALID_HANDLE_VALUE) return out;
  PROCESSENTRY32W e{};
  e.dwSize = sizeof e;
  for (BOOL more = ::Process32FirstW(snap.get(), &e); more; more = ::Process32NextW(snap.get(), &e)) {
    if (e.th32ParentProcessID != static_cast<DWORD>(id) || e.th32ProcessID == static_cast<DWORD>(id)) continue;
    // a parent ID outlives its process and may be handed on: the child must be the younger
    auto parentStart = processStartTime(id), childStart = processStartTime(e.th32ProcessID);
    if (parentStart && childStart && *childStart >= *parentStart) out.push_back(e.th32ProcessID);
  }
  return out;
}

std::optional<std::string> findOnPath(const std::string& name) {
  if (name.empty() || name.find_first_of("/\\:") != std::string::npos) return std::nullopt;
  std::vector<std::string> exts;
  std::string pathext = getEnv("PATHEXT");
  if (pathext.empty()) pathext = ".COM;.EXE;.BAT;.CMD";
  for (std::size_t start = 0; start <= pathext.size();) {
    std::size_t end = pathext.find(';', start);
    if (end == std::string::npos) end = pathext.size();
    std::string ext = pathext.substr(start, end - start);
    start = end + 1;
    if (ext.size() > 1 && ext[0] == '.') exts.push_back(ext);
  }
  // A name that already ends in one of the extensions is tried as it is first.
  std::vector<std::string> candidates;
  for (const auto& e : exts) {
    std::string lower = e;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](char c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; });
    if (endsWithNoCase(name, lower)) {
      candidates.push_back(name);
      break;
    }
  }
  for (const auto& e : exts) candidates.push_back(name + e);

  std::string path = getEnv("PATH");
  for (std::size_t start = 0; start <= path.size();) {
    std::size_t end = path.find(';', start);
    if (end == std::string::npos) end = path.size();
    std::string dir = path.substr(start, end - start);
    start = end + 1;
    if (dir.size() >= 2 && dir.front() == '"' && dir.back() == '"') dir = dir.substr(1, dir.size() - 2);
    std::replace(dir.begin(), dir.end(), '\\', '/');
    // only absolute entries: a drive's root or a share; never the current folder
    bool absolute = (dir.size() >= 3 && dir[1] == ':' && dir[2] == '/') || dir.starts_with("//");
    if (!absolute) continue;
    while (dir.size() > 3 && dir.back() == '/') dir.pop_back();
    for (const auto& c : candidates) {
      std::string full = dir + (dir.back() == '/' ? "" : "/") + c;
      DWORD attrs = ::GetFileAttributesW(nativePath(full).c_str());
      if (attrs != INVALID_FILE_ATTRIBUTES && !(attrs & FILE_ATTRIBUTE_DIRECTORY)) return full;
    }
  }
  return std::nullopt;
}

}  // namespace threadle
