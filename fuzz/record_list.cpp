// The record listing over a hub whose one record file holds the input.
#include <re2/re2.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "base/random.h"
#include "hub/record.h"

namespace {

struct Hub {
  threadle::App app;
  threadle::Root folder;
};

const std::string kFile = "交接/x.md";

std::string hubPath() {
  static const std::string path = "/dev/shm/threadle-fuzz-list-" + threadle::randomHex(6).value_or("0");
  return path;
}

Hub& hub() {
  static Hub* h = [] {
    threadle::App app{hubPath()};
    if (!threadle::init(app)) std::abort();
    auto folder = threadle::directory(app, "个人", "p", threadle::Create::Yes);
    if (!folder || !folder->mkdirAll("交接")) std::abort();
    std::atexit([] { std::filesystem::remove_all(hubPath()); });
    return new Hub{app, std::move(*folder)};
  }();
  return *h;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const RE2 validID(threadle::kRecordIDPattern);
  Hub& h = hub();
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (!threadle::publish(h.folder, kFile, text, threadle::IfExists::Replace)) std::abort();
  auto list = threadle::records(h.app, "个人", "p");
  threadle::Meta meta;
  auto body = threadle::parseDoc(text, meta);
  bool listable = body && meta.Kind == "end" && RE2::FullMatch(meta.ID, validID);
  if (!list) {
    if (listable) __builtin_trap();
    return 0;
  }
  // a file larger than any record is passed over, never read
  if (size > threadle::kMaxDocFile) {
    if (!list->empty()) __builtin_trap();
    return 0;
  }
  // a listed record is the file as read, under its own path
  if (!listable || list->size() != 1) __builtin_trap();
  const threadle::Record& r = (*list)[0];
  if (r.Path != kFile || r.Body != *body || r.ID != meta.ID || r.Created != meta.Created || r.Title != meta.Title ||
      r.Sources != meta.Sources || r.Due != meta.Due)
    __builtin_trap();
  return 0;
}
