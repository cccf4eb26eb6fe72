// Test helpers for the sync engine: a fake REST engine on a loopback port, a recording listener of
// another OS user, private network namespaces for the real Syncthing, and a look at which engine
// processes are alive.
// Header-only, so that both the sync tests and the command-level tests can use it.
#pragma once
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "testing.h"

namespace threadle::testing {

struct HttpRequest {
  std::string method;
  std::string target;                          // "/rest/system/status?x=y"
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

struct HttpResponse {
  int status = 200;
  std::string body;
};

// A tiny HTTP/1.1 server on 127.0.0.1 (a port of its own), one connection at a time.
class FakeHttp {
 public:
  using Handler = std::function<HttpResponse(const HttpRequest&)>;
  explicit FakeHttp(Handler handler) : handler_(std::move(handler)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = 0;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 64) != 0)
      throw std::runtime_error("fake engine: cannot listen");
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { loop(); });
  }
  ~FakeHttp() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  FakeHttp(const FakeHttp&) = delete;
  FakeHttp& operator=(const FakeHttp&) = delete;

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<HttpRequest> requests() const {
    std::lock_guard lock(mu_);
    return seen_;
  }
  // The targets received, e.g. "GET /rest/config".
  std::vector<std::string> calls() const {
    std::vector<std::string> out;
    for (const auto& r : requests()) out.push_back(r.method + " " + r.target);
    return out;
  }

 private:
  void loop() {
    while (!stop_) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) {
        if (stop_) return;
        continue;
      }
      serve(c);
      ::close(c);
    }
  }
  static bool readSome(int c, std::string& buf) {
    char tmp[65536];
    ssize_t n = ::read(c, tmp, sizeof tmp);
    if (n <= 0) return false;
    buf.append(tmp, static_cast<std::size_t>(n));
    return true;
  }
  void serve(int c) {
    std::string buf;
    std::size_t end;
    while ((end = buf.find("\r\n\r\n")) == std::string::npos)
      if (!readSome(c, buf)) return;
    HttpRequest r;
    std::string head = buf.substr(0, end);
    std::size_t lineEnd = head.find("\r\n");
    std::string first = head.substr(0, lineEnd);
    auto sp1 = first.find(' '), sp2 = first.rfind(' ');
    r.method = first.substr(0, sp1);
    r.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
    for (std::size_t pos = lineEnd; pos != std::string::npos && pos < head.size();) {
      std::size_t next = head.find("\r\n", pos + 2);
      std::string line = head.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
      auto colon = line.find(':');
      if (colon != std::string::npos) {
        std::string name = line.substr(0, colon), value = line.substr(colon + 1);
        for (auto& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        value.erase(0, value.find_first_not_of(' '));
        r.headers[name] = value;
      }
      pos = next;
    }
    std::size_t length = r.headers.count("content-length") ? std::stoul(r.headers["content-length"]) : 0;
    r.body = buf.substr(end + 4);
    while (r.body.size() < length)
      if (!readSome(c, r.body)) return;
    {
      std::lock_guard lock(mu_);
      seen_.push_back(r);
    }
    HttpResponse resp = handler_(r);
    std::string out = "HTTP/1.1 " + std::to_string(resp.status) + " X\r\nContent-Type: application/json\r\n" +
                      "Content-Length: " + std::to_string(resp.body.size()) + "\r\nConnection: close\r\n\r\n" +
                      resp.body;
    for (std::size_t off = 0; off < out.size();) {
      ssize_t n = ::write(c, out.data() + off, out.size() - off);
      if (n <= 0) return;
      off += static_cast<std::size_t>(n);
    }
  }

  Handler handler_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  mutable std::mutex mu_;
  std::vector<HttpRequest> seen_;
};

// A Syncthing REST interface in memory: system/status, config (whole, folders, devices, defaults),
// system/connections and db/status, with the API key checked like the real one. Failures are
// injected per path ("config", "db/status?folder=threadle-quant") with `fail`.
class FakeSyncthing {
 public:
  using Json = nlohmann::ordered_json;
  static constexpr const char* kKey = "fake-api-key-7f3a";

  FakeSyncthing()
      : http_([this](const HttpRequest& r) {
          std::lock_guard lock(mu);
          return answer(r);
        }) {}

