#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>

#include "testing.h"
#include "web/http.h"
#include "web/test_client.h"

namespace threadle::web {
namespace {

using namespace std::chrono_literals;
using testing::HttpAnswer;
using testing::Req;

std::string readFd(int fd) {
  std::string out;
  char buf[65536];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  return out;
}

// A server on 127.0.0.1:0 with a few routes that show what the facade handed over.
class HttpTest : public ::testing::Test {
 protected:
  void SetUp() override { startWith({}); }

  void startWith(ServerOptions options) {
    server.reset();
    router = std::make_shared<Router>();
    router->handle("GET", "/", Router::Match::Exact, [](Request& req, Response& resp) {
      resp.set("Content-Type", "text/plain");
      resp.body = "path=" + req.path + " a=" + req.queryValue("a") + " b=" + req.queryValue("b");
    });
    router->handle("GET", "/static/", Router::Match::Prefix,
                   [](Request& req, Response& resp) { resp.body = req.path.substr(8); });
    router->handle("GET", "/content", Router::Match::Exact, [this](Request& req, Response& resp) {
      resp.set("Content-Type", "application/octet-stream");
      serveContent(req, resp, Content{content.size(), modified, Fd(), content});
    });
    router->handle("GET", "/endless", Router::Match::Exact, [this](Request&, Response& resp) {
      resp.size = 1ull << 40;
      resp.reader = [this](std::uint64_t, char* buf, std::size_t max) -> long {
        streaming = true;
        std::this_thread::sleep_for(1ms);
        std::memset(buf, 'x', std::min<std::size_t>(max, 4096));
        return static_cast<long>(std::min<std::size_t>(max, 4096));
      };
    });
    router->handleUpload("POST", "/form", Router::Match::Exact, [this](Request& req, Response&) {
      return readForm(req, limits, [](Request&, Response& resp, FormStatus status, Form& form) {
        resp.body = "status=" + std::to_string(static_cast<int>(status));
        for (const auto& [k, v] : form.values) resp.body += "\n" + k + "=" + v;
        for (auto& [k, f] : form.files)
          resp.body += "\nfile " + k + " " + f.filename + " " + std::to_string(f.size) + " " + readFd(f.fd.get());
      });
    });
    auto fd = listenLoopback(0);
    ASSERT_TRUE(fd) << fd.error().message;
    auto a = localAddress(fd->get());
    ASSERT_TRUE(a);
    addr = *a;
    auto s = Server::start(
        std::move(*fd), [r = router](Request& q, Response& p) { return r->dispatch(q, p); }, options);
    ASSERT_TRUE(s) << s.error().message;
    server = std::move(*s);
  }

  HttpAnswer get(const std::string& target, std::vector<std::pair<std::string, std::string>> headers = {}) {
    return testing::send(addr, Req{"GET", target, std::move(headers)});
  }

