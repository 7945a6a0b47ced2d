#include "bridge/internal/device/device.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <utility>
#include <vector>

#include "base/format.h"
#include "client/chatapi/device_key.h"
#include "client/crypto/libsignal/engine.h"
#include "client/store/keystore.h"

namespace vostrel::bridge::device {

namespace {

std::string_view TrimSlashes(std::string_view url) {
  while (url.ends_with('/')) url.remove_suffix(1);
  return url;
}

Error Errno(std::string_view op, const std::string& path, int err) {
  return Error(Sprintf("%s %s: %s", op, path, std::strerror(err)));
}

// Creates the folder and its missing parents with mode 0700; folders that exist are left as
// they are.
Result<> MakeFolder(const std::filesystem::path& folder) {
  std::filesystem::path prefix;
  for (const auto& part : folder) {
    prefix /= part;
    if (part.empty() || part == "/" || part == "." || part == "..") continue;
    const std::string p = prefix.string();
    if (::mkdir(p.c_str(), 0700) == 0) continue;
    const int err = errno;
    struct stat st {};
    if (err == EEXIST && ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    return Errno("mkdir", p, err == EEXIST ? ENOTDIR : err);
  }
  return Ok();
}

// Makes the database file with mode 0600 when there is none yet, so that SQLite (which gives its
// "-wal" and "-shm" files the database's mode) never creates any of the three readable by
// others.
Result<> MakeStoreFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return Errno("open", path, errno);
  ::close(fd);
  return Ok();
}

// The three files of the database are set to 0600 where they exist; a failure is only logged.
void RestrictStoreFiles(const std::string& path, const log::Logger& log) {
  for (const std::string& p : {path, path + "-wal", path + "-shm"}) {
    if (::chmod(p.c_str(), 0600) == 0 || errno == ENOENT) continue;
    log.Warn("could not restrict permissions on the store",
             {{"path", p}, {"error", Errno("chmod", p, errno)}});
  }
}

Result<std::unique_ptr<store::DB>> openStore(const Context& ctx, const std::string& path,
                                             const Secret& passphrase, const log::Logger& log) {
  const std::filesystem::path folder = std::filesystem::path(path).parent_path();
  if (!folder.empty() && folder != ".") {
    if (auto r = MakeFolder(folder); !r) {
      return Wrap(r.error(), "device: create %s: %w", folder.string());
    }
  }
  if (auto r = MakeStoreFile(path); !r) return Wrap(r.error(), "device: create %s: %w", path);
  auto db = store::DB::Open(ctx, path, passphrase.view());
  if (!db) {
    if (Is(db.error(), store::ErrWrongPassphrase)) {
      return Error::Wrapping(
          Sprintf("device: the stored passphrase does not open %s — if the keyring entry was "
                  "removed, the archive in that file cannot be recovered; move it aside and link "
                  "again to start a new device",
                  path),
          {db.error()});
    }
    return Wrap(db.error(), "device: open store: %w");
  }
  RestrictStoreFiles(path, log);
  return db;
}

// Fills `dev` (which owns the database already) with the API client, the engine, the address,
// the account and the token source of the account's device key.
Result<> start(Device& dev, const store::Account& account) {
  auto key = chatapi::DeviceKey::Load(account.DeviceKey.view());
  if (!key) return Wrap(key.error(), "device: load device key: %w");
  dev.API = chatapi::Client::New(TrimSlashes(account.ServerURL));
  dev.API->Authenticate(*key, account.UserID, account.DeviceID);
  dev.Self = crypto::Address{account.UserID, account.DeviceID};
  // Every engine call runs in one transaction of the database, taking its write lock before the
  // engine's own, the same order as the messaging engine's decryption.
  libsignal::Options options{.transact = store::KeyStoreTransactor(*dev.DB)};
  auto engine =
      libsignal::Engine::New(std::make_shared<store::KeyStore>(dev.DB->Keys()), dev.Self, options);
  if (!engine) return Wrap(engine.error(), "device: build crypto engine: %w");
  dev.Engine = std::move(*engine);
  dev.Account = account;
  dev.Token = key->TokenSource(account.UserID, account.DeviceID);
  return Ok();
}

// Makes a new signed pre-key, kPreKeys one-time and Kyber pre-keys and a last-resort key,
// publishes them in place of whatever the server held, and notes that they reached it. The
// messaging engine's top-up never publishes the identity or the signed pre-key, so a device
// without this could never be reached.
Result<> publishKeys(const Context& ctx, Device& dev, const log::Logger& log) {
  auto published = dev.Engine->GeneratePreKeys(ctx, kPreKeys, kPreKeys);
  if (!published) return Wrap(published.error(), "device: generate prekeys: %w");
  if (auto r = dev.DB->Keys().NoteKyberPreKeyKinds(ctx, published->KyberPreKeys); !r) {
    return Wrap(r.error(), "device: generate prekeys: %w");
  }
  if (auto r = dev.API->UploadKeys(ctx, *published, true); !r) {
    return Wrap(r.error(), "device: upload keys: %w");
  }
  if (auto r = dev.DB->SetMarker(ctx, kKeysUploadedMarker, "1"); !r) {
    // The keys are up; the next Open publishes a fresh set again, which does no harm.
    log.Warn("could not note that the device's keys were published", {{"error", r.error()}});
  }
  return Ok();
}

// The Signal identity: the one left over from an earlier attempt, or a new one, stored.
Result<uint32_t> identity(const Context& ctx, store::DB& db) {
  auto keys = db.Keys();
  auto has = keys.HasIdentity(ctx);
  if (!has) return Wrap(has.error(), "device: read identity: %w");
  if (*has) {
    auto id = keys.GetLocalRegistrationID(ctx);
    if (!id) return Wrap(id.error(), "device: read registration id: %w");
    auto pair = keys.GetIdentityKeyPair(ctx);
    if (!pair) return Wrap(pair.error(), "device: read identity key: %w");
    return *id;
  }
  auto generated = libsignal::GenerateIdentity();
  if (!generated) return Wrap(generated.error(), "device: generate identity: %w");
  if (auto r = keys.SetIdentity(ctx, generated->KeyPair, generated->RegistrationID); !r) {
    return Wrap(r.error(), "device: store identity: %w");
  }
  return generated->RegistrationID;
}

// Registers a new device for the co-worker. `dev` owns the database; the caller closes it on
// failure.
Result<> registerDevice(const Context& ctx, Device& dev, std::string_view server_url,
                        std::string_view device_name, const IdentitySource& source,
                        const log::Logger& log) {
  auto token = source(ctx);
  if (!token) return std::move(token).error();

  auto api = chatapi::Client::New(server_url);
  auto login = api->ExchangeIdentity(ctx, *token);
  Wipe(std::span<uint8_t>(reinterpret_cast<uint8_t*>(token->data()), token->size()));
  if (!login) return Wrap(login.error(), "device: exchange identity: %w");
  api->UseBootstrapToken(login->BootstrapJWT);

  auto registration_id = identity(ctx, *dev.DB);
  if (!registration_id) return std::move(registration_id).error();

  auto key = chatapi::DeviceKey::Generate();
  if (!key) return Wrap(key.error(), "device: generate device key: %w");
  auto device_id =
      api->RegisterDevice(ctx, *key, *registration_id, kPlatform, device_name, kAppVersion);
  if (!device_id) return Wrap(device_id.error(), "device: register: %w");
  auto der = key->Marshal();
  if (!der) return Wrap(der.error(), "device: marshal device key: %w");

  store::Account account;
  account.ServerURL = std::string(server_url);
  account.Email = login->Email;
  account.UserID = login->UserID;
  account.DeviceID = *device_id;
  account.DeviceKey = std::move(*der);
  // Saved before the keys are published: should that fail, the next Open resumes this device
  // and publishes them then.
  if (auto r = dev.DB->SaveAccount(ctx, account); !r) {
    return Wrap(r.error(), "device: save account: %w");
  }
  VOSTREL_RETURN_IF_ERROR(start(dev, account));
  VOSTREL_RETURN_IF_ERROR(publishKeys(ctx, dev, log));
  log.Info(
      "registered co-worker device",
      {{"user_id", account.UserID}, {"device_id", account.DeviceID}, {"email", account.Email}});
  return Ok();
}

}  // namespace

Device::~Device() { (void)Close(); }

Result<> Device::Close() {
  if (closed_) return Ok();
  closed_ = true;
  std::vector<Error> errs;
  if (Engine) {
    if (auto r = Engine->Close(Context::Background()); !r) errs.push_back(r.error());
  }
  if (DB) {
    if (auto r = DB->Close(); !r) errs.push_back(r.error());
  }
  if (errs.empty()) return Ok();
  return Join(std::move(errs));
}

Result<std::unique_ptr<Device>> Open(const Context& ctx, std::string_view server_url,
                                     std::string_view store_path, const Secret& passphrase,
                                     std::string_view device_name, const IdentitySource& identity,
                                     const log::Logger& log) {
  server_url = TrimSlashes(server_url);
  auto db = openStore(ctx, std::string(store_path), passphrase, log);
  if (!db) return std::move(db).error();
  auto dev = std::make_unique<Device>();
  dev->DB = std::move(*db);
  // Every failure from here on closes what was opened (the engine, then the database).
  auto fail = [&dev](Error err) -> Result<std::unique_ptr<Device>> {
    (void)dev->Close();
    return err;
  };

  auto stored = dev->DB->Account(ctx);
  if (!stored) return fail(Wrap(stored.error(), "device: read account: %w"));
  if (!*stored || !(*stored)->Valid()) {
    if (!identity) return fail(ErrNotLinked);
    log.Info("no device on disk; registering as a co-worker");
    if (auto r = registerDevice(ctx, *dev, server_url, device_name, identity, log); !r) {
      return fail(std::move(r).error());
    }
    return dev;
  }

  const store::Account& account = **stored;
  if (TrimSlashes(account.ServerURL) != server_url) {
    return fail(Errorf(
        "device: this store belongs to %s but CHAT_SERVER is %s — point it back, or link again "
        "with a fresh store",
        account.ServerURL, server_url));
  }
  if (auto r = start(*dev, account); !r) return fail(std::move(r).error());
  auto uploaded = dev->DB->Marker(ctx, kKeysUploadedMarker);
  if (!uploaded) return fail(Wrap(uploaded.error(), "device: read keys marker: %w"));
  if (uploaded->empty()) {
    log.Info("the device's keys never reached the server; publishing them",
             {{"user_id", account.UserID}, {"device_id", account.DeviceID}});
    if (auto r = publishKeys(ctx, *dev, log); !r) return fail(std::move(r).error());
  }
  log.Info(
      "resuming device",
      {{"user_id", account.UserID}, {"device_id", account.DeviceID}, {"email", account.Email}});
  return dev;
}

}  // namespace vostrel::bridge::device
