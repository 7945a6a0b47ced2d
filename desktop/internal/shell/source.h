#pragma once
// Source: how the desktop service reads and changes the chat model. The multi-account App
// implements it over the active account's session; the preview sample (sample.h) implements it
// in memory. Every failure is an error value; the desktop service turns it into a sentence for
// the person at the window.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "desktop/internal/shell/records.h"

namespace vostrel::shell {

// Removes a subscription; calling it more than once is harmless. It must not be called after
// its source is destroyed.
using CancelFunc = std::function<void()>;

class Source {
 public:
  virtual ~Source() = default;

  // Fetches and opens one attachment of a stored message.
  virtual Result<File> Attachment(const Context& ctx, std::string_view message_id,
                                  std::string_view attachment_id) = 0;
  // Deletes one of the user's own messages.
  virtual Result<> DeleteMessage(const Context& ctx, std::string_view channel_id,
                                 std::string_view client_id) = 0;
  // Sends a copy to the target channel with a forward note; returns the new message.
  virtual Result<Message> ForwardMessage(const Context& ctx, std::string_view channel_id,
                                         std::string_view client_id,
                                         std::string_view target_channel_id) = 0;
  // At most `limit` (50 when below 1) messages sent before `before` (RFC 3339; empty for the
  // newest), oldest first. A fraction of a second counts: to page back, pass the oldest shown
  // message's sentAtMs as RFC 3339 with milliseconds, so messages of that same second are kept.
  virtual Result<std::vector<Message>> History(const Context& ctx, std::string_view channel_id,
                                               std::string_view before, int64_t limit) = 0;
  // Posts a call record into the channel.
  virtual Result<> LogCall(const Context& ctx, std::string_view channel_id,
                           const CallRecord& record) = 0;
  // Adds (add true) or takes back the user's reaction.
  virtual Result<> React(const Context& ctx, std::string_view channel_id,
                         std::string_view client_id, std::string_view emoji, bool add) = 0;
  // Sends a screen-sharing request ("watch", "take_control" or "hand_back"); returns its id.
  virtual Result<std::string> Screen(const Context& ctx, std::string_view channel_id,
                                     std::string_view action) = 0;
  // Sends a message; returns it as stored.
  virtual Result<Message> Send(const Context& ctx, std::string_view channel_id,
                               std::string_view text, const std::vector<OutgoingFile>& files,
                               const SendOptions& options) = 0;
  // Mutes or unmutes a channel on this device; returns the channel.
  virtual Result<Channel> SetMuted(const Context& ctx, std::string_view channel_id, bool muted) = 0;
  // The whole model of the active account.
  virtual Result<shell::Snapshot> Snapshot(const Context& ctx) = 0;

  // The callbacks run on the publishing thread, one after another, and the publisher waits for
  // each.
  virtual CancelFunc Subscribe(std::function<void(const Message&)> fn) = 0;
  virtual CancelFunc SubscribeHuddles(std::function<void(const HuddleUpdate&)> fn) = 0;
  virtual CancelFunc SubscribePresence(std::function<void(const PresenceUpdate&)> fn) = 0;
};

}  // namespace vostrel::shell
