// The status report against a fake REST engine, and its JSON form.
#include <gtest/gtest.h>

#include <algorithm>

#include "base/json.h"
#include "base/system.h"
#include "base/testing/os.h"
#include "engine_fake.h"
#include "hub/registry.h"
#include "sync/engine.h"

namespace threadle {
namespace {

using namespace threadle::testing;
using Json = nlohmann::ordered_json;

// Each test gets its own state folder through THREADLE_STATE, which TearDown clears again.
class StatusTest : public ::testing::Test {
 protected:
  void SetUp() override { setEnv("THREADLE_STATE", state.path()); }
  void TearDown() override { unsetEnv("THREADLE_STATE"); }
  SyncState status(const std::string& base) {
    // A fresh engine is made for each call, so a test may change the fake or the state folder
    // between calls.
    auto e = Engine::create(Registry(), base);
    EXPECT_TRUE(e);
    return (*e)->status();
  }
  TempDir state;
};

TEST_F(StatusTest, FullReport) {
  FakeSyncthing fake;
  writeEngineConfig(state.path());
  // Keys in varied case ("DEVICEID", "deviceID", "name") are still read, so field lookup here does
  // not depend on case.
  fake.config["devices"] = Json::parse(R"([
    {"DEVICEID": "PEER-A", "Name": "laptop"},
    {"deviceID": ")" + fake.myID + R"(", "name": "me"},
    {"deviceID": "PEER-B", "name": "desk", "addresses": ["dynamic"]},
    {"deviceID": "PEER-C", "name": "phone"}
  ])");
  // PEER-C is absent from connections and must read as disconnected; PEER-B is present but not
  // connected.
  fake.connections = Json::parse(R"({"connections": {"PEER-A": {"connected": true},
                                     "PEER-B": {"Connected": false}}, "total": {}})");
  fake.folderStatus["threadle-personal"] = Json::parse(R"({"state":"idle","needTotalItems":0,"errors":0})");
  // Needing 12 items outranks the syncing state, so this area shows the waiting line.
  fake.folderStatus["threadle-business"] = Json::parse(R"({"State":"syncing","NEEDTOTALITEMS":12,"errors":0})");
  // Two errors outrank the four pending items.
  fake.folderStatus["threadle-quant"] = Json::parse(R"({"state":"idle","needTotalItems":4,"errors":2})");
  // threadle-avatar answers 404 and gets no line

  SyncState s = status(fake.url());
  EXPECT_EQ(s.ID, fake.myID);
  EXPECT_EQ(s.Error, "");
  ASSERT_EQ(s.Peers.size(), 3u) << "every device but the engine's own";
  EXPECT_EQ(s.Peers[0].ID, "PEER-A");
  EXPECT_EQ(s.Peers[0].Name, "laptop");
  EXPECT_TRUE(s.Peers[0].Connected);
  EXPECT_FALSE(s.Peers[1].Connected);
  EXPECT_FALSE(s.Peers[2].Connected) << "missing from the connections";
  // Lines follow the area order, and the avatar area is absent because its status request fails.
  EXPECT_EQ(s.Folders, (std::vector<std::string>{"个人 · 本机已就绪", "公司经营 · 等待接收 12 项",
                                                 "合作-Windows量化 · 2 项错误"}));

  // Nothing pending and no errors, but not idle, so the raw state is shown after the index prefix.
  fake.folderStatus["threadle-personal"] = Json::parse(R"({"state":"scanning"})");
  EXPECT_EQ(status(fake.url()).Folders.front(), "个人 · 本机索引 scanning");
}

