/*
 * Tests the service by calling it under its dispatcher names, the way the front end does, and
 * checks three things: what comes back, what reaches the core or the Source behind it, and what
 * lands in the debug log. Three fixtures each build a fresh dispatcher and service: one without a
 * core over the sample Source, one with a fake core and a Source the test can publish through, and
 * one whose core and Source both record their calls. Each fixture closes its dispatcher in
 * TearDown, while the service that the bound calls use still exists. The debug log is shared by
 * the whole process, so tests search it for a text and do not compare it whole.
 */
#include "desktop/chatservice.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/clock.h"
#include "base/testing/temp_dir.h"
#include "desktop/attention.h"
#include "desktop/files.h"
#include "desktop/internal/shell/json.h"
#include "desktop/internal/shell/sample.h"
#include "desktop/internal/uierr/uierr.h"

namespace vostrel::desktop {
namespace {

namespace fs = std::filesystem;

// The process's debug log goes to a folder of this test's own, set before the first line.
const std::string kConfigDir = [] {
  // mkdtemp replaces the X characters in place, so the template has to be a writable array and not
  // a string literal. The lambda runs while the namespace-scope constant is initialised, which
  // puts the environment variable in place before a test body starts.
  char tmpl[] = "/tmp/vostrel-chatservice-XXXXXX";
  std::string dir = mkdtemp(tmpl);
  // DebugLog reads from this same subfolder, so the two paths have to change together.
  fs::create_directories(dir + "/chat");
  setenv("XDG_CONFIG_HOME", dir.c_str(), 1);
  return dir;
}();

// Reads the file afresh on each call, so a test sees lines written since its last look. The folder
// belongs to the process and not to a test, so text from earlier tests can be in the result too. A
// file that cannot be opened gives an empty string.
std::string DebugLog() {
  std::ifstream in(kConfigDir + "/chat/debug.log");
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Parses without exceptions: the last argument turns them off, so bad or absent text gives a
// discarded value for which is_object() is false. The caller has to check that before it indexes
// the result. VOSTREL_SOURCE_DIR has to come from the build as a string.
Json ReadMethods() {
  std::ifstream in(std::string(VOSTREL_SOURCE_DIR) + "/desktop/frontend/src/source/methods.json");
  std::stringstream ss;
  ss << in.rdbuf();
  return Json::parse(ss.str(), nullptr, false);
}

// A live core that answers each call with what the test set, and records the calls.
class FakeCore : public Core {
 public:
  // Fixed, and not added to calls, so a test can tell a State request from one that went through
  // Call.
  Json State() override { return Json{{"stage", "locked"}, {"preview", false}}; }
  std::string ZavClientID() override { return client_id; }
  // Gives the same answer whatever the method, so a test sets answer before each call whose result
  // matters. The record is made first, which means a call that is set to fail is still counted.
  Result<Json> Call(const Context&, std::string_view method, const Json& args) override {
    std::lock_guard l(mu);
    calls.push_back({std::string(method), args});
    return answer;
  }
  Result<> Close() override {
    ++closed;
    return close_answer;
  }

  std::mutex mu;
  std::vector<std::pair<std::string, Json>> calls;  // guarded by mu
  // Holds either a value or an Error, so assigning an Error here makes each later Call fail with
  // it until the test assigns something else.
  Result<Json> answer = Json{{"ok", true}};
  Result<> close_answer{};
  std::string client_id = "zav_0123456789abcdef0123456789abcdef";
  // A count and not a flag, so that a second Close would show up in the shutdown tests.
  int closed = 0;
};

// A Source whose subscriptions the test drives; its calls are not used here.
class PublishingSource : public shell::Source {
 public:
  Result<shell::File> Attachment(const Context&, std::string_view, std::string_view) override {
    return shell::File{};
  }
  Result<> DeleteMessage(const Context&, std::string_view, std::string_view) override { return {}; }
  Result<shell::Message> ForwardMessage(const Context&, std::string_view, std::string_view,
                                        std::string_view) override {
    return shell::Message{};
  }
  Result<std::vector<shell::Message>> History(const Context&, std::string_view, std::string_view,
                                              int64_t) override {
    return std::vector<shell::Message>{};
  }
  Result<> LogCall(const Context&, std::string_view, const shell::CallRecord&) override {
    return {};
  }
  Result<> React(const Context&, std::string_view, std::string_view, std::string_view,
                 bool) override {
    return {};
  }
  Result<std::string> Screen(const Context&, std::string_view, std::string_view) override {
    return Error("screen: no peer");
  }
  Result<shell::Message> Send(const Context&, std::string_view, std::string_view,
                              const std::vector<shell::OutgoingFile>&,
                              const shell::SendOptions&) override {
    return shell::Message{};
  }
  Result<shell::Channel> SetMuted(const Context&, std::string_view, bool) override {
    return shell::Channel{};
  }
  Result<shell::Snapshot> Snapshot(const Context&) override { return shell::Snapshot{}; }
  // Keeps the callback in a public member, where the test fires it by hand to play an incoming
  // message. The returned function captures this object, so the Source has to outlive whoever
  // holds the cancel function; the fixture declares src_ before service_ for that order.
  shell::CancelFunc Subscribe(std::function<void(const shell::Message&)> fn) override {
    on_message = std::move(fn);
    return [this] {
      // Counting separates one cancellation from none or two, which an empty callback alone could
      // not show.
      ++cancelled_messages;
      on_message = nullptr;
    };
  }
  shell::CancelFunc SubscribeHuddles(std::function<void(const shell::HuddleUpdate&)> fn) override {
    on_huddle = std::move(fn);
    // An emptied std::function tests as false, which is how the shutdown check sees that this
    // subscription was ended.
    return [this] { on_huddle = nullptr; };
  }
  shell::CancelFunc SubscribePresence(
      std::function<void(const shell::PresenceUpdate&)> fn) override {
    on_presence = std::move(fn);
    return [this] { on_presence = nullptr; };
  }

  std::function<void(const shell::Message&)> on_message;
  std::function<void(const shell::HuddleUpdate&)> on_huddle;
  std::function<void(const shell::PresenceUpdate&)> on_presence;
  int cancelled_messages = 0;
};

// Preview mode: the config leaves app null. Members are destroyed in reverse order of declaration,
// so the service goes first, then the sample and the dispatcher it points to, and last the clock
// the sample was given. Keep that order when adding members.
class PreviewService : public ::testing::Test {
 protected:
  void SetUp() override {
    sample_ = shell::Sample(&clock_);
    auto s = ChatService::New({.dispatcher = dispatcher_.get(),
                               .src = sample_.get(),
                               .admin_url = "https://admin.example.test"});
    // A fatal failure here returns before the empty result is dereferenced, and the test framework
    // then skips the test body, so no test runs with a null service_.
    ASSERT_TRUE(s.has_value()) << s.error();
    service_ = std::move(*s);
  }
  void TearDown() override { dispatcher_->Close(); }

  // Takes the arguments as one JSON list in positional order. A call without arguments passes
  // Json::array(), because empty braces would make a JSON null and not an empty list.
  Result<Json> Call(std::string_view method, Json args) {
    return dispatcher_->Call(Context::Background(), "ChatService." + std::string(method), args);
  }

  FakeClock clock_;
  std::unique_ptr<webshell::Dispatcher> dispatcher_ = webshell::Dispatcher::New();
  std::unique_ptr<shell::Source> sample_;
  std::unique_ptr<ChatService> service_;
};

// Compares in one direction: a name the front end lists has to be bound, while a bound name that
// the list lacks is not reported here.
TEST_F(PreviewService, BindsEveryCallTheFrontEndNames) {
  Json methods = ReadMethods();
  ASSERT_TRUE(methods.is_object()) << "methods.json does not parse";
  ASSERT_EQ(methods["service"], "ChatService");
  std::vector<std::string> named;
  for (const auto& [key, name] : methods["operations"].items()) named.push_back(name);
  for (const auto& [key, name] : methods["backups"].items()) named.push_back(name);
  for (const auto& name : methods["direct"]["ChatService"]) named.push_back(name);
  // Guards the loop below against passing on nothing. Indexing an absent section of the JSON
  // object yields null, which iterates zero times, so a renamed section would otherwise just
  // shorten the list.
  ASSERT_GT(named.size(), 60u);
  auto bound = dispatcher_->Names();
  for (const auto& name : named) {
    // A non-fatal check, so one run reports every unbound name and not just the first.
    EXPECT_TRUE(std::find(bound.begin(), bound.end(), "ChatService." + name) != bound.end())
        << name << " is not bound";
  }
  // The calls nobody on the page makes are bound as well.
  for (std::string name : {"RequestFullHistorySync", "ServeOwnHistorySyncRequests"}) {
    EXPECT_TRUE(std::find(bound.begin(), bound.end(), "ChatService." + name) != bound.end())
        << name;
  }
  // The life-cycle hooks are not calls.
  for (std::string name : {"ServiceName", "ServiceStartup", "ServiceShutdown"}) {
    EXPECT_TRUE(std::find(bound.begin(), bound.end(), "ChatService." + name) == bound.end())
        << name;
  }
}

// Every bound call in preview mode: the answer, or the sentence it fails with.
TEST_F(PreviewService, EveryCallInPreview) {
  const std::string preview(kPreviewSentence);
  const std::string no_agent(kNoAgentSentence);
  const std::string no_dialog(kNoDialogSentence);
  // A row with an error expects failure with exactly that sentence. A row with want expects that
  // answer. A row with neither, such as Screen, only makes the call and leaves the result
  // unchecked.
  struct Case {
    std::string method;
    Json args;
    // nullptr in a row is a present value, the JSON null of a call without a result, and it is
    // compared. Only std::nullopt means there is no answer to compare.
    std::optional<Json> want;  // the exact answer, when it is checked whole
    std::string error;         // the sentence, when the call fails
  };
  const Json state = PreviewState();
  const Json agent = EmptyAgentState();
  const Case cases[] = {
      // The user-interface calls.
      {"State", Json::array(), state, ""},
      {"ZavEnabled", Json::array(), false, ""},
      {"AdminURL", Json::array(), "", ""},
      {"Present", Json::array(), nullptr, ""},
      {"SetUnread", {3}, nullptr, ""},
      {"Debug", {"hello"}, nullptr, ""},
      {"NotificationsAvailable", Json::array(), false, ""},
      {"RequestNotificationPermission", Json::array(), false, ""},
      {"Notify", {Json{{"title", "t"}}}, nullptr, ""},
      // Sign-in succeeds without doing anything; the account list refuses.
      {"Unlock", {"any passphrase"}, state, ""},
      {"StartSignIn", {"https://chat.example.test", "a@example.test"}, state, ""},
      {"CompleteSignIn", {"123456"}, state, ""},
      {"SignInWithZav", {"https://chat.example.test"}, state, ""},
      {"CancelSignIn", Json::array(), state, ""},
      {"SignOut", Json::array(), state, ""},
      {"AddAccount", Json::array(), std::nullopt, preview},
      {"SwitchAccount", {"a1"}, std::nullopt, preview},
      {"RemoveAccount", {"a1"}, std::nullopt, preview},
      {"RenameAccount", {"a1", "Work"}, std::nullopt, preview},
      // Calls that need the live core.
      {"CreateChannel", {"w-1", "x", "", false, Json::array({"u-2"}), ""}, std::nullopt, preview},
      {"CreateDM", {"w-1", "u-2"}, std::nullopt, preview},
      {"CreateCustomer", {"w-1", "Acme"}, std::nullopt, preview},
      {"BrowseChannels", {"w-1"}, std::nullopt, preview},
      {"DeleteChannel", {"c-eng"}, std::nullopt, preview},
      {"JoinChannel", {"c-eng"}, std::nullopt, preview},
      {"AcceptInvite", {"tok"}, std::nullopt, preview},
      {"JoinByLink", {"https://x/join"}, std::nullopt, preview},
      {"PreviewJoinLink", {"https://x/join"}, std::nullopt, preview},
      {"Members", {"w-1"}, std::nullopt, preview},
      {"ChannelMembers", {"c-eng"}, std::nullopt, preview},
      {"Huddle", {"c-eng"}, std::nullopt, preview},
      {"InviteToHuddle", {"c-eng", "u-2"}, std::nullopt, preview},
      {"OpenDeviceLink", Json::array(), std::nullopt, preview},
      {"PendingDeviceLink", {"id", "secret"}, std::nullopt, preview},
      {"ApproveDeviceLink", {"id", "secret", "laptop"}, std::nullopt, preview},
      {"RejectDeviceLink", {"id", "secret"}, std::nullopt, preview},
      {"StartLinkSignIn", {"https://chat.example.test"}, std::nullopt, preview},
      {"CompleteLinkSignIn", Json::array(), std::nullopt, preview},
      {"CancelLinkSignIn", Json::array(), std::nullopt, preview},
      {"RequestHistorySync", {"c-eng"}, std::nullopt, preview},
      {"OfferHistorySync", {"c-eng", "r"}, std::nullopt, preview},
      {"DeclineHistorySync", {"c-eng", "r"}, std::nullopt, preview},
      {"AcceptHistorySync", {"c-eng", "r"}, std::nullopt, preview},
      {"RequestFullHistorySync", Json::array(), std::nullopt, preview},
      {"ServeOwnHistorySyncRequests", Json::array(), std::nullopt, preview},
      {"BackupOverview", {"w-1"}, std::nullopt, preview},
      {"EnableBackups", {"w-1", 30, true}, std::nullopt, preview},
      {"SetBackupSettings", {"w-1", 30, false}, std::nullopt, preview},
      {"RequestBackupKey", {"w-1"}, std::nullopt, preview},
      {"ApproveBackupKey", {"w-1", "r", true}, std::nullopt, preview},
      {"AdoptBackupRecoveryCode", {"w-1", "code"}, std::nullopt, preview},
      {"RotateBackupKey", {"w-1"}, std::nullopt, preview},
      {"RequestHistoryRestore", {"w-1"}, std::nullopt, preview},
      {"AnswerHistoryRestore", {"w-1", "r", true}, std::nullopt, preview},
      {"HoldBackup", {"w-1", "u-2", true, "audit"}, std::nullopt, preview},
      {"ExportMemberBackup", {"w-1", "u-2"}, std::nullopt, preview},
      // The local agent is absent.
      {"LocalAgent", Json::array(), agent, ""},
      {"SetUpLocalAgent", {"cred", "/w", Json::array({"a@example.test"})}, std::nullopt, no_agent},
      {"SetLocalAgentVoiceKey", {"key"}, std::nullopt, no_agent},
      {"SetLocalAgentEnabled", {true}, agent, ""},
      {"UpdateLocalAgent", {Json{{"enabled", true}}}, agent, ""},
      {"RemoveLocalAgent", Json::array(), agent, ""},
      {"AnswerAgentPermission", {"p1", true}, agent, ""},
      // The dialogs.
      {"PickFiles", Json::array(), std::nullopt, no_dialog},
      {"ChooseAgentFolder", Json::array(), std::nullopt, no_dialog},
      // The Source's calls reach the preview sample (checked further below).
      {"Screen", {"c-eng", "watch"}, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    auto r = Call(c.method, c.args);
    if (!c.error.empty()) {
      ASSERT_FALSE(r.has_value()) << r->dump();
      EXPECT_EQ(r.error().Text(), c.error);
      // Matching text alone could come from a plain error; this also requires that the error
      // carries a user-facing sentence that uierr can find.
      ASSERT_NE(uierr::Find(r.error()), nullptr);
      // A failed result holds no value, so the comparison with want below must not run for it.
      continue;
    }
    if (c.want) {
      ASSERT_TRUE(r.has_value()) << r.error();
      EXPECT_EQ(*r, *c.want);
    }
  }
}

// One message is followed through the sample: it is sent, then reacted to, forwarded and finally
// deleted, so the order of the calls matters.
TEST_F(PreviewService, SourceCallsReachTheSample) {
  auto snap = Call("Snapshot", Json::array());
  ASSERT_TRUE(snap.has_value()) << snap.error();
  EXPECT_TRUE(snap->is_object());
  EXPECT_EQ(snap->dump().find("c-eng") != std::string::npos, true);

  auto history = Call("History", {"c-eng", "", 50});
  ASSERT_TRUE(history.has_value()) << history.error();
  ASSERT_TRUE(history->is_array());
  // back() on an empty list is undefined, so the test has to stop here if the sample returns no
  // history.
  ASSERT_FALSE(history->empty());
  std::string client_id = history->back().value("clientId", "");

  auto sent = Call("Send", {"c-eng", "hello there", Json::array(), Json::object()});
  ASSERT_TRUE(sent.has_value()) << sent.error();
  EXPECT_EQ((*sent)["body"], "hello there");
  // The sample is new for each test, so this is the first message sent through it. Another Send
  // placed earlier in this test would change the expected id.
  EXPECT_EQ((*sent)["id"], "local-1");
  // The following calls name the message by its clientId and not by its id, which is why an empty
  // one ends the test here.
  std::string sent_client = sent->value("clientId", "");
  ASSERT_FALSE(sent_client.empty());

  auto reacted = Call("React", {"c-eng", sent_client, "👍", true});
  EXPECT_TRUE(reacted.has_value()) << reacted.error();
  auto forwarded = Call("ForwardMessage", {"c-eng", sent_client, "c-general"});
  ASSERT_TRUE(forwarded.has_value()) << forwarded.error();
  EXPECT_EQ((*forwarded)["channelId"], "c-general");
  auto muted = Call("SetMuted", {"c-eng", true});
  ASSERT_TRUE(muted.has_value()) << muted.error();
  EXPECT_EQ((*muted)["muted"], true);
  auto logged = Call("LogCall", {"c-eng", Json{{"durationSeconds", 5}}});
  EXPECT_TRUE(logged.has_value()) << logged.error();
  // Comes last among the calls on this message, since the reaction and the forward need it to
  // exist.
  auto deleted = Call("DeleteMessage", {"c-eng", sent_client});
  EXPECT_TRUE(deleted.has_value()) << deleted.error();

  // The sample's own refusals come out as sentences.
  auto screen = Call("Screen", {"c-eng", "watch"});
  ASSERT_FALSE(screen.has_value());
  EXPECT_NE(uierr::Find(screen.error()), nullptr);
  auto attachment = Call("Attachment", {"m-1", "no-such"});
  ASSERT_FALSE(attachment.has_value());
  EXPECT_NE(uierr::Find(attachment.error()), nullptr);
}

TEST_F(PreviewService, WrongArgumentCountsAndTypesAreRefused) {
  struct Case {
    std::string method;
    Json args;
  };
  // The rows cover too many and too few arguments, an argument value that is no list at all (an
  // object, a bare string), wrong scalar types, and errors inside nested values, such as file data
  // that is not base64 or a numeric quoteMessageId. For an integer parameter, 1.5, 1e12 and the
  // string "3" are all refused.
  const Case cases[] = {
      {"State", {1}},
      {"Unlock", Json::array()},
      {"Unlock", {"a", "b"}},
      {"Unlock", {42}},
      {"Unlock", Json::object()},
      {"Unlock", "passphrase"},
      {"StartSignIn", {"https://x", nullptr}},
      {"SetUnread", {"3"}},
      {"SetUnread", {1.5}},
      {"History", {"c-eng", "", "50"}},
      {"Send", {"c-eng", "hi", "not a list", Json::object()}},
      {"Send", {"c-eng", "hi", Json::array({Json{{"data", "***not base64"}}}), Json::object()}},
      {"Send", {"c-eng", "hi", Json::array(), Json{{"quoteMessageId", 7}}}},
      {"Send", {"c-eng", "hi", Json::array(), "options"}},
      {"React", {"c-eng", "id", "x", "yes"}},
      {"CreateChannel", {"w-1", "x", "", false, Json::array({1, 2}), ""}},
      {"CreateChannel", {"w-1", "x", "", false, "u-2", ""}},
      {"EnableBackups", {"w-1", 1e12, true}},
      {"Notify", {"not an object"}},
      {"SetLocalAgentEnabled", {"true"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.args.dump());
    auto r = Call(c.method, c.args);
    ASSERT_FALSE(r.has_value());
    // Checks the kind of error and not just that there is one. In preview mode a call such as
    // CreateChannel fails even with good arguments, so only this shows that the arguments are
    // checked before the preview sentence is given.
    EXPECT_TRUE(Is(r.error(), webshell::ErrBadArguments)) << r.error();
  }
}

TEST(ChatServiceNew, RefusesATakenNameAndMissingParts) {
  auto dispatcher = webshell::Dispatcher::New();
  auto sample = shell::Sample();
  // Takes the name before the service can. The binding itself is asserted, because if it failed
  // the name would be free and the refusal below would be about something else.
  ASSERT_TRUE(dispatcher
                  ->Bind<>("ChatService.State",
                           [](const Context&) -> Result<Json> { return Json(nullptr); })
                  .has_value());
  auto taken = ChatService::New({.dispatcher = dispatcher.get(), .src = sample.get()});
  ASSERT_FALSE(taken.has_value());
  EXPECT_TRUE(Is(taken.error(), webshell::ErrDuplicateCall)) << taken.error();
  EXPECT_FALSE(ChatService::New({.dispatcher = dispatcher.get()}).has_value());
  // With no dispatcher there is nothing to bind on; New has to answer with an error and not follow
  // the null pointer.
  EXPECT_FALSE(ChatService::New({.src = sample.get()}).has_value());
  dispatcher->Close();
}

// Covers two edge cases at once: there are no subscriptions to end and no core to close, and the
// second call finds the work already done. Both still have to report success.
TEST_F(PreviewService, ShutdownWithoutStartupAndTwice) {
  EXPECT_TRUE(service_->ServiceShutdown().has_value());
  EXPECT_TRUE(service_->ServiceShutdown().has_value());
}

TEST_F(PreviewService, PresentShowsTheWindowOnceAttached) {
  ASSERT_TRUE(Call("Present", Json::array()).has_value());  // nothing attached: nothing happens
  // Declared after the first Present call, so a request that was kept and replayed on attaching
  // would raise the count to 2. The expected 1 shows that the early call is dropped.
  int shown = 0;
  service_->AttachWindow([&] { ++shown; });
  ASSERT_TRUE(Call("Present", Json::array()).has_value());
  EXPECT_EQ(shown, 1);
}

TEST_F(PreviewService, DebugWritesTheUiLine) {
  ASSERT_TRUE(Call("Debug", {"workspace: opened c-eng"}).has_value());
  // Searches for the text with its "ui: " prefix and its line end, so extra text after the message
  // would fail the test while anything before the prefix is allowed.
  EXPECT_NE(DebugLog().find("ui: workspace: opened c-eng\n"), std::string::npos);
}

// The same set-up with a core present, so calls that need one go through instead of answering with
// the preview sentence. The core and the Source are declared ahead of the service, which holds
// plain pointers to them, and so are destroyed after it.
class LiveService : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = ChatService::New({.dispatcher = dispatcher_.get(),
                               .src = &src_,
                               .app = &core_,
                               .admin_url = "https://admin.example.test"});
    ASSERT_TRUE(s.has_value()) << s.error();
    service_ = std::move(*s);
  }
  void TearDown() override { dispatcher_->Close(); }
  Result<Json> Call(std::string_view method, Json args) {
    return dispatcher_->Call(Context::Background(), "ChatService." + std::string(method), args);
  }

  FakeCore core_;
  PublishingSource src_;
  std::unique_ptr<webshell::Dispatcher> dispatcher_ = webshell::Dispatcher::New();
  std::unique_ptr<ChatService> service_;
};

TEST_F(LiveService, CallsReachTheCoreWithTheirArguments) {
  auto r = Call("CreateChannel", {"w-1", "ops", "t", true, Json::array({"u-2", "u-3"}), "cu-1"});
  ASSERT_TRUE(r.has_value()) << r.error();
  // The extra parentheses are needed: the preprocessor does not treat braces as grouping, so the
  // comma inside them would split the macro's arguments.
  EXPECT_EQ(*r, (Json{{"ok", true}}));
  auto st = Call("State", Json::array());
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ((*st)["stage"], "locked");
  // Taken only after the last call. FakeCore::Call locks the same non-recursive mutex, so making a
  // call while this lock is held could block for good.
  std::lock_guard l(core_.mu);
  // Two calls were made but one is recorded, which shows that State is answered through the core's
  // State method and not through Call.
  ASSERT_EQ(core_.calls.size(), 1u);
  EXPECT_EQ(core_.calls[0].first, "CreateChannel");
  EXPECT_EQ(core_.calls[0].second,
            (Json{"w-1", "ops", "t", true, Json::array({"u-2", "u-3"}), "cu-1"}));
}

// The agent calls depend on the Attention and not on the core. This config has a core but no
// Attention, so the answers equal those of preview mode and the core records nothing.
TEST_F(LiveService, LocalAgentCallsAnswerAsWithoutAnAgent) {
  auto state = Call("LocalAgent", Json::array());
  ASSERT_TRUE(state.has_value()) << state.error();
  EXPECT_EQ(*state, EmptyAgentState());
  // The front end gets an empty list here and not null, so it can iterate over the field without a
  // check.
  EXPECT_EQ((*state)["pending"], Json::array());
  auto setup = Call("SetUpLocalAgent", {"cred", "/w", Json::array()});
  ASSERT_FALSE(setup.has_value());
  EXPECT_EQ(setup.error().Text(), kNoAgentSentence);
  auto enabled = Call("SetLocalAgentEnabled", {true});
  ASSERT_TRUE(enabled.has_value()) << enabled.error();
  EXPECT_EQ(*enabled, EmptyAgentState());
  std::lock_guard l(core_.mu);
  EXPECT_TRUE(core_.calls.empty());
}

TEST_F(LiveService, ZavEnabledAndAdminURLFollowTheClientID) {
  EXPECT_EQ(*Call("ZavEnabled", Json::array()), true);
  EXPECT_EQ(*Call("AdminURL", Json::array()), "https://admin.example.test");
  // Cleared after the service was built, so the change in both answers shows that the client id is
  // read on each call and not kept from start-up. The admin address stays configured, yet the call
  // answers an empty string while single sign-on is off.
  core_.client_id.clear();
  EXPECT_EQ(*Call("ZavEnabled", Json::array()), false);
  EXPECT_EQ(*Call("AdminURL", Json::array()), "");
}

TEST_F(LiveService, FailuresAreShownAsSentencesAndLogged) {
  // Worded like a low-level failure, with a path and a system message, so the test can tell
  // whether such detail leaks into what the user sees.
  const Error cause("store: open /tmp/chat.db: disk I/O error");
  core_.answer = cause;
  const std::string sentence = uierr::classify(cause);

  auto r = Call("CreateChannel", {"w-1", "ops", "", false, Json::array(), ""});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), sentence);
  EXPECT_EQ(r.error().Text().find("disk I/O"), std::string::npos);
  std::string log = DebugLog();
  // The log has to carry both halves, the sentence that was shown and the full cause, so that a
  // report quoting the sentence can be traced back to what went wrong.
  EXPECT_NE(log.find("CreateChannel failed, shown \"" + sentence + "\": " + cause.Text()),
            std::string::npos)
      << log;

