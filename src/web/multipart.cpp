#include "web/multipart.h"

#include <algorithm>
#include <cstring>

namespace threadle::web {

namespace {

// The body passes through a window of this size: a header line or a boundary wait must fit in it.
constexpr std::size_t kWindow = 64 * 1024 + 4;
// A boundary may take at most half of the window, so that two fit.
constexpr std::size_t kMaxBoundary = (64 * 1024 - 2) / 2;

char lowerAscii(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool startsWithFold(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); i++)
    if (lowerAscii(s[i]) != lowerAscii(prefix[i])) return false;
  return true;
}

// key="value" in a header's parameters, the key at the start or after a space; the first such key
// decides, and an unquoted or unterminated value is none.
std::optional<std::string> quotedParam(std::string_view params, std::string_view key) {
  std::size_t from = 0;
  for (std::size_t at; (at = params.find(key, from)) != std::string_view::npos; from = at + 1) {
    std::size_t after = at + key.size();
    if (after >= params.size() || params[after] != '=' || (at != 0 && params[at - 1] != ' ')) continue;
    if (after + 1 >= params.size() || params[after + 1] != '"') return std::nullopt;
    std::size_t end = params.find('"', after + 2);
    if (end == std::string_view::npos) return std::nullopt;
    return std::string(params.substr(after + 2, end - after - 2));
  }
  return std::nullopt;
}

}  // namespace

enum class MultipartReader::State {
  Init,            // skipping whatever comes before the first delimiter
  NextBoundary,    // after a nested group: the next delimiter must follow at once
  Headers,         // a part's headers
  CheckMultipart,  // the headers are in: a value, or nested parts
  Value,           // a part's content, up to the next delimiter
  Cleanup,         // forgetting the part's headers
  NestedInit,      // the nested group's first delimiter must come at once
  NestedMarking,   // remembering which headers the enclosing part gave
  NestedHeaders,
  NestedValue,
  NestedCleanup,
  Done,
  Error,
};

// What may or must come next between a delimiter, a header line and what follows them.
enum class MultipartReader::LineEnd {
  None,
  OptionalLf,  // after a CR: an LF may follow
  Dash,        // after a delimiter: "--" closes, else a line end must come
  SecondDash,
  Required,  // a line end must come
};

std::unique_ptr<MultipartReader> MultipartReader::create(std::string_view contentType, Sink sink) {
  // The header is read as text: a NUL ends it.
  contentType = contentType.substr(0, contentType.find('\0'));
  constexpr std::string_view kFormData = "multipart/form-data";
  if (!startsWithFold(contentType, kFormData)) return nullptr;
  std::size_t at = contentType.find("boundary=", kFormData.size());
  if (at == std::string_view::npos) return nullptr;
  std::string_view b = contentType.substr(at + 9);
  if (b.size() < 2 || b.size() > kMaxBoundary) return nullptr;
  if (b.front() == '"' && b.back() == '"') b = b.substr(1, b.size() - 2);
  // An empty boundary would find a delimiter wherever the window happens to end.
  if (b.empty()) return nullptr;
  return std::unique_ptr<MultipartReader>(new MultipartReader(std::string(b), std::move(sink)));
}

MultipartReader::MultipartReader(std::string boundary, Sink sink)
    : boundary_(std::move(boundary)),
      sink_(std::move(sink)),
      state_(State::Init),
      dashState_(State::Init),
      lineEnd_(LineEnd::None) {}

bool MultipartReader::finish() const {
  return state_ == State::Done || state_ == State::Init;
}

// "--" and the boundary at the start of the window. Before the first one anything is skipped;
// anywhere else anything but the delimiter is malformed.
bool MultipartReader::findBoundary(const std::string& boundary, std::size_t& used, State next, State nextDash) {
  if (buf_.size() < 2 + boundary.size()) {
    if (buf_.size() == kWindow) state_ = State::Error;
    return false;
  }
  if (buf_.compare(0, 2, "--") != 0 || buf_.compare(2, boundary.size(), boundary) != 0) {
    if (state_ != State::Init) {
      state_ = State::Error;
    } else {
      std::size_t dash = buf_.find('-');
      used += dash == std::string::npos ? buf_.size() : std::max<std::size_t>(dash, 1);
    }
    return false;
  }
  used += 2 + boundary.size();
  lineEnd_ = LineEnd::Dash;
  state_ = next;
  dashState_ = nextDash;
  return true;
}

