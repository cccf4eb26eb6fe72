// Pairing against a fake REST engine that records what it receives.
#include <gtest/gtest.h>

#include "base/process.h"
#include "base/system.h"
#include "base/testing/os.h"
#include "engine_fake.h"
#include "hub/registry.h"
#include "sync/engine.h"

namespace threadle {
namespace {

using namespace threadle::testing;
using Json = nlohmann::ordered_json;

// Two IDs that pass the format and check-character test, used as peers throughout.
constexpr const char* kPeer = "ORUHEZL-BMRWGKO-LLNMFSG-KLLVOAE-WXAZLFO-IWWIZLM-WNFRWKL-LJMQQQ3";
constexpr const char* kOther = "ORUHEZL-BMRWGKO-LLTMVRW-63TEFVE-WWCZDFF-V2XALLB-EMV3GSY-3FEEQQ4";

class PairTest : public ::testing::Test {
 protected:
  // Points the state directory at a temp dir. The fake starts with three area folders, one
  // unrelated folder without a device list, and SELF as its only device.
  void SetUp() override {
    setEnv("THREADLE_STATE", state.path());
    writeEngineConfig(state.path());
    fake.config = Json::parse(R"({
      "version": 36,
      "folders": [
        {"id": "threadle-personal", "path": "/hub/个人", "devices": [{"deviceID": "SELF"}], "paused": false},
        {"id": "threadle-business", "path": "/hub/公司经营", "devices": [{"deviceID": "SELF"}]},
        {"id": "threadle-quant", "path": "/hub/合作-Windows量化", "devices": [{"deviceID": "SELF"}]},
        {"id": "other", "path": "/elsewhere"}
      ],
      "devices": [{"deviceID": "SELF", "name": "me"}],
      "gui": {"enabled": true},
      "options": {"listenAddresses": ["default"]}
    })");
    // The engine is pointed at the fake's URL, so every request it makes lands there and is
    // recorded.
    auto e = Engine::create(Registry(), fake.url());
    ASSERT_TRUE(e);
    engine = std::move(*e);
  }
  void TearDown() override { unsetEnv("THREADLE_STATE"); }

  // The IDs of the folders shared with device.
  std::vector<std::string> sharedWith(const std::string& device) {
    std::vector<std::string> out;
    // value() supplies an empty list for a folder without devices. The result follows folder order
    // in the configuration.
    for (const auto& f : fake.config["folders"])
      for (const auto& d : f.value("devices", Json::array()))
        if (d["deviceID"] == device) out.push_back(f["id"]);
    return out;
  }
  const Json* device(const std::string& id) {
    // The returned pointer lives inside fake.config, so it is fetched again after each pairing.
    for (const auto& d : fake.config["devices"])
      if (d["deviceID"] == id) return &d;
    return nullptr;
  }
  bool putConfig() {
    // Calls are recorded as "METHOD /rest/path" strings. This scans the whole history, not just
    // the last call.
    for (const auto& c : fake.calls())
      if (c == "PUT /rest/config") return true;
    return false;
  }

