/*
 * Implements a small HTTP layer over libmicrohttpd: query and percent-encoding helpers,
 * IMF-fixdate dates, a first-match Router, a streaming form reader, conditional and range-aware
 * content serving, and a Server running a thread per connection. Control enters at Impl::access,
 * which builds a Request and asks the entry for a Response and an optional Upload. It then feeds
 * that upload the body in chunks, calls finish and queues the response. A watchdog thread shares a
 * mutex-guarded map of connections with the libmicrohttpd callbacks and shuts down any socket
 * whose header deadline passes.
 */
#include "web/http.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <mutex>
#include <thread>

#include "base/process.h"
#include "base/random.h"

namespace threadle::web {

namespace {

// Compares case-insensitively for ASCII only: 'A'..'Z' are folded by adding 32, and every other
// byte, UTF-8 included, must match exactly. Unequal lengths fail at once.
bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); i++) {
    unsigned char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x += 32;
    if (y >= 'A' && y <= 'Z') y += 32;
    if (x != y) return false;
  }
  return true;
}

// Returns a copy with ASCII letters lowered; non-ASCII bytes are left unchanged.
std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c += 32;
  return out;
}

// Strips spaces and tabs at both ends, the optional whitespace around header values and list
// items. It returns a view into the same buffer, so the input must outlive the result.
std::string_view trimOWS(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decoding; plus turns "+" into a space. false on a bad escape.
bool unescape(std::string_view s, bool plus, std::string& out) {
  // On a false return, out holds whatever was decoded before the bad escape, so callers must not
  // use it.
  out.clear();
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); i++) {
    char c = s[i];
    if (c == '%') {
      // A '%' needs two more characters: with s = "a%4", i is 1 and i + 2 equals the size 3, so it
      // is rejected instead of read past the end.
      if (i + 2 >= s.size()) return false;
      int hi = hexValue(s[i + 1]), lo = hexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return false;
      // For example "%2F" gives hi 2 and lo 15, so 2*16+15 = 47, which is '/'. A decoded byte may
      // be anything, NUL included.
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plus) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return true;
}

// Digits only, no sign; false on overflow.
bool parseUint(std::string_view s, std::uint64_t& v) {
  // At most 18 digits keeps v below 10^18, far under 2^64, so the loop cannot overflow; a 19-digit
  // number is rejected even where it would fit.
  if (s.empty() || s.size() > 18) return false;
  v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return true;
}

}  // namespace

// ---- values and encodings ----

std::string firstValue(const Values& values, std::string_view name) {
  // Scans linearly and the first exact, case-sensitive match wins. An absent name gives "", which
  // cannot be told apart from an empty value.
  for (const auto& [k, v] : values)
    if (k == name) return v;
  return "";
}

std::vector<std::string> allValues(const Values& values, std::string_view name) {
  std::vector<std::string> out;
  for (const auto& [k, v] : values)
    if (k == name) out.push_back(v);
  return out;
}

// Splits on '&' and decodes keys and values with '+' as space. A pair without '=' becomes a key
// with an empty value, and empty pairs as in "a&&b" are skipped. Good pairs are appended even when
// others fail, so false only reports that something was dropped.
bool parseQuery(std::string_view text, Values& out) {
  bool ok = true;
  while (!text.empty()) {
    std::size_t amp = text.find('&');
    std::string_view pair = text.substr(0, amp);
    text = amp == std::string_view::npos ? std::string_view() : text.substr(amp + 1);
    // A pair containing ';' is dropped and flagged, not split: "a=1;b=2" yields nothing.
    if (pair.find(';') != std::string_view::npos) {
      ok = false;
      continue;
    }
    if (pair.empty()) continue;
    std::size_t eq = pair.find('=');
    std::string key, value;
    if (!unescape(pair.substr(0, eq), true, key) ||
        !unescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1), true, value)) {
      ok = false;
      continue;
    }
    out.emplace_back(std::move(key), std::move(value));
  }
  return ok;
}