// One header line, or the empty line that ends the headers (then on to next). false: an error, or
// the line is not complete yet.
bool MultipartReader::headerLine(std::size_t& used, State next) {
  std::size_t end = std::min(buf_.find_first_of("\r\n"), buf_.size());
  if (end == kWindow) {
    state_ = State::Error;
    return false;
  }
  if (end == buf_.size()) return false;
  if (end == 0) {
    lineEnd_ = LineEnd::Required;
    state_ = next;
    return true;
  }
  if (buf_[end] == '\r') lineEnd_ = LineEnd::OptionalLf;
  std::string_view line(buf_.data(), end);
  line = line.substr(0, line.find('\0'));
  constexpr std::string_view kDisposition = "Content-disposition: ";
  constexpr std::string_view kType = "Content-type: ";
  if (startsWithFold(line, kDisposition)) {
    std::string_view params = line.substr(kDisposition.size());
    if (!name_) name_ = quotedParam(params, "name");
    if (!filename_) filename_ = quotedParam(params, "filename");
  } else if (!type_) {
    for (std::size_t i = 0; i < line.size(); i++)
      if (startsWithFold(line.substr(i), kType)) {
        type_ = std::string(line.substr(i + kType.size()));
        break;
      }
  }
  used += end + 1;
  return true;
}

// Hands over the content up to the delimiter (CR LF "--" boundary), or what surely precedes it.
bool MultipartReader::value(const std::string& boundary, std::size_t& used, State next, State nextDash) {
  const std::size_t size = buf_.size();
  const char* buf = buf_.data();
  std::size_t end = 0;
  for (;;) {
    while (end + 4 < size) {
      const void* cr = std::memchr(buf + end, '\r', size - end - 4);
      if (!cr) {
        end = size - 4;
        break;
      }
      end = static_cast<std::size_t>(static_cast<const char*>(cr) - buf);
      if (std::memcmp(buf + end, "\r\n--", 4) == 0) break;
      end++;
    }
    if (end + boundary.size() + 4 > size) {
      if (end == 0 && size == kWindow) {
        state_ = State::Error;
        return false;
      }
      break;
    }
    if (std::memcmp(buf + end + 4, boundary.data(), boundary.size()) != 0) {
      end += 4;
      continue;
    }
    lineEnd_ = LineEnd::Dash;
    state_ = next;
    dashState_ = nextDash;
    used += boundary.size() + 4;
    break;
  }
  if ((mustReport_ || end != 0) && !sink_(part_, name_, filename_, std::string_view(buf, end))) {
    state_ = State::Error;
    return false;
  }
  mustReport_ = false;
  used += end;
  return true;
}

// Consumes what lineEnd_ expects at the window's start: 1 when it took a byte or two, 0 when it
// expects nothing, -1 when the body is malformed.
int MultipartReader::lineEnd(std::size_t& used) {
  const char c = buf_[0];
  switch (lineEnd_) {
    case LineEnd::None:
      return 0;
    case LineEnd::OptionalLf:
      if (c == '\n') {
        used++;
        lineEnd_ = LineEnd::None;
        return 1;
      }
      [[fallthrough]];
    case LineEnd::Dash:
      if (c == '-') {
        used++;
        lineEnd_ = LineEnd::SecondDash;
        return 1;
      }
      lineEnd_ = LineEnd::Required;
      [[fallthrough]];
    case LineEnd::Required:
      if (c == '\r') {
        if (buf_.size() > 1 && buf_[1] == '\n') {
          lineEnd_ = LineEnd::None;
          used += 2;
        } else {
          lineEnd_ = LineEnd::OptionalLf;
          used++;
        }
        return 1;
      }
      if (c == '\n') {
        used++;
        lineEnd_ = LineEnd::None;
        return 1;
      }
      lineEnd_ = LineEnd::None;
      state_ = State::Error;
      return -1;
    case LineEnd::SecondDash:
      if (c == '-') {
        used++;
        lineEnd_ = LineEnd::Required;
        state_ = dashState_;
        return 1;
      }
      state_ = State::Error;
      return -1;
  }
  return 0;
}

