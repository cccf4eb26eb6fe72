// windows.h first: the other Windows headers build on it
#include "base/win32.h"
//
#include <fcntl.h>
#include <io.h>
#include <shellapi.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>

#include "base/console.h"

namespace threadle {

namespace {

HANDLE handleOf(Stream s) {
  return ::GetStdHandle(s == Stream::In ? STD_INPUT_HANDLE : s == Stream::Out ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
}

bool isConsole(HANDLE h) {
  DWORD mode = 0;
  return h && h != INVALID_HANDLE_VALUE && ::GetConsoleMode(h, &mode);
}

// WriteConsoleW takes a limited count at a time; a cut never splits a surrogate pair.
void writeConsole(HANDLE h, std::wstring_view text) {
  constexpr std::size_t kPiece = 8192;
  while (!text.empty()) {
    std::size_t n = std::min(text.size(), kPiece);
    if (n < text.size() && IS_HIGH_SURROGATE(text[n - 1])) --n;
    DWORD put = 0;
    if (!::WriteConsoleW(h, text.data(), static_cast<DWORD>(n), &put, nullptr) || put == 0) return;
    text.remove_prefix(put);
  }
}

}  // namespace

std::vector<std::string> startConsole(int, char**) {
  // The narrow arguments went through the ANSI code page and may have lost characters.
  std::vector<std::string> out;
  int n = 0;
  wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &n);
  if (wide) {
    for (int i = 1; i < n; ++i) out.push_back(narrow(wide[i]));
    ::LocalFree(wide);
  }
  // no "\r\n" for "\n" and no end at a Ctrl+Z in what the C runtime passes on
  ::_setmode(::_fileno(stdin), _O_BINARY);
  ::_setmode(::_fileno(stdout), _O_BINARY);
  ::_setmode(::_fileno(stderr), _O_BINARY);
  // A progress line ends in ESC[K, which a console shows as text unless asked to read such
  // sequences; the console's own mode comes back when the program ends.
  static DWORD saved[2];
  static HANDLE handles[2];
  const DWORD ids[2] = {STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
  for (int i = 0; i < 2; ++i) {
    HANDLE h = ::GetStdHandle(ids[i]);
    DWORD mode = 0;
    if (!h || h == INVALID_HANDLE_VALUE || !::GetConsoleMode(h, &mode)) continue;
    if (::SetConsoleMode(h, mode | ENABLE_PROCESSED_OUTPUT | ENABLE_VIRTUAL_TERMINAL_PROCESSING)) {
      handles[i] = h;
      saved[i] = mode;
    }
  }
  std::atexit([] {
    for (int i = 0; i < 2; ++i)
      if (handles[i]) ::SetConsoleMode(handles[i], saved[i]);
  });
  return out;
}

void write(Stream s, std::string_view text) {
  // stdio may hold earlier text of the same stream
  std::fflush(s == Stream::Err ? stderr : stdout);
  HANDLE h = handleOf(s);
  if (!h || h == INVALID_HANDLE_VALUE) return;
  if (isConsole(h)) {
    writeConsole(h, widen(text));
    return;
  }
  while (!text.empty()) {
    DWORD put = 0;
    DWORD n = static_cast<DWORD>(std::min<std::size_t>(text.size(), 1u << 30));
    if (!::WriteFile(h, text.data(), n, &put, nullptr)) return;
    text.remove_prefix(put);
  }
}

Result<void> writeAll(Stream s, std::string_view text) {
  std::fflush(s == Stream::Err ? stderr : stdout);
  const char* what = s == Stream::Err ? "write stderr" : "write stdout";
  HANDLE h = handleOf(s);
  if (!h || h == INVALID_HANDLE_VALUE) return fail(std::string(what) + ": no such stream");
  if (isConsole(h)) {
    write(s, text);
    return {};
  }
  while (!text.empty()) {
    DWORD put = 0;
    DWORD n = static_cast<DWORD>(std::min<std::size_t>(text.size(), 1u << 30));
    if (!::WriteFile(h, text.data(), n, &put, nullptr)) return lastError(what);
    text.remove_prefix(put);
  }
  return {};
}

void ignoreBrokenPipe() {}

bool isTerminal(Stream s) {
  return isConsole(handleOf(s));
}

Result<std::string> readInput(std::size_t limit) {
  HANDLE h = handleOf(Stream::In);
  std::string data;
  if (!h || h == INVALID_HANDLE_VALUE) return data;
  if (isConsole(h)) {
    // Typed text arrives as UTF-16 whatever the code page; a line that starts with Ctrl+Z ends it.
    wchar_t buf[4096];
    bool lineStart = true;
    while (data.size() < limit) {
      DWORD got = 0;
      if (!::ReadConsoleW(h, buf, 4096, &got, nullptr)) return lastError("read stdin");
      if (got == 0) break;
      std::wstring_view chunk(buf, got);
      if (lineStart && chunk.front() == 0x1A) break;
      lineStart = chunk.back() == L'\n';
      data += narrow(chunk);
    }
    if (data.size() > limit) data.resize(limit);
    return data;
  }
  char buf[65536];
  while (data.size() < limit) {
    DWORD got = 0;
    DWORD want = static_cast<DWORD>(std::min(sizeof buf, limit - data.size()));
    if (!::ReadFile(h, buf, want, &got, nullptr)) {
      DWORD err = ::GetLastError();
      if (err == ERROR_BROKEN_PIPE || err == ERROR_HANDLE_EOF) break;
      return winError("read stdin", err);
    }
    if (got == 0) break;
    data.append(buf, got);
  }
  return data;
}

Result<std::string> readSecret(std::string_view prompt) {
  // the console itself, as /dev/tty, also when the standard streams are redirected
  Handle in(::CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                          OPEN_EXISTING, 0, nullptr));
  if (!in) return lastError("open CONIN$");
  Handle out(::CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, 0, nullptr));
  if (!out) return lastError("open CONOUT$");
  DWORD old = 0;
  bool restore = ::GetConsoleMode(in.get(), &old);
  if (restore)
    ::SetConsoleMode(in.get(),
                     (old | ENABLE_LINE_INPUT | ENABLE_PROCESSED_INPUT) & ~static_cast<DWORD>(ENABLE_ECHO_INPUT));
  writeConsole(out.get(), widen(prompt));
  std::wstring line;
  Error err;
  bool failed = false;
  for (;;) {
    wchar_t c[256];
    DWORD got = 0;
    if (!::ReadConsoleW(in.get(), c, 256, &got, nullptr)) {
      err = lastError("read CONIN$");
      failed = true;
      break;
    }
    if (got == 0) break;
    line.append(c, got);
    if (line.back() == L'\n') break;
  }
  if (restore) ::SetConsoleMode(in.get(), old);
  writeConsole(out.get(), L"\r\n");  // the line break the user typed was not shown
  if (failed) return err;
  while (!line.empty() && (line.back() == L'\n' || line.back() == L'\r')) line.pop_back();
  return narrow(line);
}

