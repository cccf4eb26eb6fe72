#include "base/process.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <sstream>
#include <thread>

#include "base/console.h"
#include "base/file.h"
#include "base/system.h"
#include "base/testing/os.h"
#include "base/unicode.h"
#include "testing.h"
#ifdef _WIN32
#include "base/win32.h"
#endif

namespace threadle {
namespace {

using testing::helper;
using testing::helperRole;
using testing::TempDir;

// The child's entries whose name starts with prefix, in its order.
std::vector<std::string> childEnv(const std::vector<std::string>& extra, const std::string& prefix) {
  SpawnOptions opts;
#ifdef _WIN32
  opts.program = findOnPath("cmd").value_or("cmd.exe");
  opts.args = {"/c", "set", prefix};
#else
  opts.program = "/usr/bin/env";
#endif
  opts.extraEnv = extra;
  opts.out = SpawnOptions::Output::Capture;
  auto r = runProgram(opts);
  EXPECT_TRUE(r) << r.error().message;
  std::vector<std::string> out;
  if (!r) return out;
  EXPECT_EQ(r->status, 0);
  std::istringstream lines(r->out);
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
#ifdef _WIN32
    if (toLower(line).rfind(toLower(prefix), 0) == 0) out.push_back(line);  // names in any case
#else
    if (line.rfind(prefix, 0) == 0) out.push_back(line);
#endif
  }
  return out;
}

TEST(Process, CallerEnvironmentReplacesInherited) {
  // setEnv appends new names, so the inherited ones come in this order (Windows sorts them)
  setEnv("TD_PROC_A", "parent");
  setEnv("TD_PROC_AB", "parent");
  setEnv("TD_PROC_C", "parent");
  struct Case {
    std::vector<std::string> extra;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {{}, {"TD_PROC_A=parent", "TD_PROC_AB=parent", "TD_PROC_C=parent"}},
      // a name set in both: only the caller's, at the end; a longer name sharing the prefix stays
      {{"TD_PROC_A=caller"}, {"TD_PROC_AB=parent", "TD_PROC_C=parent", "TD_PROC_A=caller"}},
      {{"TD_PROC_A=", "TD_PROC_D=new"}, {"TD_PROC_AB=parent", "TD_PROC_C=parent", "TD_PROC_A=", "TD_PROC_D=new"}},
      // a name alone removes it
      {{"TD_PROC_C"}, {"TD_PROC_A=parent", "TD_PROC_AB=parent"}},
#ifdef _WIN32
      // names are one whatever their case
      {{"td_proc_c=lower"}, {"TD_PROC_A=parent", "TD_PROC_AB=parent", "td_proc_c=lower"}},
#endif
  };
  for (auto c : cases) {
    SCOPED_TRACE(c.extra.empty() ? "inherited only" : c.extra.front());
#ifdef _WIN32
    // Windows keeps the block sorted by name
    std::sort(c.want.begin(), c.want.end(), [](const std::string& a, const std::string& b) {
      return toLower(a.substr(0, a.find('='))) < toLower(b.substr(0, b.find('=')));
    });
#endif
    EXPECT_EQ(childEnv(c.extra, "TD_PROC_"), c.want);
  }
  unsetEnv("TD_PROC_A");
  unsetEnv("TD_PROC_AB");
  unsetEnv("TD_PROC_C");
}

// More input and output than a pipe holds, both ways at once, so a child that writes while we
// write would wait for us forever if the streams were served one after the other.
TEST(Process, FeedsInputAndCapturesBothStreams) {
  if (helperRole() == "echo") {
    auto in = readInput(8 << 20);
    if (!in) std::exit(2);
    write(Stream::Err, "to err:" + std::to_string(in->size()));
    write(Stream::Out, "<<" + *in + ">>");
    std::exit(3);
  }
  std::string input;
  for (int i = 0; input.size() < (1 << 20); ++i) input += "行 " + std::to_string(i) + "\n";
  auto opts = helper("echo");
  opts.input = input;
  opts.out = SpawnOptions::Output::Capture;
  opts.err = SpawnOptions::Output::Capture;
  auto r = runProgram(opts);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->status, 3);
  // gtest's own lines come first
  EXPECT_TRUE(r->out.ends_with("<<" + input + ">>")) << r->out.substr(0, 200);
  EXPECT_TRUE(r->err.ends_with("to err:" + std::to_string(input.size()))) << r->err;
}

