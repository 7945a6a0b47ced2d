#pragma once
// Tool input schemas from field tables, and a validator for the part of JSON Schema those
// schemas (and simple hand-written ones) use: type, properties, required,
// additionalProperties false, minimum and maximum.

#include <string>
#include <vector>

#include "base/json.h"
#include "base/result.h"

namespace vostrel::mcp {

// Arguments that do not satisfy a tool's input schema.
inline const Error ErrInvalidArguments = Error::Sentinel("mcp: invalid arguments");

enum class FieldType {
  kString,
  kInteger,
  kUnsigned,  // an integer with minimum 0
  kBoolean,
};

// One field of a tool's input record.
struct Field {
  std::string name{};  // the JSON key
  FieldType type = FieldType::kString;
  std::string description{};
  bool optional = false;
};

// {"type":"object","properties":{...},"required":[...],"additionalProperties":false}, the
// properties in field order, every field that is not optional required.
json::OrderedJson SchemaFor(const std::vector<Field>& fields);

// Checks value against schema. The error (ErrInvalidArguments) reads "<path>: <what is wrong>",
// e.g. "missing properties: [\"channel_id\"]" or "/limit: minimum: got -1, want 0".
Result<> Validate(const json::Json& schema, const json::Json& value);

}  // namespace vostrel::mcp