// Letters, digits and characters in keep pass through unchanged. A space becomes '+' only with
// spaceAsPlus, and every other byte becomes uppercase %XX; UTF-8 "é" (0xC3 0xA9) gives "%C3%A9".
std::string percentEncode(std::string_view s, std::string_view keep, bool spaceAsPlus) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size() * 3);
  for (unsigned char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
        keep.find(static_cast<char>(c)) != std::string_view::npos) {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ' && spaceAsPlus) {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

namespace {
constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
}  // namespace

// Formats in UTC with the English names from the tables, so the output does not depend on the
// locale; to_time_t drops sub-second parts.
std::string httpDate(std::chrono::system_clock::time_point t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday], tm.tm_mday,
                kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

std::optional<std::chrono::system_clock::time_point> parseHttpDate(std::string_view text) {
  // IMF-fixdate only: "Sun, 06 Nov 1994 08:49:37 GMT".
  if (text.size() != 29 || text.substr(3, 2) != ", " || text.substr(25) != " GMT") return std::nullopt;
  auto num = [&](std::size_t pos, std::size_t n, int& v) {
    std::uint64_t u;
    if (!parseUint(text.substr(pos, n), u)) return false;
    v = static_cast<int>(u);
    return true;
  };
  std::tm tm{};
  int mon = -1;
  // The fields sit at fixed positions: day at 5, month at 8, year at 12, and time at 17, 20 and
  // 23. The length check of 29 keeps every substring here in range.
  for (int i = 0; i < 12; i++)
    if (text.substr(8, 3) == kMonths[i]) mon = i;
  if (mon < 0 || text[7] != ' ' || text[11] != ' ' || text[16] != ' ' || text[19] != ':' || text[22] != ':')
    return std::nullopt;
  if (!num(5, 2, tm.tm_mday) || !num(12, 4, tm.tm_year) || !num(17, 2, tm.tm_hour) || !num(20, 2, tm.tm_min) ||
      !num(23, 2, tm.tm_sec))
    return std::nullopt;
  tm.tm_mon = mon;
  tm.tm_year -= 1900;
  // Seconds may reach 60 for a leap second. Day 31 is accepted for any month, and such a date is
  // left to timegm.
  if (tm.tm_mday < 1 || tm.tm_mday > 31 || tm.tm_hour > 23 || tm.tm_min > 59 || tm.tm_sec > 60) return std::nullopt;
  // timegm reads tm as UTC, the inverse of httpDate.
  return std::chrono::system_clock::from_time_t(timegm(&tm));
}

// ---- request and response ----

std::string Request::header(std::string_view name) const {
  // A request with no connection reports every header as absent.
  if (!connection) return "";
  const char* v = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, std::string(name).c_str());
  // A missing header and an empty one both give "".
  return v ? std::string(trimOWS(v)) : "";
}

bool Request::hasHeader(std::string_view name) const {
  // Unlike header, this tells a present but empty header apart from a missing one.
  return connection && MHD_lookup_connection_value(connection, MHD_HEADER_KIND, std::string(name).c_str());
}

// Removes every header of that name, matched case-insensitively, then appends the new one at the
// end.
void Response::set(std::string_view name, std::string value) {
  remove(name);
  headers_.emplace_back(std::string(name), std::move(value));
}

void Response::add(std::string_view name, std::string value) {
  headers_.emplace_back(std::string(name), std::move(value));
}

void Response::remove(std::string_view name) {
  std::erase_if(headers_, [&](const auto& h) { return equalFold(h.first, name); });
}

// Returns the first match in insertion order.
std::optional<std::string> Response::get(std::string_view name) const {
  for (const auto& h : headers_)
    if (equalFold(h.first, name)) return h.second;
  return std::nullopt;
}

// Turns resp into a short text error. Any reader or file set earlier is dropped so that the body
// string is what gets sent; other headers already set stay.
void plainError(Response& resp, int status, std::string_view message) {
  resp.status = status;
  resp.set("Content-Type", "text/plain; charset=utf-8");
  resp.set("X-Content-Type-Options", "nosniff");
  resp.reader = nullptr;
  resp.file.reset();
  resp.body = std::string(message) + "\n";
}

// ---- router ----

void Router::handle(std::string method, std::string path, Match match, Handler h) {
  // Routes keep registration order and dispatch takes the first match, so a prefix route added
  // early shadows later, more specific paths.
  routes_.push_back(Route{std::move(method), std::move(path), match, std::move(h), nullptr});
}

void Router::handleUpload(std::string method, std::string path, Match match, UploadHandler h) {
  routes_.push_back(Route{std::move(method), std::move(path), match, nullptr, std::move(h)});
}

// Walks the routes in order. A route whose path and method both match (GET also serves HEAD) runs
// at once: an upload route hands its Upload back to the server, and a plain route fills resp and
// nullptr is returned. Routes whose path matches under another method collect that method for
// Allow.
std::unique_ptr<Upload> Router::dispatch(Request& req, Response& resp) const {
  std::vector<std::string> allowed;
  for (const auto& r : routes_) {
    bool pathMatches = r.match == Match::Exact ? req.path == r.path : req.path.starts_with(r.path);
    if (!pathMatches) continue;
    bool methodMatches = req.method == r.method || (r.method == "GET" && req.method == "HEAD");
    if (methodMatches) {
      // handle and handleUpload each leave the other callback null, so exactly one of upload and
      // plain is set.
      if (r.upload) return r.upload(req, resp);
      r.plain(req, resp);
      return nullptr;
    }
    allowed.push_back(r.method);
    if (r.method == "GET") allowed.push_back("HEAD");
  }
  // No route matched the path under any method.
  if (allowed.empty()) {
    plainError(resp, 404, "404 page not found");
    return nullptr;
  }
  // Sort then unique removes repeats: GET, HEAD, POST, GET, HEAD becomes "GET, HEAD, POST".
  std::sort(allowed.begin(), allowed.end());
  allowed.erase(std::unique(allowed.begin(), allowed.end()), allowed.end());
  std::string allow;
  for (const auto& m : allowed) allow += (allow.empty() ? "" : ", ") + m;
  plainError(resp, 405, "Method Not Allowed");
  resp.set("Allow", allow);
  return nullptr;
}

// ---- forms ----

