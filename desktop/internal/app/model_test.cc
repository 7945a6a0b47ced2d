// The model of a signed-in account against the test chat server: the snapshot of workspaces,
// customers, channels and members; presence updates and a failed presence fetch; huddle changes
// announced over the WebSocket.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/testing/eventually.h"
#include "base/testing/temp_dir.h"
#include "client/chatapi/client.h"
#include "desktop/internal/app/app.h"
#include "desktop/internal/app/client_test_peer.h"
#include "tests/chatserver/server.h"
#include "tests/chatserver/ws_server.h"

namespace vostrel::app {
namespace {

// Values heard by one subscriber, with a wait for the n-th.
template <typename T>
class Heard {
 public:
  void Add(const T& v) {
    std::lock_guard lock(mu_);
    items_.push_back(v);
    cv_.notify_all();
  }
  // Returns false if the n-th value has not come within 20 seconds. The test is for at least n, so
  // values that arrived before the call count too.
  bool WaitSize(size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(20), [&] { return items_.size() >= n; });
  }
  // Hands out a copy, so a test can index it while a callback on another thread adds more.
  std::vector<T> Items() {
    std::lock_guard lock(mu_);
    return items_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<T> items_;
};

// Runs a real App against an in-process chat server, with its store in a temporary directory.
// Tests call SignIn, seed the server's state directly, and then look at the snapshot or at what
// subscribers heard. The signed-in session runs its own presence loop on the real clock, so a test
// that counts presence updates first waits for that loop's first one.
class Model : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = chatserver::Server::Start();
    ASSERT_TRUE(s) << s.error();
    server_ = std::move(*s);
    auto a = App::New({.Root = dir_.Path("root"), .DefaultServerURL = server_->URL()});
    ASSERT_TRUE(a) << a.error();
    app_ = std::move(*a);
    // Subscribed before sign-in, so the update from the session's first refresh cannot be missed.
    cancel_presence_ =
        app_->SubscribePresence([this](const shell::PresenceUpdate& p) { presence_.Add(p); });
  }
  void TearDown() override {
    // The callback writes to presence_, which is destroyed before app_ because members go in
    // reverse order of declaration; the subscription therefore ends here. Both checks are needed
    // since TearDown also runs after a SetUp that failed halfway.
    if (cancel_presence_) cancel_presence_();
    if (app_) (void)app_->Close();
  }

  // Unlocks the store, asks for a code, and completes with the code the server mailed. A failed
  // ASSERT returns from this function alone, which is why callers wrap it in
  // ASSERT_NO_FATAL_FAILURE. On success me_ holds the server's user id and client_ the active
  // session.
  void SignIn(const std::string& email) {
    Outcome o = app_->Unlock(ctx_, Secret(AsBytes(std::string_view("passphrase"))));
    ASSERT_TRUE(o.err) << o.err.error();
    o = app_->StartSignIn(ctx_, server_->URL(), email);
    ASSERT_TRUE(o.err) << o.err.error();
    o = app_->CompleteSignIn(ctx_, server_->MailedCode(email));
    ASSERT_TRUE(o.err) << o.err.error();
    ASSERT_EQ(o.state.Stage, kStageReady);
    me_ = server_->With([&](chatserver::State& s) { return s.FindUserByEmail(email)->id; });
    auto c = app_->ActiveClient();
    ASSERT_TRUE(c) << c.error();
    client_ = *c;
  }

  // Matches the route pattern, not the concrete path, so requests for different workspaces add up
  // under one {ws} route.
  size_t Count(const std::string& route) {
    size_t n = 0;
    for (const auto& r : server_->Requests()) n += r.route == route;
    return n;
  }

  Context ctx_;
  testkit::TempDir dir_{"app-model"};
  std::unique_ptr<chatserver::Server> server_;
  std::unique_ptr<App> app_;
  std::shared_ptr<Client> client_;
  std::string me_;
  Heard<shell::PresenceUpdate> presence_;
  shell::CancelFunc cancel_presence_;
};

