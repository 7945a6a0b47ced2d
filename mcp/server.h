#pragma once
// An MCP server: an implementation record, instructions and tools, answering JSON-RPC messages.
// It knows nothing of HTTP; handler.h serves servers over streamable HTTP.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "base/result.h"
#include "mcp/jsonrpc.h"
#include "mcp/schema.h"
#include "mcp/types.h"

namespace vostrel::mcp {

// A tool of a field table: args is an object that passed the table's schema; a field that is
// optional and absent is not in it. An error becomes a tool result marked as an error holding
// the error's text.
using FieldToolHandler =
    std::function<Result<CallResult>(const Context& ctx, const json::Json& args)>;
// A tool with a raw schema: gets the call's arguments as JSON text, unchecked (empty when the
// call has none).
using RawToolHandler = std::function<CallResult(const Context& ctx, std::string_view args)>;

struct ServerConfig {
  Implementation implementation{.name = "vostrel", .version = "0.1.0"};
  std::string instructions{};
  // Tools per tools/list page (zero: all on one page).
  size_t page_size = 0;
};

class Server {
 public:
  explicit Server(ServerConfig config);

  // Registers a tool whose schema comes from fields; calls are checked against it first. A
  // later tool of the same name replaces the earlier one.
  void AddTool(ToolInfo info, std::vector<Field> fields, FieldToolHandler handler);
  // Registers a tool with the schema in info.input_schema as it is ({"type":"object"} when
  // empty, or when it is not a JSON object).
  void AddRawTool(ToolInfo info, RawToolHandler handler);

  std::vector<ToolInfo> Tools() const;

  // Answers one request (initialize, ping, tools/list, tools/call); the reply's JSON text.
  // ctx ends the call when it ends.
  std::string Answer(const Context& ctx, const Message& request);
  // The version an initialize request gets.
  static std::string NegotiateVersion(const Message& initialize);

 private:
  struct Tool {
    ToolInfo info;
    std::shared_ptr<const json::Json> schema;
    FieldToolHandler field_handler;
    RawToolHandler raw_handler;
  };
  std::string Call(const Context& ctx, const Message& request);
  void Put(Tool tool);

  ServerConfig config_;
  mutable std::mutex mu_;
  std::vector<Tool> tools_;  // guarded by mu_; in registration order
};

}  // namespace vostrel::mcp
