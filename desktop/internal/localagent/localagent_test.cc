/*
 * Drives the Manager through loading, set-up, updates, failed starts, permission requests and
 * removal, with a fake co-worker, an in-memory keyring and a clock that moves only when told. The
 * fixture's options lead the Manager's callbacks back into the test: a start adds a runner to a
 * list, and notifications and permission requests are recorded in the same way. Tests act through
 * the Manager or play the co-worker's part by calling the callbacks in the config a runner
 * received, then compare the returned state, the keychain and the files. The name refresh and the
 * watch on a run work in the background, so the recorded lists are shared under one mutex, and a
 * test that depends on such a change waits for it first.
 */
#include "desktop/internal/localagent/localagent.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <latch>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/testing/matchers.h"
#include "base/testing/temp_dir.h"
#include "bridge/internal/secret/testing/memory.h"
#include "desktop/internal/localagent/testing/fakes.h"
#include "desktop/internal/uierr/uierr.h"

namespace vostrel::localagent {
namespace {

namespace fs = std::filesystem;
using bridge::secret::testing::MemoryKeyring;
using testkit::HasErrorText;
using testkit::IsError;

// A file that cannot be opened gives an empty string rather than a failure.
std::string Read(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Replaces the whole file. The temporary stream closes at the end of the statement, so the text is
// on disk before the next line runs. A missing parent folder makes the write fail silently, which
// is why tests create root first.
void Write(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

using testing::FakeRunner;
using testing::SentenceOf;

// The callbacks take mu, which is not recursive, so test code must not hold it while calling into
// a Manager. They also capture the fixture, so a Manager must be gone before it; the tests keep
// theirs as locals of the test body.
class ManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto fake = testing::MakeFakeHome(dir);
    home = fake.home;
    project = fake.project;
    claude = fake.claude;
    // Only a path so far: tests that plant a settings file create the folder themselves.
    root = dir.Path("data");
    keyring = std::make_shared<MemoryKeyring>();
  }

  Options Opts() {
    Options o;
    o.Root = root;
    o.ServerURL = [] { return std::string("https://chat.example.com"); };
    o.IdentityURL = "https://zav.example.com";
    o.DeviceName = "Local agent on test";
    o.CallsAvailable = true;
    // The pointer is copied when the options are built, so giving the fixture another keyring
    // affects only Managers made afterwards.
    o.Keyring = keyring;
    o.Start = [this](const Context&, coworker::Config cfg) -> Result<std::shared_ptr<Runner>> {
      // Looked up at each start, not when the options are built, so a test can make starts fail
      // after its Manager exists.
      if (start_error) return *start_error;
      auto r = std::make_shared<FakeRunner>(std::move(cfg));
      std::lock_guard lock(mu);
      runners.push_back(r);
      return std::shared_ptr<Runner>(r);
    };
    o.Shell = [this](const Context&) {
      shell_runs.fetch_add(1);
      return std::pair<std::string, std::string>(claude, "/usr/local/bin:/usr/bin");
    };
    o.OnChange = [this](const State& s) {
      std::lock_guard lock(mu);
      changes.push_back(s);
      changed_cv.notify_all();
    };
    o.OnPermission = [this](const Permission& p) {
      std::lock_guard lock(mu);
      asked.push_back(p);
    };
    o.clock = &clock;
    return o;
  }

  std::unique_ptr<Manager> Make() {
    auto m = Manager::New(Opts());
    // An ASSERT cannot be used in a function that returns a value, so a failure is recorded here
    // and the caller receives null.
    EXPECT_THAT(m, testkit::IsOk());
    return m ? std::move(*m) : nullptr;
  }

  // The runner of the most recent start, or null when nothing has started yet.
  std::shared_ptr<FakeRunner> Last() {
    std::lock_guard lock(mu);
    return runners.empty() ? nullptr : runners.back();
  }
  size_t Changes() {
    std::lock_guard lock(mu);
    return changes.size();
  }
  // Waits (up to ten seconds) for a notification that satisfies pred.
  bool WaitForChange(const std::function<bool(const State&)>& pred) {
    // Only the newest notification is tested, so a state quickly followed by another can be
    // missed; wait for conditions that last. If the newest one already satisfies pred, this
    // returns at once. pred runs with mu held and must not call Last() or Changes().
    std::unique_lock lock(mu);
    return changed_cv.wait_for(lock, std::chrono::seconds(10),
                               [&] { return !changes.empty() && pred(changes.back()); });
  }

  testkit::TempDir dir{"localagent"};
  std::string home, project, root, claude;
  std::shared_ptr<MemoryKeyring> keyring;
  FakeClock clock;
  std::optional<Error> start_error;
  std::atomic<int> shell_runs{0};
  std::mutex mu;
  std::vector<std::shared_ptr<FakeRunner>> runners;  // guarded by mu
  std::condition_variable changed_cv;
  std::vector<State> changes;     // guarded by mu
  std::vector<Permission> asked;  // guarded by mu
};

TEST_F(ManagerTest, LoadingTheSettingsFile) {
  {
    SCOPED_TRACE("no file");
    auto m = Make();
    State s = m->State(Context::Background());
    EXPECT_FALSE(s.Configured);
    EXPECT_FALSE(s.Settings.Enabled);
    auto j = ToJson(s);
    // The window gets empty arrays for empty lists, not absent keys, while an empty error is left
    // out altogether.
    EXPECT_TRUE(j["settings"]["owners"].is_array());
    EXPECT_TRUE(j["settings"]["from"].is_array());
    EXPECT_TRUE(j["pending"].is_array());
    EXPECT_FALSE(j.contains("error"));
  }
  fs::create_directories(root);
  {
    SCOPED_TRACE("bad JSON");
    Write(Manager::SettingsPath(root), "{not json");
    auto rec = std::make_shared<log::RecordingSink>();
    Options o = Opts();
    o.Log = log::Logger(rec);
    auto m = Manager::New(o);
    ASSERT_THAT(m, testkit::IsOk());
    EXPECT_EQ((*m)->State(Context::Background()).Settings, Settings{});
    int warnings = 0;
    // Counted after State has been called, so this also shows that reading the state does not
    // repeat the warning.
    for (const auto& r : rec->Records()) {
      if (r.message == "unreadable local agent settings; ignoring them") ++warnings;
    }
    EXPECT_EQ(warnings, 1);
  }
  {
    SCOPED_TRACE("a wrong type is bad JSON too");
    // Only "enabled" has the wrong type, yet the well-formed folder is dropped with it: a file is
    // taken whole or not at all.
    Write(Manager::SettingsPath(root), R"({"enabled":"yes","folder":"/x"})");
    auto m = Make();
    EXPECT_EQ(m->State(Context::Background()).Settings, Settings{});
  }
  {
    SCOPED_TRACE("unreadable");
    fs::remove(Manager::SettingsPath(root));
    // A folder in the file's place exists but cannot be read as a file. Unlike removed permission
    // bits, this also fails when the tests run as root.
    fs::create_directories(Manager::SettingsPath(root));
    EXPECT_THAT(Manager::New(Opts()),
                HasErrorText(::testing::StartsWith("localagent: read settings: ")));
  }
}

TEST_F(ManagerTest, CheckFolder) {
  const std::string file = dir.Path("file");
  Write(file, "x");
  // A link to home has another path but leads to the same folder, so comparing the text alone
  // would let it through.
  fs::create_symlink(home, dir.Path("to-home"));
  // The sentence repeats the folder as it was entered. "~/project" is refused because the tilde is
  // shell shorthand and is not expanded here. Folders above home are refused like home itself,
  // since they contain it, and a trailing slash makes no difference either way.
  struct Case {
    std::string folder;
    std::string want;
  } cases[] = {
      {"", std::string(kChooseFolder)},
      {"   ", std::string(kChooseFolder)},
      {dir.Path("missing"), dir.Path("missing") + " is not a folder on this computer."},
      {file, file + " is not a folder on this computer."},
      {"~/project", "~/project is not a folder on this computer."},
      {home, std::string(kNotHome)},
      {home + "/", std::string(kNotHome)},
      {dir.Path("to-home"), std::string(kNotHome)},
      {dir.dir().string(), std::string(kNotHome)},  // above home
      {"/", std::string(kNotHome)},
      {project, ""},
      {project + "/", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder);
    EXPECT_EQ(checkFolder(c.folder), c.want);
  }
}

TEST_F(ManagerTest, SentenceOfAnError) {
  // The "coworker: " prefix goes, the first letter becomes a capital and a full stop is added
  // unless there is one. So no error gives an empty string, but an error with empty text still
  // gives ".". A refused credential is recognised through its wrapping and gets its own sentence
  // in place of the error's text.
  struct Case {
    std::optional<Error> err;
    std::string want;
  } cases[] = {
      {std::nullopt, ""},
      {Error("coworker: the chat server must be an http(s) URL"),
       "The chat server must be an http(s) URL."},
      {Error("already ends."), "Already ends."},
      {Error(""), "."},
      {Wrap(coworker::ErrCredentialRefused, "coworker: start: %w"),
       std::string(kCredentialRefused)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(sentence(c.err), c.want);
  }
}

TEST_F(ManagerTest, SetupAndUpdateCarryAndCleanTheSettings) {
  auto m = Make();
  {
    SCOPED_TRACE("a blank credential changes nothing");
    auto o = m->Setup(Context::Background(), "   ", project, {"a@x.com"});
    EXPECT_EQ(SentenceOf(o.Err), kPasteCredential);
    // No delete and no notification: the credential is checked before anything stored is touched.
    EXPECT_EQ(keyring->Deletes(), 0);
    EXPECT_EQ(Changes(), 0u);
  }
  {
    SCOPED_TRACE("no owner and nobody listed");
    // Both entries are blank, so the cleaned list is empty and counts as naming nobody.
    auto o = m->Setup(Context::Background(), "cred", project, {" ", ""});
    EXPECT_EQ(SentenceOf(o.Err), kNameAnOwner);
    // The owners are checked before the credential is saved, so a refused set-up leaves no
    // keychain item.
    EXPECT_FALSE(keyring->Stored("credential"));
  }
  // Earlier settings: the model and Claude Code's place survive a set-up, nothing else does.
  fs::create_directories(root);
  // The values a set-up must drop differ from the defaults, so one left over would show in the
  // comparison with want. ClaudePath has to be the fake program because the start that follows
  // needs an executable.
  Settings old{.Enabled = false,
               .Folder = "/old",
               .Owners = {"o@x.com"},
               .From = {"f@x.com"},
               .Model = "opus",
               .AllowedTools = {"Bash"},
               .ClaudePath = claude,
               .IgnoreMail = true,
               .JoinCalls = true,
               .NoComputer = true,
               .Email = "e@x.com",
               .Name = "Old"};
  Write(Manager::SettingsPath(root), ToJson(old).dump());
  // The settings file is read only when a Manager is made, so the planted file needs a new one.
  m = Make();
  auto o =
      m->Setup(Context::Background(), "  the-credential \n", project, {" a@x.com ", "", "b@x.com"});
  ASSERT_FALSE(o.Err) << o.Err->Text();
  EXPECT_EQ(keyring->Stored("credential"), "the-credential");
  // From, AllowedTools and the three switches are back at their defaults, and the e-mail and name
  // are those of the new co-worker, not the ones in the old file.
  Settings want{.Enabled = true,
                .Folder = project,
                .Owners = {"a@x.com", "b@x.com"},
                .Model = "opus",
                .ClaudePath = claude,
                .Email = "robin@example.com",
                .Name = "Robin"};
  // The name arrives from the refresh task shortly after the start.
  ASSERT_TRUE(WaitForChange([](const State& s) { return s.Settings.Name == "Robin"; }));
  // This state was taken when Setup returned, perhaps before the name arrived, so only the owners
  // are compared here. The full comparison uses a fresh state.
  EXPECT_EQ(o.State.Settings.Owners, want.Owners);
  EXPECT_EQ(m->State(Context::Background()).Settings, want);
  EXPECT_TRUE(o.State.Running);

  // Update keeps enabled, e-mail and name, takes the rest as given and cleans the lists.
  Settings edit = want;
  edit.Enabled = false;
  edit.Email = "forged@x.com";
  edit.Name = "Forged";
  edit.Owners = {"", " c@x.com "};
  edit.From = {" d@x.com", " "};
  edit.AllowedTools = {" Read ", ""};
  edit.Model = "haiku";
  o = m->Update(Context::Background(), edit);
  ASSERT_FALSE(o.Err) << o.Err->Text();
  Settings after = o.State.Settings;
  EXPECT_TRUE(after.Enabled);
  EXPECT_EQ(after.Email, "robin@example.com");
  EXPECT_EQ(after.Name, "Robin");
  EXPECT_EQ(after.Owners, std::vector<std::string>{"c@x.com"});
  EXPECT_EQ(after.From, std::vector<std::string>{"d@x.com"});
  EXPECT_EQ(after.AllowedTools, std::vector<std::string>{"Read"});
  EXPECT_EQ(after.Model, "haiku");
  // Enabled: restarted with the new settings.
  ASSERT_EQ(runners.size(), 2u);
  EXPECT_EQ(runners[0]->closes.load(), 1);
  EXPECT_EQ(runners[1]->config.Respond.Model, "haiku");

  // An update with a folder that fails the check changes nothing.
  edit.Folder = home;
  o = m->Update(Context::Background(), edit);
  EXPECT_EQ(SentenceOf(o.Err), kNotHome);
  EXPECT_EQ(o.State.Settings.Folder, project);
  // With the good folder back, the empty lists are the only thing left to refuse.
  edit.Folder = project;
  edit.Owners = {};
  edit.From = {};
  EXPECT_EQ(SentenceOf(m->Update(Context::Background(), edit).Err), kNameAnOwner);
}

TEST_F(ManagerTest, StartHandsTheCoworkerItsConfiguration) {
  // The voice key is stored before the first start, so calls being off below is due to the setting
  // and not to a missing key.
  ASSERT_TRUE(keyring->Save("elevenlabs", bridge::secret::FromText("voice-key")));
  auto m = Make();
  auto o = m->Setup(Context::Background(), "cred", project, {"a@x.com"});
  ASSERT_FALSE(o.Err);
  auto r = Last();
  ASSERT_TRUE(r);
  const auto& c = r->config;
  EXPECT_EQ(c.ServerURL, "https://chat.example.com");
  EXPECT_EQ(c.IdentityURL, "https://zav.example.com");
  EXPECT_TRUE(c.Audience.empty());
  EXPECT_EQ(c.StorePath, Manager::StorePath(root));
  EXPECT_EQ(c.DeviceName, "Local agent on test");
  EXPECT_EQ(c.Respond.Bin, claude);
  // The second value of the shell's answer becomes the PATH entry, so the program runs with the
  // PATH of the person's login shell.
  EXPECT_EQ(c.Respond.Env, std::vector<std::string>{"PATH=/usr/local/bin:/usr/bin"});
  EXPECT_EQ(c.Respond.Dir, project);
  EXPECT_FALSE(c.Respond.Calls) << "calls are off unless the person turned them on";
  ASSERT_TRUE(c.Respond.Computer);
  EXPECT_TRUE(c.Respond.Computer->Managed);
  // The passphrase was made and kept under the store's account; the folder is private.
  EXPECT_TRUE(keyring->Stored("store:" + Manager::StorePath(root)));
  struct stat st {};
  ASSERT_EQ(::stat((root + "/local-agent").c_str(), &st), 0);
  // The mask removes the file type bits and leaves the permissions: access for the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // Calls need three things at once: the person's setting, a build that has them and a key that is
  // not blank. The first row has all three; the second and third each lack one. Computer use
  // follows its own switch, whatever happens to calls.
  struct Case {
    std::string name;
    bool join_calls, no_computer, calls_available;
    std::string key;
    bool want_calls, want_computer;
  } cases[] = {
      {"calls on with a key", true, false, true, "voice-key", true, true},
      {"calls on with a blank key", true, false, true, "  ", false, true},
      {"calls on in a build without calls", true, false, false, "voice-key", false, true},
      {"no computer", false, true, true, "voice-key", false, false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    ASSERT_TRUE(keyring->Save("elevenlabs", bridge::secret::FromText(tc.key)));
    Options opts = Opts();
    opts.CallsAvailable = tc.calls_available;
    // Ends the first Manager, and with it its co-worker, before another one uses the same files
    // and keyring. In later rounds it is already null.
    m.reset();
    auto made = Manager::New(opts);
    ASSERT_THAT(made, testkit::IsOk());
    // Starting from the saved settings keeps a valid folder and owner, and keeps enabled on from
    // the set-up. That is why the Update below starts a co-worker, although New starts nothing.
    Settings s = (*made)->State(Context::Background()).Settings;
    s.JoinCalls = tc.join_calls;
    s.NoComputer = tc.no_computer;
    ASSERT_FALSE((*made)->Update(Context::Background(), s).Err);
    auto cfg = Last()->config;
    EXPECT_EQ(cfg.Respond.Calls.has_value(), tc.want_calls);
    if (tc.want_calls) {
      EXPECT_EQ(cfg.Respond.Calls->ElevenLabsKey, bridge::secret::FromText("voice-key"));
    }
    EXPECT_EQ(cfg.Respond.Computer.has_value(), tc.want_computer);
    (*made)->Close();
  }
}

TEST_F(ManagerTest, StartFailuresLeaveTheirSentence) {
  // Each case spoils one thing a start needs. Taking away the execute bit is enough to make the
  // shell's answer unusable, and the two runner errors show that what Start returns also goes
  // through sentence().
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string want;
  } cases[] = {
      {"no credential", [&] { (void)keyring->Delete("credential"); }, std::string(kNoCredential)},
      {"a keyring that cannot be read",
       [&] { keyring->FailLoad(Error("secret: read keychain: locked")); },
       std::string(kKeyringUnreachable)},
      {"Claude Code nowhere", [&] { ::chmod(claude.c_str(), 0600); }, std::string(kNoClaude)},
      {"the credential refused",
       [&] { start_error = Wrap(coworker::ErrCredentialRefused, "coworker: register: %w"); },
       std::string(kCredentialRefused)},
      {"the runner's own check",
       [&] { start_error = Error("coworker: the chat server must be an http(s) URL"); },
       "The chat server must be an http(s) URL."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new keyring forgets the deletion or load failure of the previous case. It must be in place
    // before Make() copies the pointer.
    keyring = std::make_shared<MemoryKeyring>();
    ASSERT_TRUE(keyring->Save("credential", bridge::secret::FromText("cred")));
    ::chmod(claude.c_str(), 0700);
    start_error.reset();
    fs::create_directories(root);
    Write(Manager::SettingsPath(root),
          ToJson(Settings{.Enabled = false, .Folder = project, .Owners = {"a@x.com"}}).dump());
    auto m = Make();
    // Comes after Make(), so that the start meets the failure and not the loading. A keyring
    // failing earlier would already be noticed when the Manager is made.
    c.arrange();
    auto o = m->SetEnabled(Context::Background(), true);
    EXPECT_EQ(SentenceOf(o.Err), c.want);
    EXPECT_FALSE(o.State.Running);
    EXPECT_TRUE(o.State.Settings.Enabled) << "a failed start keeps the agent on for next time";
    // The sentence is both returned and kept in the state, so the window can go on showing it
    // after the call.
    EXPECT_EQ(o.State.Error, c.want);
  }
}

TEST_F(ManagerTest, AKeyringUnreachableAtLaunchIsNotNothingStored) {
  keyring->FailLoad(Error("secret: read keychain: the collection is locked"));
  auto m = Make();
  State s = m->State(Context::Background());
  // A failed read does not tell whether a credential exists. It is treated as existing, with the
  // error shown, so the person is not sent through the set-up again because of a locked keyring.
  EXPECT_TRUE(s.Configured);
  EXPECT_EQ(s.Error, kKeyringUnreachable);
  keyring->FailLoad(std::nullopt);
  // This keyring can be read and is empty, so here the answer really is that nothing is set up.
  auto none = std::make_shared<MemoryKeyring>();
  keyring = none;
  EXPECT_FALSE(Make()->State(Context::Background()).Configured);
}

TEST_F(ManagerTest, VoiceKeyAndRemove) {
  auto m = Make();
  ASSERT_FALSE(m->Setup(Context::Background(), "cred", project, {"a@x.com"}).Err);
  auto o = m->SetVoiceKey(Context::Background(), " key ");
  ASSERT_FALSE(o.Err);
  EXPECT_EQ(keyring->Stored("elevenlabs"), "key");
  EXPECT_TRUE(o.State.HasVoiceKey);
  // Last() is already the runner of the restart, so it must still be open.
  EXPECT_EQ(Last()->closes.load(), 0);
  EXPECT_EQ(runners.size(), 2u) << "an enabled co-worker is restarted to pick the key up";
  // A blank key means delete the stored one.
  o = m->SetVoiceKey(Context::Background(), "  ");
  EXPECT_FALSE(o.Err);
  EXPECT_FALSE(o.State.HasVoiceKey);
  EXPECT_FALSE(m->SetVoiceKey(Context::Background(), "").Err) << "deleting nothing succeeds";
  keyring->FailSave(Error("secret: write keychain: denied"));
  EXPECT_EQ(SentenceOf(m->SetVoiceKey(Context::Background(), "k").Err), kVoiceKeyNotSaved);
  keyring->FailSave(std::nullopt);

  // Remove carries on through every step and reports the failures in order.
  Write(Manager::StorePath(root), "db");
  fs::create_directories(Manager::StorePath(root) + "-wal/x");  // cannot be removed as a file
  keyring->FailDelete(Error("secret: delete keychain item: denied"));
  o = m->Remove(Context::Background());
  ASSERT_TRUE(o.Err);
  const std::string text = o.Err->Text();
  // The errors are joined in the order of the steps, the keychain before the store's files.
  EXPECT_LT(text.find("delete keychain item"), text.find("-wal"));
  // Even with the keychain refusing the deletion, the state no longer counts the agent as set up.
  EXPECT_FALSE(o.State.Configured);
  EXPECT_FALSE(o.State.Running);
  EXPECT_FALSE(fs::exists(Manager::SettingsPath(root)));
  EXPECT_FALSE(fs::exists(Manager::StorePath(root)));
  // Both obstacles are cleared, so the second removal has no reason left to fail.
  keyring->FailDelete(std::nullopt);
  fs::remove_all(Manager::StorePath(root) + "-wal");
  // Nothing set up: removing succeeds; Claude Code's place stays in memory.
  o = m->Remove(Context::Background());
  EXPECT_FALSE(o.Err);
}

TEST_F(ManagerTest, PendingRequestsOnTheClock) {
  auto m = Make();
  ASSERT_FALSE(m->Setup(Context::Background(), "cred", project, {"a@x.com"}).Err);
  auto r = Last();
  // The name refresh after a start tells of its own change; it comes in the background.
  ASSERT_TRUE(WaitForChange([](const State& s) { return s.Settings.Name == "Robin"; }));
  const TimePoint now = clock.Now();
  {
    // Tells the runner which requests it has open, under the runner's own mutex rather than the
    // fixture's. "ccccc" is left out because it only has to expire and is never decided.
    std::lock_guard lock(r->mu);
    r->known = {"aaaaa", "bbbbb"};
  }
  // Calls the callback the Manager put into the config, as a co-worker would. The expiry counts
  // from the fixed now, not from the clock at the time of the call.
  auto ask = [&](std::string id, Duration in) {
    r->config.OnPermission(coworker::Permission{.ID = id,
                                                .ChannelID = "ch",
                                                .Tool = "Bash",
                                                .Preview = "ls",
                                                .Input = R"({"command":"ls"})",
                                                .Expires = now + in});
  };
  // The requests expire after 10, 5 and 1 minutes, so the expected order, soonest first, is the
  // reverse of both their arrival and their ids.
  ask("aaaaa", Seconds(60 * 10));
  ask("bbbbb", Seconds(60 * 5));
  ask("ccccc", Seconds(60 * 1));
  {
    std::lock_guard lock(mu);
    ASSERT_EQ(asked.size(), 3u);
    EXPECT_EQ(asked[0].Input, R"({"command":"ls"})");
  }
  State s = m->State(Context::Background());
  ASSERT_EQ(s.Pending.size(), 3u);
  EXPECT_EQ(s.Pending[0].ID, "ccccc");
  EXPECT_EQ(s.Pending[2].ID, "aaaaa");
  // Two minutes on, "ccccc" is one minute past its expiry, while "bbbbb" has three minutes left
  // and "aaaaa" eight. No callback reports the expiry; reading the state is enough to drop it.
  clock.Advance(Seconds(60 * 2));
  s = m->State(Context::Background());
  ASSERT_EQ(s.Pending.size(), 2u) << "an expired request drops out";
  EXPECT_EQ(s.Pending[0].ID, "bbbbb");

  // Decide twice: the first reaches the co-worker, the second is already answered.
  auto o = m->Decide(Context::Background(), "bbbbb", true);
  EXPECT_FALSE(o.Err);
  EXPECT_EQ(o.State.Pending.size(), 1u);
  EXPECT_EQ(SentenceOf(m->Decide(Context::Background(), "bbbbb", true).Err), kAlreadyAnswered);

  // A request the co-worker finished by itself leaves with a notification.
  const size_t before = Changes();
  r->config.OnPermissionDone("aaaaa");
  EXPECT_TRUE(m->State(Context::Background()).Pending.empty());
  EXPECT_EQ(Changes(), before + 1);
  r->config.OnPermissionDone("aaaaa");
  EXPECT_EQ(Changes(), before + 1) << "nothing to drop, nothing to tell";
}

TEST_F(ManagerTest, ARunThatEndsWithAnErrorIsNoticed) {
  auto m = Make();
  ASSERT_FALSE(m->Setup(Context::Background(), "cred", project, {"a@x.com"}).Err);
  auto r = Last();
  // Lets the name refresh finish first, so that the next change waited for comes from the end of
  // the run.
  ASSERT_TRUE(WaitForChange([](const State& s) { return s.Settings.Name == "Robin"; }));
  r->End(Error("coworker: the chat server closed the connection"));
  // The end is noticed by a background watch, so the state may still say running just after End().
  ASSERT_TRUE(WaitForChange([](const State& s) { return !s.Running; }));
  State s = m->State(Context::Background());
  EXPECT_FALSE(s.Running);
  EXPECT_EQ(s.Error, "The chat server closed the connection.");
  // A run that ended by itself is still closed, once, to release what it holds.
  EXPECT_EQ(r->closes.load(), 1);
}

TEST_F(ManagerTest, OverlappingStartsAndStopsNeverLeaveTwoCoworkers) {
  fs::create_directories(root);
  Write(Manager::SettingsPath(root),
        ToJson(Settings{.Enabled = true, .Folder = project, .Owners = {"a@x.com"}}).dump());
  ASSERT_TRUE(keyring->Save("credential", bridge::secret::FromText("cred")));
  // Holds back the other two threads until the first start is under way, so they are sure to find
  // a start in progress or just finished.
  std::latch entered(1);
  std::atomic<bool> first{true};
  std::atomic<int> alive{0}, most{0};
  Options o = Opts();
  o.Start = [&](const Context&, coworker::Config cfg) -> Result<std::shared_ptr<Runner>> {
    // exchange returns the old value, so only the first start gets true and is slow; later ones go
    // straight on.
    if (first.exchange(false)) {
      entered.count_down();
      std::this_thread::sleep_for(std::chrono::milliseconds(50));  // a slow start in progress
    }
    // Counts live co-workers. Only the first Close() lowers alive, so a second one could not hide
    // an overlap, while closes still records it for the check at the end. Setting done lets a
    // watch waiting on this runner finish.
    struct Counted : FakeRunner {
      Counted(coworker::Config c, std::atomic<int>& a) : FakeRunner(std::move(c)), alive(a) {}
      Result<> Close() override {
        if (closes.fetch_add(1) == 0) alive.fetch_sub(1);
        done.Set();
        return Ok();
      }
      std::atomic<int>& alive;
    };
    auto r = std::make_shared<Counted>(std::move(cfg), alive);
    int now = alive.fetch_add(1) + 1;
    int seen = most.load();
    // Raises most to now unless it is already as high. With now 2 and seen 1 it tries to store 2;
    // if another thread got in first, the failed exchange reloads seen and the comparison is made
    // again.
    while (now > seen && !most.compare_exchange_weak(seen, now)) {
    }
    std::lock_guard lock(mu);
    runners.push_back(r);
    return std::shared_ptr<Runner>(r);
  };
  auto made = Manager::New(o);
  ASSERT_THAT(made, testkit::IsOk());
  Manager& m = **made;
  std::thread resume([&] { m.Resume(Context::Background()); });
  entered.wait();
  // The set-up and the switching off may run in either order, so their outcomes are ignored; the
  // test checks only what holds in both.
  std::thread setup([&] { (void)m.Setup(Context::Background(), "cred2", project, {"a@x.com"}); });
  std::thread off([&] { (void)m.SetEnabled(Context::Background(), false); });
  resume.join();
  setup.join();
  off.join();
  // If the set-up came last, a co-worker is still running, and this stops it before the counts are
  // read.
  m.Close();
  EXPECT_EQ(most.load(), 1) << "two co-workers ran at once";
  EXPECT_EQ(alive.load(), 0);
  std::lock_guard lock(mu);
  // Exactly one close for each start: none was left running and none was stopped twice.
  for (const auto& r : runners) EXPECT_EQ(r->closes.load(), 1);
}

TEST_F(ManagerTest, TheSettingsFileIsPrivateAndStateJsonIsStable) {
  fs::create_directories(root);
  // A leftover temporary file that others may read. A save must not pass its permissions on to the
  // settings file, nor leave it behind.
  const std::string tmp = Manager::SettingsPath(root) + ".tmp";
  Write(tmp, "stale");
  ::chmod(tmp.c_str(), 0644);
  auto m = Make();
  ASSERT_FALSE(m->Setup(Context::Background(), "cred", project, {"a@x.com"}).Err);
  struct stat st {};
  ASSERT_EQ(::stat(Manager::SettingsPath(root).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(fs::exists(tmp));
  const std::string saved = Read(Manager::SettingsPath(root));
  EXPECT_NE(saved.back(), '\n');
  EXPECT_NE(saved.find("\n  \"folder\""), std::string::npos) << "indented by two spaces";

  State s{.Configured = true,
          .Settings = {.Enabled = true, .Folder = "/p", .Owners = {"a@x.com"}},
          .Running = true,
          .Connected = false,
          .Error = "Stopped.",
          .ClaudePath = "/c",
          .Pending = {{.ID = "abcde",
                       .ChannelID = "ch",
                       .Tool = "Bash",
                       .Preview = "ls",
                       .Input = "{}",
                       .Expires = FromUnixMillis(1'700'000'000'500)}},
          .CallsAvailable = false,
          .HasVoiceKey = true,
          .Computer = false,
          .ComputerReason = "computer_off"};
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  // Comparing the text also fixes the order of the keys. Unset settings such as the model are left
  // out, while the empty "from" stays as an array, and the input is a string holding JSON, not a
  // nested object. The expiry of 1,700,000,000,500 milliseconds prints as 22:13:20.5 because the
  // fraction drops its trailing zeros; the time zone is set to UTC above so that it ends in Z on
  // every machine.
  EXPECT_EQ(ToJson(s).dump(),
            R"({"configured":true,"settings":{"enabled":true,"folder":"/p","owners":["a@x.com"],)"
            R"("from":[]},"running":true,"connected":false,"error":"Stopped.","claudePath":"/c",)"
            R"("pending":[{"id":"abcde","channelId":"ch","tool":"Bash","preview":"ls",)"
            R"("input":"{}","expires":"2023-11-14T22:13:20.5Z"}],"callsAvailable":false,)"
            R"("hasVoiceKey":true,"computer":false,"computerReason":"computer_off"})");
}

}  // namespace
}  // namespace vostrel::localagent
