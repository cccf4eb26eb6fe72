// What the hub offers an assistant: tools, the briefs as resources, and the pick-up prompt. Every
// operation is the one the command line calls, with its checks and messages.
#pragma once
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "hub/app.h"
#include "hub/names.h"
#include "mcp/rpc.h"

namespace threadle {

// Resources per page of resources/list.
inline constexpr std::size_t kResourcePage = 100;

class HubApi {
 public:
  explicit HubApi(App app) : app_(std::move(app)) {}

  std::string instructions() const;
  // Each takes the request's params (an object) and returns the MCP result. A refused tool call
  // is a result with isError and the refusal's message; protocol faults are RpcErrors.
  Rpc listTools(const nlohmann::json& params) const;
  Rpc callTool(const nlohmann::json& params) const;
  Rpc listResources(const nlohmann::json& params) const;
  Rpc listResourceTemplates(const nlohmann::json& params) const;
  Rpc readResource(const nlohmann::json& params) const;
  Rpc listPrompts(const nlohmann::json& params) const;
  Rpc getPrompt(const nlohmann::json& params) const;

 private:
  App app_;
};

// threadle://brief/<area>/<project>, both names percent-encoded (all but unreserved ASCII).
std::string briefUri(std::string_view area, std::string_view project);
// The names of a brief URI, decoded; none when the text is not one. Raw UTF-8 in the names is
// accepted as well, for clients that fill the template without encoding.
std::optional<Ref> parseBriefUri(std::string_view uri);

}  // namespace threadle
