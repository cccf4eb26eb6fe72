// The age v1 file format with one scrypt (passphrase) recipient, streaming in both directions.
#pragma once
#include <memory>
#include <string>
#include <string_view>

#include "backup/stream.h"
#include "base/result.h"

namespace threadle::age {

// Backups are written with this scrypt work factor (cost 2^18, 256 MiB).
inline constexpr int kWorkFactor = 18;
// Readers accept up to this one (cost 2^22, 4 GiB).
inline constexpr int kMaxWorkFactor = 22;

// Encrypts everything written to it into out. close() writes the last chunk; without it the file
// is incomplete and no reader accepts it. Not thread-safe; out must outlive the writer.
class Writer : public Sink {
 public:
  // Writes the header (fresh file key and salt) and the payload nonce.
  static Result<Writer> create(Sink& out, std::string_view passphrase, int workFactor = kWorkFactor);
  Writer(Writer&&) noexcept;
  Writer& operator=(Writer&&) noexcept;
  ~Writer() override;

  Result<void> write(std::string_view data) override;
  Result<void> close();

 private:
  struct State;
  explicit Writer(std::unique_ptr<State> s);
  std::unique_ptr<State> s_;
};

// Decrypts an age file read from in. open() checks the whole header (format, recipient, header
// MAC) and reads the payload nonce before returning, so every failure there means "this file
// cannot be opened with this passphrase". read() fails on a damaged or cut payload and on data
// after the last chunk; it returns 0 only after a valid last chunk at the end of the input.
class Reader : public Source {
 public:
  // The header must hold exactly one scrypt stanza with a work factor of at most maxWorkFactor.
  static Result<Reader> open(Source& in, std::string_view passphrase, int maxWorkFactor = kMaxWorkFactor);
  // Any well-formed header whose MAC matches the given 16-byte file key (recipient stanzas are not
  // unwrapped).
  static Result<Reader> openWithFileKey(Source& in, std::string_view fileKey);
  Reader(Reader&&) noexcept;
  Reader& operator=(Reader&&) noexcept;
  ~Reader() override;

  Result<std::size_t> read(char* buf, std::size_t n) override;

 private:
  struct State;
  explicit Reader(std::unique_ptr<State> s);
  std::unique_ptr<State> s_;
};

}  // namespace threadle::age
