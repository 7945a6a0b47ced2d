// Notifications and the dock badge on a real session bus: the test binary runs itself again on a
// private D-Bus session (the headless launcher), where a notification server of the test's own
// owns org.freedesktop.Notifications and records what libnotify sends it.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>

#include "desktop/attention.h"
#include "desktop/internal/webshell/testing/headless.h"
#include "desktop/menu.h"
#include "desktop/tray.h"

namespace vostrel::desktop {
namespace {

constexpr const char* kChildVar = "VOSTREL_ATTENTION_BUS_CHILD";

TEST(AttentionBus, RunsOnAPrivateSession) {
  if (std::getenv(kChildVar)) GTEST_SKIP() << "the child runs only the bus part";
  if (auto missing = webshell::testing::HeadlessMissing()) GTEST_SKIP() << *missing;
  std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  std::string log = (std::filesystem::temp_directory_path() /
                     ("vostrel-attention-bus-" + std::to_string(getpid()) + ".log"))
                        .string();
  int status =
      webshell::testing::RunProgram(webshell::testing::Headless({self, "--gtest_filter=OnBus*"}),
                                    log, {.env = {std::string(kChildVar) + "=1"}});
  std::string output = webshell::testing::ReadAll(log);
  std::filesystem::remove(log);
  EXPECT_EQ(status, 0) << output;
  EXPECT_EQ(output.find("FAILED"), std::string::npos) << output;
  EXPECT_NE(output.find("[  PASSED  ]"), std::string::npos) << output;
}

constexpr const char* kServerXml = R"(
<node>
  <interface name="org.freedesktop.Notifications">
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/>
      <arg type="u" direction="out"/>
    </method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
    </method>
    <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
    <signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
    <signal name="ActivationToken"><arg type="u"/><arg type="s"/></signal>
  </interface>
</node>)";

struct Posted {
  uint32_t id = 0;
  uint32_t replaces = 0;
  std::string summary{};
  std::string body{};
  std::vector<std::string> actions{};
  std::string desktop_entry{};
};

// A notification server on a connection and a thread of its own.
class FakeServer {
 public:
  FakeServer() {
    thread_ = std::thread([this] { Run(); });
    std::unique_lock l(mu_);
    cv_.wait(l, [&] { return ready_; });
  }
  ~FakeServer() {
    g_main_loop_quit(loop_);
    thread_.join();
  }

  // Back to a fresh server's state.
  void Reset() {
    std::lock_guard l(mu_);
    caps_ = {"actions", "body", "body-markup"};
    posted_.clear();
  }

  void SetCapabilities(std::vector<std::string> caps) {
    std::lock_guard l(mu_);
    caps_ = std::move(caps);
  }
  std::vector<Posted> PostedSoFar() {
    std::lock_guard l(mu_);
    return posted_;
  }
  // Sends a signal as a server does when the user acts on notification `id`.
  void Emit(const char* signal, uint32_t id, const std::string& text) {
    g_dbus_connection_emit_signal(bus_, nullptr, "/org/freedesktop/Notifications",
                                  "org.freedesktop.Notifications", signal,
                                  g_variant_new("(us)", id, text.c_str()), nullptr);
    g_dbus_connection_flush_sync(bus_, nullptr, nullptr);
  }

