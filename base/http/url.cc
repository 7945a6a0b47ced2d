/*
 * Takes URLs apart and strips them with libcurl's URL parser, and escapes path segments and query
 * values byte by byte without it. SafeForSecrets builds on ParseURL, whose lower-case scheme and
 * bracketless host are the forms that it and IsLoopbackHost compare. RedactURL parses separately,
 * because it must still give a text for a URL that libcurl refuses. Nothing is shared between
 * calls: each parse makes and frees its own handle.
 */
#include "base/http/url.h"

#include <curl/curl.h>

#include <cctype>
#include <memory>

#include "base/format.h"

namespace vostrel::http {

namespace {

// Owns one libcurl handle. h is null when the allocation failed, so it is checked before use; a
// copy would free the handle twice.
struct UrlHandle {
  CURLU* h = curl_url();
  ~UrlHandle() {
    if (h) curl_url_cleanup(h);
  }
};

// Returns empty both for an absent part and for a failed read. The text belongs to libcurl, so it
// is copied before curl_free.
std::string Part(CURLU* h, CURLUPart part, unsigned flags = 0) {
  char* s = nullptr;
  std::string out;
  if (curl_url_get(h, part, &s, flags) == CURLUE_OK && s) out = s;
  curl_free(s);
  return out;
}

std::string Lower(std::string s) {
  // The cast to unsigned char is needed because tolower is undefined for negative values other
  // than EOF.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

constexpr char kHex[] = "0123456789ABCDEF";

void PutEscaped(std::string& out, unsigned char c) {
  out.push_back('%');
  out.push_back(kHex[c >> 4]);
  out.push_back(kHex[c & 15]);
}

bool Unreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~';
}

}  // namespace

Result<URLParts> ParseURL(std::string_view url) {
  UrlHandle u;
  if (!u.h) return Error("curl: out of memory");
  std::string text(url);
  // The flag admits schemes that libcurl cannot transfer. A missing scheme is still an error, as
  // no flag asks for a guess.
  CURLUcode rc = curl_url_set(u.h, CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) return Error(curl_url_strerror(rc));
  URLParts out;
  out.scheme = Lower(Part(u.h, CURLUPART_SCHEME));
  out.host = Part(u.h, CURLUPART_HOST);
  if (out.host.size() >= 2 && out.host.front() == '[' && out.host.back() == ']') {
    out.host = out.host.substr(1, out.host.size() - 2);
  }
  // Without an explicit port, libcurl supplies the one of a scheme it knows, such as 443 for
  // https; otherwise the text is empty and the port becomes 0.
  std::string port = Part(u.h, CURLUPART_PORT, CURLU_DEFAULT_PORT);
  out.port = port.empty() ? 0 : std::atoi(port.c_str());
  out.path = Part(u.h, CURLUPART_PATH);
  if (out.path.empty()) out.path = "/";
  return out;
}

bool SafeForSecrets(std::string_view url) {
  auto parts = ParseURL(url);
  if (!parts) return false;
  if (parts->scheme == "https") return true;
  return parts->scheme == "http" && IsLoopbackHost(parts->host);
}

bool IsLoopbackHost(std::string_view host) {
  std::string h = Lower(std::string(host));
  if (h == "localhost" || h == "::1" || h == "0:0:0:0:0:0:0:1") return true;
  // 127.x.y.z written as four decimal numbers.
  if (h.rfind("127.", 0) != 0) return false;
  int parts = 0;
  size_t i = 0;
  while (i <= h.size()) {
    size_t dot = h.find('.', i);
    if (dot == std::string::npos) dot = h.size();
    std::string_view n(h.data() + i, dot - i);
    // At most three digits keep v at 999 or below, so it cannot overflow before the check against
    // 255.
    if (n.empty() || n.size() > 3) return false;
    int v = 0;
    for (char c : n) {
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    if (v > 255) return false;
    ++parts;
    i = dot + 1;
  }
  return parts == 4;
}

std::string RedactURL(std::string_view url) {
  UrlHandle u;
  std::string text(url);
  std::string out;
  if (u.h &&
      curl_url_set(u.h, CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
    // Setting a part to null removes it from the handle.
    curl_url_set(u.h, CURLUPART_USER, nullptr, 0);
    curl_url_set(u.h, CURLUPART_PASSWORD, nullptr, 0);
    curl_url_set(u.h, CURLUPART_QUERY, nullptr, 0);
    curl_url_set(u.h, CURLUPART_FRAGMENT, nullptr, 0);
    out = Part(u.h, CURLUPART_URL);
  }
  if (out.empty()) {
    out = text.substr(0, text.find_first_of("?#"));
    size_t at = out.find('@');
    size_t scheme_end = out.find("://");
    if (at != std::string::npos && scheme_end != std::string::npos && at > scheme_end) {
      out = out.substr(0, scheme_end + 3) + out.substr(at + 1);
    }
  }
  return out;
}

std::string EscapeSegment(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    bool keep =
        Unreserved(c) || c == '$' || c == '&' || c == '+' || c == '=' || c == ':' || c == '@';
    if (keep) {
      out.push_back(ch);
    } else {
      PutEscaped(out, c);
    }
  }
  return out;
}

std::string EscapeQuery(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (Unreserved(c)) {
      out.push_back(ch);
    } else if (c == ' ') {
      // A space takes the plus sign, so a literal plus has to go out as %2B to stay distinct.
      out.push_back('+');
    } else {
      PutEscaped(out, c);
    }
  }
  return out;
}

}  // namespace vostrel::http
