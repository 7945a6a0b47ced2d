#pragma once
// The desktop side of attention and of the local agent: chat notifications and the answers to
// them, the unread count on the tray and the dock, the agent's calls, its status and permission
// requests, and the rule that keeps the program running while the agent is on. ChatService binds
// its calls over this.

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "desktop/agentcalls.h"
#include "desktop/dock.h"
#include "desktop/internal/webshell/filedialog.h"
#include "desktop/notify.h"
#include "desktop/tray.h"

namespace vostrel::desktop {

inline constexpr const char* kAgentCategory = "vostrel.agent-permission";
// Previews longer than this are cut in notifications: lock screens show them.
inline constexpr size_t kPreviewBytes = 240;

// The agent-permission notification for a request.
NotificationOptions AgentNotification(const AgentPermission& p);
// The local agent's State answered when there is no agent.
Json EmptyAgentState();
// The chat notification for what the front end asked.
NotificationOptions ChatNotification(const Notification& n);

struct AttentionConfig {
  Notifier* notifier = nullptr;             // null: no notification service
  Tray* tray = nullptr;                     // null: no tray
  DockBadge* dock = nullptr;                // null: no dock badge
  AgentManager* agent = nullptr;            // null: no local agent in this build
  webshell::FileDialog* folders = nullptr;  // the folder chooser; null: none
  // Shows and focuses the main window; the token (maybe empty) lets it take focus.
  std::function<void(const std::string& activation_token)> present{};
  // Sends an event to the front end; null: no application yet.
  std::function<void(std::string_view name, Json payload)> emit{};
  // One debug-log line; null: the process's debug log.
  std::function<void(const std::string&)> log{};
};

class Attention {
 public:
  explicit Attention(AttentionConfig config);

  // Replaces what the calls reach (the window's parts exist only after the service is built).
  // Call before the event loop starts.
  void Attach(AttentionConfig config) { config_ = std::move(config); }

  // Notifications.
  bool NotificationsAvailable() const { return config_.notifier != nullptr; }
  bool RequestNotificationPermission();
  void Notify(const Notification& n);
  void LogNotificationState();
  void OnNotificationClicked(const NotificationAnswer& answer);

  // The unread count, to the tray and the dock.
  void SetUnread(int64_t count);

  // The agent's calls (the bound methods of the same names).
  Json LocalAgent(const Context& ctx);
  Result<Json> SetUpLocalAgent(const Context& ctx, const Secret& credential,
                               const std::string& folder, const std::vector<std::string>& owners);
  Result<Json> SetLocalAgentVoiceKey(const Context& ctx, const Secret& key);
  Result<Json> SetLocalAgentEnabled(const Context& ctx, bool enabled);
  Result<Json> UpdateLocalAgent(const Context& ctx, const Json& settings);
  Result<Json> RemoveLocalAgent(const Context& ctx);
  Result<Json> AnswerAgentPermission(const Context& ctx, const std::string& id, bool allow);
  Result<Json> ChooseAgentFolder(const Context& ctx);

  // The agent's callbacks.
  void OnAgentChange(const Json& state);
  void OnAgentPermission(const AgentPermission& p);
  // True when the answer was one to an agent-permission notification (and was handled).
  bool OnAgentNotification(const NotificationAnswer& answer);

  // The window's close rule: true when the close is to be cancelled and the window hidden
  // (an agent exists and its settings say enabled); false lets the close quit the program.
  bool HideInsteadOfClose();

 private:
  void Log(const std::string& line);
  Result<Json> Answer(std::string_view op, AgentReply reply);

  AttentionConfig config_;
  std::once_flag category_once_;
};

}  // namespace vostrel::desktop
