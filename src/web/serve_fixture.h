// Web test helper: a temporary hub with `threadle serve -no-sync` on it, or the same workstation
// answering in the test's own process, and what the workstation's tests share about its pages and
// forms.
#pragma once
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/system.h"
#include "base/testing/os.h"
#include "http_client.h"
#include "hub/app.h"
#include "hub/registry.h"
#include "serve.h"
#include "testing.h"
#include "web/in_process.h"
#include "web/site.h"
#include "web/url.h"

namespace threadle::testing {

using Fields = std::vector<std::pair<std::string, std::string>>;

inline const char* kPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self'; frame-ancestors 'none'; "
    "form-action 'self'; base-uri 'none'";

// 个人 / 报告 一, as page links write them
inline const std::string kArea = "%E4%B8%AA%E4%BA%BA";
inline const std::string kProject = "%E6%8A%A5%E5%91%8A+%E4%B8%80";
inline const std::string kHome = "/?area=" + kArea + "&project=" + kProject;

inline std::string formBody(const Fields& fields) {
  std::string s;
  for (const auto& [k, v] : fields) s += (s.empty() ? "" : "&") + web::formEncode(k) + "=" + web::formEncode(v);
  return s;
}

// The guard's headers, with the Cache-Control the answer should carry.
inline void expectGuardHeaders(const HttpAnswer& a, const std::string& cacheControl) {
  EXPECT_EQ(a.header("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(a.header("Referrer-Policy"), "same-origin");
  EXPECT_EQ(a.header("Cache-Control"), cacheControl);
  EXPECT_EQ(a.count("Cache-Control"), 1);
  EXPECT_EQ(a.header("Content-Security-Policy"), kPolicy);
  EXPECT_EQ(a.count("Content-Security-Policy"), 1);
}

inline void expectFourHeaders(const HttpAnswer& a) {
  expectGuardHeaders(a, "no-store");
}

// A temporary hub and state folder, and `threadle serve -no-sync` on it once serve() is called.
class ServeFixture : public ::testing::Test {
 protected:
  void SetUp() override { std::filesystem::create_directories(tmp / "t"); }
  void TearDown() override {
    station.reset();
    // an empty value is taken as unset
    for (const auto& [name, value] : savedEnv)
      if (!value.empty())
        setEnv(name.c_str(), value);
      else
        unsetEnv(name.c_str());
    if (server) {
      EXPECT_EQ(server->interrupt(), 0) << readFile(tmp / "err");
    }
  }

  std::vector<std::string> env() const {
    return {"HOME=" + tmp.path(), "THREADLE_STATE=" + tmp / "state", "TMPDIR=" + tmp / "t", "TZ=UTC"};
  }
  RunResult cli(std::vector<std::string> args, const std::string& input = "") {
    args.push_back("-hub");
    args.push_back(hub());
    return runThreadle(args, env(), input);
  }
  std::string hub() const { return tmp / "hub"; }
  std::string project() const { return hub() + "/个人/项目/报告 一"; }
  void makeProject(const std::string& area = "个人", const std::string& name = "报告 一") {
    auto r = cli({"project", "-area", area, "-project", name});
    ASSERT_EQ(r.status, 0) << r.err;
  }

  void serve(int port = 0) {
    if (inProcess) {
      openInProcess(port);
      return;
    }
    server = std::make_unique<ServeProcess>(
        std::vector<std::string>{"serve", "-port", std::to_string(port), "-no-sync", "-hub", hub()}, env());
    ASSERT_TRUE(server->start(tmp / "err")) << server->banner() << readFile(tmp / "err");
    addr = server->addr();
    token = pageToken(addr);
    ASSERT_EQ(token.size(), 64u);
  }

  // The workstation as serve() opens it, answering in this process: the process gets the
  // environment the served program would have until the test ends.
  void openInProcess(int port) {
    station.reset();
    if (savedEnv.empty())
      for (const std::string& entry : env()) {
        std::string name = entry.substr(0, entry.find('='));
        savedEnv.emplace_back(name, getEnv(name.c_str()));
        setEnv(name.c_str(), entry.substr(name.size() + 1));
      }
    auto areas = loadRegistry(hub(), "");
    ASSERT_TRUE(areas) << areas.error().message;
    App app{hub(), std::move(*areas)};
    ASSERT_TRUE(init(app));
    addr = "127.0.0.1:" + std::to_string(port == 0 ? 17999 : port);
    auto ws = web::Workstation::open(app, port, addr, false);
    ASSERT_TRUE(ws) << ws.error().message;
    station = std::move(*ws);
    token = station->site.token;
  }

  // r answered by the served workstation, in this process or over the wire.
  HttpAnswer request(const Req& r) { return station ? answerInProcess(station->entry, r, addr) : send(addr, r); }
  HttpAnswer get(const std::string& target, Fields headers = {}) {
    return request(Req("GET", target, std::move(headers)));
  }
  HttpAnswer post(const Fields& fields) {
    return request(Req("POST", "/save", {{"Content-Type", "application/x-www-form-urlencoded"}}, formBody(fields)));
  }
  HttpAnswer postMultipart(const std::vector<Part>& parts) {
    auto [body, type] = multipart(parts);
    return request(Req("POST", "/save", {{"Content-Type", type}}, body));
  }
  // The parts of a record form of 个人 / 报告 一, with an empty file input unless a file is named.
  std::vector<Part> record(const std::string& kind, Fields fields, std::string fileName = "",
                           std::string fileContent = "") {
    std::vector<Part> parts{{"token", "", token}, {"kind", "", kind}, {"area", "", "个人"}, {"project", "", "报告 一"}};
    for (auto& [k, v] : fields) parts.push_back({k, "", v});
    parts.push_back({"file", std::move(fileName), std::move(fileContent), true});
    return parts;
  }
  // Saves a record of 个人 / 报告 一 from the command line; returns its ID.
  std::string saveCli(const std::string& kind, const std::string& json, const std::string& file = "") {
    std::vector<std::string> args{kind, "-area", "个人", "-project", "报告 一"};
    if (!file.empty()) args.insert(args.end(), {"-file", file});
    auto r = cli(args, json);
    EXPECT_EQ(r.status, 0) << r.err;
    auto at = r.out.find("\"id\":\"");
    return at == std::string::npos ? "" : r.out.substr(at + 6, 33);
  }

  TempDir tmp;
  bool inProcess = false;  // serve() opens the workstation in this process
  std::unique_ptr<ServeProcess> server;
  std::unique_ptr<web::Workstation> station;
  std::vector<std::pair<std::string, std::string>> savedEnv;
  std::string addr, token;
};

// The workstation answering in this process: what does not need the server or the program's run.
class InProcessServeFixture : public ServeFixture {
 protected:
  InProcessServeFixture() { inProcess = true; }
};

}  // namespace threadle::testing
