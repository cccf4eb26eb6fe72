#include "web/mhd_server.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/testing/net.h"
#include "http_client.h"
#include "testing.h"
#include "web/test_server.h"

namespace threadle::web {
namespace {

using namespace std::chrono_literals;
using testing::HttpAnswer;
using testing::Req;

using ServerTest = testing::HttpTest;

TEST_F(ServerTest, PathAndQueryAreDecoded) {
  struct Case {
    std::string target, body;
  } cases[] = {
      {"/?a=x+y&b=%E7%BA%BF", "path=/ a=x y b=线"}, {"/?a=1&a=2", "path=/ a=1 b="},
      {"/?a=%zz&a=ok&b", "path=/ a=ok b="},  // a bad pair is dropped, a bare key is empty
      {"/?a=1;b=2&b=3", "path=/ a= b=3"},           {"/%3Fa", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto a = get(c.target);
    if (c.body.empty())
      EXPECT_EQ(a.status, 404);  // "/?a" decoded is not the root
    else
      EXPECT_EQ(a.body, c.body);
  }
  EXPECT_EQ(get("/static/%zz").status, 400);
}

TEST_F(ServerTest, AmbiguousHostsAndControlBytesInThePathAreBadRequests) {
  struct Case {
    std::string name, head;
    int status;
    std::string body;
  } cases[] = {
      {"one host", "GET /static/a%20b HTTP/1.1\r\nHost: " + addr + "\r\n", 200, "a b"},
      {"two hosts", "GET / HTTP/1.1\r\nHost: " + addr + "\r\nHost: " + addr + "\r\n", 400, "400 Bad Request\n"},
      {"two hosts in other cases", "GET / HTTP/1.1\r\nhost: " + addr + "\r\nHOST: example.com\r\n", 400,
       "400 Bad Request\n"},
      {"escaped NUL", "GET /static/a%00b HTTP/1.1\r\nHost: " + addr + "\r\n", 400, "400 Bad Request\n"},
      {"escaped line feed", "GET /static/a%0Ab HTTP/1.1\r\nHost: " + addr + "\r\n", 400, "400 Bad Request\n"},
      {"escaped tab", "GET /static/a%09b HTTP/1.1\r\nHost: " + addr + "\r\n", 400, "400 Bad Request\n"},
      {"escaped DEL", "GET /static/a%7Fb HTTP/1.1\r\nHost: " + addr + "\r\n", 400, "400 Bad Request\n"},
      {"raw control byte", "GET /static/a\x01b HTTP/1.1\r\nHost: " + addr + "\r\n", 400, ""},
      {"control byte in the query", "GET /?a=%00 HTTP/1.1\r\nHost: " + addr + "\r\n", 200, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = testing::exchange(addr, c.head + "Connection: close\r\n\r\n");
    EXPECT_EQ(a.status, c.status) << a.raw;
    if (!c.body.empty()) {
      EXPECT_EQ(a.body, c.body);
    }
  }
}

TEST_F(ServerTest, IdleConnectionsDoNotHoldUpNewOnes) {
  // deadlines far off, so that every connection stays open throughout, also on a slow host
  startWith(ServerOptions{std::chrono::seconds(60), std::chrono::seconds(60)});
  std::vector<Socket> idle;
  for (int i = 0; i < 100; i++) {
    idle.push_back(testing::connectTo(addr));
    ASSERT_TRUE(idle.back());
  }
  // Half of them keep a finished request's connection alive; the rest never send anything.
  for (int i = 0; i < 50; i++) {
    testing::sendAll(idle[i], "GET /static/x HTTP/1.1\r\nHost: " + addr + "\r\n\r\n");
    std::string got;
    char buf[4096];
    while (got.find("\r\n\r\nx") == std::string::npos) {
      auto n = idle[i].receive(buf, sizeof buf);
      ASSERT_GT(n.value_or(0), 0u);
      got.append(buf, *n);
    }
  }
  auto a = get("/static/fresh");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "fresh");
}

TEST_F(ServerTest, SlowHeadersAreCutAtTheReadHeaderDeadline) {
  startWith(ServerOptions{std::chrono::seconds(1), std::chrono::seconds(50)});
  // A finished request on a connection that stays open.
  auto firstRequest = [&](const Socket& s) {
    testing::sendAll(s, "GET /static/x HTTP/1.1\r\nHost: " + addr + "\r\n\r\n");
    std::string got;
    char buf[4096];
    while (got.find("\r\n\r\nx") == std::string::npos) {
      auto n = s.receive(buf, sizeof buf);
      if (!n || *n == 0) return false;
      got.append(buf, *n);
    }
    return true;
  };
  for (bool later : {false, true}) {
    SCOPED_TRACE(later ? "a later request on a kept-alive connection" : "the first request");
    Socket s = testing::connectTo(addr);
    ASSERT_TRUE(s);
    if (later) {
      ASSERT_TRUE(firstRequest(s));
    }
    // One byte every 200 ms keeps an idle timer happy but never finishes even the request line.
    const std::string slow = "GET /" + std::string(40, 'a');
    auto start = std::chrono::steady_clock::now();
    bool cut = false;
    for (std::size_t i = 0; i < 40 && !cut; i++) {
      if (!testing::sendAll(s, slow.substr(i, 1))) cut = true;
      if (waitReadable(s.native(), 200ms)) {
        char b;
        if (s.receive(&b, 1).value_or(0) == 0) cut = true;
      }
    }
    EXPECT_TRUE(cut);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  }
  // A kept-alive connection that sends nothing waits for the idle limit, not the header limit.
  Socket kept = testing::connectTo(addr);
  ASSERT_TRUE(kept);
  ASSERT_TRUE(firstRequest(kept));
  std::this_thread::sleep_for(2s);
  EXPECT_TRUE(firstRequest(kept));
  kept = Socket();
  // A connection whose headers are complete is not subject to it.
  auto a = get("/");
  EXPECT_EQ(a.status, 200);
}

TEST_F(ServerTest, IdleKeepAliveConnectionsAreClosed) {
  startWith(ServerOptions{std::chrono::seconds(8), std::chrono::seconds(1)});
  Socket s = testing::connectTo(addr);
  ASSERT_TRUE(s);
  testing::sendAll(s, "GET /static/x HTTP/1.1\r\nHost: " + addr + "\r\n\r\n");
  auto start = std::chrono::steady_clock::now();
  std::string got = testing::readAll(s, 10s);  // the answer, then the close once idle
  EXPECT_NE(got.find("\r\n\r\nx"), std::string::npos) << got;
  EXPECT_LT(std::chrono::steady_clock::now() - start, 8s);
  EXPECT_GT(std::chrono::steady_clock::now() - start, 500ms) << got;
}

TEST_F(ServerTest, EveryConnectionPassesThePeerCheckFirst) {
  struct Case {
    std::string name;
    Result<bool> verdict;
    int status;
  } cases[] = {
      {"this user", true, 200},
      {"another user", false, 0},
      {"no answer from the kernel", Result<bool>(fail("peer check: connection not found")), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::mutex mu;
    std::vector<std::pair<Endpoint, Endpoint>> asked;
    ServerOptions options;
    options.allowPeer = [&](const Endpoint& local, const Endpoint& remote) {
      std::lock_guard lock(mu);
      asked.emplace_back(local, remote);
      return c.verdict;
    };
    startWith(std::move(options));
    Socket s = testing::connectTo(addr);
    ASSERT_TRUE(s);
    auto self = localEndpoint(s.native());
    ASSERT_TRUE(self);
    std::thread writer(
        [&] { testing::sendAll(s, "GET / HTTP/1.1\r\nHost: " + addr + "\r\nConnection: close\r\n\r\n"); });
    auto a = testing::parseAnswer(testing::readAll(s, 10s));
    writer.join();
    s = Socket();
    EXPECT_EQ(a.status, c.status);
    if (c.status == 0) {
      EXPECT_EQ(a.raw, "");
    }
    std::lock_guard lock(mu);
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].first.ip + ":" + std::to_string(asked[0].first.port), addr);
    EXPECT_EQ(asked[0].second.ip, "127.0.0.1");
    EXPECT_EQ(asked[0].second.port, self->port);
    server.reset();
  }
}

TEST_F(ServerTest, StopCutsRequestsInFlight) {
  Socket s = testing::connectTo(addr);
  ASSERT_TRUE(s);
  testing::sendAll(s, "GET /endless HTTP/1.1\r\nHost: " + addr + "\r\n\r\n");
  while (!streaming) std::this_thread::sleep_for(10ms);
  server->stop();
  std::string rest = testing::readAll(s, 10s);  // ends because the server closed, not by time-out
  EXPECT_LT(rest.size(), 1u << 30);
  EXPECT_FALSE(testing::connectTo(addr));
}

}  // namespace
}  // namespace threadle::web

