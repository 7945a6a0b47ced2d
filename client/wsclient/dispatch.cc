/*
 * Filters, decodes and routes one WebSocket message, keeping no state between calls. HandleMessage
 * picks the frame's case: welcomes, envelopes and events lead to owner callbacks, while receipts
 * and errors go to the send that waits for them. What must outlast the call, such as answers and
 * envelopes gathered over a read round, lives behind the sinks, which ReadLoop supplies.
 */
#include "client/wsclient/dispatch.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <utility>

#include "proto/parleyd/v1/frames.h"

namespace vostrel::wsclient::internal {
namespace {

// Milliseconds since the epoch as a time point; values past what a TimePoint holds are clamped.
TimePoint FromMillis(uint64_t ms) {
  // The limit is 9,223,372,036,854 ms: times 1,000,000 it still fits an int64_t, while one
  // millisecond more would overflow.
  constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) / 1'000'000;
  // Clamping comes before the cast, since a huge unsigned value could otherwise turn negative.
  return FromUnixMillis(static_cast<int64_t>(std::min(ms, kMax)));
}

void HandleEvent(const Context& sctx, const Config& cfg, const parleyd::SystemEvent& ev) {
  if (const auto* c = ev.channel_epoch_changed()) {
    if (cfg.OnEpochChanged) cfg.OnEpochChanged(sctx, c->channel_id, c->epoch);
  } else if (const auto* h = ev.huddle_changed()) {
    if (cfg.OnHuddleChanged) cfg.OnHuddleChanged(sctx, h->channel_id, h->active, h->identities);
  } else if (ev.check_documents()) {
    if (cfg.OnCheckDocuments) cfg.OnCheckDocuments(sctx);
  } else if (ev.check_mail()) {
    if (cfg.OnCheckMail) cfg.OnCheckMail(sctx);
  } else if (const auto* i = ev.huddle_invite()) {
    if (cfg.OnHuddleInvite) cfg.OnHuddleInvite(sctx, i->channel_id, i->from_user_id);
  } else if (ev.backups_changed()) {
    if (cfg.OnBackupsChanged) cfg.OnBackupsChanged(sctx);
  }
  // closed_by_newer and an event without a case: nothing to do.
}

}  // namespace

void HandleMessage(const Context& sctx, const Config& cfg, const Sinks& sinks, MessageKind kind,
                   std::string_view data) {
  if (kind != MessageKind::kBinary) return;
  auto decoded = parleyd::DecodeServerFrame(AsBytes(data));
  if (!decoded) return;
  const parleyd::ServerFrame& frame = *decoded;
  using Case = parleyd::ServerFrame::PayloadCase;
  switch (frame.payload_case()) {
    case Case::kNotSet:
    case Case::kPong:
      return;
    case Case::kWelcome: {
      if (!cfg.OnWelcome) return;
      // ReadLoop's hook passes on the burst here: with envelopes A and B read before this welcome,
      // OnEnvelopes gets both before OnWelcome runs.
      if (sinks.before_callback) sinks.before_callback();
      const auto& w = *frame.welcome();
      cfg.OnWelcome(sctx, Welcome{w.one_time_prekeys_remaining, w.prekeys_low, w.pending_messages,
                                  FromMillis(w.server_time_ms)});
      return;
    }
    case Case::kEnvelope: {
      const auto& e = *frame.envelope();
      Envelope env{e.msg_id,     e.from_user_id, e.from_device_id,          e.signal_type,
                   e.ciphertext, e.channel_id,   FromMillis(e.server_ts_ms)};
      // Nothing is acknowledged on this path; ReadLoop does that after OnEnvelopes returns.
      if (sinks.envelope) {
        sinks.envelope(std::move(env));
        return;
      }
      if (sinks.before_callback) sinks.before_callback();
      // Only an envelope the owner took in is acknowledged.
      if (cfg.OnEnvelope(sctx, env)) sinks.ack(e.msg_id);
      return;
    }
    case Case::kReceipt: {
      const auto& r = *frame.receipt();
      Receipt receipt;
      receipt.ServerTime = FromMillis(r.server_ts_ms);
      receipt.DeliveredTo.reserve(r.delivered_to.size());
      for (const auto& d : r.delivered_to) receipt.DeliveredTo.push_back({d.device_id, d.msg_id});
      // Exactly one of receipt and error is passed, as SendAll reads the receipt whenever no error
      // is set.
      sinks.resolve(r.client_msg_id, std::move(receipt), std::nullopt);
      return;
    }
    case Case::kError: {
      const auto& e = *frame.error();
      if (e.client_msg_id.empty()) return;  // names no send
      sinks.resolve(e.client_msg_id, std::nullopt, NewServerError(e.code, e.message));
      return;
    }
    case Case::kEvent:
      // Unlike the welcome, this runs even when the event's callback is unset, which merely ends
      // the burst early.
      if (sinks.before_callback) sinks.before_callback();
      HandleEvent(sctx, cfg, *frame.event());
      return;
  }
}

}  // namespace vostrel::wsclient::internal
