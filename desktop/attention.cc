/*
 * Connects the window, the notifier, the tray and dock, and the local agent, each reached through
 * `config_` and used only if present. Agent calls from the window go to the AgentManager and come
 * back through `Answer`, which yields either the new state or an error put into words for the
 * user. In the other direction the agent's state changes go to the tray and the window, and its
 * permission requests become notifications. A clicked notification returns through
 * `OnNotificationClicked`, where the keys stored in its data tell an agent's request from a chat
 * message.
 */
#include "desktop/attention.h"

#include "base/env.h"
#include "base/format.h"
#include "desktop/chatservice.h"
#include "desktop/internal/debuglog/debuglog.h"
#include "desktop/internal/uierr/uierr.h"

namespace vostrel::desktop {

namespace {

// A text member of an answer's data; missing or not text reads as empty.
std::string DataText(const Json& data, const char* key) {
  // Data of an unexpected shape is tolerated here, so callers need to test only for empty text.
  if (!data.is_object()) return "";
  auto it = data.find(key);
  return it != data.end() && it->is_string() ? it->get<std::string>() : "";
}

}  // namespace

// What the window is given when there is no agent: the members of a State with all flags false.
// `pending` is an empty array, whereas `owners` and `allowedTools` are null.
Json EmptyAgentState() {
  Json settings{{"enabled", false},    {"folder", ""},        {"owners", nullptr},
                {"from", ""},          {"model", ""},         {"allowedTools", nullptr},
                {"claudePath", ""},    {"ignoreMail", false}, {"joinCalls", false},
                {"noComputer", false}, {"email", ""},         {"name", ""}};
  return Json{{"configured", false},     {"settings", settings}, {"running", false},
              {"connected", false},      {"claudePath", ""},     {"pending", Json::array()},
              {"callsAvailable", false}, {"hasVoiceKey", false}, {"computer", false}};
}

// For the request "p-allow" of tool "Bash" with preview "ls -la" this gives the id "agent-p-allow"
// and the body "Bash: ls -la". The request's own ID travels in `data`, where `OnAgentNotification`
// looks for it.
NotificationOptions AgentNotification(const AgentPermission& p) {
  std::string body = p.Tool;
  if (!p.Preview.empty()) body += ": " + CutPreview(p.Preview, kPreviewBytes);
  return NotificationOptions{
      .id = "agent-" + p.ID,
      .title = "Your agent is asking permission",
      .body = std::move(body),
      .category_id = kAgentCategory,
      .data = Json{{"agentPermission", p.ID}},
  };
}

// The two members of `data` are the ones `OnNotificationClicked` reads back to open the chat.
NotificationOptions ChatNotification(const Notification& n) {
  return NotificationOptions{
      .id = NotificationID(n),
      .title = n.Title,
      .subtitle = n.Subtitle,
      .body = n.Body,
      .thread_id = n.ChannelID,
      .data = Json{{"channelId", n.ChannelID}, {"accountId", n.AccountID}},
  };
}

Attention::Attention(AttentionConfig config) : config_(std::move(config)) {}

void Attention::Log(const std::string& line) {
  if (config_.log) {
    config_.log(line);
  } else {
    // The line is passed as an argument and not as the format, so a percent sign in it is printed
    // as it stands.
    debuglog::Printf("%s", line);
  }
}

// False covers three cases: no notifier, a failed request and a refusal. The last two are told
// apart only in the log.
bool Attention::RequestNotificationPermission() {
  if (!config_.notifier) return false;
  auto granted = config_.notifier->RequestAuthorization();
  if (!granted) {
    Log(Sprintf("notify: authorization: %v (turned off in System Settings → Notifications?)",
                granted.error().Text()));
    return false;
  }
  if (!*granted) {
    Log("notify: authorization: not granted");
    return false;
  }
  return true;
}

void Attention::LogNotificationState() {
  if (!config_.notifier) {
    Log("notify: unavailable in this build");
    return;
  }
  // Only checks the permission and does not request it, unlike `RequestNotificationPermission`.
  auto allowed = config_.notifier->CheckAuthorization();
  if (!allowed) {
    Log(Sprintf("notify: check authorization: %v", allowed.error().Text()));
    return;
  }
  Log(*allowed ? "notify: allowed=true" : "notify: allowed=false");
}

void Attention::Notify(const Notification& n) {
  if (!config_.notifier) return;
  if (auto sent = config_.notifier->Send(ChatNotification(n)); !sent) {
    Log(Sprintf("notify: send: %v", sent.error().Text()));
  }
}

void Attention::OnNotificationClicked(const NotificationAnswer& answer) {
  if (answer.error) {
    Log(Sprintf("notify: response: %v", answer.error->Text()));
    return;
  }
  // Agent requests are sorted out first: their data has no channel, so further down they would
  // merely bring up the window and the answer would be lost.
  if (OnAgentNotification(answer)) return;
  std::string channel = DataText(answer.data, "channelId");
  std::string account = DataText(answer.data, "accountId");
  // Done before the channel is looked at, so a click on a notification without one still brings up
  // the window.
  if (config_.present) config_.present(answer.activation_token);
  if (channel.empty()) return;
  if (config_.emit) config_.emit("chat:open", Json{{"channelId", channel}, {"accountId", account}});
}

void Attention::SetUnread(int64_t count) {
  if (config_.tray) config_.tray->SetUnread(count);
  if (config_.dock) config_.dock->Set(count);
}

// On failure the state in the reply is dropped and the window gets just the error; `op` names the
// operation for `uierr::Present`.
Result<Json> Attention::Answer(std::string_view op, AgentReply reply) {
  if (reply.error) return uierr::Present(op, *reply.error);
  return std::move(reply.state);
}

Json Attention::LocalAgent(const Context& ctx) {
  return config_.agent ? config_.agent->State(ctx) : EmptyAgentState();
}

Result<Json> Attention::SetUpLocalAgent(const Context& ctx, const Secret& credential,
                                        const std::string& folder,
                                        const std::vector<std::string>& owners) {
  // Without an agent, set-up and the voice key fail with a sentence, while the other agent
  // operations answer the empty state as a success.
  if (!config_.agent) return uierr::New(std::string(kNoAgentSentence));
  return Answer("SetUpLocalAgent", config_.agent->Setup(ctx, credential, folder, owners));
}

Result<Json> Attention::SetLocalAgentVoiceKey(const Context& ctx, const Secret& key) {
  if (!config_.agent) return uierr::New(std::string(kNoAgentSentence));
  return Answer("SetLocalAgentVoiceKey", config_.agent->SetVoiceKey(ctx, key));
}

Result<Json> Attention::SetLocalAgentEnabled(const Context& ctx, bool enabled) {
  if (!config_.agent) return EmptyAgentState();
  return Answer("SetLocalAgentEnabled", config_.agent->SetEnabled(ctx, enabled));
}

Result<Json> Attention::UpdateLocalAgent(const Context& ctx, const Json& settings) {
  if (!config_.agent) return EmptyAgentState();
  return Answer("UpdateLocalAgent", config_.agent->Update(ctx, settings));
}

Result<Json> Attention::RemoveLocalAgent(const Context& ctx) {
  if (!config_.agent) return EmptyAgentState();
  return Answer("RemoveLocalAgent", config_.agent->Remove(ctx));
}

// Serves both the window's own buttons and the buttons on a notification. An ID that is no longer
// open is not checked here; the agent's error comes back through `Answer`.
Result<Json> Attention::AnswerAgentPermission(const Context& ctx, const std::string& id,
                                              bool allow) {
  if (!config_.agent) return EmptyAgentState();
  return Answer("AnswerAgentPermission", config_.agent->Decide(ctx, id, allow));
}

Result<Json> Attention::ChooseAgentFolder(const Context& ctx) {
  if (!config_.folders) {
    return uierr::New(std::string(kNoDialogSentence));
  }
  auto chosen = config_.folders->OpenFiles(ctx, {
                                                    .title = "Choose the folder the agent works in",
                                                    .multiple = false,
                                                    .folders = true,
                                                    .create_folders = true,
                                                    .resolve_aliases = false,
                                                    .start_folder = HomeFolder(),
                                                });
  if (!chosen) return uierr::Present("ChooseAgentFolder", chosen.error());
  // An empty choice is a success with empty text, not an error, so the caller must check for it
  // before using the folder.
  return chosen->empty() ? std::string() : chosen->front();
}

// LocalAgent calls this directly, not through `post`, so it runs on whichever thread reports the
// change; the tray and `emit` must cope with that.
void Attention::OnAgentChange(const Json& state) {
  if (config_.tray) config_.tray->SetAgent(state);
  if (config_.emit) config_.emit("agent:state", state);
}

void Attention::OnAgentPermission(const AgentPermission& p) {
  if (!config_.notifier) return;
  // The category carries the Allow and Deny buttons, so it is registered before the first request
  // is sent. A failed registration is logged and not tried again, and the notification is sent all
  // the same.
  std::call_once(category_once_, [&] {
    auto registered = config_.notifier->RegisterCategory({
        .id = kAgentCategory,
        .actions = {{.id = "allow", .title = "Allow"},
                    {.id = "deny", .title = "Deny", .destructive = true}},
    });
    if (!registered) {
      Log(Sprintf("notify: register agent category: %v", registered.error().Text()));
    }
  });
  if (auto sent = config_.notifier->Send(AgentNotification(p)); !sent) {
    Log(Sprintf("notify: send agent permission: %v", sent.error().Text()));
  }
}

// Returns whether the answer belonged to an agent's request; false leaves it to the chat handling.
// "allow" and "deny" decide the request without bringing up the window, and any other action opens
// the window at that request.
bool Attention::OnAgentNotification(const NotificationAnswer& answer) {
  std::string id = DataText(answer.data, "agentPermission");
  if (id.empty()) return false;
  if (answer.action == "allow" || answer.action == "deny") {
    // A click comes with no context of its own, hence the background one.
    auto r = AnswerAgentPermission(Context::Background(), id, answer.action == "allow");
    if (!r) Log(Sprintf("agent: answer from notification: %v", r.error().Text()));
    return true;
  }
  if (config_.present) config_.present(answer.activation_token);
  if (config_.emit) config_.emit("agent:open", id);
  return true;
}

bool Attention::HideInsteadOfClose() {
  // Asks for the saved setting, not for a running agent: one that is enabled but stopped still
  // keeps the window from closing.
  return config_.agent != nullptr && config_.agent->Enabled();
}

}  // namespace vostrel::desktop
