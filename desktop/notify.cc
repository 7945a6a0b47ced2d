/*
 * Shows desktop notifications through libnotify and passes the user's answers back to a callback.
 * Calls may come from other threads: Send looks up the category under a mutex, then hands over to
 * the main context and waits while SendOnMain creates or updates the notification. Shown
 * notifications are kept by id, and the signal and action callbacks carry that id to find them
 * again. The map of shown notifications has no lock and relies on being touched only under the
 * main context, while the mutex guards the categories and the answer callback.
 */
#include "desktop/notify.h"

#include <glib.h>
#include <libnotify/notify.h>

#include <map>
#include <mutex>

#include "base/format.h"
#include "desktop/mainthread.h"

namespace vostrel::desktop {

Result<Notification> NotificationFromJson(const Json& j) {
  if (!j.is_object()) return Errorf("notify: a notification is an object");
  Notification n;
  // Pairs each JSON member with the field it fills, so a new text member needs only a new row.
  const std::pair<const char*, std::string*> members[] = {
      {"title", &n.Title},         {"subtitle", &n.Subtitle},   {"body", &n.Body},
      {"channelId", &n.ChannelID}, {"accountId", &n.AccountID}, {"messageId", &n.MessageID},
  };
  for (const auto& [key, field] : members) {
    auto it = j.find(key);
    // A missing or null member leaves its field at the default; members not in the list are
    // ignored.
    if (it == j.end() || it->is_null()) continue;
    if (!it->is_string()) return Errorf("notify: %s is not text", key);
    *field = it->get<std::string>();
  }
  return n;
}

// Without a message id, notifications of the same channel share one id.
std::string NotificationID(const Notification& n) {
  return n.MessageID.empty() ? n.ChannelID : n.MessageID;
}

// The server reads a subset of XML markup in bodies: GLib's escape covers it (and control
// characters, which the server's parser would otherwise reject).
static std::string escapeMarkup(std::string_view text) {
  // GLib allocates the escaped text; the pointer frees it after the return value has been copied
  // from it.
  std::unique_ptr<gchar, decltype(&g_free)> escaped(
      g_markup_escape_text(text.data(), static_cast<gssize>(text.size())), &g_free);
  return escaped.get();
}

// Cuts on a character boundary. For "abcdéfgh" (9 bytes) and a limit of 8, `keep` starts at 5,
// which is the second byte of "é", so it backs off to 4 and the result is "abcd…", 7 bytes.
std::string CutPreview(std::string_view text, size_t max_bytes) {
  if (text.size() <= max_bytes) return std::string(text);
  static constexpr std::string_view kEllipsis = "…";
  // The ellipsis takes three bytes in UTF-8. The comparison keeps the unsigned subtraction from
  // wrapping at small limits.
  size_t keep = max_bytes > kEllipsis.size() ? max_bytes - kEllipsis.size() : 0;
  // Back off to the start of a character: continuation bytes are 10xxxxxx.
  while (keep > 0 && (static_cast<unsigned char>(text[keep]) & 0xC0) == 0x80) --keep;
  return std::string(text.substr(0, keep)) + std::string(kEllipsis);
}

namespace {

bool ServerHas(const char* capability) {
  GList* caps = notify_get_server_caps();
  bool found = false;
  for (GList* c = caps; c != nullptr; c = c->next) {
    if (g_strcmp0(static_cast<const char*>(c->data), capability) == 0) found = true;
  }
  // Both the list and its strings belong to the caller.
  g_list_free_full(caps, g_free);
  return found;
}

class LibnotifyNotifier : public Notifier {
 public:
  explicit LibnotifyNotifier(LibnotifyConfig config) : config_(std::move(config)) {}

  ~LibnotifyNotifier() override {
    // Callbacks hold a plain pointer to this object, so the handlers of all remaining entries are
    // removed, and waited for, before the members go away.
    OnMainAndWait([this] {
      for (auto& [id, entry] : shown_) Forget(entry);
      shown_.clear();
    });
  }

  Result<bool> RequestAuthorization() override { return CheckAuthorization(); }

