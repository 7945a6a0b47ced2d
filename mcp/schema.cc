/*
 * Builds tool input schemas from field tables and checks values against schemas. SchemaFor writes
 * closed object schemas; Validate starts Check at the root, and Check calls itself for each
 * property that has a subschema, adding the key to the path. The first failure ends the walk and
 * comes back through Invalid, wrapped in ErrInvalidArguments. Keywords that Check does not read
 * have no effect.
 */
#include "mcp/schema.h"

#include <nlohmann/json.hpp>

#include "base/format.h"

namespace vostrel::mcp {

using json::Json;

json::OrderedJson SchemaFor(const std::vector<Field>& fields) {
  json::OrderedJson props = json::OrderedJson::object();
  json::OrderedJson required = json::OrderedJson::array();
  for (const auto& f : fields) {
    json::OrderedJson p = json::OrderedJson::object();
    switch (f.type) {
      case FieldType::kString:
        p["type"] = "string";
        break;
      case FieldType::kInteger:
        p["type"] = "integer";
        break;
      case FieldType::kUnsigned:
        p["type"] = "integer";
        p["minimum"] = 0;
        break;
      case FieldType::kBoolean:
        p["type"] = "boolean";
        break;
    }
    if (!f.description.empty()) p["description"] = f.description;
    props[f.name] = std::move(p);
    if (!f.optional) required.push_back(f.name);
  }
  json::OrderedJson s = {{"type", "object"}, {"properties", std::move(props)}};
  // Left out when every field is optional, rather than written as an empty array.
  if (!required.empty()) s["required"] = std::move(required);
  s["additionalProperties"] = false;
  return s;
}

namespace {

bool HasType(const Json& v, std::string_view type) {
  if (type == "object") return v.is_object();
  if (type == "array") return v.is_array();
  if (type == "string") return v.is_string();
  if (type == "boolean") return v.is_boolean();
  if (type == "null") return v.is_null();
  if (type == "number") return v.is_number();
  if (type == "integer") {
    if (v.is_number_integer()) return true;
    if (!v.is_number_float()) return false;
    double d = v.get<double>();
    return d == static_cast<double>(static_cast<int64_t>(d));
  }
  return true;  // an unknown type name is not ours to refuse
}

std::string TypeName(const Json& v) {
  if (v.is_object()) return "object";
  if (v.is_array()) return "array";
  if (v.is_string()) return "string";
  if (v.is_boolean()) return "boolean";
  if (v.is_null()) return "null";
  // Asked before falling back to number, so 5 is reported as integer.
  if (HasType(v, "integer")) return "integer";
  return "number";
}

Error Invalid(std::string_view path, std::string_view what) {
  // At the root there is neither path nor colon, as in "missing properties: ..."; a nested value
  // gives "/a/b: ...".
  return Wrap(ErrInvalidArguments, "%w: %s%s", path.empty() ? "" : std::string(path) + ": ", what);
}

Result<> Check(const Json& schema, const Json& v, const std::string& path) {
  if (!schema.is_object()) return Ok();  // true, or a form this validator does not read
  if (auto t = schema.find("type"); t != schema.end()) {
    bool ok = false;
    std::string want;
    if (t->is_string()) {
      want = t->get<std::string>();
      ok = HasType(v, want);
    } else if (t->is_array()) {
      // One match is enough: ["string","null"] accepts both, and a number fails with want "string
      // or null".
      for (const auto& one : *t) {
        if (!one.is_string()) continue;
        if (!want.empty()) want += " or ";
        want += one.get<std::string>();
        ok = ok || HasType(v, one.get<std::string>());
      }
    } else {
      // A type that is neither a string nor an array sets no limit.
      ok = true;
    }
    if (!ok) return Invalid(path, Sprintf("type: got %s, want %s", TypeName(v), want));
  }
  if (v.is_number()) {
    // Both bounds are inclusive: with a minimum of 0, 0 passes and -1 fails.
    double d = v.get<double>();
    if (auto m = schema.find("minimum");
        m != schema.end() && m->is_number() && d < m->get<double>()) {
      return Invalid(path, Sprintf("minimum: got %s, want %s", json::Dump(v), json::Dump(*m)));
    }
    if (auto m = schema.find("maximum");
        m != schema.end() && m->is_number() && d > m->get<double>()) {
      return Invalid(path, Sprintf("maximum: got %s, want %s", json::Dump(v), json::Dump(*m)));
    }
  }
  // The rest concerns objects. Array elements are not looked at.
  if (!v.is_object()) return Ok();
  if (auto req = schema.find("required"); req != schema.end() && req->is_array()) {
    // Collects each missing name, so one error lists them together.
    Json missing = Json::array();
    for (const auto& name : *req) {
      if (name.is_string() && !v.contains(name.get<std::string>())) missing.push_back(name);
    }
    if (!missing.empty()) return Invalid(path, "missing properties: " + json::Dump(missing));
  }
  auto props = schema.find("properties");
  bool closed = false;
  if (auto ap = schema.find("additionalProperties"); ap != schema.end() && ap->is_boolean()) {
    // Only a literal false closes the object; a schema given here leaves it open.
    closed = !ap->get<bool>();
  }
  for (const auto& [key, value] : v.items()) {
    // Stays null for a key without an entry in properties; such a key is refused when the object
    // is closed and otherwise passes unchecked.
    const Json* sub = nullptr;
    if (props != schema.end() && props->is_object()) {
      if (auto it = props->find(key); it != props->end()) sub = &*it;
    }
    if (!sub) {
      if (closed) return Invalid(path, Sprintf("additional property %q not allowed", key));
      continue;
    }
    VOSTREL_RETURN_IF_ERROR(Check(*sub, value, path + "/" + key));
  }
  return Ok();
}

}  // namespace

Result<> Validate(const Json& schema, const Json& value) { return Check(schema, value, ""); }

}  // namespace vostrel::mcp
