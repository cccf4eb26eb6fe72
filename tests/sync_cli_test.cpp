// The commands status, pair and unpair: without an engine, and against the installed Syncthing in
// a private network namespace.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "base/process.h"
#include "base/system.h"
#include "base/testing/os.h"
#include "engine_fake.h"
#include "hub/app.h"
#include "hub/registry.h"
#include "sync/engine.h"
#include "terminal.h"
#include "testing.h"

namespace {

using namespace threadle;
using namespace threadle::testing;
using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

// A device ID with valid check characters, as the engine demands.
constexpr const char* kPeer = "ORUHEZL-BMRWGKO-LLNMFSG-KLLVOAE-WXAZLFO-IWWIZLM-WNFRWKL-LJMQQQ3";

TEST(SyncCli, StatusWithoutEngine) {
  TempDir tmp;
  auto r = runThreadle({"status"}, {"THREADLE_STATE=" + tmp / "state", "THREADLE_HUB=" + tmp / "Hub"});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(r.out, "{\"ID\":\"\",\"Error\":\"同步引擎尚未配置\",\"Peers\":null,\"Folders\":null}\n");
  EXPECT_EQ(r.err, "");
  EXPECT_FALSE(exists(tmp / "state")) << "status creates nothing";
}

TEST(SyncCli, StatusEngineNotRunning) {
  if (!insidePrivateNetwork()) return;  // nothing listens on the engine's port in here
  TempDir tmp;
  writeEngineConfig(tmp / "state");
  auto r = runThreadle({"status"}, {"THREADLE_STATE=" + tmp / "state", "THREADLE_HUB=" + tmp / "Hub"});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(r.out, "{\"ID\":\"\",\"Error\":\"同步引擎尚未连接\",\"Peers\":null,\"Folders\":null}\n");
}

// Refusals that need no engine: the device ID is checked before any request.
TEST(SyncCli, PairRefusedBeforeAnyRequest) {
  TempDir tmp;
  struct Case {
    std::vector<std::string> args;
    std::string want;
  };
  const Case cases[] = {
      {{"pair", "-device", kPeer}, "请用 -areas 指定共享资料区"},
      {{"pair", "-device", "ORUHEZL-BMRWGKO", "-areas", "个人"}, "请输入完整的 Syncthing 设备 ID"},
      {{"pair", "-areas", "个人"}, "请输入完整的 Syncthing 设备 ID"},
      {{"unpair", "-device", "ORUHEZ1-BMRWGKO-LLNMFSG-KLLVOAE-WXAZLFO-IWWIZLM-WNFRWKL-LJMQQQ3"},
       "请输入完整的 Syncthing 设备 ID"},
      {{"unpair"}, "请输入完整的 Syncthing 设备 ID"},
      {{"pair", "-device", "ORUHEZL-BMRWGKO-LLNMFSG-KLLVOAE-WXAZLFO-IWWIZLM-WNFRWKL-LJMQQQ4", "-areas", "个人"},
       "请输入完整的 Syncthing 设备 ID"},  // a wrong check character
      {{"pair", "-device", kPeer, "-areas", "个人"}, "同步引擎尚未配置"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    auto r = runThreadle(c.args, {"THREADLE_STATE=" + tmp / "state", "THREADLE_HUB=" + tmp / "Hub"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "线记 · " + c.want + "\n");
  }
}

// The key goes only to a listener of this OS user on the engine's port: another local account that
// took the port first gets no request at all from status, pair, unpair or the start probe.
TEST(SyncCli, KeyOnlyForAListenerOfThisUser) {
  if (!insidePrivateNetwork()) return;
  const std::string notConnected = "线记 · 同步引擎尚未连接\n";
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out, err;
  };
  const Case cases[] = {
      {{"status"}, 1, "{\"ID\":\"\",\"Error\":\"同步引擎尚未连接\",\"Peers\":null,\"Folders\":null}\n", ""},
      {{"pair", "-device", kPeer, "-areas", "个人"}, 1, "", notConnected},
      {{"unpair", "-device", kPeer}, 1, "", notConnected},
      {{"wait-sync"}, 1, "", notConnected},
  };
  using Owner = ListenerAs::Owner;
  for (Owner owner : {Owner::Nobody, Owner::ThisUser}) {
    SCOPED_TRACE(owner == Owner::Nobody ? "listener of nobody" : "listener of this user");
    TempDir tmp;
    writeEngineConfig(tmp / "state");
    ListenerAs listener(owner, 17432);
    ASSERT_TRUE(listener.listening());
    for (const auto& c : cases) {
      SCOPED_TRACE(c.args.front());
      auto r = runThreadle(c.args, {"THREADLE_STATE=" + tmp / "state", "THREADLE_HUB=" + tmp / "Hub"});
      EXPECT_EQ(r.status, c.status);
      EXPECT_EQ(r.out, c.out);
      EXPECT_EQ(r.err, c.err);
    }
    // the workstation's start: the probe, then another user's listener is named, or the engine it
    // starts cannot have the port and ends
    setEnv("THREADLE_STATE", tmp / "state");
    useEngineStandIn({.exitStatus = 3});
    auto e = Engine::create(Registry());
    ASSERT_TRUE(e);
    auto started = (*e)->start(Context::background(), tmp / "Hub");
    clearEngineStandIn();
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().message,
              owner == Owner::Nobody ? "端口已被其他用户占用：17432" : "同步进程退出，请检查本机 engine.log");

    const std::string got = listener.stop(5);  // four commands, at least one probe of start
    std::string requests = got;
    for (auto at = requests.find(ListenerAs::kAccepted); at != std::string::npos;
         at = requests.find(ListenerAs::kAccepted))
      requests.erase(at, ListenerAs::kAccepted.size());
    EXPECT_GE((got.size() - requests.size()) / ListenerAs::kAccepted.size(), 5u) << "every command connected";
    if (owner == Owner::Nobody) {
      EXPECT_EQ(got.find(FakeSyncthing::kKey), std::string::npos) << "the key was sent to another user";
      EXPECT_EQ(requests, "") << "not a byte of a request is written";
    } else {
      EXPECT_NE(requests.find("X-API-Key: " + std::string(FakeSyncthing::kKey) + "\r\n"), std::string::npos)
          << requests;
    }
  }
}

// wait-sync against a stand-in engine on the engine's own port.
TEST(SyncCli, WaitSync) {
  TempDir tmp;
  const std::vector<std::string> env = {"THREADLE_STATE=" + tmp / "state", "THREADLE_HUB=" + tmp / "Hub"};
  auto r = runThreadle({"wait-sync"}, env);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "线记 · 同步引擎尚未配置\n") << "no engine: its own error, as status gives it";
  if (!insidePrivateNetwork()) return;

