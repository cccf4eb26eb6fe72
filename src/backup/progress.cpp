/*
 * Draws one progress line of file and byte counts on standard error, only when it is a terminal,
 * rewriting it in place. Counters and drawing share one mutex; addBytes redraws at most every 100
 * ms, note prints a line above the progress line, and finish, also run by the destructor, ends the
 * line and turns drawing off for good.
 */
#include "backup/progress.h"

#include <fmt/format.h>

#include "base/console.h"

namespace threadle {

namespace {

// Picks the largest unit the value reaches: 1536 gives "1.5 KiB", 500 gives "500 B".
std::string size(uint64_t n) {
  if (n < 1024) return fmt::format("{} B", n);
  if (n < 1024 * 1024) return fmt::format("{:.1f} KiB", n / 1024.0);
  if (n < uint64_t(1024) * 1024 * 1024) return fmt::format("{:.1f} MiB", n / (1024.0 * 1024));
  return fmt::format("{:.2f} GiB", n / (1024.0 * 1024 * 1024));
}

}  // namespace

Progress::Progress(std::string label, bool files)
    : label_(std::move(label)), on_(isTerminal(Stream::Err)), countFiles_(files) {}

Progress::~Progress() {
  finish();
}

void Progress::addFile() {
  std::lock_guard lock(mu_);
  ++files_;
}

void Progress::addBytes(uint64_t n) {
  std::lock_guard lock(mu_);
  bytes_ += n;
  if (!on_) return;
  auto now = std::chrono::steady_clock::now();
  if (now - last_ >= std::chrono::milliseconds(100)) show();
}

// addBytes, note and finish call this with mu_ already held.
void Progress::show() {
  if (!on_) return;
  last_ = std::chrono::steady_clock::now();
  // "\r" and erase-to-end rewrite the same line
  std::string counts = countFiles_ ? fmt::format("{} 个文件，", files_) : "";
  std::string line = fmt::format("\r{}：{}{}\x1b[K", label_, counts, size(bytes_));
  shown_ = true;
  write(Stream::Err, line);
}

void Progress::note(std::string_view text) {
  std::lock_guard lock(mu_);
  std::string line = on_ && shown_ ? "\r\x1b[K" : "";
  line.append(text);
  line.push_back('\n');
  write(Stream::Err, line);
  if (on_ && shown_) show();
}

void Progress::finish() {
  std::lock_guard lock(mu_);
  // Nothing drawn means no line to end, so no stray newline.
  if (!on_ || !shown_) return;
  show();
  write(Stream::Err, "\n");
  shown_ = false;
  on_ = false;
}

}  // namespace threadle
