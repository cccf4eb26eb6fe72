// Test helper: the HTTP facade serving a few routes in this process, shared by the tests of its
// pieces.
#pragma once
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "web/content.h"
#include "web/form.h"
#include "web/mhd_server.h"
#include "web/router.h"
#include "web/test_client.h"

namespace threadle::web::testing {

using namespace std::chrono_literals;

inline std::string readFd(int fd) {
  std::string out;
  char buf[65536];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  return out;
}

// A server on 127.0.0.1:0 with a few routes that show what the facade handed over: "/" echoes the
// path and query, "/static/" the rest of the path, "/content" serves content through serveContent,
// "/endless" streams without end, and POST "/form" lists the form it read within limits.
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

}  // namespace threadle::web::testing
