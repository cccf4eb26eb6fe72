// winsock2.h before windows.h (win32.h), or windows.h brings the old winsock.h in
#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <mutex>

#include "base/testing/net.h"
#include "base/win32.h"

namespace threadle {

namespace {

SOCKET sockOf(Socket::Native s) {
  return static_cast<SOCKET>(s);
}

Error socketError(const std::string& context) {
  return winError(context, static_cast<DWORD>(::WSAGetLastError()));
}

// Not inherited by child processes, as SOCK_CLOEXEC on POSIX. Winsock may not have been started yet
// by the program's own calls: it is started once here too (each start is counted), and left running.
SOCKET newSocket() {
  static std::once_flag once;
  std::call_once(once, [] {
    WSADATA data;
    (void)::WSAStartup(MAKEWORD(2, 2), &data);
  });
  return ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
}

}  // namespace

Result<Endpoint> remoteEndpoint(Socket::Native s) {
  sockaddr_in addr{};
  int len = sizeof addr;
  if (::getpeername(sockOf(s), reinterpret_cast<sockaddr*>(&addr), &len) != 0) return socketError("getpeername");
  return *endpointOf(&addr, sizeof addr);
}

Result<Socket> connectLoopback(const Endpoint& to) {
  std::string where = "dial tcp " + to.text();
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<u_short>(to.port));
  if (::inet_pton(AF_INET, to.ip.c_str(), &addr.sin_addr) != 1) return fail(where + ": not an IPv4 address");
  Socket s(static_cast<Socket::Native>(newSocket()));
  if (!s) return socketError(where);
  if (::connect(sockOf(s.native()), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return socketError(where);
  return s;
}

Result<Socket> acceptConnection(const Socket& listener) {
  for (;;) {
    SOCKET c = ::accept(sockOf(listener.native()), nullptr, nullptr);
    if (c != INVALID_SOCKET) {
      // what the listener's flag does not pass on: children never inherit it
      ::SetHandleInformation(reinterpret_cast<HANDLE>(c), HANDLE_FLAG_INHERIT, 0);
      // nor its non-blocking mode, which a shutdown gave it
      u_long off = 0;
      ::ioctlsocket(c, FIONBIO, &off);
      return Socket(static_cast<Socket::Native>(c));
    }
    int err = ::WSAGetLastError();
    // a client that gave up before it was accepted
    if (err != WSAECONNRESET && err != WSAEINTR) return winError("accept", static_cast<DWORD>(err));
  }
}

bool waitReadable(Socket::Native s, std::chrono::milliseconds timeout) {
  WSAPOLLFD p{};
  p.fd = sockOf(s);
  p.events = POLLRDNORM;
  const int ms = static_cast<int>(std::clamp<std::int64_t>(timeout.count(), 0, INT_MAX));
  // a closed or failed far end is readable too: receive then says which
  return ::WSAPoll(&p, 1, ms) > 0;
}

}  // namespace threadle