 private:
  void Run() {
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    loop_ = g_main_loop_new(context, FALSE);
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    bus_ = g_dbus_connection_new_for_address_sync(
        address,
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    g_free(address);
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kServerXml, nullptr);
    static const GDBusInterfaceVTable vtable = {OnCall, nullptr, nullptr, {}};
    g_dbus_connection_register_object(bus_, "/org/freedesktop/Notifications", info->interfaces[0],
                                      &vtable, this, nullptr, nullptr);
    GVariant* owned = g_dbus_connection_call_sync(
        bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "RequestName", g_variant_new("(su)", "org.freedesktop.Notifications", 4u), nullptr,
        G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    if (owned) g_variant_unref(owned);
    {
      std::lock_guard l(mu_);
      ready_ = true;
    }
    cv_.notify_all();
    g_main_loop_run(loop_);
    g_dbus_node_info_unref(info);
    g_object_unref(bus_);
    g_main_loop_unref(loop_);
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
  }

  static void OnCall(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                     const gchar* method, GVariant* params, GDBusMethodInvocation* call,
                     gpointer data) {
    auto* self = static_cast<FakeServer*>(data);
    std::string m = method;
    if (m == "GetCapabilities") {
      GVariantBuilder b;
      g_variant_builder_init(&b, G_VARIANT_TYPE("as"));
      std::lock_guard l(self->mu_);
      for (const auto& c : self->caps_) g_variant_builder_add(&b, "s", c.c_str());
      g_dbus_method_invocation_return_value(call, g_variant_new("(as)", &b));
    } else if (m == "GetServerInformation") {
      g_dbus_method_invocation_return_value(call,
                                            g_variant_new("(ssss)", "fake", "test", "1", "1.2"));
    } else if (m == "Notify") {
      const gchar *app, *icon, *summary, *body;
      guint32 replaces;
      GVariantIter* actions;
      GVariant* hints;
      gint32 timeout;
      g_variant_get(params, "(&su&s&s&sas@a{sv}i)", &app, &replaces, &icon, &summary, &body,
                    &actions, &hints, &timeout);
      Posted p{.replaces = replaces, .summary = summary, .body = body};
      const gchar* a;
      while (g_variant_iter_next(actions, "&s", &a)) p.actions.push_back(a);
      g_variant_iter_free(actions);
      const gchar* entry = nullptr;
      if (g_variant_lookup(hints, "desktop-entry", "&s", &entry)) p.desktop_entry = entry;
      g_variant_unref(hints);
      std::lock_guard l(self->mu_);
      p.id = replaces != 0 ? replaces : ++self->next_id_;
      self->posted_.push_back(p);
      g_dbus_method_invocation_return_value(call, g_variant_new("(u)", p.id));
    } else {
      g_dbus_method_invocation_return_value(call, nullptr);
    }
  }

  std::thread thread_;
  GMainLoop* loop_ = nullptr;       // set before ready_
  GDBusConnection* bus_ = nullptr;  // set before ready_
  std::mutex mu_;
  std::condition_variable cv_;
  bool ready_ = false;                                               // guarded by mu_
  std::vector<std::string> caps_{"actions", "body", "body-markup"};  // guarded by mu_
  std::vector<Posted> posted_;                                       // guarded by mu_
  uint32_t next_id_ = 0;                                             // guarded by mu_
};

// Runs the main context until `done` holds; false when it did not within the time limit.
bool PumpUntil(const std::function<bool()>& done) {
  auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done()) {
    if (std::chrono::steady_clock::now() > limit) return false;
    g_main_context_iteration(nullptr, FALSE);
    std::this_thread::yield();
  }
  return true;
}

class FakeManager : public AgentManager {
 public:
  Json State(const Context&) override { return Json::object(); }
  bool Enabled() override { return false; }
  AgentReply Setup(const Context&, const Secret&, const std::string&,
                   const std::vector<std::string>&) override {
    return {};
  }
  AgentReply Update(const Context&, const Json&) override { return {}; }
  AgentReply SetEnabled(const Context&, bool) override { return {}; }
  AgentReply SetVoiceKey(const Context&, const Secret&) override { return {}; }
  AgentReply Remove(const Context&) override { return {}; }
  AgentReply Decide(const Context&, const std::string& id, bool allow) override {
    decided.push_back(id + (allow ? " allow" : " deny"));
    return {Json::object(), std::nullopt};
  }
  std::vector<std::string> decided;
};

class OnBus : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv(kChildVar)) GTEST_SKIP() << "runs on the private bus only";
    // One server for the process: libnotify follows the name's owner only as its main context
    // runs, so a server that went away between tests would leave it calling the old one.
    static FakeServer* server = new FakeServer();
    server->Reset();
    server_ = server;
    notifier_ = NewLibnotifyNotifier();
    attention_ = std::make_unique<Attention>(AttentionConfig{
        .notifier = notifier_.get(),
        .agent = &manager_,
        .present = [this](const std::string& token) { presented_.push_back(token); },
        .emit = [this](std::string_view name,
                       Json payload) { emitted_.emplace_back(std::string(name), payload); },
        .log = [this](const std::string& line) { log_.push_back(line); },
    });
    notifier_->OnAnswer(
        [this](const NotificationAnswer& a) { attention_->OnNotificationClicked(a); });
  }

  FakeServer* server_ = nullptr;
  FakeManager manager_;
  std::unique_ptr<Notifier> notifier_;
  std::unique_ptr<Attention> attention_;
  std::vector<std::string> presented_;
  std::vector<std::pair<std::string, Json>> emitted_;
  std::vector<std::string> log_;
};

