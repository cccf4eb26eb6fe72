/*
 * Checks the router's answers against a table of cases: the status, the Allow header and the body,
 * plus the plain-text content type on every error; HEAD cases go to the running server, and the
 * rest are answered in this process.
 */
#include "web/router.h"

#include <gtest/gtest.h>

#include <string>

#include "web/test_server.h"

namespace threadle::web {
namespace {

using testing::Req;

// The shared routes asked in this process; HEAD through the server, which sends no body for it.
using RouterTest = testing::HttpTest;

TEST_F(RouterTest, RoutesAnswer404And405WithAllow) {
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
    auto a = c.method == "HEAD" ? testing::send(addr, Req{c.method, c.target}) : inProcess(Req{c.method, c.target});
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.header("Allow"), c.allow);
    EXPECT_EQ(a.body, c.body);
    // The content type is checked by status alone, so even the HEAD 405 case, whose body is empty,
    // must still carry the plain-text type.
    if (c.status >= 400) {
      EXPECT_EQ(a.header("Content-Type"), "text/plain; charset=utf-8");
    }
  }
}

}  // namespace
}  // namespace threadle::web
