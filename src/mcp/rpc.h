// JSON-RPC 2.0 pieces of the MCP session, and the protocol revisions it speaks.
#pragma once
#include <expected>
#include <nlohmann/json.hpp>
#include <string>

namespace threadle {

using OJson = nlohmann::ordered_json;

// Protocol revisions this server speaks, newest first.
inline constexpr const char* kProtocolVersions[] = {"2025-11-25", "2025-06-18", "2025-03-26", "2024-11-05"};
// The revisions that brought what not every client knows.
inline constexpr const char* kSinceAnnotations = "2025-03-26";  // tool annotations, the completions capability
inline constexpr const char* kSinceStructured = "2025-06-18";   // outputSchema, structuredContent, titles
// The one revision with JSON-RPC batches.
inline constexpr const char* kBatchRevision = "2025-03-26";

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
