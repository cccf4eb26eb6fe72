// Byte streams between the layers of a backup: file ↔ age ↔ ZIP.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/file.h"
#include "base/result.h"

namespace threadle {

class Sink {
 public:
  virtual ~Sink() = default;
  // Takes all of data or fails.
  virtual Result<void> write(std::string_view data) = 0;
};

class Source {
 public:
  virtual ~Source() = default;
  // Up to n bytes into buf; 0 only at the end.
  virtual Result<std::size_t> read(char* buf, std::size_t n) = 0;
};

// Writes to a file it does not own; errors name the file.
class FileSink : public Sink {
 public:
  explicit FileSink(File& file) : file_(file) {}
  Result<void> write(std::string_view data) override { return file_.writeAll(data); }

 private:
  File& file_;
};

// Reads a file it does not own from its position on.
class FileSource : public Source {
 public:
  explicit FileSource(File& file) : file_(file) {}
  Result<std::size_t> read(char* buf, std::size_t n) override { return file_.read(buf, n); }

 private:
  File& file_;
};

class StringSink : public Sink {
 public:
  Result<void> write(std::string_view data) override {
    data_.append(data);
    return {};
  }
  const std::string& data() const { return data_; }

 private:
  std::string data_;
};

// Reads a view it does not own; chunk caps each read, so tests can feed odd pieces.
class StringSource : public Source {
 public:
  explicit StringSource(std::string_view data, std::size_t chunk = SIZE_MAX) : data_(data), chunk_(chunk) {}
  Result<std::size_t> read(char* buf, std::size_t n) override;

 private:
  std::string_view data_;
  std::size_t chunk_;
  std::size_t pos_ = 0;
};

// Fills buf unless the source ends first; returns the count read.
Result<std::size_t> readFull(Source& in, char* buf, std::size_t n);

}  // namespace threadle
