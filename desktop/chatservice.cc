/*
 * Exposes the chat service to the page by binding named handlers on a dispatcher and passing each
 * call to the core, the source, the attention object or the file picker. New refuses a dispatcher
 * that already has calls under the service's prefix, then BindAll registers the whole list. Core
 * calls share one template that also decides what is answered when there is no core, so the page
 * works in a preview too. ServiceStartup turns the source's updates into dispatcher events, and
 * ServiceShutdown ends those subscriptions before closing the core. The configured objects are
 * held as plain pointers that handlers use on later calls, so they must stay alive as long as
 * calls can arrive.
 */
#include "desktop/chatservice.h"

#include <nlohmann/json.hpp>
#include <utility>

#include "desktop/attention.h"
#include "desktop/files.h"
#include "desktop/internal/debuglog/debuglog.h"
#include "desktop/internal/shell/json.h"
#include "desktop/internal/uierr/uierr.h"

namespace vostrel::webshell {

// A list of texts (member user ids, owners' addresses).
template <>
struct ArgCodec<std::vector<std::string>> {
  static constexpr std::string_view kName = "list of strings";
  static bool Decode(const Json& j, std::vector<std::string>* out) {
    // Null succeeds without touching *out, so the result is whatever the caller put there.
    if (j.is_null()) return true;  // an absent list
    if (!j.is_array()) return false;
    out->clear();
    for (const auto& item : j) {
      // Items before a bad one are already in *out: ["a", 3] fails with "a" stored. Use *out only
      // when this returns true.
      if (!item.is_string()) return false;
      out->push_back(item.get<std::string>());
    }
    return true;
  }
};

}  // namespace vostrel::webshell

