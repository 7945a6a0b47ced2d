#include "desktop/attention.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/env.h"
#include "base/format.h"
#include "desktop/chatservice.h"
#include "desktop/internal/uierr/uierr.h"
#include "desktop/menu.h"

namespace vostrel::desktop {
namespace {

const Error ErrRefused = Error::Sentinel("test: refused");

class FakeNotifier : public Notifier {
 public:
  Result<bool> RequestAuthorization() override { return authorization; }
  Result<bool> CheckAuthorization() override { return authorization; }
  Result<> RegisterCategory(const NotificationCategory& c) override {
    std::lock_guard l(mu);
    categories.push_back(c);
    return register_answer;
  }
  Result<> Send(const NotificationOptions& o) override {
    std::lock_guard l(mu);
    sent.push_back(o);
    return send_answer;
  }
  void OnAnswer(std::function<void(const NotificationAnswer&)>) override {}

  std::mutex mu;
  Result<bool> authorization = true;
  Result<> register_answer{};
  Result<> send_answer{};
  std::vector<NotificationCategory> categories;  // guarded by mu
  std::vector<NotificationOptions> sent;         // guarded by mu
};

class FakeDock : public DockService {
 public:
  Result<> SetBadge(const std::string& label) override {
    labels.push_back(label);
    if (fail_next) {
      fail_next = false;
      return ErrRefused;
    }
    return Ok();
  }
  std::vector<std::string> labels;
  bool fail_next = false;
};

class FakeTrayItem : public TrayItem {
 public:
  Result<> SetIcon(const std::vector<uint8_t>& png) override {
    icons.push_back(png);
    return Ok();
  }
  void SetLabel(const std::string& label) override { labels.push_back(label); }
  void SetAgentLine(const std::string& line) override { lines.push_back(line); }
  std::vector<std::vector<uint8_t>> icons;
  std::vector<std::string> labels;
  std::vector<std::string> lines;
};

// Main-thread work, queued until the test runs it.
struct Queue {
  std::vector<std::function<void()>> work;
  std::function<void(std::function<void()>)> Post() {
    return [this](std::function<void()> fn) { work.push_back(std::move(fn)); };
  }
  void RunAll() {
    auto now = std::move(work);
    work.clear();
    for (auto& fn : now) fn();
  }
};

class FakeManager : public AgentManager {
 public:
  Json State(const Context&) override { return Json{{"configured", true}}; }
  bool Enabled() override { return enabled; }
  AgentReply Setup(const Context&, const Secret& credential, const std::string& folder,
                   const std::vector<std::string>&) override {
    std::lock_guard l(mu);
    calls.push_back("Setup " + std::string(credential.view().begin(), credential.view().end()) +
                    " " + folder);
    return reply;
  }
  AgentReply Update(const Context&, const Json&) override { return Record("Update"); }
  AgentReply SetEnabled(const Context&, bool on) override {
    return Record(on ? "SetEnabled true" : "SetEnabled false");
  }
  AgentReply SetVoiceKey(const Context&, const Secret&) override { return Record("SetVoiceKey"); }
  AgentReply Remove(const Context&) override { return Record("Remove"); }
  AgentReply Decide(const Context&, const std::string& id, bool allow) override {
    return Record("Decide " + id + (allow ? " allow" : " deny"));
  }

  AgentReply Record(std::string call) {
    std::lock_guard l(mu);
    calls.push_back(std::move(call));
    return reply;
  }

  std::mutex mu;
  std::vector<std::string> calls;  // guarded by mu
  AgentReply reply{Json{{"configured", true}}, std::nullopt};
  bool enabled = false;
};

// Everything an Attention reaches, recorded.
struct Fixture {
  FakeNotifier notifier;
  FakeManager manager;
  std::vector<std::string> presented;  // activation tokens
  std::vector<std::pair<std::string, Json>> emitted;
  std::vector<std::string> log;
  std::mutex mu;

