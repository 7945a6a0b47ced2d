#pragma once
// ChatService: the one object through which the embedded front end reaches the chat core. It
// binds its calls on the window's dispatcher as "ChatService.<Method>", forwards the Source's
// messages, presence and huddle changes as the events "chat:message", "chat:presence" and
// "chat:huddle", and carries the life-cycle hooks the program calls at start-up and shutdown.
//
// Without a live core (preview mode) the calls that need one answer at once: the account and
// sign-in calls with the preview State, the rest with the preview sentence. The chat calls go to
// the Source, which is then the preview sample.
//
// Notifications, the unread count and the local agent's calls go to the Attention the service
// is given (attention.h); without one they answer as a desktop without those services.
//
// Errors from the core or the Source become a sentence through uierr::Present, with the call's
// name as the operation, unless the call is one whose errors the core already words for people
// (device links, history sync, link sign-in): those go out as they came.

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "desktop/internal/shell/source.h"
#include "desktop/internal/webshell/dispatcher.h"
#include "desktop/internal/webshell/filedialog.h"

namespace vostrel::desktop {
class Attention;
}

namespace vostrel::desktop {

using Json = webshell::Json;

// The sentence every call that needs a live core answers in preview mode.
inline constexpr std::string_view kPreviewSentence =
    "This is a preview — sign in to a server to do that.";
// The sentence of the local-agent calls that would set something up when the agent is absent.
inline constexpr std::string_view kNoAgentSentence =
    "The local agent is not available in this build.";
// The sentence of the calls that need a system file dialog when none is attached.
inline constexpr std::string_view kNoDialogSentence =
    "Choosing files is not available in this build yet.";

// The live chat core as the service sees it: the multi-account application with its sign-in,
// account list and chat calls. An implementation must be safe to call from several threads.
class Core {
 public:
  virtual ~Core() = default;
  // The application's State record (stage, accounts, active id, ...) as JSON.
  virtual Json State() = 0;
  // The single sign-on client id; empty turns single sign-on off.
  virtual std::string ZavClientID() = 0;
  // Runs the core's method of this name (one of the service's calls that need a core) with the
  // call's positional arguments, already checked against the call's types. Answers the method's
  // result as JSON.
  virtual Result<Json> Call(const Context& ctx, std::string_view method, const Json& args) = 0;
  // Ends the core's sessions. Called once, by ServiceShutdown.
  virtual Result<> Close() = 0;
};

struct ChatServiceConfig {
  webshell::Dispatcher* dispatcher = nullptr;  // required; the calls are bound on it
  shell::Source* src = nullptr;                // required: the core's, or the preview sample
  Core* app = nullptr;                         // null in preview mode
  // The file-open dialog of PickFiles; null: the call answers that files cannot be chosen.
  webshell::FileDialog* files = nullptr;
  std::string admin_url{};  // the admin console's address
  // Notifications, the unread count's tray and dock, and the local agent's calls; null: none of
  // them (no notification service, no tray or dock, no agent, no folder chooser).
  Attention* attention = nullptr;
};

class ChatService {
 public:
  // Binds every call. Fails with the dispatcher's error when a name is already taken. The bound
  // calls use the service: close the dispatcher before the service goes.
  static Result<std::unique_ptr<ChatService>> New(ChatServiceConfig config);
  ~ChatService();
  ChatService(const ChatService&) = delete;
  ChatService& operator=(const ChatService&) = delete;

  // Shows the main window and gives it focus; set before the window opens.
  void AttachWindow(std::function<void()> present);
  // The dialog PickFiles opens (the window's); set before the event loop starts.
  void AttachFiles(webshell::FileDialog* files);

  std::string ServiceName() const { return "ChatService"; }
  // Subscribes to the Source's messages, presence and huddle changes.
  Result<> ServiceStartup();
  // Ends the subscriptions (those that exist) and closes the core; answers the core's close
  // error. Idempotent.
  Result<> ServiceShutdown();

 private:
  explicit ChatService(ChatServiceConfig config);
  Result<> BindAll();
  template <typename... A>
  Result<> BindCore(std::string_view method, bool present, int without);

  ChatServiceConfig config_;
  std::unique_ptr<Attention> no_attention_;  // what config_.attention points to when none is given
  std::function<void()> present_;  // written before the event loop starts, read afterwards

  std::mutex mu_;
  shell::CancelFunc cancel_;           // guarded by mu_
  shell::CancelFunc cancel_presence_;  // guarded by mu_
  shell::CancelFunc cancel_huddles_;   // guarded by mu_
  bool shut_down_ = false;             // guarded by mu_
};

// The State answered without a live core.
Json PreviewState();
// The preview sentence as an error (user-facing, no cause).
Error PreviewError();

}  // namespace vostrel::desktop
