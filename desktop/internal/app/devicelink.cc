// Device linking. The approver reads a claimed link, checks that the server describes the new
// device faithfully, signs an attestation of its keys with the identity key and approves it, then
// serves that device's history requests for a while. The new device offers its keys on a link,
// waits for the decision, saves its account and starts its session, then asks every channel for
// history and collects the answers for a while. Both background tasks belong to the Client:
// closing, signing out or removing the account cancels and joins them.
#include <algorithm>
#include <utility>

#include "base/format.h"
#include "base/text.h"
#include "base/timefmt.h"
#include "client/chatapi/client.h"
#include "client/chatapi/device_key.h"
#include "client/crypto/libsignal/engine.h"
#include "client/messaging/messaging.h"
#include "client/store/db.h"
#include "client/store/keystore.h"
#include "desktop/internal/app/app.h"
#include "desktop/internal/app/sync_session.h"
#include "desktop/internal/debuglog/debuglog.h"
#include "desktop/internal/uierr/uierr.h"

namespace vostrel::app {

namespace {

// The platform code StartLinkSignIn reports for this device; on the approver's side platformName
// shows 1 as "macOS".
constexpr int16_t kPlatformDesktop = 1;
constexpr std::string_view kAppVersion = "0.1.0-dev";
// Bounds the clean-up call in CompleteLinkSignIn, which runs while op_mu_ is held, so that a
// silent server cannot block other sign-in work for long.
constexpr Duration kDeleteDeviceTimeout = std::chrono::seconds(10);

// Spaces go first, then trailing slashes: "  host//  " becomes "host". Input of nothing but
// slashes ends up empty, which StartLinkSignIn refuses. The result is also what gets saved as the
// account's ServerURL, so the spelling has to be uniform.
std::string TrimServer(std::string_view s) {
  std::string out(text::TrimSpace(s));
  while (!out.empty() && out.back() == '/') out.pop_back();
  return out;
}

// The secret travels with the id because reading, approving and rejecting a link all need both.
LinkTicket Ticket(const chatapi::DeviceLink& l) {
  return LinkTicket{.LinkID = l.LinkID,
                    .Secret = l.Secret,
                    .URI = l.URI,
                    .ExpiresAt = FormatRFC3339(l.ExpiresAt)};
}

// Built once on first use and shared by both callers. It replaces the verification error, whose
// detail goes only to the debug log.
const Error& ErrFingerprint() {
  static const Error err =
      uierr::New("That code does not describe the device it claims to. Do not approve it.");
  return err;
}

}  // namespace

// An unknown code is not an error: 9 becomes "platform 9", so the approver still sees something to
// judge by.
std::string platformName(int16_t platform) {
  switch (platform) {
    case 1:
      return "macOS";
    case 2:
      return "Windows";
    case 3:
      return "Linux";
    case 4:
      return "Android";
    case 5:
      return "iOS";
    default:
      return Sprintf("platform %d", platform);
  }
}

// A link sign-in between its start and its completion; never stored.
struct Client::PendingLink {
  // Already trimmed by TrimServer; copied into the saved account.
  std::string server_url;
  std::string link_id;
  std::string secret;
  std::shared_ptr<chatapi::DeviceKey> device_key;  // exists only in memory until saved
  // The client that offered the link. The wait and the authenticated calls after it use this one,
  // even when api_ belongs to a running session.
  std::shared_ptr<chatapi::Client> api;
};

// Runs fn on its own thread, under one context shared by the tasks started since the last
// stopTasks. A thread that has finished stays in tasks_ until stopTasks joins it.
void Client::startTask(std::function<void(const Context&)> fn) {
  std::lock_guard lock(tasks_mu_);
  if (!stop_tasks_) {
    auto [ctx, cancel] = WithCancel(Context::Background());
    tasks_ctx_ = ctx;
    stop_tasks_ = cancel;
  }
  // The context is captured by copy, so a later stop and start that replaces tasks_ctx_ does not
  // change what a running task watches.
  tasks_.emplace_back([fn = std::move(fn), ctx = tasks_ctx_] { fn(ctx); });
}

// Cancels the shared context, then waits for the threads. It must not be called from inside a
// task, which would then join itself. A second call finds an empty list and returns at once.
void Client::stopTasks() {
  std::vector<std::thread> tasks;
  {
    std::lock_guard lock(tasks_mu_);
    if (stop_tasks_) stop_tasks_();
    // Makes the next startTask create a new context; under the cancelled one a new task would end
    // immediately.
    stop_tasks_ = nullptr;
    tasks = std::move(tasks_);
    tasks_.clear();
  }
  // Joined after tasks_mu_ is released, since a task may need a moment to notice the cancellation
  // and startTask on another thread should not wait for that.
  for (auto& t : tasks) {
    if (t.joinable()) t.join();
  }
}

Duration Client::linkInterval() const {
  // Zero, the unset value, and negative values both fall back to five seconds between passes.
  return cfg_.LinkTaskInterval > Duration::zero() ? cfg_.LinkTaskInterval : Seconds(5);
}

// How long either background task keeps trying. With both defaults, five minutes at five seconds a
// pass, that is about 60 passes at most.
Duration Client::linkLifetime() const {
  return cfg_.LinkTaskLifetime > Duration::zero() ? cfg_.LinkTaskLifetime : std::chrono::minutes(5);
}

// --- Approver ------------------------------------------------------------------------------

Result<LinkTicket> Client::OpenDeviceLink(const Context& ctx) {
  auto s = serverSession(false);
  if (!s) return std::move(s).error();
  auto link = s->api->OpenDeviceLink(ctx);
  if (!link) return std::move(link).error();
  return Ticket(*link);
}

// Describes the waiting device for display only; ApproveDeviceLink repeats the checks itself. The
// fingerprint is verified just for a claimed link, so an unclaimed or already decided one is still
// returned, with Claimed false.
Result<LinkRequest> Client::PendingDeviceLink(const Context& ctx, std::string_view link_id,
                                              std::string_view secret) {
  auto s = serverSession(true);
  if (!s) return std::move(s).error();
  if (s->user_id.empty()) return ErrNotSignedIn();
  auto link = s->api->GetDeviceLink(ctx, text::TrimSpace(link_id), text::TrimSpace(secret));
  if (!link) return std::move(link).error();
  LinkRequest out{.Status = link->Status,
                  .Name = link->DeviceMaterial.Name,
                  .Platform = platformName(link->DeviceMaterial.Platform),
                  .Fingerprint = link->Fingerprint,
                  .Claimed = link->Status == chatapi::kLinkClaimed};
  if (out.Claimed) {
    if (auto r = chatapi::VerifyLinkFingerprint(s->user_id, &*link); !r) {
      debuglog::Printf("device link: account=%s: %v", id_, r.error());
      return ErrFingerprint();
    }
  }
  return out;
}

// Nothing is signed until the link is read again, found claimed and its fingerprint verified, so a
// refusal at any of those steps sends no approval to the server. Success also starts the task that
// serves the new device's history requests.
Result<uint32_t> Client::ApproveDeviceLink(const Context& ctx, std::string_view link_id_in,
                                           std::string_view secret_in,
                                           std::string_view device_name) {
  std::shared_ptr<chatapi::Client> api;
  std::string user_id;
  {
    // Only copies are taken under mu_; the network calls below run without it. The shared pointer
    // keeps the API client alive if a sign-out drops api_ meanwhile.
    std::lock_guard lock(mu_);
    if (!db_ || !acct_ || !api_ || !session_) return ErrNotSignedIn();
    api = api_;
    user_id = acct_->UserID;
  }
  std::string link_id(text::TrimSpace(link_id_in));
  std::string secret(text::TrimSpace(secret_in));
  if (link_id.empty() || secret.empty()) {
    return Error("app: a link and its secret are required");
  }
  // Read the link again: what the front end was shown is not trusted.
  auto link = api->GetDeviceLink(ctx, link_id, secret);
  if (!link) return std::move(link).error();
  if (link->Status != chatapi::kLinkClaimed)
    return uierr::New("Nothing has scanned that code yet.");
  if (auto r = chatapi::VerifyLinkFingerprint(user_id, &*link); !r) {
    debuglog::Printf("device link: account=%s: %v", id_, r.error());
    return ErrFingerprint();
  }
  auto statement = chatapi::AttestationFor(user_id, &*link);
  if (!statement) return std::move(statement).error();
  auto signature = signWithIdentity(ctx, *statement);
  if (!signature) return std::move(signature).error();
  // Passes the same link object that was verified and attested, not another read, so the approval
  // matches the signature.
  auto device_id =
      api->ApproveDeviceLink(ctx, link_id, secret, *link, *signature, text::TrimSpace(device_name));
  if (!device_id) return std::move(device_id).error();
  debuglog::Printf("device link: approved device=%d for account=%s", *device_id, id_);
  uint32_t id = *device_id;
  // Taken from the verified link and carried through serveOwnRequest to sealHistory, so that the
  // task works with the key that was approved and not just with a device number.
  Bytes identity = link->DeviceMaterial.IdentityKey;
  // The task holds a bare this pointer, which is why stopTasks has to join it before the Client
  // goes away. The id and key are copied because the locals end here.
  startTask([this, id, identity](const Context& c) { serveLinkedDevice(c, id, identity); });
  return id;
}

Result<> Client::RejectDeviceLink(const Context& ctx, std::string_view link_id,
                                  std::string_view secret) {
  auto s = serverSession(false);
  if (!s) return std::move(s).error();
  return s->api->RejectDeviceLink(ctx, text::TrimSpace(link_id), text::TrimSpace(secret));
}

// Makes a first pass at once, then one per linkInterval until the lifetime ends or the task is
// cancelled. Errors are logged and the next pass tries again, since the new device can ask only
// after it has finished signing in.
void Client::serveLinkedDevice(const Context& parent, uint32_t device_id, Bytes identity) {
  auto [ctx, cancel] = WithTimeout(parent, linkLifetime());
  while (!ctx.Done()) {
    // Fetched anew on each pass, so a session that is unavailable now may be picked up on the next
    // one.
    auto s = syncSession();
    if (!s) {
      debuglog::Printf("device link: serving device=%d: %v", device_id, s.error());
    } else {
      auto list = s->api->ListOwnHistorySyncRequests(ctx);
      if (!list) {
        // A call cut short by the end of the lifetime or by stopTasks is expected and not logged.
        if (!ctx.Done()) {
          debuglog::Printf("device link: serving device=%d: %v", device_id, list.error());
        }
      } else {
        int64_t served = 0;
        for (const auto& r : *list) {
          // Only the device just approved is served without asking; the others wait for the
          // user (ServeOwnHistorySyncRequests).
          if (r.RequesterDeviceID != device_id) continue;
          // The approved identity key is passed here, unlike in ServeOwnHistorySyncRequests. One
          // failing channel does not hold up the others.
          if (auto done = serveOwnRequest(ctx, *s, r, &identity); !done) {
            debuglog::Printf("device link: serving channel=%s to device=%d: %v", r.ChannelID,
                             r.RequesterDeviceID, done.error());
            continue;
          }
          ++served;
        }
        if (served > 0) {
          debuglog::Printf("device link: served %d channels to device=%d", served, device_id);
        }
      }
    }
    if (!SleepFor(ctx, linkInterval())) break;
  }
  cancel();
}

// --- New device ----------------------------------------------------------------------------

Result<LinkTicket> Client::StartLinkSignIn(const Context& ctx, std::string_view server_url) {
  // Held for the whole offer, so that it cannot interleave with the part of CompleteLinkSignIn
  // that saves the account.
  std::lock_guard op(op_mu_);
  auto [octx, done] = opContext(ctx);
  // Each return below goes through here, so that done() is called on failures too.
  auto finish = [&](Result<LinkTicket> r) {
    done();
    return r;
  };
  std::shared_ptr<store::DB> db;
  {
    std::lock_guard lock(mu_);
    db = db_;
  }
  if (!db) return finish(uierr::New("Unlock this account first."));
  std::string server = TrimServer(server_url);
  if (server.empty()) return finish(uierr::New("Enter a server address."));

  auto keys = db->Keys();
  auto has = keys.HasIdentity(octx);
  if (!has) return finish(std::move(has).error());
  // An identity is made only when the store has none. A second attempt therefore offers the same
  // identity key and registration id, though with a new device key.
  if (!*has) {
    auto identity = libsignal::GenerateIdentity();
    if (!identity) return finish(std::move(identity).error());
    if (auto r = keys.SetIdentity(octx, identity->KeyPair, identity->RegistrationID); !r) {
      return finish(std::move(r).error());
    }
  }
  auto registration_id = keys.GetLocalRegistrationID(octx);
  if (!registration_id) return finish(std::move(registration_id).error());
  auto pair = keys.GetIdentityKeyPair(octx);
  if (!pair) return finish(std::move(pair).error());

  auto key = chatapi::DeviceKey::Generate();
  if (!key) return finish(std::move(key).error());
  auto pem = key->PublicKeyPEM();
  if (!pem) return finish(std::move(pem).error());

  std::shared_ptr<chatapi::Client> api = chatapi::Client::New(server);
  chatapi::DeviceMaterial material{.RegistrationID = *registration_id,
                                   .Platform = kPlatformDesktop,
                                   .Name = cfg_.DeviceName,
                                   .AppVersion = std::string(kAppVersion),
                                   .AuthPubKeyPEM = *pem,
                                   .IdentityKey = pair->PublicKey};
  auto link = api->OfferDeviceLink(octx, material);
  if (!link) return finish(std::move(link).error());
  {
    std::lock_guard lock(mu_);
    if (!acct_) api_ = api;  // a running session keeps its own API client
    // Replaces any earlier offer. A CompleteLinkSignIn still waiting on the old one then finds a
    // different pointer in link_ and treats its link as cancelled.
    link_ = std::make_shared<PendingLink>(
        PendingLink{.server_url = server,
                    .link_id = link->LinkID,
                    .secret = link->Secret,
                    .device_key = std::make_shared<chatapi::DeviceKey>(std::move(*key)),
                    .api = api});
  }
  return finish(Ticket(*link));
}

// Waits for the approver's decision, then under op_mu_ authenticates, checks for cancellation and
// for an account already held, saves and starts. After a failed save or start link_ stays in
// place, so calling again resumes with the same link and device key.
Outcome Client::CompleteLinkSignIn(const Context& ctx) {
  auto [octx, done] = opContext(ctx);
  auto finish = [&](Result<> r) {
    done();
    return Outcome{State(ctx), std::move(r)};
  };
  std::shared_ptr<PendingLink> link;
  {
    std::lock_guard lock(mu_);
    // The local shared pointer keeps the link and its key alive when CancelLinkSignIn resets link_
    // during the wait.
    if (db_) link = link_;
  }
  if (!link) return finish(uierr::New("There is no device link in progress."));

  // The wait holds no lock, so that cancelling and the state answer meanwhile.
  Duration poll = cfg_.LinkPollInterval > Duration::zero() ? cfg_.LinkPollInterval : Seconds(1);
  auto status = link->api->WaitForLink(octx, link->link_id, link->secret, poll);

  std::lock_guard op(op_mu_);
  if (!status) {
    if (Is(status.error(), chatapi::ErrLinkNotApproved)) {
      return finish(uierr::New("That code expired or was refused. Try again."));
    }
    return finish(std::move(status).error());
  }
  // Has to precede DeleteDevice and Me below, which act as the newly approved device.
  link->api->Authenticate(*link->device_key, status->UserID, status->DeviceID);
  std::shared_ptr<store::DB> db;
  bool cancelled;
  {
    std::lock_guard lock(mu_);
    db = db_;
    // Comparing pointers catches both a cancel, which leaves null, and a newer offer, which leaves
    // another object.
    cancelled = link_ != link;
  }
  // A device approved for nobody here would only make every sender miss it: take it back.
  auto forget_device = [&](std::string_view why) {
    auto [dctx, cancel] = WithTimeout(octx, kDeleteDeviceTimeout);
    if (auto r = link->api->DeleteDevice(dctx, status->DeviceID); !r) {
      debuglog::Printf("device link: account=%s: could not delete the %s device=%d: %v", id_, why,
                       status->DeviceID, r.error());
    }
    cancel();
  };
  if (cancelled || !db) {
    forget_device("cancelled");
    return finish(uierr::New("That device link was cancelled."));
  }

  auto der = link->device_key->Marshal();
  if (!der) return finish(std::move(der).error());
  std::string email;
  // A missing address does not stop the sign-in; the account is then saved with an empty Email.
  if (auto me = link->api->Me(octx); me) {
    email = me->Email;
  } else {
    debuglog::Printf("device link: could not read the account's address: %v", me.error());
  }
  if (auto r = checkNotHeld(link->server_url, status->UserID, email); !r) {
    forget_device("refused");
    {
      std::lock_guard lock(mu_);
      if (link_ == link) link_.reset();
      // Drops api_ only if it is this link's client and no account uses it; a running session's
      // client is left alone.
      if (!acct_ && api_ == link->api) api_.reset();
    }
    return finish(std::move(r));
  }

  store::Account account;
  account.ServerURL = link->server_url;
  account.Email = email;
  account.UserID = status->UserID;
  account.DeviceID = status->DeviceID;
  account.DeviceKey = std::move(*der);
  // The keys go up with the replace-all flag when the session starts; a failed upload is retried
  // by the next attempt, which finds this session already running.
  if (auto r = markKeysPending(octx, *db); !r) return finish(std::move(r));
  // Saved after the pending mark, so that an interruption between the two cannot leave an account
  // on disk whose key upload was never noted as due.
  if (auto r = db->SaveAccount(octx, account); !r) return finish(std::move(r));
  {
    std::lock_guard lock(mu_);
    if (!acct_) api_ = link->api;
  }
  if (auto r = start(octx, account); !r) return finish(std::move(r));
  {
    std::lock_guard lock(mu_);
    if (link_ == link) link_.reset();
  }
  startTask([this](const Context& c) { collectHistoryAfterLink(c); });
  return finish(Ok());
}

// Only forgets the link locally; the server is not told. The approver can still approve it, and a
// CompleteLinkSignIn that was waiting then deletes the device.
app::State Client::CancelLinkSignIn(const Context& ctx) {
  {
    std::lock_guard lock(mu_);
    link_.reset();
  }
  return State(ctx);
}

// Asks once, then polls the channels still owed an answer until none is left, the lifetime ends or
// the task is cancelled.
void Client::collectHistoryAfterLink(const Context& parent) {
  auto [ctx, cancel] = WithTimeout(parent, linkLifetime());
  auto requests = requestHistoryEverywhere(ctx);
  if (!requests) {
    debuglog::Printf("device link: requesting history: %v", requests.error());
    cancel();
    return;
  }
  debuglog::Printf("device link: asked %d channels for history", requests->size());
  std::map<std::string, std::string> outstanding = std::move(*requests);
  while (!outstanding.empty()) {
    if (!SleepFor(ctx, linkInterval())) break;
    for (auto it = outstanding.begin(); it != outstanding.end();) {
      Imported got = AcceptHistorySync(ctx, it->first, it->second);
      // err is true on success, so its negation means failure.
      bool failed = !got.err;
      // An import that added nothing does not settle the channel, because the answer may still be
      // on its way. A channel the approver declined as empty therefore stays in the map until the
      // lifetime ends.
      if (failed || got.added == 0) {
        if (failed && !ctx.Done()) {
          debuglog::Printf("device link: collecting channel=%s: %v", it->first, got.err.error());
        }
        ++it;
        continue;
      }
      debuglog::Printf("device link: %d messages arrived for channel=%s", got.added, it->first);
      // erase returns the next element, which keeps the loop valid while the map shrinks.
      it = outstanding.erase(it);
    }
  }
  if (!outstanding.empty()) {
    debuglog::Printf("device link: gave up waiting on %d channels", outstanding.size());
  }
  cancel();
}

// Maps each channel id to the id of its new request. A channel whose request fails is logged and
// left out, while a failure to list the channels fails the whole call.
Result<std::map<std::string, std::string>> Client::requestHistoryEverywhere(const Context& ctx) {
  auto s = serverSession(false);
  if (!s) return std::move(s).error();
  auto channels = allChannelIDs(ctx, *s->api);
  if (!channels) return std::move(channels).error();
  std::map<std::string, std::string> out;
  for (const auto& id : *channels) {
    auto request = s->api->RequestHistorySync(ctx, id, "", 0);
    if (!request) {
      debuglog::Printf("device link: history request failed for channel=%s: %v", id,
                       request.error());
      continue;
    }
    out[id] = *request;
  }
  return out;
}

// One failed listing discards the ids gathered so far, so a caller never takes a partial list for
// a full one.
Result<std::vector<std::string>> Client::allChannelIDs(const Context& ctx, chatapi::Client& api) {
  auto workspaces = api.ListWorkspaces(ctx);
  if (!workspaces) return std::move(workspaces).error();
  std::vector<std::string> out;
  for (const auto& w : *workspaces) {
    auto channels = api.ListChannels(ctx, w.ID);
    if (!channels) return std::move(channels).error();
    for (const auto& c : *channels) out.push_back(c.ID);
  }
  return out;
}

// Returns how many channels were asked, not how many messages came; no collecting task is started
// here.
Result<int64_t> Client::RequestFullHistorySync(const Context& ctx) {
  auto requests = requestHistoryEverywhere(ctx);
  if (!requests) return std::move(requests).error();
  return static_cast<int64_t>(requests->size());
}

// A single pass made on the user's request, which answers every device of the account except this
// one. There is no approved link at hand, so no identity key is passed.
Result<int64_t> Client::ServeOwnHistorySyncRequests(const Context& ctx) {
  auto s = syncSession();
  if (!s) return std::move(s).error();
  auto list = s->api->ListOwnHistorySyncRequests(ctx);
  if (!list) return std::move(list).error();
  int64_t served = 0;
  for (const auto& r : *list) {
    if (r.RequesterDeviceID == s->self.DeviceID) continue;
    if (auto done = serveOwnRequest(ctx, *s, r, nullptr); !done) {
      debuglog::Printf("device link: serving channel=%s to device=%d: %v", r.ChannelID,
                       r.RequesterDeviceID, done.error());
      continue;
    }
    // Counts answered requests, including those declined because there was nothing to share.
    ++served;
  }
  return served;
}

// Seals the channel's history for the requesting device and sends it. With no chunks the request
// is rejected instead, so that it is answered and does not stay open.
Result<> Client::serveOwnRequest(const Context& ctx, const SyncSession& s,
                                 const chatapi::OwnHistorySyncRequest& request,
                                 const Bytes* identity) {
  crypto::Address to{s.self.UserID, request.RequesterDeviceID};
  int64_t total = 0;
  auto chunks = sealHistory(ctx, s, request.ChannelID, to, identity, &total);
  if (!chunks) return std::move(chunks).error();
  if (chunks->empty()) return s.api->RejectHistorySync(ctx, request.ChannelID, request.RequestID);
  return s.api->ApproveHistorySync(ctx, request.ChannelID, request.RequestID, *chunks);
}

}  // namespace vostrel::app