TEST_F(OnBus, ChatNotificationEscapedRepostedAndClicked) {
  EXPECT_TRUE(attention_->RequestNotificationPermission());
  attention_->Notify({.Title = "Ann <admin>",
                      .Subtitle = "#general",
                      .Body = "<b>hi</b> & bye",
                      .ChannelID = "c1",
                      .AccountID = "a1",
                      .MessageID = "m1"});
  ASSERT_TRUE(PumpUntil([&] { return server_->PostedSoFar().size() == 1; })) << log_.size();
  Posted first = server_->PostedSoFar()[0];
  EXPECT_EQ(first.summary, "Ann <admin>");  // titles are never read as markup
  EXPECT_EQ(first.body, "#general\n&lt;b&gt;hi&lt;/b&gt; &amp; bye");
  EXPECT_EQ(first.actions, (std::vector<std::string>{"default", "Open"}));
  EXPECT_EQ(first.desktop_entry, "app.vostrel.Vostrel");
  EXPECT_EQ(first.replaces, 0u);

  // The same message again replaces the shown one.
  attention_->Notify(
      {.Title = "Ann", .Body = "again", .ChannelID = "c1", .AccountID = "a1", .MessageID = "m1"});
  ASSERT_TRUE(PumpUntil([&] { return server_->PostedSoFar().size() == 2; }));
  EXPECT_EQ(server_->PostedSoFar()[1].replaces, first.id);

  // A click on it, with the token the server hands out for it.
  server_->Emit("ActivationToken", first.id, "token-1");
  server_->Emit("ActionInvoked", first.id, "default");
  ASSERT_TRUE(PumpUntil([&] { return !emitted_.empty(); }));
  EXPECT_EQ(presented_, std::vector<std::string>{"token-1"});
  EXPECT_EQ(emitted_[0].first, "chat:open");
  EXPECT_EQ(emitted_[0].second, (Json{{"channelId", "c1"}, {"accountId", "a1"}}));
  EXPECT_TRUE(log_.empty()) << log_[0];
}

TEST_F(OnBus, AgentPermissionDenyReachesTheManager) {
  attention_->OnAgentPermission({.ID = "p1", .Tool = "Bash", .Preview = "rm <x>"});
  ASSERT_TRUE(PumpUntil([&] { return server_->PostedSoFar().size() == 1; }))
      << (log_.empty() ? "" : log_[0]);
  Posted p = server_->PostedSoFar()[0];
  EXPECT_EQ(p.summary, "Your agent is asking permission");
  EXPECT_EQ(p.body, "Bash: rm &lt;x&gt;");
  EXPECT_EQ(p.actions,
            (std::vector<std::string>{"default", "Open", "allow", "Allow", "deny", "Deny"}));

  server_->Emit("ActionInvoked", p.id, "deny");
  ASSERT_TRUE(PumpUntil([&] { return !manager_.decided.empty(); }));
  EXPECT_EQ(manager_.decided, std::vector<std::string>{"p1 deny"});
  EXPECT_TRUE(presented_.empty());
}

TEST_F(OnBus, WithoutActionsOrMarkupItPostsPlainly) {
  server_->SetCapabilities({"body"});
  attention_->OnAgentPermission({.ID = "p2", .Tool = "Bash", .Preview = "a < b"});
  ASSERT_TRUE(PumpUntil([&] { return server_->PostedSoFar().size() == 1; }))
      << (log_.empty() ? "" : log_[0]);
  Posted p = server_->PostedSoFar()[0];
  EXPECT_EQ(p.body, "Bash: a < b");
  EXPECT_TRUE(p.actions.empty());
}

TEST_F(OnBus, LauncherEntrySignalCarriesTheCount) {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  ASSERT_NE(bus, nullptr);
  struct Seen {
    std::vector<std::tuple<std::string, int64_t, bool>> updates;
  } seen;
  guint sub = g_dbus_connection_signal_subscribe(
      bus, nullptr, "com.canonical.Unity.LauncherEntry", "Update", nullptr, nullptr,
      G_DBUS_SIGNAL_FLAGS_NONE,
      +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
          GVariant* params, gpointer data) {
        const gchar* uri;
        GVariant* props;
        g_variant_get(params, "(&s@a{sv})", &uri, &props);
        gint64 count = -1;
        gboolean visible = FALSE;
        g_variant_lookup(props, "count", "x", &count);
        g_variant_lookup(props, "count-visible", "b", &visible);
        g_variant_unref(props);
        static_cast<Seen*>(data)->updates.emplace_back(uri, count, visible);
      },
      &seen, nullptr);
  auto dock = NewLauncherEntryDock();
  ASSERT_TRUE(dock) << dock.error().Text();
  DockBadge badge(dock->get(), nullptr);
  badge.Set(5);
  badge.Set(5);
  badge.Set(0);
  ASSERT_TRUE(PumpUntil([&] { return seen.updates.size() == 2; }));
  const std::string uri = "application://app.vostrel.Vostrel.desktop";
  EXPECT_EQ(seen.updates[0], std::make_tuple(uri, int64_t{5}, true));
  EXPECT_EQ(seen.updates[1], std::make_tuple(uri, int64_t{0}, false));
  g_dbus_connection_signal_unsubscribe(bus, sub);
  g_object_unref(bus);
}

