#pragma once
// Small functions that every producer of front-end records shares. Text that is not valid UTF-8
// is read byte by byte the way Go reads it: each byte that does not decode is one U+FFFD.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/internal/shell/records.h"

namespace vostrel::shell {

// The attachment kind of a MIME type: "image", "video", "voice_note" or "file". Surrounding
// white space, letter case and parameters after ";" do not matter.
std::string KindFor(std::string_view mime);

// "data:<mime>;base64,<standard padded base64>"; an empty type is "application/octet-stream".
std::string DataURL(std::string_view mime, std::span<const uint8_t> data);

// The text without surrounding white space; when that is longer than `limit` code points, its
// first `limit` followed by "…" (invalid bytes of the kept part become U+FFFD).
std::string Excerpt(std::string_view text, int64_t limit);

// UTF-16 code units of the text: 2 per code point above U+FFFF, 1 for every other code point
// and for every byte that does not decode.
int64_t UTF16Len(std::string_view text);

// Re-bases mentions measured on a text onto the part of it that starts `shift` code units later
// and is `length` code units long. Mentions that do not fit wholly inside, or are empty, are
// dropped; the order is kept. Empty when none is kept.
std::vector<Mention> ShiftMentions(const std::vector<Mention>& mentions, int64_t shift,
                                   int64_t length);

}  // namespace vostrel::shell
