#pragma once
// The real room: a helper program on Node with the LiveKit Node SDK, one per call, driven over
// its standard input and output with length-framed messages.
//
// Frames both ways are a 4-byte big-endian body length and the body. A body is 'J' and a JSON
// object, or 'A', a 2-byte big-endian id length, the id and little-endian 16-bit samples. We send
// requests {"id":N,"op":...} and the voice track's samples ('A' with id "voice"); the helper
// answers each request with {"id":N} or {"id":N,"error":text}, and sends events {"ev":...} and
// decoded remote audio ('A' with the track's publication id).
//
// The helper runs in a process group of its own, started without a shell; the access token
// reaches it only over the pipe. Its exit is a disconnection. Frames it sends are bounded in size
// and in number waiting to be handled; a helper that floods us or sends an oversized frame is
// killed. Close kills it too. This room cannot hear end-to-end encrypted rooms.

#include <sys/types.h>

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "agent/call/room.h"
#include "base/log.h"

namespace vostrel::agent::call {

inline const Error ErrHelperGone = Error::Sentinel("call helper exited");
// The room's address would carry the access token in the clear: only wss and https go anywhere,
// plain ws and http only to a loopback host.
inline const Error ErrInsecureURL =
    Error::Sentinel("the call server's address must use wss (plain ws only to a loopback host)");

struct HelperOptions {
  // The helper's argument vector; empty: node and the helper shipped with the program.
  std::vector<std::string> Command;
  size_t MaxFrame = 0;   // largest frame body accepted; 0: 1 MiB
  size_t MaxQueued = 0;  // events and audio frames waiting to be handled; 0: 256
  log::Logger Log;
};

// Whether Node and the helper (with its packages) are present.
bool Available(const HelperOptions& opts = {});

// The real-time client of one call over a helper process.
class HelperRtc : public Rtc {
 public:
  explicit HelperRtc(HelperOptions opts);
  ~HelperRtc() override;

  Result<std::unique_ptr<VoiceTrack>> NewVoiceTrack(int sample_rate, int channels) override;
  std::unique_ptr<Room> NewRoom(RoomEvents events) override;

  // Kills the helper and joins every thread; requests waiting for it fail. Idempotent.
  void Close();
  // The helper's process id while it runs (0 before it starts).
  pid_t Pid() const;

  struct Core;

 private:
  std::shared_ptr<Core> core_;
};

}  // namespace vostrel::agent::call
