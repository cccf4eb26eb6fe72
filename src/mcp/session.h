// One MCP session: the lifecycle and the JSON-RPC framing around the hub's methods.
#pragma once
#include <atomic>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "mcp/hub_api.h"
#include "mcp/rpc.h"

namespace threadle {

using LogFn = std::function<void(LogLevel, const std::string&)>;

class Session {
 public:
  Session(std::string hub, std::string version);

  // A request whose answer may take a while (it reads the hub or asks the engine), or a batch.
  struct Job {
    nlohmann::json Message;
    // Writes into the hub, which run one at a time in the order they came: a client that sends
    // create_project and then save_record without waiting still finds its project.
    bool Serial = false;
  };
  // What one message needs: an answer at once, a job, or nothing (a notification, the client's
  // response to a request).
  struct Step {
    std::optional<OJson> Answer;
    std::optional<Job> Work;
  };
  // Takes the messages one at a time, in the order they came: the lifecycle, ping and the log level
  // are settled here, so every later message sees them.
  Step take(const nlohmann::json& message);
  // Runs a job; safe on several threads at once, and beside take. None when nothing is to be
  // answered (a batch of notifications only). log tells the client what the server did.
  std::optional<OJson> run(const Job& job, const LogFn& log) const;
  // take and then run, on this thread.
  std::optional<OJson> handle(const nlohmann::json& message, const LogFn& log = {});

  // Whether a log message of this level reaches the client: none does until it sets a level.
  bool logs(LogLevel level) const;
  static OJson logNotification(LogLevel level, const std::string& text);
  // The answer to a line that could not be read as a message; id when the line's id could be read.
  static OJson lineError(int code, std::string_view cause, const std::optional<nlohmann::json>& id);

 private:
  struct Checked {
    OJson Id;
    std::string Method;
    const nlohmann::json* Params;
  };
  // A request's parts, or the answer it gets for its form alone (none for notifications).
  std::optional<Checked> check(const nlohmann::json& message, std::optional<OJson>& answer) const;
  Rpc call(const std::string& method, const nlohmann::json& params, const LogFn& log) const;
  Rpc initialize(const nlohmann::json& params);
  std::optional<OJson> runBatch(const nlohmann::json& batch, const LogFn& log) const;

  HubApi hub_;
  std::string version_;
  // set by take before any job exists, read by jobs afterwards
  bool initialized_ = false;
  std::string revision_ = kProtocolVersions[0];
  mutable std::atomic<int> level_{-1};  // the lowest level sent, or -1 for none
};

// The id of a request as JSON text ("7", "\"a\""), or none for anything that is not a request
// with a usable id.
std::optional<std::string> requestKey(const nlohmann::json& message);
// For a notifications/cancelled message: the key of the request it cancels.
std::optional<std::string> cancelledKey(const nlohmann::json& message);
// Whether the message is the initialize request, which must not be cancelled.
bool isInitialize(const nlohmann::json& message);

}  // namespace threadle
