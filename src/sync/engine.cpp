// The engine's state folder, its first-use configuration, the process and the folder set-up.
#include "sync/engine.h"

#include <re2/re2.h>

#include <chrono>
#include <condition_variable>
#include <optional>
#include <thread>

#include "base/file.h"
#include "base/path.h"
#include "base/process.h"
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

// A child process bound to a cancellation context. The context's hook and the waiter share it;
// signals and the reaping take the same lock, so no signal reaches a recycled process ID.
struct Proc {
  explicit Proc(Child c, File l) : child(std::move(c)), log(std::move(l)) {}
  std::mutex mu;
  std::condition_variable cv;
  Child child;
  File log;                           // engine.log, closed once the process has ended
  bool ended = false;                 // reaped: no more signals
  bool cancelled = false;             // wakes the readiness loop
  std::optional<Result<int>> result;  // the one-slot channel of the process's end
};

// With a log, the process writes both its streams there.
Result<std::shared_ptr<Proc>> startBound(const Context& ctx, SpawnOptions opts, File log) {
  if (ctx.done()) return fail(Context::canceledMessage);
  opts.processGroup = true;
  if (log) {
    opts.out = opts.err = SpawnOptions::Output::ToFile;
    opts.file = &log;
  }
  auto child = Child::start(opts);
  if (!child) return std::move(child).error();
  auto p = std::make_shared<Proc>(std::move(*child), std::move(log));
  // Syncthing 1.x runs the engine as a child of a monitor, in a process group of its own: a
  // SIGKILL to the monitor would leave the engine running. On SIGTERM the monitor stops the
  // engine and then itself; SIGKILL follows only for a process that ignores it.
  ctx.onCancel([weak = std::weak_ptr<Proc>(p)] {
    auto q = weak.lock();
    if (!q) return;
    std::lock_guard lock(q->mu);
    q->cancelled = true;
    q->cv.notify_all();
    if (q->ended) return;
    q->child.terminate();
    std::thread([weak] {
      std::this_thread::sleep_for(kKillGrace);
      auto r = weak.lock();
      if (!r) return;
      std::lock_guard lock(r->mu);
      if (!r->ended) r->child.kill();
    }).detach();
  });
  return p;
}

// Waits for the end, reaps, posts the result and closes the log.
void waitProcess(Proc& p) {
  auto exited = p.child.waitExited();
  std::lock_guard lock(p.mu);
  p.ended = true;
  p.result = exited ? p.child.wait() : Result<int>(exited.error());
  p.log = File();
  p.cv.notify_all();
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
  waitProcess(**p);
  if (ctx.done()) return wrap("创建同步设备失败: ", fail(Context::canceledMessage));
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
  auto text = readWholeFile(path);
  if (!text) return std::move(text).error();
  auto dir = Root::open(home);
  if (!dir) return std::move(dir).error();
  // Through a temporary file: a crash mid-write must not cost the device its configuration.
  return publish(*dir, "config.xml", editConfig(std::move(*text)), IfExists::Replace);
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

Result<std::string> engineExecutable() {
  std::string exe = getEnv("THREADLE_ENGINE");
  if (!exe.empty()) return exe;
  auto dir = executableDir();
  if (!dir) return std::move(dir).error();
  return *dir + "/syncthing";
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
    auto config = configDir();
    if (!config) return std::move(config).error();
    state = *config + "/Threadle";
  }
  return std::unique_ptr<Engine>(new Engine(std::move(areas), state + "/sync", std::move(base)));
}

Result<void> Engine::start(const Context& ctx, const std::string& hub) {
  auto exe = engineExecutable();
  if (!exe) return std::move(exe).error();
  if (!pathInfo(*exe)) return fail("未找到配套 Syncthing 程序");
  if (auto made = Root::openOrCreate(home_); !made) return std::move(made).error();
  RETURN_IF_ERROR(makePrivate(home_));
  RETURN_IF_ERROR(configure(ctx, *exe, home_));
  // the engine keeps the mode of the config.xml it rewrites, so it has to be right before it runs
  RETURN_IF_ERROR(ownerOnly(home_ + "/config.xml", Links::NoFollow));

  if (id()) return folders(hub);

  const std::string logPath = home_ + "/engine.log";
  auto log = File::overwrite(logPath);
  if (!log) return std::move(log).error();
  SpawnOptions opts;
  opts.program = *exe;
  opts.args = {"serve",        "--home",       home_,          "--gui-address", base_,
               "--no-browser", "--no-restart", "--no-upgrade", "--log-file=-"};
  opts.extraEnv = {kNoDefaultFolder};
  auto started = startBound(ctx, opts, std::move(*log));
  if (!started) return std::move(started).error();
  std::shared_ptr<Proc> p = *started;
  std::thread([p] { waitProcess(*p); }).detach();

  for (int probe = 0; probe < kProbes; ++probe) {
    if (id()) return folders(hub);
    std::unique_lock lock(p->mu);
    p->cv.wait_for(lock, kProbeInterval, [&] { return p->cancelled || p->result.has_value(); });
    if (ctx.done()) return fail(Context::canceledMessage);
    if (p->result) return fail("同步进程退出，请检查本机 engine.log");
  }
  return fail("同步启动超时，请检查本机 engine.log");
}

Result<void> Engine::folders(const std::string& hub) {
  // pair rewrites the whole configuration; a folder put in between would be lost
  std::lock_guard lock(mu_);
  auto me = id();
  if (!me) return std::move(me).error();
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
    Json folder = newFolder(std::move(tmpl), fid, area, path, *me);
    RETURN_IF_ERROR(api("PUT", "config/folders/" + fid, &folder, nullptr));
  }
  return {};
}

}  // namespace threadle
