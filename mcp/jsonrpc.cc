/*
 * Turns JSON-RPC text into a Message and builds the texts of requests, notifications, results and
 * errors. ParseMessage checks the envelope first, then lets the presence of method, id, result and
 * error decide the kind. It keeps the id as JSON text; the writers that take an id pass it through
 * IdValue, so an answer carries the id in the form it came in, the string "7" apart from the
 * number 7.
 */
#include "mcp/jsonrpc.h"

#include <nlohmann/json.hpp>

#include "base/format.h"

namespace vostrel::mcp {

using json::Json;

namespace {

// The sentinel is wrapped, so callers can test for ErrBadMessage whatever the reason.
Error Bad(std::string_view why) { return Wrap(ErrBadMessage, "%w: %s", why); }

Json IdValue(std::string_view id) {
  if (id.empty()) return nullptr;
  auto v = json::Parse(id);
  return v ? *v : Json(nullptr);
}

}  // namespace

Result<Message> ParseMessage(std::string_view text) {
  auto parsed = json::Parse(text);
  if (!parsed) return Wrap(ErrBadMessage, "%w: %w", parsed.error());
  const Json& v = *parsed;
  if (!v.is_object()) return Bad(v.is_array() ? "batches are not accepted" : "not an object");
  auto jv = v.find("jsonrpc");
  if (jv == v.end() || !jv->is_string() || jv->get<std::string>() != "2.0") {
    return Bad("jsonrpc is not \"2.0\"");
  }
  Message m;
  auto id = v.find("id");
  bool has_id = id != v.end();
  if (has_id) {
    // An id that is present but null is refused here too, rather than read as a notification; so
    // is 1.5.
    if (!id->is_string() && !id->is_number_integer() && !id->is_number_unsigned()) {
      return Bad("id is neither a string nor an integer");
    }
    m.id = json::Dump(*id);
  }
  auto method = v.find("method");
  // The method is looked at first: a message with both a method and a result counts as a request
  // or notification.
  if (method != v.end()) {
    if (!method->is_string()) return Bad("method is not a string");
    m.method = method->get<std::string>();
    m.kind = has_id ? Message::Kind::kRequest : Message::Kind::kNotification;
    auto params = v.find("params");
    // Null params are treated as absent, so m.params stays a null pointer.
    if (params != v.end() && !params->is_null()) {
      if (!params->is_object() && !params->is_array()) return Bad("params is not structured");
      m.params = std::make_shared<const Json>(*params);
    }
    return m;
  }
  if (!has_id) return Bad("neither a method nor an id");
  auto result = v.find("result");
  auto error = v.find("error");
  // A result of null is still a result, since only its presence counts.
  if (result != v.end() && error == v.end()) {
    m.kind = Message::Kind::kResponse;
    m.result = std::make_shared<const Json>(*result);
    return m;
  }
  if (error != v.end() && result == v.end() && error->is_object()) {
    m.kind = Message::Kind::kError;
    auto code = error->find("code");
    auto msg = error->find("message");
    if (code == error->end() || !code->is_number_integer()) return Bad("error without a code");
    m.error.code = code->get<int>();
    if (msg != error->end() && msg->is_string()) m.error.message = msg->get<std::string>();
    return m;
  }
  return Bad("a response needs exactly one of result and error");
}

std::string RequestText(std::string_view id, std::string_view method, const Json& params) {
  Json m = {{"jsonrpc", "2.0"}, {"id", IdValue(id)}, {"method", method}};
  if (!params.is_null()) m["params"] = params;
  return json::Dump(m);
}

std::string NotificationText(std::string_view method, const Json& params) {
  Json m = {{"jsonrpc", "2.0"}, {"method", method}};
  if (!params.is_null()) m["params"] = params;
  return json::Dump(m);
}

std::string ResultText(std::string_view id, const Json& result) {
  return json::Dump(Json{{"jsonrpc", "2.0"}, {"id", IdValue(id)}, {"result", result}});
}

// Same envelope, but the members of result stay in the order they were put in.
std::string ResultText(std::string_view id, const json::OrderedJson& result) {
  json::OrderedJson m = {{"jsonrpc", "2.0"}, {"id", IdValue(id)}, {"result", result}};
  return json::Dump(m);
}

std::string ErrorText(std::string_view id, int code, std::string_view message) {
  return json::Dump(Json{
      {"jsonrpc", "2.0"}, {"id", IdValue(id)}, {"error", {{"code", code}, {"message", message}}}});
}

}  // namespace vostrel::mcp