namespace {

// Uses $TMPDIR, or /tmp when it is empty. If the O_TMPFILE open fails, it falls back to mkostemp
// and unlinks the name at once, so either way only the descriptor refers to the file.
Result<Fd> tempFile() {
  std::string dir = getEnv("TMPDIR");
  if (dir.empty()) dir = "/tmp";
  // Unnamed from the start, so nothing is left behind whatever happens to the process.
  int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) return Fd(fd);
  std::string name = dir + "/threadle-upload-XXXXXX";
  fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return errnoError("create temporary file in " + dir, errno);
  ::unlink(name.c_str());
  return Fd(fd);
}

// Loops because write may write fewer bytes than asked. EINTR restarts the call; any other error
// gives false.
bool writeAll(int fd, const char* data, std::size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, data, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

// Reads a form body. A multipart body goes chunk by chunk through libmicrohttpd's post processor,
// while a urlencoded body is buffered whole and parsed at finish. limits.maxBody is checked
// against Content-Length up front and against the bytes actually fed.
class FormUpload : public Upload {
 public:
  FormUpload(Request& req, FormLimits limits, FormDone done) : limits_(limits), done_(std::move(done)) {
    std::string type = req.header("Content-Type");
    multipart_ = type.starts_with("multipart/");
    // The media type is the part before ';', trimmed and lowercased, so
    // "Application/X-WWW-Form-Urlencoded; charset=utf-8" counts as urlencoded. The multipart test,
    // by contrast, is a case-sensitive prefix check on the raw header.
    std::string media = lower(trimOWS(std::string_view(type).substr(0, type.find(';'))));
    urlencoded_ = !multipart_ && media == "application/x-www-form-urlencoded";
    std::uint64_t declared;
    // A declared length over the limit fails before any body is read. A missing or unparsable
    // Content-Length leaves the check to feed.
    if (parseUint(req.header("Content-Length"), declared) && declared > limits_.maxBody) failed_ = true;
    if (multipart_ && !failed_) {
      // The post processor takes the boundary from the connection's headers and uses a 64 KiB
      // buffer; a null result fails the form.
      pp_ = MHD_create_post_processor(req.connection, 64 * 1024, &FormUpload::iterate, this);
      if (!pp_) failed_ = true;
    }
  }
  // finish destroys and clears pp_ itself, so this only runs for an upload dropped before finish.
  ~FormUpload() override {
    if (pp_) MHD_destroy_post_processor(pp_);
  }

  // False tells the server to skip the body, so a failed form or an unrecognized content type is
  // answered without being read.
  bool wantsBody() const override { return !failed_ && (multipart_ || urlencoded_); }

  // Returning false ends reading: the server calls finish at once and drops the rest of the body.
  bool feed(std::string_view chunk) override {
    if (failed_) return false;
    received_ += chunk.size();
    // received_ counts every byte fed, so a chunked body without Content-Length is still capped.
    // With maxBody 1000, chunks of 600 and then 500 fail on the second.
    if (received_ > limits_.maxBody) {
      failed_ = true;
      return false;
    }
    if (multipart_) {
      if (MHD_post_process(pp_, chunk.data(), chunk.size()) != MHD_YES) failed_ = true;
      return !failed_;
    }
    if (urlencoded_) {
      raw_.append(chunk);
      return true;
    }
    return false;  // a body that is no form is never read
  }

  void finish(Request& req, Response& resp) override {
    FormStatus status = FormStatus::Ok;
    if (multipart_) {
      // MHD_destroy_post_processor reports MHD_NO when the body ended mid-part, so it is checked
      // before the files are flushed.
      if (pp_ && MHD_destroy_post_processor(pp_) != MHD_YES) failed_ = true;
      pp_ = nullptr;
      if (!failed_) failed_ = !flushFiles();
      if (failed_) status = FormStatus::BadMultipart;
    } else if (urlencoded_) {
      if (failed_ || !parseQuery(raw_, form_.values)) status = FormStatus::BadUrlencoded;
    }
    // On any failure the handler gets an empty Form, never a partial one; done_ is called once per
    // finish.
    if (status != FormStatus::Ok) form_ = Form{};
    done_(req, resp, status, form_);
  }

 private:
  struct Part {
    std::string key;
    bool file = false;
    bool keep = false;
    // Holds an index rather than a reference because form_.values may reallocate as parts are
    // added.
    std::size_t valueIndex = 0;
    // Bytes of this part seen so far; take uses them to tell a new part with the same key from
    // more of the same part.
    std::uint64_t bytes = 0;
  };
  struct Pending {
    std::string memory;  // content while it fits in the memory budget
    bool spilled = false;
  };

  // This is the C callback for libmicrohttpd, and cls is the FormUpload that created the post
  // processor. Returning MHD_NO stops processing, which makes MHD_post_process fail in feed.
  static MHD_Result iterate(void* cls, MHD_ValueKind, const char* key, const char* filename, const char*, const char*,
                            const char* data, uint64_t off, size_t size) {
    auto* self = static_cast<FormUpload*>(cls);
    return self->take(key ? key : "", filename, std::string_view(data ? data : "", size), off) ? MHD_YES : MHD_NO;
  }

  bool take(std::string_view key, const char* filename, std::string_view data, std::uint64_t off) {
    // A new part starts at offset 0 when the key changes or when the current part already has
    // bytes. Two fields in a row both named "a" therefore become two values, while an empty first
    // call followed by data for the same key stays one part.
    if (!started_ || (off == 0 && (key != part_.key || part_.bytes > 0))) {
      started_ = true;
      part_ = Part{std::string(key)};
      // A file input left empty comes as a part with an empty file name: a plain value.
      part_.file = filename && *filename;
      if (part_.file) {
        // Only the first file for a key is kept; later files with that key are read and discarded.
        part_.keep = !form_.files.contains(part_.key);
        if (part_.keep) {
          form_.files[part_.key].filename = filename;
          pending_[part_.key] = Pending{};
        }
      } else {
        // Every plain part adds a value, even an empty one, so repeated names keep all their
        // values in order.
        form_.values.emplace_back(part_.key, "");
        part_.valueIndex = form_.values.size() - 1;
      }
    }
    part_.bytes += data.size();
    if (!part_.file) {
      form_.values[part_.valueIndex].second.append(data);
      return true;
    }
    if (!part_.keep) return true;
    FormFile& f = form_.files[part_.key];
    Pending& p = pending_[part_.key];
    f.size += data.size();
    // memoryUsed_ is one budget shared by all files. With a 1 MiB budget, a 600 KiB file stays in
    // memory; a second file's first 500 KiB chunk then exceeds the budget, so that file moves to a
    // temporary file.
    if (!p.spilled && memoryUsed_ + data.size() <= limits_.maxFileMemory) {
      p.memory.append(data);
      memoryUsed_ += data.size();
      return true;
    }
    // Spilling copies what was buffered for this file into the temporary file and returns its
    // bytes to the shared budget.
    if (!p.spilled) {
      auto tmp = tempFile();
      if (!tmp) return false;
      f.fd = std::move(*tmp);
      if (!writeAll(f.fd.get(), p.memory.data(), p.memory.size())) return false;
      memoryUsed_ -= p.memory.size();
      p.memory = std::string();
      p.spilled = true;
    }
    // A spilled file's descriptor offset stays at the end until flushFiles rewinds it.
    return writeAll(f.fd.get(), data.data(), data.size());
  }

  // Gives every kept file a descriptor at offset 0; small ones become memory files.
  bool flushFiles() {
    for (auto& [key, f] : form_.files) {
      Pending& p = pending_[key];
      if (!p.spilled) {
        // A file that never spilled still gets a real descriptor, a memfd, so every FormFile looks
        // the same to the handler.
        int fd = memfd_create("form-file", MFD_CLOEXEC);
        if (fd < 0) return false;
        f.fd = Fd(fd);
        if (!writeAll(fd, p.memory.data(), p.memory.size())) return false;
      }
      // Rewinds so the handler reads from the start; lseek returns the new offset, 0 here.
      if (::lseek(f.fd.get(), 0, SEEK_SET) != 0) return false;
    }
    pending_.clear();
    return true;
  }

  FormLimits limits_;
  FormDone done_;
  bool multipart_ = false, urlencoded_ = false, failed_ = false, started_ = false;
  std::uint64_t received_ = 0, memoryUsed_ = 0;
  MHD_PostProcessor* pp_ = nullptr;
  std::string raw_;
  Form form_;
  Part part_;
  std::map<std::string, Pending> pending_;
};

}  // namespace

