// The REST client, the folder set-up and the engine process, against a fake REST engine and a
// stand-in engine program.
#include "sync/engine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "base/net.h"
#include "base/path.h"
#include "base/system.h"
#include "base/testing_os.h"
#include "engine_fake.h"
#include "hub/registry.h"

namespace threadle {
namespace {

using namespace threadle::testing;
using Json = nlohmann::ordered_json;

class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setEnv("THREADLE_STATE", state.path());
    clearEngineStandIn();
  }
  void TearDown() override {
    unsetEnv("THREADLE_STATE");
    clearEngineStandIn();
  }
  std::unique_ptr<Engine> engine(const std::string& base) {
    auto e = Engine::create(Registry(), base);
    EXPECT_TRUE(e) << e.error().message;
    return std::move(*e);
  }
  std::string home() const { return state / "sync"; }
  TempDir state;
};

// A loopback URL on which nothing listens: a port the system just handed out, given back.
std::string closedURL() {
  auto l = listenLoopback(0);
  if (!l) throw std::runtime_error(l.error().message);
  auto at = localEndpoint(l->native());
  if (!at) throw std::runtime_error(at.error().message);
  return "http://127.0.0.1:" + std::to_string(at->port);
}

#ifdef _WIN32
constexpr bool kPermissionBits = false;  // Windows files have none: there is nothing to narrow
#else
constexpr bool kPermissionBits = true;
#endif

std::vector<std::string> folderIDsIn(const Json& config) {
  std::vector<std::string> out;
  for (const auto& f : config["folders"]) out.push_back(f["id"]);
  return out;
}

TEST_F(EngineTest, StateFolder) {
  struct Case {
    const char* state;  // nullptr: unset
    const char* config;
    const char* home;
    std::string want;  // "" when creation fails
  };
#ifdef _WIN32
  const char *configVar = "APPDATA", *homeVar = "USERPROFILE";
  const Case cases[] = {
      {"C:/srv/st", "C:\\cfg", "C:\\h", "C:/srv/st/sync"},
      {"", "C:\\cfg", "C:\\h", "C:/cfg/Threadle/sync"},
  };
#else
  const char *configVar = "XDG_CONFIG_HOME", *homeVar = "HOME";
  const Case cases[] = {
      {"/srv/st", "/cfg", "/h", "/srv/st/sync"},
      {"", "/cfg", "/h", "/cfg/Threadle/sync"},
      {nullptr, nullptr, "/h", "/h/.config/Threadle/sync"},
      {"", "", "", ""},
  };
#endif
  const auto oldConfig = findEnv(configVar), oldHome = findEnv(homeVar);
  auto set = [](const char* k, const char* v) { v ? setEnv(k, v) : unsetEnv(k); };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    set("THREADLE_STATE", c.state);
    set(configVar, c.config);
    set(homeVar, c.home);
    auto e = Engine::create(Registry());
    if (c.want.empty()) {
      EXPECT_FALSE(e);
    } else {
      ASSERT_TRUE(e) << e.error().message;
      EXPECT_EQ((*e)->home(), c.want);
      EXPECT_EQ((*e)->base(), "http://127.0.0.1:17432");
    }
  }
  set(configVar, oldConfig ? oldConfig->c_str() : nullptr);
  set(homeVar, oldHome ? oldHome->c_str() : nullptr);
  setEnv("THREADLE_STATE", state.path());
  engine("http://127.0.0.1:1");
  EXPECT_FALSE(exists(home())) << "create touches nothing on disk";
}

