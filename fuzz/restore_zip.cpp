// The unpacking of a decrypted backup archive into a fresh confined folder, as restore does it.
// Whatever the archive holds, the folder may only end up with plain folders and files, and nothing
// may appear beside it.
#include <zip.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "backup/archive.h"
#include "base/random.h"

namespace fs = std::filesystem;

namespace {

// one folder per process, so that parallel fuzzing jobs keep apart
const fs::path& base() {
  static const fs::path path = "/dev/shm/threadle-fuzz-restore-" + threadle::randomHex(8).value_or("0");
  return path;
}

void check(const fs::path& dir) {
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    auto st = e.symlink_status();
    if (!fs::is_directory(st) && !fs::is_regular_file(st)) __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = [] {
    fs::create_directories(base());
    std::atexit([] { fs::remove_all(base()); });
    return true;
  }();
  (void)ready;
  fs::path dir = base() / "out";
  fs::remove_all(dir);

  // two readers of the one archive, so that the entries are unpacked on two threads
  auto open = [&]() -> zip_t* {
    zip_error_t err;
    zip_error_init(&err);
    zip_source_t* src = zip_source_buffer_create(data, size, 0, &err);
    if (!src) std::abort();
    zip_t* za = zip_open_from_source(src, 0, &err);
    zip_error_fini(&err);
    if (!za) zip_source_free(src);
    return za;
  };
  std::vector<zip_t*> readers;
  for (int i = 0; i < 2; ++i)
    if (zip_t* za = open()) readers.push_back(za);
  if (readers.size() < 2) {
    for (zip_t* za : readers) zip_discard(za);
    return 0;
  }
  threadle::ReadAt readAt = [&](uint64_t at, char* buf, std::size_t n) -> threadle::Result<std::size_t> {
    if (at >= size) return std::size_t{0};
    std::size_t k = std::min<std::size_t>(n, size - static_cast<std::size_t>(at));
    std::memcpy(buf, data + at, k);
    return k;
  };
  auto nulNames = threadle::namesWithNul(readAt, size);
  auto folder = threadle::Root::openOrCreate(dir);
  if (!folder) std::abort();
  if (nulNames) {
    threadle::Progress progress("恢复");
    // both ways of taking names: as Linux keeps them, and folded as Windows and macOS take them
    const auto names = size % 2 ? threadle::NameCase::Folded : threadle::NameCase::Kept;
    (void)threadle::extract(std::move(*folder), readers, *nulNames, names, threadle::Context::background(), progress);
  }
  for (zip_t* za : readers) zip_discard(za);
  check(dir);
  // the only thing in the base folder is the one we made
  for (const auto& e : fs::directory_iterator(base()))
    if (e.path() != dir) __builtin_trap();
  return 0;
}
