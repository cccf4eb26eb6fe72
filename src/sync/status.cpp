// The status report: own ID, peers and one line per area.
#include <fmt/core.h>

#include <optional>

#include "sync/decode.h"
#include "sync/engine.h"

namespace threadle {

namespace {

// A folder's state line, or the error that drops it.
Result<std::string> folderLine(Engine& engine, const std::string& area, const std::string& folderID, Deadline until) {
  // Any failed request or missing field returns an error here, and status() then drops this area's
  // line without reporting it.
  Json s;
  RETURN_IF_ERROR(engine.api("GET", "db/status?folder=" + folderID, nullptr, &s, until));
  RETURN_IF_ERROR(expectRecord(s, "the folder status"));
  ASSIGN_OR_RETURN(auto state, stringField(s, "State"));
  ASSIGN_OR_RETURN(auto need, intField(s, "NeedTotalItems"));
  ASSIGN_OR_RETURN(auto errors, intField(s, "Errors"));
  // Errors outrank pending items, and pending items outrank the state. For example, errors 2 with
  // need 4 gives the error line, need 12 gives the waiting line, and idle with both zero gives the
  // ready line. Any other state is printed raw after the index prefix.
  std::string text = errors > 0        ? fmt::format("{} 项错误", errors)
                     : need > 0        ? fmt::format("等待接收 {} 项", need)
                     : state == "idle" ? std::string("本机已就绪")
                                       : "本机索引 " + state;
  return area + " · " + text;
}

// Connections: device ID → whether the engine is connected to it now.
Result<std::map<std::string, bool>> connections(Engine& engine, Deadline until) {
  Json c;
  RETURN_IF_ERROR(engine.api("GET", "system/connections", nullptr, &c, until));
  RETURN_IF_ERROR(expectRecord(c, "the connections"));
  std::map<std::string, bool> out;
  // An absent or null Connections member yields an empty map, so every peer later reads as not
  // connected.
  const Json* list = member(c, "Connections");
  if (!list || list->is_null()) return out;
  if (!list->is_object())
    return fail("json: cannot unmarshal " + std::string(list->type_name()) + " into field Connections");
  // Each entry must be a record with a Connected flag; one bad entry fails the whole map.
  for (auto it = list->begin(); it != list->end(); ++it) {
    RETURN_IF_ERROR(expectRecord(it.value(), "a connection"));
    ASSIGN_OR_RETURN(auto connected, boolField(it.value(), "Connected"));
    out[it.key()] = connected;
  }
  return out;
}

// Lists the configured devices in configuration order, each with Connected false. A null answer
// gives an empty list; a non-array answer, or an entry lacking DeviceID or Name, fails the whole
// list.
Result<std::vector<Peer>> devices(Engine& engine, Deadline until) {
  Json d;
  RETURN_IF_ERROR(engine.api("GET", "config/devices", nullptr, &d, until));
  std::vector<Peer> out;
  if (d.is_null()) return out;
  if (!d.is_array()) return fail("json: cannot unmarshal " + std::string(d.type_name()) + " into the device list");
  for (const auto& e : d) {
    RETURN_IF_ERROR(expectRecord(e, "a device"));
    ASSIGN_OR_RETURN(auto id, stringField(e, "DeviceID"));
    ASSIGN_OR_RETURN(auto name, stringField(e, "Name"));
    out.push_back(Peer{id, name, false});
  }
  return out;
}

// The devices the folder is shared with, in the configuration's order; nullopt when the engine has
// no such folder.
Result<std::optional<std::vector<std::string>>> folderDevices(Engine& engine, const std::string& folderID,
                                                              Deadline until) {
  Json list;
  RETURN_IF_ERROR(engine.api("GET", "config/folders", nullptr, &list, until));
  if (list.is_null()) return std::nullopt;
  if (!list.is_array())
    return fail("json: cannot unmarshal " + std::string(list.type_name()) + " into the folder list");
  for (const auto& f : list) {
    RETURN_IF_ERROR(expectRecord(f, "a folder"));
    ASSIGN_OR_RETURN(auto id, stringField(f, "ID"));
    // Only the first folder with a matching ID is read; later duplicates are never reached.
    if (id != folderID) continue;
    std::vector<std::string> out;
    const Json* devices = member(f, "Devices");
    // A folder that exists but has no Devices gives an empty list rather than nullopt.
    if (!devices || devices->is_null()) return out;
    if (!devices->is_array())
      return fail("json: cannot unmarshal " + std::string(devices->type_name()) + " into field Devices");
    for (const auto& d : *devices) {
      RETURN_IF_ERROR(expectRecord(d, "a folder device"));
      ASSIGN_OR_RETURN(auto device, stringField(d, "DeviceID"));
      out.push_back(std::move(device));
    }
    return out;
  }
  return std::nullopt;
}

}  // namespace

Result<std::vector<Delivery>> Engine::delivery(const std::string& area, Rescan rescan, Deadline until) {
  // The own ID is fetched first, so that the own device can be skipped below; if it fails, no
  // folder request is made.
  ASSIGN_OR_RETURN(auto me, id(until));
  const std::string folder = areas_.folderID(area);
  ASSIGN_OR_RETURN(auto shared, folderDevices(*this, folder, until));
  std::vector<Delivery> out;
  // An unknown folder ends here, before any scan, connections or completion request.
  if (!shared) return out;
  // The scan is posted before any completion is asked, so completion figures follow the scan.
  if (rescan == Rescan::Yes) RETURN_IF_ERROR(api("POST", "db/scan?folder=" + folder, nullptr, nullptr, until));
  ASSIGN_OR_RETURN(auto conns, connections(*this, until));
  ASSIGN_OR_RETURN(auto names, devices(*this, until));
  // Entries keep the order of the folder's device list; devices that are not configured still get
  // an entry.
  for (const auto& device : *shared) {
    if (device == me) continue;
    Delivery d;
    d.ID = device;
    for (const auto& p : names)
      if (p.ID == device) d.Name = p.Name;
    // Without a name, the ID up to its first '-' is used, e.g. "DESKXXX-BBBBBBB" gives "DESKXXX".
    // An ID with no '-' is used whole.
    if (d.Name.empty()) d.Name = device.substr(0, device.find('-'));
    auto c = conns.find(device);
    d.Connected = c != conns.end() && c->second;
    Json done;
    // One failed completion request fails the whole call and discards the entries already built.
    RETURN_IF_ERROR(api("GET", "db/completion?folder=" + folder + "&device=" + device, nullptr, &done, until));
    RETURN_IF_ERROR(expectRecord(done, "the completion"));
    ASSIGN_OR_RETURN(auto percent, numberField(done, "Completion"));
    ASSIGN_OR_RETURN(auto need, intField(done, "NeedBytes"));
    d.Completion = percent;
    d.NeedBytes = need;
    out.push_back(std::move(d));
  }
  return out;
}

// Never returns an error. The first failing step writes its message to Error and returns what is
// filled so far: ID stays empty if id() fails, and Peers and Folders stay empty if connections or
// devices fail.
SyncState Engine::status(Deadline until) {
  SyncState s;
  auto me = id(until);
  if (!me) {
    s.Error = me.error().message;
    return s;
  }
  s.ID = *me;
  auto conns = connections(*this, until);
  if (!conns) {
    s.Error = conns.error().message;
    return s;
  }
  auto list = devices(*this, until);
  if (!list) {
    s.Error = list.error().message;
    return s;
  }
  for (auto& p : *list) {
    // The engine's own device is never listed as a peer.
    if (p.ID == s.ID) continue;
    auto c = conns->find(p.ID);
    p.Connected = c != conns->end() && c->second;
    s.Peers.push_back(std::move(p));
  }
  for (const auto& area : areas_.areas())
    if (auto line = folderLine(*this, area, areas_.folderID(area), until)) s.Folders.push_back(std::move(*line));
  return s;
}

// Members appear in insertion order. Peers and Folders start as null, so an empty list serializes
// as null, while the first push_back turns the null into an array.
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
