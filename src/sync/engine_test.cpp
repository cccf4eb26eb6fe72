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
#include "base/testing/os.h"
#include "engine_fake.h"
#include "hub/registry.h"

namespace threadle {
namespace {

using namespace threadle::testing;
using Json = nlohmann::ordered_json;

// Every test gets its own temporary state folder through THREADLE_STATE, so home() is <temp>/sync
// and no test touches the user's real configuration. The engine program override is cleared both
// before and after each test, so no test inherits another's program.
class EngineTest : public ::testing::Test {
 protected:
  // THREADLE_STATE has to be set before any Engine::create, because create derives home from it at
  // that moment.
  void SetUp() override {
    setEnv("THREADLE_STATE", state.path());
    clearEngineStandIn();
  }
  void TearDown() override {
    unsetEnv("THREADLE_STATE");
    clearEngineStandIn();
  }
  // Builds an Engine with a default Registry against base. FoldersBindEveryArea expects four
  // folders from it, so a default Registry already holds four areas.
  std::unique_ptr<Engine> engine(const std::string& base) {
    auto e = Engine::create(Registry(), base);
    EXPECT_TRUE(e) << e.error().message;
    return std::move(*e);
  }
  // Mirrors the layout create computes, <state>/sync, so tests can look at config.xml, engine.pid
  // and engine.log directly.
  std::string home() const { return state / "sync"; }
  TempDir state;
};

// A loopback URL on which nothing listens: a port the system just handed out, given back.
std::string closedURL() {
  // Port 0 lets the system pick a free port. The listener is released when closedURL returns, so a
  // connection to the URL is refused; this gives "同步引擎尚未连接" and a start that finds no engine
  // answering.
  auto l = listenLoopback(0);
  if (!l) throw std::runtime_error(l.error().message);
  auto at = localEndpoint(l->native());
  if (!at) throw std::runtime_error(at.error().message);
  return "http://127.0.0.1:" + std::to_string(at->port);
}

#ifdef _WIN32
// Every mode assertion below is skipped when this is false.
constexpr bool kPermissionBits = false;  // Windows files have none: there is nothing to narrow
#else
constexpr bool kPermissionBits = true;
#endif

// Collects the folder ids of a fake configuration in their stored order, so tests can compare both
// which folders exist and their sequence.
std::vector<std::string> folderIDsIn(const Json& config) {
  std::vector<std::string> out;
  for (const auto& f : config["folders"]) out.push_back(f["id"]);
  return out;
}

// Each case pairs an environment with the home it must give. An empty THREADLE_STATE counts as
// unset, so the second case falls back to the config directory. For example, with THREADLE_STATE
// and XDG_CONFIG_HOME unset and HOME=/h, the home is /h/.config/Threadle/sync. With all three
// empty there is nothing to build on and create fails.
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
  // The process environment is shared, so the config and home variables are saved here and
  // restored after the loop. THREADLE_STATE is put back separately, to the fixture's folder.
  const auto oldConfig = findEnv(configVar), oldHome = findEnv(homeVar);
  // nullptr unsets the variable, while "" sets it to empty. That is the difference between the ""
  // and nullptr rows.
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
      // Without a base argument, create uses kEngineBase.
      EXPECT_EQ((*e)->base(), "http://127.0.0.1:17432");
    }
  }
  set(configVar, oldConfig ? oldConfig->c_str() : nullptr);
  set(homeVar, oldHome ? oldHome->c_str() : nullptr);
  // After the loop the fixture's folder is restored. An engine is then created once more to show
  // that create alone leaves home absent; base port 1 is never contacted.
  setEnv("THREADLE_STATE", state.path());
  engine("http://127.0.0.1:1");
  EXPECT_FALSE(exists(home())) << "create touches nothing on disk";
}

