#pragma once
// The co-worker's view of the chat. The hub archives every message the messaging engine
// decrypts, keeps a short numbered feed of new plain messages for long-polling tools, hands new
// messages to the responder, and answers what the tools and the responder ask about the people,
// channels and archive of the co-worker's workspaces. It also carries everything the co-worker
// sends: text, progress lines, controls and screenshots.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/encoding.h"
#include "base/log.h"
#include "base/random.h"
#include "base/result.h"
#include "client/chatapi/client.h"
#include "client/chatapi/records.h"
#include "client/crypto/crypto.h"
#include "client/messaging/messaging.h"
#include "client/payload/payload.h"
#include "client/store/history.h"

namespace vostrel::bridge::hub {

// Where outgoing payloads go: encrypts and sends one payload to every member device of the
// channel.
class Sender {
 public:
  virtual ~Sender() = default;
  virtual Result<> SendToChannel(const Context& ctx, const Uuid& channel_id,
                                 std::span<const uint8_t> payload) = 0;
};

// A new plain message, as the responder is handed it.
struct Arrival {
  std::string ChannelID{};
  std::string AuthorID{};
  std::string Text{};  // untrimmed
  bool HasFiles = false;
  TimePoint At{};
  std::string ClientMsgID{};
};

// One entry of the feed.
struct Event {
  uint64_t Seq = 0;
  std::string ChannelID{};
  std::string AuthorID{};
  std::string Author{};
  TimePoint At{};
  bool HasFiles = false;
};

struct Person {
  std::string UserID{};
  std::string Email{};
  std::string Name{};  // the display name as the server gives it, possibly empty
  bool Agent = false;
};

struct Channel {
  std::string ID{};
  std::string Name{};
  std::string Kind{};  // "public", "private", "dm" or "unknown"
  std::string Topic{};
  int32_t MemberCount = 0;
  std::string WorkspaceID{};
  std::string Workspace{};
};

struct Message {
  std::string ID{};
  std::string Author{};
  std::string AuthorID{};
  bool Self = false;
  TimePoint At{};
  std::string Text{};
  std::vector<std::string> Files{};
};

// A screenshot's preview, made by the caller's encoder: JPEG bytes and the full image's size.
struct Preview {
  Bytes JPEG{};
  uint32_t Width = 0;
  uint32_t Height = 0;
};
using PreviewFunc = std::function<Result<Preview>(std::span<const uint8_t> png)>;

struct Options {
  crypto::Address Self{};
  std::string Email{};
  // The chat server's API client, or null. Not owned; must outlive the hub.
  const chatapi::Client* API = nullptr;
  // The device's message history.
  std::optional<store::History> History{};
  // Not owned; must outlive the hub.
  hub::Sender* Send = nullptr;
  // Without one, the process's default logger.
  std::optional<log::Logger> Log{};
  // Optional; called for each new plain message. Must not block.
  std::function<void(const Arrival&)> Observe{};
  // Optional; called for each screen-sharing control from somebody else.
  std::function<void(const Context&, const std::string& channel_id, const std::string& user_id,
                     const payload::Control&)>
      Screen{};
  // Makes screenshot previews; null: screenshots go out without one.
  PreviewFunc MakePreview{};
  // Null: the real clock and the system's random source.
  Clock* clock = nullptr;
  SecureRandom* random = nullptr;
};

// Refusals, each with the exact text callers show.
inline const Error ErrEmptyMessage = Error::Sentinel("hub: refusing to send an empty message");
inline const Error ErrEmptyQuery = Error::Sentinel("hub: search needs something to look for");
inline const Error ErrNoTarget = Error::Sentinel("hub: progress needs the message it is about");
inline const Error ErrNoUploadAPI = Error::Sentinel("hub: no API to upload a screenshot to");
// A channel id that names none of the co-worker's channels; the error's text names the id.
inline const Error ErrNoChannel = Error::Sentinel("hub: no channel");
// The hub was built without an API client or a history.
inline const Error ErrNoAPI = Error::Sentinel("hub: no chat server API");
inline const Error ErrNoHistory = Error::Sentinel("hub: no message history");

// How long the directory and the channel list are kept.
inline constexpr Duration kDirectoryLifetime = Seconds(300);
inline constexpr Duration kChannelLifetime = Seconds(60);
// The most events the feed keeps.
inline constexpr size_t kFeedSize = 1024;
// The largest preview a screenshot carries; a larger one is left out (the size stays).
inline constexpr size_t kMaxPreviewBytes = 24'576;
// The name of somebody the directory does not know.
inline constexpr std::string_view kUnknownAuthor = "A colleague";

class Hub {
 public:
  static std::unique_ptr<Hub> New(Options opts);
  Hub(const Hub&) = delete;
  Hub& operator=(const Hub&) = delete;

  // The co-worker's own user id and e-mail.
  std::pair<std::string, std::string> Self() const;

  // The messaging engine's receiver: archives the message and publishes and observes it when
  // it is a new plain message. An error makes the engine deliver it again later.
  Result<> OnMessage(const Context& ctx, const messaging::Message& m);

  // The newest event's number (0 before the first).
  uint64_t Cursor() const;

