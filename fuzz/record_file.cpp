// A record file read whole, as a direct read and a listing of its project read it: the input is
// the file. The same file with a byte-order mark before it, or with CR LF line ends, must read the
// same, and the listing must agree with the direct read.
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
  static const std::string path = "/dev/shm/threadle-fuzz-file-" + threadle::randomHex(6).value_or("0");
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

bool same(const threadle::Record& a, const threadle::Record& b) {
  return a.ID == b.ID && a.Kind == b.Kind && a.Created == b.Created && a.Title == b.Title && a.Sources == b.Sources &&
         a.Asset == b.Asset && a.SHA == b.SHA && a.Creds == b.Creds && a.Due == b.Due && a.Parent == b.Parent &&
         a.Body == b.Body && a.Path == b.Path;
}

threadle::Result<threadle::Record> readAs(std::string_view text) {
  Hub& h = hub();
  if (!threadle::publish(h.folder, kFile, text, threadle::IfExists::Replace)) std::abort();
  auto direct = threadle::readRecord(h.app, "个人", "p", kFile);
  auto list = threadle::listRecords(h.app, "个人", "p");
  if (!list) __builtin_trap();
  if (direct) {
    // listed, and with its time or marked as untimed
    if (list->Records.size() != 1 || !same(list->Records[0], *direct)) __builtin_trap();
    bool untimed = !list->Problems.empty() && list->Problems[0].Kind == threadle::Problem::Untimed;
    if (list->Problems.size() != (untimed ? 1u : 0u)) __builtin_trap();
    if (untimed != (direct->Created == threadle::kZeroInstant)) __builtin_trap();
  } else {
    // left out, with the very error the direct read gave
    if (!list->Records.empty() || list->Problems.size() != 1 || !list->Problems[0].unread() ||
        threadle::problemError(list->Problems[0]).message != direct.error().message)
      __builtin_trap();
  }
  return direct;
}

void agree(const threadle::Result<threadle::Record>& a, const threadle::Result<threadle::Record>& b) {
  if (a.has_value() != b.has_value()) __builtin_trap();
  if (a ? !same(*a, *b) : a.error().message != b.error().message) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 65536) return 0;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto plain = readAs(text);
  if (plain) {
    // what was read is the document as parseDoc reads it
    threadle::Meta meta;
    auto body = threadle::parseDoc(text, meta);
    if (!body || *body != plain->Body || meta.ID != plain->ID || meta.Created != plain->Created) __builtin_trap();
  }
  if (!text.starts_with("\xEF\xBB\xBF")) agree(plain, readAs("\xEF\xBB\xBF" + std::string(text)));
  if (text.find('\r') == std::string_view::npos) {
    std::string crlf;
    for (char c : text) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    agree(plain, readAs(crlf));
  }
  return 0;
}
