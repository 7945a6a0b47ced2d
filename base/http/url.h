#pragma once
// URL helpers shared by the HTTP clients: parsing, redaction for error texts and escaping.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace vostrel::http {

struct URLParts {
  std::string scheme;  // lower case
  std::string host;    // as written, without brackets around an IPv6 address
  int port = 0;        // the explicit or default port
  std::string path;    // as written ("/" when none)
};

// The parts of an absolute URL of any scheme; a URL that does not parse is an error whose text is
// libcurl's description (the URL itself is not repeated).
Result<URLParts> ParseURL(std::string_view url);

// True for "localhost" and addresses in 127.0.0.0/8 and ::1.
bool IsLoopbackHost(std::string_view host);

// Whether a credential may be sent to this URL: https anywhere, plain http only to a loopback
// host (a local test or development server); false for a URL that does not parse.
bool SafeForSecrets(std::string_view url);

// The URL without user information, query and fragment, for error texts and logs.
std::string RedactURL(std::string_view url);

// One path segment: letters, digits and - _ . ~ $ & + = : @ stay, every other byte (a slash
// included) becomes %XX.
std::string EscapeSegment(std::string_view s);

// A query value: letters, digits and - _ . ~ stay, a space becomes "+", every other byte %XX.
std::string EscapeQuery(std::string_view s);

}  // namespace vostrel::http
