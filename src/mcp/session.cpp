/*
 * Frames the JSON-RPC 2.0 side of an MCP session around HubApi. take runs in arrival order: it
 * checks a message's form and answers initialize and the quick methods at once. It turns methods
 * that read the hub, and batches under kBatchRevision, into Jobs that run executes, possibly on
 * other threads; handle does both on one thread. call maps a method name to the hub inside a try,
 * so an exception becomes an internal-error answer. Jobs read initialized_ and revision_, which
 * are set only by initialize in take, and the log level, which is atomic. requestKey and
 * cancelledKey key requests and cancellations by their id's JSON text, so the two can be matched.
 */
#include "mcp/session.h"

namespace threadle {

namespace {

using json = nlohmann::json;

// Null, fractional or structured ids are refused.
bool usableId(const json& id) {
  return id.is_string() || id.is_number_integer();
}

OJson errorAnswer(const OJson& id, const RpcError& e) {
  OJson err;
  err["code"] = e.Code;
  err["message"] = e.Message;
  if (!e.Data.is_null()) err["data"] = e.Data;
  OJson a;
  a["jsonrpc"] = "2.0";
  a["id"] = id;
  a["error"] = std::move(err);
  return a;
}

OJson resultAnswer(const OJson& id, OJson result) {
  OJson a;
  a["jsonrpc"] = "2.0";
  a["id"] = id;
  a["result"] = std::move(result);
  return a;
}

// An unsigned id, such as 18446744073709551615, is kept unsigned so it is echoed unchanged.
// Callers pass only ids that usableId accepts.
OJson idOf(const json& id) {
  if (id.is_string()) return id.get<std::string>();
  if (id.is_number_unsigned()) return id.get<json::number_unsigned_t>();
  return id.get<json::number_integer_t>();
}

// What reads the hub or asks the engine runs on the pool; the rest is answered in turn.
bool slow(const std::string& method) {
  return method == "tools/call" || method == "resources/list" || method == "resources/read" ||
         method == "prompts/get" || method == "completion/complete";
}

// Only these two tools become Serial jobs; other tool calls may run at once.
bool writes(const std::string& method, const json& params) {
  if (method != "tools/call") return false;
  auto name = params.find("name");
  return name != params.end() && (*name == "create_project" || *name == "save_record");
}

}  // namespace

Session::Session(std::string hub, std::string version) : hub_(std::move(hub)), version_(std::move(version)) {}

OJson Session::lineError(int code, std::string_view cause, const std::optional<json>& id) {
  return errorAnswer(id ? idOf(*id) : OJson(nullptr), RpcError{code, "读取 JSON: " + std::string(cause)});
}

OJson Session::logNotification(LogLevel level, const std::string& text) {
  OJson n;
  n["jsonrpc"] = "2.0";
  n["method"] = "notifications/message";
  n["params"] = {{"level", logLevelName(level)}, {"logger", "threadle"}, {"data", text}};
  return n;
}

// -1 means no level was ever set. Otherwise a message passes when its level's number is at least
// the stored one.
bool Session::logs(LogLevel level) const {
  int lowest = level_.load();
  return lowest >= 0 && static_cast<int>(level) >= lowest;
}

// Checks run in a fixed order, and each failure ends the check. A non-object is refused first; an
// array reaches this only when batches are off, and gets its own message. A message without a
// method is answered only when it is not a client response. A notification gets nothing. Then the
// id, the jsonrpc field and the method's type are checked, in that order.
std::optional<Session::Checked> Session::check(const json& message, std::optional<OJson>& answer) const {
  if (!message.is_object()) {
    answer =
        errorAnswer(nullptr, {kInvalidRequest, message.is_array() ? "不支持批量请求" : "请求须为 JSON-RPC 2.0 对象"});
    return std::nullopt;
  }
  auto method = message.find("method");
  auto id = message.find("id");
  if (method == message.end()) {
    // A response from the client: this server sends no requests, so nothing waits for it.
    if (!(id != message.end() && (message.contains("result") || message.contains("error"))))
      answer = errorAnswer(id != message.end() && usableId(*id) ? idOf(*id) : OJson(nullptr),
                           {kInvalidRequest, "请求缺少方法名"});
    return std::nullopt;
  }
  // Notifications are never answered, not even when malformed; none needs an action here
  // (cancellation is settled before a request reaches the session).
  if (id == message.end()) return std::nullopt;
  if (!usableId(*id)) {
    answer = errorAnswer(nullptr, {kInvalidRequest, "请求 id 须为字符串或整数"});
    return std::nullopt;
  }
  OJson rid = idOf(*id);
  auto version = message.find("jsonrpc");
  if (version == message.end() || *version != "2.0") {
    answer = errorAnswer(rid, {kInvalidRequest, "请求须为 JSON-RPC 2.0 对象"});
    return std::nullopt;
  }
  if (!method->is_string()) {
    answer = errorAnswer(rid, {kInvalidRequest, "请求缺少方法名"});
    return std::nullopt;
  }
  // A static empty object lets Params always point somewhere. Otherwise Params points into
  // message, which must outlive the Checked.
  static const json noParams = json::object();
  const json* params = &noParams;
  if (auto p = message.find("params"); p != message.end() && !p->is_null()) {
    if (!p->is_object()) {
      // Array params get kInvalidParams; any other non-object gets kInvalidRequest.
      answer = errorAnswer(rid, {p->is_array() ? kInvalidParams : kInvalidRequest, "参数须为 JSON 对象"});
      return std::nullopt;
    }
    params = &*p;
  }
  return Checked{std::move(rid), method->get<std::string>(), params};
}

Session::Step Session::take(const json& message) {
  Step step;
  // Outside that revision, or before initialize, an array falls through to check and is refused. A
  // batch is always Serial, since it may hold writes.
  if (message.is_array() && initialized_ && revision_ == kBatchRevision) {
    if (message.empty())
      step.Answer = errorAnswer(nullptr, {kInvalidRequest, "批量请求为空"});
    else
      step.Work = Job{message, true};
    return step;
  }
  auto c = check(message, step.Answer);
  if (!c) return step;
  // initialize changes the session's state, so it is settled here, in order, never as a job.
  if (c->Method == "initialize") {
    Rpc r = initialize(*c->Params);
    step.Answer = r ? resultAnswer(c->Id, std::move(*r)) : errorAnswer(c->Id, r.error());
    return step;
  }
  // Before initialize, slow methods fall through to call, which refuses them at once.
  if (initialized_ && slow(c->Method)) {
    step.Work = Job{message, writes(c->Method, *c->Params)};
    return step;
  }
  // Quick methods get an empty log function, so they send no log notifications.
  Rpc r = call(c->Method, *c->Params, {});
  step.Answer = r ? resultAnswer(c->Id, std::move(*r)) : errorAnswer(c->Id, r.error());
  return step;
}

std::optional<OJson> Session::run(const Job& job, const LogFn& log) const {
  if (job.Message.is_array()) return runBatch(job.Message, log);
  std::optional<OJson> answer;
  // The Job carries only the message, so it is checked again to recover its parts.
  auto c = check(job.Message, answer);
  if (!c) return answer;
  Rpc r = call(c->Method, *c->Params, log);
  return r ? resultAnswer(c->Id, std::move(*r)) : errorAnswer(c->Id, r.error());
}

std::optional<OJson> Session::handle(const json& message, const LogFn& log) {
  Step step = take(message);
  if (step.Work) return run(*step.Work, log);
  return step.Answer;
}

std::optional<OJson> Session::runBatch(const json& batch, const LogFn& log) const {
  OJson answers = OJson::array();
  for (const auto& m : batch) {
    std::optional<OJson> answer;
    auto c = check(m, answer);
    if (c) {
      // Nothing that changes the session's course may hide in a batch.
      Rpc r = c->Method == "initialize" ? Rpc(RpcError{kInvalidRequest, "initialize 不能放在批量请求中"})
                                        : call(c->Method, *c->Params, log);
      answer = r ? resultAnswer(c->Id, std::move(*r)) : errorAnswer(c->Id, r.error());
    } else if (answer && m.is_array()) {
      answer = errorAnswer(nullptr, {kInvalidRequest, "请求须为 JSON-RPC 2.0 对象"});
    }
    if (answer) answers.push_back(std::move(*answer));
  }
  // A batch of notifications only gets no answer.
  if (answers.empty()) return std::nullopt;
  return answers;
}

Rpc Session::call(const std::string& method, const json& params, const LogFn& log) const {
  // ping is answered even before initialize.
  if (method == "ping") return OJson::object();
  if (!initialized_) return RpcError{kInvalidRequest, "请先发送 initialize 请求"};
  // The lambda holds log by reference; ctx lives only for this call. It drops messages when no log
  // function is given or the client's level filters them.
  CallContext ctx{revision_, [&](LogLevel level, const std::string& text) {
                    if (log && logs(level)) log(level, text);
                  }};
  try {
    if (method == "tools/list") return hub_.listTools(params, ctx);
    if (method == "tools/call") return hub_.callTool(params, ctx);
    if (method == "resources/list") return hub_.listResources(params, ctx);
    if (method == "resources/templates/list") return hub_.listResourceTemplates(params, ctx);
    if (method == "resources/read") return hub_.readResource(params, ctx);
    if (method == "prompts/list") return hub_.listPrompts(params, ctx);
    if (method == "prompts/get") return hub_.getPrompt(params, ctx);
    if (method == "completion/complete") return hub_.complete(params, ctx);
    if (method == "logging/setLevel") {
      auto level = params.find("level");
      auto named =
          level != params.end() && level->is_string() ? logLevelNamed(level->get<std::string>()) : std::nullopt;
      if (!named)
        return RpcError{kInvalidParams, "level 须为 debug、info、notice、warning、error、critical、alert 或 emergency"};
      // The level is atomic because running jobs read it through logs.
      level_.store(static_cast<int>(*named));
      return OJson::object();
    }
  } catch (const std::exception& e) {
    // One failed request must not end the session the assistant is in.
    ctx.log(LogLevel::Error, method + " 失败：" + e.what());
    return RpcError{kInternalError, e.what()};
  }
  return RpcError{kMethodNotFound, "未知方法：" + method};
}

Rpc Session::initialize(const json& params) {
  if (initialized_) return RpcError{kInvalidRequest, "会话已经初始化"};
  // A missing or unknown protocolVersion gets the newest revision; a known one is echoed back.
  std::string version = kProtocolVersions[0];
  if (auto v = params.find("protocolVersion"); v != params.end() && v->is_string())
    for (const char* known : kProtocolVersions)
      if (*v == known) version = known;
  revision_ = version;
  // Requests may follow at once: clients do not all wait for their initialized notification.
  initialized_ = true;
  CallContext ctx{revision_, {}};
  OJson r;
  r["protocolVersion"] = version;
  OJson caps;
  caps["tools"] = {{"listChanged", false}};
  caps["resources"] = {{"listChanged", false}};
  caps["prompts"] = {{"listChanged", false}};
  caps["logging"] = OJson::object();
  // The completions capability and the title go out only when ctx.has accepts the revision that
  // brought them.
  if (ctx.has(kSinceAnnotations)) caps["completions"] = OJson::object();
  r["capabilities"] = std::move(caps);
  r["serverInfo"] = {{"name", "threadle"}};
  if (ctx.has(kSinceStructured)) r["serverInfo"]["title"] = "线记";
  r["serverInfo"]["version"] = version_;
  r["instructions"] = hub_.instructions();
  return r;
}

// Keys are JSON text, so 7 and "7" stay apart as 7 and "7" with quotes. Without a method, the
// message is a client response and no request.
std::optional<std::string> requestKey(const json& message) {
  if (!message.is_object() || !message.contains("method")) return std::nullopt;
  auto id = message.find("id");
  if (id == message.end() || !usableId(*id)) return std::nullopt;
  return id->dump();
}

// A cancellation must be a notification whose requestId is a string or integer. Its key has the
// same form as requestKey's, so the two compare.
std::optional<std::string> cancelledKey(const json& message) {
  if (!message.is_object() || message.contains("id")) return std::nullopt;
  auto method = message.find("method");
  if (method == message.end() || *method != "notifications/cancelled") return std::nullopt;
  auto params = message.find("params");
  if (params == message.end() || !params->is_object()) return std::nullopt;
  auto id = params->find("requestId");
  if (id == params->end() || !usableId(*id)) return std::nullopt;
  return id->dump();
}

bool isInitialize(const json& message) {
  if (!message.is_object()) return false;
  auto method = message.find("method");
  return method != message.end() && *method == "initialize";
}

}  // namespace threadle
