// Test helper: the HTTP facade serving a few routes in this process, shared by the tests of its
// pieces.
#pragma once
#include <gtest/gtest.h>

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

#include "base/net.h"
#include "http_client.h"
#include "web/content.h"
#include "web/form.h"
#include "web/in_process.h"
#include "web/mhd_server.h"
#include "web/router.h"

namespace threadle::testing {

using namespace std::chrono_literals;

// A server on 127.0.0.1:0 with a few routes that show what the facade handed over: "/" echoes the
// path and query, "/static/" the rest of the path, "/content" serves content through serveContent,
// "/endless" streams without end, and POST "/form" lists the form it read within limits.
class HttpTest : public ::testing::Test {
 protected:
  void SetUp() override { startWith({}); }

  void startWith(web::ServerOptions options) {
    server.reset();
    makeRoutes();
    auto listener = listenLoopback(0);
    ASSERT_TRUE(listener) << listener.error().message;
    auto a = localEndpoint(listener->native());
    ASSERT_TRUE(a);
    addr = a->text();
    auto s = web::Server::start(
        std::move(*listener), [r = router](web::Request& q, web::Response& p) { return r->dispatch(q, p); }, options);
    ASSERT_TRUE(s) << s.error().message;
    server = std::move(*s);
  }

  void makeRoutes() {
    router = std::make_shared<web::Router>();
    router->handle("GET", "/", web::Router::Match::Exact, [](web::Request& req, web::Response& resp) {
      resp.set("Content-Type", "text/plain");
      resp.body = "path=" + req.path + " a=" + req.queryValue("a") + " b=" + req.queryValue("b");
    });
    router->handle("GET", "/static/", web::Router::Match::Prefix,
                   [](web::Request& req, web::Response& resp) { resp.body = req.path.substr(8); });
    router->handle("GET", "/content", web::Router::Match::Exact, [this](web::Request& req, web::Response& resp) {
      resp.set("Content-Type", "application/octet-stream");
      web::serveContent(req, resp, web::Content{content.size(), modified, File(), content});
    });
    router->handle("GET", "/endless", web::Router::Match::Exact, [this](web::Request&, web::Response& resp) {
      resp.size = 1ull << 40;
      resp.reader = [this](std::uint64_t, char* buf, std::size_t max) -> long {
        streaming = true;
        std::this_thread::sleep_for(1ms);
        std::memset(buf, 'x', std::min<std::size_t>(max, 4096));
        return static_cast<long>(std::min<std::size_t>(max, 4096));
      };
    });
    router->handleUpload("POST", "/form", web::Router::Match::Exact, [this](web::Request& req, web::Response&) {
      return web::readForm(req, limits,
                           [](web::Request&, web::Response& resp, web::FormStatus status, web::Form& form) {
                             resp.body = "status=" + std::to_string(static_cast<int>(status));
                             for (const auto& [k, v] : form.values) resp.body += "\n" + k + "=" + v;
                             for (auto& [k, f] : form.files)
                               resp.body += "\nfile " + k + " " + f.filename + " " + std::to_string(f.size) + " " +
                                            f.file.readAll().value_or("?");
                           });
    });
  }

  HttpAnswer get(const std::string& target, std::vector<std::pair<std::string, std::string>> headers = {}) {
    return send(addr, Req{"GET", target, std::move(headers)});
  }
  // r answered by the same routes without the server.
  HttpAnswer inProcess(const Req& r) {
    return answerInProcess([r = router](web::Request& q, web::Response& p) { return r->dispatch(q, p); }, r);
  }

  std::shared_ptr<web::Router> router;
  std::unique_ptr<web::Server> server;
  std::string addr;
  web::FormLimits limits{1000, 10};
  std::string content = "0123456789abcdefghij";
  std::optional<std::chrono::system_clock::time_point> modified =
      std::chrono::system_clock::from_time_t(1700000000) + 500ms;
  std::atomic<bool> streaming{false};
};

// The same routes, answered in this process without a server.
class RoutesInProcess : public HttpTest {
 protected:
  void SetUp() override { makeRoutes(); }
};

}  // namespace threadle::testing
