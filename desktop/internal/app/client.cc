// One account's session: unlock, sign-in by e-mail code, the running session and sign-out.
#include "client/chatapi/client.h"

#include <sys/stat.h>

#include <utility>

#include "base/encoding.h"
#include "base/format.h"
#include "base/text.h"
#include "client/chatapi/device_key.h"
#include "client/crypto/libsignal/engine.h"
#include "client/messaging/messaging.h"
#include "client/payload/payload.h"
#include "client/store/db.h"
#include "client/store/keystore.h"
#include "client/wsclient/wsclient.h"
#include "desktop/internal/app/app.h"
#include "desktop/internal/debuglog/debuglog.h"
#include "desktop/internal/uierr/uierr.h"

namespace vostrel::app {

namespace {

constexpr int16_t kPlatformDesktop = 1;
constexpr std::string_view kAppVersion = "0.1.0-dev";
// Limits how long signing out or undoing a registration waits for a server that does not answer.
constexpr Duration kUnregisterTimeout = std::chrono::seconds(10);
// WaitConnected blocks until its context ends, so this short limit turns it into a yes or no
// question. Asking for the state of a ready session can take this long.
constexpr Duration kConnectedProbe = std::chrono::milliseconds(10);
constexpr Duration kZavWait = std::chrono::minutes(5);  // for the person in the browser

// Store markers of an unfinished sign-in. The pending device key is sealed by the store.
constexpr std::string_view kMarkerPendingDeviceKey = "app.pending_device_key";
// Holds "1" from before the account is saved until the keys are uploaded, and an empty string
// after that.
constexpr std::string_view kMarkerKeysPending = "app.keys_pending";
// The same label is passed when the key is sealed and when it is opened again.
constexpr std::string_view kLabelPendingDeviceKey = "app/pending-device-key";

std::string TrimServer(std::string_view s) {
  std::string out(text::TrimSpace(s));
  while (!out.empty() && out.back() == '/') out.pop_back();
  return out;
}

// Any failure of stat counts as "not there", including a missing permission.
bool FileExists(const std::string& path) {
  struct stat st {};
  return !path.empty() && ::stat(path.c_str(), &st) == 0;
}

}  // namespace

// One shared object, built on first use, so callers may keep the reference for as long as the
// program runs.
const Error& ErrNotSignedIn() {
  static const Error err = uierr::New("You are not signed in.");
  return err;
}

// The running parts of a signed-in session. Members are destroyed messaging engine first.
struct Client::Session {
  // The session shares ownership, so its API client stays alive when api_ is replaced or reset.
  std::shared_ptr<chatapi::Client> api;
  std::unique_ptr<libsignal::Engine> engine;
  std::unique_ptr<messaging::Client> msg;
  CancelFunc cancel_run;