  // A sentence the core wrote for people is kept.
  core_.answer = uierr::Wrap("Wrong passphrase. Try again.", cause);
  auto unlock = Call("Unlock", {"secret passphrase"});
  ASSERT_FALSE(unlock.has_value());
  EXPECT_EQ(unlock.error().Text(), "Wrong passphrase. Try again.");
  // The passphrase was an argument of a call that failed, so this checks that the service's
  // failure line names the call without quoting its arguments.
  EXPECT_EQ(DebugLog().find("secret passphrase"), std::string::npos);

  // Device-link and history-sync errors pass as the core gave them.
  core_.answer = cause;
  for (std::string method : {"RequestHistorySync", "StartLinkSignIn"}) {
    SCOPED_TRACE(method);
    // Both methods take a single string, so one argument list passes the argument check for either
    // and the core's error is what comes back.
    auto raw = Call(method, {"x"});
    ASSERT_FALSE(raw.has_value());
    EXPECT_EQ(raw.error().Text(), cause.Text());
  }
}

TEST_F(LiveService, EventsAreForwardedForEveryAccount) {
  std::mutex mu;
  std::vector<webshell::Event> events;
  dispatcher_->Subscribe([&](const webshell::Event& e) {
    std::lock_guard l(mu);
    events.push_back(e);
  });
  ASSERT_TRUE(service_->ServiceStartup().has_value());
  // Calling an empty std::function throws, so the test stops here unless start-up has made all
  // three subscriptions.
  ASSERT_TRUE(src_.on_message && src_.on_presence && src_.on_huddle);

  // The account is a foreign one, since forwarding must not be limited to the active account. The
  // body is a recognisable phrase, so the test can require it in the event and its absence from
  // the log.
  shell::Message m{.ID = "m-9",
                   .AccountID = "other-account",
                   .ChannelID = "c-9",
                   .AuthorID = "u-7",
                   .Body = "the launch code is 1234"};
  src_.on_message(m);
  src_.on_presence(shell::PresenceUpdate{});
  src_.on_huddle(shell::HuddleUpdate{});
  {
    // The inner block ends this lock before shutdown. The subscriber above takes the same mutex,
    // so an event raised while it was held here could not be delivered.
    std::lock_guard l(mu);
    // Read straight after the three callbacks return, with no wait, so the events must have been
    // delivered by then and in the order in which they were fired.
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].name, "chat:message");
    EXPECT_EQ(events[0].payload["accountId"], "other-account");
    EXPECT_EQ(events[0].payload["body"], "the launch code is 1234");
    EXPECT_EQ(events[1].name, "chat:presence");
    EXPECT_EQ(events[2].name, "chat:huddle");
  }
  std::string log = DebugLog();
  // The log line identifies the message by account, channel, author and id only; the next check
  // makes sure that the text of the message stays out.
  EXPECT_NE(log.find("emit chat:message account=other-account channel=c-9 author=u-7 id=m-9"),
            std::string::npos);
  EXPECT_EQ(log.find("launch code"), std::string::npos);

  ASSERT_TRUE(service_->ServiceShutdown().has_value());
  EXPECT_EQ(src_.cancelled_messages, 1);
  EXPECT_FALSE(src_.on_presence);
  EXPECT_FALSE(src_.on_huddle);
  EXPECT_EQ(core_.closed, 1);
}