  TempDir state;
  FakeSyncthing fake;
  std::unique_ptr<Engine> engine;
};

TEST_F(PairTest, SharesExactlyTheChosenAreas) {
  // Lower case plus leading spaces and a trailing tab: pair must trim and upper-case before
  // checking.
  std::string typed = "  " + std::string(kPeer) + "\t";
  for (auto& c : typed) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // The upper-case scheme is accepted, and it is kept as typed.
  ASSERT_TRUE(engine->pair(typed, "笔记本", "TCP://192.0.2.7:22000", {"个人", "合作-Windows量化"}));

  const Json* d = device(kPeer);
  ASSERT_NE(d, nullptr) << "stored in upper case";
  EXPECT_EQ((*d)["name"], "笔记本");
  EXPECT_EQ((*d)["addresses"], Json::parse(R"(["TCP://192.0.2.7:22000","dynamic"])")) << "as typed";
  EXPECT_EQ((*d)["autoAcceptFolders"], false);
  EXPECT_EQ((*d)["compression"], "metadata") << "a new entry starts from the engine's template";
  EXPECT_EQ(fake.config["devices"].back()["deviceID"], kPeer);
  // Shared folders come back in configuration order, not in the order the areas were given.
  EXPECT_EQ(sharedWith(kPeer), (std::vector<std::string>{"threadle-personal", "threadle-quant"}));
  EXPECT_EQ(sharedWith("SELF").size(), 3u) << "other devices of a folder stay";
  EXPECT_EQ(fake.config["gui"], Json::parse(R"({"enabled":true})")) << "keys not handled come back as they were";
  EXPECT_EQ(fake.config["folders"][0]["paused"], false);
  EXPECT_EQ(fake.config["folders"][3]["devices"], Json::array()) << "a folder without a device list gets one";

  // pairing again: the entry keeps its other keys, moves to the end, and only the new choice is shared
  fake.config["devices"][1]["introducer"] = true;
  fake.config["devices"].push_back(Json{{"deviceID", kOther}, {"name", "b"}});
  // The empty name and address overwrite the old ones, so the address list shrinks to just
  // dynamic.
  ASSERT_TRUE(engine->pair(kPeer, "", "", {"公司经营"}));
  d = device(kPeer);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(fake.config["devices"].back()["deviceID"], kPeer);
  // Three entries: SELF, kOther and the re-added peer, with no leftover duplicate of the peer.
  EXPECT_EQ(fake.config["devices"].size(), 3u);
  EXPECT_EQ((*d)["introducer"], true);
  EXPECT_EQ((*d)["name"], "");
  EXPECT_EQ((*d)["addresses"], Json::parse(R"(["dynamic"])"));
  EXPECT_EQ(sharedWith(kPeer), (std::vector<std::string>{"threadle-business"}));

  // unpairing removes the device everywhere
  ASSERT_TRUE(engine->pair(kPeer, "", "", {}));
  // Unpairing drops the peer from devices and from every folder, while kOther stays.
  EXPECT_EQ(device(kPeer), nullptr);
  EXPECT_TRUE(sharedWith(kPeer).empty());
  EXPECT_NE(device(kOther), nullptr);
}

TEST_F(PairTest, UnpairUnknownDeviceSucceeds) {
  // Unpairing a device that was never paired still writes the configuration back, with devices
  // unchanged.
  Json before = fake.config;
  // The address is still validated even though no device entry is written.
  ASSERT_TRUE(engine->pair(kPeer, "x", "tcp://h:1", {}));
  EXPECT_TRUE(putConfig());
  EXPECT_EQ(fake.config["devices"], before["devices"]);
  EXPECT_EQ(device(kPeer), nullptr);
}

TEST_F(PairTest, DeviceIDCheckedBeforeAnyRequest) {
  struct Case {
    std::string device;
    bool ok;
  };
  // Each case pairs area 个人. A valid ID re-pairs the same peer, which succeeds.
  const Case cases[] = {
      {kPeer, true},
      {"\n orUHEZL-BMRWGKO-LLNMFSG-KLLVOAE-WXAZLFO-IWWIZLM-WNFRWKL-LJMQQQ3 ", true},
      // made by syncthing generate
      {"3K6BB4A-RLITR7E-ENVN523-DUAPLJ6-4PRH3HN-LA37P5K-7TJLTHY-PQ4FOQK", true},
      {"wrom7le-7qyif5z-mkryogt-s774sdk-kzpsntb-rwokbpk-sohesy3-e3qafqh", true},
      {"AAAAAAA-AAAAAAA-AAAAAAA-AAAAAAA-AAAAAAA-AAAAAAA-AAAAAAA-AAAAAAA", true},
      // a wrong check character: the last of the 2nd, 4th, 6th and 8th group
      {"3K6BB4A-RLITR7F-ENVN523-DUAPLJ6-4PRH3HN-LA37P5K-7TJLTHY-PQ4FOQK", false},
      {"3K6BB4A-RLITR7E-ENVN523-DUAPLJ7-4PRH3HN-LA37P5K-7TJLTHY-PQ4FOQK", false},
      {"3K6BB4A-RLITR7E-ENVN523-DUAPLJ6-4PRH3HN-LA37P5A-7TJLTHY-PQ4FOQK", false},
      {"ORUHEZL-BMRWGKO-LLNMFSG-KLLVOAE-WXAZLFO-IWWIZLM-WNFRWKL-LJMQQQ4", false},
      // typos in the data: one character changed, two neighbours swapped
      {"3K6BB4A-RLITR7E-ENVN523-DUAPLJ6-4PRH3HN-LA37P5K-7TJLTHZ-PQ4FOQK", false},
      {"K36BB4A-RLITR7E-ENVN523-DUAPLJ6-4PRH3HN-LA37P5K-7TJLTHY-PQ4FOQK", false},
      {"AAAAAAA-BBBBBBB-CCCCCCC-DDDDDDD-EEEEEEE-FFFFFFF-GGGGGGG-HHHHHHH", false},
      {"ORUHEZL-BMRWGKO-LLNMFSG-KLLVOAE-WXAZLFO-IWWIZLM-WNFRWKL", false},  // seven groups
      {"ORUHEZL-BMRWGKO-LLNMFSG-KLLVOAE-WXAZLFO-IWWIZLM-WNFRWKL-LJMQQQ3-AAAAAAA", false},
      {"ORUHEZ0-BMRWGKO-LLNMFSG-KLLVOAE-WXAZLFO-IWWIZLM-WNFRWKL-LJMQQQ3", false},  // 0
      {"ORUHEZ1-BMRWGKO-LLNMFSG-KLLVOAE-WXAZLFO-IWWIZLM-WNFRWKL-LJMQQQ3", false},  // 1
      {"ORUHEZ8-BMRWGKO-LLNMFSG-KLLVOAE-WXAZLFO-IWWIZLM-WNFRWKL-LJMQQQ3", false},  // 8
      {"ORUHEZ9-BMRWGKO-LLNMFSG-KLLVOAE-WXAZLFO-IWWIZLM-WNFRWKL-LJMQQQ3", false},  // 9
      {"ORUHEZLBMRWGKOLLNMFSGKLLVOAEWXAZLFOIWWIZLMWNFRWKLLJMQQQ3", false},         // no dashes
      {"ORUHEZL-BMRWGKO-LLNMFSG-KLLVOAE-WXAZLFO-IWWIZLM-WNFRWKL-LJMQQQ3\nX", false},
      {"ORUHEZL BMRWGKO LLNMFSG KLLVOAE WXAZLFO IWWIZLM WNFRWKL LJMQQQ3", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.device);
    // Taken before the call, so a rejection can be shown to add no request at all, not even the
    // own-ID lookup.
    auto before = fake.calls().size();
    auto r = engine->pair(c.device, "", "", {"个人"});
    if (c.ok) {
      EXPECT_TRUE(r) << r.error().message;
    } else {
      ASSERT_FALSE(r);
      // Every rejection gives the same message, whatever the cause.
      EXPECT_EQ(r.error().message, "请输入完整的 Syncthing 设备 ID");
      EXPECT_EQ(fake.calls().size(), before) << "nothing is sent";
    }
  }
}

// Whatever the installed engine makes now is accepted.
TEST_F(PairTest, IDsOfTheInstalledEngineAccepted) {
  // Needs a syncthing binary on PATH. Without one the test fails rather than being skipped.
  auto syncthing = findOnPath("syncthing");
  ASSERT_TRUE(syncthing) << "syncthing is a test peer: scripts/setup installs it";
  // Three fresh identities, each generated into its own temp home.
  for (int i = 0; i < 3; ++i) {
    TempDir home;
    SpawnOptions gen;
    gen.program = *syncthing;
    gen.args = {"generate", "--home", home.path()};
    auto made = runProgram(gen);
    ASSERT_TRUE(made && made->status == 0);
    SpawnOptions show = gen;
    show.args = {"--device-id", "--home", home.path()};
    show.out = SpawnOptions::Output::Capture;
    auto shown = runProgram(show);
    ASSERT_TRUE(shown && shown->status == 0);
    // Trailing newlines are cut. Output made only of newlines would give npos + 1, which is 0, and
    // so an empty ID.
    std::string id = shown->out.substr(0, shown->out.find_last_not_of("\n") + 1);
    SCOPED_TRACE(id);
    auto r = engine->pair(id, "", "", {"个人"});
    EXPECT_TRUE(r) << r.error().message;
    EXPECT_NE(device(id), nullptr);
  }
}

TEST_F(PairTest, OwnDeviceRefused) {
  for (std::vector<std::string> areas : {std::vector<std::string>{"个人"}, std::vector<std::string>{}}) {
    // Both sharing with the own ID and unpairing it are refused.
    auto r = engine->pair(fake.myID, "", "", areas);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "请选择另一台设备");
  }
  // One status request per attempt and nothing else, so the configuration is never read.
  EXPECT_EQ(fake.calls(), (std::vector<std::string>{"GET /rest/system/status", "GET /rest/system/status"}));
}

TEST_F(PairTest, AreasAndAddressCheckedBeforeTheConfiguration) {
  struct Case {
    std::vector<std::string> areas;
    std::string address;
    std::string want;  // "" for success
  };
  // Areas are matched exactly as given, so a leading space or an empty name is unknown. A path
  // after the port is accepted.
  const Case cases[] = {
      {{"个人"}, "tcp://192.0.2.7:22000", ""},
      {{"个人"}, "TCP://host.example:22000", ""},
      {{"个人"}, "tcp://[2001:db8::1]:22000", ""},
      {{"个人"}, "tcp://host:22000/", ""},
      {{"个人", "未知"}, "", "资料区无效"},
      {{" 公司经营"}, "", "资料区无效"},
      {{""}, "", "资料区无效"},
      {{"个人"}, "tcp://host", "地址格式为 tcp://主机:端口"},
      {{"个人"}, "tcp://host:", "地址格式为 tcp://主机:端口"},
      {{"个人"}, "tcp://:22000", "地址格式为 tcp://主机:端口"},
      {{"个人"}, "tcp://host:port", "地址格式为 tcp://主机:端口"},
      {{"个人"}, "tcp://user@host:22000", "地址格式为 tcp://主机:端口"},
      {{"个人"}, "tcp://user:pw@host:22000", "地址格式为 tcp://主机:端口"},
      {{"个人"}, "quic://host:22000", "地址格式为 tcp://主机:端口"},
      {{"个人"}, "host:22000", "地址格式为 tcp://主机:端口"},
      {{"个人"}, "tcp:host:22000", "地址格式为 tcp://主机:端口"},
      {{"个人"}, "tcp://ho st:22000", "地址格式为 tcp://主机:端口"},
      {{"个人"}, "tcp://[::1:22000", "地址格式为 tcp://主机:端口"},
      {{"个人"}, "dynamic", "地址格式为 tcp://主机:端口"},
      {{"个人"}, "tcp://host:22000/\r\nX: y", "地址格式为 tcp://主机:端口"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address + " " + (c.areas.empty() ? "" : c.areas.back()));
    auto before = fake.calls().size();
    auto r = engine->pair(kPeer, "n", c.address, c.areas);
    auto calls = fake.calls();
    if (c.want.empty()) {
      ASSERT_TRUE(r) << r.error().message;
      // A valid address is stored exactly as typed, followed by dynamic.
      EXPECT_EQ(device(kPeer)->at("addresses"), Json::array({c.address, "dynamic"}));
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message, c.want);
      // Only the calls made by this case are compared, so requests from earlier successful cases
      // do not count.
      EXPECT_EQ(std::vector<std::string>(calls.begin() + static_cast<long>(before), calls.end()),
                std::vector<std::string>{"GET /rest/system/status"})
          << "only the own ID is asked";
    }
  }
}

TEST_F(PairTest, MalformedConfiguration) {
  struct Case {
    std::string name;
    // Mutates the fake's configuration before pair reads it.
    std::function<void(Json&)> spoil;
    std::string want;
  };
  const Case cases[] = {
      {"devices not a list", [](Json& c) { c["devices"] = Json::object(); }, "设备配置格式无效"},
      {"devices missing", [](Json& c) { c.erase("devices"); }, "设备配置格式无效"},
      {"device not an object", [](Json& c) { c["devices"].push_back("ABC"); }, "设备配置格式无效"},
      {"folders not a list", [](Json& c) { c["folders"] = "x"; }, "目录配置格式无效"},
      {"folders null", [](Json& c) { c["folders"] = nullptr; }, "目录配置格式无效"},
      {"folder not an object", [](Json& c) { c["folders"].push_back(7); }, "目录配置格式无效"},
      {"folder device not an object", [](Json& c) { c["folders"][2]["devices"].push_back("SELF"); },
       "目录设备配置无效"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A copy kept for restoring, so each case spoils an otherwise good configuration on its own.
    Json good = fake.config;
    c.spoil(fake.config);
    auto r = engine->pair(kPeer, "n", "", {"个人"});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, c.want);
    // putConfig scans the whole history, so this also shows that no earlier case wrote anything.
    EXPECT_FALSE(putConfig()) << "nothing is sent back";
    fake.config = good;
  }
}

TEST_F(PairTest, RequestFailuresPassedOn) {
  // The fake answers requests to config with a 500, so pair fails at the first configuration read.
  fake.fail["config"] = {500, "boom\n"};
  auto r = engine->pair(kPeer, "n", "", {"个人"});
  ASSERT_FALSE(r);
  // The message carries the status code and the request path, not the response body.
  EXPECT_EQ(r.error().message, "同步请求失败 (500 · config)");
  fake.fail.clear();
  // The template is requested only because kPeer is not yet a device. A 404 there stops the
  // pairing.
  fake.fail["config/defaults/device"] = {404, ""};
  r = engine->pair(kPeer, "n", "", {"个人"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "同步请求失败 (404 · config/defaults/device)");
  // Neither failure led to a PUT.
  EXPECT_FALSE(putConfig());
}

// Pairings within one process never interleave their read and write of the configuration.
TEST_F(PairTest, ConcurrentPairingsKeepEveryDevice) {
  // Six distinct valid IDs, paired at the same time from separate threads.
  const std::vector<std::string> ids = {kPeer,
                                        kOther,
                                        "XUPC6EP-TZ2DUHQ-V2RLDIJ-T4QGOQ5-43F74NP-M7R5GRQ-I2XTN3R-GP4VPQZ",
                                        "JIBLDRG-Q3ATMHW-2E4QEPT-VGWRHAP-PO5AOSB-H2ICWQN-POCM2RN-4FWCUQL",
                                        "JDY3OL2-K7SCBSW-Y64TGIQ-HDF3323-RCPIUGE-WFVCTG4-7HBGJ3G-AX2UUAX",
                                        "X6GBLI7-D5TRCXU-TJTAYTQ-MZNYHGC-LR5FYC7-73TYE4T-C4FS7RX-I36GLA6"};
  // An ID outside the list, so the own-device check refuses none of them.
  fake.myID = "UCAKUVZ-4SDSNPQ-6ASXWHV-HEKRBEL-K7RBMZP-W6WDFHK-QB7L7Q6-HREQQQT";
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (const auto& id : ids)
    threads.emplace_back([&, id] {
      // Each thread pairs its own copy of the ID, named by its first three characters.
      if (engine->pair(id, id.substr(0, 3), "", {"个人"})) ++good;
    });
  for (auto& t : threads) t.join();
  // All six must succeed and all six must be present afterwards. A read and write that interleaved
  // would drop a device written by another thread.
  EXPECT_EQ(good, static_cast<int>(ids.size()));
  for (const auto& id : ids) EXPECT_NE(device(id), nullptr) << id;
}

}  // namespace
}  // namespace threadle