namespace threadle::web {
namespace {

// Reads from s until want has arrived (true), or the far end closed or 5 s passed (false).
bool readUntil(const Socket& s, std::string& got, const std::string& want) {
  const auto limit = std::chrono::steady_clock::now() + 5s;
  while (got.find(want) == std::string::npos) {
    if (std::chrono::steady_clock::now() > limit || !waitReadable(s.native(), 100ms)) {
      if (std::chrono::steady_clock::now() > limit) return false;
      continue;
    }
    char buf[4096];
    auto n = s.receive(buf, sizeof buf);
    if (!n || *n == 0) return false;
    got.append(buf, *n);
  }
  return true;
}

TEST_F(ServerTest, QuietStreamsHoldNoThreadAndEndWithTheServer) {
  std::mutex mu;
  std::vector<std::shared_ptr<StreamBody>> streams;
  router->handle("GET", "/stream", Router::Match::Exact, [&](Request&, Response& resp) {
    resp.set("Content-Type", "text/event-stream");
    resp.stream = std::make_shared<StreamBody>();
    (void)resp.stream->push(": open\n\n");
    std::lock_guard lock(mu);
    streams.push_back(resp.stream);
  });
  // far more quiet streams than the server has threads of any kind
  constexpr int kStreams = 40;
  std::vector<Socket> clients;
  std::vector<std::string> got(kStreams);
  for (int i = 0; i < kStreams; i++) {
    clients.push_back(testing::connectTo(addr));
    ASSERT_TRUE(testing::sendAll(clients.back(), "GET /stream HTTP/1.1\r\nHost: " + addr + "\r\n\r\n"));
    ASSERT_TRUE(readUntil(clients.back(), got[i], ": open\n\n")) << got[i];
  }
  EXPECT_NE(got[0].find("Transfer-Encoding: chunked"), std::string::npos) << got[0];
  auto a = get("/static/fresh");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "fresh");

