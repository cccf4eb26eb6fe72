// What the hub offers an assistant: tools, the briefs as resources, the pick-up prompt and the
// completion of their names. Every operation is the one the command line calls, with its checks
// and messages.
#pragma once
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "hub/names.h"
#include "mcp/rpc.h"

namespace threadle {

// Resources per page of resources/list.
inline constexpr std::size_t kResourcePage = 100;
// Values one completion gives at most, as the protocol allows.
inline constexpr std::size_t kCompletionValues = 100;

// The levels of the client's log, lowest first.
enum class LogLevel { Debug, Info, Notice, Warning, Error, Critical, Alert, Emergency };
std::string_view logLevelName(LogLevel level);
std::optional<LogLevel> logLevelNamed(std::string_view name);

// What a method runs with beside its params.
struct CallContext {
  std::string Revision = kProtocolVersions[0];  // the session's protocol revision
  // Tells the client what the server did (a save, a refusal); may be empty.
  std::function<void(LogLevel, const std::string&)> Log;
  // Whether the session's revision is this one or a later one.
  bool has(std::string_view revision) const { return std::string_view(Revision) >= revision; }
  void log(LogLevel level, const std::string& text) const {
    if (Log) Log(level, text);
  }
};

// Safe to use from several threads at once: every call reads the hub afresh, the areas file
// included, so an area or project added while the session runs is seen at once.
class HubApi {
 public:
  explicit HubApi(std::string hub) : hub_(std::move(hub)) {}

  std::string instructions() const;
  // Each takes the request's params (an object) and returns the MCP result. A refused tool call
  // is a result with isError and the refusal's message; protocol faults are RpcErrors.
  Rpc listTools(const nlohmann::json& params, const CallContext& ctx) const;
  Rpc callTool(const nlohmann::json& params, const CallContext& ctx) const;
  Rpc listResources(const nlohmann::json& params, const CallContext& ctx) const;
  Rpc listResourceTemplates(const nlohmann::json& params, const CallContext& ctx) const;
  Rpc readResource(const nlohmann::json& params, const CallContext& ctx) const;
  Rpc listPrompts(const nlohmann::json& params, const CallContext& ctx) const;
  Rpc getPrompt(const nlohmann::json& params, const CallContext& ctx) const;
  Rpc complete(const nlohmann::json& params, const CallContext& ctx) const;

 private:
  std::string hub_;
};

// Succeeds when hub is a hub already: it holds the areas file, or (on the built-in areas) one of
// their folders. Otherwise fails with a message that names the path, so that a mistyped -hub is
// found at once instead of reading as an empty hub.
Result<void> requireHub(const std::string& hub);

// threadle://brief/<area>/<project>, both names percent-encoded (all but unreserved ASCII).
std::string briefUri(std::string_view area, std::string_view project);
// The names of a brief URI, decoded; none when the text is not one. Raw UTF-8 in the names is
// accepted as well, for clients that fill the template without encoding.
std::optional<Ref> parseBriefUri(std::string_view uri);

}  // namespace threadle
