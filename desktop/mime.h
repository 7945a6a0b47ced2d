#pragma once
// The MIME type of a file the user attaches, from its name and content.
//
// The order is fixed so that the answer depends on the machine as little as possible: first a
// small built-in table of the common extensions (every machine answers alike for those), then
// the system's table of types by extension (/etc/mime.types from Debian's media-types), then the
// WHATWG MIME sniffing rules on the first 512 bytes, as our own table, and last
// "application/octet-stream". Extensions are matched without regard to ASCII case.

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>

namespace vostrel::desktop {

// The type for a file at `path` with this content.
std::string mimeOf(std::string_view path, std::span<const uint8_t> content);

// The extension of `path`: from its last dot after its last slash, the dot included; empty
// when there is no such dot.
std::string_view ExtensionOf(std::string_view path);

// Reads a types-by-extension table in the mime.types form ("type ext ext ...", "#" comments):
// lower-case extension with its dot -> type. An extension listed twice keeps its first type.
std::map<std::string, std::string, std::less<>> ParseMimeTypes(std::string_view text);

// The type the WHATWG rules for an unknown type give for the start of a resource (only its first
// 512 bytes are looked at); empty for no bytes. Text types carry their character set.
std::string SniffContentType(std::span<const uint8_t> content);

}  // namespace vostrel::desktop