  std::string url() const { return http_.url(); }
  std::vector<std::string> calls() const { return http_.calls(); }
  std::vector<HttpRequest> requests() const { return http_.requests(); }

  // Everything below is guarded by mu while the server runs.
  std::mutex mu;
  std::string myID = "NG2CUNR-7H2CDDE-C2J7EIU-N4757YQ-UVZ4WWN-56F3QJX-NW3HMUB-GRITIQH";  // made by syncthing generate
  Json config = Json::parse(R"({"version":36,"folders":[],"devices":[],"gui":{"enabled":true},"options":{}})");
  Json deviceDefaults = Json::parse(R"({"deviceID":"","name":"","addresses":["dynamic"],"compression":"metadata",
                                        "autoAcceptFolders":false,"paused":false})");
  Json folderDefaults = Json::parse(R"({"id":"","label":"","path":"~","type":"sendreceive","rescanIntervalS":3600,
                                        "fsWatcherEnabled":true,"fsWatcherDelayS":10,"ignorePerms":false,
                                        "devices":[],"markerName":".stfolder","versioning":{"type":""}})");
  Json connections = Json::parse(R"({"connections":{},"total":{}})");
  std::map<std::string, Json> folderStatus;  // folder ID → db/status answer; others answer 404
  std::map<std::string, HttpResponse> fail;  // path under /rest/ → forced answer

 private:
  HttpResponse answer(const HttpRequest& r) {
    auto key = r.headers.find("x-api-key");
    if (key == r.headers.end() || key->second != kKey) return {403, "CSRF Error\n"};
    std::string path = r.target.rfind("/rest/", 0) == 0 ? r.target.substr(6) : r.target;
    if (auto f = fail.find(path); f != fail.end()) return f->second;
    auto ok = [](const Json& j) { return HttpResponse{200, j.dump(2)}; };
    if (r.method == "GET" && path == "system/status") return ok(Json{{"myID", myID}, {"uptime", 3}});
    if (r.method == "GET" && path == "config") return ok(config);
    if (r.method == "PUT" && path == "config") {
      config = Json::parse(r.body);
      return {200, ""};
    }
    if (r.method == "GET" && path == "config/defaults/device") return ok(deviceDefaults);
    if (r.method == "GET" && path == "config/defaults/folder") return ok(folderDefaults);
    if (r.method == "GET" && path == "config/folders") return ok(config["folders"]);
    if (r.method == "GET" && path == "config/devices") return ok(config["devices"]);
    if (r.method == "PUT" && path.rfind("config/folders/", 0) == 0) {
      Json f = Json::parse(r.body);
      if (f.value("id", "") != path.substr(15)) return {400, "id mismatch\n"};
      config["folders"].push_back(f);
      return {200, ""};
    }
    if (r.method == "GET" && path == "system/connections") return ok(connections);
    if (r.method == "GET" && path.rfind("db/status?folder=", 0) == 0) {
      auto s = folderStatus.find(path.substr(17));
      if (s == folderStatus.end()) return {404, "no such folder\n"};
      return ok(s->second);
    }
    return {404, "404 page not found\n"};
  }

  FakeHttp http_;
};

// Writes a config.xml holding key into <state>/sync.
inline void writeEngineConfig(const std::string& state, const std::string& key = FakeSyncthing::kKey) {
  std::filesystem::create_directories(state + "/sync");
  writeFile(state + "/sync/config.xml", "<configuration version=\"36\">\n    <gui enabled=\"true\">\n        <apikey>" +
                                            key + "</apikey>\n    </gui>\n</configuration>\n");
}

// A listener on 127.0.0.1:port in a child process running as uid (root is needed for another
// uid): another local account that took the engine's port first, or, with the own uid, a stand-in
// for the engine. It records every byte it receives, marking each accepted connection with
// kAccepted, and answers nothing: it closes a connection once a request head has arrived. Make it
// before the test starts any thread of its own.
class ListenerAs {
 public:
  static constexpr std::string_view kAccepted = "[accepted]\n";