// The server feeds the returned upload, and finish calls done with the parsed form or an error
// status.
std::unique_ptr<Upload> readForm(Request& req, FormLimits limits, FormDone done) {
  return std::make_unique<FormUpload>(req, limits, std::move(done));
}

// ---- content with ranges ----

namespace {

// Start and byte count are already clipped to the content size.
struct ByteRange {
  std::uint64_t start = 0, length = 0;
};

constexpr std::size_t kMaxRanges = 64;

// None means no usable Range, Ok means at least one satisfiable range, Invalid means malformed,
// and NoOverlap means only unsatisfiable ranges.
enum class RangeResult { None, Ok, Invalid, NoOverlap };

// Parses "bytes=" followed by comma-separated specs and clips each to size. With size 1000: "0-99"
// gives start 0, length 100; "500-" gives 500, 500; "-200" gives 800, 200; "900-5000" gives 900,
// 100. One malformed spec makes the whole header Invalid.
RangeResult parseRanges(std::string_view s, std::uint64_t size, std::vector<ByteRange>& out) {
  if (s.empty()) return RangeResult::None;
  constexpr std::string_view prefix = "bytes=";
  if (!s.starts_with(prefix)) return RangeResult::Invalid;
  s.remove_prefix(prefix.size());
  bool noOverlap = false;
  while (true) {
    std::size_t comma = s.find(',');
    std::string_view ra = trimOWS(s.substr(0, comma));
    // Empty items from stray commas, as in "bytes=0-1,,5-9", are skipped.
    if (!ra.empty()) {
      std::size_t dash = ra.find('-');
      if (dash == std::string_view::npos) return RangeResult::Invalid;
      std::string_view a = trimOWS(ra.substr(0, dash)), b = trimOWS(ra.substr(dash + 1));
      std::uint64_t x, y;
      ByteRange r;
      if (a.empty()) {
        if (!parseUint(b, y)) return RangeResult::Invalid;
        if (y == 0) {
          noOverlap = true;
        } else {
          // A suffix longer than the content takes all of it: y = 5000 with size 1000 gives start
          // 0. With size 0 the length is 0 and the spec cannot be satisfied.
          r.start = size - std::min(y, size);
          r.length = size - r.start;
          if (r.length == 0)
            noOverlap = true;
          else
            out.push_back(r);
        }
      } else {
        if (!parseUint(a, x)) return RangeResult::Invalid;
        if (x >= size) {
          noOverlap = true;
        } else {
          r.start = x;
          if (b.empty()) {
            r.length = size - x;
          } else {
            if (!parseUint(b, y) || x > y) return RangeResult::Invalid;
            // Here x < size, so min(y, size-1) >= x and the length is at least 1.
            r.length = std::min(y, size - 1) - x + 1;
          }
          out.push_back(r);
        }
      }
    }
    if (comma == std::string_view::npos) break;
    s.remove_prefix(comma + 1);
  }
  // Unsatisfiable specs matter only when none is usable: "bytes=0-9,2000-" on 1000 bytes is Ok
  // with one range.
  if (out.empty() && noOverlap) return RangeResult::NoOverlap;
  return out.empty() ? RangeResult::None : RangeResult::Ok;
}

// HTTP dates carry whole seconds, so comparisons use the truncated time.
std::chrono::system_clock::time_point truncSeconds(std::chrono::system_clock::time_point t) {
  return std::chrono::floor<std::chrono::seconds>(t);
}

// The shared source of one response's bytes.
struct Source {
  Fd file;
  std::string_view memory;
  // Returns the number of bytes copied. It returns -1 at or past the end of memory, on a pread
  // error, or when pread returns 0.
  long read(std::uint64_t pos, char* buf, std::size_t n) const {
    // Without a file the bytes come from memory, which is only a view and must outlive the
    // response.
    if (!file) {
      if (pos >= memory.size()) return -1;
      n = std::min<std::uint64_t>(n, memory.size() - pos);
      std::memcpy(buf, memory.data() + pos, n);
      return static_cast<long>(n);
    }
    for (;;) {
      ssize_t r = ::pread(file.get(), buf, n, static_cast<off_t>(pos));
      if (r < 0 && errno == EINTR) continue;
      return r > 0 ? r : -1;
    }
  }
};

}  // namespace

