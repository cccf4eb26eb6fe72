// JSON-RPC 2.0 pieces of the MCP session.
#pragma once
#include <expected>
#include <nlohmann/json.hpp>
#include <string>

namespace threadle {

using OJson = nlohmann::ordered_json;

enum RpcCode : int {
  kParseError = -32700,
  kInvalidRequest = -32600,
  kMethodNotFound = -32601,
  kInvalidParams = -32602,
  kInternalError = -32603,
  kResourceNotFound = -32002,
};

// An error answer to one request.
struct RpcError {
  int Code = kInternalError;
  std::string Message;
  OJson Data = nullptr;  // left out of the answer when null
};

// The result of a method, or the error to answer with.
class [[nodiscard]] Rpc : public std::expected<OJson, RpcError> {
 public:
  using std::expected<OJson, RpcError>::expected;
  Rpc(RpcError e) : std::expected<OJson, RpcError>(std::unexpected(std::move(e))) {}
};

}  // namespace threadle