  Result<bool> CheckAuthorization() override {
    // Three outcomes: an error when libnotify cannot be set up, false when no server gives its
    // name, and true otherwise.
    Result<bool> answer = false;
    OnMainAndWait([&] {
      if (auto up = Init(); !up) {
        answer = up.error();
        return;
      }
      char* name = nullptr;
      // A server that tells its name is one that shows what we post.
      answer = notify_get_server_info(&name, nullptr, nullptr, nullptr) && name != nullptr;
      // `name` is still null when the server did not answer, which g_free accepts.
      g_free(name);
    });
    return answer;
  }

  Result<> RegisterCategory(const NotificationCategory& category) override {
    std::lock_guard l(mu_);
    // Registering an id again replaces the category for later sends; notifications already shown
    // keep the actions they were given.
    categories_[category.id] = category;
    return Ok();
  }

  Result<> Send(const NotificationOptions& options) override {
    std::optional<NotificationCategory> category;
    if (!options.category_id.empty()) {
      // Held only for the lookup, with the category copied out. Keeping it across OnMainAndWait
      // could deadlock, as OnAction takes the same mutex on the main thread.
      std::lock_guard l(mu_);
      auto it = categories_.find(options.category_id);
      if (it == categories_.end()) {
        return Errorf("notify: unknown category %q", options.category_id);
      }
      category = it->second;
    }
    Result<> sent;
    // Capturing by reference works because the call returns only after the lambda has run.
    OnMainAndWait([&] { sent = SendOnMain(options, category); });
    return sent;
  }

  void OnAnswer(std::function<void(const NotificationAnswer&)> fn) override {
    std::lock_guard l(mu_);
    answer_ = std::move(fn);
  }

 private:
  struct Entry {
    // A reference owned by the entry. Entry has no destructor, so erasing it from the map does not
    // release this; Forget or OnClosed has to.
    NotifyNotification* n = nullptr;
    gulong closed = 0;
    NotificationOptions options;
  };
  // What an action's callback needs to find its notification.
  struct ActionRef {
    LibnotifyNotifier* self;
    // An id rather than a pointer to the entry, so a callback that comes after the entry is gone
    // finds nothing and returns.
    std::string id;
  };

  Result<> Init() {
    // Does nothing once libnotify is set up; after a failure the next call tries again.
    if (notify_is_initted() || notify_init(config_.app_name.c_str())) return Ok();
    return Errorf("notify: no notification server");
  }

  Result<> SendOnMain(const NotificationOptions& options,
                      const std::optional<NotificationCategory>& category) {
    VOSTREL_RETURN_IF_ERROR(Init());
    const bool markup = ServerHas("body-markup");
    const bool actions = ServerHas("actions");
    // The subtitle goes in as the first line of the body: "Ann" and "Hi" become "Ann\nHi".
    std::string body =
        options.subtitle.empty() ? options.body : options.subtitle + "\n" + options.body;
    // Escaped only for servers that read markup; others would show "a &lt; b" literally.
    if (markup) body = escapeMarkup(body);
    const char* icon = config_.icon.empty() ? nullptr : config_.icon.c_str();

    // An id that is still shown is updated in place instead of adding a second notification.
    auto it = shown_.find(options.id);
    NotifyNotification* n;
    if (it != shown_.end()) {
      n = it->second.n;
      notify_notification_update(n, options.title.c_str(), body.c_str(), icon);
      // Without this the actions of the previous send would stay beside the new ones. It also
      // frees their ActionRefs through DeleteRef.
      notify_notification_clear_actions(n);
      // OnAction answers from these options, so they have to follow the latest send.
      it->second.options = options;
    } else {
      n = notify_notification_new(options.title.c_str(), body.c_str(), icon);
      Entry entry{.n = n, .options = options};
      // The closure owns this ActionRef and frees it through DeleteRefClosure when the handler is
      // disconnected.
      entry.closed =
          g_signal_connect_data(n, "closed", G_CALLBACK(OnClosed), new ActionRef{this, options.id},
                                DeleteRefClosure, GConnectFlags(0));
      it = shown_.emplace(options.id, std::move(entry)).first;
    }
    notify_notification_set_app_name(n, config_.app_name.c_str());
    notify_notification_set_hint_string(n, "desktop-entry", config_.desktop_entry.c_str());
    if (actions) {
      // A click on the notification itself is the "default" action: it comes back as no action.
      notify_notification_add_action(n, "default", "Open", OnAction,
                                     new ActionRef{this, options.id}, DeleteRef);
      if (category) {
        for (const auto& a : category->actions) {
          // The action's id is what OnAction receives, so an id of "default" would be taken for a
          // click on the notification itself.
          notify_notification_add_action(n, a.id.c_str(), a.title.c_str(), OnAction,
                                         new ActionRef{this, options.id}, DeleteRef);
        }
      }
    }
    GError* error = nullptr;
    if (!notify_notification_show(n, &error)) {
      // Copied out before the error that holds the message is freed.
      std::string text = error ? error->message : "unknown failure";
      if (error) g_error_free(error);
      // Released before it is erased, for an updated entry too, so the next send with this id
      // starts with a new notification.
      Forget(it->second);
      shown_.erase(it);
      return Errorf("notify: show: %s", text);
    }
    return Ok();
  }

