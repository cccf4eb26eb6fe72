// Progress of a long backup or restore on standard error, shown only when it is a terminal. The
// counts may be added to from several threads at once.
#pragma once
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

namespace threadle {

class Progress {
 public:
  // label heads the line, e.g. "备份"; without files only the bytes are shown.
  explicit Progress(std::string label, bool files = true);
  ~Progress();
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  void addFile();
  void addBytes(uint64_t n);
  // Redraws now; the line is redrawn at most ten times a second otherwise.
  void show();
  // Ends the line so that whatever follows starts on a line of its own.
  void finish();
  // Writes text as a line of its own on standard error, terminal or not; the progress line, if
  // shown, is redrawn below it.
  void note(std::string_view text);

 private:
  std::string label_;
  bool on_;
  bool countFiles_;
  bool shown_ = false;
  uint64_t files_ = 0, bytes_ = 0;
  std::chrono::steady_clock::time_point last_{};
  std::mutex mu_;
};

}  // namespace threadle