  std::shared_ptr<Router> router;
  std::unique_ptr<Server> server;
  std::string addr;
  FormLimits limits{1000, 10};
  std::string content = "0123456789abcdefghij";
  std::optional<std::chrono::system_clock::time_point> modified =
      std::chrono::system_clock::from_time_t(1700000000) + 500ms;
  std::atomic<bool> streaming{false};
};

TEST_F(HttpTest, RoutesAnswer404And405WithAllow) {
  struct Case {
    std::string method, target;
    int status;
    std::string allow, body;
  } cases[] = {
      {"GET", "/", 200, "", "path=/ a= b="},
      {"HEAD", "/", 200, "", ""},
      {"GET", "/static/app.js", 200, "", "app.js"},
      {"GET", "/index.html", 404, "", "404 page not found\n"},
      {"GET", "/static", 404, "", "404 page not found\n"},
      {"GET", "/contentx", 404, "", "404 page not found\n"},
      {"POST", "/", 405, "GET, HEAD", "Method Not Allowed\n"},
      {"DELETE", "/static/x", 405, "GET, HEAD", "Method Not Allowed\n"},
      {"GET", "/form", 405, "POST", "Method Not Allowed\n"},
      {"HEAD", "/form", 405, "POST", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    auto a = testing::send(addr, Req{c.method, c.target});
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.header("Allow"), c.allow);
    EXPECT_EQ(a.body, c.body);
    if (c.status >= 400) {
      EXPECT_EQ(a.header("Content-Type"), "text/plain; charset=utf-8");
    }
  }
}

TEST_F(HttpTest, HeadSendsTheLengthButNoBody) {
  auto head = testing::send(addr, Req{"HEAD", "/content"});
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("Content-Length"), "20");
  EXPECT_EQ(head.body, "");
}

TEST_F(HttpTest, PathAndQueryAreDecoded) {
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

TEST_F(HttpTest, AmbiguousHostsAndControlBytesInThePathAreBadRequests) {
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

TEST_F(HttpTest, ContentRangesAndConditions) {
  const std::string lastMod = "Tue, 14 Nov 2023 22:13:20 GMT";
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    std::string body, contentRange;
  } cases[] = {
      {{}, 200, "0123456789abcdefghij", ""},
      {{{"Range", "bytes=0-3"}}, 206, "0123", "bytes 0-3/20"},
      {{{"Range", "bytes=18-"}}, 206, "ij", "bytes 18-19/20"},
      {{{"Range", "bytes=-3"}}, 206, "hij", "bytes 17-19/20"},
      {{{"Range", "bytes=15-99"}}, 206, "fghij", "bytes 15-19/20"},
      {{{"Range", "bytes=-99"}}, 206, "0123456789abcdefghij", "bytes 0-19/20"},
      {{{"Range", "bytes=20-"}}, 416, "invalid range: failed to overlap\n", "bytes */20"},
      {{{"Range", "bytes=5-2"}}, 416, "invalid range\n", "bytes */20"},
      {{{"Range", "items=0-1"}}, 416, "invalid range\n", "bytes */20"},
      {{{"Range", "bytes=0-15,5-19"}}, 200, "0123456789abcdefghij", ""},  // more than the whole
      {{{"Range", "bytes=0-1"}, {"If-Range", lastMod}}, 206, "01", "bytes 0-1/20"},
      {{{"Range", "bytes=0-1"}, {"If-Range", "Tue, 14 Nov 2023 22:13:19 GMT"}}, 200, "0123456789abcdefghij", ""},
      {{{"If-Modified-Since", lastMod}}, 304, "", ""},
      {{{"If-Modified-Since", "Tue, 14 Nov 2023 22:13:19 GMT"}}, 200, "0123456789abcdefghij", ""},
      {{{"If-Modified-Since", "Tuesday, 14-Nov-23 22:13:20 GMT"}}, 304, "", ""},
      {{{"If-Modified-Since", "Tue Nov 14 22:13:20 2023"}}, 304, "", ""},
      {{{"If-Modified-Since", "Tue Nov 14 22:13:19 2023"}}, 200, "0123456789abcdefghij", ""},
      {{{"If-Unmodified-Since", "Tue, 14 Nov 2023 22:13:19 GMT"}}, 412, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.headers.empty() ? "plain" : c.headers[0].second);
    auto a = get("/content", c.headers);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.body, c.body);
    EXPECT_EQ(a.header("Content-Range"), c.contentRange);
    if (c.status == 200 || c.status == 206) {
      EXPECT_EQ(a.header("Last-Modified"), lastMod);
      EXPECT_EQ(a.header("Content-Type"), "application/octet-stream");
      EXPECT_EQ(a.header("Accept-Ranges"), "bytes");
      EXPECT_EQ(a.header("Content-Length"), std::to_string(c.body.size()));
    }
    if (c.status == 304) {
      EXPECT_EQ(a.header("Content-Length"), "20");  // what a 200 would send, not the empty body's 0
    }
  }
}

TEST_F(HttpTest, MultipleRangesAreMultipartByteranges) {
  auto a = get("/content", {{"Range", "bytes=0-1, 5-6,-2"}});
  ASSERT_EQ(a.status, 206);
  std::string type = a.header("Content-Type");
  ASSERT_TRUE(type.starts_with("multipart/byteranges; boundary=")) << type;
  std::string b = type.substr(type.find('=') + 1);
  std::string want =
      "--" + b + "\r\nContent-Range: bytes 0-1/20\r\nContent-Type: application/octet-stream\r\n\r\n01" + "\r\n--" + b +
      "\r\nContent-Range: bytes 5-6/20\r\nContent-Type: application/octet-stream\r\n\r\n56" + "\r\n--" + b +
      "\r\nContent-Range: bytes 18-19/20\r\nContent-Type: application/octet-stream\r\n\r\nij" + "\r\n--" + b + "--\r\n";
  EXPECT_EQ(a.body, want);
  EXPECT_EQ(a.header("Content-Length"), std::to_string(want.size()));
}

TEST_F(HttpTest, UrlencodedForm) {
  auto a = testing::send(addr, Req{"POST",
                                   "/form",
                                   {{"Content-Type", "application/x-www-form-urlencoded"}},
                                   "token=t&kind=end&shares=a&shares=b+c&title=%E7%BA%BF"});
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "status=0\ntoken=t\nkind=end\nshares=a\nshares=b c\ntitle=线");
  auto bad =
      testing::send(addr, Req{"POST", "/form", {{"Content-Type", "application/x-www-form-urlencoded"}}, "a=%zz"});
  EXPECT_EQ(bad.body, "status=2");
  // Not a form type: the body is not read and the form is empty.
  auto other = testing::send(addr, Req{"POST", "/form", {{"Content-Type", "text/plain"}}, "token=t"});
  EXPECT_EQ(other.body, "status=0");
}