TEST(Process, OutputToAFileAndAWorkingFolder) {
  if (helperRole() == "where") {
    write(Stream::Out, "in " + currentDir().value_or("?") + "\n");
    write(Stream::Err, "err\n");
    std::exit(0);
  }
  TempDir t;
  std::filesystem::create_directory(testing::fsPath(t / "work"));
  auto file = File::create(t / "log.txt");
  ASSERT_TRUE(file);
  auto opts = helper("where");
  opts.out = opts.err = SpawnOptions::Output::ToFile;
  opts.file = &*file;
  opts.dir = t / "work";
  auto r = runProgram(opts);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->status, 0);
  ASSERT_TRUE(file->close());
  const std::string log = testing::readFile(t / "log.txt");
  EXPECT_NE(log.find("in " + (t / "work") + "\n"), std::string::npos) << log;
  EXPECT_NE(log.find("err\n"), std::string::npos) << log;

  opts.out = opts.err = SpawnOptions::Output::Discard;
  opts.program = t / "missing/" + testing::utf8Path(testing::fsPath(opts.program).filename());
  auto missing = Child::start(opts);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message.starts_with("start " + opts.program + ": ")) << missing.error().message;
  EXPECT_EQ(missing.error().kind, ErrorKind::NotFound) << missing.error().message;
}

// Whether the process with this ID is gone (or only a zombie no one has reaped).
bool gone(std::int64_t id) {
#ifdef _WIN32
  Handle h(::OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(id)));
  return !h || ::WaitForSingleObject(h.get(), 0) == WAIT_OBJECT_0;
#else
  std::string stat = testing::readFile("/proc/" + std::to_string(id) + "/stat");
  auto close = stat.rfind(')');
  return stat.empty() || (close != std::string::npos && stat.substr(close + 2, 1) == "Z");
#endif
}

// kill ends what the program started itself too, as a supervisor's worker, when it runs in a
// group of its own.
TEST(Process, KillEndsTheWholeGroup) {
  const std::string role = helperRole();
  if (role == "sleep") {
    std::this_thread::sleep_for(std::chrono::seconds(60));
    std::exit(0);
  }
  if (role == "supervisor") {
    auto worker = Child::start(helper("sleep"));
    if (!worker) std::exit(2);
    testing::writeFile(getEnv("THREADLE_TEST_DIR") + "/worker", std::to_string(worker->id()));
    std::this_thread::sleep_for(std::chrono::seconds(60));
    std::exit(0);
  }
  TempDir t;
  auto opts = helper("supervisor", {"THREADLE_TEST_DIR=" + t.path()});
  opts.processGroup = true;
  auto c = Child::start(opts);
  ASSERT_TRUE(c) << c.error().message;
  ASSERT_TRUE(testing::waitUntil([&] { return testing::exists(t / "worker"); }, std::chrono::seconds(30)));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the file is written in full
  const std::int64_t worker = std::stoll(testing::readFile(t / "worker"));
  EXPECT_FALSE(gone(worker));
  c->kill();
  auto st = c->wait();
  ASSERT_TRUE(st) << st.error().message;
  EXPECT_EQ(*st, 128 + 9);
  EXPECT_TRUE(testing::waitUntil([&] { return gone(worker); }, std::chrono::seconds(10)));
}

// A limit on finish: a child that ends in time is finished as without one; one still running is
// killed and reaped, with what it wrote before.
TEST(Process, FinishWithinALimit) {
  const std::string role = helperRole();
  if (role == "quick" || role == "stuck") {
    std::cout << "early" << std::flush;
    if (role == "stuck") std::this_thread::sleep_for(std::chrono::seconds(60));
    std::exit(0);
  }
  struct Case {
    const char* role;
    int status;
    bool timedOut;
  };
  for (const Case& c : {Case{"quick", 0, false}, Case{"stuck", 128 + 9, true}}) {
    SCOPED_TRACE(c.role);
    auto opts = helper(c.role);
    opts.out = SpawnOptions::Output::Capture;
    auto child = Child::start(opts);
    ASSERT_TRUE(child) << child.error().message;
    auto f = child->finish(std::chrono::seconds(5));
    ASSERT_TRUE(f) << f.error().message;
    EXPECT_EQ(f->status, c.status);
    EXPECT_EQ(f->timedOut, c.timedOut);
    EXPECT_TRUE(f->out.ends_with("early")) << f->out;  // after the test framework's own lines
  }
}