// Each case gives a key setup, a base and a path, and the exact error text api must return. The
// fake answers 404 for "config" and 301 for "system/connections" whatever key is sent.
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
  // A minimal config.xml whose key matches the fake's, so in the cases that use it only the fake's
  // answer decides the outcome.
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
         // The apikey sits under options/gui rather than directly under the root's gui. It is not
         // found, which shows that only configuration/gui/apikey is read.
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
  // The "redirect" case shows that a 301 is reported as a failed request and is not followed.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts each case without config.xml, so each setup alone decides what api finds.
    std::filesystem::remove_all(home());
    c.setup();
    // The count before the call lets the key-less cases prove that no request reached the fake.
    std::size_t before = fake.requests().size();
    Json out;
    auto r = engine(c.base)->api("GET", c.path, nullptr, &out);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, c.want);
    // Whatever the failure, the error text never carries the API key.
    EXPECT_EQ(r.error().message.find(FakeSyncthing::kKey), std::string::npos);
    // Only the two configuration errors must send nothing. The other cases either reached the fake
    // or tried a closed port.
    if (c.want == "同步引擎尚未配置" || c.want == "同步配置不可读") {
      EXPECT_EQ(fake.requests().size(), before) << "nothing is sent without a key";
    }
  }
}

// FakeHttp answers 200 with whatever `answer` holds at the moment it is asked. The lambda captures
// it by reference, so the test can change the answer between calls.
TEST_F(EngineTest, ApiRequestAndAnswer) {
  std::string answer;
  FakeHttp http([&](const HttpRequest&) { return HttpResponse{200, answer}; });
  writeEngineConfig(state.path());
  auto e = engine(http.url());

  // The label holds non-ASCII text and XML-special characters. The sent body must parse back to
  // the same JSON.
  Json body = Json::parse(R"({"id":"x","label":"个人 <&>"})");
  answer = "";
  // With out null, an empty answer is still a success, because nothing is decoded.
  ASSERT_TRUE(e->api("PUT", "config/folders/x", &body, nullptr)) << "no destination: the body is not decoded";
  // The key is rotated between the two requests. The second request must carry the new key, since
  // api rereads config.xml every time.
  writeEngineConfig(state.path(), "rotated-key");
  // Text after the first JSON value is ignored; only that value is decoded.
  answer = R"({"MYID":"ABC"} and then anything)";
  // id() is a GET of system/status, and the answer's MYID field becomes the device ID.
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
  // Both the PUT with a body and the GET without one carry content-type application/json and no
  // Expect header.
  for (auto& r : seen) {
    EXPECT_EQ(r.headers["content-type"], "application/json");
    EXPECT_EQ(r.headers.count("expect"), 0u);
  }

  // An empty answer cannot be decoded into out, so the decoder's "parse error" text comes back as
  // the error.
  answer = "";
  Json out;
  auto empty = e->api("GET", "system/status", nullptr, &out);
  ASSERT_FALSE(empty) << "an empty answer does not decode";
  EXPECT_NE(empty.error().message.find("parse error"), std::string::npos) << empty.error().message;
}

// The ID key is matched ignoring letter case. When two spellings appear, the later one,
// "MYID":"B", wins. A missing key or a null gives an empty ID and success. A number, or an array
// instead of an object, fails.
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

