// Shared by the POSIX files of the platform layer only.
#pragma once
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <utility>

#include "base/file.h"

namespace threadle {

// An owned file descriptor, closed on destruction.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

FileInfo infoOf(const struct stat& st);
// Takes fd (opened without blocking) as a File only when it holds a regular file.
Result<File> regularOnly(int fd, const std::string& name);

}  // namespace threadle
