// JSON-RPC messages from either side: what the client reads from a server and what the server
// reads from a client. A message that parses answers without failing, and tool listings and
// results that read pass through their own forms again.
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>

#include "base/context.h"
#include "mcp/jsonrpc.h"
#include "mcp/server.h"
#include "mcp/wire.h"

namespace {

vostrel::mcp::Server& TheServer() {
  static vostrel::mcp::Server* server = [] {
    auto* s = new vostrel::mcp::Server({.page_size = 1});
    s->AddTool({.name = "echo"},
               {{.name = "text", .type = vostrel::mcp::FieldType::kString},
                {.name = "n", .type = vostrel::mcp::FieldType::kUnsigned, .optional = true}},
               [](const vostrel::Context&,
                  const vostrel::json::Json&) -> vostrel::Result<vostrel::mcp::CallResult> {
                 return vostrel::mcp::CallResult::Text("ok");
               });
    s->AddRawTool({.name = "raw"}, [](const vostrel::Context&, std::string_view args) {
      return vostrel::mcp::CallResult::Text(std::string(args));
    });
    return s;
  }();
  return *server;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto m = vostrel::mcp::ParseMessage(text);
  if (!m) return 0;
  if (m->IsRequest()) {
    std::string answer = TheServer().Answer(vostrel::Context::Background(), *m);
    auto back = vostrel::mcp::ParseMessage(answer);
    if (!back || back->id != m->id) std::abort();
  }
  if (m->result && m->result->is_object()) {
    if (auto r = vostrel::mcp::CallResultFromJson(*m->result)) {
      auto again = vostrel::mcp::CallResultFromJson(
          vostrel::json::Parse(vostrel::json::Dump(vostrel::mcp::CallResultJson(*r))).value());
      if (!again || again->content.size() != r->content.size()) std::abort();
    }
    if (auto t = vostrel::mcp::ToolFromJson(*m->result)) (void)vostrel::mcp::ToolJson(*t);
  }
  return 0;
}