TEST(OnBusWindow, HelpOnlyWithUpdateSupport) {
  if (!std::getenv(kChildVar)) GTEST_SKIP() << "runs on the virtual display only";
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  struct Case {
    bool updates;
    std::vector<std::string> labels;
  } cases[] = {
      {false, {"Quit"}},
      {true, {"Help", "Help → Check for Updates…", "Quit"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.updates);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    int quits = 0;
    InstallAppMenu(window, {.updates = c.updates, .quit = [&] { ++quits; }});
    EXPECT_EQ(AppMenuLabels(window), c.labels);
    EXPECT_TRUE(GTK_IS_HEADER_BAR(gtk_window_get_titlebar(GTK_WINDOW(window))));
    // Ctrl+Q reaches quit.
    gtk_accel_groups_activate(G_OBJECT(window), GDK_KEY_q, GDK_CONTROL_MASK);
    EXPECT_EQ(quits, 1);
    gtk_widget_destroy(window);
  }
}

constexpr const char* kWatcherXml = R"(
<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>)";

// A status-notifier watcher (the panel side of tray items) on a connection and thread of its
// own: it records who registers which item.
class FakeWatcher {
 public:
  FakeWatcher() {
    thread_ = std::thread([this] { Run(); });
    std::unique_lock l(mu_);
    cv_.wait(l, [&] { return ready_; });
  }
  ~FakeWatcher() {
    g_main_loop_quit(loop_);
    thread_.join();
  }
  // The registered item's bus name and object path, once one registered.
  std::optional<std::pair<std::string, std::string>> Item() {
    std::lock_guard l(mu_);
    return item_;
  }

 private:
  void Run() {
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    loop_ = g_main_loop_new(context, FALSE);
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
        address,
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    g_free(address);
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kWatcherXml, nullptr);
    static const GDBusInterfaceVTable vtable = {OnCall, OnGet, nullptr, {}};
    g_dbus_connection_register_object(bus, "/StatusNotifierWatcher", info->interfaces[0], &vtable,
                                      this, nullptr, nullptr);
    GVariant* owned = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 4u), nullptr, G_DBUS_CALL_FLAGS_NONE,
        -1, nullptr, nullptr);
    if (owned) g_variant_unref(owned);
    {
      std::lock_guard l(mu_);
      ready_ = true;
    }
    cv_.notify_all();
    g_main_loop_run(loop_);
    g_dbus_node_info_unref(info);
    g_object_unref(bus);
    g_main_loop_unref(loop_);
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
  }

  static void OnCall(GDBusConnection*, const gchar* sender, const gchar*, const gchar*,
                     const gchar* method, GVariant* params, GDBusMethodInvocation* call,
                     gpointer data) {
    auto* self = static_cast<FakeWatcher*>(data);
    if (std::string(method) == "RegisterStatusNotifierItem") {
      const gchar* service;
      g_variant_get(params, "(&s)", &service);
      // Items name either their object path (then the sender is the bus name) or a bus name.
      std::pair<std::string, std::string> item =
          service[0] == '/' ? std::pair<std::string, std::string>{sender, service}
                            : std::pair<std::string, std::string>{service, "/StatusNotifierItem"};
      std::lock_guard l(self->mu_);
      self->item_ = item;
    }
    g_dbus_method_invocation_return_value(call, nullptr);
  }

  static GVariant* OnGet(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                         const gchar* property, GError**, gpointer) {
    std::string p = property;
    if (p == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
    if (p == "ProtocolVersion") return g_variant_new_int32(0);
    return g_variant_new_strv(nullptr, 0);
  }

  std::thread thread_;
  GMainLoop* loop_ = nullptr;  // set before ready_
  std::mutex mu_;
  std::condition_variable cv_;
  bool ready_ = false;                                         // guarded by mu_
  std::optional<std::pair<std::string, std::string>> item_{};  // guarded by mu_
};

