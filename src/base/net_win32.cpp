// winsock2.h before windows.h (win32.h), or windows.h brings the old winsock.h in
#include <winsock2.h>
#include <ws2tcpip.h>
// after winsock2.h
#include <iphlpapi.h>
#include <mstcpip.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <mutex>
#include <sstream>
#include <vector>

#include "base/file.h"
#include "base/net.h"
#include "base/win32.h"

namespace threadle {

namespace {

// Winsock is started once, on first use, and left to the end of the process.
void startWinsock() {
  static std::once_flag once;
  std::call_once(once, [] {
    WSADATA data;
    (void)::WSAStartup(MAKEWORD(2, 2), &data);
  });
}

SOCKET sockOf(Socket::Native s) {
  return static_cast<SOCKET>(s);
}

Error socketError(const std::string& context) {
  return winError(context, static_cast<DWORD>(::WSAGetLastError()));
}

// Not inherited by child processes, as SOCK_CLOEXEC on POSIX.
SOCKET newSocket() {
  startWinsock();
  return ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
}

Endpoint endpointFrom(const sockaddr_in& a) {
  char ip[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &a.sin_addr, ip, sizeof ip);
  return Endpoint{ip, ntohs(a.sin_port)};
}

bool toAddr(const Endpoint& e, in_addr& out) {
  return ::inet_pton(AF_INET, e.ip.c_str(), &out) == 1;
}

// The TCP table's ports sit in the low 16 bits, in network order.
int portOf(DWORD p) {
  return ntohs(static_cast<u_short>(p));
}

// Every IPv4 TCP socket of the machine with the process that owns it.
Result<std::vector<MIB_TCPROW_OWNER_PID>> tcpTable() {
  std::vector<char> buf(64 * 1024);
  for (int attempt = 0; attempt < 5; ++attempt) {
    DWORD size = static_cast<DWORD>(buf.size());
    DWORD rc = ::GetExtendedTcpTable(buf.data(), &size, FALSE, AF_INET, TCP_TABLE_OWNER_PID_ALL, 0);
    if (rc == ERROR_INSUFFICIENT_BUFFER) {
      buf.resize(size + 16 * 1024);  // it may grow before the next call
      continue;
    }
    if (rc != NO_ERROR) return winError("peer check", rc);
    auto* t = reinterpret_cast<MIB_TCPTABLE_OWNER_PID*>(buf.data());
    return std::vector<MIB_TCPROW_OWNER_PID>(t->table, t->table + t->dwNumEntries);
  }
  return fail("peer check: the connection table keeps growing");
}

// The user SID of a process's token, as bytes; error when the process cannot be looked at.
Result<std::vector<char>> userOf(HANDLE process) {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(process, TOKEN_QUERY, &token)) return lastError("peer check: process token");
  Handle owned(token);
  DWORD size = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<char> buf(size);
  if (size == 0 || !::GetTokenInformation(token, TokenUser, buf.data(), size, &size))
    return lastError("peer check: token user");
  return buf;
}

Result<bool> sameUser(DWORD pid) {
  // Wine and some system sockets give no owner: then nobody can be shown to be this user.
  if (pid == 0) return fail("peer check: the owner of the connection is unknown");
  if (pid == ::GetCurrentProcessId()) return true;
  Handle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (!process) return lastError("peer check: process " + std::to_string(pid));
  auto theirs = userOf(process.get());
  if (!theirs) return std::move(theirs).error();
  auto mine = userOf(::GetCurrentProcess());
  if (!mine) return std::move(mine).error();
  return ::EqualSid(reinterpret_cast<TOKEN_USER*>(theirs->data())->User.Sid,
                    reinterpret_cast<TOKEN_USER*>(mine->data())->User.Sid) != FALSE;
}

bool underWine() {
  static const bool wine = ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
  return wine;
}

// Wine's table names the owning process of few sockets, and with thousands open it takes minutes
// to say so (it looks for each socket among every process's descriptors): its host's own table, on
// the Z: drive, names the user of each end, and the host's status file ours. Anything not found
// there refuses.
Result<bool> hostUserMatches(const Endpoint& local, const Endpoint& remote) {
  in_addr l{}, r{};
  if (!toAddr(local, l) || !toAddr(remote, r)) return fail("peer check: not an IPv4 address");
  // the host prints each address as the 32-bit word it holds, in its own (x86: little-endian) order
  auto hex = [](in_addr a, int port) {
    char b[16];
    std::snprintf(b, sizeof b, "%08lX:%04X", static_cast<unsigned long>(a.s_addr), static_cast<unsigned>(port));
    return std::string(b);
  };
  auto status = readWholeFile("Z:/proc/self/status", Links::Follow);
  auto table = readWholeFile("Z:/proc/net/tcp", Links::Follow);
  if (!status || !table) return fail("peer check: the owner of the connection is unknown");
  std::string mine;
  std::istringstream st(*status);
  for (std::string line; std::getline(st, line);) {
    if (!line.starts_with("Uid:")) continue;
    std::istringstream uids(line.substr(4));
    std::string real;
    uids >> real >> mine;  // the effective one, which owns the sockets we open
  }
  // The far end's row, found as text: the table has a line per socket of the machine, and this
  // runs for every connection.
  const std::size_t at = table->find(" " + hex(r, remote.port) + " " + hex(l, local.port) + " ");
  if (at == std::string::npos) return fail("peer check: connection not found");
  const std::size_t start = table->rfind('\n', at) + 1;  // npos + 1 is the start
  std::istringstream f(table->substr(start, table->find('\n', at) - start));
  std::string slot, from, to, state, queues, timer, retransmits, uid;
  if (!(f >> slot >> from >> to >> state >> queues >> timer >> retransmits >> uid))
    return fail("peer check: connection not found");
  return !mine.empty() && uid == mine;
}

}  // namespace

