#include "web/mhd_server.h"

#include <microhttpd.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "base/system.h"
#include "web/text.h"
#include "web/url.h"

namespace threadle::web {

namespace {

// Network threads only move bytes, parse and feed uploads; handlers run on the handler threads.
constexpr unsigned kNetworkThreads = 2;
constexpr unsigned kHandlerThreads = 8;
// Descriptors kept free for what handlers open (files, uploads, git, the engine's client).
constexpr std::uint64_t kReservedFiles = 256;
// Far more than one user's browser opens, and a bound on what idle connections can hold.
constexpr std::uint64_t kMaxConnections = 8192;
constexpr auto kWatchPeriod = std::chrono::milliseconds(250);
// How often a stream's client is looked for: a suspended connection is not polled by libmicrohttpd,
// so one that left would otherwise hold its place until the next push.
constexpr int kStreamCheckRounds = 4;

MHD_Result copyHeader(void* cls, MHD_ValueKind, const char* key, const char* value) {
  static_cast<Request*>(cls)->headers.emplace_back(key ? key : "", value ? value : "");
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
    Socket::Native socket = Socket::kNone;  // libmicrohttpd's
    std::optional<std::chrono::steady_clock::time_point> deadline;
    // Between requests: the bytes received when the last one ended. The next request's deadline
    // starts with its first byte, which MHD does not report.
    std::optional<std::uint64_t> idleSince;
    std::weak_ptr<StreamBody> stream;  // while the answer is an endless stream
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
  std::set<std::shared_ptr<StreamBody>> streams;  // answered with a stream and not yet done
  std::deque<Job> jobs;
  std::thread watchdog;
  std::vector<std::thread> handlers;

  void watch() {
    std::unique_lock lock(mu);
    for (int round = 1; !stopping; ++round) {
      watchWake.wait_for(lock, kWatchPeriod);
      auto now = std::chrono::steady_clock::now();
      std::vector<std::shared_ptr<StreamBody>> left;
      for (auto& [c, conn] : conns) {
        if (round % kStreamCheckRounds == 0)
          if (auto stream = conn.stream.lock(); stream && peerClosed(conn.socket)) {
            // ending the stream resumes the connection, and the shut socket ends it
            shutdownSocket(conn.socket);
            conn.stream.reset();
            left.push_back(std::move(stream));
          }
        if (conn.idleSince) {
          auto got = bytesReceived(conn.socket);
          if (got && *got == *conn.idleSince) continue;
          conn.idleSince.reset();
          conn.deadline = now + options.readHeader;
        }
        if (conn.deadline && *conn.deadline <= now) {
          // MHD sees the socket end and closes the connection; the entry leaves the map (under mu)
          // before MHD closes the descriptor.
          shutdownSocket(conn.socket);
          conn.deadline.reset();
        }
      }
      if (left.empty()) continue;
      lock.unlock();
      for (const auto& stream : left) stream->close();
      lock.lock();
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
    auto remote = endpointOf(addr, static_cast<std::size_t>(len));
    if (!remote) return MHD_NO;
    auto allowed = self->options.allowPeer(self->local, *remote);
    return allowed && *allowed ? MHD_YES : MHD_NO;
  }

  static void notifyConnection(void* cls, MHD_Connection* c, void**, MHD_ConnectionNotificationCode code) {
    auto* self = static_cast<Impl*>(cls);
    std::lock_guard lock(self->mu);
    if (code == MHD_CONNECTION_NOTIFY_STARTED) {
      const MHD_ConnectionInfo* info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_CONNECTION_FD);
      if (!info) return;
      self->conns[c] = Conn{static_cast<Socket::Native>(info->connect_fd),
                            std::chrono::steady_clock::now() + self->options.readHeader,
                            {},
                            {}};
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
      auto got = bytesReceived(it->second.socket);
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

  // An endless body: the connection is suspended whenever nothing is queued and resumed by the
  // stream's next push, so a quiet stream holds no thread.
  struct StreamLink {
    Impl* impl;
    std::shared_ptr<StreamBody> stream;
    MHD_Connection* connection;
  };

  MHD_Response* streamResponse(MHD_Connection* c, std::shared_ptr<StreamBody> stream) {
    stream->onWake([c] { MHD_resume_connection(c); });
    auto* link = new StreamLink{this, stream, c};
    MHD_Response* m = MHD_create_response_from_callback(
        MHD_SIZE_UNKNOWN, 16 * 1024,
        [](void* cls, uint64_t, char* buf, size_t max) -> ssize_t {
          auto* l = static_cast<StreamLink*>(cls);
          long n = l->stream->pull(buf, max, [l] { MHD_suspend_connection(l->connection); });
          return n < 0 ? MHD_CONTENT_READER_END_OF_STREAM : n;
        },
        link,
        [](void* cls) {
          auto* l = static_cast<StreamLink*>(cls);
          l->stream->gone();
          {
            std::lock_guard lock(l->impl->mu);
            l->impl->streams.erase(l->stream);
          }
          delete l;
        });
    if (!m) {
      stream->gone();
      delete link;
      return nullptr;
    }
    std::lock_guard lock(mu);
    // Past stop's round of closing, a stream must end rather than ever wait.
    if (stopping) {
      stream->close();
    } else {
      if (auto it = conns.find(c); it != conns.end()) it->second.stream = stream;
      streams.insert(std::move(stream));
    }
    return m;
  }

  MHD_Result queue(MHD_Connection* c, RequestState* st) {
    st->answered = true;
    Response& r = st->resp;
    // Where files have no C descriptor for the library, the file is streamed through a reader.
    if (r.file && r.file.libraryFd() < 0) {
      auto file = std::make_shared<File>(std::move(r.file));
      r.reader = [file, offset = r.fileOffset](std::uint64_t pos, char* buf, std::size_t max) -> long {
        auto n = file->readAt(offset + pos, buf, max);
        return n && *n > 0 ? static_cast<long>(*n) : -1;
      };
    }
    MHD_Response* m = nullptr;
    if (r.stream) {
      m = streamResponse(c, std::move(r.stream));
    } else if (r.file) {
      // sent with sendfile; the library closes the descriptor with the response
      m = MHD_create_response_from_fd_at_offset64(r.size, r.file.libraryFd(), r.fileOffset);
      if (m) handOverLibraryFd(r.file);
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
    req.method = method ? method : "";
    req.target = st->uri;
    MHD_get_connection_values(c, MHD_HEADER_KIND, &copyHeader, &req);
    if (!decodeTarget(req)) {
      plainError(st->resp, 400, "400 Bad Request");
      st->ready = true;
      return entered(c, st);
    }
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
    return self->queue(c, st);
  }
};

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() {
  stop();
}

Result<std::unique_ptr<Server>> Server::start(Socket listener, Entry entry, ServerOptions options) {
  auto impl = std::make_unique<Impl>();
  impl->entry = std::move(entry);
  impl->options = std::move(options);
  auto local = localEndpoint(listener.native());
  if (!local) return std::move(local).error();
  impl->local = std::move(*local);

  const std::uint64_t files = raiseOpenFileLimit();
  const auto connections = static_cast<unsigned>(
      std::clamp<std::uint64_t>(files > 2 * kReservedFiles ? files - kReservedFiles : files / 2, 16, kMaxConnections));
  Impl* p = impl.get();
  impl->daemon =
      MHD_start_daemon(MHD_USE_AUTO_INTERNAL_THREAD | MHD_ALLOW_SUSPEND_RESUME, 0, &Impl::acceptPolicy, p,
                       &Impl::access, p, MHD_OPTION_LISTEN_SOCKET, static_cast<MHD_socket>(listener.native()),
                       MHD_OPTION_THREAD_POOL_SIZE, kNetworkThreads, MHD_OPTION_CONNECTION_LIMIT, connections,
                       MHD_OPTION_CONNECTION_TIMEOUT, static_cast<unsigned>(impl->options.idle.count()),
                       MHD_OPTION_URI_LOG_CALLBACK, &Impl::uriLog, p, MHD_OPTION_NOTIFY_COMPLETED, &Impl::completed, p,
                       MHD_OPTION_NOTIFY_CONNECTION, &Impl::notifyConnection, p, MHD_OPTION_END);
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
  std::vector<std::shared_ptr<StreamBody>> streams;
  {
    std::lock_guard lock(impl_->mu);
    impl_->stopping = true;
    pending.swap(impl_->jobs);
    for (auto& [c, conn] : impl_->conns) shutdownSocket(conn.socket);
    streams.assign(impl_->streams.begin(), impl_->streams.end());
  }
  // Ended streams are never suspended again, and a waiting one is resumed now.
  for (const auto& s : streams) s->close();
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
  // The quiesced listener is ours again.
  if (listen != MHD_INVALID_SOCKET) Socket closed(static_cast<Socket::Native>(listen));
}

}  // namespace threadle::web
