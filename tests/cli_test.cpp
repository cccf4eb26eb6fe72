#include <gtest/gtest.h>

#include "testing.h"

using namespace threadle::testing;

TEST(Cli, Version) {
  auto r = runThreadle({"version", "-bad"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "Threadle 0.1.0\n");
}