TEST_F(LiveService, ShutdownWithoutStartupClosesTheCoreAndReportsItsError) {
  // Unlike errors from the chat calls, this one is expected back word for word, not turned into a
  // sentence.
  core_.close_answer = Error("store: close: busy");
  auto down = service_->ServiceShutdown();
  ASSERT_FALSE(down.has_value());
  EXPECT_EQ(down.error().Text(), "store: close: busy");
  EXPECT_EQ(core_.closed, 1);
  // No subscription was made, so there must be no cancellation, while the core is still closed
  // once.
  EXPECT_EQ(src_.cancelled_messages, 0);
}

// A Source that records what each call saw, as JSON in the call's argument order, and answers
// fixed records or the error the test set.
class RecordingSource : public shell::Source {
 public:
  Result<shell::File> Attachment(const Context&, std::string_view message,
                                 std::string_view id) override {
    // The pattern used by the recording methods here: Saw notes the call, then hands back the
    // error the test has set, if there is one. A call that fails is therefore recorded as well.
    if (auto e = Saw("Attachment", {message, id})) return *e;
    // The two bytes 'h' and 'i' are 0x68 0x69, which base64 writes as "aGk=". The rows expect
    // exactly that text, so bytes sent out raw or encoded differently would fail.
    return shell::File{.Name = "a.txt", .Mime = "text/plain", .Data = {'h', 'i'}};
  }
  Result<> DeleteMessage(const Context&, std::string_view ch, std::string_view id) override {
    if (auto e = Saw("DeleteMessage", {ch, id})) return *e;
    return {};
  }
  Result<shell::Message> ForwardMessage(const Context&, std::string_view ch, std::string_view id,
                                        std::string_view target) override {
    if (auto e = Saw("ForwardMessage", {ch, id, target})) return *e;
    return kMessage;
  }
  Result<std::vector<shell::Message>> History(const Context&, std::string_view ch,
                                              std::string_view before, int64_t limit) override {
    if (auto e = Saw("History", {ch, before, limit})) return *e;
    return std::vector<shell::Message>{kMessage};
  }
  Result<> LogCall(const Context&, std::string_view ch, const shell::CallRecord& r) override {
    // Records are kept in their JSON form, so a row can compare them directly with the JSON that
    // the front end sent.
    if (auto e = Saw("LogCall", {ch, Json(shell::ToJson(r))})) return *e;
    return {};
  }
  Result<> React(const Context&, std::string_view ch, std::string_view id, std::string_view emoji,
                 bool add) override {
    if (auto e = Saw("React", {ch, id, emoji, add})) return *e;
    return {};
  }
  Result<std::string> Screen(const Context&, std::string_view ch,
                             std::string_view action) override {
    if (auto e = Saw("Screen", {ch, action})) return *e;
    return std::string("req-9");
  }
  Result<shell::Message> Send(const Context&, std::string_view ch, std::string_view text,
                              const std::vector<shell::OutgoingFile>& files,
                              const shell::SendOptions& options) override {
    // Starts as an empty list because a default Json is null and would stay null with no files,
    // while the row that sends no files expects an empty list to be seen.
    Json fs = Json::array();
    for (const auto& f : files) fs.push_back(Json(shell::ToJson(f)));
    if (auto e = Saw("Send", {ch, text, fs, Json(shell::ToJson(options))})) return *e;
    return kMessage;
  }
  Result<shell::Channel> SetMuted(const Context&, std::string_view ch, bool muted) override {
    if (auto e = Saw("SetMuted", {ch, muted})) return *e;
    // Returns the flag it was given, so the answer also proves that the argument arrived with its
    // value intact.
    return shell::Channel{.ID = "c-1", .Name = "ops", .Kind = "public", .Muted = muted};
  }
  Result<shell::Snapshot> Snapshot(const Context&) override {
    if (auto e = Saw("Snapshot", Json::array())) return *e;
    shell::Snapshot snap;
    // One field is set so that the answer differs from a default Snapshot. Rows builds the same
    // value for its expected result, and the two have to match.
    snap.ActiveChannelID = "c-1";
    return snap;
  }
  shell::CancelFunc Subscribe(std::function<void(const shell::Message&)>) override {
    // Cancelling does nothing, as the tests on this Source never start the service's
    // subscriptions.
    return [] {};
  }
  shell::CancelFunc SubscribeHuddles(std::function<void(const shell::HuddleUpdate&)>) override {
    return [] {};
  }
  shell::CancelFunc SubscribePresence(std::function<void(const shell::PresenceUpdate&)>) override {
    return [] {};
  }

