// Status with the key chain check and pin, and the device's sealing key.
#include <algorithm>
#include <chrono>
#include <cstdio>

#include "base/format.h"
#include "client/backup/keys.h"
#include "client/backupsync/backupsync.h"
#include "client/backupsync/internal.h"

namespace vostrel::backupsync {

namespace internal {

std::vector<backup::SignedStatement> signedChain(const std::vector<chatapi::BackupKey>& keys) {
  std::vector<chatapi::BackupKey> sorted = keys;
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const chatapi::BackupKey& a, const chatapi::BackupKey& b) {
                     return a.Version < b.Version;
                   });
  std::vector<backup::SignedStatement> chain;
  chain.reserve(sorted.size());
  for (const auto& k : sorted) {
    chain.push_back(backup::SignedStatement{
        .Version = static_cast<uint32_t>(k.Version),
        .PublicKey = k.PublicKey,
        .Statement = k.Statement,
        .CreatorSignature = k.CreatorSignature,
        .OrgSignature = k.OrgSignature,
        .PreviousSeedSealed = k.PreviousSeedSealed,
    });
  }
  return chain;
}

Bytes HexPrefix(std::string_view text) {
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  Bytes out;
  for (size_t i = 0; i + 1 < text.size(); i += 2) {
    int hi = digit(text[i]);
    int lo = digit(text[i + 1]);
    if (hi < 0 || lo < 0) break;
    out.push_back(static_cast<uint8_t>(hi << 4 | lo));
  }
  return out;
}

TimePoint UtcMidnight(TimePoint t) { return std::chrono::floor<std::chrono::days>(t); }

std::string UtcDate(TimePoint t) {
  const std::chrono::year_month_day ymd{std::chrono::floor<std::chrono::days>(t)};
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
  return buf;
}

}  // namespace internal

TimePoint Device::now() const { return Now ? Now() : RealClock().Now(); }

Result<> Device::Ready() const {
  if (API == nullptr || DB == nullptr || Curve == nullptr || !SignWithIdentity) {
    return ErrDeviceIncomplete;
  }
  return Ok();
}

Result<Status> Device::Status(const Context& ctx) const {
  VOSTREL_RETURN_IF_ERROR(Ready());
  auto server = API->BackupStatus(ctx, WorkspaceID);
  if (!server) return std::move(server).error();
  backupsync::Status status;
  static_cast<chatapi::BackupStatus&>(status) = std::move(*server);
  if (!status.Enabled || status.Keys.empty()) return status;

  const std::vector<backup::SignedStatement> chain = internal::signedChain(status.Keys);
  store::BackupOutbox outbox = DB->Backups();
  auto pin_text = outbox.Pin(ctx, WorkspaceID);
  if (!pin_text) return std::move(pin_text).error();
  // A store from before each workspace had its own pin holds one pin for the whole account. It
  // was made for the workspace whose chain it matches: that workspace takes it over. Any other
  // chain is checked against it as well and refused until then, since a chain that does not
  // match may as well be this workspace's first key replaced by the server.
  bool unassigned = false;
  if (pin_text->empty()) {
    pin_text = outbox.UnassignedPin(ctx);
    if (!pin_text) return std::move(pin_text).error();
    unassigned = !pin_text->empty();
  }
  const Bytes pin = internal::HexPrefix(*pin_text);
  std::optional<std::span<const uint8_t>> pin_arg;
  if (!pin_text->empty()) pin_arg = std::span<const uint8_t>(pin);

  auto current = backup::VerifyChain(*Curve, WorkspaceID, chain, pin_arg);
  if (!current) {
    status.KeyProblem = std::move(current).error();
    return status;
  }
  if (unassigned) {
    VOSTREL_RETURN_IF_ERROR(outbox.AssignPin(ctx, WorkspaceID));
  } else if (pin_text->empty()) {
    // Trust on first use: from now on the chain must start from this statement.
    VOSTREL_RETURN_IF_ERROR(
        outbox.SetPin(ctx, WorkspaceID, HexEncode(backup::StatementPin(chain.front().Statement))));
  }
  status.Fingerprint = backup::Fingerprint(current->public_key);
  return status;
}

Result<> Device::RegisterSealingKey(const Context& ctx, const backup::KeyPair& pair) const {
  const Bytes message = backup::SealingKeyMessage(UserID, DeviceID, pair.Public);
  auto signature = SignWithIdentity(ctx, message);
  if (!signature) return std::move(signature).error();
  VOSTREL_RETURN_IF_ERROR(API->PutSealingKey(ctx, pair.Public, *signature));
  return DB->SetMarker(ctx, internal::kSealingRegisteredMarker, HexEncode(pair.Public));
}

Result<backup::KeyPair> Device::EnsureSealingKey(const Context& ctx) const {
  VOSTREL_RETURN_IF_ERROR(Ready());
  store::BackupOutbox outbox = DB->Backups();
  auto stored = outbox.SealingKey(ctx);
  if (!stored) return std::move(stored).error();
  if (stored->has_value()) {
    auto pair = backup::KeyPairFromPrivate((*stored)->view());
    if (!pair) return std::move(pair).error();
    auto registered = DB->Marker(ctx, internal::kSealingRegisteredMarker);
    if (!registered) return std::move(registered).error();
    if (*registered != HexEncode(pair->Public)) {
      // Stored by a call that did not get to register it (or by an older build that registered
      // before it stored): register the same key again, which changes nothing when it is.
      VOSTREL_RETURN_IF_ERROR(RegisterSealingKey(ctx, *pair));
    }
    return pair;
  }
  auto pair = backup::NewKeyPair();
  if (!pair) return std::move(pair).error();
  // Stored first: once the server lists the key, others may seal seeds and grants to it, so
  // this device must already hold its private half.
  VOSTREL_RETURN_IF_ERROR(outbox.SetSealingKey(ctx, pair->Private.view()));
  VOSTREL_RETURN_IF_ERROR(RegisterSealingKey(ctx, *pair));
  return pair;
}

}  // namespace vostrel::backupsync