TEST_F(HttpTest, MultipartKeepsSmallFilesInMemoryAndSpillsLargeOnes) {
  threadle::testing::TempDir tmp;
  ::setenv("TMPDIR", tmp.path().c_str(), 1);
  auto [body, type] = testing::multipart({
      {"kind", "", "end"},
      {"file", "报告 1.txt", "0123456789ABCDEFGHIJ", true},  // over the 10-byte memory budget
      {"other", "a.txt", "abc", true},
      {"file", "second.txt", "ignored", true},
      {"empty", "", "", true},  // a file input left empty is a plain value
      {"shares", "", "x"},
      {"shares", "", "y"},
  });
  auto a = testing::send(addr, Req{"POST", "/form", {{"Content-Type", type}}, body});
  ::unsetenv("TMPDIR");
  EXPECT_EQ(a.status, 200);
  EXPECT_NE(a.body.find("status=0\nkind=end\n"), std::string::npos) << a.body;
  EXPECT_NE(a.body.find("shares=x\nshares=y"), std::string::npos) << a.body;
  EXPECT_NE(a.body.find("file file 报告 1.txt 20 0123456789ABCDEFGHIJ"), std::string::npos) << a.body;
  EXPECT_NE(a.body.find("file other a.txt 3 abc"), std::string::npos) << a.body;
  EXPECT_EQ(a.body.find("ignored"), std::string::npos) << a.body;
  EXPECT_TRUE(threadle::testing::listDir(tmp.path()).empty());
}

TEST_F(HttpTest, MultipartKeepsEveryPartHoweverTheBodyArrives) {
  limits = FormLimits{1 << 20, 1 << 20};
  auto [body, type] = testing::multipart({
      {"title", "", ""},
      {"title", "", "x"},
      {"shares", "", ""},
      {"shares", "", "ab"},
      {"shares", "", ""},
      {"details", "", "跨过多个分块的一段文字"},
      {"file", "", "", true},  // a file input left empty
      {"file", "a.txt", "abc", true},
  });
  const std::string want =
      "status=0\ntitle=\ntitle=x\nshares=\nshares=ab\nshares=\ndetails=跨过多个分块的一段文字\nfile=\nfile file a.txt "
      "3 abc";
  struct Case {
    std::string name;
    bool chunked;
    std::size_t piece;
  } cases[] = {{"declared length", false, 0}, {"byte by byte", true, 1}, {"seven bytes at a time", true, 7}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Req r{"POST", "/form", {{"Content-Type", type}}, body, c.chunked};
    if (c.chunked) r.piece = c.piece;
    EXPECT_EQ(testing::send(addr, r).body, want);
  }
}

