#pragma once
// What the MCP client and server share: protocol versions, implementation records, tools and
// tool results.

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vostrel::mcp {

// The protocol versions spoken, newest first. A peer asking for one of them gets it echoed.
inline constexpr std::array<std::string_view, 3> kProtocolVersions = {"2025-11-25", "2025-06-18",
                                                                      "2025-03-26"};
bool SupportedVersion(std::string_view version);

struct Implementation {
  std::string name{};
  std::string version{};
};

// Behaviour hints of a tool; unset hints are left out.
struct Annotations {
  std::string title{};
  std::optional<bool> read_only_hint{};
  std::optional<bool> destructive_hint{};
  std::optional<bool> idempotent_hint{};
  std::optional<bool> open_world_hint{};
  bool present = false;  // an annotations record is sent even with no hint set
};

struct ToolInfo {
  std::string name{};
  std::string title{};
  std::string description{};
  std::string input_schema{};  // JSON text of an object schema
  Annotations annotations{};
};

// One content item of a tool result: text, or an image as base64 data with its MIME type.
struct Content {
  std::string type = "text";
  std::string text{};
  std::string data{};
  std::string mime_type{};

  static Content Text(std::string text);
  static Content Image(std::string base64_data, std::string mime_type);
  bool operator==(const Content&) const = default;
};

struct CallResult {
  std::vector<Content> content{};
  bool is_error = false;

  static CallResult Text(std::string text, bool is_error = false);
  // The text items joined by line feeds.
  std::string JoinedText() const;
};

}  // namespace vostrel::mcp
