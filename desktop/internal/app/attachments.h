#pragma once
// The naming rules of attachments, shared by the sending and the downloading side.
#include <string>
#include <string_view>

#include "client/payload/payload.h"

namespace vostrel::app {

// The record kind of a MIME type: image, video, voice note (any audio) or file.
payload::Attachment::Kind protoKind(std::string_view mime);

// A file name that is safe to use as the last part of a path: without control characters (NUL
// among them), trimmed, without any folder part ("/" or "\"), without leading dots, at most 255
// bytes cut on a character boundary; "attachment" when nothing is left.
std::string sanitizeFilename(std::string_view name);

// The most bytes a download of a sealed attachment of `size_bytes` plaintext bytes accepts: the
// recorded size plus 4,096 bytes, never more than `cap` and never overflowing.
int64_t downloadLimit(uint64_t size_bytes, int64_t cap);

}  // namespace vostrel::app