TEST_F(HttpTest, BodyCapIsCountedAsTheUploadArrives) {
  std::string fields = "a=" + std::string(990, 'x');
  struct Case {
    std::string name;
    bool chunked;
    std::string body;
    std::string want;
  } cases[] = {
      {"declared within", false, fields, "status=0"},
      {"declared over", false, fields + std::string(20, 'y'), "status=2"},
      {"chunked within", true, fields, "status=0"},
      {"chunked over", true, fields + std::string(20, 'y'), "status=2"},
      {"chunked far over", true, std::string(5 << 20, 'z'), "status=2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Req r{"POST", "/form", {{"Content-Type", "application/x-www-form-urlencoded"}}, c.body, c.chunked};
    auto a = testing::send(addr, r);
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body.substr(0, 8), c.want);
  }
  // A client that waits for "100 Continue" gets the refusal before it sends the body.
  auto early = testing::exchange(addr, "POST /form HTTP/1.1\r\nHost: " + addr +
                                           "\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                                           "Content-Length: 5000\r\nExpect: 100-continue\r\n\r\n");
  EXPECT_EQ(early.status, 200);
  EXPECT_EQ(early.body, "status=2");
  EXPECT_EQ(early.raw.find("100 Continue"), std::string::npos);
  auto [body, type] = testing::multipart({{"file", "big.bin", std::string(2000, 'q'), true}});
  EXPECT_EQ(testing::send(addr, Req{"POST", "/form", {{"Content-Type", type}}, body, true}).body, "status=1");
  EXPECT_EQ(testing::send(addr, Req{"POST", "/form", {{"Content-Type", type}}, body}).body, "status=1");
}

TEST_F(HttpTest, MalformedMultipartFails) {
  auto [body, type] = testing::multipart({{"title", "", "x"}});
  struct Case {
    std::string name, type, body;
  } cases[] = {
      {"no boundary", "multipart/form-data", body},
      {"cut short", type, body.substr(0, body.size() - 10)},
      {"mixed", "multipart/mixed; boundary=x", "--x--\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(testing::send(addr, Req{"POST", "/form", {{"Content-Type", c.type}}, c.body}).body, "status=1");
  }
}

TEST_F(HttpTest, IdleConnectionsDoNotHoldUpNewOnes) {
  std::vector<int> idle;
  for (int i = 0; i < 100; i++) {
    int fd = testing::connectTo(addr);
    ASSERT_GE(fd, 0);
    idle.push_back(fd);
  }
  // Half of them keep a finished request's connection alive; the rest never send anything.
  for (int i = 0; i < 50; i++) {
    testing::sendAll(idle[i], "GET /static/x HTTP/1.1\r\nHost: " + addr + "\r\n\r\n");
    std::string got;
    char buf[4096];
    while (got.find("\r\n\r\nx") == std::string::npos) {
      ssize_t n = ::recv(idle[i], buf, sizeof buf, 0);
      ASSERT_GT(n, 0);
      got.append(buf, static_cast<std::size_t>(n));
    }
  }
  auto a = get("/static/fresh");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "fresh");
  for (int fd : idle) ::close(fd);
}

TEST_F(HttpTest, SlowHeadersAreCutAtTheReadHeaderDeadline) {
  startWith(ServerOptions{std::chrono::seconds(1), std::chrono::seconds(50)});
  // A finished request on a connection that stays open.
  auto firstRequest = [&](int fd) {
    testing::sendAll(fd, "GET /static/x HTTP/1.1\r\nHost: " + addr + "\r\n\r\n");
    std::string got;
    char buf[4096];
    while (got.find("\r\n\r\nx") == std::string::npos) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return false;
      got.append(buf, static_cast<std::size_t>(n));
    }
    return true;
  };
  for (bool later : {false, true}) {
    SCOPED_TRACE(later ? "a later request on a kept-alive connection" : "the first request");
    int fd = testing::connectTo(addr);
    ASSERT_GE(fd, 0);
    if (later) {
      ASSERT_TRUE(firstRequest(fd));
    }
    // One byte every 200 ms keeps an idle timer happy but never finishes even the request line.
    const std::string slow = "GET /" + std::string(40, 'a');
    auto start = std::chrono::steady_clock::now();
    bool cut = false;
    for (std::size_t i = 0; i < 40 && !cut; i++) {
      if (!testing::sendAll(fd, slow.substr(i, 1))) cut = true;
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 200) > 0) {
        char b;
        if (::recv(fd, &b, 1, 0) <= 0) cut = true;
      }
    }
    EXPECT_TRUE(cut);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    ::close(fd);
  }
  // A kept-alive connection that sends nothing waits for the idle limit, not the header limit.
  int fd = testing::connectTo(addr);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(firstRequest(fd));
  std::this_thread::sleep_for(2s);
  EXPECT_TRUE(firstRequest(fd));
  ::close(fd);
  // A connection whose headers are complete is not subject to it.
  auto a = get("/");
  EXPECT_EQ(a.status, 200);
}

