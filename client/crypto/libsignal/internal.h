#pragma once
// The engine's machinery, shared by its translation units and its tests: ownership helpers for
// the C interface, error conversion, the call frame and the process-wide call table.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "base/context.h"
#include "base/encoding.h"
#include "base/error.h"
#include "base/result.h"
#include "client/crypto/crypto.h"
#include "client/crypto/libsignal/engine.h"
#include "client/sigproto/signal_ffi.h"

namespace vostrel::libsignal::internal {

// ---- Errors ----

using GetMessageFn = SignalFfiError* (*)(const SignalFfiError*, const char**);

// The crypto sentinel for a library error kind (signal_error_get_type): untrusted identity,
// duplicate message, bad MAC, invalid message (unreadable, legacy or unknown version) and no
// session; none for the other kinds.
std::optional<Error> SentinelOf(uint32_t type);
// "libsignal: <the library's message>", or "libsignal: unknown error (message unavailable)"
// when the message cannot be read, wrapping SentinelOf(the error's kind) when there is one.
// Releases `err` (and any error of the message request).
Error ConvertFfiError(SignalFfiError* err, GetMessageFn get_message = signal_error_get_message);
// No error in, no error out; otherwise ConvertFfiError.
inline Result<> CheckError(SignalFfiError* err) {
  if (err == nullptr) return Ok();
  return ConvertFfiError(err);
}

// The error to report for a failed library call: the one a callback recorded, else the
// library's own.
inline Error StoreErrOr(const std::optional<Error>& recorded, Error library) {
  return recorded ? *recorded : std::move(library);
}

// ---- Objects, buffers and strings of the C interface ----

template <typename T, SignalFfiError* (*DestroyFn)(T*)>
struct ObjDeleter {
  void operator()(T* p) const { signal_error_free(DestroyFn(p)); }
};
// Owns one C object and destroys it with its matching destroy function.
template <typename T, SignalFfiError* (*DestroyFn)(T*)>
using Obj = std::unique_ptr<T, ObjDeleter<T, DestroyFn>>;

using PrivateKeyObj = Obj<SignalPrivateKey, signal_privatekey_destroy>;
using PublicKeyObj = Obj<SignalPublicKey, signal_publickey_destroy>;
using KyberKeyPairObj = Obj<SignalKyberKeyPair, signal_kyber_key_pair_destroy>;
using KyberPublicKeyObj = Obj<SignalKyberPublicKey, signal_kyber_public_key_destroy>;
using AddressObj = Obj<SignalProtocolAddress, signal_address_destroy>;
using PreKeyRecordObj = Obj<SignalPreKeyRecord, signal_pre_key_record_destroy>;
using SignedPreKeyRecordObj = Obj<SignalSignedPreKeyRecord, signal_signed_pre_key_record_destroy>;
using KyberPreKeyRecordObj = Obj<SignalKyberPreKeyRecord, signal_kyber_pre_key_record_destroy>;
using SessionRecordObj = Obj<SignalSessionRecord, signal_session_record_destroy>;
using BundleObj = Obj<SignalPreKeyBundle, signal_pre_key_bundle_destroy>;
using MessageObj = Obj<SignalMessage, signal_message_destroy>;
using PreKeyMessageObj = Obj<SignalPreKeySignalMessage, signal_pre_key_signal_message_destroy>;
using CiphertextObj = Obj<SignalCiphertextMessage, signal_ciphertext_message_destroy>;

// Calls `fn(&raw)` and takes ownership of the object it writes; the call's error is converted.
template <typename O, typename F>
Result<O> Make(F&& fn) {
  typename O::pointer raw = nullptr;
  SignalFfiError* err = fn(&raw);
  O obj(raw);  // owned even if a failing call wrote something
  if (err != nullptr) return ConvertFfiError(err);
  return obj;
}

// Bytes lent to one call: a null base and 0 for empty bytes.
inline SignalBorrowedBuffer Borrow(std::span<const uint8_t> b) {
  if (b.empty()) return SignalBorrowedBuffer{nullptr, 0};
  return SignalBorrowedBuffer{b.data(), b.size()};
}

// Copies a returned buffer into engine-owned bytes and releases it at once. A null base or a
// zero length gives empty bytes.
Bytes TakeOwned(const unsigned char* base, size_t length);
inline Bytes TakeOwned(SignalOwnedBuffer b) { return TakeOwned(b.base, b.length); }

// Calls `fn(&buffer)` and takes the buffer it returns.
template <typename F>
Result<Bytes> TakeBytes(F&& fn) {
  SignalOwnedBuffer out{nullptr, 0};
  SignalFfiError* err = fn(&out);
  if (err != nullptr) {
    signal_free_buffer(out.base, out.length);
    return ConvertFfiError(err);
  }
  return TakeOwned(out);
}

// ---- Call frame and call table ----

// The state of one library call, found by the callbacks through the call table.
struct CallCtx {
  Context ctx;
  crypto::Store* store = nullptr;
  // The error most recently recorded by a failing callback during this call.
  std::optional<Error> err;
};

// An open call frame: holds the engine's mutex and its call-table entry until End (or its
// destruction). Move-only.
class Frame {
 public:
  Frame(Frame&& o) noexcept = default;
  Frame& operator=(Frame&&) = delete;
  Frame(const Frame&) = delete;
  ~Frame() { (void)End(); }