// Applies preconditions in this order: If-Unmodified-Since, If-Modified-Since, If-Range, then
// Range. A whole body or a single range is handed over as a file offset and size or as a body
// string. Several ranges become a multipart/byteranges stream through resp.reader. Any
// Content-Type must be set on resp beforehand, since each part reuses it.
void serveContent(Request& req, Response& resp, Content content) {
  const std::uint64_t size = content.size;
  resp.set("Accept-Ranges", "bytes");
  std::optional<std::chrono::system_clock::time_point> mod;
  // A zero time point means no modification time, so no Last-Modified is sent and the date
  // preconditions are skipped.
  if (content.modified && content.modified->time_since_epoch().count() != 0) mod = truncSeconds(*content.modified);
  if (mod) resp.set("Last-Modified", httpDate(*mod));

  const bool getOrHead = req.method == "GET" || req.method == "HEAD";
  if (mod) {
    // Answers 412 when the resource changed after the client's date, for any method.
    if (auto t = parseHttpDate(req.header("If-Unmodified-Since")); t && *mod > *t) {
      resp.status = 412;
      resp.body.clear();
      return;
    }
    // If-None-Match takes precedence, and since no entity tags are sent here, its mere presence
    // disables the date check. Only GET and HEAD get a 304.
    if (getOrHead && !req.hasHeader("If-None-Match")) {
      if (auto t = parseHttpDate(req.header("If-Modified-Since")); t && *mod <= *t) {
        resp.remove("Content-Type");
        resp.status = 304;
        resp.body.clear();
        return;
      }
    }
  }

  std::string range = req.header("Range");
  if (!range.empty() && req.hasHeader("If-Range")) {
    // Without entity tags only a date that equals the modification time keeps the range.
    auto t = parseHttpDate(req.header("If-Range"));
    // An unparsable If-Range date also serves the whole content.
    if (!mod || !t || *t != *mod) range.clear();
  }
  std::vector<ByteRange> ranges;
  switch (parseRanges(range, size, ranges)) {
    case RangeResult::Invalid:
      plainError(resp, 416, "invalid range");
      resp.set("Content-Range", "bytes */" + std::to_string(size));
      return;
    case RangeResult::NoOverlap:
      plainError(resp, 416, "invalid range: failed to overlap");
      resp.set("Content-Range", "bytes */" + std::to_string(size));
      return;
    default:
      break;
  }
  std::uint64_t sum = 0;
  // Overlapping ranges can add up past size: "bytes=0-599,400-999" on 1000 bytes sums to 1200 and
  // falls back to a plain 200.
  for (const auto& r : ranges) sum += r.length;
  // More bytes than the whole, or a swarm of pieces, is not a resume: send it all instead.
  if (sum > size || ranges.size() > kMaxRanges) ranges.clear();

  // A file is moved into resp, so sendSlice runs at most once per call; memory is copied through
  // substr.
  auto sendSlice = [&](std::uint64_t start, std::uint64_t length) {
    if (content.file) {
      resp.file = std::move(content.file);
      resp.fileOffset = start;
      resp.size = length;
    } else {
      resp.body = std::string(content.memory.substr(start, length));
    }
  };

  if (ranges.empty()) {
    resp.status = 200;
    sendSlice(0, size);
    return;
  }
  resp.status = 206;
  if (ranges.size() == 1) {
    const auto& r = ranges[0];
    // For example, start 800 and length 200 of 1000 gives "bytes 800-999/1000".
    resp.set("Content-Range", "bytes " + std::to_string(r.start) + "-" + std::to_string(r.start + r.length - 1) + "/" +
                                  std::to_string(size));
    sendSlice(r.start, r.length);
    return;
  }

  // multipart/byteranges: literal pieces and slices of the source, streamed in order.
  std::string boundary = hexLower(randomBytes(15).value_or(std::string(15, '\x5a')));
  std::string partType = resp.get("Content-Type").value_or("application/octet-stream");
  struct Piece {
    std::string text;  // literal when length is 0
    std::uint64_t start = 0, length = 0;
  };
  // Shared because the reader is stored in a std::function that outlives this call.
  auto pieces = std::make_shared<std::vector<Piece>>();
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < ranges.size(); i++) {
    const auto& r = ranges[i];
    // Every part after the first begins with CRLF before its boundary line, and each header block
    // ends with a blank line.
    std::string head = (i ? "\r\n--" : "--") + boundary + "\r\nContent-Range: bytes " + std::to_string(r.start) + "-" +
                       std::to_string(r.start + r.length - 1) + "/" + std::to_string(size) +
                       "\r\nContent-Type: " + partType + "\r\n\r\n";
    // total becomes resp.size, the length libmicrohttpd sends, so it must equal the exact sum of
    // all pieces.
    total += head.size() + r.length;
    pieces->push_back(Piece{std::move(head)});
    pieces->push_back(Piece{"", r.start, r.length});
  }
  std::string tail = "\r\n--" + boundary + "--\r\n";
  total += tail.size();
  pieces->push_back(Piece{std::move(tail)});
  resp.set("Content-Type", "multipart/byteranges; boundary=" + boundary);

  // The descriptor moves into the shared Source so that the reader owns it.
  auto source = std::make_shared<Source>(Source{std::move(content.file), content.memory});
  resp.size = total;
  // Scans the pieces from the start to find the one holding pos and copies from that piece only,
  // so one read never crosses pieces. With a 90-byte head followed by a 100-byte slice, pos 95
  // reads the source at start + 5.
  resp.reader = [pieces, source](std::uint64_t pos, char* buf, std::size_t max) -> long {
    std::uint64_t at = 0;
    for (const auto& p : *pieces) {
      // Length 0 can mark literal text because no range has length 0.
      std::uint64_t len = p.length ? p.length : p.text.size();
      if (pos < at + len) {
        std::uint64_t within = pos - at;
        std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(max, len - within));
        if (!p.length) {
          std::memcpy(buf, p.text.data() + within, n);
          return static_cast<long>(n);
        }
        return source->read(p.start + within, buf, n);
      }
      at += len;
    }
    return -1;
  };
}