struct InterruptScope::State {
  explicit State(Context c) : ctx(std::move(c)) {}
  Context ctx;
  Handle ended{::CreateEventW(nullptr, TRUE, FALSE, nullptr)};
};

namespace {

// The system runs a console control handler on a thread of its own; it finds the scope here.
std::mutex scopeMu;
std::optional<Context> activeCtx;
HANDLE activeEnded = nullptr;
const void* activeOwner = nullptr;

BOOL WINAPI onControl(DWORD event) {
  HANDLE ended = nullptr;
  {
    std::lock_guard lock(scopeMu);
    if (!activeOwner) return FALSE;  // the next handler, in the end the system's, decides
    activeCtx->cancel();
    ended = activeEnded;
  }
  // Closing the console window, logging off or shutting down ends the process once the handler
  // returns; until the scope ends (a few seconds at most) the program may stop its children.
  if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT)
    ::WaitForSingleObject(ended, 4000);
  return TRUE;
}

}  // namespace

InterruptScope::InterruptScope(Context ctx) : s_(std::make_unique<State>(std::move(ctx))) {
  {
    std::lock_guard lock(scopeMu);
    activeCtx = s_->ctx;
    activeEnded = s_->ended.get();
    activeOwner = s_.get();
  }
  if (!::SetConsoleCtrlHandler(onControl, TRUE)) {
    std::lock_guard lock(scopeMu);
    activeOwner = nullptr;
  }
}

InterruptScope::~InterruptScope() {
  {
    std::lock_guard lock(scopeMu);
    if (activeOwner != s_.get()) return;
    activeOwner = nullptr;
    activeCtx.reset();
  }
  ::SetConsoleCtrlHandler(onControl, FALSE);
  ::SetEvent(s_->ended.get());
}

}  // namespace threadle
