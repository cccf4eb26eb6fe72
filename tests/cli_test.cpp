// The command line: words, options, errors and the hub layout, through the built executable.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "base/system.h"
#include "testing.h"

namespace threadle::testing {
namespace {

// The line that opens the usage text printed after an option error.
const std::string kUsageHead = "Usage of ";

bool isDir(const std::string& path) {
  return std::filesystem::is_directory(fsPath(path));
}

// version and help succeed whatever follows them. The HOME entry with no value, as in
// MissingHomeVariable, leaves the home variable out, so these words need no home folder.
TEST(Cli, VersionAndHelpIgnoreEverythingElse) {
  for (std::string word : {"version", "--version"}) {
    auto r = runThreadle({word, "-bad", "x"}, {"HOME"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "Threadle 0.1.0\n");
    EXPECT_EQ(r.err, "");
  }
  for (std::string word : {"help", "--help"}) {
    auto r = runThreadle({word, "-port", "x"}, {"HOME"});
    EXPECT_EQ(r.status, 0);
    // Help goes to standard output and lists the command words on one line.
    EXPECT_EQ(r.out,
              "线记 Threadle · init | project | list | week | search | capture | end | continue | decide | review | "
              "status | pair | wait-sync | backup | restore | mcp | serve\n使用 threadle <命令> -h "
              "查看选项。记录命令从标准输入读取 JSON。\n");
  }
}

// Every error here is one line with the 线记 · prefix, exit status 1 and empty standard output.
TEST(Cli, ErrorsAreOneLineWithStatusOne) {
  TempDir t;
  // Home and hub both point into the temporary folder, so no command touches the real home.
  std::vector<std::string> env = {"HOME=" + t.path(), "THREADLE_HUB=" + (t / "Hub")};
  struct Case {
    std::vector<std::string> args;
    // A leading option such as -hub or -h is taken as the command word and is unknown. -hub x then
    // leaves x as an extra word. Stray words are refused whether they come before or after the
    // options.
    std::string err;
  } cases[] = {
      {{"nope"}, "线记 · 未知命令，请运行 threadle help\n"},
      {{"-hub"}, "线记 · 未知命令，请运行 threadle help\n"},
      {{"-h"}, "线记 · 未知命令，请运行 threadle help\n"},
      {{"-hub", "x"}, "线记 · 出现未知参数\n"},
      {{"list", "extra", "-hub", "x"}, "线记 · 出现未知参数\n"},
      {{"list", "-hub", "x", "extra"}, "线记 · 出现未知参数\n"},
      {{"pair", "-device", "x"}, "线记 · 请用 -areas 指定共享资料区\n"},
      {{"backup"}, "线记 · 请通过 -out 指定备份文件\n"},
      {{"restore", "-in", "x"}, "线记 · 请填写 -in 备份文件和 -out 新目录\n"},
      {{"restore", "-out", "x"}, "线记 · 请填写 -in 备份文件和 -out 新目录\n"},
  };
  for (const auto& c : cases) {
    // The trace names the first one or two words of each case.
    SCOPED_TRACE(c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : ""));
    auto r = runThreadle(c.args, env);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
  // with "-hub" as the command word, "-x" is parsed as an option, which does not exist
  auto r = runThreadle({"-hub", "-x"}, env);
  EXPECT_EQ(r.status, 1);
  // The option error comes first, then the usage text for the command word -hub.
  EXPECT_NE(r.err.find("flag provided but not defined: -x\n" + kUsageHead + "-hub:\n"), std::string::npos);
  // The last line repeats the option error after the 线记 · prefix.
  EXPECT_TRUE(r.err.ends_with("线记 · flag provided but not defined: -x\n"));
}

// All three help spellings print the usage to standard error with status 0 and create nothing.
TEST(Cli, HelpOptionPrintsUsageAndTouchesNothing) {
  TempDir t;
  for (std::string h : {"-h", "--help", "-help"}) {
    auto r = runThreadle({"list", h}, {"HOME=" + t.path(), "THREADLE_HUB=" + (t / "Hub")});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(r.err.starts_with("Usage of list:\n  -address string\n    \t可选固定 tcp 地址\n"));
    EXPECT_NE(r.err.find("  -area string\n    \t资料主体 (default \"个人\")\n"), std::string::npos);
    // The default shown for -hub is the value of THREADLE_HUB.
    EXPECT_NE(r.err.find("  -hub string\n    \tObsidian 资料目录 (default \"" + t.path() + "/Hub\")\n"),
              std::string::npos);
    EXPECT_NE(r.err.find("  -no-sync\n    \t仅本地工作\n"), std::string::npos);
    EXPECT_NE(r.err.find("  -port int\n    \t本机界面端口 (default 17431)\n"), std::string::npos);
    EXPECT_NE(r.err.find("  -timeout int\n    \t等待同步的秒数 (default 60)\n"), std::string::npos);
  }
  // Nothing is created in the home folder.
  EXPECT_TRUE(listDir(t.path()).empty());
}

TEST(Cli, OptionSyntax) {
  TempDir t;
  // The home variable is set, and THREADLE_HUB is left out so the default hub comes from home.
  std::vector<std::string> env = {kHomeVariable + "=" + t.path(), "THREADLE_HUB"};
  // --hub=, a value beginning with a dash, the last value winning, a lone "--"
  auto a = runThreadle({"init", "--hub=" + (t / "A")}, env);
  EXPECT_EQ(a.status, 0) << a.err;
  EXPECT_TRUE(isDir(t / "A/个人/项目"));
  // The working folder is t, so the relative value -B lands inside it.
  auto b = runThreadle({"init", "-hub", "-B"}, env, "", t.path());
  EXPECT_EQ(b.status, 0) << b.err;
  EXPECT_TRUE(isDir(t / "-B/个人/项目"));
  // The last -hub wins, X is never created, and a trailing -- is accepted.
  auto c = runThreadle({"init", "-hub", t / "X", "-hub", t / "C", "--"}, env);
  EXPECT_EQ(c.status, 0) << c.err;
  EXPECT_TRUE(isDir(t / "C/个人"));
  EXPECT_FALSE(exists(t / "X"));
  // A word after -- is still an extra argument.
  auto d = runThreadle({"init", "-hub", t / "D", "--", "extra"}, env);
  EXPECT_EQ(d.err, "线记 · 出现未知参数\n");
  // default hub under HOME
  auto e = runThreadle({"init"}, env);
  EXPECT_EQ(e.status, 0) << e.err;
  // Without THREADLE_HUB the hub is kestrel/Hub under home.
  EXPECT_TRUE(isDir(t / "kestrel/Hub/个人/项目"));
  // a switch takes no separate value; a bad integer and a missing value fail with usage
  auto f = runThreadle({"list", "-no-sync=false", "-hub", t / "A"}, env);
  EXPECT_EQ(f.status, 0) << f.err;
  // The -name=false form is accepted, and list on the freshly initialised hub A prints null.
  EXPECT_EQ(f.out, "null\n");
  auto g = runThreadle({"list", "-port", "x"}, env);
  EXPECT_EQ(g.status, 1);
  EXPECT_TRUE(g.err.starts_with("invalid value \"x\" for flag -port: parse error\nUsage of list:\n"));
  auto h = runThreadle({"list", "-hub"}, env);
  // A missing value ends with the parser's message after the 线记 · prefix.
  EXPECT_TRUE(h.err.ends_with("线记 · flag needs an argument: -hub\n"));
  // A switch value that is neither true nor false fails.
  auto i = runThreadle({"list", "-no-sync=maybe"}, env);
  EXPECT_EQ(i.status, 1);
}

TEST(Cli, InitLaysOutDefaultAreasOnce) {
  TempDir t;
  std::vector<std::string> env = {"HOME=" + t.path(), "THREADLE_HUB=" + (t / "Hub")};
  auto r = runThreadle({"init"}, env);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  auto tree = listDir(t / "Hub", true);
  EXPECT_EQ(tree, (std::vector<std::string>{"个人", "个人/.stignore", "个人/项目", "公司经营", "公司经营/.stignore",
                                            "公司经营/项目", "合作-Windows量化", "合作-Windows量化/.stignore",
                                            "合作-Windows量化/项目", "合作-数字人", "合作-数字人/.stignore",
                                            "合作-数字人/项目"}));
  // The size pins the default .stignore that init writes.
  EXPECT_EQ(readFile(t / "Hub/个人/.stignore").size(), 37u);
  writeFile(t / "Hub/个人/.stignore", "edited\n");
  ASSERT_EQ(runThreadle({"init"}, env).status, 0);
  EXPECT_EQ(listDir(t / "Hub", true), tree);
  EXPECT_EQ(readFile(t / "Hub/个人/.stignore"), "edited\n");
}

TEST(Cli, InitAreasStoresTheRegistry) {
  TempDir t;
  std::vector<std::string> env = {"HOME=" + t.path(), "THREADLE_HUB=" + (t / "Hub")};
  // The space after the comma is dropped. The registry is a two-space indented JSON array with no
  // trailing newline, and only the listed areas are created.
  auto r = runThreadle({"init", "-areas", "abc, 个人"}, env);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(readFile(t / "Hub/.threadle-subjects.json"), "[\n  \"abc\",\n  \"个人\"\n]");
  EXPECT_EQ(listDir(t / "Hub"), (std::vector<std::string>{".threadle-subjects.json", "abc", "个人"}));
  // -areas is ignored outside init
  auto l = runThreadle({"list", "-areas", "zzz"}, env);
  EXPECT_EQ(l.status, 0) << l.err;
  EXPECT_EQ(readFile(t / "Hub/.threadle-subjects.json"), "[\n  \"abc\",\n  \"个人\"\n]");
  // A trailing comma yields an empty name, which is refused.
  auto bad = runThreadle({"init", "-areas", "a,"}, env);
  EXPECT_EQ(bad.err, "线记 · 主体名称无效\n");
  // a broken areas file fails every command that loads the registry
  writeFile(t / "Hub/.threadle-subjects.json", "{");
  EXPECT_EQ(runThreadle({"list"}, env).status, 1);
  // version loads no registry, so the broken file does not stop it.
  EXPECT_EQ(runThreadle({"version"}, env).status, 0);
}

TEST(Cli, RelativeHubIsTakenAgainstTheCurrentFolder) {
  TempDir t;
  // The fourth argument is the working folder, against which rel/Hub is resolved.
  auto r = runThreadle({"init", "-hub", "rel/Hub"}, {kHomeVariable + "=" + t.path()}, "", t.path());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(isDir(t / "rel/Hub/个人/项目"));
}

// Without its variable POSIX knows no home folder; Windows still has the profile's known folder,
// which the default hub then lies in.
TEST(Cli, MissingHomeVariable) {
#ifdef _WIN32
  // Backslashes become slashes to match the default path printed in the help.
  std::string profile = getEnv("USERPROFILE");
  std::replace(profile.begin(), profile.end(), '\\', '/');
  ASSERT_FALSE(profile.empty());
  // Both USERPROFILE and THREADLE_HUB are left out, yet the default hub still lies under the
  // profile folder.
  auto r = runThreadle({"list", "-h"}, {"USERPROFILE", "THREADLE_HUB"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("  -hub string\n    \tObsidian 资料目录 (default \"" + profile + "/kestrel/Hub\")\n"),
            std::string::npos)
      << r.err;
#else
  // On POSIX, list fails without HOME even though THREADLE_HUB is set.
  auto r = runThreadle({"list"}, {"HOME", "THREADLE_HUB=/tmp/x"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.starts_with("线记 · "));
#endif
}

}  // namespace
}  // namespace threadle::testing