  writeEngineConfig(tmp / "state");
  FakeSyncthing fake(17432);
  const std::string b = "BBBBBBB-BBBBBBB", c = "CCCCCCC-CCCCCCC";
  fake.config["devices"] =
      Json::parse(R"([{"deviceID":")" + b + R"(","name":"乙机"},{"deviceID":")" + c + R"(","name":"丙机"}])");
  fake.config["folders"] = Json::parse(R"([{"id":"threadle-personal","devices":[{"deviceID":")" + b +
                                       R"("},{"deviceID":")" + c + R"("}]}])");
  fake.connections = Json::parse(R"({"connections":{")" + b + R"(":{"connected":true}}})");

  r = runThreadle({"wait-sync", "-area", "个人"}, env);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "已送达 乙机\n已送达 丙机\n");
  EXPECT_EQ(r.err, "") << "no progress where standard error is no terminal";

  {
    std::lock_guard lock(fake.mu);
    fake.completion["threadle-personal " + b] = Json::parse(R"({"completion":63.7,"needBytes":4096})");
    fake.completion["threadle-personal " + c] = Json::parse(R"({"completion":12,"needBytes":4096})");
  }
  r = runThreadle({"wait-sync", "-timeout", "1"}, env);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "线记 · 同步未完成：乙机 63%，丙机 未连接\n");
  // On a terminal the progress is one line, rewritten in place and cleared before the verdict.
  auto t = runOnTerminal(threadleBin(), {"wait-sync", "-timeout", "2"}, env, countOf("no prompt"), {});
  EXPECT_EQ(t.status, 1);
  EXPECT_NE(t.out.find("\r正在送往 乙机 · 63%，丙机 未连接\x1b[K"), std::string::npos) << t.out;
  EXPECT_NE(t.out.find("\r\x1b[K线记 · 同步未完成：乙机 63%，丙机 未连接\r\n"), std::string::npos) << t.out;

  r = runThreadle({"wait-sync", "-area", "公司经营"}, env);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "线记 · 没有共享此资料区的设备\n");
}