TEST_F(EngineTest, ApiFailures) {
  FakeSyncthing fake;
  fake.fail["config"] = {404, "404 page not found\n"};
  fake.fail["system/connections"] = {301, ""};
  struct Case {
    std::string name;
    std::function<void()> setup;
    std::string base;
    std::string path;
    std::string want;
  };
  const std::string okConfig =
      "<configuration><gui><apikey>" + std::string(FakeSyncthing::kKey) + "</apikey></gui></configuration>";
  const Case cases[] = {
      {"no config.xml", [] {}, fake.url(), "system/status", "同步引擎尚未配置"},
      {"config.xml a folder", [&] { std::filesystem::create_directories(home() + "/config.xml"); }, fake.url(),
       "system/status", "同步引擎尚未配置"},
      {"not XML", [&] { writeFile(home() + "/config.xml", "<configuration><gui>"); }, fake.url(), "system/status",
       "同步配置不可读"},
      {"empty key", [&] { writeFile(home() + "/config.xml", "<configuration><gui><apikey/></gui></configuration>"); },
       fake.url(), "system/status", "同步配置不可读"},
      {"key not under the root's gui",
       [&] {
         writeFile(home() + "/config.xml",
                   "<configuration><options><gui><apikey>k</apikey></gui></options></configuration>");
       },
       fake.url(), "system/status", "同步配置不可读"},
      {"no engine", [&] { writeFile(home() + "/config.xml", okConfig); }, closedURL(), "system/status",
       "同步引擎尚未连接"},
      {"wrong key: 403", [&] { writeEngineConfig(state.path(), "another-key"); }, fake.url(), "system/status",
       "同步请求失败 (403 · system/status)"},
      {"404", [&] { writeFile(home() + "/config.xml", okConfig); }, fake.url(), "config",
       "同步请求失败 (404 · config)"},
      {"redirect", [&] { writeFile(home() + "/config.xml", okConfig); }, fake.url(), "system/connections",
       "同步请求失败 (301 · system/connections)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(home());
    c.setup();
    std::size_t before = fake.requests().size();
    Json out;
    auto r = engine(c.base)->api("GET", c.path, nullptr, &out);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, c.want);
    EXPECT_EQ(r.error().message.find(FakeSyncthing::kKey), std::string::npos);
    if (c.want == "同步引擎尚未配置" || c.want == "同步配置不可读") {
      EXPECT_EQ(fake.requests().size(), before) << "nothing is sent without a key";
    }
  }
}

TEST_F(EngineTest, ApiRequestAndAnswer) {
  std::string answer;
  FakeHttp http([&](const HttpRequest&) { return HttpResponse{200, answer}; });
  writeEngineConfig(state.path());
  auto e = engine(http.url());

  Json body = Json::parse(R"({"id":"x","label":"个人 <&>"})");
  answer = "";
  ASSERT_TRUE(e->api("PUT", "config/folders/x", &body, nullptr)) << "no destination: the body is not decoded";
  writeEngineConfig(state.path(), "rotated-key");
  answer = R"({"MYID":"ABC"} and then anything)";
  auto id = e->id();
  ASSERT_TRUE(id) << id.error().message;
  EXPECT_EQ(*id, "ABC");

  auto seen = http.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].method, "PUT");
  EXPECT_EQ(seen[0].target, "/rest/config/folders/x");
  EXPECT_EQ(Json::parse(seen[0].body), body);
  EXPECT_EQ(seen[0].headers["x-api-key"], FakeSyncthing::kKey);
  EXPECT_EQ(seen[1].method, "GET");
  EXPECT_EQ(seen[1].target, "/rest/system/status");
  EXPECT_EQ(seen[1].body, "");
  EXPECT_EQ(seen[1].headers["x-api-key"], "rotated-key") << "the key is read for every request";
  for (auto& r : seen) {
    EXPECT_EQ(r.headers["content-type"], "application/json");
    EXPECT_EQ(r.headers.count("expect"), 0u);
  }

  answer = "";
  Json out;
  auto empty = e->api("GET", "system/status", nullptr, &out);
  ASSERT_FALSE(empty) << "an empty answer does not decode";
  EXPECT_NE(empty.error().message.find("parse error"), std::string::npos) << empty.error().message;
}

TEST_F(EngineTest, OwnIDKeysIgnoreLetterCase) {
  struct Case {
    std::string answer;
    std::string want;
    bool ok;
  };
  const Case cases[] = {
      {R"({"myID":"A"})", "A", true}, {R"({"myid":"A"})", "A", true}, {R"({"MyID":"A","MYID":"B"})", "B", true},
      {R"({"uptime":3})", "", true},  {R"({"myID":null})", "", true}, {R"({"myID":5})", "", false},
      {R"(["A"])", "", false},
  };
  std::string answer;
  FakeHttp http([&](const HttpRequest&) { return HttpResponse{200, answer}; });
  writeEngineConfig(state.path());
  auto e = engine(http.url());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    answer = c.answer;
    auto id = e->id();
    ASSERT_EQ(bool(id), c.ok);
    if (c.ok) {
      EXPECT_EQ(*id, c.want);
    }
  }
}