  ListenerAs(uid_t uid, int port) {
    int ready[2], data[2];
    if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(data, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) serve(uid, port, ready[1], data[1]);
    ::close(ready[1]);
    ::close(data[1]);
    char ok = 0;
    listening_ = pid_ > 0 && ::read(ready[0], &ok, 1) == 1;
    ::close(ready[0]);
    data_ = data[0];
    reader_ = std::thread([this] {
      char buf[4096];
      ssize_t n;
      while ((n = ::read(data_, buf, sizeof buf)) > 0) {
        std::lock_guard lock(mu_);
        got_.append(buf, static_cast<std::size_t>(n));
      }
    });
  }
  ~ListenerAs() { stop(); }
  ListenerAs(const ListenerAs&) = delete;
  ListenerAs& operator=(const ListenerAs&) = delete;

  bool listening() const { return listening_; }
  // Waits until at least `connections` were accepted (or a few seconds passed), ends the listener
  // and returns everything it received.
  std::string stop(int connections = 0) {
    for (int i = 0; i < 250 && accepted() < connections; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
    if (reader_.joinable()) reader_.join();
    if (data_ >= 0) ::close(data_);
    data_ = -1;
    std::lock_guard lock(mu_);
    return got_;
  }

 private:
  int accepted() {
    std::lock_guard lock(mu_);
    int n = 0;
    for (auto at = got_.find(kAccepted); at != std::string::npos; at = got_.find(kAccepted, at + 1)) ++n;
    return n;
  }
  // The child: async-signal-safe calls only.
  [[noreturn]] static void serve(uid_t uid, int port, int ready, int data) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(2);
    int l = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(l, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (::bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(l, 64) != 0) ::_exit(3);
    if (::write(ready, "1", 1) != 1) ::_exit(4);
    for (;;) {
      int c = ::accept(l, nullptr, nullptr);
      if (c < 0) continue;
      if (::write(data, kAccepted.data(), kAccepted.size()) < 0) ::_exit(5);
      char buf[4096];
      ssize_t n;
      int matched = 0;  // of "\r\n\r\n"
      while (matched < 4 && (n = ::read(c, buf, sizeof buf)) > 0) {
        if (::write(data, buf, static_cast<std::size_t>(n)) < 0) ::_exit(5);
        for (ssize_t i = 0; i < n && matched < 4; ++i)
          matched = buf[i] == "\r\n\r\n"[matched] ? matched + 1 : buf[i] == '\r' ? 1 : 0;
      }
      ::close(c);
    }
  }

  pid_t pid_ = -1;
  bool listening_ = false;
  int data_ = -1;
  std::thread reader_;
  std::mutex mu_;
  std::string got_;
};

// Pids of live processes whose command line mentions marker (zombies have none).
inline std::vector<pid_t> processesMentioning(const std::string& marker) {
  std::vector<pid_t> out;
  DIR* d = ::opendir("/proc");
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    char* endp = nullptr;
    long pid = std::strtol(e->d_name, &endp, 10);
    if (*endp || pid <= 0 || pid == ::getpid()) continue;
    std::string cmd = readFile("/proc/" + std::string(e->d_name) + "/cmdline");
    for (auto& ch : cmd)
      if (ch == '\0') ch = ' ';
    if (cmd.find(marker) != std::string::npos) out.push_back(static_cast<pid_t>(pid));
  }
  ::closedir(d);
  return out;
}

// Waits up to limit for every process mentioning marker to be gone.
inline bool processesGone(const std::string& marker, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!processesMentioning(marker).empty()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// Runs the current test again in a private network namespace (loopback up), so that the real
// Syncthing's fixed ports never clash with another test. Returns true inside the namespace, where
// the caller goes on with the test; outside it reports the inner run and returns false. Every
// process the inner run left behind (found by its temporary folder) is killed and fails the test.
inline bool insidePrivateNetwork() {
  const char* inside = std::getenv("THREADLE_TEST_NETNS");
  if (inside && std::string(inside) == "1") return true;
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string filter = std::string(info->test_suite_name()) + "." + info->name();
  TempDir tmp;
  std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  auto r = runProgram("unshare",
                      {"-n", "sh", "-c", "ip link set lo up && exec \"$0\" \"$@\"", self, "--gtest_filter=" + filter},
                      {"THREADLE_TEST_NETNS=1", "TMPDIR=" + tmp.path()});
  auto left = processesMentioning(tmp.path());
  for (pid_t pid : left) ::kill(pid, SIGKILL);
  EXPECT_TRUE(left.empty()) << left.size() << " engine process(es) left behind";
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("[  PASSED  ] 1 test"), std::string::npos) << r.out << r.err;
  return false;
}

}  // namespace threadle::testing