Socket::~Socket() {
  if (s_ != kNone) ::closesocket(sockOf(s_));
}

Socket& Socket::operator=(Socket&& o) noexcept {
  if (this != &o) {
    if (s_ != kNone) ::closesocket(sockOf(s_));
    s_ = o.release();
  }
  return *this;
}

bool Socket::sendAll(std::string_view data) const {
  while (!data.empty()) {
    int n = ::send(sockOf(s_), data.data(), static_cast<int>(std::min<std::size_t>(data.size(), INT_MAX)), 0);
    if (n == SOCKET_ERROR) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::optional<std::size_t> Socket::receive(char* buf, std::size_t n) const {
  int r = ::recv(sockOf(s_), buf, static_cast<int>(std::min<std::size_t>(n, INT_MAX)), 0);
  if (r == SOCKET_ERROR) return std::nullopt;
  return static_cast<std::size_t>(r);
}

void Socket::shutdown() const {
  if (s_ == kNone) return;
  if (::shutdown(sockOf(s_), SD_BOTH) == 0 || ::WSAGetLastError() != WSAENOTCONN) return;
  // A listener, which Windows does not shut down. Non-blocking from now on, every later accept
  // fails at once (acceptConnection takes that as the end); the one already waiting is cancelled.
  u_long on = 1;
  ::ioctlsocket(sockOf(s_), FIONBIO, &on);
  ::CancelIoEx(reinterpret_cast<HANDLE>(s_), nullptr);
}

Result<Socket> listenLoopback(int port) {
  std::string where = "listen tcp 127.0.0.1:" + std::to_string(port);
  Socket s(static_cast<Socket::Native>(newSocket()));
  if (!s) return socketError(where);
  // Windows' SO_REUSEADDR would let another program take the port from us; this forbids it.
  BOOL one = TRUE;
  ::setsockopt(sockOf(s.native()), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&one), sizeof one);
  if (port < 0 || port > 65535) return fail(where + ": invalid port");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<u_short>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(sockOf(s.native()), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return socketError(where);
  if (::listen(sockOf(s.native()), SOMAXCONN) != 0) return socketError(where);
  return s;
}

Result<Endpoint> localEndpoint(Socket::Native s) {
  sockaddr_in addr{};
  int len = sizeof addr;
  if (::getsockname(sockOf(s), reinterpret_cast<sockaddr*>(&addr), &len) != 0) return socketError("getsockname");
  return endpointFrom(addr);
}

std::optional<Endpoint> endpointOf(const void* address, std::size_t len) {
  const auto* a = static_cast<const sockaddr*>(address);
  if (!a || len < sizeof(sockaddr_in) || a->sa_family != AF_INET) return std::nullopt;
  return endpointFrom(*static_cast<const sockaddr_in*>(address));
}

// Windows 10 1703 and later count the bytes in; elsewhere (and under wine) nobody says.
std::optional<std::uint64_t> bytesReceived(Socket::Native s) {
  DWORD version = 0;
  TCP_INFO_v0 info{};
  DWORD got = 0;
  if (::WSAIoctl(sockOf(s), SIO_TCP_INFO, &version, sizeof version, &info, sizeof info, &got, nullptr, nullptr) != 0 ||
      got < sizeof info)
    return std::nullopt;
  return info.BytesIn;
}

// The table names the process holding each end; its token names the user.
Result<bool> peerIsCurrentUser(const Endpoint& local, const Endpoint& remote) {
  in_addr l{}, r{};
  if (!toAddr(local, l) || !toAddr(remote, r)) return fail("peer check: not an IPv4 address");
  if (underWine()) return hostUserMatches(local, remote);
  auto table = tcpTable();
  if (!table) return std::move(table).error();
  // The far end's own row: its local end is our remote one and the other way round. A connection
  // not yet accepted is already in the table, in the listener's process.
  for (const auto& row : *table) {
    if (row.dwState == MIB_TCP_STATE_LISTEN) continue;
    if (row.dwLocalAddr == r.s_addr && portOf(row.dwLocalPort) == remote.port && row.dwRemoteAddr == l.s_addr &&
        portOf(row.dwRemotePort) == local.port) {
      return sameUser(row.dwOwningPid);
    }
  }
  return fail("peer check: connection not found");
}

Result<PortHolder> loopbackPortHolder(int port) {
  if (port <= 0 || port > 65535) return PortHolder::Nobody;
  // wine's table names no owners
  if (underWine()) return fail("peer check: the owner of the listener is unknown");
  auto table = tcpTable();
  if (!table) return std::move(table).error();
  in_addr loopback{};
  ::inet_pton(AF_INET, "127.0.0.1", &loopback);
  for (const auto& row : *table) {
    if (row.dwState != MIB_TCP_STATE_LISTEN || portOf(row.dwLocalPort) != port) continue;
    if (row.dwLocalAddr != loopback.s_addr && row.dwLocalAddr != INADDR_ANY) continue;
    // a process this user may not even look at (another user's, the system's) is not this user's
    if (row.dwOwningPid != 0 && row.dwOwningPid != ::GetCurrentProcessId()) {
      Handle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, row.dwOwningPid));
      if (!process && ::GetLastError() == ERROR_ACCESS_DENIED) return PortHolder::OtherUser;
    }
    auto same = sameUser(row.dwOwningPid);
    if (!same) return std::move(same).error();
    return *same ? PortHolder::ThisUser : PortHolder::OtherUser;
  }
  return PortHolder::Nobody;
}

void shutdownSocket(Socket::Native s) {
  if (s != Socket::kNone) ::shutdown(sockOf(s), SD_BOTH);
}

bool peerClosed(Socket::Native s) {
  WSAPOLLFD p{};
  p.fd = sockOf(s);
  p.events = POLLRDNORM;
  if (::WSAPoll(&p, 1, 0) <= 0) return false;
  if (p.revents & (POLLHUP | POLLERR)) return true;
  // Readable: either bytes wait (the peer is still there) or the far end closed (none ever will).
  char c;
  int n = ::recv(sockOf(s), &c, 1, MSG_PEEK);
  return n == 0 || (n == SOCKET_ERROR && ::WSAGetLastError() != WSAEWOULDBLOCK);
}

}  // namespace threadle
