// Organisation backups for the account: the notice, the refusals as sentences, the export's two
// files, and the backup loop end to end on the test chat server.
#include "desktop/internal/app/backups.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <thread>

#include "base/testing/temp_dir.h"
#include "client/chatapi/client.h"
#include "client/payload/payload.h"
#include "desktop/internal/app/client_test_peer.h"
#include "desktop/internal/app/two_accounts_fixture.h"
#include "desktop/internal/uierr/uierr.h"
#include "tests/chatserver/state.h"

namespace vostrel::app {
namespace {

using testing::Sentence;
using testing::TwoAccounts;

// A file that cannot be opened gives an empty string and no error of its own, so callers have to
// notice: the golden test asserts that the text is not empty, and the JSON readers see a failed
// parse.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Keeps the nine permission bits and drops the file type, so a folder and a file compare alike
// (0700, 0600). The struct starts zeroed: when stat fails, the expectation records the path and
// the result is 0, which matches none of the modes the tests expect.
unsigned Mode(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

// Outsider and agent are fixed to false. An empty name is allowed and means that this frame brings
// no name, a case the sample uses twice.
backuppb::Frame Person(std::string id, std::string name, std::string email) {
  return {.item = backuppb::Person{.user_id = std::move(id),
                                   .name = std::move(name),
                                   .email = std::move(email),
                                   .outsider = false,
                                   .agent = false}};
}

// Sets just the id and the name. An empty name stands for a conversation known by its id alone.
backuppb::Frame Conversation(std::string id, std::string name) {
  backuppb::Conversation c;
  c.id = std::move(id);
  c.name = std::move(name);
  return {.item = c};
}

// The text travels as an encoded payload, the form that the transcript has to decode again, not as
// raw bytes. The client id is what reactions, edits and deletions in the sample point at, together
// with the conversation.
backuppb::Frame Message(std::string conversation, std::string author, std::string client_id,
                        int64_t at_ms, const std::string& text) {
  backuppb::Message m;
  m.conversation_id = std::move(conversation);
  m.author_user_id = std::move(author);
  m.client_msg_id = std::move(client_id);
  m.sent_at_ms = at_ms;
  m.body = *payload::Encode({.Text = text});
  return {.item = m};
}

// One member's backup with everything the transcript treats specially.
std::vector<backuppb::Frame> SampleFrames() {
  // The order of the list matters to the tests. The frames count from 0: the info, three persons,
  // a conversation, then m2 at 5, m1 at 6, its copy at 7, the reaction set at 8 and taken back at
  // 9. The JSON test reads 6, 8 and 9 by position, so add new frames at the end. Message m2 (t +
  // 120 s) stands before m1 (t + 60 s) on purpose of order, and c-dm has messages but no
  // conversation frame.
  constexpr int64_t t = 1'893'456'000'000;  // 2030-01-01 00:00 UTC
  return {
      {.item = backuppb::SegmentInfo{.member_user_id = "u-ada",
                                     .writer_device_id = 1,
                                     .created_at_ms = t,
                                     .app_version = "0.1.0-dev"}},
      Person("u-ada", "Ada <Admin> & \"Co\"", "ada@example.com"),
      Person("u-max", "", "max@example.com"),
      Person("u-ada", "", "other@example.com"),  // no name: the earlier name stays
      Conversation("c-general", "general & <friends>"),
      Message("c-general", "u-max", "m2", t + 120'000, "second"),
      Message("c-general", "u-ada", "m1", t + 60'000, "<script>alert('x')</script> 100% %s %n"),
      Message("c-general", "u-ada", "m1", t + 60'000, "a second copy is left out"),
      {.item = backuppb::Reaction{.conversation_id = "c-general",
                                  .message_client_id = "m1",
                                  .user_id = "u-max",
                                  .emoji = "<3",
                                  .on = true,
                                  .at_ms = t + 180'000}},
      {.item = backuppb::Reaction{.conversation_id = "c-general",
                                  .message_client_id = "m1",
                                  .user_id = "u-max",
                                  .emoji = "<3",
                                  .on = false,
                                  .at_ms = t + 240'000}},
      {.item = backuppb::Edit{.conversation_id = "c-general",
                              .message_client_id = "m1",
                              .by_user_id = "u-ada",
                              .body = {},
                              .at_ms = t + 250'000}},
      {.item = backuppb::Deletion{.conversation_id = "c-general",
                                  .message_client_id = "m2",
                                  .by_user_id = "u-max",
                                  .at_ms = t + 300'000}},
      Message("c-dm", "u-<nobody>", "m3", t + 30'000, "from someone unnamed"),
      Conversation("c-unnamed", ""),
      Message("c-unnamed", "u-max", "m4", t + 10'000, "in a conversation without a name"),
  };
}

// The page is compared byte for byte, so a change to the sample frames, the markup or the time
// format needs a matching change of the golden file.
TEST(Transcript, MatchesTheGoldenFile) {
  const std::string golden = ReadAll(std::string(VOSTREL_APP_TESTDATA) + "/transcript.html");
  // A missing golden file reads as empty. Stopping here names that cause instead of showing a
  // whole page as the difference.
  ASSERT_FALSE(golden.empty());
  EXPECT_EQ(transcript(SampleFrames()), golden);
}

// User text reaches the page escaped and as typed: never read as markup or as a format.
TEST(Transcript, UserTextIsEscapedAndLiteral) {
  const std::string page = transcript(SampleFrames());
  // This is the text of m1 as first sent, although the sample also holds an edit of m1 with an
  // empty body: the original text has to stay on the page. The percent signs would be changed or
  // swallowed if the text were ever used as a format string.
  EXPECT_NE(page.find("&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt; 100% %s %n"),
            std::string::npos);
  // The escaped form being present does not rule out a raw copy elsewhere on the page, so the raw
  // tag is looked for as well.
  EXPECT_EQ(page.find("<script>"), std::string::npos);
  EXPECT_NE(page.find("<h2>general &amp; &lt;friends&gt;</h2>"), std::string::npos);
  // The sample's last frame for u-ada has an empty name and another address. The name from the
  // earlier frame must survive it.
  EXPECT_NE(page.find("<b>Ada &lt;Admin&gt; &amp; &#34;Co&#34;</b>"), std::string::npos);
  // No person frame exists for this author, so the id takes the place of the name and needs the
  // same escaping.
  EXPECT_NE(page.find("<b>u-&lt;nobody&gt;</b>"), std::string::npos) << "raw id, escaped";
  EXPECT_EQ(page.find("a second copy"), std::string::npos) << "the first copy wins";
}

// Unlike the transcript, the JSON file is a plain record: nothing is merged, sorted or left out,
// and the position of an element equals the position of its frame.
TEST(WriteFramesJSON, WritesEveryFrameInTheStandardMappingPrivately) {
  testkit::TempDir dir{"app-backup-json"};
  const std::string path = dir.Path("backup.json");
  const auto frames = SampleFrames();
  ASSERT_TRUE(writeFramesJSON(path, frames));
  // The file holds message text, so neither the group nor others may read it.
  EXPECT_EQ(Mode(path), 0600u);
  const std::string text = ReadAll(path);
  EXPECT_NE(text.find("\n  {\n    \"info\": {"), std::string::npos) << "two blanks per level";
  // With exceptions turned off, malformed text gives a discarded value. That is not an array, so
  // the next assertion reports it and the indexing below is never reached.
  auto parsed = nlohmann::json::parse(text, nullptr, false);
  ASSERT_TRUE(parsed.is_array());
  ASSERT_EQ(parsed.size(), frames.size()) << "duplicates are kept here";
  EXPECT_EQ(parsed[6]["message"]["clientMsgId"], "m1");
  // The value is t + 60'000, that is 1893456000000 + 60000. It is text because many JSON readers
  // keep numbers as doubles, which are exact only up to 2^53.
  EXPECT_EQ(parsed[6]["message"]["sentAtMs"], "1893456060000") << "64-bit integers as text";
  EXPECT_EQ(parsed[8]["reaction"]["on"], true);
  // Frame 9 takes the reaction back with on = false. Whoever reads the file must therefore take a
  // missing "on" as false.
  EXPECT_FALSE(parsed[9]["reaction"].contains("on")) << "default values are left out";
}

// A missing status and a status with backups off both give no notice. With backups on, the status
// is carried over field by field, and the key error becomes a fixed sentence.
TEST(BackupNotice, FollowsTheStatus) {
  EXPECT_FALSE(backupNotice(nullptr).has_value());
  backupsync::Status off;
  EXPECT_FALSE(backupNotice(&off).has_value());

  backupsync::Status on;
  on.Enabled = true;
  on.OrgName = "Acme";
  on.EnabledAtMs = 1234;
  on.RetentionDays = 30;
  on.IncludeFiles = true;
  on.IsAdmin = true;
  on.HasBackup = true;
  // Of a restore record the notice keeps the creation time and who granted it: 55 becomes AtMs and
  // "x" becomes GrantedBy. The record's id, its device and its time of use do not appear in the
  // notice.
  on.Restores = {{.ID = "r1", .CreatedAtMs = 55, .UsedAtMs = 0, .DeviceID = 2, .GrantedBy = "x"}};
  on.Fingerprint = "ab cd";
  auto n = backupNotice(&on);
  ASSERT_TRUE(n.has_value());
  // The whole struct is compared, so a field that is carried over wrongly fails here even when the
  // others are right. KeyHolder was never set on the status and must come out false.
  EXPECT_EQ(*n, (shell::BackupNotice{.OrgName = "Acme",
                                     .SinceMs = 1234,
                                     .RetentionDays = 30,
                                     .IncludeFiles = true,
                                     .Fingerprint = "ab cd",
                                     .KeyProblem = "",
                                     .Restores = {{.AtMs = 55, .GrantedBy = "x"}},
                                     .Admin = true,
                                     .KeyHolder = false,
                                     .HasBackup = true}));
  // The user gets the app's own sentence for a key problem, not the text of the underlying error.
  on.KeyProblem = backup::ErrKeyChain;
  EXPECT_EQ(backupNotice(&on)->KeyProblem, kBackupKeyProblem);
}

// The settings view reads the lists as arrays even when they were not fetched, and each element
// with the chat server's own keys.
TEST(BackupOverviewJson, ListsAreAlwaysArraysOfTheServersRecords) {
  // A default overview must still carry all four lists as [], while the notice key is absent
  // altogether and not null.
  const auto empty = nlohmann::json(ToJson(BackupOverview{}));
  EXPECT_EQ(empty, nlohmann::json::parse(R"({"enabled":false,"rotationRecommended":false,
      "keyHolders":[],"holderRequests":[],"restoreRequests":[],"members":[]})"));

  // The notice gets one field, enough to show that it is nested under "notice" with its own key
  // names.
  shell::BackupNotice notice;
  notice.OrgName = "Acme";
  // Each number from 2 to 13 is used for one purpose within its record, so that two swapped fields
  // show up as a wrong value.
  BackupOverview full{
      .Enabled = true,
      .Notice = notice,
      .RotationRecommended = true,
      .KeyHolders = {{.UserID = "u-1",
                      .DeviceID = 2,
                      .Email = "a@x",
                      .Name = "Ann",
                      .DeviceName = "laptop",
                      .SinceMs = 7}},
      .HolderRequests = {{.ID = "kr-1",
                          .Email = "b@x",
                          .Name = "Ben",
                          .DeviceName = "desk",
                          .CreatedAtMs = 8,
                          .Device = {.UserID = "u-2",
                                     .DeviceID = 3,
                                     .IdentityKey = {5, 1},
                                     .SealingKey = {},
                                     .SealingSignature = {0xff}}}},
      .RestoreRequests = {{.ID = "rr-1",
                           .UserID = "u-3",
                           .Email = "c@x",
                           .Name = "Cy",
                           .DeviceName = "phone",
                           .DeviceCreatedMs = 9,
                           .CreatedAtMs = 10,
                           .Device = {.UserID = "u-3",
                                      .DeviceID = 4,
                                      .IdentityKey = {},
                                      .SealingKey = {},
                                      .SealingSignature = {}}}},
      .Members = {{.UserID = "u-3",
                   .Email = "c@x",
                   .Name = "Cy",
                   .Segments = 2,
                   .Bytes = 300,
                   .FirstItemMs = 11,
                   .LastItemMs = 12,
                   .LastCommitMs = 13,
                   .IsMember = true,
                   .Held = true}},
  };
  const auto j = nlohmann::json(ToJson(full));
  EXPECT_EQ(j["notice"]["orgName"], "Acme");
  EXPECT_EQ(j["rotationRecommended"], true);
  // The JSON values are compared by content, so the order of the keys does not matter, but an
  // extra or missing key fails. The outer keys are in camel case, while the records inside keep
  // the server's snake case.
  EXPECT_EQ(j["keyHolders"], nlohmann::json::parse(R"([{"user_id":"u-1","device_id":2,
      "email":"a@x","name":"Ann","device_name":"laptop","since_ms":7}])"));
  // Key bytes are written as base64: the bytes 5, 1 become "BQE=" and the single byte 0xff becomes
  // "/w==". The empty sealing key becomes null and not an empty string.
  EXPECT_EQ(j["holderRequests"][0]["device"], nlohmann::json::parse(R"({"user_id":"u-2",
      "device_id":3,"identity_key":"BQE=","sealing_key":null,"sealing_signature":"/w=="})"));
  EXPECT_EQ(j["holderRequests"][0]["created_at_ms"], 8);
  // The request carries two times that are easily mixed up: 9 is when the device was created, 10
  // is when it asked.
  EXPECT_EQ(j["restoreRequests"][0]["device_created_at_ms"], 9);
  EXPECT_EQ(j["restoreRequests"][0]["user_id"], "u-3");
  EXPECT_EQ(j["members"], nlohmann::json::parse(R"([{"user_id":"u-3","email":"c@x","name":"Cy",
      "segments":2,"bytes":300,"first_item_ms":11,"last_item_ms":12,"last_commit_ms":13,
      "is_member":true,"held":true}])"));
}

// Three outcomes are covered: the server's own message is kept, a known error of the backup code
// gets the app's sentence, and an unknown failure passes through without one.
TEST(BackupErr, TurnsRefusalsIntoSentences) {
  const Error update = chatapi::Error{.Status = 426,
                                      .Message = "Update the app.",
                                      .Path = "POST /x",
                                      .Reason = "apps_need_update"}
                           .ToError();
  EXPECT_EQ(Sentence(backupErr(update)), "Update the app.");
  // The error is wrapped first, to show that it is recognised by its identity in the chain and not
  // by comparing the outermost error or its text.
  EXPECT_EQ(Sentence(backupErr(Wrap(backupsync::ErrNotKeyHolder, "x: %w"))),
            "This device does not hold your organisation's backup key yet. Ask another admin to "
            "approve it, or enter the recovery code.");
  // This error has a status and a message but no reason. Its message "down" must not be offered to
  // the user as a sentence.
  const Error other =
      chatapi::Error{.Status = 500, .Message = "down", .Path = "GET /y", .Reason = ""}.ToError();
  EXPECT_EQ(uierr::Find(backupErr(other)), nullptr) << "left for the shell to present";
}

// --- End to end on the test chat server --------------------------------------------------------

constexpr auto kWait = std::chrono::seconds(20);

// Polls `cond` (really) until it holds or kWait passes: the loops under test run on their own
// threads against a real server.
bool Eventually(const std::function<bool()>& cond) {
  // The steady clock keeps the deadline right when the system time is changed during a run.
  const auto until = std::chrono::steady_clock::now() + kWait;
  while (std::chrono::steady_clock::now() < until) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // One last try after the deadline: the condition may have come true during the final sleep. The
  // condition can run many times, so it must bear being repeated.
  return cond();
}

// Alice is an admin of two workspaces in which Bob is a member; "Team" of the base fixture has
// no backups. Bob's backup engine reads a clock an hour ahead, so that what he sends is due for
// upload at once.
class AppBackups : public TwoAccounts {
 protected:
  // The base fixture comes first, because the server and both signed-in accounts are used right
  // below.
  void SetUp() override {
    TwoAccounts::SetUp();
    // A fatal assertion in the base set-up returns from that function alone. Without this check
    // the code below would go on with accounts or a server that may not exist.
    if (HasFatalFailure()) return;
    // Each pair is a user and a role: Alice gets 1 in both workspaces, Bob gets 3. No backups are
    // enabled here, so a test can still look at the state before they are.
    alpha_ = server_->SeedWorkspace("Alpha", "alpha", {{alice_->user, 1}, {bob_->user, 3}});
    alpha_general_ = server_->SeedChannel(alpha_, 1, "alpha-general", {alice_->user, bob_->user});
    beta_ = server_->SeedWorkspace("Beta", "beta", {{alice_->user, 1}, {bob_->user, 3}});
    beta_general_ = server_->SeedChannel(beta_, 1, "beta-general", {alice_->user, bob_->user});
    // The hook is in place before any test enables backups, so the passes that upload Bob's
    // messages already see the later clock. Without it the tests would have to wait until a
    // message is old enough to be due.
    bob_->client->SetHooksForTest(
        {.BackupNow = [] { return RealClock().Now() + std::chrono::hours(1); }});
  }

  // Enables backups in both workspaces and waits until Bob's loop writes in both.
  void EnableBoth() {
    // Alice's first device does the enabling, which makes it the holder of the key in both
    // workspaces. The tests rely on this when she exports, grants or approves.
    for (const auto& ws : {alpha_, beta_}) {
      auto code = alice_->client->EnableBackups(ctx_, ws, 30, false);
      ASSERT_TRUE(code) << code.error();
      EXPECT_EQ(code->size(), backup::kRecoveryCodeLength);
    }
    // Enabling returns before Bob's client has reacted, since his loop runs on its own thread.
    // Messages sent before this point might come too early to be recorded.
    ASSERT_TRUE(Eventually([&] { return BobWrites(alpha_) && BobWrites(beta_); }))
        << "the server's backups_changed kicked Bob's loop in both workspaces";
    // A value here means that Bob's client is recording for backup.
    // RecordingStopsOnlyOnADefiniteAnswer later watches this same value disappear.
    ASSERT_TRUE(ClientTestPeer::BackupSince(*bob_->client).has_value());
  }

  // Looks at the server's own records and not at Bob's client, so a true result shows that his
  // registration as a writer has really arrived.
  bool BobWrites(const std::string& ws) {
    return server_->With([&](chatserver::State& s) {
      auto& writers = s.backups[ws].writers;
      return writers.count(bob_->user) > 0;
    });
  }

  // The client ids of the messages in Bob's committed segments of a workspace, as Alice reads
  // them with her key.
  std::vector<std::string> BackedUp(const std::string& ws) {
    // A failed export or an unreadable file gives an empty list and not a test failure, because
    // callers poll: early on there may be nothing to read yet. Finding an id proves the whole way,
    // from Bob's upload to Alice reading it with her key.
    std::vector<std::string> out;
    // A new directory for each call keeps the repeated exports of a polling test apart.
    testkit::TempDir dir{"app-backup-read"};
    auto folder = alice_->client->ExportMemberBackup(ctx_, ws, bob_->user, dir.Path("x"));
    if (!folder) return out;
    auto parsed = nlohmann::json::parse(ReadAll(*folder + "/backup.json"), nullptr, false);
    if (!parsed.is_array()) return out;
    for (const auto& f : parsed) {
      if (f.contains("message")) out.push_back(f["message"].value("clientMsgId", ""));
    }
    return out;
  }

  // The trailing slash belongs to the route. It tells the status apart from the lists in
  // ListRoutes(), so failing one does not fail the other.
  static std::string StatusRoute() { return "GET /v1/workspaces/{ws}/backups/"; }

  // Waits until no loop has asked for a backup status for a while: the passes that the last
  // events kicked are over.
  void Quiet() {
    // Counts status requests from all clients, Alice's included, over the whole log. The log must
    // not be cleared while Quiet runs, or the count would fall and look like activity.
    auto count = [&] {
      size_t n = 0;
      for (const auto& r : server_->Requests()) n += r.route == StatusRoute() ? 1 : 0;
      return n;
    };
    size_t last = count();
    // Ends after 25 unchanged readings in a row, 20 ms apart, so about half a second of silence. A
    // single new request sets the counter back: 24 quiet readings followed by one request start
    // again from 0. There is no deadline, so this returns only once the loops have settled.
    for (int still = 0; still < 25;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      const size_t now = count();
      still = now == last ? still + 1 : 0;
      last = now;
    }
  }

  std::string alpha_, alpha_general_, beta_, beta_general_;
};

TEST_F(AppBackups, KickedLoopUploadsEveryWorkspaceAndARestoreReachesTheSecondDevice) {
  EnableBoth();
  const auto in_alpha = MustSend(*bob_, alpha_general_, "hello alpha");
  const auto in_beta = MustSend(*bob_, beta_general_, "hello beta");
  // A settings change is a backups_changed event: Bob's loop runs again at once.
  ASSERT_TRUE(alice_->client->SetBackupSettings(ctx_, alpha_, 60, false));
  // The settings change concerned Alpha alone, yet the message in Beta has to arrive too: one kick
  // makes the loop go through all the workspaces, not just the one named by the event.
  ASSERT_TRUE(Eventually([&] {
    auto a = BackedUp(alpha_);
    auto b = BackedUp(beta_);
    return std::find(a.begin(), a.end(), in_alpha.ClientID) != a.end() &&
           std::find(b.begin(), b.end(), in_beta.ClientID) != b.end();
  })) << "both workspaces were ticked";

  // The notice on the snapshot.
  auto snap = alice_->app->Snapshot(ctx_);
  ASSERT_TRUE(snap) << snap.error();
  for (const auto& w : snap->Workspaces) {
    SCOPED_TRACE(w.Name);
    // The base fixture's workspace never had backups enabled, so it must show no notice even
    // though its neighbours do.
    if (w.ID == ws_) {
      EXPECT_FALSE(w.Backups.has_value());
      continue;
    }
    ASSERT_TRUE(w.Backups.has_value());
    EXPECT_TRUE(w.Backups->Admin);
    // Alice's device enabled the backups, so it holds the key without having asked for it.
    EXPECT_TRUE(w.Backups->KeyHolder);
    EXPECT_FALSE(w.Backups->Fingerprint.empty());
    EXPECT_EQ(w.Backups->KeyProblem, "");
  }

  // Bob's second device: Alice learns its identity from a message, then it asks for a restore.
  auto bob2 = SignIn("bob2", "bob@example.com");
  ASSERT_TRUE(bob2);
  const auto hi = MustSend(*bob2, alpha_general_, "it is me, on a new device");
  // The grant is made for the new device, so Alice's client must know that device first. Waiting
  // for the message makes sure of it before the request is answered.
  ASSERT_TRUE(alice_->heard.WaitClientID(hi.ClientID));
  ASSERT_TRUE(bob2->client->RequestHistoryRestore(ctx_, alpha_));
  auto waiting = alice_->client->API()->RestoreRequests(ctx_, alpha_);
  ASSERT_TRUE(waiting) << waiting.error();
  ASSERT_EQ(waiting->size(), 1u);

  // Builds an id that differs from the real one in letter case alone, to show that requests are
  // matched exactly. The cast to unsigned char is needed because toupper is undefined for negative
  // values.
  std::string differs = waiting->at(0).ID;
  for (char& c : differs) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // An id made up of digits and dashes has no other case. The wrong attempt is then skipped, as it
  // would be a real grant.
  if (differs != waiting->at(0).ID) {
    auto wrong = alice_->client->GrantHistoryRestore(ctx_, alpha_, differs);
    ASSERT_FALSE(wrong);
    EXPECT_EQ(Sentence(wrong.error()), "That request is no longer waiting.");
  }
  // The refused attempt must not have used up the request: the same request is granted here under
  // its exact id.
  auto granted = alice_->client->GrantHistoryRestore(ctx_, alpha_, waiting->at(0).ID);
  ASSERT_TRUE(granted) << granted.error();
  EXPECT_GT(*granted, 0);
  // The grant is a backups_changed event: the second device's loop imports.
  EXPECT_TRUE(
      Eventually([&] { return InHistory(*bob2, alpha_general_, in_alpha.ClientID).has_value(); }));
}

// Recording stops only when every workspace answered that backups are off or not writable.
TEST_F(AppBackups, RecordingStopsOnlyOnADefiniteAnswer) {
  EnableBoth();
  // Lets the background passes finish. One that was still running could take the failure queued
  // below, and the pass called by hand would then see a clean answer.
  Quiet();
  // Switches backups off directly in the server's state and not through a client's settings call,
  // so that the test can decide itself when Bob's client finds out.
  server_->With([&](chatserver::State& s) {
    for (auto& [id, b] : s.backups) b.enabled = false;
  });
  server_->FailNext(StatusRoute(), 1, 503, R"({"error":"down"})");
  // Bob's client asks for three statuses, one per workspace. One fails and the other two say off,
  // which is not enough to stop recording: messages sent meanwhile would be missing if the third
  // were on.
  bob_->client->runBackups(ctx_);
  EXPECT_TRUE(ClientTestPeer::BackupSince(*bob_->client).has_value())
      << "one status did not come: it might have said backups are on";

  // The number matches the three statuses of one pass exactly. A larger number would leave a
  // failure behind for the last pass, which needs clean answers.
  server_->FailNext(StatusRoute(), 3, 503, R"({"error":"down"})");
  bob_->client->runBackups(ctx_);
  EXPECT_TRUE(ClientTestPeer::BackupSince(*bob_->client).has_value()) << "every status failed";

  bob_->client->runBackups(ctx_);
  EXPECT_FALSE(ClientTestPeer::BackupSince(*bob_->client).has_value()) << "every answer is off";
}

TEST_F(AppBackups, ExportWritesTheTwoFilesIntoAPrivateFolder) {
  EnableBoth();
  // Mixes markup, an ampersand, both kinds of quotes and format signs, so that one message covers
  // the escaping all the way through sending, backup and export.
  const std::string text = "<b>bold?</b> & \"quotes\" 'n' %s%d";
  const auto sent = MustSend(*bob_, alpha_general_, text);
  ASSERT_TRUE(alice_->client->SetBackupSettings(ctx_, alpha_, 30, false));
  // The export below is made once, without polling, so the message has to be in a committed
  // segment before it starts.
  ASSERT_TRUE(Eventually([&] {
    auto a = BackedUp(alpha_);
    return std::find(a.begin(), a.end(), sent.ClientID) != a.end();
  }));

  testkit::TempDir dir{"app-backup-export"};
  auto folder = alice_->client->ExportMemberBackup(ctx_, alpha_, bob_->user, dir.Path("out"));
  ASSERT_TRUE(folder) << folder.error();
  const std::string name = std::filesystem::path(*folder).filename();
  // The search starts and ends at position 0, which makes it a test for a prefix: the fixed words,
  // the first eight characters of the member's id and a blank. What follows the blank is left
  // open.
  EXPECT_EQ(name.rfind("Vostrel backup " + bob_->user.substr(0, 8) + " ", 0), 0u) << name;
  EXPECT_EQ(Mode(*folder), 0700u);
  EXPECT_EQ(Mode(*folder + "/backup.json"), 0600u);
  EXPECT_EQ(Mode(*folder + "/transcript.html"), 0600u);
  const std::string page = ReadAll(*folder + "/transcript.html");
  EXPECT_NE(page.find("<h2>alpha-general</h2>"), std::string::npos);
  EXPECT_NE(page.find("</b>: &lt;b&gt;bold?&lt;/b&gt; &amp; &#34;quotes&#34; &#39;n&#39; %s%d</p>"),
            std::string::npos)
      << page;

  // The member id names the folder: nothing but a UUID may.
  for (const std::string& bad :
       std::vector<std::string>{"../../../tmp/x", std::string(bob_->user).append("/..")}) {
    SCOPED_TRACE(bad);
    // The second id starts with a real UUID and goes on with "/..", so a check that looked at the
    // beginning alone would let it through. Both must be refused before they become part of a
    // path.
    auto refused = alice_->client->ExportMemberBackup(ctx_, alpha_, bad, dir.Path("out"));
    EXPECT_FALSE(refused);
  }
}

// Alice's second device becomes a key holder by approval; after a rotation the new recovery code
// makes a device a holder, an older one does not.
TEST_F(AppBackups, KeyHolderApprovalRotationAndRecoveryCodes) {
  // Kept for the end of the test, where this code has become outdated through the rotation.
  auto first_code = alice_->client->EnableBackups(ctx_, alpha_, 30, false);
  ASSERT_TRUE(first_code) << first_code.error();
  auto alice2 = SignIn("alice2", "alice@example.com");
  ASSERT_TRUE(alice2);
  // The message introduces the second device to Alice's first one, which has to know it before it
  // can hand over the key.
  const auto hi = MustSend(*alice2, alpha_general_, "my second device");
  ASSERT_TRUE(alice_->heard.WaitClientID(hi.ClientID));

  testkit::TempDir dir{"app-backup-holder"};
  // The second device belongs to the same admin account and is refused all the same: holding the
  // key is a matter of the device, not of the account.
  auto before = alice2->client->ExportMemberBackup(ctx_, alpha_, bob_->user, dir.Path("a"));
  ASSERT_FALSE(before);
  EXPECT_EQ(Sentence(before.error()),
            "This device does not hold your organisation's backup key yet. Ask another admin to "
            "approve it, or enter the recovery code.");

  ASSERT_TRUE(alice2->client->RequestBackupKey(ctx_, alpha_));
  auto waiting = alice_->client->API()->KeyHolderRequests(ctx_, alpha_);
  ASSERT_TRUE(waiting) << waiting.error();
  ASSERT_EQ(waiting->size(), 1u);
  std::string differs = waiting->at(0).ID;
  for (char& c : differs) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The wrong id is only a test if it really differs, so the request's id must contain at least
  // one lower-case letter.
  ASSERT_NE(differs, waiting->at(0).ID);
  auto wrong = alice_->client->ApproveBackupKey(ctx_, alpha_, differs);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(Sentence(wrong.error()), "That request is no longer waiting.");
  ASSERT_TRUE(alice_->client->ApproveBackupKey(ctx_, alpha_, waiting->at(0).ID));
  // The same call that was refused above now succeeds with no further step on the second device.
  // Bob has sent nothing in this test, so an export does not depend on there being messages.
  EXPECT_TRUE(alice2->client->ExportMemberBackup(ctx_, alpha_, bob_->user, dir.Path("b")));

  auto rotated = alice_->client->RotateBackupKey(ctx_, alpha_);
  ASSERT_TRUE(rotated) << rotated.error();
  EXPECT_NE(*rotated, *first_code);
  auto old = alice2->client->AdoptBackupRecoveryCode(ctx_, alpha_, *first_code);
  ASSERT_FALSE(old);
  // Checked by identity, so that an outdated code is told apart from one that is simply mistyped
  // or from a failed request.
  EXPECT_TRUE(Is(old.error(), backupsync::ErrRecoveryCodeNotCurrent)) << old.error();
  auto current = alice2->client->AdoptBackupRecoveryCode(ctx_, alpha_, *rotated);
  EXPECT_TRUE(current) << current.error();
}

// The routes of the four lists the settings view shows, as Requests() names them.
const std::vector<std::string>& ListRoutes() {
  // The order carries meaning: the overview test takes the first 0, 2 or 4 entries as what an
  // asker may fetch. The two lists open to any admin therefore come before the two kinds of
  // requests, and entry 0 must stay the key holders.
  static const std::vector<std::string> routes = {
      "GET /v1/workspaces/{ws}/backups/key-holders",
      "GET /v1/workspaces/{ws}/backups/members",
      "GET /v1/workspaces/{ws}/backups/key-holder-requests",
      "GET /v1/workspaces/{ws}/backups/restore-requests",
  };
  return routes;
}

// An admin who holds the key sees every list: the holders, the members with a backup, and the
// requests of a device that wants the key and of a device that wants its history back.
TEST_F(AppBackups, OverviewOfAKeyHolderListsEverything) {
  EnableBoth();
  MustSend(*bob_, alpha_general_, "for the members list");
  // The values are the ones already in force. The call is made for its event, which sends Bob's
  // loop on another pass.
  ASSERT_TRUE(alice_->client->SetBackupSettings(ctx_, alpha_, 30, false));
  auto alice2 = SignIn("alice2", "alice@example.com");
  ASSERT_TRUE(alice2);
  ASSERT_TRUE(alice2->client->RequestBackupKey(ctx_, alpha_));
  auto bob2 = SignIn("bob2", "bob@example.com");
  ASSERT_TRUE(bob2);
  ASSERT_TRUE(bob2->client->RequestHistoryRestore(ctx_, alpha_));

  // Starts out as an error so that the variable exists outside the lambda. Each poll replaces it,
  // and the last one, with Bob in the members list, is what the checks below read.
  Result<BackupOverview> seen = Errorf("not read yet");
  ASSERT_TRUE(Eventually([&] {
    seen = alice_->client->BackupOverview(ctx_, alpha_);
    return seen && !seen->Members.empty();
  })) << "Bob's upload shows in the members list";
  const BackupOverview& o = *seen;
  EXPECT_TRUE(o.Enabled);
  ASSERT_TRUE(o.Notice.has_value());
  EXPECT_EQ(o.Notice->RetentionDays, 30);
  EXPECT_TRUE(o.Notice->Admin);
  EXPECT_TRUE(o.Notice->KeyHolder);
  EXPECT_FALSE(o.Notice->Fingerprint.empty());
  // Alice's second device has asked for the key but was not approved, so it counts as a request
  // and not as a holder.
  ASSERT_EQ(o.KeyHolders.size(), 1u);
  EXPECT_EQ(o.KeyHolders[0].UserID, alice_->user);
  ASSERT_EQ(o.Members.size(), 1u);
  EXPECT_EQ(o.Members[0].UserID, bob_->user);
  EXPECT_GT(o.Members[0].Segments, 0);
  ASSERT_EQ(o.HolderRequests.size(), 1u);
  EXPECT_EQ(o.HolderRequests[0].Device.UserID, alice_->user);
  ASSERT_EQ(o.RestoreRequests.size(), 1u);
  EXPECT_EQ(o.RestoreRequests[0].UserID, bob_->user);

  // The other workspace's view holds only its own requests.
  auto beta = alice_->client->BackupOverview(ctx_, beta_);
  ASSERT_TRUE(beta) << beta.error();
  EXPECT_TRUE(beta->Enabled);
  EXPECT_TRUE(beta->HolderRequests.empty());
  EXPECT_TRUE(beta->RestoreRequests.empty());
}

// Who asks decides which lists are fetched at all: a member reads the status only, an admin
// without the key also the holders and members, a key holder everything; with backups off
// nobody reads a list.
TEST_F(AppBackups, OverviewFetchesOnlyWhatTheAskerMaySee) {
  auto alice2 = SignIn("alice2", "alice@example.com");
  ASSERT_TRUE(alice2);
  // Read before backups are enabled and checked at the very end, so that the empty view comes from
  // the same account that sees everything later.
  auto off = alice_->client->BackupOverview(ctx_, alpha_);
  ASSERT_TRUE(off) << off.error();
  EnableBoth();
  Quiet();

  struct Case {
    std::string name;
    Client* client;
    size_t lists_fetched;  // the first n of ListRoutes()
    bool enabled;
  };
  const Case cases[] = {
      {"member", bob_->client.get(), 0, true},
      {"admin without the key", alice2->client.get(), 2, true},
      {"admin holding the key", alice_->client.get(), 4, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts with an empty log. Otherwise the routes fetched by one asker would be
    // counted for the next.
    server_->ClearRequests();
    auto o = c.client->BackupOverview(ctx_, alpha_);
    ASSERT_TRUE(o) << o.error();
    EXPECT_EQ(o->Enabled, c.enabled);
    ASSERT_TRUE(o->Notice.has_value());
    if (c.lists_fetched == 0) {
      EXPECT_TRUE(o->KeyHolders.empty());
      EXPECT_TRUE(o->Members.empty());
    } else {
      // Only the holders are expected to be filled for admins: no message is sent in this test, so
      // nothing is claimed about the members list.
      EXPECT_FALSE(o->KeyHolders.empty());
    }
    if (c.lists_fetched < 4) {
      EXPECT_TRUE(o->HolderRequests.empty());
      EXPECT_TRUE(o->RestoreRequests.empty());
    }
    // A set, because the question is whether a route was asked for at all, not how often.
    std::set<std::string> asked;
    for (const auto& r : server_->Requests()) asked.insert(r.route);
    for (size_t i = 0; i < ListRoutes().size(); ++i) {
      // An empty list in the result could also come from a fetch that was refused, so the requests
      // themselves are checked. With 2 lists allowed, entries 0 and 1 must have been asked for and
      // entries 2 and 3 must not.
      EXPECT_EQ(asked.count(ListRoutes()[i]), i < c.lists_fetched ? 1u : 0u) << ListRoutes()[i];
    }
  }

  // Before backups were on, the admin's view was empty and without a notice.
  EXPECT_FALSE(off->Enabled);
  EXPECT_FALSE(off->Notice.has_value());
  EXPECT_TRUE(off->KeyHolders.empty());
  EXPECT_TRUE(off->Members.empty());
}

// A status that cannot be read fails the view; a list that cannot be read is left empty and the
// others still come.
TEST_F(AppBackups, OverviewFailsOnlyWithoutTheStatus) {
  auto code = alice_->client->EnableBackups(ctx_, alpha_, 30, false);
  ASSERT_TRUE(code) << code.error();
  // The queued failures go to the next matching request, whoever makes it. With the loops at rest,
  // that is the overview called by the test.
  Quiet();

  server_->FailNext(StatusRoute(), 1, 503, R"({"error":"down"})");
  auto failed = alice_->client->BackupOverview(ctx_, alpha_);
  ASSERT_FALSE(failed);
  // The server's error has to be still reachable in the chain, with its status, so that the shell
  // can present it.
  const auto* refused = As<chatapi::Error>(failed.error());
  ASSERT_NE(refused, nullptr) << failed.error();
  EXPECT_EQ(refused->Status, 503);

  server_->FailNext(ListRoutes()[0], 1, 503, R"({"error":"down"})");
  auto partial = alice_->client->BackupOverview(ctx_, alpha_);
  ASSERT_TRUE(partial) << partial.error();
  EXPECT_TRUE(partial->Enabled);
  EXPECT_TRUE(partial->KeyHolders.empty()) << "its fetch failed";
  // The failure was queued for one request, so this second read succeeds. It shows that the empty
  // list of the failed read was not kept.
  auto whole = alice_->client->BackupOverview(ctx_, alpha_);
  ASSERT_TRUE(whole) << whole.error();
  EXPECT_EQ(whole->KeyHolders.size(), 1u);
}

// The client object outlives the session, so its operations can still be called after signing out
// and must answer with the sentence and not with a failure from deeper down.
TEST_F(AppBackups, OperationsNeedASession) {
  ASSERT_TRUE(alice_->app->SignOut(ctx_).err);
  auto code = alice_->client->EnableBackups(ctx_, alpha_, 30, false);
  ASSERT_FALSE(code);
  EXPECT_EQ(Sentence(code.error()), "You are not signed in.");
  auto overview = alice_->client->BackupOverview(ctx_, alpha_);
  ASSERT_FALSE(overview);
  EXPECT_EQ(Sentence(overview.error()), "You are not signed in.");
}

}  // namespace
}  // namespace vostrel::app
