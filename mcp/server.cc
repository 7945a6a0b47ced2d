/*
 * Keeps a list of tools and answers MCP requests with finished JSON-RPC texts. Answer picks the
 * reply by method and passes tools/call to Call, which finds the tool, checks the arguments of
 * field tools and runs the handler. The tool list is shared under mu_; readers copy what they need
 * and let go of the lock, so a slow handler does not hold up other requests. A request that cannot
 * be routed becomes a JSON-RPC error, while refused arguments and failed field handlers become
 * results with the error flag set.
 */
#include "mcp/server.h"

#include <nlohmann/json.hpp>

#include "base/format.h"
#include "mcp/wire.h"

namespace vostrel::mcp {

using json::Json;

Server::Server(ServerConfig config) : config_(std::move(config)) {}

void Server::Put(Tool tool) {
  std::lock_guard l(mu_);
  for (auto& t : tools_) {
    if (t.info.name == tool.info.name) {
      // Replaced in place, so a tool added again keeps its position in the listing.
      t = std::move(tool);
      return;
    }
  }
  tools_.push_back(std::move(tool));
}

void Server::AddTool(ToolInfo info, std::vector<Field> fields, FieldToolHandler handler) {
  auto schema = SchemaFor(fields);
  info.input_schema = json::Dump(schema);
  // Parsed once here so that Call can validate without reading the text for each call.
  auto parsed = json::Parse(info.input_schema);
  Put(Tool{.info = std::move(info),
           .schema = std::make_shared<const Json>(parsed ? *parsed : Json::object()),
           .field_handler = std::move(handler),
           .raw_handler = nullptr});
}

void Server::AddRawTool(ToolInfo info, RawToolHandler handler) {
  auto parsed = json::Parse(info.input_schema);
  // Schema text that is not a JSON object gives way to one that takes any object. Call does not
  // check raw arguments against it.
  if (!parsed || !parsed->is_object()) info.input_schema = R"({"type":"object"})";
  Put(Tool{.info = std::move(info),
           .schema = nullptr,
           .field_handler = nullptr,
           .raw_handler = std::move(handler)});
}

std::vector<ToolInfo> Server::Tools() const {
  std::lock_guard l(mu_);
  std::vector<ToolInfo> out;
  for (const auto& t : tools_) out.push_back(t.info);
  return out;
}

std::string Server::NegotiateVersion(const Message& initialize) {
  if (initialize.params && initialize.params->is_object()) {
    auto v = initialize.params->find("protocolVersion");
    if (v != initialize.params->end() && v->is_string() &&
        SupportedVersion(v->get<std::string>())) {
      return v->get<std::string>();
    }
  }
  // An absent or unsupported version is not an error: the client is offered the first one in the
  // list.
  return std::string(kProtocolVersions[0]);
}

std::string Server::Answer(const Context& ctx, const Message& req) {
  if (req.method == "initialize") {
    json::OrderedJson result = {
        {"protocolVersion", NegotiateVersion(req)},
        {"capabilities", {{"tools", {{"listChanged", false}}}}},
        {"serverInfo",
         {{"name", config_.implementation.name}, {"version", config_.implementation.version}}}};
    if (!config_.instructions.empty()) result["instructions"] = config_.instructions;
    return ResultText(req.id, result);
  }
  if (req.method == "ping") return ResultText(req.id, Json::object());
  if (req.method == "tools/list") {
    std::vector<ToolInfo> tools = Tools();
    size_t start = 0;
    if (req.params && req.params->is_object()) {
      auto c = req.params->find("cursor");
      if (c != req.params->end() && c->is_string()) {
        const std::string& cursor = c->get_ref<const std::string&>();
        char* end = nullptr;
        unsigned long long n = std::strtoull(cursor.c_str(), &end, 10);
        // The cursor is the index of the next tool. strtoull reads an empty string as 0 without
        // complaint, hence the separate test; an index equal to the size passes and gives an empty
        // page.
        if (cursor.empty() || *end != '\0' || n > tools.size()) {
          return ErrorText(req.id, kInvalidParams, "invalid cursor");
        }
        start = static_cast<size_t>(n);
      }
    }
    size_t end =
        config_.page_size ? std::min(tools.size(), start + config_.page_size) : tools.size();
    json::OrderedJson list = json::OrderedJson::array();
    for (size_t i = start; i < end; ++i) list.push_back(ToolJson(tools[i]));
    json::OrderedJson result = {{"tools", std::move(list)}};
    // With 4 tools and a page size of 2, the first page carries "2" and the second, ending at 4,
    // carries none.
    if (end < tools.size()) result["nextCursor"] = std::to_string(end);
    return ResultText(req.id, result);
  }
  if (req.method == "tools/call") return Call(ctx, req);
  return ErrorText(req.id, kMethodNotFound, Sprintf("method %q not found", req.method));
}

std::string Server::Call(const Context& ctx, const Message& req) {
  if (!req.params || !req.params->is_object()) {
    return ErrorText(req.id, kInvalidParams, "tools/call needs params");
  }
  const Json& params = *req.params;
  auto name_it = params.find("name");
  if (name_it == params.end() || !name_it->is_string()) {
    return ErrorText(req.id, kInvalidParams, "tools/call needs a tool name");
  }
  std::string name = name_it->get<std::string>();
  // A copy, so the handler stays valid if Put replaces the tool during the call.
  std::optional<Tool> tool;
  {
    std::lock_guard l(mu_);
    for (const auto& t : tools_) {
      if (t.info.name == name) tool = t;
    }
  }
  if (!tool) return ErrorText(req.id, kInvalidParams, Sprintf("unknown tool %q", name));
  auto args_it = params.find("arguments");
  // Null arguments count as absent: a raw handler gets an empty text for them, a field handler an
  // empty object.
  bool has_args = args_it != params.end() && !args_it->is_null();
  CallResult result;
  if (tool->raw_handler) {
    result = tool->raw_handler(ctx, has_args ? json::Dump(*args_it) : std::string());
  } else {
    Json args = has_args ? *args_it : Json::object();
    if (auto valid = Validate(*tool->schema, args); !valid) {
      // The validator's own words, without our sentinel's prefix.
      const Error& e = valid.error();
      std::string text = e.Text();
      std::string prefix = ErrInvalidArguments.Text() + ": ";
      if (text.starts_with(prefix)) text = text.substr(prefix.size());
      result = CallResult::Text("validating \"arguments\": " + text, true);
    } else {
      auto r = tool->field_handler(ctx, args);
      result = r ? std::move(r).value() : CallResult::Text(r.error().Text(), true);
    }
  }
  // Looked at after the handler has returned, so a result that came too late for a cancelled
  // request is dropped.
  if (ctx.Done()) return ErrorText(req.id, kRequestCancelled, "request cancelled");
  return ResultText(req.id, CallResultJson(result));
}

}  // namespace vostrel::mcp
