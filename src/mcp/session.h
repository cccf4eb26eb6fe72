// One MCP session: the lifecycle and the JSON-RPC framing around the hub's methods.
#pragma once
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "hub/app.h"
#include "mcp/hub_api.h"
#include "mcp/rpc.h"

namespace threadle {

// Protocol revisions this server speaks, newest first.
inline constexpr const char* kProtocolVersions[] = {"2025-11-25", "2025-06-18"};

// Not thread-safe: messages are handled one at a time, in arrival order.
class Session {
 public:
  Session(App app, std::string version);
  // The answer to one parsed message, or none: notifications and the client's responses get none.
  std::optional<OJson> handle(const nlohmann::json& message);
  // The answer to a line that is not JSON (or too long to read); cause says why.
  static OJson parseError(std::string_view cause);

 private:
  Rpc dispatch(const std::string& method, const nlohmann::json& params);
  Rpc initialize(const nlohmann::json& params);

  HubApi hub_;
  std::string version_;
  bool initialized_ = false;
};

// The id of a request as JSON text ("7", "\"a\""), or none for anything that is not a request
// with a usable id.
std::optional<std::string> requestKey(const nlohmann::json& message);
// For a notifications/cancelled message: the key of the request it cancels.
std::optional<std::string> cancelledKey(const nlohmann::json& message);
// Whether the message is the initialize request, which must not be cancelled.
bool isInitialize(const nlohmann::json& message);

}  // namespace threadle