// Calls a method on the session bus without blocking the main context (the item answering lives
// on it) and pumps it until the answer comes.
GVariant* CallPumping(const std::string& name, const std::string& path, const char* iface,
                      const char* method, GVariant* args) {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  GVariant* answer = nullptr;
  bool done = false;
  struct Call {
    GVariant** answer;
    bool* done;
  } ctx{&answer, &done};
  g_dbus_connection_call(
      bus, name.c_str(), path.c_str(), iface, method, args, nullptr, G_DBUS_CALL_FLAGS_NONE, 5000,
      nullptr,
      +[](GObject* source, GAsyncResult* res, gpointer data) {
        auto* c = static_cast<Call*>(data);
        *c->answer = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), res, nullptr);
        *c->done = true;
      },
      &ctx);
  PumpUntil([&] { return done; });
  g_object_unref(bus);
  return answer;
}

std::string ItemLabel(const std::pair<std::string, std::string>& item) {
  GVariant* v = CallPumping(item.first, item.second, "org.freedesktop.DBus.Properties", "Get",
                            g_variant_new("(ss)", "org.kde.StatusNotifierItem", "XAyatanaLabel"));
  if (!v) return "<no answer>";
  GVariant* inner;
  g_variant_get(v, "(v)", &inner);
  std::string label = g_variant_get_string(inner, nullptr);
  g_variant_unref(inner);
  g_variant_unref(v);
  return label;
}

// The visible entries of the item's menu, by label.
std::vector<std::string> ItemMenu(const std::pair<std::string, std::string>& item) {
  std::vector<std::string> out;
  GVariant* v = CallPumping(item.first, item.second, "org.freedesktop.DBus.Properties", "Get",
                            g_variant_new("(ss)", "org.kde.StatusNotifierItem", "Menu"));
  if (!v) return {"<no menu>"};
  GVariant* inner;
  g_variant_get(v, "(v)", &inner);
  std::string path = g_variant_get_string(inner, nullptr);
  g_variant_unref(inner);
  g_variant_unref(v);
  const gchar* props[] = {"label", "visible", nullptr};
  GVariant* layout = CallPumping(item.first, path, "com.canonical.dbusmenu", "GetLayout",
                                 g_variant_new("(ii^as)", 0, -1, props));
  if (!layout) return {"<no layout>"};
  guint32 revision;
  GVariant* root;
  g_variant_get(layout, "(u@(ia{sv}av))", &revision, &root);
  GVariant* children = g_variant_get_child_value(root, 2);
  for (gsize i = 0; i < g_variant_n_children(children); ++i) {
    GVariant* boxed = g_variant_get_child_value(children, i);
    GVariant* child = g_variant_get_variant(boxed);
    GVariant* child_props = g_variant_get_child_value(child, 1);
    const gchar* label = nullptr;
    gboolean visible = TRUE;
    g_variant_lookup(child_props, "visible", "b", &visible);
    if (g_variant_lookup(child_props, "label", "&s", &label) && visible) out.push_back(label);
    g_variant_unref(child_props);
    g_variant_unref(child);
    g_variant_unref(boxed);
  }
  g_variant_unref(children);
  g_variant_unref(root);
  g_variant_unref(layout);
  return out;
}

TEST(OnBusWindow, TrayRegistersAndFollowsTheCountAndTheAgent) {
  if (!std::getenv(kChildVar)) GTEST_SKIP() << "runs on the virtual display only";
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  FakeWatcher watcher;
  auto item = NewIndicatorItem({});
  ASSERT_TRUE(item) << item.error().Text();
  Tray tray({.item = item->get()});
  ASSERT_TRUE(PumpUntil([&] { return watcher.Item().has_value(); }));
  auto registered = *watcher.Item();

  EXPECT_EQ(ItemMenu(registered), (std::vector<std::string>{"Open Vostrel", "Quit"}));
  tray.SetUnread(250);
  tray.SetAgent(Json{{"configured", true}, {"running", true}, {"connected", true}});
  std::string label;
  EXPECT_TRUE(PumpUntil([&] { return (label = ItemLabel(registered)) == "99+"; })) << label;
  EXPECT_EQ(ItemMenu(registered),
            (std::vector<std::string>{"Open Vostrel", "Agent: answering", "Quit"}));
  tray.SetUnread(0);
  tray.SetAgent(Json{{"configured", false}});
  EXPECT_TRUE(PumpUntil([&] { return (label = ItemLabel(registered)).empty(); })) << label;
  EXPECT_EQ(ItemMenu(registered), (std::vector<std::string>{"Open Vostrel", "Quit"}));
}

}  // namespace
}  // namespace vostrel::desktop