  // The one message that History, Send and ForwardMessage answer with. Rows converts this same
  // constant for its expected results, so changing a field here keeps both sides equal.
  inline static const shell::Message kMessage{.ID = "m-1",
                                              .ChannelID = "c-1",
                                              .AuthorID = "u-1",
                                              .Body = "hi",
                                              .SentAt = "2026-01-02T03:04:05Z"};

  std::mutex mu;
  std::vector<std::pair<std::string, Json>> calls;  // guarded by mu
  std::optional<Error> fail;                        // guarded by mu

 private:
  // Records and reads the error under one lock, and returns a copy, so the caller holds nothing
  // that the mutex guards.
  std::optional<Error> Saw(std::string method, Json args) {
    std::lock_guard l(mu);
    calls.push_back({std::move(method), std::move(args)});
    return fail;
  }
};

class CallTable : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = ChatService::New({.dispatcher = dispatcher_.get(), .src = &src_, .app = &core_});
    ASSERT_TRUE(s.has_value()) << s.error();
    service_ = std::move(*s);
  }
  void TearDown() override { dispatcher_->Close(); }
  Result<Json> Call(std::string_view method, Json args) {
    return dispatcher_->Call(Context::Background(), "ChatService." + std::string(method), args);
  }
  // The last call either fake saw.
  std::optional<std::pair<std::string, Json>> LastCall(bool source) {
    if (source) {
      std::lock_guard l(src_.mu);
      if (src_.calls.empty()) return std::nullopt;
      return src_.calls.back();
    }
    std::lock_guard l(core_.mu);
    if (core_.calls.empty()) return std::nullopt;
    return core_.calls.back();
  }
  // Locks both mutexes together, which avoids a deadlock whatever order another thread takes them
  // in. The sum covers both fakes, so zero means that neither callee was reached.
  size_t CallsSeen() {
    std::scoped_lock l(src_.mu, core_.mu);
    return src_.calls.size() + core_.calls.size();
  }

  FakeCore core_;
  RecordingSource src_;
  std::unique_ptr<webshell::Dispatcher> dispatcher_ = webshell::Dispatcher::New();
  std::unique_ptr<ChatService> service_;
};

