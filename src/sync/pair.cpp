// Pairing: which areas are shared with another of the user's machines.
#include <re2/re2.h>

#include <cctype>
#include <optional>
#include <set>

#include "base/unicode.h"
#include "hub/registry.h"
#include "sync/decode.h"
#include "sync/engine.h"

namespace threadle {

namespace {

// Luhn mod 32 over the base32 alphabet, with the weights 1, 2, 1, ... counted from the left, as the
// engine computes it (the textbook form, weighting from the right, refuses every real ID).
char checkCharacter(std::string_view group) {
  // A letter's position in this string is its digit value, so A counts 0 and 7 counts 31.
  static constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  int factor = 1, sum = 0;
  for (char c : group) {
    int addend = factor * static_cast<int>(alphabet.find(c));
    factor = 3 - factor;
    // Adds the two base-32 digits of the weighted value. For example, Z (25) with weight 2 gives
    // 50, which counts as 1 + 18 = 19.
    sum += addend / 32 + addend % 32;
  }
  // Picks the digit that brings the sum up to a multiple of 32. The outer % 32 maps a sum that is
  // already a multiple to A instead of to the out-of-range index 32.
  return alphabet[(32 - sum % 32) % 32];
}

// Eight dashed groups of seven; read without the dashes, four groups of 13 characters, each
// followed by its check character, so a typo is caught here and not by the engine.
bool isDeviceID(const std::string& id) {
  static const RE2 pattern("^[A-Z2-7]{7}(-[A-Z2-7]{7}){7}$");
  // Only upper-case letters match, so callers must upper-case the input first. Anything else fails
  // before a check character is computed.
  if (!RE2::FullMatch(id, pattern)) return false;
  std::string plain;
  for (char c : id)
    if (c != '-') plain += c;
  for (std::size_t g = 0; g < 4; ++g)
    if (checkCharacter(std::string_view(plain).substr(g * 14, 13)) != plain[g * 14 + 13]) return false;
  return true;
}

// Characters a URL host may not hold (besides the percent escapes checked on their own).
bool badHostByte(unsigned char c) {
  // Bytes from 0x80 up pass, so non-ASCII host names are allowed. ASCII letters and digits always
  // pass.
  if (c >= 0x80 || std::isalnum(c)) return false;
  // '%' counts as good here because validAddress checks its two hex digits itself. A space or '/'
  // is bad.
  return std::string_view("-_.~!$&'()*+,;=:[]<>\"").find(static_cast<char>(c)) == std::string_view::npos && c != '%';
}

// tcp://host:port, the scheme in any letter case, no user information, a numeric port.
bool validAddress(std::string_view a) {
  for (unsigned char c : a)
    if (c < 0x20 || c == 0x7f) return false;
  auto colon = a.find(':');
  if (colon == std::string_view::npos || toLower(a.substr(0, colon)) != "tcp") return false;
  std::string_view rest = a.substr(colon + 1);
  if (rest.substr(0, 2) != "//") return false;  // no authority, so no host
  rest.remove_prefix(2);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (authority.find('@') != std::string_view::npos) return false;
  std::string_view host, port;
  // A bracketed host may hold colons: [2001:db8::1]:22000 gives host 2001:db8::1 and port 22000. A
  // missing ']' or a missing ':' after it fails.
  if (!authority.empty() && authority[0] == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return false;
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (after.empty() || after[0] != ':') return false;
    port = after.substr(1);
  } else {
    auto last = authority.rfind(':');
    if (last == std::string_view::npos) return false;
    host = authority.substr(0, last);
    port = authority.substr(last + 1);
  }
  if (host.empty() || port.empty()) return false;
  for (char c : port)
    if (c < '0' || c > '9') return false;
  for (std::size_t i = 0; i < host.size(); ++i) {
    auto c = static_cast<unsigned char>(host[i]);
    if (badHostByte(c)) return false;
    // A '%' needs two hex digits after it. The test i + 2 >= size means fewer than two bytes
    // remain, as in a%2.
    if (c == '%' && (i + 2 >= host.size() || !std::isxdigit(static_cast<unsigned char>(host[i + 1])) ||
                     !std::isxdigit(static_cast<unsigned char>(host[i + 2]))))
      return false;
  }
  return true;
}

// Returns false when the key is missing or is not a string, so malformed entries never match.
bool holdsDevice(const Json& entry, const std::string& device) {
  auto it = entry.find("deviceID");
  return it != entry.end() && it->is_string() && it->get<std::string>() == device;
}

}  // namespace

Result<void> Engine::pair(const std::string& device, const std::string& name, const std::string& address,
                          const std::vector<std::string>& areas) {
  // The lock is held for the whole call, so two pairings in one process cannot both read the
  // configuration before either writes it back.
  std::lock_guard lock(mu_);
  // Surrounding whitespace and lower case typed by the user are normalised before the format
  // check.
  const std::string id = toUpper(trimSpace(device));
  // Checked before any request, so a malformed ID sends nothing to the engine.
  if (!isDeviceID(id)) return fail("请输入完整的 Syncthing 设备 ID");
  // This status request is the only one made before the areas and the address are checked.
  ASSIGN_OR_RETURN(auto me, this->id());
  // Refused also when areas is empty, so the own device can never be unpaired.
  if (me == id) return fail("请选择另一台设备");

  // A set, so repeated areas collapse into one folder ID. An empty set means unpair.
  std::set<std::string> chosen;
  for (const auto& area : areas) {
    if (!areas_.has(area)) return fail("资料区无效");
    chosen.insert(areas_.folderID(area));
  }
  Json addresses = Json::array();
  if (!address.empty()) {
    if (!validAddress(address)) return fail("地址格式为 tcp://主机:端口");
    addresses.push_back(address);
  }
  // dynamic always comes last. An empty address therefore leaves just ["dynamic"].
  addresses.push_back("dynamic");

  Json config;
  RETURN_IF_ERROR(api("GET", "config", nullptr, &config));
  RETURN_IF_ERROR(expectRecord(config, "the configuration"));
  // A null answer becomes an empty object, which then fails the devices check below.
  if (config.is_null()) config = Json::object();

  auto devices = config.find("devices");
  if (devices == config.end() || !devices->is_array()) return fail("设备配置格式无效");
  Json kept = Json::array();
  std::optional<Json> existing;
  // Every entry for this ID is taken out of the list. If several match, only the last one is
  // reused.
  for (auto& d : *devices) {
    if (!d.is_object()) return fail("设备配置格式无效");
    if (holdsDevice(d, id))
      existing = std::move(d);
    else
      kept.push_back(std::move(d));
  }
  // With no areas chosen, the device is not re-added, which unpairs it.
  if (!chosen.empty()) {
    Json entry;
    // An existing entry keeps its other keys. A new one starts from the engine's device template.
    if (existing) {
      entry = std::move(*existing);
    } else {
      RETURN_IF_ERROR(api("GET", "config/defaults/device", nullptr, &entry));
      RETURN_IF_ERROR(expectRecord(entry, "the device template"));
      if (entry.is_null()) entry = Json::object();
    }
    entry["deviceID"] = id;
    entry["name"] = name;
    entry["addresses"] = addresses;
    entry["autoAcceptFolders"] = false;
    // Appended, so the paired device always ends up last in the list.
    kept.push_back(std::move(entry));
  }
  config["devices"] = std::move(kept);

  auto folders = config.find("folders");
  if (folders == config.end() || !folders->is_array()) return fail("目录配置格式无效");
  // Every folder is checked before any is edited. On any failure the function returns without the
  // PUT.
  for (auto& f : *folders)
    if (!f.is_object()) return fail("目录配置格式无效");
  for (auto& f : *folders) {
    auto fid = f.find("id");
    const std::string folderID = fid != f.end() && fid->is_string() ? fid->get<std::string>() : "";
    auto shared = f.find("devices");
    Json list = Json::array();
    // A folder with no device list, or with one that is not an array, gets a fresh list.
    if (shared != f.end() && shared->is_array()) {
      for (auto& d : *shared) {
        if (!d.is_object()) return fail("目录设备配置无效");
        // Other devices keep their order. Old entries for this ID are dropped, so sharing reflects
        // only the new choice.
        if (!holdsDevice(d, id)) list.push_back(d);
      }
    }
    // Only folders mapped from the chosen areas get the device back, as an entry holding nothing
    // but its ID.
    if (chosen.count(folderID)) list.push_back(Json{{"deviceID", id}});
    f["devices"] = std::move(list);
  }
  // The whole configuration goes back, so keys not touched here, such as gui, return as they were.
  return api("PUT", "config", &config, nullptr);
}

}  // namespace threadle