// An engine that takes connections and never answers (stopped, or hung): every caller gets
// "同步引擎无响应" once its own deadline has passed, not the 20 s limit.
TEST_F(EngineTest, HungEngine) {
  // never accepted: the system completes the connections and nobody answers
  auto listener = listenLoopback(0);
  // The listener is never accepted from. The system still completes the connections, but nobody
  // ever answers.
  ASSERT_TRUE(listener) << listener.error().message;
  auto at = localEndpoint(listener->native());
  ASSERT_TRUE(at);
  writeEngineConfig(state.path());
  auto e = engine("http://" + at->text());
  using namespace std::chrono_literals;
  const char* kNoAnswer = "同步引擎无响应";

  // status never fails. With a 300 ms deadline it reports the timeout in Error and leaves ID and
  // Folders empty.
  SyncState s = e->status(after(300ms));
  EXPECT_EQ(s.Error, kNoAnswer);
  EXPECT_EQ(s.ID, "");
  EXPECT_TRUE(s.Folders.empty());
  // Both rescan modes stop at the caller's deadline rather than at kRequestLimit.
  for (Rescan rescan : {Rescan::No, Rescan::Yes}) {
    auto d = e->delivery("个人", rescan, after(300ms));
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().message, kNoAnswer);
  }
  // With a one-second timeout, a silent engine gives "同步引擎无响应" rather than "同步未完成".
  auto waited = e->waitDelivered("个人", 1s, nullptr);
  ASSERT_FALSE(waited);
  EXPECT_EQ(waited.error().message, kNoAnswer);
  // A deadline that has already passed fails at once with the same text, without asking the
  // engine.
  auto late = e->api("GET", "system/status", nullptr, nullptr, after(0ms));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message, kNoAnswer) << "a deadline that has passed asks nothing";
}

// 8 threads × 5 calls = 40 requests through one Engine. Every one must succeed and return the
// fake's own ID, so good reaches exactly 40.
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

// The folder ids come in the registry's area order. Index 1 is the "公司经营" area, whose folder lies
// at hub/<label> and is shared with the engine's own device only.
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
  // The markerName and versioning values come from the engine's folder template. folders overrides
  // only its own keys and keeps the rest.
  EXPECT_EQ(f["markerName"], ".stfolder") << "other template keys stay";
  EXPECT_EQ(f["versioning"], Json::parse(R"({"type":""})"));

  // a second run finds every folder bound and changes nothing
  auto before = fake.calls().size();
  ASSERT_TRUE(engine(fake.url())->folders(hub));
  auto calls = fake.calls();
  EXPECT_EQ(std::vector<std::string>(calls.begin() + static_cast<long>(before), calls.end()),
            (std::vector<std::string>{"GET /rest/system/status", "GET /rest/config/folders"}));
}

// In each case one area's folder exists beforehand at the given path. Paths that normalise to
// hub/area (a trailing separator, ".", "//" or "x/..") count as the same folder. A difference in
// letter case or in hub counts as a conflict.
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
    // The pre-existing folder uses the same id the registry gives the area, so folders treats it
    // as that area's binding.
    std::string id = Registry().folderID(c.area);
    fake.config["folders"].push_back(
        Json{{"id", id}, {"label", "mine"}, {"path", c.path}, {"rescanIntervalS", 10}, {"devices", Json::array()}});
    writeEngineConfig(state.path());
    auto r = engine(fake.url())->folders(hub);
    if (c.same) {
      ASSERT_TRUE(r) << r.error().message;
      // The existing folder keeps its own label and rescan interval, and the other three areas are
      // added, for four in all.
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
  // THREADLE_ENGINE points at a path where nothing exists, so start fails before it creates home.
  setEnv("THREADLE_ENGINE", state / "nothing-here");
  auto r = engine(closedURL())->start(Context::background(), state / "Hub");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "未找到配套 Syncthing 程序");
  EXPECT_FALSE(exists(home()));
}

TEST_F(EngineTest, StartGenerateFails) {
  // When generate exits with status 1, the error carries that exit status. home already exists
  // with mode 0700, but no config.xml was written.
  useEngineStandIn({.exitStatus = 1});
  auto r = engine(closedURL())->start(Context::background(), state / "Hub");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "创建同步设备失败: exit status 1");
  if (kPermissionBits) {
    EXPECT_EQ(modeOf(home()) & 0777, 0700u);
  }
  EXPECT_FALSE(exists(home() + "/config.xml"));
}

// The text start returns when an engine answers but has no record in home.
constexpr const char* kNotOurs = "已有不是线记启动的同步引擎在运行，未停止它";

