// The companion Syncthing process: state folder, REST client, folder set-up, pairing, status.
#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/cancel.h"
#include "base/result.h"
#include "hub/registry.h"

namespace threadle {

struct Peer {
  std::string ID;
  std::string Name;
  bool Connected = false;
};

struct SyncState {
  std::string ID;
  std::string Error;
  std::vector<Peer> Peers;
  std::vector<std::string> Folders;
};

// One other device that shares an area, and how much of it the device holds as the engine knows.
struct Delivery {
  std::string ID;
  std::string Name;  // the configured name, else the ID's first group
  bool Connected = false;
  double Completion = 0;  // percent, 0–100
  int64_t NeedBytes = 0;
  bool done() const { return Completion >= 100 && NeedBytes == 0; }
};

// Whether the engine looks at the folder again before it answers.
enum class Rescan { No, Yes };

// The whole percent a device holds, rounded down and short of 100 while anything is missing.
int percentOf(const Delivery& d);
// What the user reads of one device: "已送达 B", "正在送往 B · 63%" or "B 未连接".
std::string deliveryLine(const Delivery& d);

// {"ID","Error","Peers","Folders"} in that order; empty lists as null.
nlohmann::ordered_json toJson(const SyncState& s);

inline constexpr const char* kEngineBase = "http://127.0.0.1:17432";

// The moment a caller stops waiting on the engine.
using Deadline = std::chrono::steady_clock::time_point;
// Now plus d.
Deadline after(std::chrono::milliseconds d);
// The longest one request may take, and how long a status report waits on the engine in all.
inline constexpr std::chrono::seconds kRequestLimit{20};
inline constexpr std::chrono::seconds kStatusPatience{4};
// Host of the public relay pool; a new engine configuration listens on its dynamic endpoint
// "dynamic+https://<host>/endpoint".
inline constexpr const char* kRelayPoolHost = "relays.syncthing.net";

// One Engine is shared by every task of a process; all operations may run concurrently.
class Engine {
 public:
  // Computes the state folder (THREADLE_STATE, else <config>/Threadle) and home = <state>/sync.
  // Nothing is created on disk. base is the REST base URL; tests may point it at a fake.
  static Result<std::unique_ptr<Engine>> create(Registry areas, std::string base = kEngineBase);

  // One REST request under base + "/rest/" + path (path may carry a query). body and out may be
  // null; with out, the first JSON value of the answer is decoded into it. The API key is read
  // from config.xml for every request and goes nowhere but the request header, and only to a
  // listener of this OS user: a connection to another user's is closed unused. Fails with
  // "同步引擎尚未配置", "同步配置不可读", "同步引擎尚未连接", "同步请求失败 (<code> · <path>)" or the
  // decoder's error, and with "同步引擎无响应" when the engine took the request but gave no answer by
  // until (or within 20 s). Thread-safe; not bound to any caller's cancellation.
  Result<void> api(const std::string& method, const std::string& path, const nlohmann::ordered_json* body,
                   nlohmann::ordered_json* out, Deadline until = after(kRequestLimit));
  // The engine's own device ID.
  Result<std::string> id(Deadline until = after(kRequestLimit));
  // Makes sure the engine runs (generating and editing its configuration on first use) and every
  // area has its folder. The state folder and home become 0700, config.xml and engine.log 0600,
  // however they were found (a sticky state folder excepted). The engine's GUI and REST interface
  // take only the API key or a user and password drawn at random, of which config.xml keeps only a
  // hash; a configuration without them (an earlier build's) gets them before the engine starts.
  //
  // A process started here lives until ctx ends (SIGTERM to its process group, SIGKILL if it is
  // still there 10 s later), until it stops itself, or until this process ends in any way; its IDs
  // are recorded in home. An engine recorded there by a process of ours that still runs is used as
  // it is; one whose process has ended (killed, crashed) is stopped and started afresh. An engine
  // that answers without being recorded is not ours: it is left alone and start fails with
  // "已有不是线记启动的同步引擎在运行，未停止它". Another user's listener on the engine's port fails
  // with "端口已被其他用户占用：<port>". Fails also with "未找到配套 Syncthing 程序", "创建同步设备失败:
  // <cause>", "同步进程退出，请检查本机 engine.log", "同步启动超时，请检查本机 engine.log",
  // "context canceled".
  Result<void> start(const Context& ctx, const std::string& hub);
  // Binds every area to its folder in the engine, pointing into hub.
  Result<void> folders(const std::string& hub);
  // Shares exactly the given areas with device; no areas removes the device everywhere. device is
  // trimmed and upper-cased; one that is not eight dashed groups of seven base32 characters with
  // valid check characters fails with "请输入完整的 Syncthing 设备 ID" before any request.
  Result<void> pair(const std::string& device, const std::string& name, const std::string& address,
                    const std::vector<std::string>& areas);
  // Never fails: the first failing request ends the report with its text in Error ("同步引擎无响应"
  // once until has passed).
  SyncState status(Deadline until = after(kStatusPatience));
  // Every other device that shares area's folder, in the folder's order; none when the engine has
  // no folder for it. With Rescan::Yes the folder is scanned first, so that a file written a moment
  // ago (before the engine's own watcher noticed it) counts as not yet delivered. Fails like api,
  // by until at the latest.
  Result<std::vector<Delivery>> delivery(const std::string& area, Rescan rescan, Deadline until = after(kRequestLimit));
  // Asks delivery (rescanning the first time) about once a second until every device sharing area
  // holds all of it, and returns them then. progress sees each answer that is not yet complete.
  // Fails with "没有共享此资料区的设备", with "同步未完成：" and each unfinished device (name and
  // percent, or name and "未连接", joined by "，") once timeout has passed, or with the engine's error
  // ("同步引擎无响应" when it does not answer within the timeout, or within a second for a shorter one).
  Result<std::vector<Delivery>> waitDelivered(const std::string& area, std::chrono::seconds timeout,
                                              const std::function<void(const std::vector<Delivery>&)>& progress);

  const std::string& home() const { return home_; }
  const std::string& base() const { return base_; }

 private:
  Engine(Registry areas, std::string home, std::string base)
      : areas_(std::move(areas)), home_(std::move(home)), base_(std::move(base)) {}
  const Registry areas_;
  std::string home_;
  std::string base_;
  // Held by every read-modify-write of the engine configuration (pair, folder set-up).
  std::mutex mu_;
};

}  // namespace threadle
