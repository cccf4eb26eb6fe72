// Text from the hub on a terminal: what another machine or an editor wrote there is shown, never
// obeyed, while redirected output stays byte for byte.
#include <gtest/gtest.h>

#include "brief/fixture_test.h"
#include "terminal.h"
#include "testing.h"

using namespace threadle::testing;

namespace {

TEST(TerminalCli, ControlCharactersFromTheHubAreShownNotObeyed) {
  FixtureHub hub;
  // retitles the window, clears the screen, sets the clipboard (OSC 52), and a C1 CSI
  const std::string title = "交接\x1b]0;owned\x07";
  const std::string body =
      "# " + title + "\n\n## 记录\n\n\x1b[2J\x1b]52;c;ZXZpbA==\x07 \u009b31m红\n\n## 下一步\n\n继续";
  hub.addProject("个人", "报告", "code/x\u009by");
  Doc h = doc("end", "2025-03-06T09:00:00Z", 1, title, body);
  h.Body = body;
  hub.add("个人", "报告", h);

  const std::string fake = "2025-03-07 12:00:00";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string shown;  // a part of what a terminal shows
  };
  const Case cases[] = {
      {"continue",
       {threadleBin(), "continue", "-hub", hub.path(), "-project", "报告"},
       "# 交接\\u001b]0;owned\\u0007\r\n\r\n## 记录\r\n\r\n\\u001b[2J\\u001b]52;c;ZXZpbA==\\u0007 \\u009b31m红"},
      {"week", {threadleBin(), "week", "-hub", hub.path()}, "交接 · 交接\\u001b]0;owned\\u0007（"},
      {"search", {threadleBin(), "search", "-hub", hub.path(), "-q", "交接"}, " · 交接\\u001b]0;owned\\u0007（"},
      {"list", {threadleBin(), "list", "-hub", hub.path()}, "\"Repo\":\"code/x\\u009by\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {fake};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto piped = runProgram("faketime", args, {"TZ=UTC"});
    ASSERT_EQ(piped.status, 0) << piped.err;
    // redirected: the bytes as stored
    EXPECT_EQ(piped.out.find("\\u00"), std::string::npos) << piped.out;
    if (std::string(c.name) == "list") {
      EXPECT_NE(piped.out.find("code/x\u009by"), std::string::npos) << piped.out;
    } else {
      EXPECT_NE(piped.out.find(title), std::string::npos) << piped.out;
    }

    auto shown = runOnTerminal("faketime", args, {"TZ=UTC"}, countOf("no prompt"), {});
    ASSERT_EQ(shown.status, 0) << shown.out;
    EXPECT_NE(shown.out.find(c.shown), std::string::npos) << shown.out;
    for (const char* raw : {"\x1b", "\x07", "\u009b"}) EXPECT_EQ(shown.out.find(raw), std::string::npos) << shown.out;
  }
}

// An error naming a hub file goes to standard error: on a terminal the file name's control
// characters are shown as escapes there too; redirected the message keeps its bytes.
TEST(TerminalCli, ErrorsNamingHubFilesAreShownNotObeyed) {
  FixtureHub hub;
  hub.addProject("个人", "报告");
  const std::string rel = hub.add("个人", "报告", doc("end", "2025-03-06T09:00:00Z", 1, "交接", "正文"));
  const std::string folder = rel.substr(0, rel.rfind('/') + 1);
  const std::string name = "坏\x1b]52;c;ZXZpbA==\x07.md";
  writeFile(hub.projectDir("个人", "报告") + "/" + folder + name, "没有元数据\n");
  const std::vector<std::string> args = {"continue", "-hub", hub.path(), "-project", "报告"};

  auto piped = runProgram(threadleBin(), args);
  ASSERT_NE(piped.status, 0) << piped.out;
  EXPECT_NE(piped.err.find(name), std::string::npos) << piped.err;
  EXPECT_EQ(piped.err.find("\\u001b"), std::string::npos) << piped.err;

  auto shown = runOnTerminal(threadleBin(), args, {}, countOf("no prompt"), {});
  ASSERT_NE(shown.status, 0) << shown.out;
  EXPECT_NE(shown.out.find("坏\\u001b]52;c;ZXZpbA==\\u0007.md"), std::string::npos) << shown.out;
  for (const char* raw : {"\x1b", "\x07"}) EXPECT_EQ(shown.out.find(raw), std::string::npos) << shown.out;
}

}  // namespace