  AttentionConfig Config(bool with_notifier = true, bool with_agent = true) {
    return AttentionConfig{
        .notifier = with_notifier ? &notifier : nullptr,
        .agent = with_agent ? &manager : nullptr,
        .present = [this](const std::string& token) { presented.push_back(token); },
        .emit = [this](std::string_view name,
                       Json payload) { emitted.emplace_back(std::string(name), payload); },
        .log =
            [this](const std::string& line) {
              std::lock_guard l(mu);
              log.push_back(line);
            },
    };
  }
};

TEST(Counts, TrayAndDockTexts) {
  struct Case {
    int64_t count;
    std::string label;
  } cases[] = {{0, ""}, {5, "5"}, {99, "99"}, {100, "99+"}, {250, "99+"}, {-3, ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.count);
    EXPECT_EQ(TrayLabel(c.count), c.label);
    EXPECT_EQ(DockLabel(c.count), c.label);

    // Through the tray and the badge: a fresh pair starts at 0, so only non-zero counts show.
    FakeTrayItem item;
    Queue main;
    Tray tray({.item = &item, .post = main.Post()});
    main.RunAll();
    FakeDock dock;
    DockBadge badge(&dock, nullptr);
    tray.SetUnread(c.count);
    badge.Set(c.count);
    main.RunAll();
    EXPECT_EQ(item.labels.back(), c.label);
    if (c.label.empty()) {
      EXPECT_TRUE(dock.labels.empty());
      EXPECT_EQ(item.icons.size(), 1u);  // the first, plain picture only
    } else {
      EXPECT_EQ(dock.labels, std::vector<std::string>{c.label});
      EXPECT_EQ(item.icons.size(), 2u);
    }
  }
}

TEST(Counts, RepeatedCountActsOnceAndTheLatestCountIsDrawn) {
  FakeTrayItem item;
  Queue main;
  Tray tray({.item = &item, .post = main.Post()});
  main.RunAll();
  FakeDock dock;
  DockBadge badge(&dock, nullptr);

  tray.SetUnread(5);
  tray.SetUnread(5);
  badge.Set(5);
  badge.Set(5);
  main.RunAll();
  EXPECT_EQ(item.icons.size(), 2u);
  EXPECT_EQ(dock.labels.size(), 1u);

  // Reports that pile up before the main thread applies them: the latest one wins, once, and a
  // report back to the drawn count afterwards leaves the drawing alone.
  tray.SetUnread(7);
  tray.SetUnread(3);
  tray.SetUnread(120);
  EXPECT_EQ(main.work.size(), 1u);
  main.RunAll();
  EXPECT_EQ(item.icons.size(), 3u);
  EXPECT_EQ(item.labels.back(), "99+");
  tray.SetUnread(4);
  tray.SetUnread(120);
  main.RunAll();
  EXPECT_EQ(item.icons.size(), 3u);
}

TEST(Counts, FailedDockSignalIsRetriedByTheSameCount) {
  FakeDock dock;
  std::vector<std::string> log;
  DockBadge badge(&dock, [&](const std::string& line) { log.push_back(line); });
  dock.fail_next = true;
  badge.Set(7);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0], "dock: badge 7: test: refused");
  badge.Set(7);
  badge.Set(7);
  EXPECT_EQ(dock.labels, (std::vector<std::string>{"7", "7"}));
  badge.Set(0);
  EXPECT_EQ(dock.labels.back(), "");
}

