#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include "base/fd.h"
#include "base/peer.h"

namespace threadle {

namespace {

constexpr unsigned kEstablishedStates = ~0u & ~(1u << 10);  // every state but LISTEN
constexpr unsigned kListenState = 1u << 10;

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
  msg.head.nlmsg_len = sizeof msg;
  msg.head.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  msg.head.nlmsg_flags = NLM_F_REQUEST;
  msg.req.sdiag_family = AF_INET;
  msg.req.sdiag_protocol = IPPROTO_TCP;
  msg.req.idiag_states = states;
  msg.req.id.idiag_sport = htons(static_cast<uint16_t>(src.port));
  msg.req.id.idiag_dport = htons(static_cast<uint16_t>(dst.port));
  msg.req.id.idiag_src[0] = s.s_addr;
  msg.req.id.idiag_dst[0] = d.s_addr;
  msg.req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  msg.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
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
    int err = -reinterpret_cast<nlmsgerr*>(NLMSG_DATA(head))->error;
    if (err == ENOENT) return std::optional<uid_t>();
    return errnoError("peer check", err);
  }
  if (head->nlmsg_type != SOCK_DIAG_BY_FAMILY || head->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
    return fail("peer check: unexpected answer");
  return std::optional<uid_t>(reinterpret_cast<inet_diag_msg*>(NLMSG_DATA(head))->idiag_uid);
}

}  // namespace

Result<bool> peerIsCurrentUser(const Endpoint& local, const Endpoint& remote) {
  const uid_t me = ::geteuid();
  auto peer = socketOwner(remote, local, kEstablishedStates);
  if (!peer) return std::move(peer).error();
  if (!*peer) return fail("peer check: connection not found");
  // Some kernels report root for a connection still waiting in its listener's queue; its owner is
  // then the listener's. Asked before comparing, or a process running as root would take any
  // listener for its own.
  if (**peer == 0) {
    auto listener = socketOwner(remote, Endpoint{"0.0.0.0", 0}, kListenState);
    if (!listener) return std::move(listener).error();
    if (*listener) return **listener == me;
  }
  return **peer == me;
}

}  // namespace threadle
