/*
 * Builds test devices in two ways: by signing up with a server, or by reopening the database of an
 * earlier sign-up. Both paths open the database, fill in the device's address and then go through
 * Start, which makes the API client and the Signal engine. Sign-up saves the account record last,
 * and reopening reads the server URL, address and device key back from it. The engine works over
 * the database, so teardown closes the engine first.
 */
#include "client/messaging/testing/device.h"

#include <utility>

#include "base/format.h"
#include "client/wsclient/wsclient.h"

namespace vostrel::messaging::msgtest {

namespace {
constexpr int16_t kPlatformDesktop = 1;
constexpr std::string_view kAppVersion = "desktop-dev";
}  // namespace

// A sign-up that fails part way destroys a half-built device, so either pointer may still be null.
// The engine's key store sits on db_, which is why the engine goes before the database closes.
// Close errors are dropped, since a destructor has no way to return them.
Device::~Device() {
  if (engine_) (void)engine_->Close(Context::Background());
  engine_.reset();
  if (db_) (void)db_->Close();
}

// Needs db_ and self_ to be set already: the client authenticates with self_, and the engine takes
// its key store and transactor from *db_. WSURL and Token dereference api_ and key_, so they can
// be used only after this.
Result<> Device::Start(const Context& ctx, std::string server_url, const chatapi::DeviceKey& key) {
  key_ = key;
  api_ = chatapi::Client::New(server_url);
  api_->Authenticate(key, self_.UserID, self_.DeviceID);
  libsignal::Options options{.transact = store::KeyStoreTransactor(*db_)};
  auto engine =
      libsignal::Engine::New(std::make_shared<store::KeyStore>(db_->Keys()), self_, options);
  if (!engine) return Wrap(engine.error(), "device: engine: %w");
  engine_ = std::move(*engine);
  (void)ctx;
  return Ok();
}

Result<std::unique_ptr<Device>> Device::SignUp(const Context& ctx, const SignUpOptions& opts) {
  std::unique_ptr<Device> d(new Device());
  std::string path = opts.DBPath.empty() ? ":memory:" : opts.DBPath;
  auto db = store::DB::Open(ctx, path, AsBytes(opts.Passphrase), opts.StoreOptions);
  if (!db) return std::move(db).error();
  d->db_ = std::move(*db);

  // This local client carries the bootstrap token through registration; Start then makes the
  // device's own client, authenticated with the device key.
  auto api = chatapi::Client::New(opts.ServerURL);
  auto verification = api->StartEmailLogin(ctx, opts.Email);
  if (!verification) return Wrap(verification.error(), "device: sign in: %w");
  // MailedCode runs only once the login has been started. It must be set, because calling an empty
  // std::function throws.
  auto login = api->CompleteEmailLogin(ctx, *verification, opts.MailedCode(opts.Email));
  if (!login) return Wrap(login.error(), "device: sign in: %w");
  api->UseBootstrapToken(login->BootstrapJWT);

  auto identity = libsignal::GenerateIdentity();
  if (!identity) return Wrap(identity.error(), "device: identity: %w");
  auto keys = d->db_->Keys();
  VOSTREL_RETURN_IF_ERROR(keys.SetIdentity(ctx, identity->KeyPair, identity->RegistrationID));

  auto key = chatapi::DeviceKey::Generate();
  if (!key) return Wrap(key.error(), "device: device key: %w");
  auto device_id = api->RegisterDevice(ctx, *key, identity->RegistrationID, kPlatformDesktop,
                                       opts.DeviceName, kAppVersion);
  if (!device_id) return Wrap(device_id.error(), "device: register: %w");
  // The address is complete only now, as the device id comes from the registration.
  d->self_ = crypto::Address{login->UserID, *device_id};
  VOSTREL_RETURN_IF_ERROR(d->Start(ctx, opts.ServerURL, *key));

  auto published = d->engine_->GeneratePreKeys(ctx, opts.OneTimePreKeys, opts.KyberPreKeys);
  if (!published) return Wrap(published.error(), "device: prekeys: %w");
  VOSTREL_RETURN_IF_ERROR(keys.NoteKyberPreKeyKinds(ctx, published->KyberPreKeys));
  if (auto r = d->api_->UploadKeys(ctx, *published, true); !r) {
    return Wrap(r.error(), "device: upload keys: %w");
  }

  auto der = key->Marshal();
  if (!der) return Wrap(der.error(), "device: device key: %w");
  store::Account account;
  account.ServerURL = opts.ServerURL;
  account.Email = opts.Email;
  account.UserID = d->self_.UserID;
  account.DeviceID = d->self_.DeviceID;
  account.DeviceKey = std::move(*der);
  // Saved last, so a sign-up that fails earlier in a new database file leaves no account record
  // and Open refuses that file.
  VOSTREL_RETURN_IF_ERROR(d->db_->SaveAccount(ctx, account));
  return d;
}

Result<std::unique_ptr<Device>> Device::Open(const Context& ctx, const std::string& db_path,
                                             std::string_view passphrase,
                                             const store::Options& store_options) {
  std::unique_ptr<Device> d(new Device());
  auto db = store::DB::Open(ctx, db_path, AsBytes(passphrase), store_options);
  if (!db) return std::move(db).error();
  d->db_ = std::move(*db);
  auto account = d->db_->Account(ctx);
  if (!account) return std::move(account).error();
  // A missing record and one that is not Valid() give the same error.
  if (!*account || !(*account)->Valid()) return Error("device: no account in " + db_path);
  auto key = chatapi::DeviceKey::Load((*account)->DeviceKey.view());
  if (!key) return Wrap(key.error(), "device: device key: %w");
  d->self_ = crypto::Address{(*account)->UserID, (*account)->DeviceID};
  VOSTREL_RETURN_IF_ERROR(d->Start(ctx, (*account)->ServerURL, *key));
  return d;
}

std::string Device::WSURL() const { return wsclient::EndpointURL(api_->baseURL()); }

wsclient::TokenFunc Device::Token() const {
  return key_->TokenSource(self_.UserID, self_.DeviceID);
}

messaging::Config Device::MessagingConfig(
    std::function<Result<>(const Context&, const messaging::Message&)> on_message) const {
  messaging::Config cfg;
  // The engine, client and database are passed as raw pointers: the device still owns them and
  // must outlive whatever uses this configuration.
  cfg.Engine = engine_.get();
  cfg.API = api_.get();
  cfg.Self = self_;
  cfg.WSURL = WSURL();
  cfg.Token = Token();
  cfg.Queue = db_->Envelopes();
  cfg.DB = db_.get();
  cfg.OnMessage = std::move(on_message);
  return cfg;
}

}  // namespace vostrel::messaging::msgtest
