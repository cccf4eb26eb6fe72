// Delivery as the user reads it, and waiting for it.
#include <algorithm>
#include <cmath>
#include <thread>

#include "sync/engine.h"

namespace threadle {

namespace {

constexpr auto kLookEvery = std::chrono::seconds(1);
// The least time the engine gets to answer, also under a shorter timeout.
constexpr auto kLeastPatience = std::chrono::seconds(1);

}  // namespace

int percentOf(const Delivery& d) {
  if (d.done()) return 100;
  // 99.6 % is not delivered: rounding must never show 100 while bytes are missing
  return std::clamp(static_cast<int>(std::floor(d.Completion)), 0, 99);
}

std::string deliveryLine(const Delivery& d) {
  if (d.done()) return "已送达 " + d.Name;
  if (!d.Connected) return d.Name + " 未连接";
  return "正在送往 " + d.Name + " · " + std::to_string(percentOf(d)) + "%";
}

Result<std::vector<Delivery>> Engine::waitDelivered(const std::string& area, std::chrono::seconds timeout,
                                                    const std::function<void(const std::vector<Delivery>&)>& progress) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  Rescan rescan = Rescan::Yes;
  for (;;) {
    // the engine's answer counts against the timeout as the waiting does
    auto devices = delivery(area, rescan, std::max(deadline, after(kLeastPatience)));
    if (!devices) return std::move(devices).error();
    rescan = Rescan::No;
    if (devices->empty()) return fail("没有共享此资料区的设备");
    if (std::all_of(devices->begin(), devices->end(), [](const Delivery& d) { return d.done(); })) return devices;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      std::string missing;
      for (const auto& d : *devices) {
        if (d.done()) continue;
        if (!missing.empty()) missing += "，";
        missing += d.Connected ? d.Name + " " + std::to_string(percentOf(d)) + "%" : d.Name + " 未连接";
      }
      return fail("同步未完成：" + missing);
    }
    if (progress) progress(*devices);
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(kLookEvery, deadline - now));
  }
}

}  // namespace threadle
