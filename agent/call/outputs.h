#pragma once
// The small adapters between the room's tracks and the engine. Inside the package only.

#include <cstdint>
#include <span>

#include "agent/call/call.h"
#include "agent/call/room.h"

namespace vostrel::agent::call {

// The engine's Output over the published voice track.
class pcmOutput : public Output {
 public:
  explicit pcmOutput(VoiceTrack* track) : track_(track) {}
  void ClearQueue() override { track_->ClearQueue(); }
  Result<> WaitForPlayout(const Context& ctx) override { return track_->WaitForPlayout(ctx); }
  Result<> WriteSample(std::span<const int16_t> samples) override {
    return track_->WriteSample(samples);
  }

 private:
  VoiceTrack* const track_;
};

// Where a remote-track reader writes: each decoded frame goes to the track's Hearing under the
// call's context. Close does nothing: the session closes the Hearing.
class streamWriter : public FrameWriter {
 public:
  streamWriter(const Context& call_ctx, Hearing* hearing) : ctx_(call_ctx), hearing_(hearing) {}
  Result<> WriteSample(std::span<const int16_t> frame) override {
    return hearing_->Write(ctx_, frame);
  }
  Result<> Close() override { return Ok(); }

 private:
  const Context ctx_;
  Hearing* const hearing_;
};

}  // namespace vostrel::agent::call