TEST_F(Model, SnapshotOfTwoWorkspaces) {
  ASSERT_NO_FATAL_FAILURE(SignIn("alice@example.com"));
  std::string bob = server_->SeedUser("bob@example.com", "Bob Stone");
  std::string zed = server_->SeedUser("zed@example.com");
  std::string dave = server_->SeedUser("dave@example.com", "dave");
  std::string w1 = server_->SeedWorkspace("Acme team", "acme", {{me_, 1}, {zed, 3}, {bob, 3}});
  std::string w2 = server_->SeedWorkspace("Partner", "partner", {{dave, 1}, {me_, 3}});
  server_->With([&](chatserver::State& s) {
    s.users[bob].presence = "away";
    auto& a = s.workspaces[w1];
    a.customers["cu-1"] = {.id = "cu-1", .name = "Globex", .created_at = ""};
    a.customer_order.push_back("cu-1");
    // Alice is a guest of Partner, from its customer Initech.
    auto& p = s.workspaces[w2];
    // Partner has two customers on the server, so the empty Customers list expected below shows
    // that Snapshot did not ask, not that there was nothing to find.
    for (auto id : {"cu-2", "cu-3"}) {
      p.customers[id] = {
          .id = id, .name = id == std::string("cu-2") ? "Initech" : "Hooli", .created_at = ""};
      p.customer_order.push_back(id);
    }
    p.members[me_].affiliation = 2;
    p.members[me_].customer_id = "cu-2";
  });
  std::string general = server_->SeedChannel(w1, 1, "general", {me_, bob});
  std::string zeta = server_->SeedChannel(w1, 2, "Zeta", {me_, bob});
  std::string dm_bob = server_->SeedChannel(w1, 3, "", {me_, bob});
  std::string dm_self = server_->SeedChannel(w1, 3, "", {me_});
  std::string lobby = server_->SeedChannel(w2, 1, "lobby", {me_, dave});
  // The name for cu-2 can come just from the workspace's own Customer record, because Snapshot
  // lists no customers for an outsider.
  server_->With([&](chatserver::State& s) { s.channels[lobby].customer_id = "cu-2"; });
  ASSERT_TRUE(ClientTestPeer::SetMuted(*client_, zeta));
  // Snapshot refreshes presence when its map is empty, and the session's loop may have filled it
  // before bob shared a workspace with alice.
  ClientTestPeer::RefreshPresence(*client_, ctx_);  // bob's presence is known from here on
  // Clears the log so that the count of customer requests below covers the snapshot alone.
  server_->ClearRequests();

  auto snap = app_->Snapshot(ctx_);
  ASSERT_TRUE(snap) << snap.error();

  ASSERT_EQ(snap->Workspaces.size(), 2u);
  EXPECT_EQ(snap->Workspaces[0].ID, w1);
  EXPECT_EQ(snap->Workspaces[0].Initials, "AT");
  EXPECT_TRUE(snap->Workspaces[0].Admin);
  EXPECT_EQ(snap->Workspaces[0].Customers,
            (std::vector<shell::Customer>{{.ID = "cu-1", .Name = "Globex"}}));
  EXPECT_EQ(snap->Workspaces[1].ID, w2);
  EXPECT_TRUE(snap->Workspaces[1].Outsider);
  EXPECT_EQ(snap->Workspaces[1].Customer, "Initech");
  EXPECT_TRUE(snap->Workspaces[1].Customers.empty());
  EXPECT_EQ(Count("GET /v1/workspaces/{ws}/customers"), 1u) << "an outsider lists no customers";

  struct Want {
    std::string id, kind, name;
    bool muted;
    std::string customer;
  };
  // Expected order after sorting: kinds as text put dm before private before public, and names
  // decide within a kind. Bob's direct channel takes his name, while the one holding just alice
  // falls back to the generic name.
  const std::vector<Want> want = {{dm_bob, "dm", "Bob Stone", false, ""},
                                  {dm_self, "dm", "Direct message", false, ""},
                                  {zeta, "private", "Zeta", true, ""},
                                  {general, "public", "general", false, ""},
                                  {lobby, "public", "lobby", false, "Initech"}};
  // Must be an ASSERT, since the loop indexes Channels by the size of want.
  ASSERT_EQ(snap->Channels.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(want[i].name);
    EXPECT_EQ(snap->Channels[i].ID, want[i].id);
    EXPECT_EQ(snap->Channels[i].Kind, want[i].kind);
    EXPECT_EQ(snap->Channels[i].Name, want[i].name);
    EXPECT_EQ(snap->Channels[i].Muted, want[i].muted);
    EXPECT_EQ(snap->Channels[i].Customer, want[i].customer);
  }
  EXPECT_EQ(snap->ActiveChannelID, dm_bob);

  std::vector<std::pair<std::string, std::string>> members;  // name, presence
  for (const auto& m : snap->Members) members.emplace_back(m.Name, m.Presence);
  // Three members of Acme and two of Partner give four people, because alice is in both. Bob Stone
  // precedes alice since capitals sort first. The name zed is expected although that user was
  // seeded with an email alone.
  EXPECT_EQ(
      members,
      (std::vector<std::pair<std::string, std::string>>{
          {"Bob Stone", "away"}, {"alice", "active"}, {"dave", "offline"}, {"zed", "offline"}}));
  EXPECT_EQ(snap->Me.ID, me_);
  EXPECT_EQ(snap->Me.Handle, "alice");
  EXPECT_EQ(snap->Me.Presence, "active");
}

