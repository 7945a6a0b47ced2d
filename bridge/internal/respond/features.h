#pragma once
// What the responder's features reach outside the chat: the owners' desktop for approvals, the
// co-worker's mailbox, the document suite, small persistent markers, the call and computer
// settings. Each is optional; the node fills in those the co-worker is set up for.

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/desktop/computer.h"
#include "agent/suite/suite.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/result.h"
#include "base/secret.h"
#include "bridge/internal/mailbox/mailbox.h"
#include "client/payload/payload.h"

namespace vostrel::bridge::respond {

// An approval request as the owners' desktop shows it.
struct Request {
  std::string ID{};         // five lower-case letters
  std::string ChannelID{};  // the asking chat channel; empty for mail and comment conversations
  std::string Tool{};       // the tool the agent asked for
  std::string Preview{};    // the input, cut short
  std::string Input{};      // the whole input, as JSON text
  TimePoint Expires{};      // when the wait ends
};
// Shows a request on the owners' desktop; must not block.
using PermissionFunc = std::function<void(const Request&)>;
// Tells the desktop that a request left the registry, by whatever path.
using PermissionDoneFunc = std::function<void(const std::string& id)>;

// The co-worker's mailbox (the mailbox client implements it).
class MailSource {
 public:
  virtual ~MailSource() = default;
  // The letters waiting for an answer, at most limit when it is 1 or more; mailbox::ErrNoMail
  // when the deployment serves no mail to co-workers.
  virtual Result<std::vector<mailbox::Message>> Pending(const Context& ctx, int limit) = 0;
  // Sends the reply to one letter; mailbox::ErrNoMail or mailbox::ErrAlreadyAnswered.
  virtual Result<> Reply(const Context& ctx, std::string_view id, std::string_view text) = 0;
};

// The document suite as the responder uses it (the suite connector implements it).
class Suite {
 public:
  virtual ~Suite() = default;
  // Calls one suite tool for the requester (an e-mail address, or empty): the result text and
  // whether it is an error. Failures of every kind come back as text with the flag set.
  virtual std::pair<std::string, bool> Call(const Context& ctx, std::string_view requester,
                                            std::string_view tool, std::string_view args) = 0;
  // Notes about the suite for the agent's prompt.
  virtual std::vector<std::string> Notes() = 0;
  // The tools the agent may use; the responder's own tools are not among them.
  virtual Result<std::vector<agent::suite::Tool>> Tools(const Context& ctx) = 0;
};

// Small named values kept in the co-worker's database.
class Markers {
 public:
  virtual ~Markers() = default;
  // The value, or empty when none is stored.
  virtual Result<std::string> Marker(const Context& ctx, std::string_view name) = 0;
  virtual Result<> SetMarker(const Context& ctx, std::string_view name, std::string_view value) = 0;
};

// Voice-call settings; present only when an ElevenLabs key is stored.
struct Calls {
  Secret ElevenLabsKey{};
  std::string VoiceID{};
  std::string TTSModel{};
  std::string STTModel{};
  std::string Language{};
  std::string Model{};     // the voice session's model; empty means "haiku"
  Duration MaxDuration{};  // zero means the call participant's own limit
};

// A call's address and access token.
struct HuddleGrant {
  std::string URL{};
  Secret Token{};
  bool E2EE = false;  // the call is end-to-end encrypted
};

// Obtains call tokens (the hub implements it).
class Huddles {
 public:
  virtual ~Huddles() = default;
  virtual Result<HuddleGrant> HuddleToken(const Context& ctx, std::string_view channel_id) = 0;
};

// The computer the co-worker works on.
class Desk {
 public:
  virtual ~Desk() = default;
  virtual agent::desktop::Result Act(const Context& ctx, std::string_view name,
                                     std::string_view input) = 0;
  virtual void Idle() = 0;
  virtual Result<> Ready(const Context& ctx) = 0;
};

// Where a computer task's screenshots are posted (the hub implements it).
class Screens {
 public:
  virtual ~Screens() = default;
  // Posts a PNG screenshot, in the thread of thread_parent when that is set; returns the posted
  // message's id.
  virtual Result<std::string> PostScreenshot(const Context& ctx, std::string_view channel_id,
                                             std::string_view caption,
                                             std::string_view thread_parent,
                                             std::span<const uint8_t> png) = 0;
};

// Sends control messages into a channel (the hub implements it).
class Controls {
 public:
  virtual ~Controls() = default;
  virtual Result<> Control(const Context& ctx, std::string_view channel_id,
                           const payload::Control& control) = 0;
};

// The computer and the limits of its tasks.
struct Computer {
  std::shared_ptr<respond::Desk> Desk{};        // required
  std::shared_ptr<respond::Screens> Screens{};  // the node gives the hub when unset
  Duration Timeout{};                           // 0 or less: 30 minutes
  int MaxSteps = 0;                             // below 1: 150
  Duration SnapshotEvery{};                     // 0 or less: 60 s
  std::string Model{};                          // empty: the agent's default
};

// One transcript line as the responder sees it. Number counts the lines of the call from 1, so
// that two lines that read the same are still told apart.
struct CallLine {
  std::string Speaker{};  // display name; empty on the agent's own lines
  bool Self = false;      // the agent said it
  std::string Text{};
  int64_t Number = 0;
  bool operator==(const CallLine&) const = default;
};

// A call the co-worker is in.
class liveCall {
 public:
  virtual ~liveCall() = default;
  // Ends the call with this reason; no effect once it has ended.
  virtual void Leave(const std::string& reason) = 0;
  // Blocks until the call has ended: its transcript and why it ended.
  virtual std::pair<std::vector<CallLine>, std::string> Wait() = 0;
};

// What answers aloud in a call: handed the newest lines, returns what to say.
using MindFunc = std::function<Result<std::string>(const Context&, const std::vector<CallLine>&)>;
// Puts the co-worker into a call: the room's URL and access token, the names it answers to, the
// call settings and its mind.
using JoinLiveFunc = std::function<Result<std::shared_ptr<liveCall>>(
    const Context& ctx, const std::string& url, const Secret& token,
    const std::vector<std::string>& names, const Calls& calls, MindFunc mind)>;

}  // namespace vostrel::bridge::respond
