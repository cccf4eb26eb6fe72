#include "mcp/session.h"

namespace threadle {

namespace {

using json = nlohmann::json;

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

OJson idOf(const json& id) {
  if (id.is_string()) return id.get<std::string>();
  if (id.is_number_unsigned()) return id.get<json::number_unsigned_t>();
  return id.get<json::number_integer_t>();
}

}  // namespace

Session::Session(App app, std::string version) : hub_(std::move(app)), version_(std::move(version)) {}

OJson Session::parseError(std::string_view cause) {
  return errorAnswer(nullptr, RpcError{kParseError, "读取 JSON: " + std::string(cause)});
}

std::optional<OJson> Session::handle(const json& message) {
  if (message.is_array()) return errorAnswer(nullptr, {kInvalidRequest, "不支持批量请求"});
  if (!message.is_object()) return errorAnswer(nullptr, {kInvalidRequest, "请求须为 JSON-RPC 2.0 对象"});
  auto method = message.find("method");
  auto id = message.find("id");
  if (method == message.end()) {
    // A response from the client: this server sends no requests, so nothing waits for it.
    if (id != message.end() && (message.contains("result") || message.contains("error"))) return std::nullopt;
    return errorAnswer(id != message.end() && usableId(*id) ? idOf(*id) : OJson(nullptr),
                       {kInvalidRequest, "请求缺少方法名"});
  }
  if (id == message.end()) {
    // Notifications are never answered, not even when malformed; none needs an action here
    // (cancellation is settled before a request reaches the session).
    return std::nullopt;
  }
  if (!usableId(*id)) return errorAnswer(nullptr, {kInvalidRequest, "请求 id 须为字符串或整数"});
  OJson rid = idOf(*id);
  auto version = message.find("jsonrpc");
  if (version == message.end() || *version != "2.0")
    return errorAnswer(rid, {kInvalidRequest, "请求须为 JSON-RPC 2.0 对象"});
  if (!method->is_string()) return errorAnswer(rid, {kInvalidRequest, "请求缺少方法名"});
  static const json noParams = json::object();
  const json* params = &noParams;
  if (auto p = message.find("params"); p != message.end() && !p->is_null()) {
    if (p->is_array()) return errorAnswer(rid, {kInvalidParams, "参数须为 JSON 对象"});
    if (!p->is_object()) return errorAnswer(rid, {kInvalidRequest, "参数须为 JSON 对象"});
    params = &*p;
  }
  Rpc r = RpcError{};
  try {
    r = dispatch(method->get<std::string>(), *params);
  } catch (const std::exception& e) {
    // One failed request must not end the session the assistant is in.
    r = RpcError{kInternalError, e.what()};
  }
  if (!r) return errorAnswer(rid, r.error());
  return resultAnswer(rid, std::move(*r));
}

Rpc Session::dispatch(const std::string& method, const json& params) {
  if (method == "ping") return OJson::object();
  if (method == "initialize") return initialize(params);
  if (!initialized_) return RpcError{kInvalidRequest, "请先发送 initialize 请求"};
  if (method == "tools/list") return hub_.listTools(params);
  if (method == "tools/call") return hub_.callTool(params);
  if (method == "resources/list") return hub_.listResources(params);
  if (method == "resources/templates/list") return hub_.listResourceTemplates(params);
  if (method == "resources/read") return hub_.readResource(params);
  if (method == "prompts/list") return hub_.listPrompts(params);
  if (method == "prompts/get") return hub_.getPrompt(params);
  return RpcError{kMethodNotFound, "未知方法：" + method};
}

Rpc Session::initialize(const json& params) {
  if (initialized_) return RpcError{kInvalidRequest, "会话已经初始化"};
  std::string version = kProtocolVersions[0];
  if (auto v = params.find("protocolVersion"); v != params.end() && v->is_string())
    for (const char* known : kProtocolVersions)
      if (*v == known) version = known;
  // Requests may follow at once: clients do not all wait for their initialized notification.
  initialized_ = true;
  OJson r;
  r["protocolVersion"] = version;
  r["capabilities"] = {{"tools", {{"listChanged", false}}},
                       {"resources", {{"listChanged", false}}},
                       {"prompts", {{"listChanged", false}}}};
  r["serverInfo"] = {{"name", "threadle"}, {"title", "线记"}, {"version", version_}};
  r["instructions"] = hub_.instructions();
  return r;
}

std::optional<std::string> requestKey(const json& message) {
  if (!message.is_object() || !message.contains("method")) return std::nullopt;
  auto id = message.find("id");
  if (id == message.end() || !usableId(*id)) return std::nullopt;
  return id->dump();
}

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
