/*
 * Builds text and image results, checks versions against the shared list and flattens a result to
 * plain text.
 */
#include "mcp/types.h"

namespace vostrel::mcp {

bool SupportedVersion(std::string_view version) {
  for (auto v : kProtocolVersions) {
    if (v == version) return true;
  }
  return false;
}

Content Content::Text(std::string text) { return Content{.type = "text", .text = std::move(text)}; }

Content Content::Image(std::string base64_data, std::string mime_type) {
  return Content{
      .type = "image", .data = std::move(base64_data), .mime_type = std::move(mime_type)};
}

CallResult CallResult::Text(std::string text, bool is_error) {
  return CallResult{.content = {Content::Text(std::move(text))}, .is_error = is_error};
}

std::string CallResult::JoinedText() const {
  std::string out;
  for (const auto& c : content) {
    if (c.type != "text") continue;
    // The separator depends on text gathered so far: items "" and "a" give "a", while "a" and ""
    // give "a" with a line feed after it.
    if (!out.empty()) out += '\n';
    out += c.text;
  }
  return out;
}

}  // namespace vostrel::mcp
