#pragma once
// A signed-up device for tests, the demo program and the benchmarks: an account database, the
// device's Signal engine over its key store and an API client authenticated as the device.
//
//   auto alice = msgtest::Device::SignUp(ctx, {.ServerURL = server->URL(),
//                                              .Email = "alice@example.com",
//                                              .MailedCode = [&](auto& e) {
//                                                return server->MailedCode(e); }});
//   auto engine = messaging::Client::New((*alice)->MessagingConfig(on_message));

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/result.h"
#include "client/chatapi/client.h"
#include "client/chatapi/device_key.h"
#include "client/crypto/crypto.h"
#include "client/crypto/libsignal/engine.h"
#include "client/messaging/messaging.h"
#include "client/store/store.h"

namespace vostrel::messaging::msgtest {

inline constexpr std::string_view kPassphrase = "correct horse battery staple";

struct SignUpOptions {
  std::string ServerURL{};
  std::string Email{};
  // The sign-in code the server mailed to an address.
  std::function<std::string(const std::string& email)> MailedCode{};
  // The account database; ":memory:" when empty.
  std::string DBPath{};
  std::string Passphrase{std::string(kPassphrase)};
  std::string DeviceName{"test device"};
  // Keys published with the first upload.
  int OneTimePreKeys = 20;
  int KyberPreKeys = 20;
  // The database's clock and random source; the real ones when null.
  store::Options StoreOptions{};
};

class Device {
 public:
  // Signs the e-mail in by its mailed code, registers a new device of that user, stores its
  // identity, publishes its keys and saves the account record in the database.
  static Result<std::unique_ptr<Device>> SignUp(const Context& ctx, const SignUpOptions& opts);
  // A device signed up earlier, from its database.
  static Result<std::unique_ptr<Device>> Open(const Context& ctx, const std::string& db_path,
                                              std::string_view passphrase = kPassphrase,
                                              const store::Options& store_options = {});

  const crypto::Address& Address() const { return self_; }
  store::DB& DB() const { return *db_; }
  libsignal::Engine& Engine() const { return *engine_; }
  const chatapi::Client& API() const { return *api_; }
  std::string WSURL() const;
  wsclient::TokenFunc Token() const;

  // A messaging configuration for this device over its database (the transactional path).
  messaging::Config MessagingConfig(
      std::function<Result<>(const Context&, const messaging::Message&)> on_message) const;

  ~Device();

 private:
  Device() = default;
  Result<> Start(const Context& ctx, std::string server_url, const chatapi::DeviceKey& key);

  std::unique_ptr<store::DB> db_;
  std::unique_ptr<chatapi::Client> api_;
  std::unique_ptr<libsignal::Engine> engine_;
  std::optional<chatapi::DeviceKey> key_;
  crypto::Address self_;
};

}  // namespace vostrel::messaging::msgtest
