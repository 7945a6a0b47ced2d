#pragma once
// System notifications: the records the front end and the local agent post, the notification
// service they go through, and its libnotify form for Linux desktops.
//
// Bodies carry what peers wrote and what the agent would do: nothing here logs them.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "desktop/internal/webshell/dispatcher.h"

namespace vostrel::desktop {

using Json = webshell::Json;

// What the front end asks to show (the argument of ChatService.Notify).
struct Notification {
  std::string Title{};
  std::string Subtitle{};
  std::string Body{};
  std::string ChannelID{};
  std::string AccountID{};
  std::string MessageID{};
};

// Reads a Notification from its JSON form (keys title, subtitle, body, channelId, accountId,
// messageId; absent ones are empty). Fails when it is not an object or a member is not text.
Result<Notification> NotificationFromJson(const Json& j);

// The id a chat notification is kept under: the message's id, else the channel's.
std::string NotificationID(const Notification& n);

struct NotificationAction {
  std::string id{};
  std::string title{};
  bool destructive = false;
};

// A set of actions that notifications name by id.
struct NotificationCategory {
  std::string id{};
  std::vector<NotificationAction> actions{};
};

// One notification as the service posts it.
struct NotificationOptions {
  std::string id{};  // a repost under the same id replaces the shown one
  std::string title{};
  std::string subtitle{};
  std::string body{};
  std::string thread_id{};
  std::string category_id{};  // empty: no actions
  Json data = Json::object();
};

// What the user did with a notification.
struct NotificationAnswer {
  std::string id{};
  std::string action{};  // the chosen action's id; empty for a click on the notification itself
  std::string category_id{};
  std::string title{};
  std::string subtitle{};
  std::string body{};
  std::string text{};  // typed text (no reply fields here: always empty)
  Json data = Json::object();
  std::string activation_token{};  // lets the window take focus on the user's behalf
  std::optional<Error> error{};
};

class Notifier {
 public:
  virtual ~Notifier() = default;
  // Asks to be allowed to notify; true when allowed.
  virtual Result<bool> RequestAuthorization() = 0;
  // Whether notifications are allowed now.
  virtual Result<bool> CheckAuthorization() = 0;
  virtual Result<> RegisterCategory(const NotificationCategory& category) = 0;
  virtual Result<> Send(const NotificationOptions& options) = 0;
  // The answer callback; set once, before the first Send.
  virtual void OnAnswer(std::function<void(const NotificationAnswer&)> fn) = 0;
};

struct LibnotifyConfig {
  std::string app_name = "Vostrel";
  std::string desktop_entry = "app.vostrel.Vostrel";
  std::string icon{};  // a file path or icon name; empty: none
};

// The notification service of the session bus's notification server, through libnotify. The
// server answering counts as permission. Calls run on the main context's thread (it waits for
// them) and answers come from there. Markup in titles and bodies is escaped when the server
// reads markup; the subtitle becomes the body's first line; a category's actions become buttons
// when the server shows actions.
std::unique_ptr<Notifier> NewLibnotifyNotifier(LibnotifyConfig config = {});

// Cuts text to at most `max_bytes` bytes at a UTF-8 character boundary, ending it with "…" when
// something was cut.
std::string CutPreview(std::string_view text, size_t max_bytes);

}  // namespace vostrel::desktop
