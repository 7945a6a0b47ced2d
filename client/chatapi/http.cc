// The chat API's use of the shared HTTP routine: its error texts carry the "chatapi: " prefix.
#include "base/format.h"
#include "base/http/url.h"
#include "client/chatapi/internal.h"

namespace vostrel::chatapi::internal {

Result<> CheckHeaders(const http::HeaderList& headers) {
  if (auto r = http::CheckHeaders(headers); !r) return Wrap(r.error(), "chatapi: %w");
  return Ok();
}

Result<std::string> UrlScheme(std::string_view url) {
  auto parts = http::ParseURL(url);
  if (!parts) return Wrap(parts.error(), "chatapi: parse transfer address: %w");
  return std::move(parts->scheme);
}

}  // namespace vostrel::chatapi::internal
