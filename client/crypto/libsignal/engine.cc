// Engine life, the call frame, the call table and the conversions at the C boundary.

#include "client/crypto/libsignal/engine.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_map>
#include <utility>

#include "base/format.h"
#include "client/crypto/libsignal/internal.h"

namespace vostrel::libsignal {

namespace internal {
namespace {

// The call table: engine handle -> the call context of the frame that engine has open. Made on
// first use and never destroyed, so it outlives every engine.
struct CallTable {
  std::mutex mu;
  // The pointers are borrowed: each CallCtx belongs to its Frame, so an entry has to be erased
  // before that Frame lets go of it.
  std::unordered_map<uint64_t, CallCtx*> calls;  // guarded by mu
};

CallTable& Table() {
  static auto* table = new CallTable;
  return *table;
}

std::atomic<uint64_t> next_handle{1};

}  // namespace

// Relaxed order is enough because only the uniqueness of the number matters; no other data is
// published through the counter.
uint64_t AcquireHandle() {
  // 64-bit and never reused, so unique among live engines and never 0.
  return next_handle.fetch_add(1, std::memory_order_relaxed);
}

void ReleaseHandle(uint64_t /*handle*/) {
  // Handles are never reused; nothing to give back to.
}

void EnterCall(uint64_t handle, CallCtx* call) {
  CallTable& t = Table();
  std::lock_guard lock(t.mu);
  t.calls[handle] = call;
}

void LeaveCall(uint64_t handle) {
  CallTable& t = Table();
  std::lock_guard lock(t.mu);
  t.calls.erase(handle);
}

// The table lock is released on return, so it does not protect the CallCtx itself. The open frame
// does that, and callbacks run inside it.
CallCtx* CallCtxFor(uint64_t handle) {
  CallTable& t = Table();
  std::lock_guard lock(t.mu);
  auto it = t.calls.find(handle);
  return it == t.calls.end() ? nullptr : it->second;
}

CallCtx* Resolve(void* ctx) {
  if (ctx == nullptr) return nullptr;
  uint64_t handle = 0;
  // Copies out the 8 bytes that Engine::New wrote into the cell, so ctx must point to at least
  // that much readable memory.
  std::memcpy(&handle, ctx, sizeof handle);
  return CallCtxFor(handle);
}

size_t CallTableSize() {
  CallTable& t = Table();
  std::lock_guard lock(t.mu);
  return t.calls.size();
}

bool CallTableHas(uint64_t handle) { return CallCtxFor(handle) != nullptr; }

// The entry goes while the engine's mutex is still held; unlocking first would let another
// thread's Begin add its entry under the same handle and have it erased here. A second End no
// longer owns the lock and returns Ok, so a callback error is reported once.
Result<> Frame::End() {
  if (!lock_.owns_lock()) return Ok();
  LeaveCall(handle_);
  lock_.unlock();
  if (call_->err) return *call_->err;
  return Ok();
}

std::optional<Error> SentinelOf(uint32_t type) {
  switch (type) {
    case SignalErrorCodeUntrustedIdentity:
      return crypto::ErrUntrustedIdentity;
    case SignalErrorCodeDuplicatedMessage:
      return crypto::ErrDuplicateMessage;
    case SignalErrorCodeBadMac:
      return crypto::ErrBadMac;
    case SignalErrorCodeInvalidMessage:
    case SignalErrorCodeLegacyCiphertextVersion:
    case SignalErrorCodeUnrecognizedMessageVersion:
      return crypto::ErrInvalidMessage;
    case SignalErrorCodeSessionNotFound:
      return crypto::ErrNoSession;
    default:
      return std::nullopt;
  }
}

// Consumes err. The type is read first because err is freed below, and it is read apart from the
// message so that the sentinel survives a failed message lookup. A bad-MAC error with message "x"
// becomes "libsignal: x" and still matches ErrBadMac.
Error ConvertFfiError(SignalFfiError* err, GetMessageFn get_message) {
  const std::optional<Error> sentinel = SentinelOf(signal_error_get_type(err));
  const char* message = nullptr;
  SignalFfiError* second = get_message(err, &message);
  std::string text = "libsignal: unknown error (message unavailable)";
  if (second == nullptr && message != nullptr) text = Sprintf("libsignal: %s", message);
  signal_free_string(message);
  signal_error_free(second);
  signal_error_free(err);
  if (!sentinel) return Error(std::move(text));
  return Error::Wrapping(std::move(text), {*sentinel});
}

// Takes over the library's buffer: both paths hand it back through signal_free_buffer, the second
// only after copying it.
Bytes TakeOwned(const unsigned char* base, size_t length) {
  if (base == nullptr || length == 0) {
    signal_free_buffer(base, length);
    return {};
  }
  Bytes out(base, base + length);
  signal_free_buffer(base, length);
  return out;
}

Result<AddressObj> ProtocolAddress(const std::string& user_id, uint32_t device_id) {
  // The name must be NUL-terminated; copy it so an embedded NUL cannot pass unnoticed.
  if (user_id.find('\0') != std::string::npos) {
    return Error("libsignal: user id contains a NUL byte");
  }
  // The extra byte holds the terminator: "u1" takes 3 bytes.
  char* name = static_cast<char*>(std::malloc(user_id.size() + 1));
  if (name == nullptr) return Error("libsignal: could not allocate address");
  std::memcpy(name, user_id.c_str(), user_id.size() + 1);
  auto address = Make<AddressObj>(
      [&](SignalProtocolAddress** out) { return signal_address_new(out, name, device_id); });
  std::free(name);
  return address;
}

Result<crypto::Address> CallbackAddress(const SignalProtocolAddress* address) {
  const char* name = nullptr;
  SignalFfiError* err = signal_address_get_name(&name, address);
  if (err != nullptr) {
    signal_free_string(name);
    return ConvertFfiError(err);
  }
  // Copied before the library's string is freed; a null name becomes an empty user id.
  std::string user_id = name != nullptr ? name : "";
  signal_free_string(name);
  uint32_t device_id = 0;
  VOSTREL_RETURN_IF_ERROR(CheckError(signal_address_get_device_id(&device_id, address)));
  return crypto::Address{.UserID = std::move(user_id), .DeviceID = device_id};
}

}  // namespace internal

Engine::Engine(std::shared_ptr<crypto::Store> store, crypto::Address self, const Options& options)
    : store_(std::move(store)),
      self_(std::move(self)),
      prng_(options.prng != nullptr ? options.prng : &DefaultPrng()),
      clock_(options.clock != nullptr ? options.clock : &RealClock()),
      transact_(options.transact) {}

Result<std::unique_ptr<Engine>> Engine::New(std::shared_ptr<crypto::Store> store,
                                            const crypto::Address& self, const Options& options) {
  if (store == nullptr) return Error("libsignal: store is required");
  if (self.UserID.empty() || self.DeviceID == 0) {
    return Error("libsignal: self address is required");
  }
  std::unique_ptr<Engine> engine(new Engine(std::move(store), self, options));
  engine->handle_ = internal::AcquireHandle();
  auto* cell = static_cast<uint64_t*>(std::malloc(sizeof(uint64_t)));
  if (cell == nullptr) {
    internal::ReleaseHandle(engine->handle_);
    engine->handle_ = 0;
    // Marks the engine closed so that its destructor's Close returns early and does not release
    // the handle a second time.
    engine->closed_ = true;
    return Error("libsignal: could not allocate callback context");
  }
  std::memcpy(cell, &engine->handle_, sizeof(uint64_t));
  engine->ctx_ptr_ = cell;
  return engine;
}

Engine::~Engine() { (void)Close(Context::Background()); }

Result<> Engine::Close(const Context& /*ctx*/) {
  // An open frame holds this mutex, so closing waits until no callback can still read the cell
  // freed below.
  std::lock_guard lock(mu_);
  if (closed_) return Ok();
  closed_ = true;
  std::free(ctx_ptr_);
  ctx_ptr_ = nullptr;
  internal::ReleaseHandle(handle_);
  // No call-table entry can exist here: frames hold mu_.
  return Ok();
}

// The lock moves into the Frame, so the engine stays busy until the frame ends. Beginning a second
// frame on the same thread before that would block on mu_.
Result<internal::Frame> Engine::Begin(const Context& ctx, crypto::Store* store) {
  std::unique_lock lock(mu_);
  if (closed_) return ErrEngineClosed;
  auto call = std::make_unique<internal::CallCtx>();
  call->ctx = ctx;
  call->store = store != nullptr ? store : store_.get();
  internal::EnterCall(handle_, call.get());
  // Moving the unique_ptr does not move the CallCtx, so the address entered in the table stays
  // valid.
  return internal::Frame(handle_, ctx_ptr_, std::move(call), std::move(lock));
}

int64_t Engine::NowMillis() const { return UnixMillis(clock_->Now()); }

}  // namespace vostrel::libsignal
