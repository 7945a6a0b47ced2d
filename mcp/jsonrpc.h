#pragma once
// JSON-RPC 2.0 messages as MCP carries them: requests, notifications and responses.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"

namespace vostrel::mcp {

// A body that is not one JSON-RPC 2.0 message.
inline const Error ErrBadMessage = Error::Sentinel("mcp: not a JSON-RPC message");

// JSON-RPC error codes.
inline constexpr int kParseError = -32700;
inline constexpr int kInvalidRequest = -32600;
inline constexpr int kMethodNotFound = -32601;
inline constexpr int kInvalidParams = -32602;
inline constexpr int kInternalError = -32603;
inline constexpr int kRequestCancelled = -32800;

// An error answer of the peer, found with As<RPCError>.
struct RPCError {
  int code = 0;
  std::string message;
};

// One message. The JSON values are held by pointer so that this header stays light.
struct Message {
  enum class Kind { kRequest, kNotification, kResponse, kError };
  Kind kind = Kind::kRequest;
  std::string method{};
  // The id as JSON text ("7", "\"abc\""); empty for notifications.
  std::string id{};
  std::shared_ptr<const json::Json> params{};  // requests and notifications; may be null
  std::shared_ptr<const json::Json> result{};  // responses
  RPCError error{};                            // errors

  bool IsRequest() const { return kind == Kind::kRequest; }
};

// Reads one message. A batch (an array) is refused: the protocol versions spoken here have none.
Result<Message> ParseMessage(std::string_view text);

// Message texts.
std::string RequestText(std::string_view id, std::string_view method, const json::Json& params);
std::string NotificationText(std::string_view method, const json::Json& params);
std::string ResultText(std::string_view id, const json::Json& result);
std::string ResultText(std::string_view id, const json::OrderedJson& result);
// An id that could not be read is written as null.
std::string ErrorText(std::string_view id, int code, std::string_view message);

}  // namespace vostrel::mcp