// ---- listener ----

Result<Fd> listenLoopback(int port) {
  std::string where = "listen tcp 127.0.0.1:" + std::to_string(port);
  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return errnoError(where, errno);
  int one = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  // Binds only the IPv4 loopback address, so other hosts cannot connect.
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (port < 0 || port > 65535) return fail(where + ": invalid port");
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return errnoError(where, errno);
  if (::listen(fd.get(), SOMAXCONN) != 0) return errnoError(where, errno);
  return fd;
}

// Returns "host:port" of a bound IPv4 socket; after a bind to port 0 it shows the port the kernel
// picked.
Result<std::string> localAddress(int fd) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return errnoError("getsockname", errno);
  char host[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &addr.sin_addr, host, sizeof host);
  return std::string(host) + ":" + std::to_string(ntohs(addr.sin_port));
}

// ---- server ----

struct Server::Impl {
  Entry entry;
  ServerOptions options;
  MHD_Daemon* daemon = nullptr;
  // Makes stop run once; both stop and the destructor call it.
  bool stopped = false;

  // Open connections and their header deadlines, for the watchdog that enforces readHeader.
  struct Conn {
    int fd = -1;
    std::optional<std::chrono::steady_clock::time_point> deadline;
  };
  // mu guards stopping and conns, which the watchdog and libmicrohttpd's connection threads share.
  std::mutex mu;
  std::condition_variable cv;
  bool stopping = false;
  // Keyed by libmicrohttpd's connection pointer; an entry is added when a connection starts and
  // erased when it ends.
  std::map<MHD_Connection*, Conn> conns;
  std::thread watchdog;

  // started marks the first access call, ready means the response is final, answered means it was
  // queued, and dropped counts body bytes discarded after ready.
  struct RequestState {
    std::string uri;
    bool started = false, answered = false, ready = false;
    std::uint64_t dropped = 0;
    Request req;
    Response resp;
    std::unique_ptr<Upload> upload;
  };

