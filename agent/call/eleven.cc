/*
 * Adapts the speech service's client to the call's Ears: Listen opens a recognition stream, wraps
 * it as a Hearing that owns it and forwards to it, and passes the error channel along.
 */
#include "agent/call/eleven.h"

#include <utility>

namespace vostrel::agent::call {
namespace {

// A recognition stream as one track's hearing.
class streamHearing final : public Hearing {
 public:
  explicit streamHearing(std::unique_ptr<voice::Stream> stream) : stream_(std::move(stream)) {}
  Result<> Close() override { return stream_->Close(); }
  Result<> Write(const Context& ctx, std::span<const int16_t> samples) override {
    return stream_->Write(ctx, samples);
  }

 private:
  std::unique_ptr<voice::Stream> stream_;
};

}  // namespace

Result<Listening> elevenEars::Listen(const Context& ctx,
                                     std::function<void(const voice::Heard&)> on_heard) {
  auto l = el_.Listen(ctx, std::move(on_heard));
  // The client's error goes back unchanged; the call logs it and carries on without that
  // participant.
  if (!l) return l.error();
  return Listening{std::make_unique<streamHearing>(std::move(l->stream)), std::move(l->errors)};
}

}  // namespace vostrel::agent::call