  // The messaging client holds a plain pointer to the engine and must go first. Resetting both
  // here keeps that order even if the members are rearranged.
  ~Session() {
    msg.reset();
    engine.reset();
  }
};

// A sign-in between asking for the code and having a registered device. It lives in memory only.
struct Client::Pending {
  std::string server_url;
  std::string email;
  std::string verification_id;
  std::optional<chatapi::Login> login;  // the code was accepted; a retry skips the code check
};

Client::Client(Config cfg, std::string id, HeldElsewhereFunc held_elsewhere)
    : cfg_(std::move(cfg)), id_(std::move(id)), held_elsewhere_(std::move(held_elsewhere)) {
  // life_ ends when Close or Retire cancels it, and opContext ties the operations to it.
  auto [life, cancel] = WithCancel(Context::Background());
  life_ = std::move(life);
  life_cancel_ = std::move(cancel);
}

// Checks the configuration and fills in defaults: a PreKeyTopUp of 0 becomes 50. The database is
// not opened here, so a new client starts out locked until Unlock succeeds.
Result<std::unique_ptr<Client>> Client::New(Config cfg, std::string id,
                                            HeldElsewhereFunc held_elsewhere) {
  if (id.empty()) return Error("app: an account id is required");
  if (cfg.DBPath.empty()) return Error("app: a database path is required");
  if (cfg.DeviceName.empty()) cfg.DeviceName = "desktop";
  if (cfg.PreKeyTopUp == 0) cfg.PreKeyTopUp = 50;
  return std::unique_ptr<Client>(
      new Client(std::move(cfg), std::move(id), std::move(held_elsewhere)));
}

// Close joins the background threads, which use this object and must not outlive it.
Client::~Client() { (void)Close(); }

// registerDevice copies the hooks when it begins, so a change made during a registration takes
// effect with the next one.
void Client::SetHooksForTest(ClientHooks hooks) {
  std::lock_guard lock(mu_);
  hooks_ = std::move(hooks);
}

// Gives a context that ends when the caller's does or when the client is closed. The caller must
// run the returned function when the operation is over, which removes the link to life_ and
// releases the context.
std::pair<Context, CancelFunc> Client::opContext(const Context& ctx) {
  auto [op, cancel] = WithCancel(ctx);
  Context life;
  {
    // Copied under the lock because Close puts a new context in its place.
    std::lock_guard lock(mu_);
    life = life_;
  }
  // The hook lives as long as the returned cancel function.
  auto hook = std::make_shared<CancelHook>(life.OnCancel(cancel));
  return {op, [cancel = std::move(cancel), hook]() mutable {
            hook->Reset();
            cancel();
          }};
}

// The caller holds mu_. The order of the tests matters: without an open database the stage is
// locked even if acct_ is still set, and a running account outranks a sign-in that was started
// beside it.
app::State Client::state() {
  app::State s;
  if (!db_) {
    s.Stage = kStageLocked;
    s.ServerURL = cfg_.DefaultServerURL;
    // Close keeps acct_, so a client locked again still reports its account. Before the first
    // unlock the database cannot be read, and the existence of its file has to do.
    s.HasAccount = acct_ != nullptr || FileExists(cfg_.DBPath);
  } else if (acct_) {
    s.Stage = kStageReady;
    s.Email = acct_->Email;
    s.ServerURL = acct_->ServerURL;
    s.HasAccount = true;
  } else if (pending_) {
    s.Stage = kStageAwaitingCode;
    s.Email = pending_->email;
    s.ServerURL = pending_->server_url;
  } else {
    s.Stage = kStageSignedOut;
    s.ServerURL = cfg_.DefaultServerURL;
  }
  return s;
}

// The session is copied under the lock and asked after the lock is released. The short wait
// therefore does not hold up other callers, and a sign-out in the meantime cannot destroy the
// messaging client while it is being asked.
bool Client::connected() {
  std::shared_ptr<Session> s;
  {
    std::lock_guard lock(mu_);
    if (!db_ || !acct_) return false;
    s = session_;
  }
  if (!s || !s->msg) return false;
  auto [probe, cancel] = WithTimeout(Context::Background(), kConnectedProbe);
  bool up = s->msg->WaitConnected(probe).has_value();
  cancel();
  return up;
}

// Takes mu_ itself, so the operations call it only after they have released that lock.
app::State Client::State(const Context&) {
  app::State s;
  {
    std::lock_guard lock(mu_);
    s = state();
  }
  if (s.Stage == kStageReady) s.Connected = connected();
  return s;
}

// Without a callback there is nothing to check against. The user id is empty while only the e-mail
// is known, so the check runs again in registerDevice once the server has named the user.
Result<> Client::checkNotHeld(std::string_view server, std::string_view user_id,
                              std::string_view email) {
  if (!held_elsewhere_) return Ok();
  return held_elsewhere_(server, user_id, email);
}

// Opens the database and, if it holds a valid account, starts that session. op_mu_ lets one such
// operation run at a time, while mu_ is held only briefly around the fields so that State can
// answer meanwhile.
Outcome Client::Unlock(const Context& ctx, const Secret& passphrase) {
  std::lock_guard op(op_mu_);
  auto [octx, done] = opContext(ctx);
  auto finish = [&](Result<> r) {
    done();
    return Outcome{State(ctx), std::move(r)};
  };
  bool open;
  {
    std::lock_guard lock(mu_);
    open = db_ != nullptr;
  }
  // An open database makes this a success without looking at the passphrase.
  if (open) return finish(Ok());
  if (passphrase.empty()) return finish(uierr::New("Enter your passphrase."));
  auto db = store::DB::Open(octx, cfg_.DBPath, passphrase.view());
  if (!db) return finish(std::move(db).error());
  auto account = (*db)->Account(octx);
  // db_ has not been set yet, so after this failure the client is still locked and Unlock can be
  // tried again.
  if (!account) {
    (void)(*db)->Close();
    return finish(std::move(account).error());
  }
  {
    std::lock_guard lock(mu_);
    db_ = std::move(*db);
  }
  // The database stays open even if the session fails to start, and the error is returned beside
  // the new state.
  if (*account && (*account)->Valid()) return finish(start(octx, **account));
  return finish(Ok());
}

// First step of the e-mail sign-in: asks the server to send a code and remembers what
// CompleteSignIn needs. The address, the e-mail and the check against other accounts all come
// before the request, so a refused attempt sends no mail.
Outcome Client::StartSignIn(const Context& ctx, std::string_view server_url,
                            std::string_view email_in) {
  std::lock_guard op(op_mu_);
  auto [octx, done] = opContext(ctx);
  auto finish = [&](Result<> r) {
    done();
    return Outcome{State(ctx), std::move(r)};
  };
  bool open;
  {
    std::lock_guard lock(mu_);
    open = db_ != nullptr;
  }
  if (!open) return finish(uierr::New("Unlock this account first."));
  std::string server = TrimServer(server_url);
  std::string email(text::TrimSpace(email_in));
  if (server.empty() || email.empty()) {
    return finish(uierr::New("Enter a server address and your email."));
  }
  if (auto r = checkNotHeld(server, "", email); !r) return finish(std::move(r));
  std::shared_ptr<chatapi::Client> api = chatapi::Client::New(server);
  auto verification = api->StartEmailLogin(octx, email);
  if (!verification) return finish(std::move(verification).error());
  {
    std::lock_guard lock(mu_);
    if (!acct_) api_ = api;  // a running session keeps its own API client
    // Replaces an earlier attempt completely, including a login that had already been accepted for
    // it.
    pending_ = std::make_unique<Pending>(Pending{server, email, *verification, std::nullopt});
  }
  return finish(Ok());
}

// Second step of the e-mail sign-in: trades the code for a login, then registers this device and
// starts the session. The pending record is dropped only on success, so a failure can be retried
// from where it stopped.
Outcome Client::CompleteSignIn(const Context& ctx, std::string_view code_in) {
  std::lock_guard op(op_mu_);
  auto [octx, done] = opContext(ctx);
  auto finish = [&](Result<> r) {
    done();
    return Outcome{State(ctx), std::move(r)};
  };
  Pending pending;
  std::shared_ptr<chatapi::Client> api;
  bool in_progress = false, running = false;
  {
    std::lock_guard lock(mu_);
    in_progress = db_ && pending_;
    running = acct_ != nullptr;
    // Works on a copy, because the network calls below run without mu_ and CancelSignIn may clear
    // pending_ during them.
    if (in_progress) pending = *pending_;
    api = api_;
  }
  if (!in_progress) return finish(uierr::New("There is no sign-in in progress."));
  if (running) return finish(Ok());
  std::string code(text::TrimSpace(code_in));
  if (code.empty()) return finish(uierr::New("Enter the code that was emailed to you."));
  if (!api) api = chatapi::Client::New(pending.server_url);

  // An earlier attempt registered this device and saved its record but could not finish
  // (its keys are not uploaded yet): finish that one instead of registering again.
  auto saved = db_->Account(octx);
  if (!saved) return finish(std::move(saved).error());
  // Both the server and the e-mail must match, or a record saved for another sign-in would be
  // started in place of this one.
  if (*saved && (*saved)->Valid() && TrimServer((*saved)->ServerURL) == pending.server_url &&
      (*saved)->Email == pending.email) {
    if (auto r = start(octx, **saved); !r) return finish(std::move(r));
    DropPending();
    return finish(Ok());
  }

  // On a retry after the code was accepted, the typed code only has to be non-empty: it is not
  // sent again.
  if (!pending.login) {
    auto login = api->CompleteEmailLogin(octx, pending.verification_id, code);
    if (!login) return finish(std::move(login).error());
    pending.login = *login;
    // The lock ends with this block, before registerDevice takes it again. pending_ is tested
    // because the sign-in may have been cancelled during the request, and api_ is set because
    // registerDevice reads the API client from there.
    std::lock_guard lock(mu_);
    if (pending_) pending_->login = *login;
    api_ = api;
  }
  if (auto r = registerDevice(octx, pending.server_url, pending.email, *pending.login); !r) {
    return finish(std::move(r));
  }
  DropPending();
  return finish(Ok());
}

// Sign-in through the browser in two parts: waiting for the identity token, then trading it for a
// login under op_mu_. Whatever was checked before the wait has to be checked again after it.
Outcome Client::SignInWithZav(const Context& ctx, std::string_view server_url) {
  bool open, running;
  {
    std::lock_guard lock(mu_);
    open = db_ != nullptr;
    running = acct_ != nullptr;
  }
  if (!open) return {State(ctx), uierr::New("Unlock this account first.")};
  if (cfg_.Zav.ClientID.empty()) {
    return {State(ctx), uierr::New("This build cannot sign in with Zav.")};
  }
  std::string server = TrimServer(server_url);
  if (server.empty()) return {State(ctx), uierr::New("Enter a server address.")};
  if (running) return {State(ctx), Ok()};  // signed in already: the running session stays

  // The browser may stay open for minutes: the wait holds no lock of this session, so its
  // state, its other operations and Close (which ends the wait) go on meanwhile.
  Secret identity_token;
  {
    auto [octx, done] = opContext(ctx);
    // The wait ends at the time limit, when the caller gives up, or when Close cancels life_
    // through opContext.
    auto [wait, stop_wait] = WithTimeout(octx, kZavWait);
    auto signed_in = zavauth::SignIn(wait, nullptr, cfg_.Zav);
    stop_wait();
    done();
    if (!signed_in) return {State(ctx), std::move(signed_in).error()};
    identity_token = std::move(signed_in->IdentityToken);
  }

  // From here on this is an ordinary operation, with a context of its own because the first one
  // has been finished.
  std::lock_guard op(op_mu_);
  auto [octx, done] = opContext(ctx);
  auto finish = [&](Result<> r) {
    done();
    return Outcome{State(ctx), std::move(r)};
  };
  {
    std::lock_guard lock(mu_);
    open = db_ != nullptr;
    running = acct_ != nullptr;
  }
  // Locked or signed in by another way while the browser was open.
  if (!open) return finish(uierr::New("Unlock this account first."));
  if (running) return finish(Ok());
  std::shared_ptr<chatapi::Client> api = chatapi::Client::New(server);
  auto login = api->ExchangeIdentity(octx, AsString(identity_token.view()));
  if (!login) return finish(std::move(login).error());
  {
    std::lock_guard lock(mu_);
    api_ = api;
  }
  // Nobody typed an e-mail here, so the one in the server's login is saved with the account.
  if (auto r = registerDevice(octx, server, login->Email, *login); !r) return finish(std::move(r));
  // Also clears an e-mail sign-in that was begun beside this one.
  DropPending();
  return finish(Ok());
}

// Takes only mu_, so it returns without waiting for a sign-in step that is busy on the network.
app::State Client::CancelSignIn(const Context& ctx) {
  DropPending();
  return State(ctx);
}

void Client::DropPending() {
  std::lock_guard lock(mu_);
  pending_.reset();
}

// Last part of both kinds of sign-in. The caller holds op_mu_ and has set api_. It makes sure of
// an identity and a device key, registers the device, saves the account and starts the session, in
// an order that lets a failed attempt be repeated.
Result<> Client::registerDevice(const Context& ctx, const std::string& server_url,
                                const std::string& email, const chatapi::Login& login) {
  if (auto r = checkNotHeld(server_url, login.UserID, email); !r) return r;
  std::shared_ptr<chatapi::Client> api;
  // A plain pointer is enough: Close needs op_mu_, held by the caller, before it can take the
  // database away.
  store::DB* db;
  ClientHooks hooks;
  {
    std::lock_guard lock(mu_);
    api = api_;
    db = db_.get();
    hooks = hooks_;
  }
  // The login's token covers the calls until the device is registered. After that, Authenticate
  // switches to the device key.
  api->UseBootstrapToken(login.BootstrapJWT);

  auto keys = db->Keys();
  auto has = keys.HasIdentity(ctx);
  if (!has) return std::move(has).error();
  uint32_t registration_id = 0;
  // An identity already in the store is used again, as after a failed attempt, instead of being
  // overwritten by a new one.
  if (*has) {
    auto id = keys.GetLocalRegistrationID(ctx);
    if (!id) return std::move(id).error();
    registration_id = *id;
  } else {
    auto identity = libsignal::GenerateIdentity();
    if (!identity) return std::move(identity).error();
    VOSTREL_RETURN_IF_ERROR(keys.SetIdentity(ctx, identity->KeyPair, identity->RegistrationID));
    registration_id = identity->RegistrationID;
  }

  // The device key is kept (sealed) before the device is registered, and reused by a retry, so
  // no registered device ever has a key that this database does not hold.
  std::optional<chatapi::DeviceKey> key;
  auto kept = db->Marker(ctx, kMarkerPendingDeviceKey);
  if (!kept) return std::move(kept).error();
  // An empty marker means that no key is waiting. If decoding, opening or loading fails, key stays
  // unset, and a new one is generated below and replaces the marker.
  if (!kept->empty()) {
    auto sealed = Base64Decode(*kept);
    if (sealed) {
      auto der = db->OpenValue(*sealed, kLabelPendingDeviceKey);
      if (der) {
        auto loaded = chatapi::DeviceKey::Load(*der);
        if (loaded) key = std::move(*loaded);
      }
    }
  }
  if (!key) {
    auto generated = chatapi::DeviceKey::Generate();
    if (!generated) return std::move(generated).error();
    auto der = generated->Marshal();
    if (!der) return std::move(der).error();
    auto sealed = db->SealValue(der->view(), kLabelPendingDeviceKey);
    if (!sealed) return std::move(sealed).error();
    VOSTREL_RETURN_IF_ERROR(db->SetMarker(ctx, kMarkerPendingDeviceKey, Base64Encode(*sealed)));
    key = std::move(*generated);
  }

  auto device_id = api->RegisterDevice(ctx, *key, registration_id, kPlatformDesktop,
                                       cfg_.DeviceName, std::string(kAppVersion));
  if (!device_id) return std::move(device_id).error();
  // Needed before the clean-up below too, since DeleteDevice is called on this same client.
  api->Authenticate(*key, login.UserID, *device_id);

  auto der = key->Marshal();
  // Carries the first failure through the steps that follow: each runs only if those before it
  // succeeded, and all failures end in the one clean-up below.
  Result<> saved = der ? Result<>(Ok()) : Result<>(std::move(der).error());
  store::Account account;
  if (saved) {
    account.ServerURL = server_url;
    account.Email = email;
    account.UserID = login.UserID;
    account.DeviceID = *device_id;
    account.DeviceKey = std::move(*der);
    // Set before the account is saved. If the program stops between the two, no saved account can
    // lack the note that its keys still have to be uploaded.
    saved = db->SetMarker(ctx, kMarkerKeysPending, "1");
  }
  if (saved && hooks.BeforeSaveAccount) saved = hooks.BeforeSaveAccount();
  if (saved) saved = db->SaveAccount(ctx, account);
  if (!saved) {
    // Nothing here refers to the new device: take it back so no orphan stays on the server.
    auto [dctx, cancel] = WithTimeout(ctx, kUnregisterTimeout);
    if (auto r = api->DeleteDevice(dctx, *device_id); !r) {
      debuglog::Printf("sign in %s: could not delete its unsaved device: %v", id_, r.error());
    }
    cancel();
    // Returns the error that stopped the saving, even if the deletion failed as well. The pending
    // device key is left in the store, so the next attempt registers with the same key.
    return saved;
  }
  // The saved account now holds the key, so a failure to clear this marker is logged and does not
  // fail the sign-in.
  if (auto r = db->SetMarker(ctx, kMarkerPendingDeviceKey, ""); !r) {
    debuglog::Printf("sign in %s: could not clear the pending device key: %v", id_, r.error());
  }
  // If this fails, the account is already saved, and another CompleteSignIn finds the record and
  // starts it without registering again.
  return start(ctx, account);
}

// The copied pointer keeps the engine alive while it signs, even if the session is stopped
// meanwhile, and mu_ is not held during the work.
Result<Bytes> Client::signWithIdentity(const Context& ctx, std::span<const uint8_t> message) {
  std::shared_ptr<Session> s;
  {
    std::lock_guard lock(mu_);
    s = session_;
  }
  if (!s || !s->engine) return ErrNotSignedIn();
  return s->engine->SignWithIdentity(ctx, message);
}

// Makes the next start generate and upload a new batch of prekeys.
Result<> Client::markKeysPending(const Context& ctx, store::DB& db) {
  return db.SetMarker(ctx, kMarkerKeysPending, "1");
}

// Clears the marker only after the upload has succeeded. A failure at any step leaves it set, and
// the next start generates a new batch and tries again.
Result<> Client::uploadKeysIfPending(const Context& ctx, const store::Account& account,
                                     Session& s) {
  store::DB* db;
  {
    std::lock_guard lock(mu_);
    db = db_.get();
  }
  auto pending = db->Marker(ctx, kMarkerKeysPending);
  if (!pending) return std::move(pending).error();
  if (pending->empty()) return Ok();
  // The same number is used for both counts, so the default gives 50 and 50.
  auto published = s.engine->GeneratePreKeys(ctx, cfg_.PreKeyTopUp, cfg_.PreKeyTopUp);
  if (!published) return std::move(published).error();
  // Recorded before the upload, so the server cannot hold a Kyber prekey whose kind this store has
  // not noted.
  VOSTREL_RETURN_IF_ERROR(db->Keys().NoteKyberPreKeyKinds(ctx, published->KyberPreKeys));
  VOSTREL_RETURN_IF_ERROR(s.api->UploadKeys(ctx, *published, true));
  (void)account;
  return db->SetMarker(ctx, kMarkerKeysPending, "");
}

// Builds the session for a saved account and sets its threads running. The caller holds op_mu_.
// Everything that can fail comes before the fields are set, so a failed start leaves no half-built
// session behind.
Result<> Client::start(const Context& ctx, const store::Account& account) {
  std::shared_ptr<chatapi::Client> api;
  store::DB* db;
  {
    std::lock_guard lock(mu_);
    // Already running for this device: nothing starts twice.
    if (session_ && acct_ && acct_->UserID == account.UserID &&
        acct_->DeviceID == account.DeviceID) {
      return Ok();
    }
    api = api_;
    db = db_.get();
    // The present API client is reused only if it talks to the account's server. After an unlock
    // there is usually none yet, and one is made from the saved address.
    if (!api || (acct_ && acct_->ServerURL != account.ServerURL) ||
        TrimServer(api->baseURL()) != TrimServer(account.ServerURL)) {
      api = chatapi::Client::New(account.ServerURL);
    }
  }
  // A session of another device has to end first: assigning to a std::thread that is still
  // joinable, as happens below, would terminate the program.
  if (session_) stopSession();
  auto key = chatapi::DeviceKey::Load(account.DeviceKey.view());
  if (!key) return std::move(key).error();
  api->Authenticate(*key, account.UserID, account.DeviceID);

  auto s = std::make_shared<Session>();
  s->api = api;
  crypto::Address self{account.UserID, account.DeviceID};
  // Every engine call runs in one transaction of the account's database, taking its write lock
  // before the engine's own, the same order as the receive path's decryption.
  libsignal::Options options{.transact = store::KeyStoreTransactor(*db)};
  auto engine =
      libsignal::Engine::New(std::make_shared<store::KeyStore>(db->Keys()), self, options);
  if (!engine) return std::move(engine).error();
  s->engine = std::move(*engine);

  // Keys go up before the session counts as running; a failed upload is retried next start.
  VOSTREL_RETURN_IF_ERROR(uploadKeysIfPending(ctx, account, *s));

  messaging::Config mc;
  // The messaging client gets plain pointers to the engine and the database. Session destroys it
  // before the engine, and Close stops the session before it closes the database.
  mc.Engine = s->engine.get();
  mc.API = api.get();
  mc.Self = self;
  mc.WSURL = wsclient::EndpointURL(account.ServerURL);
  mc.Token = key->TokenSource(account.UserID, account.DeviceID);
  mc.Queue = db->Envelopes();
  mc.DB = db;
  // The callbacks use this object, which is valid because stopSession joins the run thread before
  // the client can go away.
  mc.OnMessage = [this](const Context& c, const messaging::Message& m) { return onMessage(c, m); };
  mc.OnUndecryptable = [this](const Context& c, const messaging::UndecryptableError& u) {
    onUndecryptable(c, u);
  };
  mc.OnHuddleChanged = [this](const Context& c, const Bytes& channel_id, bool active,
                              const std::vector<std::string>& identities) {
    onHuddleChanged(c, channel_id, active, identities);
  };
  mc.OnMessageDropped = [this](const Context& c, const messaging::Message& m, const Error& e) {
    // The message could not be recorded, but it is still passed to onMessage like any other.
    debuglog::Printf("receive: account=%s: message not recorded: %v", id_, e);
    (void)onMessage(c, m);
  };
  mc.OnBackupsChanged = [this](const Context&) { kickBackups(); };
  mc.PreKeyTopUp = cfg_.PreKeyTopUp;
  auto msg = messaging::Client::New(std::move(mc));
  if (!msg) return std::move(msg).error();  // s (and its engine) closes here
  s->msg = std::move(*msg);

  // Built on a background context because ctx ends with the operation that called start, while the
  // session must go on. Only the clock is taken over.
  auto run_pair = WithCancel(Context::Background(&ctx.clock()));
  Context run_ctx = run_pair.first;
  s->cancel_run = run_pair.second;
  // Held until the threads have been created, so a loop that needs mu_ waits until all the
  // session's fields are set.
  std::lock_guard lock(mu_);
  api_ = api;
  acct_ = std::make_unique<store::Account>(account);
  session_ = s;
  ++runs_started_;
  messaging::Client* engine_ptr = s->msg.get();
  // Captures a plain pointer and a copy of the id. stopSession keeps the session alive until this
  // thread is joined. A cancelled run is the normal end and is not logged.
  run_ = std::thread([engine_ptr, run_ctx, id = id_] {
    if (auto r = engine_ptr->Run(run_ctx); !r && !Is(r.error(), ErrCanceled)) {
      debuglog::Printf("messaging: account=%s: run ended: %v", id, r.error());
    }
  });
  // Presence and backups each get their own context, so stopSession can end and join them one
  // after the other.
  auto [presence_ctx, stop_presence] = WithCancel(Context::Background(&ctx.clock()));
  stop_presence_ = std::move(stop_presence);
  presence_run_ = std::thread([this, pctx = presence_ctx] { presenceLoop(pctx); });
  auto [backup_ctx, stop_backups] = WithCancel(Context::Background(&ctx.clock()));
  stop_backups_ = std::move(stop_backups);
  backup_run_ = std::thread([this, bctx = backup_ctx] { backupLoop(bctx); });
  return Ok();
}

// The returned function owns a share of the session, so the engine outlives a later sign-out for
// as long as the function is kept. Without a session the function is empty, and callers must test
// it before calling.
std::function<Result<Bytes>(const Context&, std::span<const uint8_t>)> Client::identitySigner() {
  std::shared_ptr<Session> s;
  {
    std::lock_guard lock(mu_);
    s = session_;
  }
  if (!s || !s->engine) return {};
  return [s](const Context& ctx, std::span<const uint8_t> message) {
    return s->engine->SignWithIdentity(ctx, message);
  };
}

// Stops the background work in a fixed order: tasks, backups, presence, then messaging. It does
// nothing harmful when no session runs, since each handle is tested first.
void Client::stopSession() {
  stopTasks();  // the tasks after a device link end with the session
  std::shared_ptr<Session> s;
  std::thread run, presence, backups;
  CancelFunc stop_presence, stop_backups;
  {
    // The handles are moved out under the lock and joined after it is released. Joining while
    // holding mu_ could block forever on a thread that is waiting for it.
    std::lock_guard lock(mu_);
    s = std::move(session_);
    run = std::move(run_);
    presence = std::move(presence_run_);
    stop_presence = std::move(stop_presence_);
    backups = std::move(backup_run_);
    stop_backups = std::move(stop_backups_);
    backup_statuses_.reset();
  }
  if (stop_backups) stop_backups();
  if (backups.joinable()) backups.join();
  // Empties the queue once its reader has ended, so a request left from this session does not wake
  // the next one's backup loop.
  while (backup_kick_.TryPop()) {
  }
  if (stop_presence) stop_presence();
  if (presence.joinable()) presence.join();
  // The run is cancelled, then joined, and only then is its messaging client closed, so Run is not
  // using a closed client.
  if (s && s->cancel_run) s->cancel_run();
  if (run.joinable()) run.join();
  if (s && s->msg) (void)s->msg->Close();
  std::lock_guard lock(mu_);
  // Cleared after the threads have ended, so none of them can fill it again.
  presence_.clear();
}

// Deletes this device on the server, within the time limit. With no open session there is nothing
// to delete and the result is success. A failure is logged and also returned, so each caller
// decides whether it matters.
Result<> Client::unregister(const Context& ctx, std::string_view log_what) {
  std::shared_ptr<chatapi::Client> api;
  uint32_t device_id = 0;
  {
    std::lock_guard lock(mu_);
    if (!db_ || !acct_ || !api_) return Ok();  // a closed session makes no authenticated call
    api = api_;
    device_id = acct_->DeviceID;
  }
  auto [dctx, cancel] = WithTimeout(ctx, kUnregisterTimeout);
  auto r = api->DeleteDevice(dctx, device_id);
  cancel();
  if (!r) {
    debuglog::Printf("%s %s: could not delete its device: %v", log_what, id_, r.error());
  }
  return r;
}

// The session stops first, then the server is told while the API client can still authenticate,
// and then the local record goes.
Outcome Client::SignOut(const Context& ctx) {
  std::lock_guard op(op_mu_);
  auto [octx, done] = opContext(ctx);
  stopSession();
  (void)unregister(octx, "sign out");
  {
    std::lock_guard lock(mu_);
    // If the record cannot be removed, acct_ and api_ are left as they are and the sign-out can be
    // tried again.
    if (db_) {
      // The record goes even when the server could not be told.
      if (auto r = db_->ForgetAccount(octx); !r) {
        done();
        // Calls state() and not State(), because mu_ is still held here.
        return {state(), std::move(r)};
      }
      (void)db_->SetMarker(octx, kMarkerKeysPending, "");
    }
    acct_.reset();
    pending_.reset();
    link_.reset();
    // This client authenticates as the device just given up, so the next sign-in has to start with
    // a new one.
    api_.reset();
  }
  done();
  return {State(ctx), Ok()};
}

// Locks the account: ends the session and closes the database but keeps acct_. A second call finds
// no database and succeeds.
Result<> Client::Close() {
  {
    std::lock_guard lock(mu_);
    // Done before waiting for op_mu_, because the operation that holds that lock may itself be
    // waiting for the server and would keep Close waiting too.
    if (life_cancel_) life_cancel_();  // ends a sign-in step still waiting on the network
  }
  std::lock_guard op(op_mu_);
  stopSession();
  std::shared_ptr<store::DB> db;
  {
    std::lock_guard lock(mu_);
    db = std::move(db_);
    link_.reset();
    // A cancelled context cannot be used again. The new one lets the client be unlocked after it
    // was closed.
    auto [life, cancel] = WithCancel(Context::Background());
    life_ = std::move(life);
    life_cancel_ = std::move(cancel);
  }
  if (db) return db->Close();
  return Ok();
}

// Closes the client after deleting its device on the server. The caller's ctx is used directly,
// because one from opContext would end at once: life_ has just been cancelled.
Result<> Client::Retire(const Context& ctx, std::string_view log_what) {
  {
    std::lock_guard lock(mu_);
    if (life_cancel_) life_cancel_();
  }
  {
    // The inner block releases op_mu_ before Close, which takes it again.
    std::lock_guard op(op_mu_);
    stopSession();
    (void)unregister(ctx, log_what);
  }
  return Close();
}

// Null while locked or signed out, even though api_ may already be set during a sign-in.
std::shared_ptr<chatapi::Client> Client::API() {
  std::lock_guard lock(mu_);
  if (!db_ || !acct_) return nullptr;
  return api_;
}

// Still gives the id after Close, since acct_ is kept then. It is empty after a sign-out.
std::string Client::userID() {
  std::lock_guard lock(mu_);
  return acct_ ? acct_->UserID : std::string();
}

std::shared_ptr<messaging::Client> Client::Messaging() {
  std::lock_guard lock(mu_);
  if (!session_ || !session_->msg) return nullptr;
  // The pointer leads to the messaging client but shares ownership of the whole Session, so the
  // engine it depends on stays alive with it.
  return std::shared_ptr<messaging::Client>(session_, session_->msg.get());
}

// Counts sessions that really started. A repeated start for the same running device returns early
// and does not raise it.
int Client::runsStarted() {
  std::lock_guard lock(mu_);
  return runs_started_;
}

}  // namespace vostrel::app
