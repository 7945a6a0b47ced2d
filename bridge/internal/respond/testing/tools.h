#pragma once
// Calls a tool of an MCP server the way the endpoint does, without HTTP.

#include <nlohmann/json.hpp>
#include <ostream>
#include <string>

#include "base/context.h"
#include "base/json.h"
#include "mcp/jsonrpc.h"
#include "mcp/server.h"
#include "mcp/wire.h"

namespace vostrel::bridge::respond::testing {

// The tool's result; a protocol error comes back as an error result holding its JSON.
inline mcp::CallResult CallTool(mcp::Server& server, const Context& ctx, const std::string& name,
                                const std::string& args_json) {
  nlohmann::json req = {
      {"jsonrpc", "2.0"}, {"id", 1}, {"method", "tools/call"}, {"params", {{"name", name}}}};
  if (!args_json.empty()) req["params"]["arguments"] = nlohmann::json::parse(args_json);
  auto msg = mcp::ParseMessage(req.dump());
  if (!msg) return mcp::CallResult::Text(msg.error().Text(), true);
  const std::string answer = server.Answer(ctx, *msg);
  auto reply = nlohmann::json::parse(answer, nullptr, false);
  if (!reply.is_object() || !reply.contains("result")) return mcp::CallResult::Text(answer, true);
  auto r = mcp::CallResultFromJson(reply["result"]);
  if (!r) return mcp::CallResult::Text(answer, true);
  return *r;
}

// What a tool call answered: its text items joined, and whether it is an error.
struct Answered {
  std::string text;
  bool error = false;
  bool operator==(const Answered&) const = default;
  friend std::ostream& operator<<(std::ostream& os, const Answered& a) {
    return os << (a.error ? "error " : "") << '"' << a.text << '"';
  }
};

// Calls the tool with these arguments (a JSON object's text) in the background context.
inline Answered Ask(mcp::Server& server, const std::string& name,
                    const std::string& args_json = "{}") {
  const mcp::CallResult r = CallTool(server, Context::Background(), name, args_json);
  return {.text = r.JoinedText(), .error = r.is_error};
}

}  // namespace vostrel::bridge::respond::testing
