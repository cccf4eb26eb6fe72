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
#include <deque>
#include <mutex>
#include <thread>

#include "base/process.h"
#include "base/random.h"
#include "base/system.h"
#include "web/http.h"
#include "web/text.h"
#include "web/url.h"

namespace threadle::web {

// ---- request and response ----

std::string Request::header(std::string_view name) const {
  if (!connection) return "";
  const char* v = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, std::string(name).c_str());
  return v ? std::string(trimOWS(v)) : "";
}

bool Request::hasHeader(std::string_view name) const {
  return connection && MHD_lookup_connection_value(connection, MHD_HEADER_KIND, std::string(name).c_str());
}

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

std::optional<std::string> Response::get(std::string_view name) const {
  for (const auto& h : headers_)
    if (equalFold(h.first, name)) return h.second;
  return std::nullopt;
}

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
  routes_.push_back(Route{std::move(method), std::move(path), match, std::move(h), nullptr});
}

void Router::handleUpload(std::string method, std::string path, Match match, UploadHandler h) {
  routes_.push_back(Route{std::move(method), std::move(path), match, nullptr, std::move(h)});
}

std::unique_ptr<Upload> Router::dispatch(Request& req, Response& resp) const {
  std::vector<std::string> allowed;
  for (const auto& r : routes_) {
    bool pathMatches = r.match == Match::Exact ? req.path == r.path : req.path.starts_with(r.path);
    if (!pathMatches) continue;
    bool methodMatches = req.method == r.method || (r.method == "GET" && req.method == "HEAD");
    if (methodMatches) {
      if (r.upload) return r.upload(req, resp);
      r.plain(req, resp);
      return nullptr;
    }
    allowed.push_back(r.method);
    if (r.method == "GET") allowed.push_back("HEAD");
  }
  if (allowed.empty()) {
    plainError(resp, 404, "404 page not found");
    return nullptr;
  }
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

class FormUpload : public Upload {
 public:
  FormUpload(Request& req, FormLimits limits, FormDone done) : limits_(limits), done_(std::move(done)) {
    std::string type = req.header("Content-Type");
    multipart_ = type.starts_with("multipart/");
    std::string media = lower(trimOWS(std::string_view(type).substr(0, type.find(';'))));
    urlencoded_ = !multipart_ && media == "application/x-www-form-urlencoded";
    std::uint64_t declared;
    if (parseUint(req.header("Content-Length"), declared) && declared > limits_.maxBody) failed_ = true;
    if (multipart_ && !failed_) {
      pp_ = MHD_create_post_processor(req.connection, 64 * 1024, &FormUpload::iterate, this);
      if (!pp_) failed_ = true;
    }
    if (pp_) {
      // The boundary exactly as the post processor takes it: the rest of the header after
      // "boundary=", without enclosing quotes.
      std::string_view raw = MHD_lookup_connection_value(req.connection, MHD_HEADER_KIND, "Content-Type");
      std::string_view b = raw.substr(raw.find("boundary=", std::string_view("multipart/form-data").size()) + 9);
      if (b.size() >= 2 && b.front() == '"' && b.back() == '"') b = b.substr(1, b.size() - 2);
      delimiter_ = "\r\n--" + std::string(b);
    }
  }
  ~FormUpload() override {
    if (pp_) MHD_destroy_post_processor(pp_);
  }

  bool wantsBody() const override { return !failed_ && (multipart_ || urlencoded_); }

  bool feed(std::string_view chunk) override {
    if (failed_) return false;
    received_ += chunk.size();
    if (received_ > limits_.maxBody) {
      failed_ = true;
      return false;
    }
    if (multipart_) {
      if (!postMultipart(chunk)) failed_ = true;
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
      if (pp_ && MHD_destroy_post_processor(pp_) != MHD_YES) failed_ = true;
      pp_ = nullptr;
      if (!failed_) failed_ = !flushFiles();
      if (failed_) status = FormStatus::BadMultipart;
    } else if (urlencoded_) {
      if (failed_ || !parseQuery(raw_, form_.values)) status = FormStatus::BadUrlencoded;
    }
    if (status != FormStatus::Ok) form_ = Form{};
    done_(req, resp, status, form_);
  }

 private:
  struct Part {
    std::string key;
    std::uint64_t delimiters = 0;  // how many part delimiters came before it
    bool file = false;
    bool keep = false;
    std::size_t valueIndex = 0;
    std::uint64_t bytes = 0;
  };
  struct Pending {
    std::string memory;  // content while it fits in the memory budget
    bool spilled = false;
  };

  static MHD_Result iterate(void* cls, MHD_ValueKind, const char* key, const char* filename, const char*, const char*,
                            const char* data, uint64_t off, size_t size) {
    auto* self = static_cast<FormUpload*>(cls);
    return self->take(key ? key : "", filename, std::string_view(data ? data : "", size), off) ? MHD_YES : MHD_NO;
  }

  // Hands the body to the post processor in pieces that end at each part delimiter. Its calls do not
  // say which part they belong to: an empty part and the first call of a non-empty one both come
  // with offset 0 and may carry nothing, so only the delimiters seen tell one part from the next.
  bool postMultipart(std::string_view chunk) {
    std::size_t from = 0;
    for (std::size_t i = 0; i < chunk.size(); i++) {
      if (matched_ == 0) {
        i = chunk.find('\r', i);
        if (i == std::string_view::npos) break;
      }
      // The delimiter holds a CR only in front, so a mismatch can only restart at this byte.
      if (chunk[i] != delimiter_[matched_]) {
        matched_ = chunk[i] == '\r' ? 1 : 0;
        continue;
      }
      if (++matched_ < delimiter_.size()) continue;
      if (MHD_post_process(pp_, chunk.data() + from, i + 1 - from) != MHD_YES) return false;
      from = i + 1;
      matched_ = 0;
      delimiters_++;
    }
    return from == chunk.size() || MHD_post_process(pp_, chunk.data() + from, chunk.size() - from) == MHD_YES;
  }

  bool take(std::string_view key, const char* filename, std::string_view data, std::uint64_t off) {
    // Parts nested in a multipart/mixed part share one count of delimiters; each of them starts
    // again at offset 0 with content.
    if (!started_ || delimiters_ != part_.delimiters || (off == 0 && (key != part_.key || part_.bytes > 0))) {
      started_ = true;
      part_ = Part{std::string(key), delimiters_};
      // A file input left empty comes as a part with an empty file name: a plain value.
      part_.file = filename && *filename;
      if (part_.file) {
        part_.keep = !form_.files.contains(part_.key);
        if (part_.keep) {
          form_.files[part_.key].filename = filename;
          pending_[part_.key] = Pending{};
        }
      } else {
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
    if (!p.spilled && memoryUsed_ + data.size() <= limits_.maxFileMemory) {
      p.memory.append(data);
      memoryUsed_ += data.size();
      return true;
    }
    if (!p.spilled) {
      auto tmp = tempFile();
      if (!tmp) return false;
      f.fd = std::move(*tmp);
      if (!writeAll(f.fd.get(), p.memory.data(), p.memory.size())) return false;
      memoryUsed_ -= p.memory.size();
      p.memory = std::string();
      p.spilled = true;
    }
    return writeAll(f.fd.get(), data.data(), data.size());
  }

  // Gives every kept file a descriptor at offset 0; small ones become memory files.
  bool flushFiles() {
    for (auto& [key, f] : form_.files) {
      Pending& p = pending_[key];
      if (!p.spilled) {
        int fd = memfd_create("form-file", MFD_CLOEXEC);
        if (fd < 0) return false;
        f.fd = Fd(fd);
        if (!writeAll(fd, p.memory.data(), p.memory.size())) return false;
      }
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
  std::string delimiter_;  // CR LF "--" and the boundary
  std::size_t matched_ = 0;
  std::uint64_t delimiters_ = 0;
  std::string raw_;
  Form form_;
  Part part_;
  std::map<std::string, Pending> pending_;
};

}  // namespace

std::unique_ptr<Upload> readForm(Request& req, FormLimits limits, FormDone done) {
  return std::make_unique<FormUpload>(req, limits, std::move(done));
}

// ---- content with ranges ----

namespace {

struct ByteRange {
  std::uint64_t start = 0, length = 0;
};

constexpr std::size_t kMaxRanges = 64;

enum class RangeResult { None, Ok, Invalid, NoOverlap };

RangeResult parseRanges(std::string_view s, std::uint64_t size, std::vector<ByteRange>& out) {
  if (s.empty()) return RangeResult::None;
  constexpr std::string_view prefix = "bytes=";
  if (!s.starts_with(prefix)) return RangeResult::Invalid;
  s.remove_prefix(prefix.size());
  bool noOverlap = false;
  while (true) {
    std::size_t comma = s.find(',');
    std::string_view ra = trimOWS(s.substr(0, comma));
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
            r.length = std::min(y, size - 1) - x + 1;
          }
          out.push_back(r);
        }
      }
    }
    if (comma == std::string_view::npos) break;
    s.remove_prefix(comma + 1);
  }
  if (out.empty() && noOverlap) return RangeResult::NoOverlap;
  return out.empty() ? RangeResult::None : RangeResult::Ok;
}

std::chrono::system_clock::time_point truncSeconds(std::chrono::system_clock::time_point t) {
  return std::chrono::floor<std::chrono::seconds>(t);
}

// The shared source of one response's bytes.
struct Source {
  Fd file;
  std::string_view memory;
  long read(std::uint64_t pos, char* buf, std::size_t n) const {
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

void serveContent(Request& req, Response& resp, Content content) {
  const std::uint64_t size = content.size;
  resp.set("Accept-Ranges", "bytes");
  std::optional<std::chrono::system_clock::time_point> mod;
  if (content.modified && content.modified->time_since_epoch().count() != 0) mod = truncSeconds(*content.modified);
  if (mod) resp.set("Last-Modified", httpDate(*mod));

  const bool getOrHead = req.method == "GET" || req.method == "HEAD";
  if (mod) {
    if (auto t = parseHttpDate(req.header("If-Unmodified-Since")); t && *mod > *t) {
      resp.status = 412;
      resp.body.clear();
      return;
    }
    if (getOrHead && !req.hasHeader("If-None-Match")) {
      if (auto t = parseHttpDate(req.header("If-Modified-Since")); t && *mod <= *t) {
        resp.remove("Content-Type");
        resp.status = 304;
        resp.body.clear();
        // A 304 sends no body; the length it states can only be the one a 200 would have sent, since
        // the server always states one (a 0 would misstate the file). The reader is never asked.
        resp.size = size;
        resp.reader = [](std::uint64_t, char*, std::size_t) -> long { return -1; };
        return;
      }
    }
  }

  std::string range = req.header("Range");
  if (!range.empty() && req.hasHeader("If-Range")) {
    // Without entity tags only a date that equals the modification time keeps the range.
    auto t = parseHttpDate(req.header("If-Range"));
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
  for (const auto& r : ranges) sum += r.length;
  // More bytes than the whole, or a swarm of pieces, is not a resume: send it all instead.
  if (sum > size || ranges.size() > kMaxRanges) ranges.clear();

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
  auto pieces = std::make_shared<std::vector<Piece>>();
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < ranges.size(); i++) {
    const auto& r = ranges[i];
    std::string head = (i ? "\r\n--" : "--") + boundary + "\r\nContent-Range: bytes " + std::to_string(r.start) + "-" +
                       std::to_string(r.start + r.length - 1) + "/" + std::to_string(size) +
                       "\r\nContent-Type: " + partType + "\r\n\r\n";
    total += head.size() + r.length;
    pieces->push_back(Piece{std::move(head)});
    pieces->push_back(Piece{"", r.start, r.length});
  }
  std::string tail = "\r\n--" + boundary + "--\r\n";
  total += tail.size();
  pieces->push_back(Piece{std::move(tail)});
  resp.set("Content-Type", "multipart/byteranges; boundary=" + boundary);

  auto source = std::make_shared<Source>(Source{std::move(content.file), content.memory});
  resp.size = total;
  resp.reader = [pieces, source](std::uint64_t pos, char* buf, std::size_t max) -> long {
    std::uint64_t at = 0;
    for (const auto& p : *pieces) {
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
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (port < 0 || port > 65535) return fail(where + ": invalid port");
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return errnoError(where, errno);
  if (::listen(fd.get(), SOMAXCONN) != 0) return errnoError(where, errno);
  return fd;
}

Result<std::string> localAddress(int fd) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return errnoError("getsockname", errno);
  char host[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &addr.sin_addr, host, sizeof host);
  return std::string(host) + ":" + std::to_string(ntohs(addr.sin_port));
}

// ---- server ----

namespace {

// Network threads only move bytes, parse and feed uploads; handlers run on the handler threads.
constexpr unsigned kNetworkThreads = 2;
constexpr unsigned kHandlerThreads = 8;
// Descriptors kept free for what handlers open (files, uploads, git, the engine's client).
constexpr std::uint64_t kReservedFiles = 256;
// Far more than one user's browser opens, and a bound on what idle connections can hold.
constexpr std::uint64_t kMaxConnections = 8192;
constexpr auto kWatchPeriod = std::chrono::milliseconds(250);

bool hasControlByte(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

MHD_Result countHost(void* cls, MHD_ValueKind, const char* key, const char*) {
  if (key && equalFold(key, "Host")) ++*static_cast<int*>(cls);
  return MHD_YES;
}

}  // namespace

struct Server::Impl {
  Entry entry;
  ServerOptions options;
  Endpoint local;
  MHD_Daemon* daemon = nullptr;
  bool stopped = false;

  // Open connections and their header deadlines, for the watchdog that enforces readHeader.
  struct Conn {
    int fd = -1;
    std::optional<std::chrono::steady_clock::time_point> deadline;
    // Between requests: the bytes received when the last one ended. The next request's deadline
    // starts with its first byte, which MHD does not report.
    std::optional<std::uint64_t> idleSince;
  };

  struct RequestState {
    std::string uri;
    bool started = false;   // the headers are in and the entry was handed out
    bool entered = false;   // the entry has run
    bool refused = false;   // the upload wants no more of the body
    bool ready = false;     // the answer is complete
    bool answered = false;  // and queued
    bool aborted = false;   // the server stopped before the handler ran
    std::uint64_t dropped = 0;
    Request req;
    Response resp;
    std::unique_ptr<Upload> upload;
  };

  // Work for the handler threads; the connection is suspended until it is done.
  struct Job {
    MHD_Connection* connection;
    RequestState* st;
    enum class Kind { Entry, Finish } kind;
  };

  std::mutex mu;
  std::condition_variable watchWake, workWake;
  bool stopping = false;
  std::map<MHD_Connection*, Conn> conns;
  std::deque<Job> jobs;
  std::thread watchdog;
  std::vector<std::thread> handlers;

  void watch() {
    std::unique_lock lock(mu);
    while (!stopping) {
      watchWake.wait_for(lock, kWatchPeriod);
      auto now = std::chrono::steady_clock::now();
      for (auto& [c, conn] : conns) {
        if (conn.idleSince) {
          auto got = bytesReceived(conn.fd);
          if (got && *got == *conn.idleSince) continue;
          conn.idleSince.reset();
          conn.deadline = now + options.readHeader;
        }
        if (conn.deadline && *conn.deadline <= now) {
          // MHD sees the socket end and closes the connection; the entry leaves the map (under mu)
          // before MHD closes the descriptor.
          ::shutdown(conn.fd, SHUT_RDWR);
          conn.deadline.reset();
        }
      }
    }
  }

  void work() {
    std::unique_lock lock(mu);
    for (;;) {
      workWake.wait(lock, [&] { return stopping || !jobs.empty(); });
      if (jobs.empty()) return;
      Job job = jobs.front();
      jobs.pop_front();
      lock.unlock();
      run(job);
      MHD_resume_connection(job.connection);
      lock.lock();
    }
  }

  void run(const Job& job) {
    RequestState* st = job.st;
    try {
      if (job.kind == Job::Kind::Finish) {
        finish(st);
        return;
      }
      st->upload = entry(st->req, st->resp);
      if (!st->upload)
        st->ready = true;
      else if (!st->upload->wantsBody())
        finish(st);
    } catch (...) {
      st->upload.reset();
      plainError(st->resp, 500, "500 Internal Server Error");
      st->ready = true;
    }
  }

  // Suspends the connection while a handler thread does the job; false once the server is stopping.
  bool hand(MHD_Connection* c, RequestState* st, Job::Kind kind) {
    std::lock_guard lock(mu);
    if (stopping) return false;
    MHD_suspend_connection(c);
    jobs.push_back(Job{c, st, kind});
    workWake.notify_one();
    return true;
  }

  static MHD_Result acceptPolicy(void* cls, const sockaddr* addr, socklen_t len) {
    auto* self = static_cast<Impl*>(cls);
    if (!addr || addr->sa_family != AF_INET || len < static_cast<socklen_t>(sizeof(sockaddr_in))) return MHD_NO;
    const auto* in = reinterpret_cast<const sockaddr_in*>(addr);
    char ip[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &in->sin_addr, ip, sizeof ip);
    auto allowed = self->options.allowPeer(self->local, Endpoint{ip, ntohs(in->sin_port)});
    return allowed && *allowed ? MHD_YES : MHD_NO;
  }

  static void notifyConnection(void* cls, MHD_Connection* c, void**, MHD_ConnectionNotificationCode code) {
    auto* self = static_cast<Impl*>(cls);
    std::lock_guard lock(self->mu);
    if (code == MHD_CONNECTION_NOTIFY_STARTED) {
      const MHD_ConnectionInfo* info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_CONNECTION_FD);
      if (!info) return;
      self->conns[c] = Conn{info->connect_fd, std::chrono::steady_clock::now() + self->options.readHeader, {}};
    } else {
      self->conns.erase(c);
    }
  }

  static void* uriLog(void* cls, const char* uri, MHD_Connection* c) {
    auto* self = static_cast<Impl*>(cls);
    {
      std::lock_guard lock(self->mu);
      if (auto it = self->conns.find(c); it != self->conns.end()) {
        it->second.idleSince.reset();
        if (!it->second.deadline) it->second.deadline = std::chrono::steady_clock::now() + self->options.readHeader;
      }
    }
    auto* st = new RequestState;
    st->uri = uri ? uri : "";
    return st;
  }

  static void completed(void* cls, MHD_Connection* c, void** conCls, MHD_RequestTerminationCode) {
    auto* self = static_cast<Impl*>(cls);
    delete static_cast<RequestState*>(*conCls);
    *conCls = nullptr;
    std::lock_guard lock(self->mu);
    if (auto it = self->conns.find(c); it != self->conns.end()) {
      it->second.deadline.reset();
      // Without the count the next request's deadline starts now.
      auto got = bytesReceived(it->second.fd);
      if (got)
        it->second.idleSince = *got;
      else
        it->second.deadline = std::chrono::steady_clock::now() + self->options.readHeader;
    }
  }

  void headersIn(MHD_Connection* c) {
    std::lock_guard lock(mu);
    if (auto it = conns.find(c); it != conns.end()) it->second.deadline.reset();
  }

  static MHD_Result queue(MHD_Connection* c, RequestState* st) {
    st->answered = true;
    Response& r = st->resp;
    MHD_Response* m = nullptr;
    if (r.file) {
      int fd = r.file.release();
      m = MHD_create_response_from_fd_at_offset64(r.size, fd, r.fileOffset);
      if (!m) ::close(fd);
    } else if (r.reader) {
      auto* fn = new std::function<long(std::uint64_t, char*, std::size_t)>(std::move(r.reader));
      m = MHD_create_response_from_callback(
          r.size, 64 * 1024,
          [](void* cls, uint64_t pos, char* buf, size_t max) -> ssize_t {
            long n = (*static_cast<std::function<long(std::uint64_t, char*, std::size_t)>*>(cls))(pos, buf, max);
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
    st->ready = true;
    if (st->upload) st->upload->finish(st->req, st->resp);
  }

  // The headers are in: checks what the facade itself refuses, then hands the entry out.
  MHD_Result start(MHD_Connection* c, RequestState* st, const char* method) {
    st->started = true;
    headersIn(c);
    Request& req = st->req;
    req.connection = c;
    req.method = method ? method : "";
    req.target = st->uri;
    std::string_view target = req.target;
    std::size_t q = target.find('?');
    int hosts = 0;
    MHD_get_connection_values(c, MHD_HEADER_KIND, &countHost, &hosts);
    // Two Host headers leave the target ambiguous, and a control byte has no business in a path.
    if (!percentDecode(target.substr(0, q), false, req.path) || hasControlByte(req.path) || hosts > 1) {
      plainError(st->resp, 400, "400 Bad Request");
      st->ready = true;
      return entered(c, st);
    }
    if (q != std::string_view::npos) parseQuery(target.substr(q + 1), req.query);
    return hand(c, st, Job::Kind::Entry) ? MHD_YES : MHD_NO;
  }

  // The entry has run: either the body goes to the upload, or the answer waits for the body's end.
  MHD_Result entered(MHD_Connection* c, RequestState* st) {
    st->entered = true;
    if (!st->ready) return MHD_YES;
    // Without a body the answer goes out on the next call, so the connection can stay alive. A body
    // that is not wanted is read and dropped first: closing on unread data resets the connection,
    // and the answer can be lost with it. Only a client that waits for "100 Continue", or a body
    // too large to drop, is answered at once, and the connection then closes.
    const Request& req = st->req;
    const std::string length = req.header("Content-Length");
    if (!req.hasHeader("Transfer-Encoding") && (length.empty() || length == "0")) return MHD_YES;
    std::uint64_t declared = 0;
    if (equalFold(req.header("Expect"), "100-continue") ||
        (parseUint(length, declared) && declared > options.dropLimit))
      return queue(c, st);
    return MHD_YES;
  }

  static MHD_Result access(void* cls, MHD_Connection* c, const char* url, const char* method, const char*,
                           const char* data, size_t* dataSize, void** conCls) {
    auto* self = static_cast<Impl*>(cls);
    auto* st = static_cast<RequestState*>(*conCls);
    if (!st) {
      st = new RequestState;
      st->uri = url ? url : "";
      *conCls = st;
    }
    if (st->aborted) return MHD_NO;
    if (!st->started) return self->start(c, st, method);
    if (!st->entered) return self->entered(c, st);
    if (st->answered) {
      *dataSize = 0;
      return MHD_YES;
    }
    if (*dataSize > 0) {
      std::size_t n = *dataSize;
      *dataSize = 0;
      if (st->ready || st->refused) {
        // libmicrohttpd cannot answer in the middle of a body: the rest is read and dropped, up to a
        // bound past which the connection is simply closed.
        st->dropped += n;
        return st->dropped > self->options.dropLimit ? MHD_NO : MHD_YES;
      }
      if (!st->upload->feed(std::string_view(data, n))) st->refused = true;
      return MHD_YES;
    }
    if (!st->ready) return self->hand(c, st, Job::Kind::Finish) ? MHD_YES : MHD_NO;
    return queue(c, st);
  }
};

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() {
  stop();
}

Result<std::unique_ptr<Server>> Server::start(Fd listener, Entry entry, ServerOptions options) {
  auto impl = std::make_unique<Impl>();
  impl->entry = std::move(entry);
  impl->options = std::move(options);
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    return errnoError("getsockname", errno);
  char ip[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &addr.sin_addr, ip, sizeof ip);
  impl->local = Endpoint{ip, ntohs(addr.sin_port)};

  const std::uint64_t files = raiseOpenFileLimit();
  const auto connections = static_cast<unsigned>(
      std::clamp<std::uint64_t>(files > 2 * kReservedFiles ? files - kReservedFiles : files / 2, 16, kMaxConnections));
  Impl* p = impl.get();
  impl->daemon =
      MHD_start_daemon(MHD_USE_AUTO_INTERNAL_THREAD | MHD_ALLOW_SUSPEND_RESUME, 0, &Impl::acceptPolicy, p,
                       &Impl::access, p, MHD_OPTION_LISTEN_SOCKET, listener.get(), MHD_OPTION_THREAD_POOL_SIZE,
                       kNetworkThreads, MHD_OPTION_CONNECTION_LIMIT, connections, MHD_OPTION_CONNECTION_TIMEOUT,
                       static_cast<unsigned>(impl->options.idle.count()), MHD_OPTION_URI_LOG_CALLBACK, &Impl::uriLog, p,
                       MHD_OPTION_NOTIFY_COMPLETED, &Impl::completed, p, MHD_OPTION_NOTIFY_CONNECTION,
                       &Impl::notifyConnection, p, MHD_OPTION_END);
  if (!impl->daemon) return fail("启动 HTTP 服务失败");
  listener.release();
  impl->watchdog = std::thread([p] { p->watch(); });
  for (unsigned i = 0; i < kHandlerThreads; i++) impl->handlers.emplace_back([p] { p->work(); });
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

void Server::stop() {
  if (!impl_ || impl_->stopped) return;
  impl_->stopped = true;
  MHD_socket listen = MHD_quiesce_daemon(impl_->daemon);
  std::deque<Impl::Job> pending;
  {
    std::lock_guard lock(impl_->mu);
    impl_->stopping = true;
    pending.swap(impl_->jobs);
    for (auto& [c, conn] : impl_->conns) ::shutdown(conn.fd, SHUT_RDWR);
  }
  impl_->watchWake.notify_all();
  impl_->workWake.notify_all();
  // libmicrohttpd must not stop with a connection suspended: those whose handler never ran come
  // back to be closed, the rest come back as their handler returns.
  for (const auto& job : pending) {
    job.st->aborted = true;
    MHD_resume_connection(job.connection);
  }
  for (auto& t : impl_->handlers) t.join();
  impl_->watchdog.join();
  MHD_stop_daemon(impl_->daemon);
  if (listen != MHD_INVALID_SOCKET) ::close(listen);
}

}  // namespace threadle::web
