// The send path: one sealed copy per member device, sessions built on demand from fetched
// pre-key bundles under a lock per peer device, one-off sealing and opening, and the pre-key
// top-up when the server reports this device's supply as low.
#include <string>
#include <utility>
#include <vector>

#include "base/format.h"
#include "client/messaging/internal.h"
#include "client/messaging/messaging.h"
#include "client/payload/payload.h"
#include "client/store/keystore.h"

namespace vostrel::messaging {

Result<> Client::SendToChannel(const Context& ctx, const Uuid& channel_id,
                               std::span<const uint8_t> payload) {
  auto devices = cfg_.API->ListChannelMemberDevices(ctx, channel_id.String());
  if (!devices) return Wrap(devices.error(), "messaging: member devices: %w");

  int delivered = 0;
  int total = 0;
  std::vector<Error> failures;
  for (const chatapi::MemberDevice& d : *devices) {
    if (d.UserID == cfg_.Self.UserID && d.DeviceID == cfg_.Self.DeviceID) continue;
    ++total;
    auto sent = SendTo(ctx, crypto::Address{d.UserID, d.DeviceID}, channel_id, payload);
    if (sent) {
      ++delivered;
    } else {
      failures.push_back(std::move(sent).error());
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
