#pragma once
// The co-worker's way into voice calls: the call hook the responder joins calls through, over the
// call participant (a LiveKit room driven by the call helper under Node) with the speech service
// as its ears and mouth. The program that runs the co-worker installs it once at start-up; where
// the helper or Node is missing it installs nothing, and calls stay off.
//
//   livecall::Install();                  // at start-up, before any co-worker runs
//   respond::CallsAvailable();            // true once installed
//
// Transcript lines reach the responder numbered as the call participant numbers them, from 1 in
// the order of the call's transcript, both in the mind's window and in the transcript at the end:
// the responder hands each line of the others to the mind exactly once by those numbers.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "agent/call/call.h"
#include "agent/call/helper_room.h"
#include "agent/call/room.h"
#include "agent/voice/voice.h"
#include "base/log.h"
#include "bridge/internal/respond/features.h"

namespace vostrel::bridge::livecall {

// Joining needs a name to answer to; the responder never joins without one.
inline const Error ErrNoName = Error::Sentinel("livecall: no name to answer to");

// What one call hears and speaks with.
struct Speech {
  std::shared_ptr<agent::call::Ears> Ears{};
  std::shared_ptr<agent::call::Mouth> Mouth{};
};

struct Options {
  // The call helper; the defaults run the helper shipped with the program under node.
  agent::call::HelperOptions Helper{};
  // Makes the real-time client of one call; null: a helper process with Helper.
  std::function<std::shared_ptr<agent::call::Rtc>()> NewRtc{};
  // Makes what one call hears and speaks with from its settings; null: the speech service with
  // the settings' key, voice, models and language (SpeechOptions).
  std::function<Speech(const respond::Calls&)> NewSpeech{};
  // Where the calls log; the default is the process's logger.
  log::Logger Log{};
};

// What the agent says on arrival: "Hi, it's " with the last of the names (the first name when the
// agent's name has several words) and ". Say my name if you need me.".
std::string Greeting(const std::vector<std::string>& names);

// The speech client's options for a call: the key, voice, models and language of the settings;
// everything else at the client's defaults.
agent::voice::Options SpeechOptions(const respond::Calls& calls);

// The call hook over these parts: each join makes the call's real-time client and speech, joins
// the room, and hands back the call; a failure to join comes back unchanged.
respond::JoinLiveFunc New(Options opts = {});

// Sets the program's call hook (respond::SetJoinLive) when the call helper and Node are present;
// returns whether it did. Without them nothing is set and calls stay off.
bool Install(Options opts = {});

}  // namespace vostrel::bridge::livecall
