// The HTTP/1.1 server: GNU libmicrohttpd serving a loopback listener (listenLoopback) to an Entry.
//
// Threads: a few network threads serve every connection's traffic, so idle connections cost no
// thread; the entry, handlers and upload answers run on a small pool of their own while their
// connection waits, so they run concurrently and may block (a slow one holds up only its own
// connection, as long as fewer are slow than the pool has threads). A watchdog thread cuts
// connections whose headers are late.
#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/net.h"
#include "base/result.h"
#include "web/router.h"

namespace threadle::web {

struct ServerOptions {
  // The time a request has for its headers: the first from accept, every later one on a kept-alive
  // connection from its first byte.
  std::chrono::seconds readHeader{8};
  std::chrono::seconds idle{50};  // a connection that does nothing for this long is closed
  // A refused body is read and dropped before the answer (closing on unread data can lose it), up to
  // this many bytes; past it the connection is closed. A declared body longer than this, or one the
  // client holds back for "100 Continue", is answered at once instead.
  std::uint64_t dropLimit = 64ull << 20;
  // Asked with the listener's and the client's address as each connection is accepted; a connection
  // it does not allow, or that it cannot say about, is closed before anything of it is read.
  std::function<Result<bool>(const Endpoint& local, const Endpoint& remote)> allowPeer = peerIsCurrentUser;
};

// Before the entry runs, the server answers 400 itself to a target whose path does not decode or
// holds a control byte, and to a request with more than one Host header; a handler that throws gets
// 500.
class Server {
 public:
  // Serves on the listener (which it takes over) until stop. Raises the process's open-file limit
  // (raiseOpenFileLimit) and admits as many connections as that leaves room for. Fails with
  // "启动 HTTP 服务失败" when libmicrohttpd does not start, or with getsockname's error when the
  // listener has no address; the listener is then closed.
  static Result<std::unique_ptr<Server>> start(Socket listener, Entry entry, ServerOptions options = {});
  ~Server();
  // Closes the listener and every open connection at once; requests in flight are cut. Returns once
  // handlers still running have returned.
  void stop();

  struct Impl;

 private:
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace threadle::web
