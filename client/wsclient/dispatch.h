#pragma once
// What the frame client's reader does with one WebSocket message: text messages and bytes that
// are not a ServerFrame are dropped; a frame is turned into the owner's records and handed to
// the configured callbacks, to the acknowledger or to the send that waits for it.

#include <functional>
#include <optional>
#include <string_view>

#include "base/context.h"
#include "base/encoding.h"
#include "base/error.h"
#include "client/wsclient/conn.h"
#include "client/wsclient/wsclient.h"

namespace vostrel::wsclient::internal {

struct Sinks {
  // An envelope the owner took in: its id waits for the next Ack.
  std::function<void(Bytes msg_id)> ack;
  // The answer to the send with this client message id: a receipt or an error.
  std::function<void(const Bytes& client_msg_id, std::optional<Receipt>, std::optional<Error>)>
      resolve;
  // When set, envelopes are handed here, in frame order, instead of to OnEnvelope; whoever
  // collects them passes them on and has them acknowledged.
  std::function<void(Envelope)> envelope;
  // When set, runs before a frame's owner callback (the welcome, events, OnEnvelope): what
  // came before that frame (envelopes, answers to sends) is passed on first.
  std::function<void()> before_callback;
};

void HandleMessage(const Context& sctx, const Config& cfg, const Sinks& sinks, MessageKind kind,
                   std::string_view data);

}  // namespace vostrel::wsclient::internal
