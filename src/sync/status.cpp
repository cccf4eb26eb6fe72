// The status report: own ID, peers and one line per area.
#include <fmt/core.h>

#include "sync/decode.h"
#include "sync/engine.h"

namespace threadle {

namespace {

// A folder's state line, or the error that drops it.
Result<std::string> folderLine(Engine& engine, const std::string& area, const std::string& folderID) {
  Json s;
  RETURN_IF_ERROR(engine.api("GET", "db/status?folder=" + folderID, nullptr, &s));
  RETURN_IF_ERROR(expectRecord(s, "the folder status"));
  auto state = stringField(s, "State");
  if (!state) return std::move(state).error();
  auto need = intField(s, "NeedTotalItems");
  if (!need) return std::move(need).error();
  auto errors = intField(s, "Errors");
  if (!errors) return std::move(errors).error();
  std::string text = *errors > 0        ? fmt::format("{} 项错误", *errors)
                     : *need > 0        ? fmt::format("等待接收 {} 项", *need)
                     : *state == "idle" ? std::string("本机已就绪")
                                        : "本机索引 " + *state;
  return area + " · " + text;
}

// Connections: device ID → whether the engine is connected to it now.
Result<std::map<std::string, bool>> connections(Engine& engine) {
  Json c;
  RETURN_IF_ERROR(engine.api("GET", "system/connections", nullptr, &c));
  RETURN_IF_ERROR(expectRecord(c, "the connections"));
  std::map<std::string, bool> out;
  const Json* list = member(c, "Connections");
  if (!list || list->is_null()) return out;
  if (!list->is_object())
    return fail("json: cannot unmarshal " + std::string(list->type_name()) + " into field Connections");
  for (auto it = list->begin(); it != list->end(); ++it) {
    RETURN_IF_ERROR(expectRecord(it.value(), "a connection"));
    auto connected = boolField(it.value(), "Connected");
    if (!connected) return std::move(connected).error();
    out[it.key()] = *connected;
  }
  return out;
}

Result<std::vector<Peer>> devices(Engine& engine) {
  Json d;
  RETURN_IF_ERROR(engine.api("GET", "config/devices", nullptr, &d));
  std::vector<Peer> out;
  if (d.is_null()) return out;
  if (!d.is_array()) return fail("json: cannot unmarshal " + std::string(d.type_name()) + " into the device list");
  for (const auto& e : d) {
    RETURN_IF_ERROR(expectRecord(e, "a device"));
    auto id = stringField(e, "DeviceID");
    if (!id) return std::move(id).error();
    auto name = stringField(e, "Name");
    if (!name) return std::move(name).error();
    out.push_back(Peer{*id, *name, false});
  }
  return out;
}

}  // namespace

SyncState Engine::status() {
  SyncState s;
  auto me = id();
  if (!me) {
    s.Error = me.error().message;
    return s;
  }
  s.ID = *me;
  auto conns = connections(*this);
  if (!conns) {
    s.Error = conns.error().message;
    return s;
  }
  auto list = devices(*this);
  if (!list) {
    s.Error = list.error().message;
    return s;
  }
  for (auto& p : *list) {
    if (p.ID == s.ID) continue;
    auto c = conns->find(p.ID);
    p.Connected = c != conns->end() && c->second;
    s.Peers.push_back(std::move(p));
  }
  for (const auto& area : areas_.areas())
    if (auto line = folderLine(*this, area, areas_.folderID(area))) s.Folders.push_back(std::move(*line));
  return s;
}

nlohmann::ordered_json toJson(const SyncState& s) {
  nlohmann::ordered_json j;
  j["ID"] = s.ID;
  j["Error"] = s.Error;
  j["Peers"] = nullptr;
  for (const auto& p : s.Peers) {
    nlohmann::ordered_json e;
    e["ID"] = p.ID;
    e["Name"] = p.Name;
    e["Connected"] = p.Connected;
    j["Peers"].push_back(std::move(e));
  }
  j["Folders"] = nullptr;
  for (const auto& f : s.Folders) j["Folders"].push_back(f);
  return j;
}

}  // namespace threadle
