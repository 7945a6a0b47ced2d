#pragma once
// Errors for people. The person at the window only ever sees a finished sentence: an operation
// either fails with an error that carries an uierr::Error (its sentence written for people), or
// its error goes through Present, which writes the cause into the debug log and picks one fixed
// sentence by the kind of failure or the server's HTTP status.
//
// An uierr::Error travels as the detail of a vostrel::Error whose text is the sentence alone (the
// cause is never part of it) and whose cause, when there is one, stays reachable with Is and As.

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/format.h"
#include "base/result.h"

namespace vostrel::chatapi {
struct Error;
}

namespace vostrel::uierr {

struct Error {
  std::string Msg{};                    // the sentence shown, as is
  std::optional<vostrel::Error> Err{};  // the underlying cause, for the log and for tests
};

// An error with this sentence and no cause.
vostrel::Error New(std::string sentence);

// The same with a formatted sentence (Go-style verbs, base/format.h).
template <typename... Args>
vostrel::Error Newf(std::string_view format, const Args&... args) {
  return New(Sprintf(format, args...));
}

// An error with this sentence and a cause.
vostrel::Error Wrap(std::string sentence, vostrel::Error cause);

// The sentence of err when err or a cause it wraps carries an uierr::Error.
const Error* Find(const vostrel::Error& err);

// The gate between a failed operation (`op`: its name as the front end knows it, e.g. "Send")
// and the front end. The result is always an error that carries only a sentence: the sentence of
// an uierr::Error in err's chain, else the classified one. The cause goes to the debug log only,
// with addresses' queries, tokens and secrets cut out.
vostrel::Error Present(std::string_view op, const vostrel::Error& err);

// A result passed through Present: a value stays as it is.
template <typename T>
Result<T> Present(std::string_view op, Result<T> r) {
  if (r) return r;
  return Present(op, r.error());
}

// Exposed for tests. The sentence for an error that carries no uierr::Error.
std::string classify(const vostrel::Error& err);
// The sentence for a server's refusal, by its HTTP status.
std::string fromStatus(const chatapi::Error& e);
// Whether a 404's message is the plain answer of a server that has no such route at all.
bool isUnroutedPath(std::string_view message);

}  // namespace vostrel::uierr