TEST_F(StatusTest, FirstFailingRequestEndsTheReport) {
  struct Case {
    std::string name;
    std::function<void(FakeSyncthing&)> setup;
    bool withConfig;
    std::string wantError;
    bool wantID;
  };
  // The cases fail at successive steps. No config or a refused system/status fails before the ID
  // is known, while a failed connections or devices request fails after it. Every case ends with
  // no peers and no folders.
  const Case cases[] = {
      {"never set up", [](FakeSyncthing&) {}, false, "同步引擎尚未配置", false},
      {"refused",
       [](FakeSyncthing& f) {
         f.fail["system/status"] = {403, ""};
       },
       true, "同步请求失败 (403 · system/status)", false},
      {"connections",
       [](FakeSyncthing& f) {
         f.fail["system/connections"] = {404, ""};
       },
       true, "同步请求失败 (404 · system/connections)", true},
      {"devices",
       [](FakeSyncthing& f) {
         f.fail["config/devices"] = {500, ""};
       },
       true, "同步请求失败 (500 · config/devices)", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSyncthing fake;
    fake.config["devices"] = Json::parse(R"([{"deviceID":"PEER-A","name":"a"}])");
    fake.folderStatus["threadle-personal"] = Json::parse(R"({"state":"idle"})");
    c.setup(fake);
    // Each case starts without a config, so only cases with withConfig get the API key file.
    std::filesystem::remove_all(state / "sync");
    if (c.withConfig) writeEngineConfig(state.path());
    SyncState s = status(fake.url());
    EXPECT_EQ(s.Error, c.wantError);
    EXPECT_EQ(s.ID.empty(), !c.wantID);
    EXPECT_TRUE(s.Peers.empty());
    EXPECT_TRUE(s.Folders.empty());
  }
}

TEST_F(StatusTest, DeliveryPerSharingDevice) {
  FakeSyncthing fake;
  writeEngineConfig(state.path());
  const std::string laptop = "LAPTOPX-AAAAAAA", desk = "DESKXXX-BBBBBBB", phone = "PHONEXX-CCCCCCC";
  fake.config["devices"] = Json::parse(R"([{"deviceID":")" + laptop + R"(","name":"laptop"},
                                           {"deviceID":")" +
                                       desk + R"(","name":""},
                                           {"deviceID":")" +
                                       phone + R"(","name":"phone"}])");
  // The business folder is shared only with the phone, so asking for the personal area must leave
  // the phone out.
  fake.config["folders"] =
      Json::parse(R"([
    {"id":"threadle-business","devices":[{"deviceID":")" +
                  phone + R"("}]},
    {"id":"threadle-personal","devices":[{"deviceID":")" +
                  fake.myID + R"("},{"deviceID":")" + laptop + R"("},{"deviceID":")" + desk + R"("}]}])");
  fake.connections = Json::parse(R"({"connections":{")" + laptop + R"(":{"connected":true}}})");
  // Only the laptop has a completion answer, yet the desk is expected to come out done.
  fake.completion["threadle-personal " + laptop] = Json::parse(R"({"completion":63.5,"needBytes":2048})");
  auto e = Engine::create(Registry(), fake.url());
  ASSERT_TRUE(e);

  auto d = (*e)->delivery("个人", Rescan::Yes);
  ASSERT_TRUE(d) << d.error().message;
  ASSERT_EQ(d->size(), 2u) << "the engine's own device is not among them, nor the phone";
  EXPECT_EQ((*d)[0].Name, "laptop");
  EXPECT_TRUE((*d)[0].Connected);
  EXPECT_EQ((*d)[0].Completion, 63.5);
  EXPECT_EQ((*d)[0].NeedBytes, 2048);
  EXPECT_FALSE((*d)[0].done());
  // The desk's name is empty, so the part of its ID before the first '-' is shown.
  EXPECT_EQ((*d)[1].Name, "DESKXXX") << "no name: the ID's first group";
  EXPECT_FALSE((*d)[1].Connected);
  EXPECT_TRUE((*d)[1].done());
  auto calls = fake.calls();
  auto scan = std::find(calls.begin(), calls.end(), "POST /rest/db/scan?folder=threadle-personal");
  auto completion =
      std::find(calls.begin(), calls.end(), "GET /rest/db/completion?folder=threadle-personal&device=" + laptop);
  ASSERT_NE(scan, calls.end());
  // Both lookups are iterators into the same call list, so "less than" means "requested earlier".
  EXPECT_LT(scan, completion) << "the folder is scanned before completion is asked";

  // An area the engine has no folder for is shared with no one; without Rescan there is no scan.
  auto none = (*e)->delivery("公司经营-旧", Rescan::No);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  calls = fake.calls();
  // The only POST is the scan from the first call, so a missing folder causes no scan even though
  // Rescan is off here anyway.
  EXPECT_EQ(std::count_if(calls.begin(), calls.end(), [](const auto& c) { return c.starts_with("POST"); }), 1);

  // One device's failed completion fails the whole result, even though the laptop's request
  // succeeds.
  fake.fail["db/completion?folder=threadle-personal&device=" + desk] = {500, ""};
  auto failed = (*e)->delivery("个人", Rescan::No);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "同步请求失败 (500 · db/completion?folder=threadle-personal&device=" + desk + ")");
}

