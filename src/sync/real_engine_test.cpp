// The engine against the installed Syncthing, through the launcher beside the executable, each test
// in a private network namespace.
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

namespace threadle {
namespace {

using namespace threadle::testing;
using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

// Polls the report until every area's line is there and idle.
SyncState waitIdle(Engine& e) {
  SyncState s;
  for (auto until = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < until;) {
    s = e.status();
    bool idle = s.Folders.size() == Registry().areas().size();
    for (const auto& f : s.Folders) idle = idle && f.ends_with(" · 本机已就绪");
    if (idle) break;
    std::this_thread::sleep_for(100ms);
  }
  return s;
}

TEST(RealEngine, StartStatusSecondStartCancel) {
  if (!insidePrivateNetwork()) return;
  TempDir tmp;
  setEnv("THREADLE_STATE", tmp / "state");
  setEnv("THREADLE_ENGINE", "");  // empty: the launcher beside the executable
  auto dir = executableDir();
  ASSERT_TRUE(dir);
  ASSERT_TRUE(exists(*dir + "/syncthing")) << "build the threadle target: it puts the launcher there";
  const std::string hub = tmp / "Hub";
  ASSERT_TRUE(init(App{hub}));

  auto created = Engine::create(Registry());
  ASSERT_TRUE(created);
  Engine& e = **created;
  const std::string home = e.home();
  Context ctx = Context::background();
  auto started = e.start(ctx, hub);
  ASSERT_TRUE(started) << started.error().message << "\n" << readFile(home + "/engine.log");

  // the one-time edit: no folder but ours, the three listen addresses
  const std::string xml = readFile(home + "/config.xml");
  EXPECT_EQ(xml.find("<listenAddress>default</listenAddress>"), std::string::npos);
  Json config;
  ASSERT_TRUE(e.api("GET", "config", nullptr, &config));
  EXPECT_EQ(config["options"]["listenAddresses"],
            Json::array({"tcp://:22073", "quic://:22073", "dynamic+https://relays.syncthing.net/endpoint"}));
  auto me = e.id();
  ASSERT_TRUE(me);
  std::vector<std::string> ids, paths;
  for (const auto& f : config["folders"]) {
    ids.push_back(f["id"]);
    paths.push_back(f["path"]);
    EXPECT_EQ(f["type"], "sendreceive");
    EXPECT_EQ(f["rescanIntervalS"], 300);
    EXPECT_EQ(f["fsWatcherDelayS"], 1);
    EXPECT_EQ(f["ignorePerms"], true);
    ASSERT_EQ(f["devices"].size(), 1u);
    EXPECT_EQ(f["devices"][0]["deviceID"], *me);
  }
  std::sort(ids.begin(), ids.end());
  std::sort(paths.begin(), paths.end());
  EXPECT_EQ(ids,
            (std::vector<std::string>{"threadle-avatar", "threadle-business", "threadle-personal", "threadle-quant"}));
  EXPECT_EQ(paths, (std::vector<std::string>{hub + "/个人", hub + "/公司经营", hub + "/合作-Windows量化",
                                             hub + "/合作-数字人"}));
  // the key, the device's private key and the log stay the user's, also once the engine has
  // rewritten its configuration for the folders
  for (const auto& [path, mode] : {std::pair{tmp / "state", 0700u},
                                   {home, 0700u},
                                   {home + "/config.xml", 0600u},
                                   {home + "/key.pem", 0600u},
                                   {home + "/engine.log", 0600u}}) {
    ASSERT_TRUE(exists(path)) << path;
    EXPECT_EQ(modeOf(path) & 0777, mode) << path;
  }

  SyncState s = waitIdle(e);
  EXPECT_EQ(s.ID, *me);
  EXPECT_EQ(s.Error, "");
  EXPECT_TRUE(s.Peers.empty());
  EXPECT_EQ(s.Folders, (std::vector<std::string>{"个人 · 本机已就绪", "公司经营 · 本机已就绪",
                                                 "合作-数字人 · 本机已就绪", "合作-Windows量化 · 本机已就绪"}));

  // a second start while the engine answers starts nothing and leaves engine.log alone
  auto running = processesMentioning(home);
  EXPECT_FALSE(running.empty());
  const std::string log = readFile(home + "/engine.log");
  EXPECT_NE(log.find("syncthing"), std::string::npos);
  auto second = Engine::create(Registry());
  ASSERT_TRUE(second);
  Context other = Context::background();
  ASSERT_TRUE((*second)->start(other, hub));
  auto now = processesMentioning(home);
  std::sort(running.begin(), running.end());
  std::sort(now.begin(), now.end());
  EXPECT_EQ(now, running);
  EXPECT_EQ(readFile(home + "/engine.log").substr(0, log.size()), log) << "not truncated";
  other.cancel();
  EXPECT_TRUE(e.id()) << "an engine that answered before is not stopped";

  // the context that started it ends it, monitor and engine alike
  ctx.cancel();
  EXPECT_TRUE(processesGone(home));
  auto after = e.id();
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().message, "同步引擎尚未连接");
}

}  // namespace
}  // namespace threadle
