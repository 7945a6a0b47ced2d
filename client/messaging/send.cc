// The send path: one sealed copy per member device, sessions built on demand from fetched
// pre-key bundles under a lock per peer device, one-off sealing and opening, and the pre-key
// top-up when the server reports this device's supply as low.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/format.h"
#include "client/messaging/internal.h"
#include "client/messaging/messaging.h"
#include "client/payload/payload.h"
#include "client/store/db.h"
#include "client/store/keystore.h"

namespace vostrel::messaging {

// One copy of a fan-out: its device, and either the sealed copy or why there is none.
struct Client::Copy {
  crypto::Address address;
  Bytes to_user;
  std::optional<crypto::Message> sealed;
  std::optional<Error> err;
};

Result<> Client::SendToChannel(const Context& ctx, const Uuid& channel_id,
                               std::span<const uint8_t> payload) {
  auto devices = cfg_.API->ListChannelMemberDevices(ctx, channel_id.String());
  if (!devices) return Wrap(devices.error(), "messaging: member devices: %w");

  std::vector<Copy> copies;
  copies.reserve(devices->size());
  for (chatapi::MemberDevice& d : *devices) {
    if (d.UserID == cfg_.Self.UserID && d.DeviceID == cfg_.Self.DeviceID) continue;
    Copy& c = copies.emplace_back();
    c.address = crypto::Address{std::move(d.UserID), d.DeviceID};
    auto to_user = Uuid::Parse(c.address.UserID);
    if (!to_user) {
      c.err = Wrap(to_user.error(), "messaging: peer user id %q: %w", c.address.UserID);
      continue;
    }
    c.to_user = to_user->ToBytes();
  }

  SealCopies(ctx, copies, payload);

  // Every sealed copy goes out in the list's order; the receipts are collected as they come.
  const bool notify = payload::Notifies(payload::Decode(payload));
  const Bytes channel = channel_id.IsZero() ? Bytes{} : channel_id.ToBytes();
  std::vector<wsclient::Outgoing> outs;
  std::vector<size_t> out_copy;
  outs.reserve(copies.size());
  out_copy.reserve(copies.size());
  for (size_t i = 0; i < copies.size(); ++i) {
    Copy& c = copies[i];
    if (!c.sealed) continue;
    wsclient::Outgoing& out = outs.emplace_back();
    out.ToUserID = std::move(c.to_user);
    out.ToDeviceID = c.address.DeviceID;
    out.SignalType = c.sealed->Type;
    out.Ciphertext = std::move(c.sealed->Ciphertext);
    out.ChannelID = channel;
    out.Notify = notify;
    out_copy.push_back(i);
  }
  std::vector<Result<wsclient::Receipt>> receipts = ws_->SendAll(ctx, std::move(outs));
  for (size_t k = 0; k < receipts.size(); ++k) {
    if (receipts[k]) continue;
    Copy& c = copies[out_copy[k]];
    c.err = Wrap(receipts[k].error(), "messaging: send to %s.%d: %w", c.address.UserID,
                 c.address.DeviceID);
  }

  int delivered = 0;
  const int total = static_cast<int>(copies.size());
  std::vector<Error> failures;
  for (Copy& c : copies) {
    if (c.err) {
      failures.push_back(std::move(*c.err));
    } else {
      ++delivered;
    }
  }

  if (delivered == 0) {
    if (failures.empty()) {
      return Errorf("messaging: send to channel %s: no other member device to deliver to",
                    channel_id.String());
    }
    return Wrap(Join(std::move(failures)), "messaging: send to channel %s: %w",
                channel_id.String());
  }
  if (failures.empty()) return Ok();
  return PartialDeliveryError{
      .ChannelID = channel_id,
      .Delivered = delivered,
      .Total = total,
      .Err = Join(std::move(failures)),
  }
      .ToError();
}

void Client::SealCopies(const Context& ctx, std::vector<Copy>& copies,
                        std::span<const uint8_t> payload) {
  // With the account database, the copies for devices that already have a session are sealed in
  // one transaction: their advanced sessions commit together, once, before any copy is sent. A
  // copy that cannot be sealed there (no session yet, a library failure) is left for the
  // one-by-one path below; a failure of the store or the transaction rolls every session back,
  // and then every copy takes that path.
  if (cfg_.DB != nullptr && !copies.empty()) {
    auto r = cfg_.DB->InTx(ctx, [&](store::Tx& tx) -> Result<> {
      store::KeyStore keys = tx.Keys();
      internal::WatchedStore watch(&keys);
      for (Copy& c : copies) {
        c.sealed.reset();
        if (c.err) continue;
        auto sealed = tx_engine_->EncryptWith(ctx, &watch, c.address, payload);
        if (watch.failure()) return *watch.failure();
        if (!sealed) {
          if (ctx.Done() || internal::IsStoreFailure(sealed.error())) {
            return std::move(sealed).error();
          }
          continue;
        }
        c.sealed = std::move(*sealed);
      }
      return Ok();
    });
    if (!r) {
      for (Copy& c : copies) c.sealed.reset();
    }
  }
  for (Copy& c : copies) {
    if (c.err || c.sealed) continue;
    if (auto ensured = EnsureSession(ctx, c.address); !ensured) {
      c.err = std::move(ensured).error();
      continue;
    }
    auto sealed = SealWithRetry(ctx, c.address, payload, "messaging: encrypt for %s.%d: %w");
    if (!sealed) {
      c.err = std::move(sealed).error();
      continue;
    }
    c.sealed = std::move(*sealed);
  }
}

Result<> Client::SendToDevice(const Context& ctx, const crypto::Address& address,
                              const Uuid& channel_id, std::span<const uint8_t> payload) {
  return SendTo(ctx, address, channel_id, payload);
}

Result<> Client::SendTo(const Context& ctx, const crypto::Address& address, const Uuid& channel_id,
                        std::span<const uint8_t> payload) {
  auto to_user = Uuid::Parse(address.UserID);
  if (!to_user) {
    return Wrap(to_user.error(), "messaging: peer user id %q: %w", address.UserID);
  }
  VOSTREL_RETURN_IF_ERROR(EnsureSession(ctx, address));
  auto sealed = SealWithRetry(ctx, address, payload, "messaging: encrypt for %s.%d: %w");
  if (!sealed) return std::move(sealed).error();

  wsclient::Outgoing out;
  out.ToUserID = to_user->ToBytes();
  out.ToDeviceID = address.DeviceID;
  out.SignalType = sealed->Type;
  out.Ciphertext = std::move(sealed->Ciphertext);
  if (!channel_id.IsZero()) out.ChannelID = channel_id.ToBytes();
  out.Notify = payload::Notifies(payload::Decode(payload));
  auto receipt = ws_->Send(ctx, out);
  if (!receipt) {
    return Wrap(receipt.error(), "messaging: send to %s.%d: %w", address.UserID, address.DeviceID);
  }
  return Ok();
}

Result<crypto::Message> Client::SealWithRetry(const Context& ctx, const crypto::Address& address,
                                              std::span<const uint8_t> plaintext,
                                              const char* failure_format) {
  auto sealed = cfg_.Engine->Encrypt(ctx, address, plaintext);
  if (!sealed && Is(sealed.error(), crypto::ErrNoSession)) {
    VOSTREL_RETURN_IF_ERROR(NewSession(ctx, address));
    sealed = cfg_.Engine->Encrypt(ctx, address, plaintext);
  }
  if (!sealed) return Wrap(sealed.error(), failure_format, address.UserID, address.DeviceID);
  return sealed;
}

// One session build under way: its result once done is set.
struct Client::Establishing {
  Event done;
  Result<> result = Ok();  // written before done is set, read only after
};

Result<> Client::EnsureSession(const Context& ctx, const crypto::Address& address) {
  auto has = cfg_.Engine->HasSession(ctx, address);
  if (!has) {
    return Wrap(has.error(), "messaging: session lookup for %s.%d: %w", address.UserID,
                address.DeviceID);
  }
  if (*has) return Ok();
  return Establish(ctx, address, /*unless_present=*/true);
}

Result<> Client::NewSession(const Context& ctx, const crypto::Address& address) {
  return Establish(ctx, address, /*unless_present=*/false);
}

Result<> Client::Establish(const Context& ctx, const crypto::Address& address,
                           bool unless_present) {
  while (true) {
    std::shared_ptr<Establishing> mine;
    std::shared_ptr<Establishing> theirs;
    {
      std::lock_guard l(mu_);
      auto& slot = establishing_[address];
      if (slot) {
        theirs = slot;
      } else {
        slot = mine = std::make_shared<Establishing>();
      }
    }
    if (mine) {
      Result<> r = Ok();
      auto has = unless_present ? cfg_.Engine->HasSession(ctx, address) : Result<bool>(false);
      if (!has) {
        r = Wrap(has.error(), "messaging: session lookup for %s.%d: %w", address.UserID,
                 address.DeviceID);
      } else if (!*has) {
        r = FetchAndProcess(ctx, address);
      }
      mine->result = r;
      {
        std::lock_guard l(mu_);
        establishing_.erase(address);
      }
      mine->done.Set();
      return r;
    }
    // Another caller is building a session with this device: wait for it rather than fetch a
    // second bundle, as long as this caller's context lasts.
    VOSTREL_RETURN_IF_ERROR(theirs->done.Wait(ctx));
    if (theirs->result) return Ok();
    // That build failed (perhaps only its caller's context ended): try on this caller's own.
  }
}

Result<> Client::FetchAndProcess(const Context& ctx, const crypto::Address& address) {
  auto bundle = cfg_.API->FetchPreKeyBundle(ctx, address.UserID, address.DeviceID);
  if (!bundle) {
    return Wrap(bundle.error(), "messaging: prekey bundle for %s.%d: %w", address.UserID,
                address.DeviceID);
  }
  auto processed = cfg_.Engine->ProcessPreKeyBundle(ctx, address, *bundle);
  if (!processed) {
    Error cause = std::move(processed).error();
    // A device whose identity key differs from the one stored for it is refused by the trust
    // check; say so in a form the application can act on rather than leave the peer
    // unreachable behind a library message.
    if (cfg_.DB != nullptr) {
      auto stored = cfg_.DB->Keys().GetIdentity(ctx, address);
      if (stored && !stored->empty() && *stored != bundle->IdentityKey) {
        cause = internal::IdentityChangedError(address, bundle->IdentityKey, cause);
      }
    }
    return Wrap(cause, "messaging: process bundle for %s.%d: %w", address.UserID, address.DeviceID);
  }
  return Ok();
}

Result<crypto::Message> Client::SealFor(const Context& ctx, const crypto::Address& address,
                                        std::span<const uint8_t> plaintext) {
  VOSTREL_RETURN_IF_ERROR(EnsureSession(ctx, address));
  return SealWithRetry(ctx, address, plaintext, "messaging: seal for %s.%d: %w");
}

Result<Bytes> Client::OpenFrom(const Context& ctx, const crypto::Address& address,
                               const crypto::Message& message) {
  auto opened = cfg_.Engine->Decrypt(ctx, address, message);
  if (!opened) {
    return Wrap(opened.error(), "messaging: open from %s.%d: %w", address.UserID, address.DeviceID);
  }
  return opened;
}

void Client::HandleWelcome(const Context& ctx, const wsclient::Welcome& welcome) {
  if (!welcome.PreKeysLow || cfg_.PreKeyTopUp <= 0) return;
  // Nobody waits on this: each failure goes to the log, and the next low welcome tries again.
  auto keys = cfg_.Engine->GeneratePreKeys(ctx, cfg_.PreKeyTopUp, cfg_.PreKeyTopUp);
  if (!keys) {
    if (!ctx.Done()) log_.Warn("pre-key top-up: generate", {{"err", keys.error()}});
    return;
  }
  // Lets the key store delete each one-time Kyber pre-key once used, rather than keep it as it
  // keeps the last-resort key.
  if (cfg_.DB != nullptr) {
    if (auto r = cfg_.DB->Keys().NoteKyberPreKeyKinds(ctx, keys->KyberPreKeys); !r) {
      if (!ctx.Done()) log_.Warn("pre-key top-up: note kyber kinds", {{"err", r.error()}});
    }
  }
  if (auto r = cfg_.API->TopUpOneTimePreKeys(ctx, keys->OneTimePreKeys); !r) {
    if (!ctx.Done()) log_.Warn("pre-key top-up: upload one-time pre-keys", {{"err", r.error()}});
  }
  if (auto r = cfg_.API->TopUpKyberPreKeys(ctx, keys->KyberPreKeys); !r) {
    if (!ctx.Done()) log_.Warn("pre-key top-up: upload kyber pre-keys", {{"err", r.error()}});
  }
}

}  // namespace vostrel::messaging
