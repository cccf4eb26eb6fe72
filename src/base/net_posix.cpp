#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <optional>

#include "base/errno_error.h"
#include "base/net.h"
#include "base/posix.h"

namespace threadle {

namespace {

// idiag_states is a bitmask indexed by TCP state number and LISTEN is state 10, so this selects
// every other state, including a connection still waiting to be accepted.
constexpr unsigned kEstablishedStates = ~0u & ~(1u << 10);  // every state but LISTEN
constexpr unsigned kListenState = 1u << 10;

// inet_pton returns 1 only for a dotted IPv4 address; host names and IPv6 text fail here.
bool toAddr(const Endpoint& e, in_addr& out) {
  return ::inet_pton(AF_INET, e.ip.c_str(), &out) == 1;
}

// The uid the kernel reports for the TCP socket whose own end is src and whose far end is dst
// (dst 0.0.0.0:0 for a listener); nullopt when there is no such socket.
Result<std::optional<uid_t>> socketOwner(const Endpoint& src, const Endpoint& dst, unsigned states) {
  in_addr s{}, d{};
  if (!toAddr(src, s) || !toAddr(dst, d)) return fail("peer check: not an IPv4 address");
  Fd nl(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!nl) return errnoError("peer check: socket", errno);
  struct {
    nlmsghdr head;
    inet_diag_req_v2 req;
  } msg{};
  // Without NLM_F_DUMP the kernel looks up the single socket matching id exactly, answering ENOENT
  // when none does.
  msg.head.nlmsg_len = sizeof msg;
  msg.head.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  msg.head.nlmsg_flags = NLM_F_REQUEST;
  msg.req.sdiag_family = AF_INET;
  msg.req.sdiag_protocol = IPPROTO_TCP;
  msg.req.idiag_states = states;
  // Ports go in network byte order: 8080 (0x1F90) is stored as bytes 1F 90.
  msg.req.id.idiag_sport = htons(static_cast<uint16_t>(src.port));
  msg.req.id.idiag_dport = htons(static_cast<uint16_t>(dst.port));
  // inet_pton already gives network order, and IPv4 uses only the first of the four words.
  msg.req.id.idiag_src[0] = s.s_addr;
  msg.req.id.idiag_dst[0] = d.s_addr;
  // With no cookie the kernel matches by addresses and ports alone.
  msg.req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  msg.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  // A zeroed sockaddr_nl (pid 0) addresses the kernel itself.
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(nl.get(), &msg, sizeof msg, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0)
    return errnoError("peer check: send", errno);
  alignas(nlmsghdr) char buf[8192];
  ssize_t n;
  while ((n = ::recv(nl.get(), buf, sizeof buf, 0)) < 0 && errno == EINTR) {
  }
  if (n < 0) return errnoError("peer check: receive", errno);
  auto* head = reinterpret_cast<nlmsghdr*>(buf);
  if (!NLMSG_OK(head, static_cast<unsigned>(n))) return fail("peer check: short answer");
  if (head->nlmsg_type == NLMSG_ERROR) {
    // nlmsgerr holds a negative errno; ENOENT means no socket matches and comes back as an empty
    // optional, not an error.
    int err = -reinterpret_cast<nlmsgerr*>(NLMSG_DATA(head))->error;
    if (err == ENOENT) return std::optional<uid_t>();
    return errnoError("peer check", err);
  }
  if (head->nlmsg_type != SOCK_DIAG_BY_FAMILY || head->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
    return fail("peer check: unexpected answer");
  return std::optional<uid_t>(reinterpret_cast<inet_diag_msg*>(NLMSG_DATA(head))->idiag_uid);
}

}  // namespace

namespace {

int fdOf(Socket::Native s) {
  return static_cast<int>(s);
}

Result<Endpoint> endpointResult(const sockaddr_in& a) {
  char ip[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &a.sin_addr, ip, sizeof ip);
  return Endpoint{ip, ntohs(a.sin_port)};
}

}  // namespace

Socket::~Socket() {
  if (s_ != kNone) ::close(fdOf(s_));
}

Socket& Socket::operator=(Socket&& o) noexcept {
  if (this != &o) {
    if (s_ != kNone) ::close(fdOf(s_));
    s_ = o.release();
  }
  return *this;
}

bool Socket::sendAll(std::string_view data) const {
  while (!data.empty()) {
    // MSG_NOSIGNAL makes a send to a closed peer fail with EPIPE instead of raising SIGPIPE; a
    // partial send advances data and loops.
    ssize_t n = ::send(fdOf(s_), data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::optional<std::size_t> Socket::receive(char* buf, std::size_t n) const {
  for (;;) {
    ssize_t r = ::recv(fdOf(s_), buf, n, 0);
    // A return of 0 at the end of the stream passes through as a size.
    if (r >= 0) return static_cast<std::size_t>(r);
    if (errno != EINTR) return std::nullopt;
  }
}

void Socket::shutdown() const {
  if (s_ != kNone) ::shutdown(fdOf(s_), SHUT_RDWR);
}

Result<Socket> listenLoopback(int port) {
  std::string where = "listen tcp 127.0.0.1:" + std::to_string(port);
  Socket s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!s) return errnoError(where, errno);
  int one = 1;
  ::setsockopt(fdOf(s.native()), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (port < 0 || port > 65535) return fail(where + ": invalid port");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fdOf(s.native()), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return errnoError(where, errno);
  if (::listen(fdOf(s.native()), SOMAXCONN) != 0) return errnoError(where, errno);
  return s;
}

Result<Endpoint> localEndpoint(Socket::Native s) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(fdOf(s), reinterpret_cast<sockaddr*>(&addr), &len) != 0) return errnoError("getsockname", errno);
  return endpointResult(addr);
}

std::optional<Endpoint> endpointOf(const void* address, std::size_t len) {
  const auto* a = static_cast<const sockaddr*>(address);
  // A null pointer, a length under sizeof(sockaddr_in) or a non-IPv4 family such as IPv6 gives
  // nullopt.
  if (!a || len < sizeof(sockaddr_in) || a->sa_family != AF_INET) return std::nullopt;
  auto e = endpointResult(*static_cast<const sockaddr_in*>(address));
  // endpointResult never returns an error, so its value is taken directly.
  return *e;
}

std::optional<std::uint64_t> bytesReceived(Socket::Native s) {
  tcp_info info{};
  socklen_t len = sizeof info;
  if (::getsockopt(fdOf(s), IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return std::nullopt;
  // Kernels before 4.1 do not fill the counter in.
  if (len < offsetof(tcp_info, tcpi_bytes_received) + sizeof info.tcpi_bytes_received) return std::nullopt;
  return info.tcpi_bytes_received;
}

Result<bool> peerIsCurrentUser(const Endpoint& local, const Endpoint& remote) {
  const uid_t me = ::geteuid();
  auto peer = socketOwner(remote, local, kEstablishedStates);
  if (!peer) return std::move(peer).error();
  if (!*peer) return fail("peer check: connection not found");
  // Some kernels report root for a connection still waiting in its listener's queue; its owner is
  // then the listener's. Asked before comparing, or a process running as root would take any
  // listener for its own.
  if (**peer == 0) {
    // The queued connection's own end is the listener's address, so the listener is found bound
    // there; if none is found, the root uid is compared as it stands.
    auto listener = socketOwner(remote, Endpoint{"0.0.0.0", 0}, kListenState);
    if (!listener) return std::move(listener).error();
    if (*listener) return **listener == me;
  }
  return **peer == me;
}

Result<PortHolder> loopbackPortHolder(int port) {
  // Port 0 and ports outside 1..65535 give Nobody without asking the kernel.
  if (port <= 0 || port > 65535) return PortHolder::Nobody;
  // the kernel's lookup takes a listener on every address for one on 127.0.0.1 too
  auto owner = socketOwner(Endpoint{"127.0.0.1", port}, Endpoint{"0.0.0.0", 0}, kListenState);
  if (!owner) return std::move(owner).error();
  if (!*owner) return PortHolder::Nobody;
  // Compared against the effective uid, as peerIsCurrentUser does.
  return **owner == ::geteuid() ? PortHolder::ThisUser : PortHolder::OtherUser;
}

void shutdownSocket(Socket::Native s) {
  // The same half-close as Socket::shutdown, on a descriptor this code does not own or close.
  if (s != Socket::kNone) ::shutdown(fdOf(s), SHUT_RDWR);
}

bool peerClosed(Socket::Native s) {
  // POLLRDHUP reports that the peer shut its writing half; timeout 0 returns at once, and POLLHUP
  // or POLLERR are reported even unrequested.
  pollfd p{fdOf(s), POLLRDHUP, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

}  // namespace threadle