TEST_F(EngineTest, ConcurrentRequests) {
  FakeSyncthing fake;
  writeEngineConfig(state.path());
  auto e = engine(fake.url());
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 5; ++i)
        if (auto id = e->id(); id && *id == fake.myID) ++good;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(good, 40);
}

TEST_F(EngineTest, FoldersBindEveryArea) {
  FakeSyncthing fake;
  writeEngineConfig(state.path());
  const std::string hub = state / "Hub";
  ASSERT_TRUE(engine(fake.url())->folders(hub));

  EXPECT_EQ(folderIDsIn(fake.config),
            (std::vector<std::string>{"threadle-personal", "threadle-business", "threadle-avatar", "threadle-quant"}));
  const Json& f = fake.config["folders"][1];
  EXPECT_EQ(f["label"], "公司经营");
  EXPECT_EQ(f["path"], hub + "/公司经营");
  EXPECT_EQ(f["type"], "sendreceive");
  EXPECT_EQ(f["devices"], Json::parse(R"([{"deviceID":")" + fake.myID + R"("}])"));
  EXPECT_EQ(f["rescanIntervalS"], 300);
  EXPECT_EQ(f["fsWatcherEnabled"], true);
  EXPECT_EQ(f["fsWatcherDelayS"], 1);
  EXPECT_EQ(f["ignorePerms"], true);
  EXPECT_EQ(f["markerName"], ".stfolder") << "other template keys stay";
  EXPECT_EQ(f["versioning"], Json::parse(R"({"type":""})"));

  // a second run finds every folder bound and changes nothing
  auto before = fake.calls().size();
  ASSERT_TRUE(engine(fake.url())->folders(hub));
  auto calls = fake.calls();
  EXPECT_EQ(std::vector<std::string>(calls.begin() + static_cast<long>(before), calls.end()),
            (std::vector<std::string>{"GET /rest/system/status", "GET /rest/config/folders"}));
}

TEST_F(EngineTest, FoldersAlreadyBound) {
  const std::string hub = state / "Hub";
  struct Case {
    std::string name;
    std::string area;  // the area whose folder exists already
    std::string path;
    bool same;
  };
  const Case cases[] = {
      {"trailing separator", "个人", hub + "/个人/", true},
      {"dot element", "个人", hub + "/./个人", true},
      {"doubled separator and ..", "个人", hub + "//个人/x/..", true},
      {"letter case", "个人", state / "HUB/个人", false},
      {"another hub", "个人", "/elsewhere/Hub/个人", false},
      {"third area bound elsewhere", "合作-数字人", "/elsewhere/Hub/合作-数字人", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSyncthing fake;
    std::string id = Registry().folderID(c.area);
    fake.config["folders"].push_back(
        Json{{"id", id}, {"label", "mine"}, {"path", c.path}, {"rescanIntervalS", 10}, {"devices", Json::array()}});
    writeEngineConfig(state.path());
    auto r = engine(fake.url())->folders(hub);
    if (c.same) {
      ASSERT_TRUE(r) << r.error().message;
      EXPECT_EQ(fake.config["folders"][0]["rescanIntervalS"], 10) << "an existing folder keeps its settings";
      EXPECT_EQ(fake.config["folders"][0]["label"], "mine");
      EXPECT_EQ(fake.config["folders"].size(), 4u);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message, "同步设备已绑定另一资料目录");
      // areas before the conflict are set up; none after it
      auto ids = folderIDsIn(fake.config);
      bool third = c.area == "合作-数字人";
      EXPECT_EQ(ids.size(), third ? 3u : 1u);
      EXPECT_EQ(std::count(ids.begin(), ids.end(), "threadle-quant"), 0);
    }
  }
}

TEST_F(EngineTest, StartMissingExecutable) {
  setEnv("THREADLE_ENGINE", state / "nothing-here");
  auto r = engine(closedURL())->start(Context::background(), state / "Hub");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "未找到配套 Syncthing 程序");
  EXPECT_FALSE(exists(home()));
}

TEST_F(EngineTest, StartGenerateFails) {
  useEngineStandIn({.exitStatus = 1});
  auto r = engine(closedURL())->start(Context::background(), state / "Hub");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "创建同步设备失败: exit status 1");
  if (kPermissionBits) {
    EXPECT_EQ(modeOf(home()) & 0777, 0700u);
  }
  EXPECT_FALSE(exists(home() + "/config.xml"));
}

