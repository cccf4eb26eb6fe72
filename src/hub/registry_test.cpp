#include "hub/registry.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "hub/app.h"
#include "testing.h"

namespace threadle {
namespace {

using testing::makeFifo;
using testing::readFile;
using testing::TempDir;
using testing::writeFile;

const std::vector<std::string> kDefaults = {"个人", "公司经营", "合作-数字人", "合作-Windows量化"};

class Areas : public ::testing::Test {
 protected:
  // The registry loaded for hub; a failure to load fails the test.
  threadle::Registry load(const std::string& option = "") {
    auto r = loadRegistry(hub, option);
    EXPECT_TRUE(r) << r.error().message;
    return r ? *r : threadle::Registry();
  }
  TempDir t;
  std::string hub = t / "Hub";
};

TEST_F(Areas, FreshHubKeepsDefaultsAndWritesNothing) {
  auto reg = load();
  EXPECT_EQ(reg.areas(), kDefaults);
  EXPECT_EQ(reg.folderID("个人"), "threadle-personal");
  EXPECT_EQ(reg.folderID("合作-Windows量化"), "threadle-quant");
  EXPECT_FALSE(std::filesystem::exists(hub));
}

TEST_F(Areas, FreshHubWithAreasStoresExactlyThoseNames) {
  auto reg = load("abc, 个人");
  EXPECT_EQ(reg.areas(), (std::vector<std::string>{"abc", "个人"}));
  EXPECT_EQ(readFile(hub + "/.threadle-subjects.json"), "[\n  \"abc\",\n  \"个人\"\n]");
  EXPECT_EQ(reg.folderID("abc"), "threadle-ba7816bf8f01cfea414140de5dae");
  EXPECT_EQ(reg.folderID("个人"), "threadle-personal");
  EXPECT_TRUE(reg.has("abc"));
  EXPECT_FALSE(reg.has("公司经营"));
}

TEST_F(Areas, InitialisedHubKeepsDefaultsThenAddsTheNewName) {
  ASSERT_TRUE(init(App{hub}));
  auto reg = load("R&D");
  auto want = kDefaults;
  want.push_back("R&D");
  EXPECT_EQ(reg.areas(), want);
  EXPECT_EQ(readFile(hub + "/.threadle-subjects.json"),
            "[\n  \"个人\",\n  \"公司经营\",\n  \"合作-数字人\",\n  \"合作-Windows量化\",\n  \"R\\u0026D\"\n]");
}

TEST_F(Areas, FileFormOfANameWinsOverAnotherLetterCase) {
  writeFile(hub + "/.threadle-subjects.json", "[\"Alpha\",\"个人\"]");
  EXPECT_EQ(load("ALPHA").areas(), (std::vector<std::string>{"Alpha", "个人"}));
  EXPECT_EQ(readFile(hub + "/.threadle-subjects.json"), "[\n  \"Alpha\",\n  \"个人\"\n]");
}

TEST_F(Areas, InvalidPiecesFailAndWriteNothing) {
  // a name that is not UTF-8 would name its folder by the raw bytes but the file by U+FFFD
  for (std::string opt : {"a,", "a,,b", " , x", "a/b", ".x", "ok,a\xff"}) {
    SCOPED_TRACE(opt);
    auto r = loadRegistry(hub, opt);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "主体名称无效");
    EXPECT_FALSE(std::filesystem::exists(hub + "/.threadle-subjects.json"));
  }
  writeFile(hub + "/.threadle-subjects.json", "[\"ok\", \"..\"]");
  auto r = loadRegistry(hub, "");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "主体名称无效");
}

TEST_F(Areas, SecretLookingNamesFailAndWriteNothing) {
  for (std::string opt : {"AKIAIOSFODNN7EXAMPLE", "ok, xoxb-17653672481-19874698323-pdFZKVeTuE8sk7oOcBrzbqgy"}) {
    SCOPED_TRACE(opt);
    auto r = loadRegistry(hub, opt);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "检测到疑似密钥原值，请用凭据别名代替");
    EXPECT_FALSE(std::filesystem::exists(hub));
  }
}

TEST_F(Areas, TheFileIsReadOnlyAsARegularFileInsideTheHub) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows has no named pipes in folders";
#endif
  const std::string file = hub + "/.threadle-subjects.json";
  writeFile(t / "elsewhere.json", "[\"x\"]");
  std::filesystem::create_directories(hub);
  struct Case {
    const char* what;
    std::function<void()> make;
  };
  const Case cases[] = {
      {"pipe", [&] { makeFifo(file); }},
      {"folder", [&] { std::filesystem::create_directory(file); }},
      {"link out of the hub", [&] { std::filesystem::create_symlink(t / "elsewhere.json", file); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(file);
    c.make();
    auto r = loadRegistry(hub, "");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "open .threadle-subjects.json: not a regular file");
  }
}

TEST_F(Areas, ADecodingErrorQuotesOnlyAnExcerpt) {
  writeFile(hub + "/.threadle-subjects.json", "[\"" + std::string(1 << 20, 'a'));
  auto r = loadRegistry(hub, "");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message.starts_with(hub + "/.threadle-subjects.json: ")) << r.error().message;
  EXPECT_TRUE(r.error().message.ends_with("last read: '\"" + std::string(63, 'a') + "…'")) << r.error().message;
}

TEST_F(Areas, FileContentsDecideTheAreas) {
  struct Case {
    std::string file;
    std::vector<std::string> want;
    bool ok;
  } cases[] = {
      {"[]", kDefaults, true},
      {"null", kDefaults, true},
      {"[\n\"b\" , \"a\"]", {"b", "a"}, true},
      {"{\"a\":1}", kDefaults, false},
      {"[1]", kDefaults, false},
      {"[\"a\"", kDefaults, false},
      // saved by a Windows editor: a byte-order mark and CRLF
      {"\xef\xbb\xbf[\r\n  \"个人\",\r\n  \"工作\"\r\n]\r\n", {"个人", "工作"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    writeFile(hub + "/.threadle-subjects.json", c.file);
    auto r = loadRegistry(hub, "");
    ASSERT_EQ(bool(r), c.ok);
    if (r) {
      EXPECT_EQ(r->areas(), c.want);
    }
  }
}

}  // namespace
}  // namespace threadle
