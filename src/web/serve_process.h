// Test helper: runs `threadle serve` as a child process, reads its banner for the address, and
// stops it with SIGINT as the console would.
#pragma once
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "testing.h"
#include "web/test_client.h"
#include "web/url.h"

extern char** environ;

namespace threadle::web::testing {

class ServeProcess {
 public:
  // env entries "K=V" are added to this process's environment.
  ServeProcess(std::vector<std::string> args, std::vector<std::string> env) : args_(std::move(args)), env_(env) {}
  ~ServeProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) ::close(out_);
  }

  // Starts and waits for the banner; false (with banner() holding what came) when none came.
  bool start(const std::string& errFile) {
    std::map<std::string, std::string> envMap;
    for (char** e = environ; *e; ++e) {
      std::string s = *e;
      auto eq = s.find('=');
      envMap[s.substr(0, eq)] = eq == std::string::npos ? "" : s.substr(eq + 1);
    }
    for (const auto& e : env_) envMap[e.substr(0, e.find('='))] = e.substr(e.find('=') + 1);
    std::vector<std::string> envStore;
    for (auto& [k, v] : envMap) envStore.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& s : envStore) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> argStore{threadle::testing::threadleBin()};
    argStore.insert(argStore.end(), args_.begin(), args_.end());
    std::vector<char*> argv;
    for (auto& s : argStore) argv.push_back(s.data());
    argv.push_back(nullptr);

    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return false;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addopen(&fa, 2, errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int rc = posix_spawn(&pid_, argStore[0].c_str(), &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    out_ = out[0];
    if (rc != 0) {
      pid_ = -1;
      return false;
    }
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (banner_.find('\n') == std::string::npos && std::chrono::steady_clock::now() < until) {
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, 200) <= 0) continue;
      char buf[512];
      ssize_t n = ::read(out_, buf, sizeof buf);
      if (n <= 0) break;
      banner_.append(buf, static_cast<std::size_t>(n));
    }
    const std::string prefix = "线记工作站 http://";
    if (!banner_.starts_with(prefix) || banner_.find('\n') == std::string::npos) return false;
    addr_ = banner_.substr(prefix.size(), banner_.find('\n') - prefix.size());
    return true;
  }

  // SIGINT, then the exit status (128 + signal when killed); -1 when it did not end within limit.
  int interrupt(std::chrono::seconds limit = std::chrono::seconds(20)) {
    if (pid_ <= 0) return -1;
    ::kill(pid_, SIGINT);
    return wait(limit);
  }

  int wait(std::chrono::seconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (std::chrono::steady_clock::now() < until) {
      pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return -1;
  }

  // Everything the server wrote on standard output after the banner, once it ended.
  std::string restOfOutput() {
    std::string rest;
    char buf[512];
    ssize_t n;
    while ((n = ::read(out_, buf, sizeof buf)) > 0) rest.append(buf, static_cast<std::size_t>(n));
    return rest;
  }

  const std::string& addr() const { return addr_; }
  const std::string& banner() const { return banner_; }
  pid_t pid() const { return pid_; }

 private:
  std::vector<std::string> args_, env_;
  pid_t pid_ = -1;
  int out_ = -1;
  std::string banner_, addr_;
};

// Pids of live processes whose command line mentions marker.
inline std::vector<pid_t> processesMentioning(const std::string& marker) {
  std::vector<pid_t> out;
  DIR* d = ::opendir("/proc");
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    if (*end || pid <= 0 || pid == ::getpid()) continue;
    std::string cmd = threadle::testing::readFile("/proc/" + std::string(e->d_name) + "/cmdline");
    for (auto& ch : cmd)
      if (ch == '\0') ch = ' ';
    if (cmd.find(marker) != std::string::npos) out.push_back(static_cast<pid_t>(pid));
  }
  ::closedir(d);
  return out;
}

// Runs the current test again inside a private network namespace (as root, with loopback up), so
// the engine's fixed ports never meet another test's. True inside, where the test goes on; outside
// it checks the inner run and returns false. Skips when namespaces are not available.
inline bool insidePrivateNetwork() {
  const char* inside = std::getenv("THREADLE_WEB_NETNS");
  if (inside && std::string(inside) == "1") return true;
  if (::geteuid() != 0 || threadle::testing::runProgram("unshare", {"-n", "true"}).status != 0) {
    [] { GTEST_SKIP() << "needs root and network namespaces"; }();
    return false;
  }
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string filter = std::string(info->test_suite_name()) + "." + info->name();
  threadle::testing::TempDir tmp;
  std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  auto r = threadle::testing::runProgram(
      "unshare", {"-n", "sh", "-c", "ip link set lo up && exec \"$0\" \"$@\"", self, "--gtest_filter=" + filter},
      {"THREADLE_WEB_NETNS=1", "TMPDIR=" + tmp.path()});
  auto left = processesMentioning(tmp.path());
  for (pid_t pid : left) ::kill(pid, SIGKILL);
  EXPECT_TRUE(left.empty()) << left.size() << " process(es) left behind";
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("[  PASSED  ] 1 test"), std::string::npos) << r.out << r.err;
  return false;
}

