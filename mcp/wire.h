#pragma once
// Tools and tool results to and from their JSON forms (shared by the client and the server).

#include "base/json.h"
#include "base/result.h"
#include "mcp/types.h"

namespace vostrel::mcp {

json::OrderedJson ToolJson(const ToolInfo& tool);
Result<ToolInfo> ToolFromJson(const json::Json& v);

json::OrderedJson CallResultJson(const CallResult& r);
Result<CallResult> CallResultFromJson(const json::Json& v);

}  // namespace vostrel::mcp
