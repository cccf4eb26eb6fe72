/*
 * Tests for orderedMap and parallelFor. The orderedMap tests check three things: take sees every
 * index once and in index order, make gets no more than `ahead` items past the one being taken,
 * and take's first error ends the run. The parallelFor tests check that every index runs exactly
 * once, that worker numbers stay below workersFor(n), that the lowest failing index is the one
 * reported, and that an empty range succeeds.
 */
#include "base/parallel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <string>

namespace threadle {
namespace {

TEST(OrderedMap, TakesInOrderWithABoundedNumberWaiting) {
  constexpr std::size_t n = 500, ahead = 3;
  std::atomic<std::size_t> made{0}, taken{0}, mostWaiting{0};
  std::vector<std::size_t> order;
  std::function<std::string(std::size_t)> make = [&](std::size_t i) {
    // Counts items that are made but not yet taken, this one included, since made is bumped before
    // taken is read.
    std::size_t waiting = ++made - taken.load();
    std::size_t seen = mostWaiting.load();
    // Raises mostWaiting to waiting. A failed compare_exchange_weak reloads seen, so the loop ends
    // once any thread has stored a value of at least waiting.
    while (waiting > seen && !mostWaiting.compare_exchange_weak(seen, waiting)) {
    }
    return std::to_string(i);
  };
  std::function<Result<void>(std::size_t, std::string&)> take = [&](std::size_t i, std::string& v) -> Result<void> {
    EXPECT_EQ(v, std::to_string(i));
    order.push_back(i);
    ++taken;
    return {};
  };
  ASSERT_TRUE(orderedMap<std::string>(n, ahead, make, take));
  ASSERT_EQ(order.size(), n);
  for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(order[i], i);
  // made but not yet taken: the one being taken and at most `ahead` more
  EXPECT_LE(mostWaiting.load(), ahead + 1);
}

TEST(OrderedMap, AnErrorOfTakeStopsTheRun) {
  std::atomic<std::size_t> made{0};
  std::function<int(std::size_t)> make = [&](std::size_t i) {
    ++made;
    return static_cast<int>(i);
  };
  std::function<Result<void>(std::size_t, int&)> take = [&](std::size_t i, int&) -> Result<void> {
    if (i == 10) return fail("stop at 10");
    return {};
  };
  auto r = orderedMap<int>(100000, 4, make, take);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "stop at 10");
  // Index 10 fails, so indices 0..10 are made, plus at most 4 ahead and the one in hand: 15 calls
  // at most.
  EXPECT_LE(made.load(), 10u + 4 + 1);
  // With n = 0, neither callback runs, so the run succeeds.
  EXPECT_TRUE(orderedMap<int>(0, 4, make, take));
}

TEST(ParallelFor, RunsEachOnceAndReportsTheLowestFailedIndex) {
  constexpr std::size_t n = 2000;
  std::vector<std::atomic<int>> runs(n);
  std::atomic<bool> workerOutOfRange{false};
  auto all = parallelFor(n, [&](std::size_t i, std::size_t worker) -> Result<void> {
    if (worker >= workersFor(n)) workerOutOfRange = true;
    ++runs[i];
    return {};
  });
  ASSERT_TRUE(all);
  EXPECT_FALSE(workerOutOfRange.load());
  for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(runs[i].load(), 1) << i;

  // several fail: the lowest one is reported, and everything below it ran
  for (auto& r : runs) r = 0;
  auto failed = parallelFor(n, [&](std::size_t i, std::size_t) -> Result<void> {
    ++runs[i];
    // Failing indices are 537, 637, …, 1937. The i > 500 bound excludes 37 through 437, so 537 is
    // the lowest.
    if (i % 100 == 37 && i > 500) return fail("failed at " + std::to_string(i));
    return {};
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "failed at 537");
  for (std::size_t i = 0; i <= 537; ++i) ASSERT_EQ(runs[i].load(), 1) << i;
  // An empty range never calls the body, so even a body that always fails gives success.
  EXPECT_TRUE(parallelFor(0, [](std::size_t, std::size_t) -> Result<void> { return fail("never"); }));
}

}  // namespace
}  // namespace threadle
