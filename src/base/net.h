// Loopback TCP: the workstation's listener, and who holds the other end of
// a connection. The workstation serves only the OS user who started it, and the engine's API key
// goes only to a listener of that user; the kernel knows the owner of every local socket, so the
// answer never depends on what the peer says about itself.
#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace threadle {

// One end of an IPv4 TCP connection: dotted address and port.
struct Endpoint {
  std::string ip;
  int port = 0;
  std::string text() const { return ip + ":" + std::to_string(port); }
};

// An owned socket, closed on destruction.
class Socket {
 public:
  using Native = std::intptr_t;  // int on POSIX, SOCKET on Windows
  static constexpr Native kNone = -1;
  Socket() = default;
  explicit Socket(Native s) : s_(s) {}
  ~Socket();
  Socket(Socket&& o) noexcept : s_(o.release()) {}
  Socket& operator=(Socket&& o) noexcept;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  explicit operator bool() const { return s_ != kNone; }
  Native native() const { return s_; }
  Native release() {
    Native s = s_;
    s_ = kNone;
    return s;
  }

  // Blocking send of all of data; false when the connection failed.
  bool sendAll(std::string_view data) const;
  // Up to n bytes; 0 at the end of the stream, nullopt on an error.
  std::optional<std::size_t> receive(char* buf, std::size_t n) const;
  // Ends the connection in both directions at once; another thread blocked on it returns.
  void shutdown() const;

 private:
  Native s_ = kNone;
};

// A listener on 127.0.0.1:port (0 lets the system choose). Errors read "listen tcp 127.0.0.1:<port>: ...".
Result<Socket> listenLoopback(int port);
// The address a socket is bound to (a listener's own).
Result<Endpoint> localEndpoint(Socket::Native s);
// An address as the sockets API hands it over (a sockaddr of len bytes); nullopt unless IPv4.
std::optional<Endpoint> endpointOf(const void* address, std::size_t len);

// Whether the socket at the far end of the loopback connection local <-> remote (as seen from this
// process) belongs to the OS user running this process. A connection the far side has not accepted
// yet counts as its listener's. Error when the platform cannot say (no such connection any more, or
// no way to ask); callers refuse on an error.
Result<bool> peerIsCurrentUser(const Endpoint& local, const Endpoint& remote);

// Who holds a listener that takes connections to 127.0.0.1:port (one bound there or to every
// address): nobody, the OS user running this process, or another user. Error when the platform
// cannot say.
enum class PortHolder { Nobody, ThisUser, OtherUser };
Result<PortHolder> loopbackPortHolder(int port);
// What the user is told when another user holds a port the program needs.
inline std::string heldByOtherMessage(int port) {
  return "端口已被其他用户占用：" + std::to_string(port);
}

// How many bytes the kernel has received so far on a connected socket, whether or not anyone has
// read them yet; nullopt when it cannot say.
std::optional<std::uint64_t> bytesReceived(Socket::Native s);

// Ends a connection the caller does not own (one a library holds) in both directions at once, as
// Socket::shutdown does; the library sees the end and closes it.
void shutdownSocket(Socket::Native s);
// Whether the far end of a connection has closed or reset it, seen without reading or waiting: for
// a connection whose peer sends nothing more (a stream of events), found before the next write.
bool peerClosed(Socket::Native s);

}  // namespace threadle