  // Leaves the call table, releases the engine's mutex and returns the error a callback
  // recorded during the frame (none when no callback failed). Later calls return no error.
  Result<> End();
  // The error recorded so far, if any.
  const std::optional<Error>& Recorded() const { return call_->err; }
  // StoreErrOr of the recorded error and the library's error.
  Error Failed(Error library) const { return StoreErrOr(call_->err, std::move(library)); }
  // The ctx value of every store record of the engine.
  void* Ctx() const { return ctx_ptr_; }

 private:
  friend class vostrel::libsignal::Engine;
  Frame(uint64_t handle, void* ctx_ptr, std::unique_ptr<CallCtx> call,
        std::unique_lock<std::mutex> lock)
      : handle_(handle), ctx_ptr_(ctx_ptr), call_(std::move(call)), lock_(std::move(lock)) {}

  uint64_t handle_ = 0;
  void* ctx_ptr_ = nullptr;
  std::unique_ptr<CallCtx> call_;
  std::unique_lock<std::mutex> lock_;
};

// A new process-wide unique, non-zero engine handle, and its return.
uint64_t AcquireHandle();
void ReleaseHandle(uint64_t handle);

// Call-table operations; each takes the call-table mutex for the one map operation.
void EnterCall(uint64_t handle, CallCtx* call);
void LeaveCall(uint64_t handle);
// The call context of the frame the engine with this handle has open.
CallCtx* CallCtxFor(uint64_t handle);
// What every callback does first: a null ctx gives none; otherwise the handle in the cell
// that ctx points at is looked up.
CallCtx* Resolve(void* ctx);
// The number of entries, and whether a handle has one.
size_t CallTableSize();
bool CallTableHas(uint64_t handle);

// ---- Addresses ----

// A library address for (user id, device id); the caller owns it.
Result<AddressObj> ProtocolAddress(const std::string& user_id, uint32_t device_id);
// The address a callback received, as an Address.
Result<crypto::Address> CallbackAddress(const SignalProtocolAddress* address);

// What tests reach inside an engine.
struct EngineAccess {
  static uint64_t Handle(const Engine& e) { return e.handle_; }
  static void* CtxPtr(const Engine& e) { return e.ctx_ptr_; }
  static Result<Frame> Begin(Engine& e, const Context& ctx, crypto::Store* store) {
    return e.Begin(ctx, store);
  }
};

}  // namespace vostrel::libsignal::internal

namespace vostrel::libsignal {

template <typename T, typename F>
Result<T> Engine::OnOwnStore(const Context& ctx, F&& fn) {
  if (!transact_) return fn(store_.get());
  std::optional<Result<T>> out;
  auto done = transact_(ctx, [&](crypto::Store& store) -> Result<> {
    out.emplace(fn(&store));
    if (!*out) return out->error();
    return Ok();
  });
  if (!done) return std::move(done).error();
  if (!out) return Error("libsignal: transaction runner did not run the call");
  return std::move(*out);
}

}  // namespace vostrel::libsignal
