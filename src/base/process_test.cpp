#include "base/process.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>

#include "base/file.h"

namespace threadle {
namespace {

// The child's entries whose name starts with prefix, in its order.
std::vector<std::string> childEnv(const std::vector<std::string>& extra, const std::string& prefix) {
  SpawnOptions opts;
  opts.program = "/usr/bin/env";
  opts.extraEnv = extra;
  opts.out = SpawnOptions::Output::Capture;
  auto r = runProgram(opts);
  EXPECT_TRUE(r) << r.error().message;
  std::vector<std::string> out;
  if (!r) return out;
  EXPECT_EQ(r->status, 0);
  std::istringstream lines(r->out);
  for (std::string line; std::getline(lines, line);)
    if (line.rfind(prefix, 0) == 0) out.push_back(line);
  return out;
}

TEST(Process, CallerEnvironmentReplacesInherited) {
  // setenv appends new names, so the inherited ones come in this order
  ::setenv("TD_PROC_A", "parent", 1);
  ::setenv("TD_PROC_AB", "parent", 1);
  ::setenv("TD_PROC_C", "parent", 1);
  struct Case {
    std::vector<std::string> extra;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {{}, {"TD_PROC_A=parent", "TD_PROC_AB=parent", "TD_PROC_C=parent"}},
      // a name set in both: only the caller's, at the end; a longer name sharing the prefix stays
      {{"TD_PROC_A=caller"}, {"TD_PROC_AB=parent", "TD_PROC_C=parent", "TD_PROC_A=caller"}},
      {{"TD_PROC_A=", "TD_PROC_D=new"}, {"TD_PROC_AB=parent", "TD_PROC_C=parent", "TD_PROC_A=", "TD_PROC_D=new"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.extra.empty() ? "inherited only" : c.extra.front());
    EXPECT_EQ(childEnv(c.extra, "TD_PROC_"), c.want);
  }
  ::unsetenv("TD_PROC_A");
  ::unsetenv("TD_PROC_AB");
  ::unsetenv("TD_PROC_C");
}

TEST(Process, OutputAndErrorToFilesOfTheirOwn) {
  auto out = File::temporary(), err = File::temporary();
  ASSERT_TRUE(out && err);
  SpawnOptions opts;
  opts.program = "/bin/sh";
  opts.args = {"-c", "echo out; echo err >&2"};
  opts.out = opts.err = SpawnOptions::Output::ToFile;
  opts.file = &*out;
  opts.errFile = &*err;
  auto r = runProgram(opts);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->status, 0);
  char buf[16] = {};
  EXPECT_EQ(out->readAt(0, buf, sizeof buf).value_or(0), 4u);
  EXPECT_EQ(std::string(buf), "out\n");
  EXPECT_EQ(err->readAt(0, buf, sizeof buf).value_or(0), 4u);
  EXPECT_EQ(std::string(buf, 4), "err\n");
  // Without errFile both go to file, as before.
  auto both = File::temporary();
  ASSERT_TRUE(both);
  opts.file = &*both;
  opts.errFile = nullptr;
  ASSERT_TRUE(runProgram(opts));
  EXPECT_EQ(both->readAt(0, buf, sizeof buf).value_or(0), 8u);
  EXPECT_EQ(std::string(buf, 8), "out\nerr\n");
}

}  // namespace
}  // namespace threadle
