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

class Registry : public ::testing::Test {
 protected:
  void SetUp() override { resetRegistry(); }
  void TearDown() override { resetRegistry(); }
  TempDir t;
  std::string hub = t / "Hub";
};

TEST_F(Registry, FreshHubKeepsDefaultsAndWritesNothing) {
  ASSERT_TRUE(subjectsFor(hub, ""));
  EXPECT_EQ(subjects(), kDefaults);
  EXPECT_EQ(folderIDs().at("个人"), "threadle-personal");
  EXPECT_EQ(folderIDs().at("合作-Windows量化"), "threadle-quant");
  EXPECT_FALSE(std::filesystem::exists(hub));
}

TEST_F(Registry, FreshHubWithAreasStoresExactlyThoseNames) {
  ASSERT_TRUE(subjectsFor(hub, "abc, 个人"));
  EXPECT_EQ(subjects(), (std::vector<std::string>{"abc", "个人"}));
  EXPECT_EQ(readFile(hub + "/.threadle-subjects.json"), "[\n  \"abc\",\n  \"个人\"\n]");
  EXPECT_EQ(folderIDs().at("abc"), "threadle-ba7816bf8f01cfea414140de5dae");
  EXPECT_EQ(folderIDs().at("个人"), "threadle-personal");
}

TEST_F(Registry, InitialisedHubKeepsDefaultsThenAddsTheNewName) {
  ASSERT_TRUE(init(App{hub}));
  ASSERT_TRUE(subjectsFor(hub, "R&D"));
  auto want = kDefaults;
  want.push_back("R&D");
  EXPECT_EQ(subjects(), want);
  EXPECT_EQ(readFile(hub + "/.threadle-subjects.json"),
            "[\n  \"个人\",\n  \"公司经营\",\n  \"合作-数字人\",\n  \"合作-Windows量化\",\n  \"R\\u0026D\"\n]");
}

TEST_F(Registry, FileFormOfANameWinsOverAnotherLetterCase) {
  writeFile(hub + "/.threadle-subjects.json", "[\"Alpha\",\"个人\"]");
  ASSERT_TRUE(subjectsFor(hub, "ALPHA"));
  EXPECT_EQ(subjects(), (std::vector<std::string>{"Alpha", "个人"}));
  EXPECT_EQ(readFile(hub + "/.threadle-subjects.json"), "[\n  \"Alpha\",\n  \"个人\"\n]");
}

TEST_F(Registry, InvalidPiecesFailAndLeaveTheDefaults) {
  // a name that is not UTF-8 would name its folder by the raw bytes but the file by U+FFFD
  for (std::string opt : {"a,", "a,,b", " , x", "a/b", ".x", "ok,a\xff"}) {
    SCOPED_TRACE(opt);
    auto r = subjectsFor(hub, opt);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "主体名称无效");
    EXPECT_EQ(subjects(), kDefaults);
  }
  writeFile(hub + "/.threadle-subjects.json", "[\"ok\", \"..\"]");
  auto r = subjectsFor(hub, "");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "主体名称无效");
}

TEST_F(Registry, TheFileIsReadOnlyAsARegularFileInsideTheHub) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows has no named pipes in folders";
#else
  alarm(30);  // a pipe read would wait forever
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
    resetRegistry();
    std::filesystem::remove_all(file);
    c.make();
    auto r = subjectsFor(hub, "");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "open .threadle-subjects.json: not a regular file");
    EXPECT_EQ(subjects(), kDefaults);
  }
#ifndef _WIN32
  alarm(0);
#endif
}

TEST_F(Registry, ADecodingErrorQuotesOnlyAnExcerpt) {
  writeFile(hub + "/.threadle-subjects.json", "[\"" + std::string(1 << 20, 'a'));
  auto r = subjectsFor(hub, "");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message.starts_with(hub + "/.threadle-subjects.json: ")) << r.error().message;
  EXPECT_TRUE(r.error().message.ends_with("last read: '\"" + std::string(63, 'a') + "…'")) << r.error().message;
}

TEST_F(Registry, FileContentsDecideTheAreas) {
  struct Case {
    std::string file;
    std::vector<std::string> want;
    bool ok;
  } cases[] = {
      {"[]", kDefaults, true},         {"null", kDefaults, true}, {"[\n\"b\" , \"a\"]", {"b", "a"}, true},
      {"{\"a\":1}", kDefaults, false}, {"[1]", kDefaults, false}, {"[\"a\"", kDefaults, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    resetRegistry();
    writeFile(hub + "/.threadle-subjects.json", c.file);
    EXPECT_EQ(bool(subjectsFor(hub, "")), c.ok);
    EXPECT_EQ(subjects(), c.want);
  }
}

}  // namespace
}  // namespace threadle
