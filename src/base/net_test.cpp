#include "base/net.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/posix.h"

namespace threadle {
namespace {

constexpr uid_t kNobody = 65534;

Endpoint endpointOf(const sockaddr_in& a) {
  char ip[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &a.sin_addr, ip, sizeof ip);
  return Endpoint{ip, ntohs(a.sin_port)};
}

Endpoint localOf(int fd) {
  sockaddr_in a{};
  socklen_t n = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
  return endpointOf(a);
}

Endpoint remoteOf(int fd) {
  sockaddr_in a{};
  socklen_t n = sizeof a;
  ::getpeername(fd, reinterpret_cast<sockaddr*>(&a), &n);
  return endpointOf(a);
}

Fd listener() {
  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  EXPECT_EQ(::listen(fd.get(), 8), 0);
  return fd;
}

Fd connectTo(const Endpoint& e) {
  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(e.port));
  ::inet_pton(AF_INET, e.ip.c_str(), &a.sin_addr);
  EXPECT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  return fd;
}

// f runs in a child process under another uid and writes what the parent needs to its pipe; the
// child lives until it is killed or the parent closes toChild.
struct OtherUser {
  pid_t pid = -1;
  Fd fromChild, toChild;
  ~OtherUser() {
    toChild.reset();
    if (pid > 0) ::waitpid(pid, nullptr, 0);
  }
};

template <class F>
void startAsOther(OtherUser& o, F f) {
  int up[2], down[2];
  ASSERT_EQ(::pipe(up), 0);
  ASSERT_EQ(::pipe(down), 0);
  o.pid = ::fork();
  ASSERT_GE(o.pid, 0);
  if (o.pid == 0) {
    ::close(up[0]);
    ::close(down[1]);
    if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(2);
    f(up[1]);
    char b;
    (void)!::read(down[0], &b, 1);  // until the parent is done
    ::_exit(0);
  }
  ::close(up[1]);
  ::close(down[0]);
  o.fromChild = Fd(up[0]);
  o.toChild = Fd(down[1]);
}

TEST(Peer, SameUserOnBothEnds) {
  Fd l = listener();
  Fd c = connectTo(localOf(l.get()));
  // before and after the far side accepts
  auto client = peerIsCurrentUser(localOf(c.get()), remoteOf(c.get()));
  ASSERT_TRUE(client) << client.error().message;
  EXPECT_TRUE(*client);
  Fd s(::accept4(l.get(), nullptr, nullptr, SOCK_CLOEXEC));
  auto server = peerIsCurrentUser(localOf(s.get()), remoteOf(s.get()));
  ASSERT_TRUE(server) << server.error().message;
  EXPECT_TRUE(*server);
  client = peerIsCurrentUser(localOf(c.get()), remoteOf(c.get()));
  ASSERT_TRUE(client);
  EXPECT_TRUE(*client);
}

TEST(Peer, AnotherUserOnTheFarEnd) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  {
    SCOPED_TRACE("a client of another user");
    Fd l = listener();
    Endpoint at = localOf(l.get());
    OtherUser o;
    startAsOther(o, [&](int out) {
      Fd c = connectTo(at);
      char ok = c ? 1 : 0;
      (void)!::write(out, &ok, 1);
      ::pause();
    });
    char ok = 0;
    ASSERT_EQ(::read(o.fromChild.get(), &ok, 1), 1);
    ASSERT_EQ(ok, 1);
    Fd s(::accept4(l.get(), nullptr, nullptr, SOCK_CLOEXEC));
    auto r = peerIsCurrentUser(localOf(s.get()), remoteOf(s.get()));
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_FALSE(*r);
    ::kill(o.pid, SIGKILL);
  }
  {
    SCOPED_TRACE("a listener of another user, before and after it accepts");
    OtherUser o;
    startAsOther(o, [&](int out) {
      Fd l = listener();
      int port = localOf(l.get()).port;
      (void)!::write(out, &port, sizeof port);
      Fd s(::accept(l.get(), nullptr, nullptr));
      ::pause();
    });
    int port = 0;
    ASSERT_EQ(::read(o.fromChild.get(), &port, sizeof port), static_cast<ssize_t>(sizeof port));
    Fd c = connectTo(Endpoint{"127.0.0.1", port});
    auto r = peerIsCurrentUser(localOf(c.get()), remoteOf(c.get()));
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_FALSE(*r);
    ::kill(o.pid, SIGKILL);
  }
}

TEST(Peer, GoneConnectionIsAnError) {
  Fd l = listener();
  Endpoint at = localOf(l.get());
  Endpoint from;
  {
    Fd c = connectTo(at);
    from = localOf(c.get());
  }
  l.reset();
  EXPECT_FALSE(peerIsCurrentUser(from, at));
}

TEST(Socket, WaitReadableAndShutdownOfASocketHeldElsewhere) {
  auto l = listenLoopback(0);
  ASSERT_TRUE(l) << l.error().message;
  auto at = localEndpoint(l->native());
  ASSERT_TRUE(at);
  auto c = connectLoopback(*at);
  ASSERT_TRUE(c) << c.error().message;
  Fd s(::accept4(static_cast<int>(l->native()), nullptr, nullptr, SOCK_CLOEXEC));
  ASSERT_TRUE(s);
  EXPECT_FALSE(waitReadable(c->native(), std::chrono::milliseconds(50)));
  ASSERT_TRUE(c->sendAll("x"));
  EXPECT_TRUE(waitReadable(s.get(), std::chrono::seconds(5)));
  // The holder of s sees its connection end; the far side reads the end of the stream.
  shutdownSocket(s.get());
  EXPECT_TRUE(waitReadable(c->native(), std::chrono::seconds(5)));
  char b;
  EXPECT_EQ(c->receive(&b, 1), std::optional<std::size_t>(0));
  EXPECT_TRUE(waitReadable(s.get(), std::chrono::seconds(5)));
}

}  // namespace
}  // namespace threadle