// A child started with endWithParent does not outlive the process that started it, even one killed
// outright; without it, it does. What a process started, and when each started, can be asked.
TEST(Process, EndWithParent) {
  const std::string role = helperRole();
  if (role == "sleep") {
    std::this_thread::sleep_for(std::chrono::seconds(60));
    std::exit(0);
  }
  if (role == "parent") {
    auto opts = helper("sleep");
    opts.endWithParent = getEnv("THREADLE_TEST_END") == "1";
    auto worker = Child::start(opts);
    if (!worker) std::exit(2);
    testing::writeFile(getEnv("THREADLE_TEST_DIR") + "/worker", std::to_string(worker->id()));
    std::this_thread::sleep_for(std::chrono::seconds(60));
    std::exit(0);
  }
  for (bool end : {true, false}) {
    SCOPED_TRACE(end ? "endWithParent" : "without");
    TempDir t;
    auto c = Child::start(
        helper("parent", {"THREADLE_TEST_DIR=" + t.path(), std::string("THREADLE_TEST_END=") + (end ? "1" : "0")}));
    ASSERT_TRUE(c) << c.error().message;
    ASSERT_TRUE(testing::waitUntil([&] { return testing::exists(t / "worker"); }, std::chrono::seconds(30)));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the file is written in full
    const std::int64_t worker = std::stoll(testing::readFile(t / "worker"));
    auto parentStart = processStartTime(c->id()), workerStart = processStartTime(worker);
    ASSERT_TRUE(parentStart && workerStart);
    EXPECT_GE(*workerStart, *parentStart);
    EXPECT_EQ(childProcessIds(c->id()), std::vector<std::int64_t>{worker});
    c->kill();
    ASSERT_TRUE(c->wait());
    EXPECT_FALSE(processStartTime(c->id())) << "a process that ended has no start time";
    if (end) {
      EXPECT_TRUE(testing::waitUntil([&] { return gone(worker); }, std::chrono::seconds(10)));
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      EXPECT_FALSE(gone(worker)) << "it outlives its parent";
      killProcess(worker);
      EXPECT_TRUE(testing::waitUntil([&] { return gone(worker); }, std::chrono::seconds(10)));
    }
  }
  EXPECT_TRUE(processStartTime(currentProcessId()));
  // a program that cannot start fails the same way on either path
  SpawnOptions missing;
  missing.program = testing::TempDir().path() + "/no-such-program";
  auto plain = Child::start(missing);
  missing.endWithParent = true;
  auto bound = Child::start(missing);
  ASSERT_FALSE(plain);
  ASSERT_FALSE(bound);
  EXPECT_EQ(bound.error().message, plain.error().message);
  EXPECT_EQ(bound.error().kind, ErrorKind::NotFound);
}

TEST(Process, TerminateAndWaitExited) {
  if (helperRole() == "sleep") {
    std::this_thread::sleep_for(std::chrono::seconds(60));
    std::exit(0);
  }
  auto c = Child::start(helper("sleep"));
  ASSERT_TRUE(c) << c.error().message;
  EXPECT_GT(c->id(), 0);
  std::thread stop([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    c->terminate();
  });
  ASSERT_TRUE(c->waitExited());
  stop.join();
  // still not reaped: a kill now is safe and changes nothing
  c->kill();
  auto st = c->wait();
  ASSERT_TRUE(st);
  EXPECT_NE(*st, 0);
  EXPECT_FALSE(c->wait());
}

