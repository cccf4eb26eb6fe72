#include "base/net.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "base/testing/net.h"

#ifdef _WIN32
#include <winsock2.h>

#include "base/process.h"
#include "base/system.h"
#include "base/testing/os.h"
#include "testing.h"
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/posix.h"
#include "testing.h"
#endif

namespace threadle {
namespace {

#ifdef _WIN32

// A loopback connection through the program's own calls: the listener, the client and the
// accepted end.
struct Connection {
  Socket listener, client, server;
};

Connection connection() {
  Connection c;
  auto l = listenLoopback(0);
  EXPECT_TRUE(l) << l.error().message;
  if (!l) return c;
  c.listener = std::move(*l);
  auto at = localEndpoint(c.listener.native());
  auto cl = connectLoopback(*at);
  EXPECT_TRUE(cl) << cl.error().message;
  if (!cl) return c;
  c.client = std::move(*cl);
  c.server = Socket(static_cast<Socket::Native>(::accept(static_cast<SOCKET>(c.listener.native()), nullptr, nullptr)));
  return c;
}

// wine's connection table names the owning process of some sockets only (0 for the others): there
// the check cannot always be made, and then it must refuse. It never answers false for our own.
void expectOwnUser(const Endpoint& local, const Endpoint& remote) {
  auto r = peerIsCurrentUser(local, remote);
  if (!r && testing::underWine()) {
    EXPECT_EQ(r.error().message, "peer check: the owner of the connection is unknown");
    return;
  }
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_TRUE(*r);
}

void expectOwnUser(const Socket& s) {
  expectOwnUser(*localEndpoint(s.native()), *remoteEndpoint(s.native()));
}

TEST(Peer, SameUserOnBothEnds) {
  if (testing::helperRole() == "listen") {
    auto l = listenLoopback(0);
    if (!l) std::exit(2);
    testing::writeFile(getEnv("THREADLE_TEST_DIR") + "/port", std::to_string(localEndpoint(l->native())->port));
    Socket s(static_cast<Socket::Native>(::accept(static_cast<SOCKET>(l->native()), nullptr, nullptr)));
    std::this_thread::sleep_for(std::chrono::seconds(60));
    std::exit(0);
  }
  auto c = connection();
  ASSERT_TRUE(c.server);
  expectOwnUser(c.client);
  expectOwnUser(c.server);

  // a listener in another process of this user: its token is looked at
  testing::TempDir t;
  auto other = Child::start(testing::helper("listen", {"THREADLE_TEST_DIR=" + t.path()}));
  ASSERT_TRUE(other) << other.error().message;
  ASSERT_TRUE(testing::waitUntil([&] { return !testing::readFile(t / "port").empty(); }, std::chrono::seconds(30)));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  auto to = connectLoopback(Endpoint{"127.0.0.1", std::stoi(testing::readFile(t / "port"))});
  ASSERT_TRUE(to) << to.error().message;
  expectOwnUser(*to);
  other->kill();
}

TEST(Peer, AnotherUserOnTheFarEnd) {
  GTEST_SKIP() << "acting as another OS user (setuid): not on this platform";
}

TEST(Peer, GoneConnectionIsAnError) {
  Endpoint at, from;
  {
    auto l = listenLoopback(0);
    ASSERT_TRUE(l);
    at = *localEndpoint(l->native());
    auto c = connectLoopback(at);
    ASSERT_TRUE(c);
    from = *localEndpoint(c->native());
  }
  auto r = peerIsCurrentUser(from, at);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "peer check: connection not found");
}

TEST(Net, BytesReceivedCountsWhatIsNotReadYet) {
  auto c = connection();
  ASSERT_TRUE(c.server);
  auto before = bytesReceived(c.server.native());
  if (!before) GTEST_SKIP() << "this Windows does not count received bytes (before 10 1703, or wine)";
  ASSERT_TRUE(c.client.sendAll("hello"));
  EXPECT_TRUE(testing::waitUntil([&] { return bytesReceived(c.server.native()).value_or(0) >= *before + 5; }));
  char buf[8];
  EXPECT_EQ(c.server.receive(buf, sizeof buf).value_or(0), 5u);
}

#else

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

// Who listens where a connection to 127.0.0.1:port would go: nobody, this user (on 127.0.0.1 or on
// every address), or another user.
TEST(Peer, WhoHoldsALoopbackPort) {
  auto holder = [](int port) {
    auto h = loopbackPortHolder(port);
    EXPECT_TRUE(h) << h.error().message;
    return h.value_or(PortHolder::Nobody);
  };
  int freed;
  {
    Fd l = listener();
    freed = localOf(l.get()).port;
    EXPECT_EQ(holder(freed), PortHolder::ThisUser);
  }
  EXPECT_EQ(holder(freed), PortHolder::Nobody);
  if (::geteuid() != 0) return;
  OtherUser o;
  startAsOther(o, [&](int out) {
    Fd l = listener();
    int port = localOf(l.get()).port;
    (void)!::write(out, &port, sizeof port);
    ::pause();
  });
  int port = 0;
  ASSERT_EQ(::read(o.fromChild.get(), &port, sizeof port), static_cast<ssize_t>(sizeof port));
  EXPECT_EQ(holder(port), PortHolder::OtherUser);
  ::kill(o.pid, SIGKILL);
}

// A listener on every address takes 127.0.0.1's connections too (in a network of its own, so that
// nothing outside can reach it meanwhile).
TEST(Peer, APortHeldOnEveryAddress) {
  if (!testing::insidePrivateNetwork()) return;
  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  ASSERT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd.get(), 8), 0);
  const int port = localOf(fd.get()).port;
  EXPECT_FALSE(listenLoopback(port)) << "the port is taken for 127.0.0.1";
  auto h = loopbackPortHolder(port);
  ASSERT_TRUE(h) << h.error().message;
  EXPECT_EQ(*h, PortHolder::ThisUser);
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

