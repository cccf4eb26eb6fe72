/*
 * Gives the tests POSIX versions of loopback TCP helpers. These cover connecting over IPv4,
 * accepting, waiting for readable bytes with poll, and reading a socket's peer address. Sockets
 * are created with close-on-exec, and blocking calls are retried when a signal interrupts them.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include "base/errno_error.h"
#include "base/testing/net.h"

namespace threadle {

namespace {

int fdOf(Socket::Native s) {
  return static_cast<int>(s);
}

}  // namespace

Result<Endpoint> remoteEndpoint(Socket::Native s) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  if (::getpeername(fdOf(s), reinterpret_cast<sockaddr*>(&addr), &len) != 0) return errnoError("getpeername", errno);
  // The peer is read into an IPv4 address structure.
  return *endpointOf(&addr, sizeof addr);
}

Result<Socket> connectLoopback(const Endpoint& to) {
  std::string where = "dial tcp " + to.text();
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(to.port));
  // Only dotted IPv4 text is accepted, so a name such as "localhost" fails here.
  if (::inet_pton(AF_INET, to.ip.c_str(), &addr.sin_addr) != 1) return fail(where + ": not an IPv4 address");
  // Close-on-exec keeps the socket out of any program the test starts.
  Socket s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!s) return errnoError(where, errno);
  while (::connect(fdOf(s.native()), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    if (errno != EINTR) return errnoError(where, errno);
  return s;
}

Result<Socket> acceptConnection(const Socket& listener) {
  for (;;) {
    // ECONNABORTED means a connection was dropped before it was taken, so the loop waits for the
    // next one.
    int c = ::accept4(fdOf(listener.native()), nullptr, nullptr, SOCK_CLOEXEC);
    if (c >= 0) return Socket(c);
    if (errno != EINTR && errno != ECONNABORTED) return errnoError("accept", errno);
  }
}

bool waitReadable(Socket::Native s, std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    pollfd p{fdOf(s), POLLIN, 0};
    // A negative remainder is clamped to zero, so poll checks once and returns instead of waiting
    // without end.
    int n = ::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
    if (n > 0) return true;
    // After an interrupted poll the remaining time is recomputed, so the total wait still ends at
    // until.
    if (n == 0 || errno != EINTR) return false;
  }
}

}  // namespace threadle
