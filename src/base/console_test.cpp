#include "base/console.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "base/process.h"
#include "base/system.h"
#include "base/testing/dialogue.h"
#include "base/testing/os.h"
#include "testing.h"

namespace threadle {
namespace {

using testing::helper;
using testing::helperRole;

// The arguments arrive as the caller wrote them, spaces, quotes and Chinese included (on Windows
// through the wide command line), and text written to a pipe arrives as its UTF-8 bytes.
TEST(Console, ArgumentsAndOutputRoundTrip) {
  if (helperRole() == "args") {
    // main's argv as gtest kept it; on Windows the console reads the wide command line instead
    auto kept = ::testing::internal::GetArgvs();
    std::vector<char*> argv;
    for (auto& a : kept) argv.push_back(a.data());
    auto args = startConsole(static_cast<int>(argv.size()), argv.data());
    std::string out = "\n";
    for (const auto& a : args) out += "[" + a + "]\n";
    write(Stream::Out, out);
    std::exit(0);
  }
  auto opts = helper("args");
  const std::vector<std::string> args = {"线记 · 资料", "", "say \"hi\"", "C:\\dir with space\\", "-hub=D:\\notes"};
  opts.args.insert(opts.args.end(), args.begin(), args.end());
  opts.out = SpawnOptions::Output::Capture;
  auto r = runProgram(opts);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->status, 0);
  std::string want = "\n[" + opts.args[0] + "]\n";
  for (const auto& a : args) want += "[" + a + "]\n";
  EXPECT_TRUE(r->out.ends_with(want)) << r->out;
}

// A secret is typed on the program's terminal (a pseudo console on Windows) without being shown,
// and each prompt is answered on its own: what was typed arrives whole, an empty line as empty.
TEST(Console, SecretIsTypedUnseen) {
  auto hex = [](std::string_view s) {
    std::string h;
    for (unsigned char c : s) h += "0123456789abcdef"[c >> 4], h += "0123456789abcdef"[c & 15];
    return h;
  };
  if (helperRole() == "secret") {
    std::string got;
    for (auto prompt : {"口令：", "再次输入："}) {
      auto typed = readSecret(prompt);
      got.append("[").append(typed ? hex(*typed) : typed.error().message).append("]");
    }
    testing::writeFile(getEnv("THREADLE_TEST_DIR") + "/typed", got);
    std::exit(0);
  }
  testing::TempDir t;
  const std::string typed = "终端 口令 x";
  PromptCounter prompts = [](std::string_view shown) {
    std::size_t n = 0;
    for (auto at = shown.find("："); at != std::string_view::npos; at = shown.find("：", at + 1)) ++n;
    return n;
  };
  auto r =
      runDialogue(helper("secret", {"THREADLE_TEST_DIR=" + t.path()}), prompts, {typed, ""}, std::chrono::seconds(60));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->status, 0) << r->out;
  EXPECT_EQ(testing::readFile(t / "typed"), std::string("[").append(hex(typed)).append("][]"));
  EXPECT_NE(r->out.find("口令：\r\n再次输入：\r\n"), std::string::npos) << r->out;
  EXPECT_EQ(r->out.find("终端"), std::string::npos) << "shown as typed: " << r->out;
}

// On the terminal of a dialogue the standard streams are the terminal; a program that outlives the
// dialogue's time is ended.
TEST(Console, DialogueIsOnTheTerminalUntilItsTime) {
  if (helperRole() == "linger") {
    std::string shown = "标准流：";
    for (auto s : {Stream::In, Stream::Out, Stream::Err}) shown += isTerminal(s) ? "终端 " : "否 ";
    write(Stream::Err, shown + "\n");
    std::this_thread::sleep_for(std::chrono::seconds(60));
    std::exit(0);
  }
  auto r = runDialogue(
      helper("linger"), [](std::string_view) { return std::size_t{0}; }, {}, std::chrono::seconds(3));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->status, 128 + 9) << r->out;
#ifdef _WIN32
  if (testing::underWine())
    GTEST_SKIP() << "wine gives a program on a pseudo console no standard handles (Windows gives it the console's)";
#endif
  EXPECT_NE(r->out.find("标准流：终端 终端 终端 \r\n"), std::string::npos) << r->out;
}

// The helper of the interrupt tests: waits in a scope for the interrupt (THREADLE_TEST_WAIT seconds,
// else 20), says whether it came, and ends.
[[noreturn]] void awaitInterrupt() {
  auto ctx = Context::background();
  bool cancelled = false;
  {
    InterruptScope scope(ctx);
    testing::writeFile(getEnv("THREADLE_TEST_DIR") + "/ready", "");
    const std::string wait = getEnv("THREADLE_TEST_WAIT");
    cancelled = ctx.waitFor(std::chrono::seconds(wait.empty() ? 20 : std::stoi(wait)));
  }
  write(Stream::Out, cancelled ? "cancelled\n" : "not cancelled\n");
  std::exit(cancelled ? 0 : 1);
}

TEST(Console, InterruptCancelsTheScopeOnly) {
  if (helperRole() == "interrupt") awaitInterrupt();
#ifdef _WIN32
  if (testing::underWine()) GTEST_SKIP() << "wine sends no Ctrl+Break to a process group";
#endif
  testing::TempDir t;
  auto opts = helper("interrupt", {"THREADLE_TEST_DIR=" + t.path()});
  opts.out = SpawnOptions::Output::Capture;
  auto c = Child::start(opts);
  ASSERT_TRUE(c) << c.error().message;
  // an interrupt before the scope stands would end the helper at once
  ASSERT_TRUE(testing::waitUntil([&] { return testing::exists(t / "ready"); }, std::chrono::seconds(30)));
  interrupt(*c);
  auto r = c->finish();
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->status, 0) << r->out;
  EXPECT_TRUE(r->out.ends_with("cancelled\n")) << r->out;
}

#ifndef _WIN32
// A closed terminal (SIGHUP) cancels like Ctrl+C, unless the program was started to outlive it
// (nohup), which the scope leaves as it was.
TEST(Console, HangUpCancelsUnlessIgnored) {
  if (helperRole() == "interrupt") awaitInterrupt();
  struct Case {
    std::string name;
    bool nohup;
    int status;
    std::string out;
  };
  const Case cases[] = {{"plain", false, 0, "cancelled\n"}, {"under nohup", true, 1, "not cancelled\n"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir t;
    auto opts = helper("interrupt", {"THREADLE_TEST_DIR=" + t.path(), "THREADLE_TEST_WAIT=3"});
    if (c.nohup) {
      opts.args.insert(opts.args.begin(), opts.program);
      opts.program = findOnPath("nohup").value_or("/usr/bin/nohup");
    }
    opts.out = SpawnOptions::Output::Capture;
    auto child = Child::start(opts);
    ASSERT_TRUE(child) << child.error().message;
    ASSERT_TRUE(testing::waitUntil([&] { return testing::exists(t / "ready"); }, std::chrono::seconds(30)));
    testing::hangUp(child->id());
    auto r = child->finish();
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->status, c.status) << r->out;
    EXPECT_TRUE(r->out.ends_with(c.out)) << r->out;
  }
}
#endif

}  // namespace
}  // namespace threadle
