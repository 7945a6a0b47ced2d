/*
 * Maps tools and call results to JSON objects and back. Writing leaves out optional parts that are
 * unset and always supplies an object schema; reading goes through json::Reader, whose gathered
 * error is checked before the values are used. A hint of the wrong type is dropped, while a tool
 * with no name is refused.
 */
#include "mcp/wire.h"

#include <nlohmann/json.hpp>

#include "base/format.h"
#include "mcp/jsonrpc.h"

namespace vostrel::mcp {

using json::Json;
using json::OrderedJson;

OrderedJson ToolJson(const ToolInfo& tool) {
  OrderedJson t = {{"name", tool.name}};
  if (!tool.title.empty()) t["title"] = tool.title;
  if (!tool.description.empty()) t["description"] = tool.description;
  // Read again in order: a schema's properties are listed as the tool gave them.
  OrderedJson schema = OrderedJson::object();
  // json::Parse decides whether the text is accepted; the second parse only recovers key order,
  // with exceptions turned off. Empty, malformed or non-object text ends as {"type":"object"}.
  if (json::Parse(tool.input_schema)) {
    schema = OrderedJson::parse(tool.input_schema, nullptr, false);
  }
  if (!schema.is_object()) schema = OrderedJson{{"type", "object"}};
  t["inputSchema"] = std::move(schema);
  const Annotations& a = tool.annotations;
  // Without this test a tool with no annotations would carry an empty record; present keeps one
  // that was received empty, so it survives a round trip.
  if (a.present || !a.title.empty() || a.read_only_hint || a.destructive_hint ||
      a.idempotent_hint || a.open_world_hint) {
    OrderedJson an = OrderedJson::object();
    if (!a.title.empty()) an["title"] = a.title;
    if (a.read_only_hint) an["readOnlyHint"] = *a.read_only_hint;
    if (a.destructive_hint) an["destructiveHint"] = *a.destructive_hint;
    if (a.idempotent_hint) an["idempotentHint"] = *a.idempotent_hint;
    if (a.open_world_hint) an["openWorldHint"] = *a.open_world_hint;
    t["annotations"] = std::move(an);
  }
  return t;
}

namespace {

// A missing or non-boolean hint is unset, not false: "readOnlyHint": "yes" gives nullopt, and
// ToolJson then leaves the key out.
std::optional<bool> Hint(const Json& an, const char* key) {
  auto it = an.find(key);
  if (it == an.end() || !it->is_boolean()) return std::nullopt;
  return it->get<bool>();
}

}  // namespace

Result<ToolInfo> ToolFromJson(const Json& v) {
  json::Reader r(v);
  ToolInfo t;
  t.name = r.String("name");
  t.title = r.String("title");
  t.description = r.String("description");
  const Json& schema = r.Raw("inputSchema");
  const Json& an = r.Raw("annotations");
  VOSTREL_RETURN_IF_ERROR(r.Err());
  if (t.name.empty()) return Wrap(ErrBadMessage, "%w: a tool without a name");
  t.input_schema = schema.is_object() ? json::Dump(schema) : R"({"type":"object"})";
  if (an.is_object()) {
    json::Reader ar(an);
    t.annotations.present = true;
    t.annotations.title = ar.String("title");
    t.annotations.read_only_hint = Hint(an, "readOnlyHint");
    t.annotations.destructive_hint = Hint(an, "destructiveHint");
    t.annotations.idempotent_hint = Hint(an, "idempotentHint");
    t.annotations.open_world_hint = Hint(an, "openWorldHint");
  }
  return t;
}

OrderedJson CallResultJson(const CallResult& r) {
  OrderedJson content = OrderedJson::array();
  for (const auto& c : r.content) {
    // Any type other than "image" is written as text, with its data and MIME type left out.
    if (c.type == "image") {
      content.push_back({{"type", "image"}, {"data", c.data}, {"mimeType", c.mime_type}});
    } else {
      content.push_back({{"type", "text"}, {"text", c.text}});
    }
  }
  OrderedJson out = {{"content", std::move(content)}};
  if (r.is_error) out["isError"] = true;
  return out;
}

Result<CallResult> CallResultFromJson(const Json& v) {
  json::Reader r(v);
  CallResult out;
  out.is_error = r.Bool("isError");
  auto items = r.Array("content");
  VOSTREL_RETURN_IF_ERROR(r.Err());
  for (const auto& item : items) {
    json::Reader ir(item);
    Content c;
    // The type is kept as received, with no check against the known ones, so JoinedText can skip
    // items it does not know.
    c.type = ir.String("type");
    c.text = ir.String("text");
    c.data = ir.String("data");
    c.mime_type = ir.String("mimeType");
    VOSTREL_RETURN_IF_ERROR(ir.Err());
    out.content.push_back(std::move(c));
  }
  return out;
}

}  // namespace vostrel::mcp