// An engine that takes the connection and never answers (stopped, or hung): status reports it within
// its patience, and wait-sync within its own timeout.
TEST(SyncCli, EngineThatNeverAnswers) {
  if (!insidePrivateNetwork()) return;
  TempDir tmp;
  writeEngineConfig(tmp / "state");
  auto hung = listenLoopback(17432);  // never accepted: the system completes the connections
  ASSERT_TRUE(hung) << hung.error().message;
  const std::vector<std::string> env = {"THREADLE_STATE=" + tmp / "state", "THREADLE_HUB=" + tmp / "Hub"};
  auto r = runThreadleWithin(30s, {"status"}, env);
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(r.out, "{\"ID\":\"\",\"Error\":\"同步引擎无响应\",\"Peers\":null,\"Folders\":null}\n");
  r = runThreadleWithin(30s, {"wait-sync", "-area", "个人", "-timeout", "2"}, env);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "线记 · 同步引擎无响应\n");
}

class RealEngineCli : public ::testing::Test {
 protected:
  // The engine as the workstation starts it, for this hub and state folder.
  void startEngine() {
    setEnv("THREADLE_STATE", tmp / "state");
    setEnv("THREADLE_ENGINE", "");  // the launcher beside the executables
    ASSERT_TRUE(init(App{hub}));
    auto e = Engine::create(Registry());
    ASSERT_TRUE(e);
    engine = std::move(*e);
    auto started = engine->start(ctx, hub);
    ASSERT_TRUE(started) << started.error().message << "\n" << readFile(engine->home() + "/engine.log");
    auto me = engine->id();
    ASSERT_TRUE(me);
    myID = *me;
  }
  void TearDown() override {
    ctx.cancel();
    if (engine) {
      EXPECT_TRUE(processesGone(engine->home())) << "the engine is stopped with its context";
    }
  }
  RunResult threadle(const std::vector<std::string>& args) {
    return runThreadle(args, {"THREADLE_STATE=" + tmp / "state", "THREADLE_HUB=" + hub});
  }
  Json config() {
    Json c;
    EXPECT_TRUE(engine->api("GET", "config", nullptr, &c));
    return c;
  }
  // IDs of the folders shared with device, and the device's entry (null when absent).
  std::vector<std::string> sharedWith(const Json& c, const std::string& device) {
    std::vector<std::string> out;
    for (const auto& f : c["folders"])
      for (const auto& d : f["devices"])
        if (d["deviceID"] == device) out.push_back(f["id"]);
    std::sort(out.begin(), out.end());
    return out;
  }
  Json entry(const Json& c, const std::string& device) {
    for (const auto& d : c["devices"])
      if (d["deviceID"] == device) return d;
    return nullptr;
  }

  TempDir tmp;
  std::string hub = tmp / "Hub";
  Context ctx = Context::background();
  std::unique_ptr<Engine> engine;
  std::string myID;
};

