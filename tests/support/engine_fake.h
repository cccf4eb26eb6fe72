// Stand-ins for the sync engine in tests: a tiny HTTP server, a Syncthing REST interface in memory
// on it, the engine's config.xml, and a listener on a fixed port owned by this or another OS user
// that records what it is sent.
#pragma once
#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/net.h"
#include "base/process.h"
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

// A tiny HTTP/1.1 server on 127.0.0.1 (a port of its own unless one is given), one connection at a
// time, each closed after one answer.
class FakeHttp {
 public:
  using Handler = std::function<HttpResponse(const HttpRequest&)>;
  explicit FakeHttp(Handler handler, int port = 0);
  ~FakeHttp();
  FakeHttp(const FakeHttp&) = delete;
  FakeHttp& operator=(const FakeHttp&) = delete;

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<HttpRequest> requests() const;
  // The targets received, e.g. "GET /rest/config".
  std::vector<std::string> calls() const;

 private:
  void loop();
  void serve(const Socket& c);

  Handler handler_;
  Socket listener_;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  mutable std::mutex mu_;
  std::vector<HttpRequest> seen_;
};

// A Syncthing REST interface in memory: system/status, config (whole, folders, devices, defaults),
// system/connections, db/status, db/completion and db/scan, with the API key checked like the real
// one. Failures are injected per path ("config", "db/status?folder=threadle-quant") with `fail`.
class FakeSyncthing {
 public:
  using Json = nlohmann::ordered_json;
  static constexpr const char* kKey = "fake-api-key-7f3a";

  // On port, the engine's own (17432) in a private network namespace; else a port of its own.
  explicit FakeSyncthing(int port = 0);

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
  // "<folder ID> <device ID>" → db/completion answer; others are complete
  std::map<std::string, Json> completion;
  std::map<std::string, HttpResponse> fail;  // path under /rest/ → forced answer
  // While set and false, every request gets 503, as from an engine not (or no longer) there.
  std::function<bool()> running;

 private:
  HttpResponse answer(const HttpRequest& r);

  FakeHttp http_;
};

// Writes a config.xml holding key into <state>/sync.
void writeEngineConfig(const std::string& state, const std::string& key = FakeSyncthing::kKey);

// What the stand-in for the engine program does: the test binary started again, which becomes the
// stand-in before any test is looked at. The launcher thus starts a program of the platform's own
// kind, also on Windows.
struct EngineStandIn {
  std::string calls{};      // a line "<arguments> STNODEFAULTFOLDER=<its value>" is added to this file
  std::string generated{};  // "generate --home <h> ...": this file becomes <h>/config.xml, readable by all; exit 0
  bool echo = false;        // "out <arguments> <STNODEFAULTFOLDER>" on standard output, "err" on standard error
  // Starts a worker process, as Syncthing's monitor does, writes "<own ID> <worker's ID>" to this
  // file and waits for the worker, which never ends by itself.
  std::string workerIDs{};
  int exitStatus = 0;
  // "serve ...": writes its own ID to this file and runs until it is ended.
  std::string servePid{};
  // "generate ... --gui-user=<u> --gui-password=-": adds <user> and a bcrypt-like <password> to the
  // config.xml in the home and appends the password read from standard input, and a line break, to
  // this file; exit 0 (exitStatus is for the other runs).
  std::string passwords{};
};

// Whether the stand-in whose ID is in pidFile (EngineStandIn::servePid) runs: a fake engine's
// `running`.
bool standInRunning(const std::string& pidFile);

// A process of the platform's own kind that runs until it is ended, with marker among its
// arguments.
Child startIdleProcess(const std::string& marker);

// Points THREADLE_ENGINE at the stand-in, which will do what s says, until clearEngineStandIn.
void useEngineStandIn(const EngineStandIn& s);
void clearEngineStandIn();

// A listener on 127.0.0.1:port in a process of its own, running as another OS user (nobody, which
// needs root) or as this one: another local account that took the engine's port first, or a
// stand-in for the engine. It records every byte it receives, marking each accepted connection
// with kAccepted, and answers nothing: it closes a connection once a request head has arrived.
class ListenerAs {
 public:
  enum class Owner { Nobody, ThisUser };
  static constexpr std::string_view kAccepted = "[accepted]\n";

  ListenerAs(Owner owner, int port);
  ~ListenerAs() { stop(); }
  ListenerAs(const ListenerAs&) = delete;
  ListenerAs& operator=(const ListenerAs&) = delete;

  bool listening() const { return listening_; }
  // Waits until at least `connections` were accepted (or a few seconds passed), ends the listener
  // and returns everything it received.
  std::string stop(int connections = 0);

 private:
  std::string received() const;
  int accepted() const;

  TempDir dir_;
  std::string record_;
  std::optional<Child> child_;
  bool listening_ = false;
};

}  // namespace threadle::testing