  // Wakes every 250 ms or on notify, so deadlines are enforced up to that late and stop does not
  // wait long.
  void watch() {
    std::unique_lock lock(mu);
    while (!stopping) {
      cv.wait_for(lock, std::chrono::milliseconds(250));
      auto now = std::chrono::steady_clock::now();
      for (auto& [c, conn] : conns) {
        if (conn.deadline && *conn.deadline <= now) {
          // The connection's own thread sees the socket end and closes it; MHD_stop_daemon uses the
          // same means. The entry leaves the map (under mu) before MHD closes the descriptor.
          ::shutdown(conn.fd, SHUT_RDWR);
          // Reset so that each socket is shut down only once.
          conn.deadline.reset();
        }
      }
    }
  }

  // Each later request on a connection gets readHeader counted from the arrival of its URI,
  // because access clears the deadline before that point.
  void setDeadline(MHD_Connection* c, bool onlyIfUnset) {
    std::lock_guard lock(mu);
    auto it = conns.find(c);
    if (it == conns.end() || (onlyIfUnset && it->second.deadline)) return;
    it->second.deadline = std::chrono::steady_clock::now() + options.readHeader;
  }

  // Called once headers are complete, so a slow body is not cut off by the header deadline.
  void clearDeadline(MHD_Connection* c) {
    std::lock_guard lock(mu);
    if (auto it = conns.find(c); it != conns.end()) it->second.deadline.reset();
  }

  static void notifyConnection(void* cls, MHD_Connection* c, void**, MHD_ConnectionNotificationCode code) {
    auto* self = static_cast<Impl*>(cls);
    std::lock_guard lock(self->mu);
    if (code == MHD_CONNECTION_NOTIFY_STARTED) {
      const MHD_ConnectionInfo* info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_CONNECTION_FD);
      if (!info) return;
      // The deadline counts from accept, so a client that connects and sends nothing is cut off
      // after readHeader.
      self->conns[c] = Conn{info->connect_fd, std::chrono::steady_clock::now() + self->options.readHeader};
    } else {
      self->conns.erase(c);
    }
  }

  // Runs when the request line arrives, before access. Its return value becomes the per-request
  // pointer that access and completed receive.
  static void* uriLog(void* cls, const char* uri, MHD_Connection* c) {
    auto* self = static_cast<Impl*>(cls);
    // The first request of a connection keeps the deadline counted from accept.
    self->setDeadline(c, true);
    auto* st = new RequestState;
    st->uri = uri ? uri : "";
    return st;
  }

  // Deleting the state also destroys its Upload, closing temporary files.
  static void completed(void*, MHD_Connection*, void** conCls, MHD_RequestTerminationCode) {
    delete static_cast<RequestState*>(*conCls);
    *conCls = nullptr;
  }

  // Prefers an open file, whose descriptor passes to the response; then a reader callback;
  // otherwise the body string is copied. The local handle is destroyed right after queueing, since
  // the queued response is held by the connection.
  static MHD_Result queue(MHD_Connection* c, RequestState* st) {
    st->answered = true;
    Response& r = st->resp;
    MHD_Response* m = nullptr;
    if (r.file) {
      int fd = r.file.release();
      m = MHD_create_response_from_fd_at_offset64(r.size, fd, r.fileOffset);
      if (!m) ::close(fd);
    } else if (r.reader) {
      // Heap-allocated so the response can own it; the free callback deletes it, and it is deleted
      // here only if creation failed.
      auto* fn = new std::function<long(std::uint64_t, char*, std::size_t)>(std::move(r.reader));
      m = MHD_create_response_from_callback(
          r.size, 64 * 1024,
          [](void* cls, uint64_t pos, char* buf, size_t max) -> ssize_t {
            long n = (*static_cast<std::function<long(std::uint64_t, char*, std::size_t)>*>(cls))(pos, buf, max);
            // A result of 0 or less ends the response with an error; with the size given, only
            // positions below r.size are asked for.
            return n > 0 ? n : MHD_CONTENT_READER_END_WITH_ERROR;
          },
          fn, [](void* cls) { delete static_cast<std::function<long(std::uint64_t, char*, std::size_t)>*>(cls); });
      if (!m) delete fn;
    } else {
      m = MHD_create_response_from_buffer(r.body.size(), r.body.data(), MHD_RESPMEM_MUST_COPY);
    }
    if (!m) return MHD_NO;
    for (const auto& [k, v] : r.headers()) MHD_add_response_header(m, k.c_str(), v.c_str());
    MHD_Result ok = MHD_queue_response(c, static_cast<unsigned>(r.status), m);
    MHD_destroy_response(m);
    return ok;
  }

  // Runs the upload's answer; the upload stays until the request completes (it owns temporary files).
  static void finish(RequestState* st) {
    // ready is set first so body data that arrives later is dropped rather than fed.
    st->ready = true;
    if (st->upload) st->upload->finish(st->req, st->resp);
  }

  // libmicrohttpd calls this repeatedly per request: once when headers are complete, once per body
  // chunk with *dataSize > 0, and a last time with 0. Each chunk call sets *dataSize to 0 to mark
  // it consumed.
  static MHD_Result access(void* cls, MHD_Connection* c, const char* url, const char* method, const char*,
                           const char* data, size_t* dataSize, void** conCls) {
    auto* self = static_cast<Impl*>(cls);
    auto* st = static_cast<RequestState*>(*conCls);
    // Covers a request that reaches access without a state from uriLog.
    if (!st) {
      st = new RequestState;
      st->uri = url ? url : "";
      *conCls = st;
    }
    if (!st->started) {
      st->started = true;
      self->clearDeadline(c);
      Request& req = st->req;
      req.connection = c;
      req.method = method ? method : "";
      req.target = st->uri;
      std::string_view target = req.target;
      std::size_t q = target.find('?');
      // Only the part before '?' is decoded, and '+' stays as is. A bad escape gets a 400 without
      // calling the entry.
      if (!unescape(target.substr(0, q), false, req.path)) {
        plainError(st->resp, 400, "400 Bad Request");
        st->ready = true;
      } else {
        // Query parse errors are ignored, and the good pairs are kept.
        if (q != std::string_view::npos) parseQuery(target.substr(q + 1), req.query);
        st->upload = self->entry(req, st->resp);
        if (st->upload && st->upload->wantsBody()) return MHD_YES;
        if (!st->upload)
          st->ready = true;
        else
          finish(st);
      }
      // Without a body the answer goes out on the next call, so the connection can stay alive. A body
      // that is not wanted is read and dropped first: closing on unread data resets the connection,
      // and the answer can be lost with it. Only a client that waits for "100 Continue", or a body
      // too large to drop, is answered at once, and the connection then closes.
      const std::string length = req.header("Content-Length");
      // No Transfer-Encoding and no or zero Content-Length means no body, so the final call queues
      // the response.
      if (!req.hasHeader("Transfer-Encoding") && (length.empty() || length == "0")) return MHD_YES;
      std::uint64_t declared = 0;
      if (equalFold(req.header("Expect"), "100-continue") ||
          (parseUint(length, declared) && declared > self->options.dropLimit))
        return queue(c, st);
      return MHD_YES;
    }
    if (st->answered) {
      *dataSize = 0;
      return MHD_YES;
    }
    if (*dataSize > 0) {
      std::size_t n = *dataSize;
      *dataSize = 0;
      if (st->ready) {
        // libmicrohttpd cannot answer in the middle of a body: the rest is read and dropped, up to a
        // bound past which the connection is simply closed.
        st->dropped += n;
        // With dropLimit 1 MiB, a 3 MiB body after an early answer is cut once the dropped bytes
        // pass 1 MiB.
        return st->dropped > self->options.dropLimit ? MHD_NO : MHD_YES;
      }
      // A rejected chunk ends the form at once, and because finish sets ready, the remaining
      // chunks take the drop branch.
      if (!st->upload->feed(std::string_view(data, n))) finish(st);
      return MHD_YES;
    }
    // At the end of the body, finish the upload unless already done, then send.
    if (!st->ready) finish(st);
    return queue(c, st);
  }
};

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() {
  stop();
}

