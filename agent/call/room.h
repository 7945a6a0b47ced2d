#pragma once
// What a call needs of a real-time (LiveKit) client, and nothing more: a room with three
// callbacks, a published PCM voice track, and readers that decode a remote audio track into
// 16 kHz mono frames. Coding and resampling happen inside the client.

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "base/secret.h"

namespace vostrel::agent::call {

enum class TrackKind { kAudio, kVideo };
enum class TrackSource { kMicrophone };

// A remote participant as the room lists it.
struct Participant {
  std::string Identity;
  std::string Name;  // display name; may be empty
};

// A subscribed remote track: its kind, its publication's id and its participant.
struct RemoteTrack {
  TrackKind Kind = TrackKind::kAudio;
  std::string PublicationID;
  Participant From;
};

// Where a track reader writes decoded audio.
class FrameWriter {
 public:
  virtual ~FrameWriter() = default;
  virtual Result<> WriteSample(std::span<const int16_t> frame) = 0;
  virtual Result<> Close() = 0;
};

// Decodes one subscribed remote track into a FrameWriter until closed. After Close returns the
// writer is not called again.
class TrackReader {
 public:
  virtual ~TrackReader() = default;
  virtual Result<> Close() = 0;
};

// The outgoing PCM track: samples are queued and played out at the track's rate.
class VoiceTrack {
 public:
  virtual ~VoiceTrack() = default;
  virtual Result<> WriteSample(std::span<const int16_t> samples) = 0;
  // Drops audio queued but not yet played.
  virtual void ClearQueue() = 0;
  // Blocks until the queue has played, or ctx ends.
  virtual Result<> WaitForPlayout(const Context& ctx) = 0;
  virtual Result<> Close() = 0;
};

struct RoomEvents {
  std::function<void(const RemoteTrack&)> TrackSubscribed;
  std::function<void(const std::string& publication_id)> TrackUnsubscribed;
  std::function<void()> Disconnected;
};

// One connection to a room. No callback runs after Disconnect returns.
class Room {
 public:
  virtual ~Room() = default;
  virtual Result<> Join(const Context& ctx, std::string_view url, const Secret& token,
                        bool auto_subscribe) = 0;
  virtual std::vector<Participant> RemoteParticipants() = 0;
  // Leaves the room with the reason "client initiated".
  virtual void Disconnect() = 0;
  virtual Result<> Publish(const Context& ctx, VoiceTrack& track, std::string_view name,
                           TrackSource source) = 0;
  virtual Result<std::unique_ptr<TrackReader>> NewReader(const RemoteTrack& track, int sample_rate,
                                                         int channels,
                                                         std::shared_ptr<FrameWriter> writer) = 0;
};

// The real-time client of one call: makes its voice track and its room.
class Rtc {
 public:
  virtual ~Rtc() = default;
  virtual Result<std::unique_ptr<VoiceTrack>> NewVoiceTrack(int sample_rate, int channels) = 0;
  virtual std::unique_ptr<Room> NewRoom(RoomEvents events) = 0;
};

}  // namespace vostrel::agent::call
