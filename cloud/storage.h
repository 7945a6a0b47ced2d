#pragma once
// Uploads straight to the platform's object storage through presigned URLs. The URL itself
// carries the permission: no token, Accept or User-Agent goes with it, it is used only over http
// or https, and neither it nor its query appears in an error text (signature material that the
// storage echoes in a refusal is blanked out as well).

#include <cstdint>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/http/http.h"
#include "base/result.h"

namespace vostrel::cloud {

// How much of a storage refusal's body is read and quoted.
inline constexpr size_t kMaxStorageErrorBody = 2048;

inline const Error ErrPresignedURL =
    Error::Sentinel("cloud: presigned URL is not an http or https URL");

// A refusal from storage (status 300 or more), found with As<storeError>.
struct storeError {
  int status = 0;
  std::string body;  // at most kMaxStorageErrorBody bytes, trimmed, signature material redacted

  // "storage returned %d: %s".
  std::string Text() const;
  vostrel::Error ToError() const;
};

struct PresignedPut {
  std::string_view url;           // as the platform returned it
  http::FileBody body;            // the bytes, their declared length and progress
  std::string content_type = "";  // sent when not empty
  Duration timeout{};             // the whole upload's time-out; zero: none
};

// PUTs a file range to a presigned URL. A reply below 300 is returned with its headers (its body
// is not read); 300 or more is a storeError; a request that got no reply fails as the HTTP routine
// reports it.
Result<http::Response> PutPresigned(const Context& ctx, const PresignedPut& put);

// The storage's refusal text with signature material blanked: the values of the presigned URL's
// query and the contents of the elements in which storage services echo a signature, a string to
// sign or an access key (an element cut off by the length limit is blanked to the end).
std::string RedactStorageText(std::string_view text, std::string_view url);

}  // namespace vostrel::cloud
