#include "base/console.h"

#include <gtest/gtest.h>

#include "base/process.h"
#include "base/system.h"
#include "testing.h"
#include "testing_os.h"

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

TEST(Console, InterruptCancelsTheScopeOnly) {
  if (helperRole() == "interrupt") {
    auto ctx = Context::background();
    bool cancelled = false;
    {
      InterruptScope scope(ctx);
      testing::writeFile(getEnv("THREADLE_TEST_DIR") + "/ready", "");
      cancelled = ctx.waitFor(std::chrono::seconds(20));
    }
    write(Stream::Out, cancelled ? "cancelled\n" : "not cancelled\n");
    std::exit(cancelled ? 0 : 1);
  }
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
  c->interrupt();
  auto r = c->finish();
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->status, 0) << r->out;
  EXPECT_TRUE(r->out.ends_with("cancelled\n")) << r->out;
}

}  // namespace
}  // namespace threadle