TEST(Process, FindOnPathTakesOnlyAbsoluteEntries) {
  TempDir t;
#ifdef _WIN32
  const std::string name = "tool.exe";
#else
  const std::string name = "tool";
#endif
  for (const char* dir : {"rel", "bin"}) {
    testing::writeFile(t / dir + "/" + name, "");
    std::filesystem::permissions(testing::fsPath(t / dir + "/" + name), std::filesystem::perms::owner_all);
  }
  const std::string oldPath = getEnv("PATH");
  const auto oldDir = std::filesystem::current_path();
  std::filesystem::current_path(testing::fsPath(t.path()));
#ifdef _WIN32
  setEnv("PATH", ";rel;.;" + t / "bin");
#else
  setEnv("PATH", ":rel:.:" + t / "bin");
#endif
  EXPECT_EQ(findOnPath("tool").value_or(""), t / "bin/" + name);
  EXPECT_EQ(findOnPath("missing").value_or(""), "");
  EXPECT_EQ(findOnPath("bin/tool").value_or(""), "");
#ifdef _WIN32
  // the extension may be given, in any case
  EXPECT_EQ(findOnPath("tool.exe").value_or(""), t / "bin/" + name);
  EXPECT_EQ(findOnPath("TOOL.EXE").value_or(""), t / "bin/TOOL.EXE");
#endif
  setEnv("PATH", oldPath);
  std::filesystem::current_path(oldDir);
}

#ifdef _WIN32
TEST(Process, ANameWithoutItsExtensionStartsTheExe) {
  if (helperRole() == "plain") std::exit(7);
  auto opts = helper("plain");
  ASSERT_TRUE(opts.program.ends_with(".exe"));
  opts.program.resize(opts.program.size() - 4);
  auto r = runProgram(opts);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->status, 7);
}

TEST(Process, BatchFilesAreNotStarted) {
  TempDir t;
  testing::writeFile(t / "x.cmd", "@echo hi\r\n");
  SpawnOptions opts;
  opts.program = t / "x.cmd";
  opts.args = {"a & echo injected"};
  auto r = Child::start(opts);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "start " + opts.program + ": batch files are not started");
}
#endif

TEST(Process, OutputAndErrorToFilesOfTheirOwn) {
#ifdef _WIN32
  if (helperRole() == "two") {
    write(Stream::Out, "out\n");
    write(Stream::Err, "err\n");
    std::exit(0);
  }
  auto content = [](File& f) {
    (void)f.seek(0);
    return f.readAll().value_or("");
  };
  auto out = File::temporary(), err = File::temporary();
  ASSERT_TRUE(out && err);
  auto opts = helper("two");
  opts.out = opts.err = SpawnOptions::Output::ToFile;
  opts.file = &*out;
  opts.errFile = &*err;
  auto r = runProgram(opts);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->status, 0);
  // gtest's own lines come first on standard output
  EXPECT_TRUE(content(*out).ends_with("\nout\n")) << content(*out);
  EXPECT_EQ(content(*err), "err\n");
  // Without errFile both go to file, as before.
  auto both = File::temporary();
  ASSERT_TRUE(both);
  opts.file = &*both;
  opts.errFile = nullptr;
  ASSERT_TRUE(runProgram(opts));
  EXPECT_TRUE(content(*both).ends_with("\nout\nerr\n")) << content(*both);
#else
  auto out = File::temporary(), err = File::temporary();
  ASSERT_TRUE(out && err);
  SpawnOptions opts;
  opts.program = "/bin/sh";
  opts.args = {"-c", "echo out; echo err >&2"};
  opts.out = opts.err = SpawnOptions::Output::ToFile;
  opts.file = &*out;
  opts.errFile = &*err;
  auto r = runProgram(opts);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->status, 0);
  char buf[16] = {};
  EXPECT_EQ(out->readAt(0, buf, sizeof buf).value_or(0), 4u);
  EXPECT_EQ(std::string(buf), "out\n");
  EXPECT_EQ(err->readAt(0, buf, sizeof buf).value_or(0), 4u);
  EXPECT_EQ(std::string(buf, 4), "err\n");
  // Without errFile both go to file, as before.
  auto both = File::temporary();
  ASSERT_TRUE(both);
  opts.file = &*both;
  opts.errFile = nullptr;
  ASSERT_TRUE(runProgram(opts));
  EXPECT_EQ(both->readAt(0, buf, sizeof buf).value_or(0), 8u);
  EXPECT_EQ(std::string(buf, 8), "out\nerr\n");
#endif
}

}  // namespace
}  // namespace threadle