// The engine's GUI and REST interface take only the API key or the random login: another account
// gets 401 and learns nothing, also where an earlier build made the configuration without a login;
// the user's own commands work as before.
TEST_F(RealEngineCli, ClosedToOtherAccounts) {
  if (!insidePrivateNetwork()) return;
  const std::string home = tmp / "state/sync";
  auto dir = executableDir();
  ASSERT_TRUE(dir);
  auto made = runProgram(*dir + "/syncthing", {"generate", "--home", home, "--no-port-probing"});
  ASSERT_EQ(made.status, 0) << made.err;
  ASSERT_EQ(readFile(home + "/config.xml").find("<password>"), std::string::npos) << "an earlier build's";
  startEngine();
  ASSERT_FALSE(HasFatalFailure());
  const std::string xml = readFile(home + "/config.xml");
  EXPECT_NE(xml.find("<user>"), std::string::npos) << xml;
  EXPECT_NE(xml.find("<password>$2"), std::string::npos) << "a bcrypt hash";

  struct Case {
    std::vector<std::string> request;  // curl's options
  };
  const Case cases[] = {
      {{"http://127.0.0.1:17432/"}},
      {{"http://127.0.0.1:17432/rest/config"}},
      {{"-H", "X-API-Key: guessed", "http://127.0.0.1:17432/rest/system/status"}},
      {{"-X", "POST", "-H", "Content-Type: application/json", "--data-binary",
        "{\"deviceID\":\"" + std::string(kPeer) + "\"}", "http://127.0.0.1:17432/rest/config/devices"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request.back());
    std::vector<std::string> args = {
        "--reuid=65534", "--regid=65534", "--clear-groups", "curl", "-s", "-o", "/dev/null", "-c", "-", "-w",
        "%{http_code}"};
    args.insert(args.end(), c.request.begin(), c.request.end());
    auto r = runProgram("setpriv", args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.out.starts_with("401")) << r.out;  // the status, then the cookies it was given
    EXPECT_EQ(r.out.find("CSRF"), std::string::npos) << "no cookie to go on with";
  }
  EXPECT_TRUE(entry(config(), kPeer).is_null()) << "no device was added";

  auto r = threadle({"status"});
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(r.out.starts_with("{\"ID\":\"" + myID + "\",\"Error\":\"\"")) << r.out;
  r = threadle({"pair", "-device", kPeer, "-areas", "个人"});
  EXPECT_EQ(r.status, 0) << r.err;
  r = threadle({"wait-sync", "-area", "个人", "-timeout", "1"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "线记 · 同步未完成：ORUHEZL 未连接\n");
}

TEST_F(RealEngineCli, StatusPairUnpair) {
  if (!insidePrivateNetwork()) return;
  startEngine();
  ASSERT_FALSE(HasFatalFailure());

  // status: the ID and one line per area, once the folders are idle
  const std::string idle =
      "[\"个人 · 本机已就绪\",\"公司经营 · 本机已就绪\",\"合作-数字人 · 本机已就绪\","
      "\"合作-Windows量化 · 本机已就绪\"]";
  const std::string want = "{\"ID\":\"" + myID + "\",\"Error\":\"\",\"Peers\":null,\"Folders\":" + idle + "}\n";
  RunResult r;
  for (auto until = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < until;) {
    r = threadle({"status"});
    if (r.out == want) break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, want);

  // pair: typed in lower case with blanks around, two areas
  std::string typed = " " + std::string(kPeer) + " ";
  for (auto& ch : typed) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  r = threadle(
      {"pair", "-device", typed, "-name", "笔记本", "-address", "tcp://192.0.2.7:22000", "-areas", "个人,公司经营"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out + r.err, "");
  Json c = config();
  Json d = entry(c, kPeer);
  ASSERT_TRUE(d.is_object()) << "stored in upper case";
  EXPECT_EQ(d["name"], "笔记本");
  EXPECT_EQ(d["addresses"], Json::array({"tcp://192.0.2.7:22000", "dynamic"}));
  EXPECT_EQ(d["autoAcceptFolders"], false);
  EXPECT_EQ(sharedWith(c, kPeer), (std::vector<std::string>{"threadle-business", "threadle-personal"}));
  EXPECT_EQ(sharedWith(c, myID).size(), 4u);

  r = threadle({"status"});
  EXPECT_NE(r.out.find("\"Peers\":[{\"ID\":\"" + std::string(kPeer) + "\",\"Name\":\"笔记本\",\"Connected\":false}]"),
            std::string::npos)
      << r.out;

  // pairing again with one area leaves only that one
  r = threadle({"pair", "-device", kPeer, "-areas", "公司经营"});
  ASSERT_EQ(r.status, 0) << r.err;
  c = config();
  EXPECT_EQ(sharedWith(c, kPeer), std::vector<std::string>{"threadle-business"});
  EXPECT_EQ(entry(c, kPeer)["addresses"], Json::array({"dynamic"}));

  // refusals leave the configuration as it was
  struct Refusal {
    std::vector<std::string> args;
    std::string want;
  };
  const Refusal refusals[] = {
      {{"pair", "-device", kPeer, "-areas", "个人, 公司经营"}, "资料区无效"},
      {{"pair", "-device", kPeer, "-areas", "个人", "-address", "tcp://192.0.2.7"}, "地址格式为 tcp://主机:端口"},
      {{"pair", "-device", myID, "-areas", "个人"}, "请选择另一台设备"},
      {{"unpair", "-device", myID}, "请选择另一台设备"},
  };
  for (const auto& f : refusals) {
    SCOPED_TRACE(f.want);
    r = threadle(f.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "线记 · " + f.want + "\n");
  }
  EXPECT_EQ(config(), c);

  // unpair removes the device everywhere
  r = threadle({"unpair", "-device", kPeer});
  ASSERT_EQ(r.status, 0) << r.err;
  c = config();
  EXPECT_TRUE(entry(c, kPeer).is_null());
  EXPECT_TRUE(sharedWith(c, kPeer).empty());
  EXPECT_EQ(sharedWith(c, myID).size(), 4u);
  r = threadle({"status"});
  EXPECT_NE(r.out.find("\"Peers\":null"), std::string::npos) << r.out;
}

}  // namespace