#endif

TEST(Socket, WaitReadableAndShutdownOfASocketHeldElsewhere) {
  auto l = listenLoopback(0);
  ASSERT_TRUE(l) << l.error().message;
  auto at = localEndpoint(l->native());
  ASSERT_TRUE(at);
  auto c = connectLoopback(*at);
  ASSERT_TRUE(c) << c.error().message;
  auto s = acceptConnection(*l);
  ASSERT_TRUE(s) << s.error().message;
  EXPECT_FALSE(waitReadable(c->native(), std::chrono::milliseconds(50)));
  ASSERT_TRUE(c->sendAll("x"));
  EXPECT_TRUE(waitReadable(s->native(), std::chrono::seconds(5)));
  // The holder of s sees its connection end; the far side reads the end of the stream.
  shutdownSocket(s->native());
  EXPECT_TRUE(waitReadable(c->native(), std::chrono::seconds(5)));
  char b;
  EXPECT_EQ(c->receive(&b, 1), std::optional<std::size_t>(0));
  EXPECT_TRUE(waitReadable(s->native(), std::chrono::seconds(5)));
}

// The one way a server thread blocked in accept is told to stop; also a shutdown that comes before
// the thread gets to accept must end it.
TEST(Socket, ShutdownEndsAcceptNowAndLater) {
  auto l = listenLoopback(0);
  ASSERT_TRUE(l) << l.error().message;
  std::promise<bool> ended;
  std::thread waiter([&] { ended.set_value(!acceptConnection(*l)); });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // most likely in accept by now
  l->shutdown();
  auto done = ended.get_future();
  if (done.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    ADD_FAILURE() << "accept still waits";
    (void)connectLoopback(*localEndpoint(l->native()));  // lets the thread end
  }
  EXPECT_TRUE(done.get()) << "accept gave a connection";
  waiter.join();
  EXPECT_FALSE(acceptConnection(*l)) << "accept after the shutdown";
}

}  // namespace
}  // namespace threadle
