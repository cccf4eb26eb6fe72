// Reading a multipart/form-data body as it arrives, without a server: the form reader's parser, and
// what its tests and the fuzzer drive directly.
//
// It keeps the rules the workstation has always applied to such bodies: anything before the first
// delimiter is skipped, nothing may follow the closing one but a line end, a part whose Content-Type
// is multipart/mixed holds nested parts, and a header line must fit in the 64 KiB window the body
// passes through. Threads: one body, one thread at a time.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace threadle::web {

class MultipartReader {
 public:
  // One piece of a part's content. part numbers the parts in the order they start (nested ones
  // count too); every part starts with a call, possibly with no data, except a nested part that
  // is empty and not the first of its group. name and filename are those its headers gave (a
  // nested part also sees its enclosing part's). false stops the parse as failed.
  using Sink = std::function<bool(std::uint64_t part, const std::optional<std::string>& name,
                                  const std::optional<std::string>& filename, std::string_view data)>;

  // A reader for a body of that Content-Type, exactly as the client sent it; null unless it is
  // multipart/form-data with a usable boundary (the rest of the header after "boundary=", without
  // enclosing quotes).
  static std::unique_ptr<MultipartReader> create(std::string_view contentType, Sink sink);

  // The next bytes of the body; false once it is malformed or the sink refused, after which
  // nothing more is read.
  bool feed(std::string_view bytes);
  // Whether the body seen so far may end here: after its closing delimiter, or before any
  // delimiter at all.
  bool finish() const;

  enum class State;
  enum class LineEnd;

 private:
  MultipartReader(std::string boundary, Sink sink);
  bool findBoundary(const std::string& boundary, std::size_t& used, State next, State nextDash);
  bool headerLine(std::size_t& used, State next);
  bool value(const std::string& boundary, std::size_t& used, State next, State nextDash);
  int lineEnd(std::size_t& used);
  void dropUnmarked();

  std::string boundary_;
  Sink sink_;
  std::string buf_;  // what has come and is not yet consumed, at most kWindow bytes
  State state_;
  State dashState_;  // where a delimiter followed by "--" leads
  LineEnd lineEnd_;
  std::optional<std::string> name_, filename_, type_, nested_;
  // Which of name_, type_ and filename_ an enclosing part gave; nested parts keep those.
  bool haveName_ = false, haveType_ = false, haveFilename_ = false;
  bool mustReport_ = false;  // the part's first call is still due, even without data
  std::uint64_t part_ = 0;
};

}  // namespace threadle::web
