// What the test library does the same on every platform.
#include "base/testing/os.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "base/system.h"

namespace threadle::testing {

void endNow(int status) {
  std::_Exit(status);
}

std::string helperRole() {
  return getEnv("THREADLE_TEST_ROLE");
}

SpawnOptions helper(const std::string& role, std::vector<std::string> env) {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  SpawnOptions o;
  o.program = selfPath();
  // The filter selects only the running test, so the child runs that test alone and helperRole()
  // returns role there.
  o.args = {"--gtest_filter=" + std::string(info->test_suite_name()) + "." + info->name()};
  env.push_back("THREADLE_TEST_ROLE=" + role);
  o.extraEnv = std::move(env);
  return o;
}

}  // namespace threadle::testing
