#pragma once
// The co-worker's own chat device: its own encrypted account database, Signal identity and
// device key on the chat server, apart from the desktop user's accounts.
//
// Open opens the database with its passphrase. A database that already holds a complete account
// for the same chat server is resumed without a network call (unless its keys never reached the
// server: then they are made and published again first); an empty one is registered as a new
// device by trading an identity token for a sign-in; one that belongs to another server is
// refused.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/result.h"
#include "base/secret.h"
#include "client/chatapi/client.h"
#include "client/crypto/crypto.h"
#include "client/store/db.h"

namespace vostrel::bridge::device {

// The database holds no device and there is no way to register one.
inline const Error ErrNotLinked =
    Error::Sentinel("device: this machine is not linked to an account yet");

// What a new device registers with.
inline constexpr int16_t kPlatform = 1;
inline constexpr std::string_view kAppVersion = "bridge";
// One-time and Kyber pre-keys published by a new device (besides its signed and last-resort
// keys).
inline constexpr int kPreKeys = 100;
// The store marker set once the device's keys reached the server.
inline constexpr std::string_view kKeysUploadedMarker = "device.keys_uploaded";

// Gives an identity token of the co-worker, to be traded for a sign-in.
using IdentitySource = std::function<Result<std::string>(const Context&)>;

// An opened device. Its parts are shared by the node's tasks: the database, the engine and the
// API client are safe for concurrent use, and Token may be called from any task. Close it last.
class Device {
 public:
  Device() = default;
  // Closes what Close has not closed yet.
  ~Device();
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  // Closes the engine, then the database; both are always attempted and their errors joined.
  // Later calls do nothing.
  Result<> Close();

  std::unique_ptr<store::DB> DB;
  // The chat server's API client, authenticated with the device key.
  std::unique_ptr<chatapi::Client> API;
  // The Signal engine over the database's key store.
  std::unique_ptr<crypto::TxEngine> Engine;
  crypto::Address Self;
  store::Account Account;
  // Signs a fresh device token on every call (for the WebSocket connection).
  chatapi::TokenFunc Token;

 private:
  bool closed_ = false;
};

// Opens or registers the device whose database is at `store_path`, for the chat server at
// `server_url` (trailing "/" characters are not part of it). The folder that holds the store is
// created with mode 0700 and a new database file with mode 0600, so nothing of it is readable by
// others at any moment. `identity` may be empty; it is called only when a device has to be
// registered, and its error is returned unchanged. The context bounds the database's opening
// and every call to the server.
//
// Errors: ErrNotLinked (no device and no identity source); a wrong passphrase is the sentence
// about the keyring entry (still found with Is(err, store::ErrWrongPassphrase)); a store that
// belongs to another server names both servers; the other failures begin "device: ".
Result<std::unique_ptr<Device>> Open(const Context& ctx, std::string_view server_url,
                                     std::string_view store_path, const Secret& passphrase,
                                     std::string_view device_name, const IdentitySource& identity,
                                     const log::Logger& log);

}  // namespace vostrel::bridge::device