  // Leaves the map alone; callers erase the entry. The unref comes last because the two calls
  // before it still need the object.
  void Forget(Entry& entry) {
    if (entry.closed) g_signal_handler_disconnect(entry.n, entry.closed);
    notify_notification_clear_actions(entry.n);
    g_object_unref(entry.n);
  }

  static void DeleteRef(gpointer data) { delete static_cast<ActionRef*>(data); }
  static void DeleteRefClosure(gpointer data, GClosure*) { DeleteRef(data); }

  static void OnClosed(NotifyNotification*, gpointer data) {
    auto* ref = static_cast<ActionRef*>(data);
    LibnotifyNotifier* self = ref->self;
    auto it = self->shown_.find(ref->id);
    if (it == self->shown_.end()) return;
    Entry entry = std::move(it->second);
    // From here on, a send with this id creates a new notification instead of updating the closed
    // one.
    self->shown_.erase(it);
    // Unhooked later: the handler that runs now holds `ref`.
    OnMain([n = entry.n, closed = entry.closed] {
      g_signal_handler_disconnect(n, closed);
      notify_notification_clear_actions(n);
      g_object_unref(n);
    });
  }

  static void OnAction(NotifyNotification* n, char* action, gpointer data) {
    auto* ref = static_cast<ActionRef*>(data);
    LibnotifyNotifier* self = ref->self;
    auto it = self->shown_.find(ref->id);
    if (it == self->shown_.end()) return;
    const NotificationOptions& o = it->second.options;
    NotificationAnswer answer{
        .id = o.id,
        .action = g_strcmp0(action, "default") == 0 ? "" : action,
        .category_id = o.category_id,
        .title = o.title,
        .subtitle = o.subtitle,
        .body = o.body,
        .data = o.data,
    };
    // The token lets the application bring its window to the front after the click; it is null
    // when the server sent none.
    if (const char* token = notify_notification_get_activation_token(n)) {
      answer.activation_token = token;
    }
    std::function<void(const NotificationAnswer&)> fn;
    {
      // The callback is copied under the lock and called after it is released, so it may itself
      // call OnAnswer, RegisterCategory or Send, which take the same mutex.
      std::lock_guard l(self->mu_);
      fn = self->answer_;
    }
    if (fn) fn(answer);
  }

  LibnotifyConfig config_;
  std::mutex mu_;
  std::map<std::string, NotificationCategory> categories_;  // guarded by mu_
  std::function<void(const NotificationAnswer&)> answer_;   // guarded by mu_
  std::map<std::string, Entry> shown_;                      // main thread only
};

}  // namespace

std::unique_ptr<Notifier> NewLibnotifyNotifier(LibnotifyConfig config) {
  return std::make_unique<LibnotifyNotifier>(std::move(config));
}

}  // namespace vostrel::desktop
