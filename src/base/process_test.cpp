#include "base/process.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>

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

}  // namespace
}  // namespace threadle
