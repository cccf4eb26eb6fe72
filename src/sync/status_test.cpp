// The status report against a fake REST engine, and its JSON form.
#include <gtest/gtest.h>

#include "base/json.h"
#include "base/system.h"
#include "engine_fake.h"
#include "hub/registry.h"
#include "sync/engine.h"

namespace threadle {
namespace {

using namespace threadle::testing;
using Json = nlohmann::ordered_json;

class StatusTest : public ::testing::Test {
 protected:
  void SetUp() override { setEnv("THREADLE_STATE", state.path()); }
  void TearDown() override { unsetEnv("THREADLE_STATE"); }
  SyncState status(const std::string& base) {
    auto e = Engine::create(Registry(), base);
    EXPECT_TRUE(e);
    return (*e)->status();
  }
  TempDir state;
};

TEST_F(StatusTest, FullReport) {
  FakeSyncthing fake;
  writeEngineConfig(state.path());
  fake.config["devices"] = Json::parse(R"([
    {"DEVICEID": "PEER-A", "Name": "laptop"},
    {"deviceID": ")" + fake.myID + R"(", "name": "me"},
    {"deviceID": "PEER-B", "name": "desk", "addresses": ["dynamic"]},
    {"deviceID": "PEER-C", "name": "phone"}
  ])");
  fake.connections = Json::parse(R"({"connections": {"PEER-A": {"connected": true},
                                     "PEER-B": {"Connected": false}}, "total": {}})");
  fake.folderStatus["threadle-personal"] = Json::parse(R"({"state":"idle","needTotalItems":0,"errors":0})");
  fake.folderStatus["threadle-business"] = Json::parse(R"({"State":"syncing","NEEDTOTALITEMS":12,"errors":0})");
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
  EXPECT_EQ(s.Folders, (std::vector<std::string>{"个人 · 本机已就绪", "公司经营 · 等待接收 12 项",
                                                 "合作-Windows量化 · 2 项错误"}));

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
    std::filesystem::remove_all(state / "sync");
    if (c.withConfig) writeEngineConfig(state.path());
    SyncState s = status(fake.url());
    EXPECT_EQ(s.Error, c.wantError);
    EXPECT_EQ(s.ID.empty(), !c.wantID);
    EXPECT_TRUE(s.Peers.empty());
    EXPECT_TRUE(s.Folders.empty());
  }
}

TEST_F(StatusTest, JsonForm) {
  SyncState empty;
  empty.Error = "同步引擎尚未配置";
  EXPECT_EQ(jsonDump(toJson(empty)), R"({"ID":"","Error":"同步引擎尚未配置","Peers":null,"Folders":null})");
  SyncState full{"ME", "", {{"P1", "a<b>&", true}, {"P2", "", false}}, {"个人 · 本机已就绪"}};
  EXPECT_EQ(jsonDump(toJson(full)),
            R"({"ID":"ME","Error":"","Peers":[{"ID":"P1","Name":"a\u003cb\u003e\u0026","Connected":true},)"
            R"({"ID":"P2","Name":"","Connected":false}],"Folders":["个人 · 本机已就绪"]})");
}

}  // namespace
}  // namespace threadle
