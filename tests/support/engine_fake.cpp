#include "engine_fake.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <stdexcept>

#include "base/console.h"
#include "base/file.h"
#include "base/system.h"
#include "base/testing/net.h"
#include "base/testing/os.h"

namespace threadle::testing {

namespace {

// Written first by a recording listener once it listens, so the test knows when to go on.
constexpr std::string_view kListening = "[listening]\n";
constexpr std::string_view kRole = "record-listener:";

// The recording listener's loop, on standard output; never returns.
[[noreturn]] void recordListener(int port) {
  auto l = listenLoopback(port);
  if (!l) {
    write(Stream::Err, l.error().message + "\n");
    endNow(3);
  }
  write(Stream::Out, kListening);
  for (;;) {
    auto c = acceptConnection(*l);
    if (!c) continue;
    write(Stream::Out, ListenerAs::kAccepted);
    char buf[4096];
    int matched = 0;  // of "\r\n\r\n"
    while (matched < 4) {
      auto n = c->receive(buf, sizeof buf);
      if (!n || *n == 0) break;
      write(Stream::Out, std::string_view(buf, *n));
      for (std::size_t i = 0; i < *n && matched < 4; ++i)
        matched = buf[i] == "\r\n\r\n"[matched] ? matched + 1 : buf[i] == '\r' ? 1 : 0;
    }
  }
}

constexpr const char* kStandIn = "THREADLE_ENGINE_STAND_IN";

// The stand-in engine, and its worker; never returns.
[[noreturn]] void standIn(const nlohmann::json& s, const std::vector<std::string>& argv) {
  std::string args;
  for (const auto& a : argv) args += (args.empty() ? "" : " ") + a;
  if (s.value("worker", false))
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
  const std::string noDefault = getEnv("STNODEFAULTFOLDER");
  if (auto calls = s.value("calls", ""); !calls.empty())
    writeFile(calls, readFile(calls) + args + " STNODEFAULTFOLDER=" + noDefault + "\n");
  if (argv.size() > 2 && argv[0] == "generate" &&
      std::find(argv.begin(), argv.end(), "--gui-password=-") != argv.end()) {
    auto password = readInput(1 << 20);
    if (auto file = s.value("passwords", ""); !file.empty()) writeFile(file, readFile(file) + *password + "\n");
    std::string user;
    for (const auto& a : argv)
      if (a.rfind("--gui-user=", 0) == 0) user = a.substr(11);
    const std::string config = argv[2] + "/config.xml";
    std::string text = readFile(config);
    auto gui = text.find("<gui");
    auto at = gui == std::string::npos ? gui : text.find('>', gui);
    if (at == std::string::npos) endNow(5);
    text.insert(at + 1, "<user>" + user + "</user><password>$2a$10$" + std::string(53, 'x') + "</password>");
    writeFile(config, text);
    endNow(0);
  }
  if (auto file = s.value("servePid", ""); !file.empty() && !argv.empty() && argv[0] == "serve") {
    writeFile(file, std::to_string(processId()));
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
  }
  if (auto generated = s.value("generated", ""); !generated.empty() && argv.size() > 2 && argv[0] == "generate") {
    const std::string config = argv[2] + "/config.xml";
    writeFile(config, readFile(generated));
    std::error_code ec;
    std::filesystem::permissions(fsPath(config), std::filesystem::perms(0644), ec);
    endNow(0);
  }
  if (s.value("echo", false)) {
    write(Stream::Out, "out " + args + " " + noDefault + "\n");
    write(Stream::Err, "err\n");
  }
  if (auto ids = s.value("workerIDs", ""); !ids.empty()) {
    SpawnOptions w;
    w.program = selfPath();
    w.args = {ids + "-worker"};  // names the test's folder, as the command line of everything it starts does
    w.extraEnv = {std::string(kStandIn) + "={\"worker\":true}"};
    auto worker = Child::start(w);
    if (!worker) endNow(4);
    writeFile(ids, std::to_string(processId()) + " " + std::to_string(worker->id()));
    (void)worker->wait();
  }
  endNow(s.value("exit", 0));
}

// A test binary started by ListenerAs or as the stand-in engine takes its role before any test is
// looked at.
const bool kRoleTaken = [] {
  const std::string role = getEnv("THREADLE_TEST_ROLE");
  if (role.rfind(kRole, 0) == 0) recordListener(std::atoi(role.c_str() + kRole.size()));
  if (auto s = findEnv(kStandIn)) standIn(nlohmann::json::parse(*s), ownArguments());
  return false;
}();

bool readSome(const Socket& c, std::string& buf) {
  char tmp[65536];
  auto n = c.receive(tmp, sizeof tmp);
  if (!n || *n == 0) return false;
  buf.append(tmp, *n);
  return true;
}

}  // namespace

FakeHttp::FakeHttp(Handler handler, int port) : handler_(std::move(handler)) {
  auto l = listenLoopback(port);
  if (!l) throw std::runtime_error("fake engine: " + l.error().message);
  listener_ = std::move(*l);
  auto at = localEndpoint(listener_.native());
  if (!at) throw std::runtime_error("fake engine: " + at.error().message);
  port_ = at->port;
  thread_ = std::thread([this] { loop(); });
}

FakeHttp::~FakeHttp() {
  stop_ = true;
  listener_.shutdown();
  thread_.join();
}

std::vector<HttpRequest> FakeHttp::requests() const {
  std::lock_guard lock(mu_);
  return seen_;
}

std::vector<std::string> FakeHttp::calls() const {
  std::vector<std::string> out;
  for (const auto& r : requests()) out.push_back(r.method + " " + r.target);
  return out;
}

void FakeHttp::loop() {
  while (!stop_) {
    auto c = acceptConnection(listener_);
    if (c) serve(*c);
  }
}

void FakeHttp::serve(const Socket& c) {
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
  c.sendAll("HTTP/1.1 " + std::to_string(resp.status) + " X\r\nContent-Type: application/json\r\n" +
            "Content-Length: " + std::to_string(resp.body.size()) + "\r\nConnection: close\r\n\r\n" + resp.body);
}

FakeSyncthing::FakeSyncthing(int port)
    : http_(
          [this](const HttpRequest& r) {
            std::lock_guard lock(mu);
            return answer(r);
          },
          port) {}

HttpResponse FakeSyncthing::answer(const HttpRequest& r) {
  if (running && !running()) return {503, ""};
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
  if (r.method == "GET" && path.rfind("db/completion?folder=", 0) == 0) {
    std::string query = path.substr(21);
    auto amp = query.find("&device=");
    if (amp == std::string::npos) return {400, "missing device\n"};
    auto c = completion.find(query.substr(0, amp) + " " + query.substr(amp + 8));
    if (c != completion.end()) return ok(c->second);
    return ok(Json{{"completion", 100}, {"globalBytes", 0}, {"needBytes", 0}, {"needItems", 0}});
  }
  if (r.method == "POST" && path.rfind("db/scan?folder=", 0) == 0) return {200, ""};
  return {404, "404 page not found\n"};
}

void writeEngineConfig(const std::string& state, const std::string& key) {
  std::filesystem::create_directories(state + "/sync");
  writeFile(state + "/sync/config.xml", "<configuration version=\"36\">\n    <gui enabled=\"true\">\n        <apikey>" +
                                            key + "</apikey>\n    </gui>\n</configuration>\n");
}

// The test binary itself, run again in the listener's role; as nobody through setpriv, which drops
// every group too. The record is its standard output, a file of ours it writes through the handle
// it inherits, whoever it runs as.
ListenerAs::ListenerAs(Owner owner, int port) : record_(dir_ / "record") {
  auto out = File::overwrite(record_);
  if (!out) return;
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  SpawnOptions opts;
  if (owner == Owner::Nobody) {
    opts.program = findOnPath("setpriv").value_or("setpriv");
    opts.args = {"--reuid=65534", "--regid=65534", "--clear-groups", self};
  } else {
    opts.program = self;
  }
  opts.extraEnv = {"THREADLE_TEST_ROLE=" + std::string(kRole) + std::to_string(port)};
  opts.out = SpawnOptions::Output::ToFile;
  opts.err = SpawnOptions::Output::Inherit;
  opts.file = &*out;
  auto child = Child::start(opts);
  if (!child) return;
  child_.emplace(std::move(*child));
  listening_ = waitUntil([&] { return readFile(record_).starts_with(kListening); });
}

std::string ListenerAs::stop(int connections) {
  waitUntil([&] { return accepted() >= connections; }, std::chrono::seconds(5));
  if (child_) {
    child_->kill();
    (void)child_->wait();
    child_.reset();
  }
  return received();
}

std::string ListenerAs::received() const {
  std::string got = readFile(record_);
  return got.starts_with(kListening) ? got.substr(kListening.size()) : got;
}

int ListenerAs::accepted() const {
  const std::string got = received();
  int n = 0;
  for (auto at = got.find(kAccepted); at != std::string::npos; at = got.find(kAccepted, at + 1)) ++n;
  return n;
}

}  // namespace threadle::testing

namespace threadle::testing {

void useEngineStandIn(const EngineStandIn& s) {
  nlohmann::json j{{"calls", s.calls},         {"generated", s.generated}, {"echo", s.echo},
                   {"workerIDs", s.workerIDs}, {"exit", s.exitStatus},     {"servePid", s.servePid},
                   {"passwords", s.passwords}};
  setEnv(kStandIn, j.dump());
  setEnv("THREADLE_ENGINE", selfPath());
}

bool standInRunning(const std::string& pidFile) {
  std::int64_t id = 0;
  std::istringstream(readFile(pidFile)) >> id;
  return id > 0 && processRunning(id);
}

Child startIdleProcess(const std::string& marker) {
  SpawnOptions opts;
  opts.program = selfPath();
  opts.args = {marker};
  opts.extraEnv = {std::string(kStandIn) + "={\"worker\":true}"};
  auto c = Child::start(opts);
  if (!c) throw std::runtime_error(c.error().message);
  return std::move(*c);
}

void clearEngineStandIn() {
  unsetEnv(kStandIn);
  unsetEnv("THREADLE_ENGINE");
}

}  // namespace threadle::testing