namespace vostrel::desktop {
namespace {

constexpr std::string_view kService = "ChatService";

// What a call that needs the core answers without one.
enum Without {
  kPreviewErr,        // the preview sentence
  kPreviewStateOnly,  // the preview State, no error
};

// Errors of the core: through Present, or as they are.
constexpr bool kPresent = true;
constexpr bool kRaw = false;

// "Send" becomes "ChatService.Send", the full name under which the page calls it.
std::string Qualified(std::string_view method) {
  return std::string(kService) + "." + std::string(method);
}

template <typename R>
Json Encode(const R& record) {
  return Json(shell::ToJson(record));
}

template <typename R>
Json EncodeList(const std::vector<R>& records) {
  // Starting from an array makes an empty list encode as [] and not as null.
  Json out = Json::array();
  for (const auto& r : records) out.push_back(Encode(r));
  return out;
}

// A record argument that does not read as its type fails the call like a wrong type does.
Error BadRecord(std::string_view method, size_t index, const Error& cause) {
  // The index counts from 0. A bad file in Send reads "webshell: ChatService.Send: argument 2: "
  // followed by the cause, and the wrapped ErrBadArguments keeps the kind of failure recognisable
  // apart from the text.
  return Error::Wrapping(
      Sprintf("webshell: %s: argument %d: %s", Qualified(method), index, cause.Text()),
      {webshell::ErrBadArguments});
}

Result<Json> Shaped(std::string_view op, Result<Json> r) {
  return uierr::Present(op, std::move(r));
}

}  // namespace

// Stands in for the core's State when there is none, and is also the successful answer of calls
// bound with kPreviewStateOnly. The preview flag is what marks it, since stage and connected read
// as in a working session.
Json PreviewState() {
  return Json{{"accounts", nullptr}, {"activeId", ""},     {"stage", "ready"},
              {"email", ""},         {"serverUrl", ""},    {"connected", true},
              {"preview", true},     {"hasAccount", false}};
}

Error PreviewError() {
  // Built once, on the first call, which the language makes safe across threads; callers get
  // copies.
  static const Error err = uierr::New(std::string(kPreviewSentence));
  return err;
}

ChatService::ChatService(ChatServiceConfig config) : config_(std::move(config)) {
  if (config_.attention == nullptr) {
    no_attention_ = std::make_unique<Attention>(AttentionConfig{.folders = config_.files});
    config_.attention = no_attention_.get();
  }
}

// Destruction does not run ServiceShutdown, so cancelling the subscriptions and closing the core
// needs that call beforehand.
ChatService::~ChatService() = default;

Result<std::unique_ptr<ChatService>> ChatService::New(ChatServiceConfig config) {
  // Only these two are mandatory. A missing core gives preview answers, a missing attention object
  // is replaced in the constructor, and a missing file dialog makes PickFiles answer an error.
  if (config.dispatcher == nullptr || config.src == nullptr) {
    return Error("chatservice: a dispatcher and a source are required");
  }
  // The service's calls are bound all or none: handlers cannot be taken back once bound.
  const std::string prefix = std::string(kService) + ".";
  // One existing name such as "ChatService.State" fails the whole call before anything is bound.
  // The prefix ends in a dot, so names of other services, such as "Testing.SetNextPick", do not
  // match.
  for (const auto& name : config.dispatcher->Names()) {
    if (name.starts_with(prefix)) {
      return Error::Wrapping(Sprintf("chatservice: %s is already bound", name),
                             {webshell::ErrDuplicateCall});
    }
  }
  // The handlers capture this object's address, so it lives on the heap, where moving the returned
  // pointer does not move the service.
  std::unique_ptr<ChatService> s(new ChatService(std::move(config)));
  if (auto b = s->BindAll(); !b) return b.error();
  return s;
}

// Until this is called, the page's Present call succeeds and does nothing.
void ChatService::AttachWindow(std::function<void()> present) { present_ = std::move(present); }

// The PickFiles handler reads the pointer on every call, so a dialog attached after New takes
// effect at once, and nullptr brings back the "no dialog" error.
void ChatService::AttachFiles(webshell::FileDialog* files) { config_.files = files; }

// Binds one call that is forwarded to the core under the same name. A lists the types of the
// positional arguments, present chooses whether the core's errors are reworded for the user, and
// without chooses the answer when there is no core.
template <typename... A>
Result<> ChatService::BindCore(std::string_view method, bool present, int without) {
  // The name is copied into the handler, which outlives the string_view passed in.
  auto call = [this, m = std::string(method), present, without](const Context& ctx,
                                                                A... args) -> Result<Json> {
    // Checked on each call and not while binding, so the full set of names exists with or without
    // a core.
    if (config_.app == nullptr) {
      if (without == kPreviewStateOnly) return PreviewState();
      return PreviewError();
    }
    // The typed arguments are turned back into one array in the same order: two strings give ["a",
    // "b"], no arguments give []. Json::array is spelled out so that the list is never taken for
    // an object.
    Json positional = Json::array({Json(std::move(args))...});
    Result<Json> r = config_.app->Call(ctx, m, positional);
    // Only the bare method name goes to Present as the operation, without the service prefix.
    return present ? Shaped(m, std::move(r)) : r;
  };
  return config_.dispatcher->Bind<A...>(Qualified(method), std::move(call));
}

// Every call the front end can make on the service, in one list.
Result<> ChatService::BindAll() {
  using S = std::string;
  using L = std::vector<std::string>;
  using I = int64_t;
  using B = bool;
  webshell::Dispatcher* d = config_.dispatcher;
  // The source handlers below capture this pointer by value, so they keep the source given to New.
  // Handlers that capture this read config_ anew on each call.
  shell::Source* src = config_.src;
  // Results are gathered and checked at the end, so a failed bind does not stop the ones after it.
  std::vector<Result<>> bound;

  // The user-interface calls.
  bound.push_back(d->Bind<>(Qualified("State"), [this](const Context&) -> Result<Json> {
    return config_.app ? config_.app->State() : PreviewState();
  }));
  bound.push_back(d->Bind<>(Qualified("ZavEnabled"), [this](const Context&) -> Result<Json> {
    return config_.app != nullptr && !config_.app->ZavClientID().empty();
  }));
  bound.push_back(d->Bind<>(Qualified("AdminURL"), [this](const Context&) -> Result<Json> {
    // The address is given only when sign-in with Zav is possible; otherwise the answer is an
    // empty string, not an error.
    bool zav = config_.app != nullptr && !config_.app->ZavClientID().empty();
    return zav ? config_.admin_url : "";
  }));
  bound.push_back(d->Bind<>(Qualified("Present"), [this](const Context&) -> Result<Json> {
    // Calling an empty std::function throws, hence the check for a window that is not attached
    // yet.
    if (present_) present_();
    return nullptr;
  }));
  bound.push_back(d->Bind<I>(Qualified("SetUnread"), [this](const Context&, I n) -> Result<Json> {
    config_.attention->SetUnread(n);
    return nullptr;
  }));
  bound.push_back(d->Bind<S>(Qualified("Debug"), [](const Context&, S line) -> Result<Json> {
    // The page's text is passed as an argument, not as the format, so a percent sign in it is
    // printed as it stands.
    debuglog::Printf("ui: %s", line);
    return nullptr;
  }));

  // Notifications.
  bound.push_back(
      d->Bind<>(Qualified("NotificationsAvailable"), [this](const Context&) -> Result<Json> {
        return config_.attention->NotificationsAvailable();
      }));
  bound.push_back(
      d->Bind<>(Qualified("RequestNotificationPermission"), [this](const Context&) -> Result<Json> {
        return config_.attention->RequestNotificationPermission();
      }));
  bound.push_back(
      d->Bind<Json>(Qualified("Notify"), [this](const Context&, Json n) -> Result<Json> {
        auto note = NotificationFromJson(n);
        // A value that does not read as a notification is reported as argument 0, and nothing is
        // shown.
        if (!note) return webshell::BadArgument(Qualified("Notify"), 0, "object", n);
        config_.attention->Notify(*note);
        return nullptr;
      }));

  // Accounts and sign-in.
  bound.push_back(BindCore<S>("Unlock", kPresent, kPreviewStateOnly));
  bound.push_back(BindCore<S, S>("StartSignIn", kPresent, kPreviewStateOnly));
  bound.push_back(BindCore<S>("CompleteSignIn", kPresent, kPreviewStateOnly));
  bound.push_back(BindCore<S>("SignInWithZav", kPresent, kPreviewStateOnly));
  bound.push_back(BindCore<>("CancelSignIn", kPresent, kPreviewStateOnly));
  bound.push_back(BindCore<>("SignOut", kPresent, kPreviewStateOnly));
  // From here on a missing core is an error: managing accounts has no meaningful preview answer in
  // this service.
  bound.push_back(BindCore<>("AddAccount", kPresent, kPreviewErr));
  bound.push_back(BindCore<S>("SwitchAccount", kPresent, kPreviewErr));
  bound.push_back(BindCore<S>("RemoveAccount", kPresent, kPreviewErr));
  bound.push_back(BindCore<S, S>("RenameAccount", kPresent, kPreviewErr));

  // Channels, direct messages, customers, invitations, members and huddles.
  bound.push_back(BindCore<S, S, S, B, L, S>("CreateChannel", kPresent, kPreviewErr));
  bound.push_back(BindCore<S, S>("CreateDM", kPresent, kPreviewErr));
  bound.push_back(BindCore<S, S>("CreateCustomer", kPresent, kPreviewErr));
  bound.push_back(BindCore<S>("BrowseChannels", kPresent, kPreviewErr));
  bound.push_back(BindCore<S>("DeleteChannel", kPresent, kPreviewErr));
  bound.push_back(BindCore<S>("JoinChannel", kPresent, kPreviewErr));
  bound.push_back(BindCore<S>("AcceptInvite", kPresent, kPreviewErr));
  bound.push_back(BindCore<S>("JoinByLink", kPresent, kPreviewErr));
  bound.push_back(BindCore<S>("PreviewJoinLink", kPresent, kPreviewErr));
  bound.push_back(BindCore<S>("Members", kPresent, kPreviewErr));
  bound.push_back(BindCore<S>("ChannelMembers", kPresent, kPreviewErr));
  bound.push_back(BindCore<S>("Huddle", kPresent, kPreviewErr));
  bound.push_back(BindCore<S, S>("InviteToHuddle", kPresent, kPreviewErr));

  // The Source's calls: the core's, or the preview sample's.
  bound.push_back(d->Bind<>(Qualified("Snapshot"), [src](const Context& ctx) -> Result<Json> {
    auto r = src->Snapshot(ctx);
    if (!r) return uierr::Present("Snapshot", r.error());
    return Encode(*r);
  }));
  bound.push_back(d->Bind<S, S, I>(
      Qualified("History"), [src](const Context& ctx, S ch, S before, I limit) -> Result<Json> {
        auto r = src->History(ctx, ch, before, limit);
        if (!r) return uierr::Present("History", r.error());
        // A channel without messages answers [], because EncodeList starts from an array.
        return EncodeList(*r);
      }));
  bound.push_back(d->Bind<S, S, Json, Json>(
      Qualified("Send"),
      [src](const Context& ctx, S ch, S text, Json files_json, Json options_json) -> Result<Json> {
        std::vector<shell::OutgoingFile> files;
        // Null counts as no files, so a plain text message need not send an empty list.
        if (!files_json.is_null()) {
          if (!files_json.is_array()) {
            return webshell::BadArgument(Qualified("Send"), 2, "list", files_json);
          }
          // Every file is decoded before the source is called, so one unreadable file fails the
          // whole message and nothing is sent.
          for (const auto& f : files_json) {
            auto file = shell::OutgoingFileFromJson(f);
            if (!file) return BadRecord("Send", 2, file.error());
            files.push_back(std::move(*file));
          }
        }
        auto options = shell::SendOptionsFromJson(options_json);
        // Malformed arguments are reported as such and skip Present, which is kept for errors that
        // the source itself returns.
        if (!options) return BadRecord("Send", 3, options.error());
        auto r = src->Send(ctx, ch, text, files, *options);
        if (!r) return uierr::Present("Send", r.error());
        return Encode(*r);
      }));
  bound.push_back(d->Bind<S, S, S, B>(
      Qualified("React"), [src](const Context& ctx, S ch, S id, S emoji, B add) -> Result<Json> {
        auto r = src->React(ctx, ch, id, emoji, add);
        if (!r) return uierr::Present("React", r.error());
        // Calls with nothing to return answer JSON null on success.
        return nullptr;
      }));
  bound.push_back(
      d->Bind<S, S>(Qualified("Screen"), [src](const Context& ctx, S ch, S action) -> Result<Json> {
        auto r = src->Screen(ctx, ch, action);
        if (!r) {
          return uierr::Present("Screen", r.error());
        }
        // The source already returns text, so it goes out as a plain JSON string without Encode.
        return *r;
      }));
  bound.push_back(d->Bind<S, Json>(
      Qualified("LogCall"), [src](const Context& ctx, S ch, Json record_json) -> Result<Json> {
        auto record = shell::CallRecordFromJson(record_json);
        if (!record) return BadRecord("LogCall", 1, record.error());
        auto r = src->LogCall(ctx, ch, *record);
        if (!r) return uierr::Present("LogCall", r.error());
        return nullptr;
      }));
  bound.push_back(d->Bind<S, S>(Qualified("DeleteMessage"),
                                [src](const Context& ctx, S ch, S id) -> Result<Json> {
                                  auto r = src->DeleteMessage(ctx, ch, id);
                                  if (!r) {
                                    return uierr::Present("DeleteMessage", r.error());
                                  }
                                  return nullptr;
                                }));
  bound.push_back(d->Bind<S, S, S>(Qualified("ForwardMessage"),
                                   [src](const Context& ctx, S ch, S id, S target) -> Result<Json> {
                                     auto r = src->ForwardMessage(ctx, ch, id, target);
                                     if (!r) return uierr::Present("ForwardMessage", r.error());
                                     return Encode(*r);
                                   }));
  bound.push_back(d->Bind<S, S>(Qualified("Attachment"),
                                [src](const Context& ctx, S message, S id) -> Result<Json> {
                                  auto r = src->Attachment(ctx, message, id);
                                  if (!r) {
                                    return uierr::Present("Attachment", r.error());
                                  }
                                  // The page gets name, mime and data, the same three fields that
                                  // PickFiles answers for a file.
                                  return Encode(*r);
                                }));
  bound.push_back(d->Bind<S, B>(Qualified("SetMuted"),
                                [src](const Context& ctx, S ch, B muted) -> Result<Json> {
                                  auto r = src->SetMuted(ctx, ch, muted);
                                  if (!r) {
                                    return uierr::Present("SetMuted", r.error());
                                  }
                                  return Encode(*r);
                                }));

  // Device links and link sign-in: the core words its own errors.
  bound.push_back(BindCore<>("OpenDeviceLink", kRaw, kPreviewErr));
  bound.push_back(BindCore<S, S>("PendingDeviceLink", kRaw, kPreviewErr));
  bound.push_back(BindCore<S, S, S>("ApproveDeviceLink", kRaw, kPreviewErr));
  bound.push_back(BindCore<S, S>("RejectDeviceLink", kRaw, kPreviewErr));
  // Unlike StartSignIn, this answers the preview error without a core, not the preview State.
  bound.push_back(BindCore<S>("StartLinkSignIn", kRaw, kPreviewErr));
  bound.push_back(BindCore<>("CompleteLinkSignIn", kRaw, kPreviewErr));
  bound.push_back(BindCore<>("CancelLinkSignIn", kRaw, kPreviewErr));

  // History sync between the user's devices: raw errors as well.
  bound.push_back(BindCore<S>("RequestHistorySync", kRaw, kPreviewErr));
  bound.push_back(BindCore<S, S>("OfferHistorySync", kRaw, kPreviewErr));
  bound.push_back(BindCore<S, S>("DeclineHistorySync", kRaw, kPreviewErr));
  bound.push_back(BindCore<S, S>("AcceptHistorySync", kRaw, kPreviewErr));
  bound.push_back(BindCore<>("RequestFullHistorySync", kRaw, kPreviewErr));
  bound.push_back(BindCore<>("ServeOwnHistorySyncRequests", kRaw, kPreviewErr));

  // Organisation backups.
  bound.push_back(BindCore<S>("BackupOverview", kPresent, kPreviewErr));
  bound.push_back(BindCore<S, int, B>("EnableBackups", kPresent, kPreviewErr));
  bound.push_back(BindCore<S, int, B>("SetBackupSettings", kPresent, kPreviewErr));
  bound.push_back(BindCore<S>("RequestBackupKey", kPresent, kPreviewErr));
  bound.push_back(BindCore<S, S, B>("ApproveBackupKey", kPresent, kPreviewErr));
  bound.push_back(BindCore<S, S>("AdoptBackupRecoveryCode", kPresent, kPreviewErr));
  bound.push_back(BindCore<S>("RotateBackupKey", kPresent, kPreviewErr));
  bound.push_back(BindCore<S>("RequestHistoryRestore", kPresent, kPreviewErr));
  bound.push_back(BindCore<S, S, B>("AnswerHistoryRestore", kPresent, kPreviewErr));
  bound.push_back(BindCore<S, S, B, S>("HoldBackup", kPresent, kPreviewErr));
  bound.push_back(BindCore<S, S>("ExportMemberBackup", kPresent, kPreviewErr));

  // The local agent. The credential and the voice key are kept as secrets from here on.
  auto secret = [](const std::string& text) {
    return Secret(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  };
  bound.push_back(d->Bind<>(Qualified("LocalAgent"), [this](const Context& ctx) -> Result<Json> {
    // Errors of the agent calls go out as the attention object words them, without Present.
    return config_.attention->LocalAgent(ctx);
  }));
  bound.push_back(d->Bind<S, S, L>(
      Qualified("SetUpLocalAgent"),
      [this, secret](const Context& ctx, S credential, S folder, L owners) -> Result<Json> {
        return config_.attention->SetUpLocalAgent(ctx, secret(credential), folder, owners);
      }));
  bound.push_back(d->Bind<S>(Qualified("SetLocalAgentVoiceKey"),
                             [this, secret](const Context& ctx, S key) -> Result<Json> {
                               return config_.attention->SetLocalAgentVoiceKey(ctx, secret(key));
                             }));
  bound.push_back(d->Bind<B>(Qualified("SetLocalAgentEnabled"),
                             [this](const Context& ctx, B on) -> Result<Json> {
                               return config_.attention->SetLocalAgentEnabled(ctx, on);
                             }));
  bound.push_back(d->Bind<Json>(Qualified("UpdateLocalAgent"),
                                [this](const Context& ctx, Json settings) -> Result<Json> {
                                  // The settings are handed on as received, whatever JSON value
                                  // they are.
                                  return config_.attention->UpdateLocalAgent(ctx, settings);
                                }));
  bound.push_back(
      d->Bind<>(Qualified("RemoveLocalAgent"), [this](const Context& ctx) -> Result<Json> {
        return config_.attention->RemoveLocalAgent(ctx);
      }));
  bound.push_back(d->Bind<S, B>(Qualified("AnswerAgentPermission"),
                                [this](const Context& ctx, S id, B allow) -> Result<Json> {
                                  return config_.attention->AnswerAgentPermission(ctx, id, allow);
                                }));

  // Attaching files: the same with or without a core; the picker's texts go out as they are.
  bound.push_back(d->Bind<>(Qualified("PickFiles"), [this](const Context& ctx) -> Result<Json> {
    // Checked at call time, because AttachFiles may set or clear the dialog after binding.
    if (config_.files == nullptr) return uierr::New(std::string(kNoDialogSentence));
    auto r = PickFiles(ctx, *config_.files);
    if (!r) return std::move(r).error();
    // A cancelled dialog is a success with an empty list, which the page sees as [].
    return EncodePicked(std::move(*r));
  }));
  bound.push_back(
      d->Bind<>(Qualified("ChooseAgentFolder"), [this](const Context& ctx) -> Result<Json> {
        return config_.attention->ChooseAgentFolder(ctx);
      }));

  // The first failure in list order is the one reported.
  for (auto& b : bound) {
    if (!b) return b;
  }
  return {};
}

// Subscribes to messages, presence and huddles and keeps the three cancel functions for
// ServiceShutdown. Call it once: a second call would replace the stored functions without running
// them.
Result<> ChatService::ServiceStartup() {
  shell::Source* src = config_.src;
  webshell::Dispatcher* d = config_.dispatcher;
  // The handler captures the dispatcher and not the service, so it never touches mu_ or the
  // service's fields. The dispatcher must therefore live until the subscription is cancelled.
  auto cancel = src->Subscribe([d](const shell::Message& m) {
    // Only ids are logged, not the message body.
    debuglog::Printf("native: emit chat:message account=%s channel=%s author=%s id=%s", m.AccountID,
                     m.ChannelID, m.AuthorID, m.ID);
    d->Emit("chat:message", Encode(m));
  });
  auto cancel_presence = src->SubscribePresence(
      [d](const shell::PresenceUpdate& p) { d->Emit("chat:presence", Encode(p)); });
  auto cancel_huddles = src->SubscribeHuddles(
      [d](const shell::HuddleUpdate& h) { d->Emit("chat:huddle", Encode(h)); });
  // The lock guards just the stored functions. Subscribing happens before it is taken, so the
  // source's code does not run under mu_.
  std::lock_guard l(mu_);
  cancel_ = std::move(cancel);
  cancel_presence_ = std::move(cancel_presence);
  cancel_huddles_ = std::move(cancel_huddles);
  return {};
}

// Ends the subscriptions, then closes the core and returns the result of that. It takes effect
// once: later calls return success at once, even if the first one returned an error from Close.
Result<> ChatService::ServiceShutdown() {
  shell::CancelFunc cancel, cancel_presence, cancel_huddles;
  {
    std::lock_guard l(mu_);
    if (shut_down_) return {};
    shut_down_ = true;
    // The functions are moved out under the lock and run after it is released, so a cancel that
    // blocks or calls back into the service cannot deadlock on mu_.
    cancel = std::exchange(cancel_, nullptr);
    cancel_presence = std::exchange(cancel_presence_, nullptr);
    cancel_huddles = std::exchange(cancel_huddles_, nullptr);
  }
  // Each is empty if ServiceStartup never ran, and an empty function must not be called.
  if (cancel) cancel();
  if (cancel_huddles) cancel_huddles();
  if (cancel_presence) cancel_presence();
  // The core closes last, after the source has been told to stop delivering updates.
  if (config_.app != nullptr) return config_.app->Close();
  return {};
}

}  // namespace vostrel::desktop
