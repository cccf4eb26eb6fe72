/*
 * Finds a JSON-RPC message's top-level id without parsing the whole message, so that even a line
 * the parser rejects can still be answered under its id. LineScan keeps its state across feed
 * calls: whether it is inside a string or escape, the nesting depth, the current top-level key and
 * the id text read so far. Along the way it also counts values, notes depth beyond kMaxDepth and
 * spots surrogate escapes. id() parses the captured text, and when that fails on surrogates it
 * repairs them with fixLoneSurrogates first.
 */
#include "mcp/line.h"

namespace threadle {

namespace {

// An id longer than this is no id a client would match.
constexpr std::size_t kMaxIdText = 1024;

// Returns -1 for a non-hex byte, which callers take as the end of an escape.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool isSurrogate(unsigned u) {
  return u >= 0xD800 && u <= 0xDFFF;
}

// The code unit of the \uXXXX escape at line[i] (the backslash), if it is one.
std::optional<unsigned> escapeAt(std::string_view line, std::size_t i) {
  if (i + 6 > line.size() || line[i] != '\\' || line[i + 1] != 'u') return std::nullopt;
  unsigned u = 0;
  for (std::size_t k = i + 2; k < i + 6; ++k) {
    int d = hexValue(line[k]);
    if (d < 0) return std::nullopt;
    u = u * 16 + static_cast<unsigned>(d);
  }
  return u;
}

}  // namespace

// A number id ends at whitespace or at any byte that cannot be part of a number. A string id ends
// only at its closing quote, so it is not ended here.
void LineScan::endToken() {
  if (inIdValue_ && !idValueIsString_) {
    idFound_ = idText_;
    inIdValue_ = false;
  }
}

// Because the state carries over between calls, a line may be fed in pieces split anywhere, even
// in the middle of an escape.
void LineScan::feed(std::string_view bytes) {
  for (char c : bytes) {
    ++size_;
    if (inString_) {
      // The closing quote is also appended while the key is short. For "id" this gives i, d and
      // the quote, and the quote is popped below. A four-byte key fills the buffer before its
      // quote arrives and is then cleared.
      if (inKey_ && key_.size() < 4) key_ += c;
      if (inIdValue_) {
        // A string id longer than kMaxIdText is dropped entirely, so no id is reported for it.
        if (idText_.size() < kMaxIdText)
          idText_ += c;
        else
          idText_.clear(), inIdValue_ = false, idFound_.clear();
      }
      if (escape_) {
        escape_ = false;
        if (c == 'u') hexLeft_ = 4, hex_ = 0;
        continue;
      }
      if (hexLeft_ > 0) {
        int d = hexValue(c);
        if (d < 0) {
          hexLeft_ = 0;  // the parser will refuse it
        } else {
          hex_ = hex_ * 16 + static_cast<unsigned>(d);
          // Records that the line holds a surrogate escape, so id() knows a failed parse might be
          // repaired.
          if (--hexLeft_ == 0 && isSurrogate(hex_)) surrogates_ = true;
          continue;
        }
      }
      if (c == '\\') {
        escape_ = true;
      } else if (c == '"') {
        inString_ = false;
        if (inKey_) {
          inKey_ = false;
          // only the short keys are kept whole, with their closing quote
          if (key_.back() == '"')
            key_.pop_back();
          else
            key_.clear();
          expect_ = Expect::Colon;
        } else if (inIdValue_) {
          idFound_ = idText_;
          inIdValue_ = false;
        }
      }
      continue;
    }
    // This is taken before the byte changes the depth, so an opening brace at depth 1 still counts
    // as top level.
    const bool top = topObject_ && depth_ == 1;
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
      endToken();
      continue;
    }
    // The first non-space byte decides whether the line is an object. If it is not, no key is
    // tracked and no id is ever found.
    if (!started_) {
      started_ = true;
      topObject_ = c == '{';
      if (topObject_) expect_ = Expect::Key;
    }
    if (top && expect_ == Expect::Value) {
      expect_ = Expect::Other;
      // Only a string or a number starts an id; null or an object leaves it empty. Clearing
      // idFound_ means the last "id" member wins.
      if (key_ == "id") {
        idFound_.clear();
        if (c == '"' || c == '-' || (c >= '0' && c <= '9')) {
          inIdValue_ = true;
          idValueIsString_ = c == '"';
          idText_.assign(1, c);
        }
      }
      if (c == '"') {
        inString_ = true;
        continue;
      }
      if (inIdValue_) continue;
    } else if (inIdValue_ && !idValueIsString_) {
      if ((c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-') {
        if (idText_.size() < kMaxIdText) idText_ += c;
        continue;
      }
      // The byte that ends the number still goes on to the switch, so a comma both ends the id and
      // starts the next key.
      endToken();
    }
    switch (c) {
      case '"':
        inString_ = true;
        if (top && expect_ == Expect::Key) {
          inKey_ = true;
          key_.clear();
        }
        break;
      case ':':
        if (top && expect_ == Expect::Colon) expect_ = Expect::Value;
        break;
      case ',':
        // Counts commas and opening brackets at every depth.
        ++values_;
        if (top) expect_ = Expect::Key;
        break;
      case '{':
      case '[':
        ++values_;
        // tooDeep_ stays set even after the brackets close again.
        if (++depth_ > kMaxDepth) tooDeep_ = true;
        break;
      case '}':
      case ']':
        --depth_;
        break;
      default:
        break;
    }
  }
}

// A number still being read when input ends counts as the id. Only strings and integers are
// returned, so 1.5 or 1e3 gives none.
std::optional<nlohmann::json> LineScan::id() const {
  std::string text = idFound_;
  if (inIdValue_ && !idValueIsString_) text = idText_;
  if (text.empty()) return std::nullopt;
  auto id = nlohmann::json::parse(text, nullptr, false);
  if (id.is_discarded() && surrogates_) {
    // a lone surrogate in a string id reads as U+FFFD, as it does in the message itself
    fixLoneSurrogates(text);
    id = nlohmann::json::parse(text, nullptr, false);
  }
  if (id.is_string() || id.is_number_integer()) return id;
  return std::nullopt;
}

void fixLoneSurrogates(std::string& line) {
  bool inString = false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    char c = line[i];
    if (!inString) {
      if (c == '"') inString = true;
      continue;
    }
    if (c == '"') {
      inString = false;
      continue;
    }
    if (c != '\\') continue;
    auto u = escapeAt(line, i);
    if (!u) {
      ++i;  // the escaped character, whatever it is
      continue;
    }
    if (!isSurrogate(*u)) {
      i += 5;
      continue;
    }
    if (*u <= 0xDBFF) {
      auto low = escapeAt(line, i + 6);
      if (low && *low >= 0xDC00 && *low <= 0xDFFF) {
        i += 11;
        continue;
      }
    }
    // A lone low surrogate or an unpaired high one becomes fffd. Adding 5 plus the loop's step
    // skips the six bytes.
    line.replace(i + 2, 4, "fffd");
    i += 5;
  }
}

}  // namespace threadle
