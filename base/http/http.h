#pragma once
// The one HTTP routine of the program's clients: one request over libcurl, cancelled at once
// when the caller's context ends, with the reply's body kept up to a limit or handed to a
// streaming sink. Redirects are followed (http and https only); libcurl drops an Authorization
// header when a redirect leads to another host, port or scheme.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/result.h"

namespace vostrel::http {

// A reply body went on past the limit its caller set.
inline const Error ErrBodyTooLarge = Error::Sentinel("reply body too large");

// ErrBodyTooLarge naming the limit: "reply body too large (over <limit> bytes)".
Error BodyTooLarge(int64_t limit);

// The detail of a request that got no reply at all (refused connection, unknown host, broken
// TLS, the client's own time-out). Found with As<TransportError>; the context's end is not one.
struct TransportError {
  bool Timeout = false;  // the client gave up waiting
};

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// A request body streamed from an open file: `length` bytes read by position from `offset`,
// declared up front as the Content-Length. No more than `length` bytes are read; a file that ends
// sooner fails the request (ErrShortBody). The file is read on the calling thread, and `progress`,
// when set, is called there after every read of n > 0 bytes with the bytes read so far and
// `length`. A request with such a body follows no redirect (a redirect is the reply).
struct FileBody {
  int fd = -1;
  int64_t offset = 0;
  int64_t length = 0;
  std::function<void(int64_t sent, int64_t total)> progress{};
};

// A streamed body's file ended before its declared length.
inline const Error ErrShortBody = Error::Sentinel("request body ended before its declared length");

// Receives the body of a successful reply piece by piece, in order; an error stops the transfer.
using BodySink = std::function<Result<>(std::string_view chunk)>;

struct Request {
  std::string method{};  // "GET", "POST", ...
  std::string url{};
  HeaderList headers{};                            // in order; a later name replaces an earlier one
  std::optional<std::span<const uint8_t>> body{};  // nothing: no body at all
  // A body streamed from a file instead of `body` (which must then be unset).
  std::optional<FileBody> file_body{};
  // Only the headers given are sent: libcurl's own "Accept: */*" is left out.
  bool bare_headers = false;
  Duration timeout{};  // zero: no overall time-out
  // A transfer that moves no byte in either direction for this long is given up (a
  // TransportError with Timeout set, or the reply's body_error once a reply began), however long
  // the whole may take. Checked about once a second; zero: no such limit.
  Duration stall_timeout{};
  // Replies with a status from success_min to success_max are successes; every other reply is a
  // refusal.
  int success_min = 200;
  int success_max = 299;
  // Bytes kept of a success (-1: all) and of a refusal. Reading stops once the limit is passed.
  int64_t success_limit = -1;
  int64_t error_limit = 8192;
  // When set, the body of a success goes to the sink as it arrives instead of being kept. A sink
  // error stops the transfer and becomes the reply's body_error. Runs on the calling thread.
  BodySink sink{};
  // A PEM file of the certificate authorities trusted instead of the system's (empty: the
  // system's).
  std::string ca_file{};
  // Only https, for the request and for every redirect it follows.
  bool https_only = false;
  // A redirect is not followed: its reply is the answer (a refusal unless its status is counted as
  // a success).
  bool no_redirects = false;
  // When set with sink, called once with the reply's headers before the first chunk goes to the
  // sink (so that the sink knows what it reads).
  std::function<void(const HeaderList& headers)> on_headers{};
};

struct Response {
  int status = 0;
  std::string body;                 // at most the applicable limit
  bool over_limit = false;          // the body went on past the limit; the rest was not read
  std::optional<Error> body_error;  // the body could not be read to its end (or the sink failed)
  HeaderList headers;               // the final reply's headers, names in lower case, in order

  // The first value of the header (name in lower case), or empty.
  std::string Header(std::string_view name) const;
};

// Sends one request. Fails only when no reply came: with the context's error when the context
// ended, else with libcurl's description (which names no URL).
Result<Response> Perform(const Context& ctx, const Request& req);

// Refuses header names and values that would break the request's framing (CR, LF, NUL; a colon
// or nothing as a name): "invalid header field name %q" / "invalid header field value for %q".
Result<> CheckHeaders(const HeaderList& headers);

}  // namespace vostrel::http