// Full completion with no bytes needed counts as delivered whether or not the peer is connected.
// Percentages are cut down, never rounded (63.9 gives 63), and stay at 99 while bytes are missing
// even at 100.
TEST(Delivery, WhatTheUserReads) {
  struct Case {
    Delivery d;
    int percent;
    std::string line;
  };
  const Case cases[] = {
      {{"X", "B", true, 100, 0}, 100, "已送达 B"},
      {{"X", "B", false, 100, 0}, 100, "已送达 B"},  // it holds everything, connected now or not
      {{"X", "B", true, 63.9, 10}, 63, "正在送往 B · 63%"},
      {{"X", "B", true, 99.99, 1}, 99, "正在送往 B · 99%"},
      {{"X", "B", true, 100, 5}, 99, "正在送往 B · 99%"},  // bytes still missing
      {{"X", "B", false, 40, 10}, 40, "B 未连接"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(percentOf(c.d), c.percent);
    EXPECT_EQ(deliveryLine(c.d), c.line);
  }
}

TEST_F(StatusTest, WaitDelivered) {
  FakeSyncthing fake;
  writeEngineConfig(state.path());
  const std::string b = "BBBBBBB-BBBBBBB", c = "CCCCCCC-CCCCCCC";
  fake.config["devices"] =
      Json::parse(R"([{"deviceID":")" + b + R"(","name":"B"},{"deviceID":")" + c + R"(","name":"C"}])");
  fake.config["folders"] = Json::parse(R"([{"id":"threadle-personal","devices":[{"deviceID":")" + b +
                                       R"("},{"deviceID":")" + c + R"("}]}])");
  fake.connections = Json::parse(R"({"connections":{")" + b + R"(":{"connected":true}}})");
  fake.completion["threadle-personal " + b] = Json::parse(R"({"completion":63.2,"needBytes":100})");
  fake.completion["threadle-personal " + c] = Json::parse(R"({"completion":20,"needBytes":100})");
  auto e = Engine::create(Registry(), fake.url());
  ASSERT_TRUE(e);

  // A zero wait returns the current state as an error at once: B is connected at 63.2, giving 63%,
  // and C is shown as not connected.
  auto late = (*e)->waitDelivered("个人", std::chrono::seconds(0), nullptr);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message, "同步未完成：B 63%，C 未连接");

  // The business folder is not in this config, so no device shares it.
  auto none = (*e)->waitDelivered("公司经营", std::chrono::seconds(5), nullptr);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "没有共享此资料区的设备");

  // Both arrive while it waits.
  int looks = 0;
  // The callback sees each look's deliveries. Clearing the completion answers inside it lets the
  // next look find both devices done, so it runs exactly once.
  auto done = (*e)->waitDelivered("个人", std::chrono::seconds(20), [&](const std::vector<Delivery>& now) {
    ++looks;
    EXPECT_EQ(deliveryLine(now.at(0)), "正在送往 B · 63%");
    // The fake's server thread answers requests while the wait runs, so its maps are changed only
    // under its mutex.
    std::lock_guard lock(fake.mu);
    fake.completion.clear();
  });
  ASSERT_TRUE(done) << done.error().message;
  EXPECT_EQ(looks, 1);
  EXPECT_EQ(done->size(), 2u);

  // Removing the config after the engine was made still ends the wait with the unconfigured error.
  std::filesystem::remove_all(state / "sync");
  auto down = (*e)->waitDelivered("个人", std::chrono::seconds(5), nullptr);
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().message, "同步引擎尚未配置");
}

TEST_F(StatusTest, JsonForm) {
  SyncState empty;
  empty.Error = "同步引擎尚未配置";
  // With no peers and no folders, both lists serialize as null and not as empty arrays.
  EXPECT_EQ(jsonDump(toJson(empty)), R"({"ID":"","Error":"同步引擎尚未配置","Peers":null,"Folders":null})");
  SyncState full{"ME", "", {{"P1", "a<b>&", true}, {"P2", "", false}}, {"个人 · 本机已就绪"}};
  EXPECT_EQ(jsonDump(toJson(full)),
            R"({"ID":"ME","Error":"","Peers":[{"ID":"P1","Name":"a\u003cb\u003e\u0026","Connected":true},)"
            R"({"ID":"P2","Name":"","Connected":false}],"Folders":["个人 · 本机已就绪"]})");
}

}  // namespace
}  // namespace threadle
