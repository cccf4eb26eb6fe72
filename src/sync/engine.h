// The companion Syncthing process: state folder, REST client, folder set-up, pairing, status.
#pragma once
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/cancel.h"
#include "base/result.h"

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

// {"ID","Error","Peers","Folders"}; empty lists as null.
nlohmann::json toJson(const SyncState& s);

inline constexpr const char* kEngineBase = "http://127.0.0.1:17432";

class Engine {
 public:
  // Computes the state folder (THREADLE_STATE, else <config>/Threadle) and home = <state>/sync.
  // Nothing is created on disk. base is the REST base URL; tests may point it at a fake.
  static Result<std::unique_ptr<Engine>> create(std::string base = kEngineBase);

  // One REST request under base + "/rest/" + path. body/out may be null.
  Result<void> api(const std::string& method, const std::string& path, const nlohmann::json* body,
                   nlohmann::json* out);
  Result<std::string> id();
  // Makes sure the engine runs and every area has its folder; the process it starts lives until ctx ends.
  Result<void> start(const Context& ctx, const std::string& hub);
  Result<void> folders(const std::string& hub);
  Result<void> pair(const std::string& device, const std::string& name, const std::string& address,
                    const std::vector<std::string>& areas);
  SyncState status();

  const std::string& home() const { return home_; }
  const std::string& base() const { return base_; }

 private:
  Engine(std::string home, std::string base) : home_(std::move(home)), base_(std::move(base)) {}
  std::string home_;
  std::string base_;
  std::mutex mu_;
};

}  // namespace threadle