// Fails one request at a time. Workspaces, members and channels are required and their error must
// reach the caller; the customer list and the members of a direct channel merely leave a gap.
TEST_F(Model, SnapshotFailures) {
  ASSERT_NO_FATAL_FAILURE(SignIn("alice@example.com"));
  // refreshPresence lists workspaces as well, so if it ran inside Snapshot it could use up the
  // single failure scripted for that route. Once the map is filled, Snapshot skips it.
  ASSERT_TRUE(presence_.WaitSize(1));  // no presence refresh of the snapshot takes a failure
  std::string bob = server_->SeedUser("bob@example.com", "Bob");
  std::string w = server_->SeedWorkspace("Acme", "acme", {{me_, 1}, {bob, 3}});
  server_->With([&](chatserver::State& s) {
    s.workspaces[w].customers["cu-1"] = {.id = "cu-1", .name = "Globex", .created_at = ""};
    s.workspaces[w].customer_order.push_back("cu-1");
  });
  std::string dm = server_->SeedChannel(w, 3, "", {me_, bob});
  // A run without failures proves the seeded state is sound, so the errors below come from the
  // scripted responses.
  auto whole = app_->Snapshot(ctx_);
  ASSERT_TRUE(whole) << whole.error();

  struct Case {
    std::string route;
    bool fails;  // else the snapshot is whole but for that part
  };
  for (const auto& c : std::vector<Case>{{"GET /v1/workspaces", true},
                                         {"GET /v1/workspaces/{ws}/members", true},
                                         {"GET /v1/workspaces/{ws}/channels", true},
                                         {"GET /v1/workspaces/{ws}/customers", false},
                                         {"GET /v1/channels/{ch}/members", false}}) {
    SCOPED_TRACE(c.route);
    // Drops a failure the previous case may have left unused.
    server_->ClearScripts();
    server_->FailNext(c.route, 1, 503, R"({"error":"busy"})");
    auto snap = app_->Snapshot(ctx_);
    if (c.fails) {
      ASSERT_FALSE(snap);
      // The typed error must survive the return through Snapshot, so a caller can still read the
      // HTTP status.
      const auto* api_err = As<chatapi::Error>(snap.error());
      ASSERT_NE(api_err, nullptr) << snap.error();
      EXPECT_EQ(api_err->Status, 503);
      continue;
    }
    ASSERT_TRUE(snap) << snap.error();
    ASSERT_EQ(snap->Channels.size(), 1u);
    ASSERT_EQ(snap->Workspaces.size(), 1u);
    // The two tolerated failures leave opposite gaps. Without customers the list is empty but the
    // channel is still named Bob; without channel members the list is filled and the name becomes
    // Direct message.
    bool customers_failed = c.route.ends_with("customers");
    EXPECT_EQ(snap->Workspaces[0].Customers.empty(), customers_failed);
    EXPECT_EQ(snap->Channels[0].Name, customers_failed ? "Bob" : "Direct message");
  }
  (void)dm;
}

TEST_F(Model, PresenceReachesSubscribersAndAFailedFetchKeepsTheOldMap) {
  ASSERT_NO_FATAL_FAILURE(SignIn("alice@example.com"));
  // The loop's first refresh, at the start of the session, knows only the user.
  ASSERT_TRUE(presence_.WaitSize(1));
  EXPECT_EQ(presence_.Items()[0].Presence, (std::map<std::string, std::string>{{me_, "active"}}));

  std::string bob = server_->SeedUser("bob@example.com", "Bob");
  std::string w = server_->SeedWorkspace("Acme", "acme", {{me_, 1}, {bob, 3}});
  server_->With([&](chatserver::State& s) {
    s.users[bob].presence = "away";
    s.users[me_].presence = "offline";  // the own user is active whatever the server says
  });
  // Called directly, because the session's loop would not refresh again for 45 seconds.
  ClientTestPeer::RefreshPresence(*client_, ctx_);
  ASSERT_TRUE(presence_.WaitSize(2));
  auto update = presence_.Items()[1];
  EXPECT_EQ(update.AccountID, client_->id());
  EXPECT_EQ(update.Presence, (std::map<std::string, std::string>{{me_, "active"}, {bob, "away"}}));

  // The server now says active while the client still holds away, so the old value below can come
  // just from the kept map.
  server_->With([&](chatserver::State& s) { s.users[bob].presence = "active"; });
  // The first case fails after the workspaces were listed, the second at the listing itself. Both
  // must return before the map is replaced or listeners are called.
  for (const std::string route : {"GET /v1/workspaces/{ws}/presence", "GET /v1/workspaces"}) {
    SCOPED_TRACE(route);
    server_->FailNext(route, 1, 500, R"({"error":"down"})");
    ClientTestPeer::RefreshPresence(*client_, ctx_);
    EXPECT_EQ(presence_.Items().size(), 2u);
    // The passed user says unknown, so away in the result shows that the map was consulted.
    EXPECT_EQ(client_->stampPresence(shell::User{.ID = bob, .Presence = "unknown"}).Presence,
              "away");
  }
  (void)w;
}