  struct WaitResult {
    std::vector<Event> Events{};
    uint64_t Cursor = 0;
    bool Missed = false;
  };
  // The events after `cursor`, waiting up to `timeout` for one to arrive. Returns with no
  // events and the current number when the time runs out; the context's error when it ends.
  Result<WaitResult> Wait(const Context& ctx, uint64_t cursor, Duration timeout);

  // Every channel of every workspace, cached for a minute.
  Result<std::shared_ptr<const std::vector<hub::Channel>>> Channels(const Context& ctx);
  // One channel the co-worker is in; the list is reloaded once when the id is missing.
  Result<std::shared_ptr<const hub::Channel>> Channel(const Context& ctx,
                                                      std::string_view channel_id);
  // The same, except that a channel `reader` (a user id, or an e-mail in any case) is not a
  // member of answers exactly as an unknown one, so its existence is not given away. An empty
  // reader may read every channel.
  Result<std::shared_ptr<const hub::Channel>> ChannelFor(const Context& ctx,
                                                         std::string_view channel_id,
                                                         std::string_view reader);
  // Whether `who` (a user id, or an e-mail in any case) is a member of the channel. Each
  // channel's member list is kept as long as the channel list; a failed lookup is an error,
  // never a guess.
  Result<bool> IsMember(const Context& ctx, std::string_view channel_id, std::string_view who);
  Result<std::vector<chatapi::Member>> Members(const Context& ctx,
                                               std::string_view workspace_id) const;
  std::optional<hub::Person> Person(const Context& ctx, std::string_view user_id);
  std::optional<hub::Person> PersonByEmail(const Context& ctx, std::string_view email);
  // Up to `limit` of the channel's newest plain messages sent before `before` (none: no bound),
  // oldest first.
  Result<std::vector<Message>> Read(const Context& ctx, std::string_view channel_id, int limit,
                                    std::optional<TimePoint> before);
  // Matches from the co-worker's channels, or only from those `reader` (a user id or an e-mail;
  // empty: anybody) is a member of; a failed member lookup fails the search.
  Result<std::vector<Message>> Search(const Context& ctx, std::string_view query,
                                      std::string_view channel_id, int limit, int depth,
                                      std::string_view reader = {});
  Result<> Post(const Context& ctx, std::string_view channel_id, std::string_view text);
  Result<> Progress(const Context& ctx, std::string_view channel_id, std::string_view target,
                    std::string_view status, bool finished);
  Result<> Control(const Context& ctx, std::string_view channel_id,
                   const payload::Control& control);
  // The channel's call URL and token, and whether the call is end-to-end encrypted.
  Result<chatapi::HuddleGrant> HuddleToken(const Context& ctx, std::string_view channel_id) const;
  // Posts a PNG screenshot; returns the posted message's client message id.
  Result<std::string> PostScreenshot(const Context& ctx, std::string_view channel_id,
                                     std::string_view caption, std::string_view thread_parent,
                                     std::span<const uint8_t> png);

 private:
  using Directory = std::map<std::string, std::string, std::less<>>;
  using People = std::map<std::string, hub::Person, std::less<>>;
  struct Waker {
    std::mutex mu;
    std::condition_variable cv;
    bool woken = false;  // guarded by mu
    bool fired = false;  // guarded by mu
  };

  explicit Hub(Options opts);
  void Publish(Event e);
  // Under mu_.
  std::pair<std::vector<Event>, bool> Since(uint64_t cursor) const;
  void Forget(const std::shared_ptr<Waker>& w);
  std::shared_ptr<const Directory> LoadDirectory(const Context& ctx);
  std::string NameOf(const Directory* dir, std::string_view user_id) const;
  Result<std::vector<Message>> ReadRecords(const Context& ctx, std::string_view channel_id,
                                           int limit, std::optional<TimePoint> before);
  Result<std::string> Deliver(const Context& ctx, const Uuid& channel, payload::Content content);
  std::string NewID() const;

  Options opts_;
  log::Logger log_;
  Clock* clock_;
  SecureRandom* random_;

  mutable std::mutex mu_;
  uint64_t seq_ = 0;                          // guarded by mu_
  std::vector<Event> events_;                 // guarded by mu_; oldest first
  std::set<std::shared_ptr<Waker>> waiters_;  // guarded by mu_

  std::mutex dir_mu_;                     // held across the requests that refresh the directory
  std::shared_ptr<const Directory> dir_;  // guarded by dir_mu_
  std::shared_ptr<const People> people_;  // guarded by dir_mu_
  std::optional<TimePoint> dir_at_;       // guarded by dir_mu_

  std::mutex chan_mu_;  // held across the requests that refresh the channel list
  std::shared_ptr<const std::vector<hub::Channel>> channels_;  // guarded by chan_mu_
  std::optional<TimePoint> channel_at_;                        // guarded by chan_mu_

  struct MemberList {
    std::shared_ptr<const std::vector<chatapi::Member>> members;
    TimePoint at;
  };
  std::mutex member_mu_;                                            // never held across a request
  std::map<std::string, MemberList, std::less<>> channel_members_;  // guarded by member_mu_
};

}  // namespace vostrel::bridge::hub