// generate writes a configuration like Syncthing's; the engine then already answers.
TEST_F(EngineTest, StartGeneratesAndEditsOnce) {
  FakeSyncthing fake;
  const std::string generated = std::string("<configuration version=\"36\">\n") +
                                "    <folder id=\"default\" label=\"Default Folder\" path=\"/root/Sync\">\n"
                                "        <device id=\"X\"></device>\n    </folder>\n"
                                "    <folderish>kept</folderish>\n"
                                "    <gui enabled=\"true\">\n        <apikey>" +
                                FakeSyncthing::kKey +
                                "</apikey>\n    </gui>\n"
                                "    <options>\n        <listenAddress>default</listenAddress>\n"
                                "        <listenAddress>default</listenAddress>\n    </options>\n"
                                "    <defaults>\n        <folder id=\"\" label=\"\" path=\"~\">\n"
                                "            <minDiskFree unit=\"%\">1</minDiskFree>\n        </folder>\n"
                                "    </defaults>\n</configuration>\n";
  writeFile(state / "generated.xml", generated);
  useEngineStandIn({.calls = state / "calls", .generated = state / "generated.xml"});
  const std::string hub = state / "Hub";
  auto r = engine(fake.url())->start(Context::background(), hub);
  ASSERT_TRUE(r) << r.error().message;

  EXPECT_EQ(readFile(state / "calls"), "generate --home " + home() + " --no-port-probing STNODEFAULTFOLDER=true\n");
  const std::string relay = std::string("dynamic+https://") + kRelayPoolHost + "/endpoint";
  EXPECT_EQ(relay, "dynamic+https://relays.syncthing.net/endpoint");
  const std::string three =
      "<listenAddress>tcp://:22073</listenAddress><listenAddress>quic://:22073</listenAddress>"
      "<listenAddress>" +
      relay + "</listenAddress>";
  EXPECT_EQ(readFile(home() + "/config.xml"), std::string("<configuration version=\"36\">\n") +
                                                  "    <folderish>kept</folderish>\n"
                                                  "    <gui enabled=\"true\">\n        <apikey>" +
                                                  FakeSyncthing::kKey +
                                                  "</apikey>\n    </gui>\n"
                                                  "    <options>\n        " +
                                                  three + "\n        " + three +
                                                  "\n    </options>\n"
                                                  "    <defaults>\n    </defaults>\n</configuration>\n");
  if (kPermissionBits) {
    EXPECT_EQ(modeOf(home() + "/config.xml") & 0777, 0600u);
  }
  EXPECT_EQ(fake.config["folders"].size(), 4u) << "the folders are set up";
  EXPECT_FALSE(exists(home() + "/engine.log")) << "an answering engine is not started again";

  // with config.xml present nothing is generated or edited, whatever the file holds
  writeFile(home() + "/config.xml", generated);
  ASSERT_TRUE(engine(fake.url())->start(Context::background(), hub));
  EXPECT_EQ(readFile(home() + "/config.xml"), generated);
  EXPECT_EQ(readFile(state / "calls"), "generate --home " + home() + " --no-port-probing STNODEFAULTFOLDER=true\n");
}

TEST_F(EngineTest, StartWhileEngineAnswers) {
  FakeSyncthing fake;
  writeEngineConfig(state.path());
  writeFile(home() + "/engine.log", "earlier output\n");
  useEngineStandIn({.calls = state / "calls"});
  ASSERT_TRUE(engine(fake.url())->start(Context::background(), state / "Hub"));
  EXPECT_FALSE(exists(state / "calls")) << "no process is started";
  EXPECT_EQ(readFile(home() + "/engine.log"), "earlier output\n");
  EXPECT_EQ(fake.config["folders"].size(), 4u);
}

TEST_F(EngineTest, EngineThatExitsAtOnce) {
  FakeSyncthing fake;
  fake.fail["system/status"] = {503, ""};
  writeEngineConfig(state.path());
  writeFile(home() + "/engine.log", "output of an earlier run that is longer than the new one\n");
  useEngineStandIn({.echo = true, .exitStatus = 3});
  auto r = engine(fake.url())->start(Context::background(), state / "Hub");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "同步进程退出，请检查本机 engine.log");
  auto probes = fake.calls();
  EXPECT_GE(probes.size(), 2u);  // the probe before starting, then the readiness loop
  EXPECT_LE(probes.size(), 3u) << "the end is noticed at the latest after one more probe";

  EXPECT_EQ(readFile(home() + "/engine.log"), "out serve --home " + home() + " --gui-address " + fake.url() +
                                                  " --no-browser --no-restart --no-upgrade --log-file=- true\nerr\n");
}

