#pragma once
// The speech service as the call's ears and mouth: each remote track gets a recognition stream of
// its own, and the agent's answers are synthesised by the same service.

#include <memory>

#include "agent/call/call.h"
#include "agent/voice/voice.h"

namespace vostrel::agent::call {

// Ears over the speech service: Listen opens one recognition stream.
class elevenEars final : public Ears {
 public:
  explicit elevenEars(voice::ElevenLabs el) : el_(std::move(el)) {}
  Result<Listening> Listen(const Context& ctx,
                           std::function<void(const voice::Heard&)> on_heard) override;

 private:
  const voice::ElevenLabs el_;
};

// The speech service's synthesis as the call's mouth.
class elevenMouth final : public Mouth {
 public:
  explicit elevenMouth(voice::ElevenLabs el) : el_(std::move(el)) {}
  Result<> Speak(const Context& ctx, std::string_view text,
                 const std::function<Result<>(std::span<const int16_t>)>& on_samples) override {
    return el_.Speak(ctx, text, on_samples);
  }

 private:
  const voice::ElevenLabs el_;
};

}  // namespace vostrel::agent::call
