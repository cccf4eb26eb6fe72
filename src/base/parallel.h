// Work spread over a few threads, for reading and packing many small files: the per-file costs
// (opening, parsing, compressing) overlap while the results are still used in their order.
#pragma once
#include <algorithm>
#include <atomic>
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

// Runs each(i) for every i below n on worker threads, in no particular order; the first error
// stops the handing out of further indices and is returned (with several, one of them).
inline Result<void> parallelFor(std::size_t n, const std::function<Result<void>(std::size_t)>& each) {
  std::atomic<std::size_t> next{0};
  std::atomic<bool> failed{false};
  std::mutex mu;
  Result<void> first;
  auto work = [&] {
    for (;;) {
      std::size_t i = next.fetch_add(1);
      if (i >= n || failed.load()) return;
      auto r = each(i);
      if (!r) {
        std::lock_guard lock(mu);
        if (!failed.exchange(true)) first = std::move(r);
        return;
      }
    }
  };
  std::vector<std::thread> threads;
  std::size_t count = std::min(workerCount(), n);
  for (std::size_t t = 0; t < count; ++t) threads.emplace_back(work);
  for (auto& t : threads) t.join();
  return first;
}

}  // namespace threadle