// Runs a second presence loop on a fake clock beside the session's own, which stays on the real
// clock and is expected to be silent meanwhile. The second loop therefore accounts for updates two
// and three.
TEST_F(Model, PresenceLoopRefreshesEveryFortyFiveSeconds) {
  ASSERT_NO_FATAL_FAILURE(SignIn("alice@example.com"));
  ASSERT_TRUE(presence_.WaitSize(1));  // the session's own loop, on the real clock
  std::string bob = server_->SeedUser("bob@example.com", "Bob");
  server_->SeedWorkspace("Acme", "acme", {{me_, 1}, {bob, 3}});
  server_->With([&](chatserver::State& s) { s.users[bob].presence = "away"; });

  FakeClock clock;
  auto [ctx, cancel] = WithCancel(Context::Background(&clock));
  // The closure holds its own copy of the context, and cancelling the original ends the copy's
  // wait too.
  std::thread loop([&, c = ctx] { ClientTestPeer::PresenceLoop(*client_, c); });
  ASSERT_TRUE(presence_.WaitSize(2));  // at once
  EXPECT_EQ(presence_.Items()[1].Presence.at(bob), "away");

  // The loop must already be asleep before the clock moves; a timer set after the advance would
  // count its 45 seconds from the later time.
  ASSERT_TRUE(clock.WaitForTimers(1));
  server_->With([&](chatserver::State& s) { s.users[bob].presence = "active"; });
  // At 44 seconds the timer is still pending, and one more second reaches 45 and fires it.
  clock.Advance(std::chrono::seconds(44));
  EXPECT_EQ(clock.PendingTimers(), 1u) << "no refresh before 45 seconds";
  clock.Advance(std::chrono::seconds(1));
  ASSERT_TRUE(presence_.WaitSize(3));
  EXPECT_EQ(presence_.Items()[2].Presence.at(bob), "active");

  cancel();
  // The thread must be joined before it goes out of scope, since destroying a joinable std::thread
  // ends the process.
  loop.join();
}

TEST_F(Model, HuddleChangesReachSubscribers) {
  ASSERT_NO_FATAL_FAILURE(SignIn("alice@example.com"));
  auto m = client_->Messaging();
  ASSERT_TRUE(m);
  {
    // Waits at most 20 seconds for the socket, as the huddle change travels over it.
    auto [c, cancel] = WithTimeout(ctx_, std::chrono::seconds(20));
    ASSERT_TRUE(m->WaitConnected(c));
    cancel();
  }
  Heard<shell::HuddleUpdate> heard;
  auto cancel = app_->SubscribeHuddles([&](const shell::HuddleUpdate& h) { heard.Add(h); });
  // The server pushes to one device of a user, so the id it gave this client at sign-in is read
  // from its state.
  uint32_t device =
      server_->With([&](chatserver::State& s) { return s.users[me_].devices.begin()->first; });
  Uuid channel = Uuid::New();
  parleyd::ServerFrame frame;
  // Two identities belong to u-b on different devices, so three identities should come out as two
  // users.
  frame.payload.emplace<parleyd::SystemEvent>(parleyd::SystemEvent{
      parleyd::HuddleChanged{channel.ToBytes(), true, {"u-b.1", "u-a.2", "u-b.3"}}});
  // The client counts itself connected once the server's upgrade answer is in; the server makes
  // the connection the device's own just after writing that answer, so a push may find none yet.
  ASSERT_TRUE(testkit::Eventually(
      [&] { return chatserver::WebSocketHub(*server_).Push(me_, device, frame); }));
  ASSERT_TRUE(heard.WaitSize(1));
  // Users keep the order of first appearance, u-b before u-a, and are not sorted.
  EXPECT_EQ(heard.Items()[0], (shell::HuddleUpdate{.AccountID = client_->id(),
                                                   .ChannelID = channel.String(),
                                                   .Active = true,
                                                   .UserIDs = {"u-b", "u-a"}}));
  // The callback refers to the local heard, so the subscription ends before that goes out of
  // scope.
  cancel();
}

}  // namespace
}  // namespace vostrel::app