// The config.xml the stand-in's generate makes of text once it has set user and password.
std::string withGuiLogin(std::string text, const std::string& user) {
  // Inserts a user and a fixed 60-character password element right after the first tag opening
  // with "<gui". This matches what the program set up for generate writes, so expected files do
  // not depend on the drawn password.
  auto at = text.find('>', text.find("<gui"));
  return text.insert(at + 1, "<user>" + user + "</user><password>$2a$10$" + std::string(53, 'x') + "</password>");
}

// "generate --home <home> --gui-user=<user> --gui-password=- ..." gives user; empty for another line.
std::string guiUserOf(const std::string& line, const std::string& home) {
  // Returns the user from a recorded call line. For example, "generate --home H --gui-user=abc
  // --gui-password=- STNODEFAULTFOLDER=true" gives "abc"; a line missing either end gives "".
  const std::string head = "generate --home " + home + " --gui-user=";
  const std::string tail = " --gui-password=- STNODEFAULTFOLDER=true";
  if (!line.starts_with(head) || !line.ends_with(tail)) return "";
  return line.substr(head.size(), line.size() - head.size() - tail.size());
}

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  // Splits on newlines; a final line without a newline still counts.
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// generate writes a configuration like Syncthing's, which is edited once, and the GUI gets a user
// and a password; an earlier build's configuration gets them at the next start, and nothing else.
TEST_F(EngineTest, StartGeneratesAndEditsOnce) {
  FakeSyncthing fake;
  const std::string pidFile = state / "serve.pid";
  // The fake is told the engine runs only while the process recorded in serve.pid does.
  fake.running = [pidFile] { return standInRunning(pidFile); };
  // A Syncthing-like configuration with a default folder, two default listen addresses and a
  // folder under defaults. The editing step must drop both folders, keep <folderish>, and turn
  // each "default" into three addresses.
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
  const std::string calls = state / "calls", passwords = state / "passwords";
  useEngineStandIn({.calls = calls, .generated = state / "generated.xml", .servePid = pidFile, .passwords = passwords});
  const std::string hub = state / "Hub";
  const std::string serveLine = "serve --home " + home() + " --gui-address " + fake.url() +
                                " --no-browser --no-restart --no-upgrade --log-file=- STNODEFAULTFOLDER=true";
  Context first = Context::background();
  auto r = engine(fake.url())->start(first, hub);
  ASSERT_TRUE(r) << r.error().message;

  // A fresh start makes three calls: generate, a second generate that sets the GUI user and reads
  // the password from its input, then serve.
  auto lines = linesOf(readFile(calls));
  ASSERT_EQ(lines.size(), 3u) << readFile(calls);
  EXPECT_EQ(lines[0], "generate --home " + home() + " --no-port-probing STNODEFAULTFOLDER=true");
  const std::string user = guiUserOf(lines[1], home());
  // The user drawn at random is 16 characters long.
  EXPECT_EQ(user.size(), 16u) << lines[1];
  EXPECT_EQ(lines[2], serveLine);
  const std::string relay = std::string("dynamic+https://") + kRelayPoolHost + "/endpoint";
  EXPECT_EQ(relay, "dynamic+https://relays.syncthing.net/endpoint");
  const std::string three =
      "<listenAddress>tcp://:22073</listenAddress><listenAddress>quic://:22073</listenAddress>"
      "<listenAddress>" +
      relay + "</listenAddress>";
  // The edited file keeps everything else byte for byte. Each
  // <listenAddress>default</listenAddress> becomes the TCP, QUIC and relay trio, and the login is
  // added inside <gui>.
  EXPECT_EQ(readFile(home() + "/config.xml"),
            withGuiLogin(std::string("<configuration version=\"36\">\n") + "    <folderish>kept</folderish>\n" +
                             "    <gui enabled=\"true\">\n        <apikey>" + FakeSyncthing::kKey +
                             "</apikey>\n    </gui>\n" + "    <options>\n        " + three + "\n        " + three +
                             "\n    </options>\n" + "    <defaults>\n    </defaults>\n</configuration>\n",
                         user));
  if (kPermissionBits) {
    EXPECT_EQ(modeOf(home() + "/config.xml") & 0777, 0600u);
  }
  EXPECT_EQ(fake.config["folders"].size(), 4u) << "the folders are set up";
  // The serve must be gone before the next case. Otherwise the next start would find an engine of
  // ours answering and would start nothing.
  first.cancel();
  ASSERT_TRUE(waitUntil([&] { return !standInRunning(pidFile); }));

  // With config.xml present nothing is generated or edited, whatever the file holds; only a GUI
  // without a password (as an earlier build left it) gets one.
  struct Case {
    std::string name;
    std::string config;
    bool login;  // a user and password are set first
  };
  // The first case has no login, as an earlier build's configuration would; the second already has
  // one.
  const Case cases[] = {
      {"an earlier build's", generated, true},
      {"with its login", withGuiLogin(generated, "someone"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writeFile(home() + "/config.xml", c.config);
    writeFile(calls, "");
    Context ctx = Context::background();
    ASSERT_TRUE(engine(fake.url())->start(ctx, hub));
    lines = linesOf(readFile(calls));
    // With a login already present, only serve runs. Without one, a generate setting the user
    // comes first, and its user is what gets added to config.xml.
    ASSERT_EQ(lines.size(), c.login ? 2u : 1u) << readFile(calls);
    EXPECT_EQ(lines.back(), serveLine);
    EXPECT_EQ(readFile(home() + "/config.xml"),
              c.login ? withGuiLogin(c.config, guiUserOf(lines[0], home())) : c.config);
    ctx.cancel();
    ASSERT_TRUE(waitUntil([&] { return !standInRunning(pidFile); }));
  }

  // each password came through the pipe, drawn afresh, and is written nowhere
  auto drawn = linesOf(readFile(passwords));
  ASSERT_EQ(drawn.size(), 2u);
  EXPECT_NE(drawn[0], drawn[1]);
  for (const auto& pw : drawn) {
    EXPECT_EQ(pw.size(), 64u);
    EXPECT_EQ(readFile(calls).find(pw), std::string::npos);
    for (const auto& name : listDir(state.path(), true)) {
      if (name == "passwords" || std::filesystem::is_directory(fsPath(state / name))) continue;
      EXPECT_EQ(readFile(state / name).find(pw), std::string::npos) << name;
    }
  }
}

// An engine that answers when start begins: one a process of ours runs is used as it is; one
// nobody recorded is another's, left alone and reported. Either way no process is started.
TEST_F(EngineTest, StartWhileAnEngineAnswers) {
  // A process that keeps running, used as a second owner of ours that is still alive.
  Child idle = startIdleProcess(state / "idle");
  const std::int64_t self = processId(), other = idle.id();
  // engine.pid pairs each ID with its process start time, so that a reused ID can be told from the
  // recorded process; -1 is used when the start time cannot be read.
  auto startOf = [](std::int64_t id) { return std::to_string(processStartTime(id).value_or(-1)); };
  struct Case {
    std::string name;
    std::string record;  // engine.pid, or none
    bool ours;
  };
  const Case cases[] = {
      {"nothing recorded", "", false},
      {"run by this process",
       "owner " + std::to_string(self) + " " + startOf(self) + "\nmonitor " + std::to_string(self) + " " +
           startOf(self) + "\nengine 0 0\n",
       true},
      {"run by another process of ours",
       "owner " + std::to_string(other) + " " + startOf(other) + "\nmonitor " + std::to_string(other) + " " +
           startOf(other) + "\nengine 0 0\n",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSyncthing fake;
    std::filesystem::remove_all(home());
    writeEngineConfig(state.path());
    if (!c.record.empty()) writeFile(home() + "/engine.pid", c.record);
    // engine.log is preset so the test can show that it is left untouched when no process is
    // started.
    writeFile(home() + "/engine.log", "earlier output\n");
    std::filesystem::remove(fsPath(state / "calls"));
    useEngineStandIn({.calls = state / "calls"});
    auto r = engine(fake.url())->start(Context::background(), state / "Hub");
    if (c.ours) {
      EXPECT_TRUE(r) << r.error().message;
      EXPECT_EQ(fake.config["folders"].size(), 4u);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message, kNotOurs);
      EXPECT_EQ(fake.config["folders"].size(), 0u) << "nothing is changed in it";
      EXPECT_EQ(readFile(home() + "/config.xml").find("<password>"), std::string::npos);
    }
    EXPECT_FALSE(exists(state / "calls")) << "no process is started";
    EXPECT_EQ(readFile(home() + "/engine.log"), "earlier output\n");
  }
  // The other owner's process was used as it was, never stopped.
  EXPECT_TRUE(processRunning(other));
}

// What a serve of ours left running when it was killed is stopped, and the engine started afresh;
// a recorded ID that now belongs to another process leads to nothing being stopped.
TEST_F(EngineTest, LeftoverOfAServeThatEnded) {
  FakeSyncthing fake;
  const std::string pidFile = state / "serve.pid";
  fake.running = [pidFile] { return standInRunning(pidFile); };
  // an owner that has ended: a process that ran once, or this one's ID with another start
  auto ended = startIdleProcess(state / "owner");
  const std::int64_t endedID = ended.id();
  const auto endedStart = processStartTime(endedID).value_or(-1);
  ended.kill();
  ASSERT_TRUE(ended.wait());
  struct Case {
    std::string name;
    bool startMatches;  // the leftover's recorded start is its own
  };
  const Case cases[] = {{"the leftover runs", true}, {"its ID went to another process", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Child leftover = startIdleProcess(state / "leftover");
    // Adding 1 to the recorded start makes the leftover's ID look as if it now belonged to another
    // process. That process must then be left running.
    auto leftStart = processStartTime(leftover.id()).value_or(-1) + (c.startMatches ? 0 : 1);
    writeEngineConfig(state.path());
    writeFile(home() + "/engine.pid", "owner " + std::to_string(endedID) + " " + std::to_string(endedStart) +
                                          "\nmonitor " + std::to_string(leftover.id()) + " " +
                                          std::to_string(leftStart) + "\nengine 0 0\n");
    std::filesystem::remove(fsPath(pidFile));
    useEngineStandIn({.servePid = pidFile, .passwords = state / "passwords"});
    Context ctx = Context::background();
    auto r = engine(fake.url())->start(ctx, state / "Hub");
    ASSERT_TRUE(r) << r.error().message;
    // The leftover is stopped exactly when its recorded start matches.
    EXPECT_NE(processRunning(leftover.id()), c.startMatches);
    ASSERT_TRUE(standInRunning(pidFile)) << "a new engine runs";
    std::int64_t now = 0;
    // The new serve writes its own process ID into serve.pid, and the rewritten record must name
    // it as the monitor.
    std::istringstream(readFile(pidFile)) >> now;
    const std::string record = readFile(home() + "/engine.pid");
    // The record is rewritten with this process as owner.
    EXPECT_TRUE(record.starts_with("owner " + std::to_string(processId()) + " ")) << record;
    EXPECT_NE(record.find("\nmonitor " + std::to_string(now) + " "), std::string::npos) << record;
    ctx.cancel();
    // Cancelling the context ends the new engine and removes its record.
    EXPECT_TRUE(waitUntil([&] { return !standInRunning(pidFile) && !exists(home() + "/engine.pid"); }))
        << "the engine and its record go with the context";
  }
}

TEST_F(EngineTest, EngineThatExitsAtOnce) {
  FakeSyncthing fake;
  // status answers 503 on every probe, so the engine is never ready. The process echoes its
  // command line and exits with status 3.
  fake.fail["system/status"] = {503, ""};
  writeEngineConfig(state.path());
  writeFile(home() + "/engine.log", "output of an earlier run that is longer than the new one\n");
  useEngineStandIn({.echo = true, .exitStatus = 3});
  auto r = engine(fake.url())->start(Context::background(), state / "Hub");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "同步进程退出，请检查本机 engine.log");
  auto probes = fake.calls();
  // The first probe comes before starting; the readiness loop then notices the exit after at most
  // one more probe.
  EXPECT_GE(probes.size(), 2u);  // the probe before starting, then the readiness loop
  EXPECT_LE(probes.size(), 3u) << "the end is noticed at the latest after one more probe";

  // The earlier, longer engine.log is replaced entirely, with none of its tail left. It then holds
  // the new run's standard output line followed by "err" from standard error.
  EXPECT_EQ(readFile(home() + "/engine.log"), "out serve --home " + home() + " --gui-address " + fake.url() +
                                                  " --no-browser --no-restart --no-upgrade --log-file=- true\nerr\n");
}

TEST_F(EngineTest, CancelKillsTheEngineAndWhatItStarted) {
  FakeSyncthing fake;
  fake.fail["system/status"] = {503, ""};
  writeEngineConfig(state.path());
  // like Syncthing's monitor: the started process starts the real worker
  const std::string ids = state / "ids";
  // The started process starts a worker and writes both IDs, separated by a space, into ids.
  useEngineStandIn({.workerIDs = ids});
  Context ctx = Context::background();
  std::thread canceller([&] {
    // Cancels only once both IDs are written, so the worker is sure to exist when the kill comes.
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
  // Cancelling kills the worker as well as the process start launched, and removes engine.pid.
  EXPECT_TRUE(waitUntil([&] { return !processRunning(engineID) && !processRunning(workerID); }))
      << "the engine and its worker are killed";
  EXPECT_TRUE(waitUntil([&] { return !exists(home() + "/engine.pid"); })) << "and its record removed";
#ifndef _WIN32
  // No process started under the state folder may remain.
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
    // When earlier is set, the folders and files are made group- and world-readable before start
    // runs, so the test can show they get narrowed.
    bool earlier;  // state, home, config.xml and engine.log there before, group and world readable
    bool answers;  // an engine nobody recorded answers, else one is started and exits at once
    // A sticky shared folder such as 01777 keeps its mode, while an ordinary state folder becomes
    // 0700.
    unsigned stateMode = 0755;
    unsigned wantState = 0700;
  };
  const Case cases[] = {
      {"generated here, written world-readable by the engine", false, true},
      {"found wide, engine answering", true, true},
      {"found wide, engine started", true, false},
      {"found wide in a sticky shared folder", true, true, 01777, 01777},
  };
  // The program writes the given configuration on generate and exits with status 3 on serve.
  useEngineStandIn({.generated = state / "generated.xml", .exitStatus = 3});
  writeFile(state / "generated.xml",
            "<configuration><gui><apikey>" + std::string(FakeSyncthing::kKey) + "</apikey></gui></configuration>\n");
  FakeSyncthing down;
  down.fail["system/status"] = {503, ""};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own state folder, so modes left by one case cannot leak into the next.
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
    // Whether the engine answers decides the error: kNotOurs for one nobody recorded, or the exit
    // text for one started here. The modes must be narrowed either way.
    auto r = engine(c.answers ? answering.url() : down.url())->start(Context::background(), state / "Hub");
    if (c.answers) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message, kNotOurs);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message, "同步进程退出，请检查本机 engine.log");
    }
    // The rest only checks mode bits.
    if (!kPermissionBits) continue;
    EXPECT_EQ(modeOf(st), c.wantState);
    EXPECT_EQ(modeOf(st + "/sync"), 0700u);
    EXPECT_EQ(modeOf(st + "/sync/config.xml"), 0600u);
    // engine.log is only checked when it existed beforehand; the answering cases never start a
    // process that would write one.
    if (c.earlier) {
      EXPECT_EQ(modeOf(st + "/sync/engine.log"), 0600u);
    }
  }
}

// A context cancelled before start returns "context canceled" without starting any process, so no
// calls file appears.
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