constexpr bool kSource = true;
constexpr bool kApp = false;

// One call followed through all its stages. seen differs from args only where the service
// normalises its input: a null list arrives as an empty one, and a file's width of 0 no longer
// appears.
struct Row {
  std::string method;
  Json args;     // what the front end sends
  bool source;   // the Source's call, else the App's
  Json seen;     // what the callee saw, in its order
  Json answer;   // the core's answer (App rows), passed through as it is
  Json want;     // what the front end gets
  bool present;  // errors become sentences, else they go out as they came
};

std::vector<Row> Rows() {
  const Json msg = Json(shell::ToJson(RecordingSource::kMessage));
  // Sent with a width of 0, which is absent from file_seen because it drops out on the way through
  // OutgoingFile and ToJson. The data has to survive the same trip unchanged.
  const Json file_in = {{"name", "a.txt"}, {"mime", "text/plain"}, {"data", "aGk="}, {"width", 0}};
  const Json file_seen = {{"name", "a.txt"}, {"mime", "text/plain"}, {"data", "aGk="}};
  const Json call_record = {{"media", "video"}, {"outcome", "answered"}, {"durationMs", 5000}};
  const Json channel = {{"id", "c-9"}, {"name", "ops"}};
  // Calls without a result answer the front end with JSON null.
  const Json ok = nullptr;
  shell::Snapshot snap;
  snap.ActiveChannelID = "c-1";
  // For calls that pass through untouched: the same arguments are sent and seen, and the same
  // answer is given and expected. A core call whose arguments change on the way, like
  // CreateChannel with a null member list, has to be written out as a full row.
  auto app = [](std::string m, Json args, Json answer, bool present) {
    return Row{m, args, kApp, args, answer, answer, present};
  };
  // Some values sit at the edge of a range on purpose. 2147483647 and -2147483648 are the largest
  // and smallest 32-bit signed numbers and have to be accepted, and the answer 4294967295 must
  // come back without turning negative.
  return {
      // Channels, direct messages, customers, invitations, members, huddles.
      app("CreateChannel", {"w-1", "ops", "topic", true, {"u-2", "u-3"}, "cu-1"}, channel, true),
      // An absent member list reaches the core as an empty one.
      {"CreateChannel",
       {"w-1", "ops", "", false, nullptr, ""},
       kApp,
       {"w-1", "ops", "", false, Json::array(), ""},
       channel,
       channel,
       true},
      app("CreateDM", {"w-1", "u-2"}, channel, true),
      app("CreateCustomer", {"w-1", "Acme"}, {{"id", "cu-1"}, {"name", "Acme"}}, true),
      app("BrowseChannels", {"w-1"}, Json::array({channel}), true),
      app("DeleteChannel", {"c-1"}, ok, true),
      app("JoinChannel", {"c-1"}, channel, true),
      app("AcceptInvite", {"tok-1"}, {{"id", "w-1"}}, true),
      app("JoinByLink", {"https://chat.example.test/join/x"}, {{"id", "w-1"}}, true),
      app("PreviewJoinLink", {"https://chat.example.test/join/x"}, "Ops at Acme", true),
      app("Members", {"w-1"}, Json::array({{{"id", "u-2"}}}), true),
      app("ChannelMembers", {"c-1"}, Json::array({{{"id", "u-2"}}}), true),
      app("Huddle", {"c-1"}, {{"token", "t"}, {"room", "r"}}, true),
      app("InviteToHuddle", {"c-1", "u-2"}, ok, true),
      // Device links, link sign-in and history sync: raw errors.
      app("OpenDeviceLink", Json::array(), {{"id", "l-1"}, {"code", "c"}}, false),
      app("PendingDeviceLink", {"l-1", "link-secret-1"}, {{"name", "Laptop"}}, false),
      app("ApproveDeviceLink", {"l-1", "link-secret-1", "Laptop"}, 4294967295u, false),
      app("RejectDeviceLink", {"l-1", "link-secret-1"}, ok, false),
      app("StartLinkSignIn", {"https://chat.example.test"}, {{"id", "l-2"}}, false),
      app("CompleteLinkSignIn", Json::array(), {{"stage", "ready"}}, false),
      app("CancelLinkSignIn", Json::array(), {{"stage", "signed-out"}}, false),
      app("RequestHistorySync", {"c-1"}, msg, false),
      app("OfferHistorySync", {"c-1", "hr-1"}, msg, false),
      app("DeclineHistorySync", {"c-1", "hr-1"}, msg, false),
      app("AcceptHistorySync", {"c-1", "hr-1"}, 12, false),
      app("RequestFullHistorySync", Json::array(), 3, false),
      app("ServeOwnHistorySyncRequests", Json::array(), 0, false),
      // Organisation backups.
      app("BackupOverview", {"w-1"}, {{"enabled", true}}, true),
      app("EnableBackups", {"w-1", 30, true}, "RC-SECRET-0001", true),
      app("SetBackupSettings", {"w-1", 2147483647, false}, ok, true),
      app("SetBackupSettings", {"w-1", -2147483648, true}, ok, true),
      app("RequestBackupKey", {"w-1"}, ok, true),
      app("ApproveBackupKey", {"w-1", "kr-1", true}, ok, true),
      app("AdoptBackupRecoveryCode", {"w-1", "RC-SECRET-0002"}, ok, true),
      app("RotateBackupKey", {"w-1"}, "RC-SECRET-0003", true),
      app("RequestHistoryRestore", {"w-1"}, ok, true),
      app("AnswerHistoryRestore", {"w-1", "rr-1", false}, 2, true),
      app("HoldBackup", {"w-1", "u-2", true, "legal hold"}, ok, true),
      app("ExportMemberBackup", {"w-1", "u-2"}, "/home/u/Downloads/backup-u-2", true),
      // The Source's calls.
      {"Snapshot", Json::array(), kSource, Json::array(), nullptr, Json(shell::ToJson(snap)), true},
      {"History",
       {"c-1", "2026-01-02T03:04:05Z", 25},
       kSource,
       {"c-1", "2026-01-02T03:04:05Z", 25},
       nullptr,
       Json::array({msg}),
       true},
      {"Send",
       {"c-1", "hi", Json::array({file_in}), {{"quoteMessageId", "q-1"}}},
       kSource,
       {"c-1", "hi", Json::array({file_seen}), {{"quoteMessageId", "q-1"}}},
       nullptr,
       msg,
       true},
      {"Send",
       {"c-1", "hi", nullptr, Json::object()},
       kSource,
       {"c-1", "hi", Json::array(), Json::object()},
       nullptr,
       msg,
       true},
      {"React",
       {"c-1", "cm-1", "👍", false},
       kSource,
       {"c-1", "cm-1", "👍", false},
       nullptr,
       ok,
       true},
      {"Screen", {"c-1", "watch"}, kSource, {"c-1", "watch"}, nullptr, "req-9", true},
      {"LogCall", {"c-1", call_record}, kSource, {"c-1", call_record}, nullptr, ok, true},
      {"DeleteMessage", {"c-1", "cm-1"}, kSource, {"c-1", "cm-1"}, nullptr, ok, true},
      {"ForwardMessage",
       {"c-1", "cm-1", "c-2"},
       kSource,
       {"c-1", "cm-1", "c-2"},
       nullptr,
       msg,
       true},
      {"Attachment",
       {"m-1", "att-1"},
       kSource,
       {"m-1", "att-1"},
       nullptr,
       {{"name", "a.txt"}, {"mime", "text/plain"}, {"data", "aGk="}},
       true},
      {"SetMuted",
       {"c-1", true},
       kSource,
       {"c-1", true},
       nullptr,
       Json(shell::ToJson(
           shell::Channel{.ID = "c-1", .Name = "ops", .Kind = "public", .Muted = true})),
       true},
  };
}