  // A push wakes its connection, however long it slept.
  std::this_thread::sleep_for(300ms);
  ASSERT_TRUE(streams[7]->push("event: record\ndata: {}\n\n"));
  EXPECT_TRUE(readUntil(clients[7], got[7], "event: record\ndata: {}\n\n")) << got[7];

  // A client that left is found by the next push, which then fails.
  clients[3] = Socket();
  EXPECT_TRUE(testing::waitUntil([&] { return !streams[3]->push(":\n\n"); }));

  // One that leaves is found without any push, so it holds no place until the next keep-alive:
  // closed (9), or reset by closing with bytes left unread (10).
  ASSERT_TRUE(streams[10]->push("event: record\ndata: {}\n\n"));
  ASSERT_TRUE(waitReadable(clients[10].native(), 5s));
  clients[9] = Socket();
  clients[10] = Socket();
  EXPECT_TRUE(testing::waitUntil([&] { return streams[9]->ended() && streams[10]->ended(); }));

  // Closing one ends its body: the last chunk goes out.
  streams[5]->close();
  EXPECT_TRUE(readUntil(clients[5], got[5], "\r\n0\r\n\r\n")) << got[5];

  // Stopping the server ends the rest at once.
  auto start = std::chrono::steady_clock::now();
  server->stop();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  for (int i : {0, 20, kStreams - 1}) {
    SCOPED_TRACE(i);
    EXPECT_FALSE(streams[i]->push("late"));
    auto before = std::chrono::steady_clock::now();
    testing::readAll(clients[i], 5s);  // returns as the server closes the connection
    EXPECT_LT(std::chrono::steady_clock::now() - before, 4s);
  }
}

}  // namespace
}  // namespace threadle::web