// The form token of a running server, read from its page.
inline std::string pageToken(const std::string& addr) {
  auto a = send(addr, Req("GET", "/?view=new"));
  const std::string mark = "name=\"token\" value=\"";
  auto at = a.body.find(mark);
  if (at == std::string::npos) return "";
  return a.body.substr(at + mark.size(), 64);
}

// A port that was free a moment ago.
inline int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  ::close(fd);
  return ntohs(sa.sin_port);
}

using Fields = std::vector<std::pair<std::string, std::string>>;

inline const char* kPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self'; frame-ancestors 'none'; "
    "form-action 'self'; base-uri 'none'";

// 个人 / 报告 一, as page links write them
inline const std::string kArea = "%E4%B8%AA%E4%BA%BA";
inline const std::string kProject = "%E6%8A%A5%E5%91%8A+%E4%B8%80";
inline const std::string kHome = "/?area=" + kArea + "&project=" + kProject;

inline std::string formBody(const Fields& fields) {
  std::string s;
  for (const auto& [k, v] : fields) s += (s.empty() ? "" : "&") + formEncode(k) + "=" + formEncode(v);
  return s;
}

inline void expectFourHeaders(const HttpAnswer& a) {
  EXPECT_EQ(a.header("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(a.header("Referrer-Policy"), "same-origin");
  EXPECT_EQ(a.header("Cache-Control"), "no-store");
  EXPECT_EQ(a.header("Content-Security-Policy"), kPolicy);
  EXPECT_EQ(a.count("Content-Security-Policy"), 1);
}

// A temporary hub and state folder, and `threadle serve -no-sync` on it once serve() is called.
class ServeFixture : public ::testing::Test {
 protected:
  void SetUp() override { std::filesystem::create_directories(tmp / "t"); }
  void TearDown() override {
    if (server) {
      EXPECT_EQ(server->interrupt(), 0) << threadle::testing::readFile(tmp / "err");
    }
  }

  std::vector<std::string> env() const {
    return {"HOME=" + tmp.path(), "THREADLE_STATE=" + tmp / "state", "TMPDIR=" + tmp / "t", "TZ=UTC"};
  }
  threadle::testing::RunResult cli(std::vector<std::string> args, const std::string& input = "") {
    args.push_back("-hub");
    args.push_back(hub());
    return threadle::testing::runThreadle(args, env(), input);
  }
  std::string hub() const { return tmp / "hub"; }
  std::string project() const { return hub() + "/个人/项目/报告 一"; }
  void makeProject(const std::string& area = "个人", const std::string& name = "报告 一") {
    auto r = cli({"project", "-area", area, "-project", name});
    ASSERT_EQ(r.status, 0) << r.err;
  }

  void serve(int port = 0) {
    server = std::make_unique<ServeProcess>(
        std::vector<std::string>{"serve", "-port", std::to_string(port), "-no-sync", "-hub", hub()}, env());
    ASSERT_TRUE(server->start(tmp / "err")) << server->banner() << threadle::testing::readFile(tmp / "err");
    addr = server->addr();
    token = pageToken(addr);
    ASSERT_EQ(token.size(), 64u);
  }

  HttpAnswer get(const std::string& target, Fields headers = {}) {
    return send(addr, Req("GET", target, std::move(headers)));
  }
  HttpAnswer post(const Fields& fields) {
    return send(addr, Req("POST", "/save", {{"Content-Type", "application/x-www-form-urlencoded"}}, formBody(fields)));
  }
  HttpAnswer postMultipart(const std::vector<Part>& parts) {
    auto [body, type] = multipart(parts);
    return send(addr, Req("POST", "/save", {{"Content-Type", type}}, body));
  }
  // The parts of a record form of 个人 / 报告 一, with an empty file input unless a file is named.
  std::vector<Part> record(const std::string& kind, Fields fields, std::string fileName = "",
                           std::string fileContent = "") {
    std::vector<Part> parts{{"token", "", token}, {"kind", "", kind}, {"area", "", "个人"}, {"project", "", "报告 一"}};
    for (auto& [k, v] : fields) parts.push_back({k, "", v});
    parts.push_back({"file", std::move(fileName), std::move(fileContent), true});
    return parts;
  }
  // Saves a record of 个人 / 报告 一 from the command line; returns its ID.
  std::string saveCli(const std::string& kind, const std::string& json, const std::string& file = "") {
    std::vector<std::string> args{kind, "-area", "个人", "-project", "报告 一"};
    if (!file.empty()) args.insert(args.end(), {"-file", file});
    auto r = cli(args, json);
    EXPECT_EQ(r.status, 0) << r.err;
    auto at = r.out.find("\"id\":\"");
    return at == std::string::npos ? "" : r.out.substr(at + 6, 33);
  }

  threadle::testing::TempDir tmp;
  std::unique_ptr<ServeProcess> server;
  std::string addr, token;
};

}  // namespace threadle::web::testing
