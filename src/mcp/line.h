// One line of input before it is parsed: what it would cost to parse, and the request id it
// carries, read without building anything.
#pragma once
#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace threadle {

// A longer line is not kept, only scanned through.
inline constexpr std::size_t kMaxLine = 16u << 20;
// Messages nest a few levels; deeper ones only cost memory and time to build.
inline constexpr int kMaxDepth = 64;
// Values (objects, arrays, members, items) a message may have. A parsed value takes several times
// its text, so this, not the line's length, bounds what a parse can cost.
inline constexpr std::size_t kMaxValues = 100000;

// Fed a line in pieces, it follows its structure byte by byte: the nesting, the number of values,
// whether any \u escape is a surrogate, and the id of a request object at the top level.
class LineScan {
 public:
  void feed(std::string_view bytes);
  std::size_t size() const { return size_; }
  bool tooDeep() const { return tooDeep_; }
  bool tooMany() const { return values_ > kMaxValues; }
  // About what the parsed message takes in memory: its text, and a node for each value.
  std::size_t cost() const { return size_ + 128 * values_; }
  // Whether a \u escape of a UTF-16 surrogate appeared: the line may need fixLoneSurrogates.
  bool surrogates() const { return surrogates_; }
  // The id member of a top-level object, when it is a string or an integer (the last one given
  // counts, as for the parser); it may come from a line that does not parse as a whole.
  std::optional<nlohmann::json> id() const;

 private:
  enum class Expect { Key, Colon, Value, Other };
  void endToken();
  std::size_t size_ = 0;
  int depth_ = 0;
  bool tooDeep_ = false;
  std::size_t values_ = 0;
  bool surrogates_ = false;
  bool started_ = false, topObject_ = false;
  // inside a string: after a backslash; in a \u escape, the hex digits seen so far
  bool inString_ = false, escape_ = false;
  int hexLeft_ = 0;
  unsigned hex_ = 0;
  // at the top level of an object: what comes next, the key being read, and whether the value
  // being read is the id (its text collected in idText_ until it ends)
  Expect expect_ = Expect::Other;
  std::string key_;
  bool inKey_ = false, inIdValue_ = false, idValueIsString_ = false;
  std::string idText_, idFound_;
};

// Rewrites each \u escape of a UTF-16 surrogate that is not half of a pair as \ufffd, in place (the
// same length), so that the line reads as JavaScript and Python read it: U+FFFD.
void fixLoneSurrogates(std::string& line);

}  // namespace threadle