TEST_F(CallTable, EachCallReachesItsCalleeWithItsArgumentsInOrder) {
  for (const Row& row : Rows()) {
    SCOPED_TRACE(row.method + " " + row.args.dump());
    // Set for each row, Source rows included, where it is null and goes unused because the fake
    // Source makes its own answers.
    core_.answer = row.answer;
    auto r = Call(row.method, row.args);
    ASSERT_TRUE(r.has_value()) << r.error();
    auto seen = LastCall(row.source);
    ASSERT_TRUE(seen);
    // The method and the arguments are both compared because LastCall would return the previous
    // row's record if this call had not reached its callee.
    EXPECT_EQ(seen->first, row.method);
    EXPECT_EQ(seen->second, row.seen);
    EXPECT_EQ(*r, row.want);
  }
  // Nothing of what passed through (link secrets, recovery codes, file contents) was logged.
  std::string log = DebugLog();
  // Covers both directions: "link-secret-1" and "RC-SECRET-0002" go in as arguments,
  // "RC-SECRET-0001" comes back as an answer, and "aGk=" travels both ways, in Send and in
  // Attachment.
  for (std::string secret : {"link-secret-1", "RC-SECRET-0001", "RC-SECRET-0002", "aGk="}) {
    EXPECT_EQ(log.find(secret), std::string::npos) << secret;
  }
}