TEST(Tray, AgentLines) {
  struct Case {
    const char* name;
    Json state;
    std::string line;
  } cases[] = {
      {"not configured", Json{{"configured", false}, {"running", true}}, ""},
      {"answering", Json{{"configured", true}, {"running", true}, {"connected", true}},
       "Agent: answering"},
      {"connecting", Json{{"configured", true}, {"running", true}}, "Agent: connecting…"},
      {"stopped by an error",
       Json{{"configured", true}, {"settings", {{"enabled", true}}}, {"error", "boom"}},
       "Agent: stopped — open Vostrel to see why"},
      {"disabled with a leftover error",
       Json{{"configured", true}, {"settings", {{"enabled", false}}}, {"error", "boom"}},
       "Agent: off"},
      {"enabled, no error", Json{{"configured", true}, {"settings", {{"enabled", true}}}},
       "Agent: off"},
      {"not an object", Json("x"), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(AgentLine(c.state), c.line);
  }

  // The same line twice is applied once; the entry starts hidden.
  FakeTrayItem item;
  Queue main;
  Tray tray({.item = &item, .post = main.Post()});
  main.RunAll();
  tray.SetAgent(cases[1].state);
  tray.SetAgent(cases[1].state);
  main.RunAll();
  EXPECT_EQ(item.lines, (std::vector<std::string>{"", "Agent: answering"}));
}

TEST(Notifications, ChatNotificationIdsAndData) {
  struct Case {
    const char* name;
    Notification in;
    std::string id;
  } cases[] = {
      {"with a message", {"T", "S", "B", "ch", "acc", "m1"}, "m1"},
      {"without a message", {"T", "", "B", "ch", "", ""}, "ch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NotificationOptions o = ChatNotification(c.in);
    EXPECT_EQ(o.id, c.id);
    EXPECT_EQ(o.thread_id, c.in.ChannelID);
    EXPECT_EQ(o.category_id, "");
    EXPECT_EQ(o.data, (Json{{"channelId", c.in.ChannelID}, {"accountId", c.in.AccountID}}));
  }
}

TEST(Notifications, PermissionAndStateLines) {
  struct Case {
    const char* name;
    bool with_notifier;
    Result<bool> authorization;
    bool granted;
    std::vector<std::string> log;  // after RequestNotificationPermission, LogNotificationState
  } cases[] = {
      {"none", false, true, false, {"notify: unavailable in this build"}},
      {"granted", true, true, true, {"notify: allowed=true"}},
      {"declined",
       true,
       false,
       false,
       {"notify: authorization: not granted", "notify: allowed=false"}},
      {"failed",
       true,
       ErrRefused,
       false,
       {"notify: authorization: test: refused (turned off in System Settings → Notifications?)",
        "notify: check authorization: test: refused"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.notifier.authorization = c.authorization;
    Attention a(f.Config(c.with_notifier));
    EXPECT_EQ(a.NotificationsAvailable(), c.with_notifier);
    EXPECT_EQ(a.RequestNotificationPermission(), c.granted);
    a.LogNotificationState();
    EXPECT_EQ(f.log, c.log);
  }
}

TEST(Notifications, ClickRouting) {
  struct Case {
    const char* name;
    NotificationAnswer answer;
    std::vector<std::string> presented;
    std::vector<std::pair<std::string, Json>> emitted;
    std::vector<std::string> decided;
    std::vector<std::string> log;
  } cases[] = {
      {"chat message",
       {.id = "m1", .data = {{"channelId", "c1"}, {"accountId", "a1"}}, .activation_token = "tok"},
       {"tok"},
       {{"chat:open", Json{{"channelId", "c1"}, {"accountId", "a1"}}}},
       {},
       {}},
      {"empty channel only shows the window",
       {.id = "c", .data = {{"channelId", ""}}},
       {""},
       {},
       {},
       {}},
      {"account not text counts as empty",
       {.id = "c", .data = {{"channelId", "c2"}, {"accountId", 3}}},
       {""},
       {{"chat:open", Json{{"channelId", "c2"}, {"accountId", ""}}}},
       {},
       {}},
      {"answer with an error",
       {.id = "x", .error = ErrRefused},
       {},
       {},
       {},
       {"notify: response: test: refused"}},
      {"agent allow",
       {.id = "agent-p1", .action = "allow", .data = {{"agentPermission", "p1"}}},
       {},
       {},
       {"Decide p1 allow"},
       {}},
      {"agent deny",
       {.id = "agent-p1", .action = "deny", .data = {{"agentPermission", "p1"}}},
       {},
       {},
       {"Decide p1 deny"},
       {}},
      {"agent body click",
       {.id = "agent-p1", .data = {{"agentPermission", "p1"}}, .activation_token = "t2"},
       {"t2"},
       {{"agent:open", Json("p1")}},
       {},
       {}},
      {"empty agent id is a chat answer",
       {.id = "x", .action = "deny", .data = {{"agentPermission", ""}, {"channelId", "c3"}}},
       {""},
       {{"chat:open", Json{{"channelId", "c3"}, {"accountId", ""}}}},
       {},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    Attention a(f.Config());
    a.OnNotificationClicked(c.answer);
    EXPECT_EQ(f.presented, c.presented);
    EXPECT_EQ(f.emitted, c.emitted);
    EXPECT_EQ(f.manager.calls, c.decided);
    EXPECT_EQ(f.log, c.log);
  }
}

TEST(Notifications, NotifyFailureIsOnlyLogged) {
  Fixture f;
  f.notifier.send_answer = ErrRefused;
  Attention a(f.Config());
  a.Notify({.Title = "T", .Body = "B", .ChannelID = "c"});
  EXPECT_EQ(f.log, std::vector<std::string>{"notify: send: test: refused"});
}

TEST(Agent, PermissionBodies) {
  struct Case {
    const char* name;
    AgentPermission p;
    std::string body;
  } cases[] = {
      {"with preview", {.ID = "p1", .Tool = "Bash", .Preview = "ls -la"}, "Bash: ls -la"},
      {"without preview", {.ID = "p2", .Tool = "Read"}, "Read"},
      {"long preview is cut",
       {.ID = "p3", .Tool = "Write", .Preview = std::string(1000, 'x')},
       "Write: " + std::string(kPreviewBytes - 3, 'x') + "…"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    Attention a(f.Config());
    a.OnAgentPermission(c.p);
    ASSERT_EQ(f.notifier.sent.size(), 1u);
    const NotificationOptions& o = f.notifier.sent[0];
    EXPECT_EQ(o.id, "agent-" + c.p.ID);
    EXPECT_EQ(o.title, "Your agent is asking permission");
    EXPECT_EQ(o.body, c.body);
    EXPECT_EQ(o.category_id, "vostrel.agent-permission");
    EXPECT_EQ(o.data, (Json{{"agentPermission", c.p.ID}}));
  }
}

TEST(Agent, CutPreviewKeepsWholeCharacters) {
  // "é" is two bytes: a cut may not split it.
  std::string text;
  for (int i = 0; i < 10; ++i) text += "é";
  std::string cut = CutPreview(text, 8);  // room for 5 bytes and "…": two whole characters
  EXPECT_EQ(cut, "éé…");
  EXPECT_EQ(CutPreview("short", 8), "short");
}

TEST(Agent, TwoPermissionsAtOnceRegisterTheCategoryOnce) {
  Fixture f;
  Attention a(f.Config());
  std::thread t1([&] { a.OnAgentPermission({.ID = "p1", .Tool = "Bash"}); });
  std::thread t2([&] { a.OnAgentPermission({.ID = "p2", .Tool = "Bash"}); });
  t1.join();
  t2.join();
  ASSERT_EQ(f.notifier.categories.size(), 1u);
  const NotificationCategory& c = f.notifier.categories[0];
  EXPECT_EQ(c.id, "vostrel.agent-permission");
  ASSERT_EQ(c.actions.size(), 2u);
  EXPECT_EQ(c.actions[0].id, "allow");
  EXPECT_EQ(c.actions[0].title, "Allow");
  EXPECT_FALSE(c.actions[0].destructive);
  EXPECT_EQ(c.actions[1].id, "deny");
  EXPECT_EQ(c.actions[1].title, "Deny");
  EXPECT_TRUE(c.actions[1].destructive);
  std::vector<std::string> ids;
  for (const auto& o : f.notifier.sent) ids.push_back(o.id);
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"agent-p1", "agent-p2"}));
}

TEST(Agent, FailedRegistrationIsNotRetriedAndStillPosts) {
  Fixture f;
  f.notifier.register_answer = ErrRefused;
  Attention a(f.Config());
  a.OnAgentPermission({.ID = "p1", .Tool = "Bash"});
  a.OnAgentPermission({.ID = "p2", .Tool = "Bash"});
  EXPECT_EQ(f.notifier.categories.size(), 1u);
  EXPECT_EQ(f.notifier.sent.size(), 2u);
  EXPECT_EQ(f.log, std::vector<std::string>{"notify: register agent category: test: refused"});
}

TEST(Agent, ChangeGoesToTheTrayAndTheFrontEnd) {
  Fixture f;
  FakeTrayItem item;
  Queue main;
  Tray tray({.item = &item, .post = main.Post()});
  AttentionConfig config = f.Config();
  config.tray = &tray;
  Attention a(config);
  Json state{{"configured", true}, {"running", true}};
  a.OnAgentChange(state);
  main.RunAll();
  EXPECT_EQ(item.lines.back(), "Agent: connecting…");
  ASSERT_EQ(f.emitted.size(), 1u);
  EXPECT_EQ(f.emitted[0].first, "agent:state");
  EXPECT_EQ(f.emitted[0].second, state);
}

TEST(Agent, CallsWithAndWithoutAManager) {
  using Call = std::function<Result<Json>(Attention&)>;
  Context ctx = Context::Background();
  struct Case {
    const char* name;
    Call call;
    std::string with;      // the Manager call made
    bool refused_without;  // without a Manager: the not-available sentence, else the empty State
  } cases[] = {
      {"SetUpLocalAgent",
       [&](Attention& a) {
         return a.SetUpLocalAgent(ctx, Secret(std::vector<uint8_t>{'k'}), "/w", {"o@x"});
       },
       "Setup k /w", true},
      {"SetLocalAgentVoiceKey",
       [&](Attention& a) { return a.SetLocalAgentVoiceKey(ctx, Secret()); }, "SetVoiceKey", true},
      {"SetLocalAgentEnabled", [&](Attention& a) { return a.SetLocalAgentEnabled(ctx, true); },
       "SetEnabled true", false},
      {"UpdateLocalAgent", [&](Attention& a) { return a.UpdateLocalAgent(ctx, Json::object()); },
       "Update", false},
      {"RemoveLocalAgent", [&](Attention& a) { return a.RemoveLocalAgent(ctx); }, "Remove", false},
      {"AnswerAgentPermission",
       [&](Attention& a) { return a.AnswerAgentPermission(ctx, "p1", false); }, "Decide p1 deny",
       false},
      {"LocalAgent", [&](Attention& a) -> Result<Json> { return a.LocalAgent(ctx); }, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      Fixture f;
      Attention without(f.Config(true, false));
      auto r = c.call(without);
      if (c.refused_without) {
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().Text(), kNoAgentSentence);
      } else {
        ASSERT_TRUE(r);
        EXPECT_EQ(*r, EmptyAgentState());
        EXPECT_EQ((*r)["pending"], Json::array());
      }
    }
    {
      Fixture f;
      Attention with(f.Config());
      auto r = c.call(with);
      ASSERT_TRUE(r);
      EXPECT_EQ(*r, (Json{{"configured", true}}));
      if (!c.with.empty()) {
        EXPECT_EQ(f.manager.calls, std::vector<std::string>{c.with});
      }
      // The Manager's own sentence comes through as it is.
      f.manager.reply.error = uierr::New("That request has already been answered or has expired.");
      auto refused = c.call(with);
      if (!c.with.empty()) {
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().Text(), "That request has already been answered or has expired.");
      }
    }
  }
}

TEST(Agent, FolderChooserOpensInTheHomeFolderForOneFolder) {
  Fixture f;
  webshell::ScriptedFileDialog dialog;
  AttentionConfig config = f.Config();
  config.folders = &dialog;
  Attention attention(std::move(config));
  Context ctx = Context::Background();

  dialog.SetNext(std::vector<std::string>{"/home/ada/work"});
  auto chosen = attention.ChooseAgentFolder(ctx);
  ASSERT_TRUE(chosen);
  EXPECT_EQ(*chosen, "/home/ada/work");
  auto options = dialog.LastOptions();
  ASSERT_TRUE(options);
  EXPECT_EQ(options->title, "Choose the folder the agent works in");
  EXPECT_FALSE(options->multiple);
  EXPECT_TRUE(options->folders);
  EXPECT_TRUE(options->create_folders);
  EXPECT_FALSE(options->resolve_aliases);
  EXPECT_EQ(options->start_folder, HomeFolder());
  EXPECT_FALSE(options->start_folder.empty());

  // Cancelled: an empty path, no error.
  auto cancelled = attention.ChooseAgentFolder(ctx);
  ASSERT_TRUE(cancelled);
  EXPECT_EQ(*cancelled, "");

  // The dialog's own failure goes through the user-facing errors.
  dialog.SetNext(Error("webshell: no window for the file dialog"));
  auto failed = attention.ChooseAgentFolder(ctx);
  ASSERT_FALSE(failed);
  ASSERT_NE(uierr::Find(failed.error()), nullptr) << failed.error().Text();
  EXPECT_EQ(failed.error().Text().find("webshell"), std::string::npos) << failed.error().Text();
}

TEST(Agent, CloseRule) {
  struct Case {
    const char* name;
    bool agent;
    bool enabled;
    bool hide;
  } cases[] = {
      {"no agent", false, true, false},
      {"enabled", true, true, true},
      {"disabled", true, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.manager.enabled = c.enabled;
    // An enabled agent stopped by an error still reads as enabled: its saved settings decide.
    f.manager.reply.error = ErrRefused;
    Attention a(f.Config(true, c.agent));
    EXPECT_EQ(a.HideInsteadOfClose(), c.hide);
  }
}

}  // namespace
}  // namespace vostrel::desktop

namespace vostrel::desktop {
namespace {

TEST(Menu, NoteFor) {
  struct Case {
    const char* name;
    std::optional<Error> error;
    std::string status;
    std::string kind, version, message;
  } cases[] = {
      {"error", Error("updater: manifest: 404"), "idle", "error", "", "updater: manifest: 404"},
      {"available", std::nullopt, "available", "found", "", ""},
      {"installing", std::nullopt, "installing", "found", "", ""},
      {"idle", std::nullopt, "idle", "current", "1.4.2", ""},
      {"after a failed install", std::nullopt, "error", "current", "1.4.2", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    updater::UpdateState state{.supported = true, .current = "1.4.2", .status = c.status};
    updater::UpdateNote n = NoteFor(c.error, state);
    EXPECT_EQ(n.kind, c.kind);
    EXPECT_EQ(n.version, c.version);
    EXPECT_EQ(n.message, c.message);
  }
}

}  // namespace
}  // namespace vostrel::desktop
