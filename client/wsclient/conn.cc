// Dial: the URL checks, then the plain or TLS connection. No Beast here.
#include "client/wsclient/conn.h"

#include <cctype>
#include <cstdint>
#include <exception>

#include "base/format.h"
#include "client/wsclient/conn_internal.h"

namespace vostrel::wsclient::internal {
namespace {

// The cast to unsigned char matters: std::tolower is undefined for negative values other than EOF,
// which a plain char can hold.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

Result<ParsedURL> ParseURL(std::string_view url) {
  ParsedURL u;
  size_t sep = url.find("://");
  if (sep == std::string_view::npos) return Errorf("malformed URL %q", url);
  std::string scheme = Lower(url.substr(0, sep));
  if (scheme == "ws") {
    u.port = "80";
  } else if (scheme == "wss") {
    u.tls = true;
    u.port = "443";
  } else {
    return Errorf("unsupported URL scheme %q", scheme);
  }
  std::string_view rest = url.substr(sep + 3);
  size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  std::string_view tail = end == std::string_view::npos ? "" : rest.substr(end);
  // Looks at the authority only, so an @ in the path or query is accepted.
  if (authority.find('@') != std::string_view::npos) {
    return Error("URL with user information is not supported");
  }
  std::string_view host = authority;
  std::string_view port;
  // Brackets keep an IPv6 address's colons apart from the port's: "[::1]:8080" gives host "::1"
  // and port "8080".
  if (!authority.empty() && authority.front() == '[') {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return Errorf("malformed host in URL %q", url);
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return Errorf("malformed host in URL %q", url);
      port = after.substr(1);
    }
  } else if (size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (host.empty()) return Errorf("missing host in URL %q", url);
  if (!port.empty()) {
    uint32_t n = 0;
    for (char c : port) {
      // Testing n before it grows keeps it from overflowing: at most 65535 * 10 + 9 is reached,
      // and the check after the loop catches the last digit.
      if (c < '0' || c > '9' || n > 65535) return Errorf("invalid port %q in URL", port);
      n = n * 10 + static_cast<uint32_t>(c - '0');
    }
    if (n == 0 || n > 65535) return Errorf("invalid port %q in URL", port);
    u.port = std::string(port);
  }
  u.host = std::string(host);
  u.authority = std::string(authority);
  if (size_t hash = tail.find('#'); hash != std::string_view::npos) tail = tail.substr(0, hash);
  // The request target must start with a slash: "?a=1" becomes "/?a=1", and an empty tail becomes
  // "/".
  u.target = tail.empty() || tail.front() != '/' ? "/" + std::string(tail) : std::string(tail);
  return u;
}

// Exceptions derived from std::exception become error results here. The http settings matter only
// for wss.
Result<std::shared_ptr<Conn>> Dial(const Context& ctx, std::string_view url, const HTTPClient* http,
                                   const Headers& headers, std::string* response_status) {
  try {
    auto u = ParseURL(url);
    if (!u) return u.error();
    if (!u->tls) return DialPlain(ctx, *u, headers, response_status);
    return DialTls(ctx, *u, http, headers, response_status);
  } catch (const std::exception& e) {
    return Error(e.what());
  }
}

}  // namespace vostrel::wsclient::internal