TEST_F(CallTable, AFailingCalleeGivesTheSentenceOrItsOwnTextPerCall) {
  const Error cause("store: open /tmp/chat.db: disk I/O error");
  const std::string sentence = uierr::classify(cause);
  // If the sentence equalled the raw text, the two branches below could not be told apart and the
  // test would prove nothing.
  ASSERT_NE(sentence, cause.Text());
  core_.answer = cause;
  // Both fakes fail with the same error, so the whole table can be run without regard to which
  // side a row reaches.
  src_.fail = cause;
  for (const Row& row : Rows()) {
    SCOPED_TRACE(row.method);
    auto r = Call(row.method, row.args);
    ASSERT_FALSE(r.has_value());
    // The row's present flag picks the contract. When it is set, the caller gets the sentence and
    // the log keeps the cause; otherwise the text is the core's own and uierr finds no sentence in
    // it.
    if (row.present) {
      EXPECT_EQ(r.error().Text(), sentence);
      EXPECT_NE(uierr::Find(r.error()), nullptr);
      EXPECT_NE(
          DebugLog().find(row.method + " failed, shown \"" + sentence + "\": " + cause.Text()),
          std::string::npos);
    } else {
      EXPECT_EQ(r.error().Text(), cause.Text());
      EXPECT_EQ(uierr::Find(r.error()), nullptr);
    }
  }
  // A sentence the core already wrote for people stays, raw or shaped.
  core_.answer = uierr::New("That link has expired.");
  // One method from each group: the first passes errors on as they are, the second shapes them.
  // Both take two strings, so the same arguments fit.
  for (std::string method : {"PendingDeviceLink", "AdoptBackupRecoveryCode"}) {
    SCOPED_TRACE(method);
    auto r = Call(method, {"w-1", "RC-SECRET-0004"});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Text(), "That link has expired.");
  }
  std::string log = DebugLog();
  for (std::string secret : {"link-secret-1", "RC-SECRET-0002", "RC-SECRET-0004"}) {
    EXPECT_EQ(log.find(secret), std::string::npos) << secret;
  }
}