// Serves on an already-listening socket. On success the daemon takes the listener, released from
// the Fd, and the watchdog starts.
Result<std::unique_ptr<Server>> Server::start(Fd listener, Entry entry, ServerOptions options) {
  auto impl = std::make_unique<Impl>();
  impl->entry = std::move(entry);
  impl->options = options;
  Impl* p = impl.get();
  // A thread per connection, so idle keep-alive connections never hold up new ones.
  impl->daemon =
      MHD_start_daemon(MHD_USE_THREAD_PER_CONNECTION | MHD_USE_POLL_INTERNAL_THREAD | MHD_USE_ITC, 0, nullptr, nullptr,
                       &Impl::access, p, MHD_OPTION_LISTEN_SOCKET, listener.get(), MHD_OPTION_CONNECTION_TIMEOUT,
                       static_cast<unsigned>(options.idle.count()), MHD_OPTION_URI_LOG_CALLBACK, &Impl::uriLog, p,
                       MHD_OPTION_NOTIFY_COMPLETED, &Impl::completed, p, MHD_OPTION_NOTIFY_CONNECTION,
                       &Impl::notifyConnection, p, MHD_OPTION_END);
  if (!impl->daemon) return fail("启动 HTTP 服务失败");
  listener.release();
  // Starts after the daemon, so deadlines recorded before this are enforced only once it runs.
  impl->watchdog = std::thread([p] { p->watch(); });
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

// Joins the watchdog first. MHD_quiesce_daemon hands back the listening socket, which is closed
// here after the daemon stops.
void Server::stop() {
  if (!impl_ || impl_->stopped) return;
  impl_->stopped = true;
  {
    std::lock_guard lock(impl_->mu);
    impl_->stopping = true;
  }
  impl_->cv.notify_all();
  impl_->watchdog.join();
  MHD_socket listen = MHD_quiesce_daemon(impl_->daemon);
  MHD_stop_daemon(impl_->daemon);
  if (listen != MHD_INVALID_SOCKET) ::close(listen);
}

}  // namespace threadle::web