TEST_F(EngineTest, CancelKillsTheEngineAndWhatItStarted) {
  FakeSyncthing fake;
  fake.fail["system/status"] = {503, ""};
  writeEngineConfig(state.path());
  // like Syncthing's monitor: the started process starts the real worker
  const std::string ids = state / "ids";
  useEngineStandIn({.workerIDs = ids});
  Context ctx = Context::background();
  std::thread canceller([&] {
    waitUntil([&] { return readFile(ids).find(' ') != std::string::npos; });
    ctx.cancel();
  });
  auto r = engine(fake.url())->start(ctx, state / "Hub");
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "context canceled");
  std::int64_t engineID = 0, workerID = 0;
  std::istringstream(readFile(ids)) >> engineID >> workerID;
  ASSERT_GT(workerID, 0) << "the worker was started";
  EXPECT_TRUE(waitUntil([&] { return !processRunning(engineID) && !processRunning(workerID); }))
      << "the engine and its worker are killed";
#ifndef _WIN32
  EXPECT_TRUE(processesGone(state.path())) << "nothing else it started is left";
#endif
  if (kPermissionBits) {
    EXPECT_EQ(modeOf(home() + "/engine.log") & 0777, 0600u);
  }
}

// The state folder, config.xml and engine.log are the user's alone, however they were found.
TEST_F(EngineTest, StartLeavesTheStateOwnerOnly) {
  FakeSyncthing answering;
  struct Case {
    std::string name;
    bool earlier;  // state, home, config.xml and engine.log there before, group and world readable
    bool answers;  // an engine answers, else one is started and exits at once
    unsigned stateMode = 0755;
    unsigned wantState = 0700;
  };
  const Case cases[] = {
      {"generated here, written world-readable by the engine", false, true},
      {"found wide, engine answering", true, true},
      {"found wide, engine started", true, false},
      {"found wide in a sticky shared folder", true, true, 01777, 01777},
  };
  useEngineStandIn({.generated = state / "generated.xml", .exitStatus = 3});
  writeFile(state / "generated.xml",
            "<configuration><gui><apikey>" + std::string(FakeSyncthing::kKey) + "</apikey></gui></configuration>\n");
  FakeSyncthing down;
  down.fail["system/status"] = {503, ""};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string st = state / ("s" + std::to_string(n++));
    setEnv("THREADLE_STATE", st);
    if (c.earlier) {
      writeEngineConfig(st);
      writeFile(st + "/sync/engine.log", "earlier\n");
      for (auto [p, m] : {std::pair{st, c.stateMode},
                          {st + "/sync", 0755u},
                          {st + "/sync/config.xml", 0644u},
                          {st + "/sync/engine.log", 0644u}}) {
        std::error_code ec;
        std::filesystem::permissions(p, std::filesystem::perms(m), ec);
        ASSERT_FALSE(ec) << p << ": " << ec.message();
      }
    }
    auto r = engine(c.answers ? answering.url() : down.url())->start(Context::background(), state / "Hub");
    if (c.answers) {
      EXPECT_TRUE(r) << r.error().message;
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message, "同步进程退出，请检查本机 engine.log");
    }
    if (!kPermissionBits) continue;
    EXPECT_EQ(modeOf(st), c.wantState);
    EXPECT_EQ(modeOf(st + "/sync"), 0700u);
    EXPECT_EQ(modeOf(st + "/sync/config.xml"), 0600u);
    if (c.earlier) {
      EXPECT_EQ(modeOf(st + "/sync/engine.log"), 0600u);
    }
  }
}

TEST_F(EngineTest, CancelledContextStartsNothing) {
  FakeSyncthing fake;
  fake.fail["system/status"] = {503, ""};
  writeEngineConfig(state.path());
  useEngineStandIn({.calls = state / "calls"});
  Context ctx = Context::background();
  ctx.cancel();
  auto r = engine(fake.url())->start(ctx, state / "Hub");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "context canceled");
  EXPECT_FALSE(exists(state / "calls"));
}

}  // namespace
}  // namespace threadle