TEST_F(CallTable, ArgumentsOfTheWrongCountTypeOrRangeNeverReachTheCallee) {
  struct Case {
    std::string method;
    Json args;
  };
  // The numbers sit just outside what the parameters hold. 4294967326 is 4294967296 + 30, so plain
  // truncation would let it through as a valid 30, and 18446744073709551615 would become -1 if
  // forced into the signed 64-bit limit of History. 30.0 is refused although it is whole, because
  // it is a JSON float.
  const Case cases[] = {
      {"EnableBackups", {"w-1", 2147483648LL, true}},  // one past the 32-bit range
      {"EnableBackups", {"w-1", -2147483649LL, true}},
      {"SetBackupSettings", {"w-1", 4294967326LL, true}},  // 30 once cut to 32 bits
      {"SetBackupSettings", {"w-1", 30.0, true}},
      {"SetBackupSettings", {"w-1", "30", true}},
      {"EnableBackups", {"w-1", 30}},
      {"History", {"c-1", "", 18446744073709551615ULL}},
      {"History", {"c-1", nullptr, 25}},
      {"ApproveBackupKey", {"w-1", "kr-1", "true"}},
      {"AnswerHistoryRestore", {"w-1", "rr-1", 1}},
      {"HoldBackup", {"w-1", "u-2", true}},
      {"ApproveDeviceLink", {"l-1", "link-secret-1", "Laptop", "extra"}},
      {"PendingDeviceLink", {"l-1", 42}},
      {"OpenDeviceLink", {"unexpected"}},
      {"CreateChannel", {"w-1", "ops", "", "false", Json::array(), ""}},
      {"Send", {"c-1", "hi", Json::array({Json{{"name", 1}}}), Json::object()}},
      {"LogCall", {"c-1", {{"durationMs", "long"}}}},
      {"React", {"c-1", "cm-1", "👍"}},
      {"SetMuted", {"c-1", "yes"}},
      {"Attachment", {"m-1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.args.dump());
    auto r = Call(c.method, c.args);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(Is(r.error(), webshell::ErrBadArguments)) << r.error();
    // The refusal must not quote the arguments, as two of the rows carry a link secret next to the
    // bad value.
    EXPECT_EQ(r.error().Text().find("link-secret-1"), std::string::npos);
  }
  // Checked once after all rows, so a call that reached a callee before being refused would be
  // caught, whichever row it came from.
  EXPECT_EQ(CallsSeen(), 0u);
}

TEST_F(CallTable, PickFilesAnswersTheFilesAsRecordsAndItsOwnTexts) {
  testkit::TempDir dir("chatservice-pick");
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before PickFiles reads it.
  std::ofstream(dir.Path("hello.txt")) << "hi";
  webshell::ScriptedFileDialog dialog;
  // The service is given a plain pointer to a local object, so the dialog has to stay in scope for
  // each PickFiles call in the test.
  service_->AttachFiles(&dialog);

  // The choice serves one call only. The second PickFiles below relies on that to act as a
  // cancelled dialog.
  dialog.SetNext(std::vector<std::string>{dir.Path("hello.txt")});
  auto picked = Call("PickFiles", Json::array());
  ASSERT_TRUE(picked.has_value()) << picked.error();
  EXPECT_EQ(
      *picked,
      Json::array(
          {{{"name", "hello.txt"}, {"mime", "text/plain; charset=utf-8"}, {"data", "aGk="}}}));

  auto cancelled = Call("PickFiles", Json::array());  // nothing set: the user cancelled
  ASSERT_TRUE(cancelled.has_value()) << cancelled.error();
  EXPECT_EQ(*cancelled, Json::array());
  // Pins the text sent to the page: a cancelled dialog is an empty list, not null and not an
  // error.
  EXPECT_EQ(cancelled->dump(), "[]");

  // This file is never created, so the choice succeeds and the failure comes from reading it.
  dialog.SetNext(std::vector<std::string>{dir.Path("gone.txt")});
  auto failed = Call("PickFiles", Json::array());
  ASSERT_FALSE(failed.has_value());
  // The message names the file without its folder and reaches the caller as it is. The check on
  // uierr::Find below confirms that it was not replaced by a general sentence.
  EXPECT_EQ(failed.error().Text(), "gone.txt: No such file or directory");
  EXPECT_TRUE(Is(failed.error(), ErrUnreadableFile));
  EXPECT_EQ(uierr::Find(failed.error()), nullptr);
  // The service reads the picked files itself, so neither the core nor the Source has seen a call.
  EXPECT_EQ(CallsSeen(), 0u);
  EXPECT_EQ(DebugLog().find("hello.txt"), std::string::npos);
}

TEST_F(PreviewService, PickFilesWorksWithoutACore) {
  testkit::TempDir dir("chatservice-pick");
  std::ofstream(dir.Path("a.md")) << "# notes";
  webshell::ScriptedFileDialog dialog;
  service_->AttachFiles(&dialog);
  dialog.SetNext(std::vector<std::string>{dir.Path("a.md")});
  auto picked = Call("PickFiles", Json::array());
  ASSERT_TRUE(picked.has_value()) << picked.error();
  ASSERT_EQ(picked->size(), 1u);
  EXPECT_EQ((*picked)[0]["mime"], "text/markdown; charset=utf-8");
  // The picked file goes out with a message on the preview source.
  auto sent = Call("Send", {"c-eng", "see attached", *picked, Json::object()});
  ASSERT_TRUE(sent.has_value()) << sent.error();
  ASSERT_EQ((*sent)["attachments"].size(), 1u);
  EXPECT_EQ((*sent)["attachments"][0]["name"], "a.md");
  // "# notes" is 7 bytes long with no line end, so the size counts the decoded content and not the
  // longer base64 text.
  EXPECT_EQ((*sent)["attachments"][0]["size"], 7);
}

}  // namespace
}  // namespace vostrel::desktop
