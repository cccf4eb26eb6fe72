// Work spread over a few threads, for reading and packing many small files: the per-file costs
// (opening, parsing, compressing) overlap while the results are still used in their order.
#pragma once
#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/result.h"

namespace threadle {

// How many threads such work uses: the machine's cores, at least two (reads wait on the disk
// too) and at most eight.
inline std::size_t workerCount() {
  return std::clamp<std::size_t>(std::thread::hardware_concurrency(), 2, 8);
}

// Runs make(i) for every i below n on worker threads and hands each result to take(i, result)
// on the calling thread, in the order of i. At most `ahead` results wait to be taken, so memory
// stays bounded whatever n is. The first error of take ends the run (make is not called for
// later indices); make reports its own errors inside T. make must be safe to call from several
// threads at once.
template <class T>
Result<void> orderedMap(std::size_t n, std::size_t ahead, const std::function<T(std::size_t)>& make,
                        const std::function<Result<void>(std::size_t, T&)>& take) {
  if (n == 0) return {};
  ahead = std::max<std::size_t>(ahead, 1);
  std::vector<std::optional<T>> slots(ahead);
  std::mutex mu;
  std::condition_variable ready, room;
  std::size_t next = 0, taken = 0;
  bool stop = false;
  auto work = [&] {
    for (;;) {
      std::size_t i;
      {
        std::unique_lock lock(mu);
        room.wait(lock, [&] { return stop || next >= n || next < taken + ahead; });
        if (stop || next >= n) return;
        i = next++;
      }
      T value = make(i);
      {
        std::lock_guard lock(mu);
        slots[i % ahead].emplace(std::move(value));
      }
      ready.notify_all();
    }
  };
  std::vector<std::thread> threads;
  std::size_t count = std::min(workerCount(), n);
  threads.reserve(count);
  for (std::size_t t = 0; t < count; ++t) threads.emplace_back(work);
  Result<void> result;
  for (; taken < n; ++taken) {
    std::optional<T> value;
    {
      std::unique_lock lock(mu);
      ready.wait(lock, [&] { return slots[taken % ahead].has_value(); });
      value = std::move(slots[taken % ahead]);
      slots[taken % ahead].reset();
    }
    room.notify_all();
    result = take(taken, *value);
    if (!result) break;
  }
  {
    std::lock_guard lock(mu);
    stop = true;
  }
  room.notify_all();
  for (auto& t : threads) t.join();
  return result;
}

// The number of worker threads parallelFor runs for n items: each(i, worker) gets a worker below it.
inline std::size_t workersFor(std::size_t n) {
  return std::min(workerCount(), n);
}

// Runs each(i, worker) for every i below n on workersFor(n) threads, worker naming the thread (for
// state of its own, such as an open archive). Indices are handed out in order; after an error no
// further one is, and the error of the lowest failed index is returned: the one a loop in order
// would have stopped at, as every lower index ran.
inline Result<void> parallelFor(std::size_t n, const std::function<Result<void>(std::size_t, std::size_t)>& each) {
  std::mutex mu;
  std::size_t next = 0;
  bool failed = false;
  std::size_t firstIndex = n;
  Result<void> first;
  auto work = [&](std::size_t worker) {
    for (;;) {
      std::size_t i;
      {
        std::lock_guard lock(mu);
        if (failed || next >= n) return;
        i = next++;
      }
      auto r = each(i, worker);
      if (!r) {
        std::lock_guard lock(mu);
        failed = true;
        if (i < firstIndex) {
          firstIndex = i;
          first = std::move(r);
        }
      }
    }
  };
  std::vector<std::thread> threads;
  std::size_t count = workersFor(n);
  for (std::size_t t = 0; t < count; ++t) threads.emplace_back(work, t);
  for (auto& t : threads) t.join();
  return first;
}

}  // namespace threadle