TEST_F(HttpTest, IdleKeepAliveConnectionsAreClosed) {
  startWith(ServerOptions{std::chrono::seconds(8), std::chrono::seconds(1)});
  int fd = testing::connectTo(addr);
  ASSERT_GE(fd, 0);
  testing::sendAll(fd, "GET /static/x HTTP/1.1\r\nHost: " + addr + "\r\n\r\n");
  auto start = std::chrono::steady_clock::now();
  std::string got = testing::readAll(fd, 10s);  // the answer, then the close once idle
  EXPECT_NE(got.find("\r\n\r\nx"), std::string::npos) << got;
  EXPECT_LT(std::chrono::steady_clock::now() - start, 8s);
  EXPECT_GT(std::chrono::steady_clock::now() - start, 500ms) << got;
  ::close(fd);
}

TEST_F(HttpTest, EveryConnectionPassesThePeerCheckFirst) {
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
    int fd = testing::connectTo(addr);
    ASSERT_GE(fd, 0);
    sockaddr_in self{};
    socklen_t len = sizeof self;
    ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&self), &len), 0);
    std::thread writer(
        [&] { testing::sendAll(fd, "GET / HTTP/1.1\r\nHost: " + addr + "\r\nConnection: close\r\n\r\n"); });
    auto a = testing::parseAnswer(testing::readAll(fd, 10s));
    writer.join();
    ::close(fd);
    EXPECT_EQ(a.status, c.status);
    if (c.status == 0) {
      EXPECT_EQ(a.raw, "");
    }
    std::lock_guard lock(mu);
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].first.ip + ":" + std::to_string(asked[0].first.port), addr);
    EXPECT_EQ(asked[0].second.ip, "127.0.0.1");
    EXPECT_EQ(asked[0].second.port, ntohs(self.sin_port));
    server.reset();
  }
}

TEST_F(HttpTest, StopCutsRequestsInFlight) {
  int fd = testing::connectTo(addr);
  ASSERT_GE(fd, 0);
  testing::sendAll(fd, "GET /endless HTTP/1.1\r\nHost: " + addr + "\r\n\r\n");
  while (!streaming) std::this_thread::sleep_for(10ms);
  server->stop();
  std::string rest = testing::readAll(fd, 10s);  // ends because the server closed, not by time-out
  ::close(fd);
  EXPECT_LT(rest.size(), 1u << 30);
  EXPECT_LT(testing::connectTo(addr), 0);
}

}  // namespace
}  // namespace threadle::web
