#pragma once
// What tests and fuzz targets reach inside the messaging engine: the frame client's callbacks,
// called directly instead of through a connection, and the engine's bookkeeping.

#include <cstddef>
#include <mutex>

#include "client/messaging/messaging.h"

namespace vostrel::messaging {

struct Client::Access {
  static Result<> HandleEnvelope(Client& c, const Context& ctx, const wsclient::Envelope& e) {
    return c.HandleEnvelope(ctx, e);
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
