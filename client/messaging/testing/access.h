#pragma once
// What tests and fuzz targets reach inside the messaging engine: the frame client's callbacks,
// called directly instead of through a connection, and the engine's bookkeeping.

#include <cstddef>
#include <mutex>
#include <span>
#include <vector>

#include "client/messaging/messaging.h"

namespace vostrel::messaging {

struct Client::Access {
  static Result<> HandleEnvelope(Client& c, const Context& ctx, const wsclient::Envelope& e) {
    if (c.HandleEnvelopes(ctx, std::span<const wsclient::Envelope>(&e, 1)).at(0)) return Ok();
    return Error("envelope not taken");
  }
  static std::vector<bool> HandleEnvelopes(Client& c, const Context& ctx,
                                           std::span<const wsclient::Envelope> burst) {
    return c.HandleEnvelopes(ctx, burst);
  }
  static void HandleWelcome(Client& c, const Context& ctx, const wsclient::Welcome& w) {
    c.HandleWelcome(ctx, w);
  }
  // Session builds under way.
  static size_t Establishing(Client& c) {
    std::lock_guard l(c.mu_);
    return c.establishing_.size();
  }
};

}  // namespace vostrel::messaging
