/*
 * Uploads a file range by PUT to a presigned URL and turns a reply of 300 or more into a
 * storeError fit to be shown. PutPresigned checks the scheme, sends the request, trims a refusal
 * and hands it to RedactStorageText. That function blanks whole signed elements first and then the
 * values found in the URL's own query. No state is kept between calls, and the redaction works on
 * its own copy of the text.
 */
#include "cloud/storage.h"

#include <array>
#include <vector>

#include "base/format.h"
#include "base/http/url.h"
#include "base/text.h"

namespace vostrel::cloud {

namespace {

constexpr std::string_view kRedacted = "[redacted]";
constexpr size_t kMinSecretValue = 8;

// Elements in which S3-style storage echoes what it signed or the key that signed it.
constexpr std::array<std::string_view, 7> kSignedElements = {
    "SignatureProvided",     "StringToSign",   "StringToSignBytes", "CanonicalRequest",
    "CanonicalRequestBytes", "AWSAccessKeyId", "Signature",
};

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decoding of a query value ("+" is a space); a malformed escape stays as written.
std::string QueryUnescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && HexValue(s[i + 1]) >= 0 &&
               HexValue(s[i + 2]) >= 0) {
      out += static_cast<char>(HexValue(s[i + 1]) * 16 + HexValue(s[i + 2]));
      // Skips the two digits; the loop's own step passes the percent sign.
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

void ReplaceAll(std::string& text, std::string_view what) {
  // An empty search text matches at every position, so the loop below would keep inserting without
  // end.
  if (what.empty()) return;
  for (size_t at = text.find(what); at != std::string::npos;
       at = text.find(what, at + kRedacted.size())) {
    text.replace(at, what.size(), kRedacted);
  }
}

// Replaces what stands between the tags and keeps the tags. Without a closing tag, all text up to
// the end is replaced, because a cut-off element may still hold part of a secret.
void BlankElement(std::string& text, std::string_view name) {
  const std::string open = "<" + std::string(name) + ">";
  const std::string close = "</" + std::string(name) + ">";
  for (size_t at = text.find(open); at != std::string::npos; at = text.find(open, at)) {
    const size_t start = at + open.size();
    const size_t end = text.find(close, start);
    const size_t len = end == std::string::npos ? text.size() - start : end - start;
    text.replace(start, len, kRedacted);
    // Going on behind the inserted text makes sure that the loop advances.
    at = start + kRedacted.size();
  }
}

}  // namespace

std::string storeError::Text() const { return Sprintf("storage returned %d: %s", status, body); }

vostrel::Error storeError::ToError() const { return vostrel::Error::WithDetail(*this, Text()); }

std::string RedactStorageText(std::string_view text, std::string_view url) {
  std::string out(text);
  for (auto name : kSignedElements) BlankElement(out, name);
  size_t q = url.find('?');
  if (q != std::string_view::npos) {
    std::string_view query = url.substr(q + 1);
    // A fragment is not part of the query, so it must not become part of the last value.
    query = query.substr(0, query.find('#'));
    while (!query.empty()) {
      size_t amp = query.find('&');
      std::string_view pair = query.substr(0, amp);
      query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
      size_t eq = pair.find('=');
      if (eq == std::string_view::npos) continue;
      std::string_view value = pair.substr(eq + 1);
      // Short values (an expiry, an algorithm name) carry no secret and would blank too much.
      if (value.size() < kMinSecretValue) continue;
      ReplaceAll(out, value);
      std::string decoded = QueryUnescape(value);
      // Storage may echo a value as it stood in the URL or decoded, so both forms are searched
      // when they differ.
      if (decoded != value) ReplaceAll(out, decoded);
    }
  }
  return out;
}

Result<http::Response> PutPresigned(const Context& ctx, const PresignedPut& put) {
  auto parts = http::ParseURL(put.url);
  if (!parts) return parts.error();
  // Refused before a request exists, and with a fixed text, so the URL is not quoted.
  if (parts->scheme != "http" && parts->scheme != "https") return ErrPresignedURL;
  http::Request req{.method = "PUT", .url = std::string(put.url)};
  if (!put.content_type.empty()) req.headers.emplace_back("Content-Type", put.content_type);
  req.file_body = put.body;
  req.bare_headers = true;
  req.timeout = put.timeout;
  req.success_min = 100;
  req.success_max = 299;
  req.success_limit = 0;
  req.error_limit = static_cast<int64_t>(kMaxStorageErrorBody);
  auto resp = http::Perform(ctx, req);
  if (!resp) return resp.error();
  if (resp->status >= 300) {
    std::string body(text::TrimSpace(resp->body));
    return storeError{resp->status, RedactStorageText(body, put.url)}.ToError();
  }
  return std::move(*resp);
}

}  // namespace vostrel::cloud