void MultipartReader::dropUnmarked() {
  if (!haveName_) name_.reset();
  if (!haveType_) type_.reset();
  if (!haveFilename_) filename_.reset();
}

bool MultipartReader::feed(std::string_view in) {
  if (in.empty()) return true;
  std::size_t taken = 0, used = 0;
  bool changed = true;
  while (taken < in.size() || (!buf_.empty() && changed)) {
    std::size_t n = std::min(kWindow - buf_.size(), in.size() - taken);
    buf_.append(in.substr(taken, n));
    taken += n;
    if (n == 0 && !changed && taken < in.size()) {
      state_ = State::Error;
      return false;
    }
    changed = false;
    int skipped = lineEnd(used);
    if (skipped < 0) return false;
    if (skipped == 0) {
      bool wait = false;
      switch (state_) {
        case State::Error:
          return false;
        case State::Done:
          // nothing may follow the closing delimiter
          state_ = State::Error;
          return false;
        case State::Init:
          findBoundary(boundary_, used, State::Headers, State::Done);
          break;
        case State::NextBoundary:
          // the part that held the nested ones is over: its headers are not the next part's
          if (!findBoundary(boundary_, used, State::Cleanup, State::Done)) {
            if (state_ == State::Error) return false;
            wait = true;
          }
          break;
        case State::Headers:
          mustReport_ = true;
          if (!headerLine(used, State::CheckMultipart)) {
            if (state_ == State::Error) return false;
            wait = true;
            break;
          }
          changed = true;
          break;
        case State::CheckMultipart:
          if (type_ && startsWithFold(*type_, "multipart/mixed")) {
            std::size_t at = type_->find("boundary=");
            if (at == std::string::npos || at + 9 == type_->size()) {
              state_ = State::Error;
              return false;
            }
            nested_ = type_->substr(at + 9);
            type_.reset();
            state_ = State::NestedInit;
            changed = true;
            break;
          }
          state_ = State::Value;
          part_++;
          changed = true;
          break;
        case State::Value:
          if (!value(boundary_, used, State::Cleanup, State::Done)) return false;
          break;
        case State::Cleanup:
          haveName_ = haveType_ = haveFilename_ = false;
          dropUnmarked();
          nested_.reset();
          state_ = State::Headers;
          changed = true;
          break;
        case State::NestedInit:
          if (!findBoundary(*nested_, used, State::NestedMarking, State::NextBoundary)) {
            if (state_ == State::Error) return false;
            wait = true;
          }
          break;
        case State::NestedMarking:
          haveName_ = name_.has_value();
          haveType_ = type_.has_value();
          haveFilename_ = filename_.has_value();
          state_ = State::NestedHeaders;
          changed = true;
          break;
        case State::NestedHeaders:
          if (!headerLine(used, State::NestedValue)) {
            if (state_ == State::Error) return false;
            wait = true;
            break;
          }
          if (state_ == State::NestedValue) part_++;
          changed = true;
          break;
        case State::NestedValue:
          if (!value(*nested_, used, State::NestedCleanup, State::NextBoundary)) return false;
          break;
        case State::NestedCleanup:
          dropUnmarked();
          state_ = State::NestedHeaders;
          changed = true;
          break;
      }
      if (wait) break;
    }
    if (used > 0) {
      buf_.erase(0, used);
      used = 0;
      changed = true;
    }
  }
  if (used > 0) buf_.erase(0, used);
  if (taken < in.size()) {
    state_ = State::Error;
    return false;
  }
  return true;
}

}  // namespace threadle::web
