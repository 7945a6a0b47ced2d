#pragma once
// Internal helpers of the C interface (signal_ffi.h), shared by every ffi_*.cc of this package:
// the definitions of the opaque error and key objects, conversion of our Error values into
// SignalFfiError objects, buffers and strings handed to C callers, and Guard, which runs a C++
// body so that no exception ever crosses the C boundary. Not for use outside client/sigproto.
//
// The usual shape of an exported function:
//
//   SignalFfiError* signal_thing_serialize(SignalOwnedBuffer* out, const SignalThing* obj) {
//     return ffi::Guard([&]() -> Result<> {
//       VOSTREL_RETURN_IF_ERROR(ffi::RequireArg(out, "out"));
//       VOSTREL_RETURN_IF_ERROR(ffi::RequireArg(obj, "obj"));
//       return ffi::SetOwnedBuffer(out, obj->thing.Serialize());
//     });
//   }

#include <cstdint>
#include <exception>
#include <new>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/result.h"
#include "client/sigproto/curve.h"
#include "client/sigproto/protocol_errors.h"
#include "client/sigproto/signal_ffi.h"

// An error crossing the C interface: the text of the vostrel::Error it came from and its kind.
struct SignalFfiError {
  std::string message;
  uint32_t type = SignalErrorCodeUnknownError;
};

struct SignalPrivateKey {
  vostrel::sigproto::PrivateKey key;
};

struct SignalPublicKey {
  vostrel::sigproto::PublicKey key;
};

namespace vostrel::sigproto::ffi {

// A required pointer argument was null. Is() finds it in RequireArg's error.
inline const Error ErrNullArgument = Error::Sentinel("sigproto: null argument");

// A new error object of this kind with the text prefix + detail. Never null: when memory runs
// out it returns a shared static "out of memory" error, which signal_error_free recognises and
// does not release.
SignalFfiError* NewError(SignalErrorCode type, std::string_view prefix,
                         std::string_view detail = {}) noexcept;
// The kind of one of our errors: that of the first of the protocol's sentinels found in it
// (protocol_errors.h; a failing store callback is reported as such before what it caused),
// SignalErrorCodeUnknownError when there is none.
SignalErrorCode ErrorCodeOf(const Error& err);
// An error object with the error's text and kind.
SignalFfiError* NewError(const Error& err) noexcept;

// "sigproto: null argument <name>" (ErrNullArgument) when p is null.
Result<> RequireArg(const void* p, std::string_view name);

// The lent bytes; a null base (whatever the length) is empty.
std::span<const uint8_t> Borrow(SignalBorrowedBuffer b);

// A copy of the bytes in memory that signal_free_buffer releases; empty gives {nullptr, 0}.
// Throws std::bad_alloc when memory runs out (Guard turns that into an error).
SignalOwnedBuffer NewOwnedBuffer(std::span<const uint8_t> bytes);
// Writes NewOwnedBuffer(bytes) to *out (out must not be null).
inline Result<> SetOwnedBuffer(SignalOwnedBuffer* out, std::span<const uint8_t> bytes) {
  *out = NewOwnedBuffer(bytes);
  return Ok();
}

// A NUL-terminated copy that signal_free_string releases. Throws std::bad_alloc when memory runs
// out.
char* NewString(std::string_view s);

// Moves a new C object holding `value` to *out (out must not be null). For instance
// SetObject<SignalPublicKey>(out, key) writes a new SignalPublicKey{key}.
template <typename Obj, typename... Args>
Result<> SetObject(Obj** out, Args&&... args) {
  *out = new Obj{std::forward<Args>(args)...};
  return Ok();
}

// Runs body (returning Result<> or Result<T>) and converts its outcome: null on success, a new
// error object for its error, and an error object for any exception it throws.
template <typename F>
SignalFfiError* Guard(F&& body) noexcept {
  try {
    auto r = std::forward<F>(body)();
    if (!r.has_value()) return NewError(r.error());
    return nullptr;
  } catch (const std::bad_alloc&) {
    return NewError(SignalErrorCodeInternalError, "sigproto: out of memory");
  } catch (const std::exception& e) {
    return NewError(SignalErrorCodeInternalError, "sigproto: internal error: ", e.what());
  } catch (...) {
    return NewError(SignalErrorCodeInternalError, "sigproto: internal error");
  }
}

// Destroys a C object (null is accepted) without letting anything escape.
template <typename Obj>
SignalFfiError* Destroy(Obj* p) noexcept {
  delete p;
  return nullptr;
}

}  // namespace vostrel::sigproto::ffi
