// The document suite's tools in every conversation: each is passed through to the suite
// connector and acts for the person the conversation answers.

#include <set>

#include "base/json.h"
#include "bridge/internal/respond/responder.h"
#include "mcp/server.h"

namespace vostrel::bridge::respond {

namespace {

// How long the suite may take to list its tools when a session starts.
constexpr Duration kToolsTimeout = Seconds(20);

// The responder's own tools. A suite tool of the same name would stand in for one of them: the
// suite would be asked to approve, or to answer mail.
const std::set<std::string, std::less<>> kOwnTools = {
    "approve",   "list_mail",          "reply_to_mail", "use_computer",
    "join_call", "stop_computer_task", "leave_call",
};

// The suite's schema as it comes, or the plain object schema when it is empty or not a JSON
// object: one bad schema must not cost the session its tools.
std::string ObjectSchema(const std::string& schema) {
  static const std::string kPlain = R"({"type":"object"})";
  auto parsed = json::Parse(schema);
  if (!parsed || !parsed->is_object()) return kPlain;
  return schema;
}

}  // namespace

void Responder::addSuiteTools(const std::shared_ptr<mcp::Server>& server,
                              const std::shared_ptr<conversation>& c) {
  if (!opts_.Suite) return;
  auto [ctx, cancel] = WithTimeout(ctx_, kToolsTimeout);
  auto tools = opts_.Suite->Tools(ctx);
  cancel();
  if (!tools) {
    log_.Warn("documents unavailable for this session",
              {{"channel_id", c->channelID}, {"error", tools.error()}});
    return;
  }
  std::set<std::string, std::less<>> taken(kOwnTools);
  for (const auto& t : server->Tools()) taken.insert(t.name);
  std::weak_ptr<conversation> weak = c;
  for (const auto& t : *tools) {
    if (!taken.insert(t.Name).second) {
      log_.Warn("not offering a document tool named like one already there",
                {{"channel_id", c->channelID}, {"tool", t.Name}});
      continue;
    }
    mcp::ToolInfo info{.name = t.Name,
                       .description = t.Description,
                       .input_schema = ObjectSchema(t.InputSchema),
                       .annotations = {.read_only_hint = t.ReadOnly, .present = true}};
    server->AddRawTool(std::move(info),
                       [this, weak, name = t.Name, read_only = t.ReadOnly](
                           const Context& call_ctx, std::string_view args) -> mcp::CallResult {
                         auto conv = weak.lock();
                         if (!conv)
                           return mcp::CallResult::Text("This conversation has ended.", true);
                         std::string requester;
                         {
                           std::lock_guard lock(conv->mu);
                           // A mail's sender is whatever its From header says: nobody to act for.
                           if (conv->kind != Kind::kMail) requester = conv->requester;
                         }
                         if (!read_only) {
                           if (auto refusal = mayAct(call_ctx, conv, name, args)) {
                             return mcp::CallResult::Text(*refusal, true);
                           }
                         }
                         auto [text, is_error] = opts_.Suite->Call(call_ctx, requester, name, args);
                         return mcp::CallResult::Text(std::move(text), is_error);
                       });
  }
}

}  // namespace vostrel::bridge::respond
