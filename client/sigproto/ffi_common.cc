// The common part of the C interface: errors, owned buffers and strings.

#include <cstdlib>
#include <cstring>
#include <new>

#include "base/format.h"
#include "base/secret.h"
#include "client/sigproto/ffi_internal.h"
#include "client/sigproto/signal_ffi.h"

namespace vostrel::sigproto::ffi {
namespace {

// Returned when not even an error object can be allocated; made at start-up, never released.
SignalFfiError out_of_memory_error{"sigproto: out of memory", SignalErrorCodeInternalError};

// The address matters as much as the content: signal_error_free compares against it to tell this
// static object from the heap-allocated ones.
SignalFfiError* OutOfMemoryError() noexcept { return &out_of_memory_error; }

}  // namespace

SignalFfiError* NewError(SignalErrorCode type, std::string_view prefix,
                         std::string_view detail) noexcept {
  // The outer handler covers a failed new, where nothing exists to release. The inner one covers a
  // failure while the text is filled in, where err must be deleted first. Both fall back to the
  // static object, so callers need no null check.
  try {
    auto* err = new SignalFfiError{};
    err->type = type;
    try {
      // One allocation for the whole text: a prefix of 10 and a detail of 5 characters reserve 15,
      // so neither append has to grow the string.
      err->message.reserve(prefix.size() + detail.size());
      err->message.append(prefix);
      err->message.append(detail);
    } catch (...) {
      delete err;
      return OutOfMemoryError();
    }
    return err;
  } catch (...) {
    return OutOfMemoryError();
  }
}

SignalErrorCode ErrorCodeOf(const Error& err) {
  // A callback's failure comes first: whatever the protocol step made of it, the cause is the
  // store's.
  static const struct {
    const Error* sentinel;
    SignalErrorCode code;
  } kCodes[] = {
      {&ErrCallbackFailed, SignalErrorCodeCallbackError},
      {&ErrNullArgument, SignalErrorCodeNullParameter},
      {&ErrUntrustedIdentity, SignalErrorCodeUntrustedIdentity},
      {&ErrDuplicateMessage, SignalErrorCodeDuplicatedMessage},
      {&ErrBadMac, SignalErrorCodeBadMac},
      {&ErrLegacyMessage, SignalErrorCodeLegacyCiphertextVersion},
      {&ErrUnrecognizedVersion, SignalErrorCodeUnrecognizedMessageVersion},
      {&ErrSignatureValidationFailed, SignalErrorCodeInvalidSignature},
      {&ErrSessionNotFound, SignalErrorCodeSessionNotFound},
      {&ErrPreKeyNotFound, SignalErrorCodeInvalidKeyIdentifier},
      {&ErrTooFarAhead, SignalErrorCodeInvalidMessage},
      {&ErrInvalidMessage, SignalErrorCodeInvalidMessage},
      {&ErrInvalidRecord, SignalErrorCodeInvalidState},
  };
  // The first match wins, so table order is priority: an error in which Is() finds both
  // ErrCallbackFailed and ErrInvalidMessage gets SignalErrorCodeCallbackError.
  for (const auto& c : kCodes) {
    if (Is(err, *c.sentinel)) return c.code;
  }
  return SignalErrorCodeUnknownError;
}

SignalFfiError* NewError(const Error& err) noexcept {
  SignalErrorCode code = SignalErrorCodeUnknownError;
  try {
    code = ErrorCodeOf(err);
  } catch (...) {
    // Is() does not allocate; nothing to do but keep the general kind.
  }
  return NewError(code, err.Text());
}

Result<> RequireArg(const void* p, std::string_view name) {
  if (p == nullptr) {
    // Wrapping the sentinel lets ErrorCodeOf map this to SignalErrorCodeNullParameter, while the
    // text still names the argument.
    return Error::Wrapping(Sprintf("sigproto: null argument %s", name), {ErrNullArgument});
  }
  return Ok();
}

std::span<const uint8_t> Borrow(SignalBorrowedBuffer b) {
  if (b.base == nullptr) return {};
  // Nothing is copied, so the span must not outlive the caller's buffer.
  return {b.base, b.length};
}

SignalOwnedBuffer NewOwnedBuffer(std::span<const uint8_t> bytes) {
  // Leaving early also avoids malloc(0), which may return null and would then be taken for
  // exhausted memory.
  if (bytes.empty()) return {nullptr, 0};
  auto* base = static_cast<unsigned char*>(std::malloc(bytes.size()));
  if (base == nullptr) throw std::bad_alloc();
  std::memcpy(base, bytes.data(), bytes.size());
  return {base, bytes.size()};
}

char* NewString(std::string_view s) {
  // The extra byte holds the terminator: "abc" takes 4 bytes, and an empty string still gets a
  // real 1-byte allocation.
  auto* out = static_cast<char*>(std::malloc(s.size() + 1));
  if (out == nullptr) throw std::bad_alloc();
  std::memcpy(out, s.data(), s.size());
  out[s.size()] = '\0';
  return out;
}

}  // namespace vostrel::sigproto::ffi

using namespace vostrel;            // NOLINT(google-build-using-namespace)
using namespace vostrel::sigproto;  // NOLINT(google-build-using-namespace)

extern "C" {

// The caller gets its own copy of the text, which stays valid after err is freed and goes back
// through signal_free_string.
SignalFfiError* signal_error_get_message(const SignalFfiError* err, const char** out) {
  return ffi::Guard([&]() -> Result<> {
    VOSTREL_RETURN_IF_ERROR(ffi::RequireArg(out, "out"));
    VOSTREL_RETURN_IF_ERROR(ffi::RequireArg(err, "err"));
    *out = ffi::NewString(err->message);
    return Ok();
  });
}

// Guard reports success as null, so its result can be passed here unchecked and gives 0.
uint32_t signal_error_get_type(const SignalFfiError* err) { return err == nullptr ? 0 : err->type; }

void signal_error_free(SignalFfiError* err) {
  if (err == nullptr || err == ffi::OutOfMemoryError()) return;
  delete err;
}

void signal_free_buffer(const unsigned char* buf, size_t buf_len) {
  if (buf == nullptr) return;
  auto* p = const_cast<unsigned char*>(buf);
  // Wiping has to come before the free. It writes buf_len bytes, so the length must be the one
  // handed out with the buffer: a larger one would write past the allocation, a smaller one would
  // leave the tail unwiped.
  Wipe(std::span<uint8_t>(p, buf_len));
  std::free(p);
}

// Pairs with the malloc in NewString; free ignores null.
void signal_free_string(const char* buf) { std::free(const_cast<char*>(buf)); }

}  // extern "C"
