#include <algorithm>
#include <atomic>
#include <optional>
#include <thread>

#include "base/launch.h"
#include "base/testing/dialogue.h"
#include "base/win32.h"

namespace threadle {

namespace {

// The text a pseudo console paints. The console draws its screen itself, with cursor moves,
// colours and a title of its own, so its control sequences are dropped: only the text stays,
// with "\r\n" where it moves to the next line.
class Painted {
 public:
  // A sequence cut at the end of a piece waits for the next one.
  void add(std::string_view piece) {
    pending_.append(piece);
    const std::string& s = pending_;
    std::size_t i = 0;
    while (i < s.size()) {
      if (s[i] != '\x1b') {
        text_ += s[i++];
        continue;
      }
      std::size_t end = sequenceEnd(s, i);
      if (end == std::string::npos) break;
      i = end;
    }
    pending_.erase(0, i);
  }
  const std::string& text() const { return text_; }

 private:
  // Just past the sequence that starts with the escape at i; npos while it is incomplete.
  static std::size_t sequenceEnd(const std::string& s, std::size_t i) {
    if (i + 1 >= s.size()) return std::string::npos;
    char kind = s[i + 1];
    std::size_t j = i + 2;
    if (kind == '[') {  // CSI: parameters and intermediates, then a final byte
      while (j < s.size() && s[j] >= 0x20 && s[j] <= 0x3f) ++j;
      return j < s.size() ? j + 1 : std::string::npos;
    }
    if (kind == ']') {  // OSC, such as the title: up to BEL or ESC backslash
      for (; j < s.size(); ++j) {
        if (s[j] == '\a') return j + 1;
        if (s[j] == '\x1b') return j + 1 < s.size() ? j + 2 : std::string::npos;
      }
      return std::string::npos;
    }
    j = i + 1;  // ESC, intermediates, a final byte
    while (j < s.size() && s[j] >= 0x20 && s[j] <= 0x2f) ++j;
    return j < s.size() ? j + 1 : std::string::npos;
  }

  std::string pending_, text_;
};

// A pseudo console and our ends of its pipes: what is typed goes into keys, the painted screen
// comes out of screen.
struct PseudoConsole {
  HPCON pc = nullptr;
  Handle keys, screen;

  void close() {
    if (pc) ::ClosePseudoConsole(std::exchange(pc, nullptr));
  }
  // With nobody left to read its last screen, the console would wait on the pipe as it closes.
  ~PseudoConsole() {
    screen.reset();
    close();
  }
};

// The program on the console, killed and waited for unless it was.
class Program {
 public:
  explicit Program(HANDLE process) : process_(process) {}
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;
  ~Program() {
    if (process_ && !reaped_) {
      kill();
      ::WaitForSingleObject(process_.get(), INFINITE);
    }
  }
  // The status POSIX gives for SIGKILL, as Child::kill does.
  void kill() const { ::TerminateProcess(process_.get(), 128 + 9); }
  Result<int> wait() {
    if (::WaitForSingleObject(process_.get(), INFINITE) != WAIT_OBJECT_0) return lastError("wait");
    DWORD code = 0;
    if (!::GetExitCodeProcess(process_.get(), &code)) return lastError("wait");
    reaped_ = true;
    return static_cast<int>(code);
  }

 private:
  Handle process_;
  bool reaped_ = false;
};

Error hresultError(const std::string& context, HRESULT hr) {
  return winError(context, HRESULT_FACILITY(hr) == FACILITY_WIN32 ? HRESULT_CODE(hr) : static_cast<DWORD>(hr));
}

}  // namespace

// Windows has no terminal devices: the program runs on a pseudo console, which reads the typed
// answers from one pipe as keys and paints the screen into another, so Finished::out is the text
// it painted (see Painted). Enter is a carriage return there, as on a terminal.
Result<Finished> runDialogue(const SpawnOptions& opts, const PromptCounter& prompts,
                             const std::vector<std::string>& answers, std::chrono::seconds timeout) {
  const std::string where = "start " + opts.program;
  auto launch = launchFor(opts);
  if (!launch) return std::move(launch).error();
  PseudoConsole console;
  {
    HANDLE r = nullptr, w = nullptr;
    if (!::CreatePipe(&r, &w, nullptr, 0)) return lastError(where);
    Handle keysRead(r);
    console.keys = Handle(w);
    if (!::CreatePipe(&r, &w, nullptr, 0)) return lastError(where);
    console.screen = Handle(r);
    Handle screenWrite(w);
    // wide enough that no line of the program is wrapped
    HRESULT hr = ::CreatePseudoConsole(COORD{200, 50}, keysRead.get(), screenWrite.get(), 0, &console.pc);
    if (FAILED(hr)) return hresultError(where + ": pseudo console", hr);
    // the console holds its own copies of its ends
  }

  OneAttribute attrs;
  RETURN_IF_ERROR(attrs.set(PROC_THREAD_ATTRIBUTE_PSEUDOCONSOLE, console.pc, sizeof console.pc, where));
  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  // Null standard handles become the console's; without this flag the child would get copies of
  // ours wherever they are redirected, a pipe or a file.
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.lpAttributeList = attrs.get();
  PROCESS_INFORMATION pi{};
  if (!::CreateProcessW(launch->app.c_str(), launch->line.data(), nullptr, nullptr, FALSE,
                        CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT, launch->env.data(),
                        launch->dir.empty() ? nullptr : launch->dir.c_str(), &si.StartupInfo, &pi))
    return lastError(where);
  Handle thread(pi.hThread);
  if (!pi.hProcess) return fail(where + ": no process handle");
  Program child(pi.hProcess);

  Finished f;
  std::atomic<bool> closed = false;
  std::thread reader([&] {
    Painted painted;
    std::size_t answered = 0;
    std::optional<std::chrono::steady_clock::time_point> quietSince;
    char buf[4096];
    for (;;) {
      DWORD ready = 0, got = 0;
      if (!::PeekNamedPipe(console.screen.get(), nullptr, 0, nullptr, &ready, nullptr)) break;  // it has ended
      if (ready == 0) {
        // A closed console ends its pipe; a copy held elsewhere would keep it open (wine hands the
        // console's standard handles on to the desktop process it starts), so quiet ends it too.
        if (closed) {
          auto now = std::chrono::steady_clock::now();
          if (!quietSince) quietSince = now;
          if (now - *quietSince > std::chrono::seconds(2)) break;
        }
        ::Sleep(10);
        continue;
      }
      quietSince.reset();
      if (!::ReadFile(console.screen.get(), buf, std::min<DWORD>(ready, sizeof buf), &got, nullptr) || got == 0) break;
      painted.add({buf, got});
      for (; answered < prompts(painted.text()); ++answered) {
        std::string line = (answers.empty() ? "" : answers[std::min(answered, answers.size() - 1)]) + "\r";
        DWORD put = 0;
        if (!::WriteFile(console.keys.get(), line.data(), static_cast<DWORD>(line.size()), &put, nullptr)) break;
      }
    }
    f.out = painted.text();
  });
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count();
  if (::WaitForSingleObject(pi.hProcess, static_cast<DWORD>(std::min<long long>(ms, INFINITE - 1))) != WAIT_OBJECT_0)
    child.kill();
  auto st = child.wait();
  // The console paints its last screen and ends its pipe.
  console.close();
  closed = true;
  reader.join();
  if (!st) return std::move(st).error();
  f.status = *st;
  return f;
}

}  // namespace threadle
