#include "base/watch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "base/root.h"
#include "testing.h"

namespace threadle {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;
using testing::waitUntil;
using testing::writeFile;
namespace fs = std::filesystem;

// What a watch reported, in order.
struct Seen {
  std::mutex mu;
  std::vector<std::string> files;
  FolderWatch::OnFile sink() {
    return [this](const std::string& rel) {
      std::lock_guard lock(mu);
      files.push_back(rel);
    };
  }
  std::vector<std::string> get() {
    std::lock_guard lock(mu);
    return files;
  }
  bool has(const std::string& f) {
    auto now = get();
    return std::find(now.begin(), now.end(), f) != now.end();
  }
};

struct Mode {
  const char* name;
  WatchOptions::Mode mode;
};
constexpr Mode kModes[] = {{"native", WatchOptions::Mode::Native}, {"poll", WatchOptions::Mode::Poll}};

WatchOptions options(WatchOptions::Mode mode) {
  WatchOptions o;
  o.mode = mode;
  o.pollEvery = 50ms;
  // "skip" and everything below it is not watched
  o.folder = [](std::string_view rel) { return rel != "skip"; };
  return o;
}

TEST(FolderWatch, ReportsFilesThatAppearOnceEach) {
  for (const auto& m : kModes) {
    SCOPED_TRACE(m.name);
    TempDir t;
    writeFile(t / "hub/a/old.md", "there before");
    writeFile(t / "hub/skip/old.md", "there before");
    Seen seen;
    auto w = FolderWatch::start(t / "hub", seen.sink(), options(m.mode));
    ASSERT_TRUE(w) << w.error().message;
    EXPECT_EQ((*w)->polling(), m.mode == WatchOptions::Mode::Poll);

    auto root = Root::open(t / "hub");
    ASSERT_TRUE(root);
    ASSERT_TRUE(publish(*root, "a/linked.md", "published whole", IfExists::Fail));    // hard-linked in
    ASSERT_TRUE(publish(*root, "a/moved.md", "published whole", IfExists::Replace));  // renamed in
    writeFile(t / "hub/skip/ignored.md", "not watched");
    // a folder that arrives with a file already inside, as a sync brings a new project
    writeFile(t / "incoming/deep/new.md", "x");
    fs::rename(t / "incoming", t / "hub/a/incoming");
    {
      std::ofstream f(t / "hub/a/written.md");  // written in place
      f << "line";
    }
    // a folder made and at once given a file, as the first record of a kind is saved
    ASSERT_TRUE(root->mkdirAll("a/新"));
    ASSERT_TRUE(publish(*root, "a/新/第一.md", "published whole", IfExists::Fail));
    ASSERT_TRUE(waitUntil([&] {
      return seen.has("a/linked.md") && seen.has("a/moved.md") && seen.has("a/incoming/deep/new.md") &&
             seen.has("a/written.md") && seen.has("a/新/第一.md");
    })) << ::testing::PrintToString(seen.get());
    std::this_thread::sleep_for(200ms);  // room for a wrong second report
    w->reset();                          // stops the watch
    auto got = seen.get();
    for (const std::string f : {"a/linked.md", "a/moved.md", "a/incoming/deep/new.md", "a/written.md", "a/新/第一.md"})
      EXPECT_EQ(std::count(got.begin(), got.end(), f), 1) << f;
    for (const auto& f : got) {
      EXPECT_FALSE(f.starts_with("skip/")) << f;
      EXPECT_NE(f, "a/old.md");
    }
    const auto stopped = got.size();
    writeFile(t / "hub/a/after.md", "after the stop");
    std::this_thread::sleep_for(150ms);
    EXPECT_EQ(seen.get().size(), stopped) << "nothing is reported once the watch is gone";
  }
}

TEST(FolderWatch, MissingRootFails) {
  TempDir t;
  Seen seen;
  auto w = FolderWatch::start(t / "nope", seen.sink());
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().kind, ErrorKind::NotFound);
}

}  // namespace
}  // namespace threadle
