// The engine's state folder, its first-use configuration, the process and the folder set-up.
#include "sync/engine.h"

#include <re2/re2.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <future>
#include <optional>
#include <pugixml.hpp>
#include <sstream>
#include <thread>

#include "base/file.h"
#include "base/net.h"
#include "base/path.h"
#include "base/process.h"
#include "base/random.h"
#include "base/root.h"
#include "base/system.h"
#include "hub/registry.h"
#include "sync/decode.h"

namespace threadle {

namespace {

constexpr int kProbes = 75;
constexpr std::chrono::milliseconds kProbeInterval{180};
constexpr std::chrono::seconds kKillGrace{10};
constexpr const char* kNoDefaultFolder = "STNODEFAULTFOLDER=true";
constexpr const char* kRecordFile = "engine.pid";
constexpr const char* kNotOurs = "已有不是线记启动的同步引擎在运行，未停止它";

// A child process bound to a cancellation context. The context's hook and the waiter share it;
// signals and the reaping take the same lock, so no signal reaches a recycled process ID.
struct Proc {
  explicit Proc(File l) : log(std::move(l)) {}
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Child> child;               // set before startBound returns
  File log;                                 // engine.log, closed once the process has ended
  bool ended = false;                       // reaped: no more signals
  bool cancelled = false;                   // wakes the readiness loop
  std::optional<Result<int>> result;        // the one-slot channel of the process's end
  std::function<void(std::int64_t)> onEnd;  // with its ID, once it has ended (set before it can)
};

// Waits for the end, reaps, posts the result and closes the log.
void waitProcess(Proc& p) {
  auto exited = p.child->waitExited();
  std::function<void(std::int64_t)> onEnd;
  {
    std::lock_guard lock(p.mu);
    p.ended = true;
    p.result = exited ? p.child->wait() : Result<int>(exited.error());
    p.log = File();
    onEnd = std::move(p.onEnd);
    p.cv.notify_all();
  }
  if (onEnd) onEnd(p.child->id());
}

// Starts the program (with a log, both its streams go there) on a thread of its own that then
// waits for its end. On Linux the program ends with the thread that started it (a serve killed
// with SIGKILL leaves no engine running), and this thread lives exactly as long as the program.
Result<std::shared_ptr<Proc>> startBound(const Context& ctx, SpawnOptions opts, File log,
                                         std::function<void(std::int64_t)> onEnd = {}) {
  if (ctx.done()) return fail(ErrorKind::Cancelled, Context::canceledMessage);
  auto p = std::make_shared<Proc>(std::move(log));
  p->onEnd = std::move(onEnd);
  opts.processGroup = true;
  opts.endWithParent = true;
  if (p->log) {
    opts.out = opts.err = SpawnOptions::Output::ToFile;
    opts.file = &p->log;
  }
  auto started = std::make_shared<std::promise<Result<void>>>();
  auto isStarted = started->get_future();
  std::thread([p, opts = std::move(opts), started] {
    auto child = Child::start(opts);
    if (!child) {
      started->set_value(std::move(child).error());
      return;
    }
    p->child = std::move(*child);
    started->set_value({});
    waitProcess(*p);
  }).detach();
  RETURN_IF_ERROR(isStarted.get());
  // Syncthing 1.x runs the engine as a child of a monitor, which puts it in a process group of its
  // own: a SIGKILL to the monitor would leave the engine running. On SIGTERM the monitor stops the
  // engine and then itself; SIGKILL follows only for a process that ignores it.
  ctx.onCancel([weak = std::weak_ptr<Proc>(p)] {
    auto q = weak.lock();
    if (!q) return;
    std::lock_guard lock(q->mu);
    q->cancelled = true;
    q->cv.notify_all();
    if (q->ended) return;
    q->child->terminate();
    std::thread([weak] {
      std::this_thread::sleep_for(kKillGrace);
      auto r = weak.lock();
      if (!r) return;
      std::lock_guard lock(r->mu);
      if (!r->ended) r->child->kill();
    }).detach();
  });
  return p;
}

std::string exitText(int status) {
  return status > 128 ? "signal " + std::to_string(status - 128) : "exit status " + std::to_string(status);
}

// Runs generate bound to ctx and waits for it.
Result<void> generate(const Context& ctx, const std::string& exe, const std::string& home) {
  SpawnOptions opts;
  opts.program = exe;
  opts.args = {"generate", "--home", home, "--no-port-probing"};
  opts.extraEnv = {kNoDefaultFolder};
  auto p = startBound(ctx, opts, File());
  if (!p) return wrap("创建同步设备失败: ", std::move(p).error());
  {
    std::unique_lock lock((*p)->mu);
    (*p)->cv.wait(lock, [&] { return (*p)->result.has_value(); });
  }
  if (ctx.done()) return wrap("创建同步设备失败: ", fail(ErrorKind::Cancelled, Context::canceledMessage));
  const auto& st = *(*p)->result;
  if (!st) return wrap("创建同步设备失败: ", st.error());
  if (*st != 0) return fail("创建同步设备失败: " + exitText(*st));
  return {};
}

// No folder element at all, and the engine listening on fixed ports plus the relay pool.
std::string editConfig(std::string text) {
  static const RE2 folder(R"((?s)\s*<folder [^>]*>.*?</folder>)");
  RE2::GlobalReplace(&text, folder, "");
  const std::string from = "<listenAddress>default</listenAddress>";
  const std::string to = std::string("<listenAddress>tcp://:22073</listenAddress>") +
                         "<listenAddress>quic://:22073</listenAddress>" + "<listenAddress>dynamic+https://" +
                         kRelayPoolHost + "/endpoint</listenAddress>";
  std::string out;
  std::size_t pos = 0;
  for (std::size_t hit; (hit = text.find(from, pos)) != std::string::npos; pos = hit + from.size())
    out.append(text, pos, hit - pos).append(to);
  out.append(text, pos);
  return out;
}

Result<void> configure(const Context& ctx, const std::string& exe, const std::string& home) {
  const std::string path = home + "/config.xml";
  auto seen = pathInfo(path);
  if (seen) return {};
  if (seen.error().kind != ErrorKind::NotFound) return std::move(seen).error();
  RETURN_IF_ERROR(generate(ctx, exe, home));
  ASSIGN_OR_RETURN(auto text, readWholeFile(path));
  ASSIGN_OR_RETURN(auto dir, Root::open(home));
  // Through a temporary file: a crash mid-write must not cost the device its configuration.
  return publish(dir, "config.xml", editConfig(std::move(text)), IfExists::Replace);
}

// A missing path is left alone.
Result<void> ownerOnly(const std::string& path, Links links) {
  auto r = restrictToOwner(path, links);
  if (!r && r.error().kind == ErrorKind::NotFound) return {};
  return r;
}

// The API key, the device's private key and the log stay the user's alone, also where an earlier
// run or the user made the folder or the files with wider modes. A file that is a link is the
// user's own arrangement and is not changed through it.
Result<void> makePrivate(const std::string& home) {
  RETURN_IF_ERROR(ownerOnly(home, Links::Follow));
  const std::string state = dirName(home);
  // a sticky folder (/tmp named as the state folder) is shared by design; the home inside suffices
  if (auto shared = sharedFolder(state); shared && !*shared) RETURN_IF_ERROR(ownerOnly(state, Links::Follow));
  RETURN_IF_ERROR(ownerOnly(home + "/config.xml", Links::NoFollow));
  return ownerOnly(home + "/engine.log", Links::NoFollow);
}

// One process, told apart from a later one that got the same ID.
struct Pid {
  std::int64_t id = 0, started = 0;
  bool alive() const { return id > 0 && processStartTime(id) == started; }
};

Pid pidOf(std::int64_t id) {
  auto started = processStartTime(id);
  return started ? Pid{id, *started} : Pid{};
}

// Who runs the engine: the process of ours that started it, the process it started (Syncthing's
// monitor) and the engine that one runs (its child, which a killed monitor leaves running).
struct EngineRecord {
  Pid owner, monitor, engine;
};

std::optional<EngineRecord> readRecord(const std::string& home) {
  auto text = readWholeFile(home + "/" + kRecordFile, Links::NoFollow);
  if (!text) return std::nullopt;
  EngineRecord r;
  std::istringstream in(*text);
  std::string name;
  for (Pid p; in >> name >> p.id >> p.started;) {
    if (name == "owner") r.owner = p;
    if (name == "monitor") r.monitor = p;
    if (name == "engine") r.engine = p;
  }
  return r;
}

Result<void> writeRecord(const std::string& home, const EngineRecord& r) {
  std::string text;
  for (const auto& [name, p] : {std::pair{"owner", r.owner}, {"monitor", r.monitor}, {"engine", r.engine}})
    text += std::string(name) + " " + std::to_string(p.id) + " " + std::to_string(p.started) + "\n";
  ASSIGN_OR_RETURN(auto dir, Root::open(home));
  return publish(dir, kRecordFile, text, IfExists::Replace);
}

void removeRecord(const std::string& home) {
  if (auto dir = Root::open(home)) (void)dir->remove(kRecordFile);
}

// Stops what a process of ours left running when it ended: asked first (the monitor stops the
// engine before itself), ended by force once the grace is over.
void stopLeftover(const EngineRecord& r) {
  std::vector<Pid> left;
  for (const Pid& p : {r.monitor, r.engine}) {
    if (!p.alive()) continue;
    left.push_back(p);
    terminateProcess(p.id);
  }
  auto anyAlive = [&] { return std::any_of(left.begin(), left.end(), [](const Pid& p) { return p.alive(); }); };
  auto waitGone = [&](std::chrono::milliseconds limit) {
    for (auto until = std::chrono::steady_clock::now() + limit; anyAlive() && std::chrono::steady_clock::now() < until;)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
  };
  waitGone(kKillGrace);
  for (const Pid& p : left)
    if (p.alive()) killProcess(p.id);
  waitGone(std::chrono::seconds(2));
}

// The port of an engine base URL on 127.0.0.1; nullopt for any other.
std::optional<int> loopbackPort(const std::string& base) {
  const std::string prefix = "http://127.0.0.1:";
  if (!base.starts_with(prefix)) return std::nullopt;
  int port = 0;
  for (char c : base.substr(prefix.size())) {
    if (c < '0' || c > '9' || port > 65535) return std::nullopt;
    port = port * 10 + (c - '0');
  }
  return port;
}

// Whether the GUI asks for a user and password: without them any local account may use it, and
// read the API key from it.
Result<bool> guiGuarded(const std::string& home) {
  ASSIGN_OR_RETURN(auto xml, readWholeFile(home + "/config.xml"));
  pugi::xml_document doc;
  if (!doc.load_buffer(xml.data(), xml.size())) return fail("同步配置不可读");
  pugi::xml_node gui = doc.document_element().child("gui");
  return *gui.child_value("user") != '\0' && *gui.child_value("password") != '\0';
}

// Gives the GUI a user and a password drawn at random, unless it has them. The engine stores a
// bcrypt hash of the password, which reaches it through a pipe: never a command line, a file or
// the environment. Nobody needs it again: our requests carry the API key.
Result<void> guardGui(const std::string& exe, const std::string& home) {
  auto guarded = guiGuarded(home);
  if (!guarded) return std::move(guarded).error();
  if (*guarded) return {};
  auto user = randomHex(8);
  if (!user) return std::move(user).error();
  auto password = randomHex(32);
  if (!password) return std::move(password).error();
  SpawnOptions opts;
  opts.program = exe;
  opts.args = {"generate", "--home", home, "--gui-user=" + *user, "--gui-password=-"};
  opts.extraEnv = {kNoDefaultFolder};
  opts.input = std::move(*password);
  auto done = runProgram(opts);
  std::fill(opts.input->begin(), opts.input->end(), '\0');
  if (!done) return wrap("创建同步设备失败: ", std::move(done).error());
  if (done->status != 0) return fail("创建同步设备失败: " + exitText(done->status));
  guarded = guiGuarded(home);
  if (!guarded) return std::move(guarded).error();
  if (!*guarded) return fail("创建同步设备失败: the GUI has no password");
  return {};
}

Result<std::string> engineExecutable() {
  std::string exe = getEnv("THREADLE_ENGINE");
  if (!exe.empty()) return exe;
  ASSIGN_OR_RETURN(auto dir, executableDir());
  return dir + "/syncthing";
}

// The folder a new area folder starts from: the engine's template with our keys set.
Json newFolder(Json tmpl, const std::string& id, const std::string& area, const std::string& path,
               const std::string& me) {
  if (!tmpl.is_object()) tmpl = Json::object();
  tmpl["id"] = id;
  tmpl["label"] = area;
  tmpl["path"] = path;
  tmpl["type"] = "sendreceive";
  tmpl["devices"] = Json::array({Json{{"deviceID", me}}});
  tmpl["rescanIntervalS"] = 300;
  tmpl["fsWatcherEnabled"] = true;
  tmpl["fsWatcherDelayS"] = 1;
  tmpl["ignorePerms"] = true;
  return tmpl;
}

}  // namespace

Result<std::unique_ptr<Engine>> Engine::create(Registry areas, std::string base) {
  std::string state = getEnv("THREADLE_STATE");
  if (state.empty()) {
    ASSIGN_OR_RETURN(auto config, configDir());
    state = config + "/Threadle";
  }
  return std::unique_ptr<Engine>(new Engine(std::move(areas), state + "/sync", std::move(base)));
}

Result<void> Engine::start(const Context& ctx, const std::string& hub) {
  ASSIGN_OR_RETURN(auto exe, engineExecutable());
  if (!pathInfo(exe)) return fail("未找到配套 Syncthing 程序");
  if (auto made = Root::openOrCreate(home_); !made) return std::move(made).error();
  RETURN_IF_ERROR(makePrivate(home_));
  RETURN_IF_ERROR(configure(ctx, exe, home_));
  // the engine keeps the mode of the config.xml it rewrites, so it has to be right before it runs
  RETURN_IF_ERROR(ownerOnly(home_ + "/config.xml", Links::NoFollow));

  if (auto rec = readRecord(home_)) {
    // Another serve of ours runs it (or this process does): it is used as it is.
    if (rec->owner.alive() && (rec->monitor.alive() || rec->engine.alive())) {
      for (int probe = 0; probe < kProbes; ++probe) {
        if (id()) return folders(hub);
        if (!rec->monitor.alive() && !rec->engine.alive()) return fail("同步进程退出，请检查本机 engine.log");
        if (ctx.waitFor(kProbeInterval)) return fail(ErrorKind::Cancelled, Context::canceledMessage);
      }
      return fail("同步启动超时，请检查本机 engine.log");
    }
    // What a serve that was killed or crashed left running is started afresh.
    stopLeftover(*rec);
    removeRecord(home_);
  }
  // An engine nobody recorded: the user's own, or an earlier build's. Not ours to stop or change.
  if (id()) return fail(kNotOurs);
  if (auto port = loopbackPort(base_)) {
    if (auto holder = loopbackPortHolder(*port); holder && *holder == PortHolder::OtherUser)
      return fail(heldByOtherMessage(*port));
  }
  if (ctx.done()) return fail(ErrorKind::Cancelled, Context::canceledMessage);
  RETURN_IF_ERROR(guardGui(exe, home_));
  RETURN_IF_ERROR(ownerOnly(home_ + "/config.xml", Links::NoFollow));

  const std::string logPath = home_ + "/engine.log";
  auto log = File::overwrite(logPath);
  if (!log) return std::move(log).error();
  SpawnOptions opts;
  opts.program = exe;
  opts.args = {"serve",        "--home",       home_,          "--gui-address", base_,
               "--no-browser", "--no-restart", "--no-upgrade", "--log-file=-"};
  opts.extraEnv = {kNoDefaultFolder};
  const Pid self = pidOf(currentProcessId());
  ASSIGN_OR_RETURN(
      auto started, startBound(ctx, opts, std::move(*log), [home = home_, self](std::int64_t monitor) {
        // unless another start has replaced the record meanwhile
        auto rec = readRecord(home);
        if (!rec || rec->monitor.id != monitor || rec->owner.id != self.id || rec->owner.started != self.started)
          return;
        // a monitor that was killed leaves its engine running, which must not outlive us either
        stopLeftover(*rec);
        removeRecord(home);
      }));
  std::shared_ptr<Proc> p = started;
  EngineRecord rec{self, pidOf(p->child->id()), {}};
  if (auto written = writeRecord(home_, rec); !written) {
    std::lock_guard lock(p->mu);
    if (!p->ended) p->child->terminate();
    return std::move(written).error();
  }

  for (int probe = 0; probe < kProbes; ++probe) {
    if (id()) {
      // without the engine's own ID, the monitor's still leads a later start to it
      if (auto children = childProcessIds(rec.monitor.id); !children.empty()) {
        rec.engine = pidOf(children.front());
        (void)writeRecord(home_, rec);
      }
      return folders(hub);
    }
    std::unique_lock lock(p->mu);
    p->cv.wait_for(lock, kProbeInterval, [&] { return p->cancelled || p->result.has_value(); });
    if (ctx.done()) return fail(ErrorKind::Cancelled, Context::canceledMessage);
    if (p->result) return fail("同步进程退出，请检查本机 engine.log");
  }
  return fail("同步启动超时，请检查本机 engine.log");
}

Result<void> Engine::folders(const std::string& hub) {
  // pair rewrites the whole configuration; a folder put in between would be lost
  std::lock_guard lock(mu_);
  ASSIGN_OR_RETURN(auto me, id());
  Json list;
  RETURN_IF_ERROR(api("GET", "config/folders", nullptr, &list));
  if (!list.is_array() && !list.is_null())
    return fail("json: cannot unmarshal " + std::string(list.type_name()) + " into the folder list");
  for (const auto& f : list)
    if (!f.is_object() && !f.is_null())
      return fail("json: cannot unmarshal " + std::string(f.type_name()) + " into a folder");

  for (const auto& area : areas_.areas()) {
    const std::string fid = areas_.folderID(area);
    const std::string path = cleanPath(hub + "/" + area);
    const Json* existing = nullptr;
    for (const auto& f : list) {
      auto it = f.find("id");
      if (f.is_object() && it != f.end() && it->is_string() && it->get<std::string>() == fid) {
        existing = &f;
        break;
      }
    }
    if (existing) {
      auto it = existing->find("path");
      std::string have = it == existing->end() ? "" : it->is_string() ? it->get<std::string>() : it->dump();
      if (cleanPath(have) != path) return fail("同步设备已绑定另一资料目录");
      continue;
    }
    Json tmpl;
    RETURN_IF_ERROR(api("GET", "config/defaults/folder", nullptr, &tmpl));
    Json folder = newFolder(std::move(tmpl), fid, area, path, me);
    RETURN_IF_ERROR(api("PUT", "config/folders/" + fid, &folder, nullptr));
  }
  return {};
}

}  // namespace threadle
