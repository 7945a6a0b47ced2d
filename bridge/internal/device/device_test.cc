/*
 * Opens devices against a test chat server and a scripted identity endpoint, then checks both
 * ends: the requests and records on the servers, and the files, account and log lines on this
 * side. The fixture holds the servers, the log sink and the store path, so several openings within
 * one test act on the same device. Tests of resuming first register a device, close it and open
 * the store again, mostly with an identity source that fails the test when asked. Closing matters
 * between openings: a missing "-wal" file is taken as the sign that no connection to the database
 * was left behind.
 */
#include "bridge/internal/device/device.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agent/zavid/zavid.h"
#include "base/json.h"
#include "base/testing/matchers.h"
#include "base/testing/temp_dir.h"
#include "client/crypto/libsignal/engine.h"
#include "client/store/keystore.h"
#include "tests/agentfakes/agentfakes.h"
#include "tests/chatserver/server.h"

namespace vostrel::bridge::device {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testkit::HasErrorText;
using testkit::IsError;
using testkit::IsOk;

// The scripted agent API is set up with this credential; a source built with another one is
// refused with status 401.
constexpr char kCredential[] = "cred-agent-7";
constexpr char kEmail[] = "agent@example.com";
constexpr char kDeviceName[] = "Co-worker on build-host";

Secret Pass(std::string_view text) {
  return Secret(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

// The mode bits of a file, or -1 when it does not exist.
int ModeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return -1;
  // st_mode also carries the file type. The mask drops it, so a folder with st_mode 040700 gives
  // 0700 and can be compared directly with the mode passed to mkdir.
  return static_cast<int>(st.st_mode & 07777);
}

// ModeOf gives -1 for every stat failure, so a path that cannot be reached also counts as absent.
bool Exists(const std::string& path) { return ModeOf(path) != -1; }

// The process's umask for one test.
class UmaskScope {
 public:
  // umask returns the mask it replaces, which the destructor puts back. The mask belongs to the
  // whole process, so it also applies to files made by other threads meanwhile.
  explicit UmaskScope(mode_t mask) : old_(::umask(mask)) {}
  ~UmaskScope() { ::umask(old_); }

 private:
  mode_t old_;
};

// A chat server, the agent API's identity endpoint (which hands out identity tokens that the
// chat server redeems for kEmail) and a store path in a folder that does not exist yet.
class DeviceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = chatserver::Server::Start().value();
    url_ = server_->URL();
    agent_ = std::make_unique<agentfakes::AgentAPI>(
        agentfakes::AgentAPI::Options{.credential = kCredential});
    sink_ = std::make_shared<log::RecordingSink>();
    log_ = log::Logger(sink_);
    // Two folder levels are missing here, so Open has to create the parent as well as the folder
    // itself.
    path_ = tmp_.Path("coworker/state/agent.db");
  }

  // The identity client of the co-worker, after scripting the agent API to hand out `n`
  // identity tokens that the chat server accepts.
  IdentitySource Source(int n = 1, std::string credential = kCredential) {
    std::vector<agentfakes::Answer> answers;
    // Each token is made known to the chat server before it is put into an answer, so the later
    // exchange succeeds. With n = 0 no answer is scripted, which suits a credential that is
    // refused.
    for (int i = 0; i < n; ++i) {
      std::string token = server_->SeedIdentityToken(kEmail);
      answers.push_back({.body = json::Dump(json::Json{{"identity_token", token}})});
    }
    agent_->Script(std::move(answers));
    auto client = std::make_shared<agent::zavid::Client>(
        agent::zavid::Client::New(agent_->URL(), Pass(credential), "vostrel"));
    // A std::function needs a copyable callable, so the client is held by a shared pointer and
    // lives as long as any copy of the source.
    return [client](const Context& ctx) { return client->Token(ctx); };
  }

  // A source that must not be asked.
  static IdentitySource Unused() {
    // ADD_FAILURE marks the test as failed without leaving the function, so an error is still
    // returned and the opening ends in an orderly way.
    return [](const Context&) -> Result<std::string> {
      ADD_FAILURE() << "the identity source was asked";
      return Error("unused");
    };
  }

  Result<std::unique_ptr<Device>> OpenWith(const IdentitySource& source,
                                           std::string_view pass = "pass-1",
                                           std::optional<std::string> url = std::nullopt) {
    // The temporaries made by value_or and Pass last until Open has returned, which covers the
    // string view and the reference it is given.
    return Open(ctx_, url.value_or(url_), path_, Pass(pass), kDeviceName, source, log_);
  }

  // A device registered and closed again, with the servers' records cleared.
  void Registered() {
    auto dev = OpenWith(Source());
    // A failed ASSERT leaves this helper only; the calling test goes on.
    ASSERT_THAT(dev, IsOk());
    ASSERT_THAT((*dev)->Close(), IsOk());
    // Later checks for "no request" then see the next opening alone. The agent API's requests are
    // not cleared, so tests compare their number before and after instead.
    server_->ClearRequests();
    sink_->Clear();
  }

  std::vector<std::string> ChatRoutes() const {
    std::vector<std::string> out;
    for (const auto& r : server_->Requests()) out.push_back(r.method + " " + r.Path());
    return out;
  }

  // The account stored at path_ (opened and closed again).
  std::optional<store::Account> StoredAccount(std::string_view pass = "pass-1") {
    // Goes to the store directly rather than through device::Open, so looking at the account can
    // neither register a device nor publish keys.
    auto db = store::DB::Open(ctx_, path_, Pass(pass).view());
    // ASSERT cannot be used in a function that returns a value, hence EXPECT followed by an
    // explicit return.
    EXPECT_THAT(db, IsOk());
    if (!db) return std::nullopt;
    auto account = (*db)->Account(ctx_);
    EXPECT_THAT(account, IsOk());
    (void)(*db)->Close();
    // No value means either that the store holds no account or that reading failed; the second has
    // already marked the test as failed.
    return account ? *account : std::nullopt;
  }

  // The server's record of the co-worker's device.
  chatserver::Device ServerDevice(const std::string& user_id, uint32_t device_id) {
    // Returns a copy, so the checks work on a snapshot. For an unknown device the test is marked
    // as failed and an empty record returned, which avoids following a null pointer.
    return server_->With([&](chatserver::State& s) {
      chatserver::Device* d = s.FindDevice(user_id, device_id);
      EXPECT_NE(d, nullptr);
      return d ? *d : chatserver::Device{};
    });
  }

  // A device opened in a test body is destroyed before these members, so its database closes while
  // the temporary folder still exists.
  Context ctx_ = Context::Background();
  testkit::TempDir tmp_{"device"};
  std::unique_ptr<chatserver::Server> server_;
  std::string url_;
  std::unique_ptr<agentfakes::AgentAPI> agent_;
  std::shared_ptr<log::RecordingSink> sink_;
  log::Logger log_;
  std::string path_;
};

TEST_F(DeviceTest, FirstOpenRegistersANewDeviceAndPublishesItsKeys) {
  auto opened = OpenWith(Source());
  ASSERT_THAT(opened, IsOk());
  Device& dev = **opened;

  // One identity token, traded for a sign-in; the device registered and its keys published.
  ASSERT_EQ(agent_->Requests().size(), 1u);
  EXPECT_EQ(agent_->Requests()[0].path, "/api/auth/agent/identity");
  EXPECT_THAT(ChatRoutes(),
              ElementsAre("POST /v1/auth/exchange", "POST /v1/devices", "POST /v1/keys"));
  auto upload = json::Parse(server_->Last("POST /v1/keys")->body).value();
  // The upload replaces the server's whole set instead of adding to it, so repeating it cannot
  // pile up keys.
  EXPECT_EQ(upload["replace_all"], true);

  EXPECT_EQ(dev.Account.ServerURL, url_);
  EXPECT_EQ(dev.Account.Email, kEmail);
  EXPECT_TRUE(dev.Account.Valid());
  EXPECT_EQ(dev.Self.UserID, dev.Account.UserID);
  EXPECT_EQ(dev.Self.DeviceID, dev.Account.DeviceID);
  // An unknown user gives an empty id, so the comparison below fails instead of a null pointer
  // being followed.
  std::string user_id = server_->With([](chatserver::State& s) {
    return s.FindUserByEmail(kEmail) ? s.FindUserByEmail(kEmail)->id : std::string();
  });
  EXPECT_EQ(dev.Self.UserID, user_id);

  chatserver::Device record = ServerDevice(dev.Self.UserID, dev.Self.DeviceID);
  EXPECT_EQ(record.platform, 1);
  EXPECT_EQ(record.app_version, "bridge");
  EXPECT_EQ(record.name, kDeviceName);
  // The published registration id and identity key must be the ones in the local store: others
  // build their sessions from the server's record, and this engine has to be able to answer them.
  EXPECT_EQ(record.registration_id, dev.Engine->RegistrationID(ctx_).value());
  EXPECT_EQ(record.identity_key, dev.Engine->Identity(ctx_).value());
  EXPECT_TRUE(record.signed_prekey.has_value());
  // The number is written out rather than taken from kPreKeys, so changing the constant fails
  // here.
  EXPECT_EQ(record.one_time_prekeys.size(), 100u);
  EXPECT_EQ(record.kyber_prekeys.size(), 100u);
  EXPECT_TRUE(record.last_resort_kyber.has_value());

  // The device's own client and token source are signed in as the new device.
  auto token = dev.Token(ctx_);
  ASSERT_THAT(token, IsOk());
  // The server's own check of the token tells which user and device it was signed for.
  auto caller = server_->VerifyBearer("Bearer " + *token, false);
  ASSERT_THAT(caller, IsOk());
  EXPECT_EQ(caller->user_id, dev.Self.UserID);
  EXPECT_EQ(caller->device_id, dev.Self.DeviceID);
  auto me = dev.API->Me(ctx_);
  ASSERT_THAT(me, IsOk());
  EXPECT_EQ(me->UserID, dev.Self.UserID);

  auto registered = sink_->Matching("registered co-worker device");
  ASSERT_EQ(registered.size(), 1u);
  EXPECT_EQ(registered[0].Get("user_id"), dev.Self.UserID);
  EXPECT_EQ(registered[0].Get("device_id"), std::to_string(dev.Self.DeviceID));
  EXPECT_EQ(registered[0].Get("email"), kEmail);
  EXPECT_EQ(sink_->Matching("no device on disk; registering as a co-worker").size(), 1u);

  // Close shuts the engine and the database, once.
  ASSERT_THAT(dev.Close(), IsOk());
  // Close leaves the DB object in place, so a late call gets ErrDBClosed rather than meeting a
  // null pointer.
  EXPECT_THAT(dev.DB->Account(ctx_), IsError(store::ErrDBClosed));
  // SQLite removes this file when the last connection closes, so its absence shows that none is
  // left.
  EXPECT_FALSE(Exists(path_ + "-wal"));
  EXPECT_THAT(dev.Close(), IsOk());
}

TEST_F(DeviceTest, CreatedFoldersAndTheStoreArePrivate) {
  // Under this mask the usual modes would come out as 0755 for folders (0777 without 022) and 0644
  // for files (0666 without 022). The 0700 and 0600 expected below can therefore only come from
  // the modes the code asks for.
  UmaskScope umask(022);
  const std::string folder = tmp_.Path("coworker/state");
  const std::string parent = tmp_.Path("coworker");
  // The modes as they are while the store is open and the device is being registered.
  std::map<std::string, int> seen;
  IdentitySource inner = Source();
  // The source is called after the store is opened and before anything is registered, which makes
  // it a hook into the middle of Open: the database is in use and its side files exist.
  auto watching = [&](const Context& ctx) {
    for (const std::string& p : {parent, folder, path_, path_ + "-wal", path_ + "-shm"}) {
      seen[p] = ModeOf(p);
    }
    return inner(ctx);
  };
  auto dev = OpenWith(watching);
  ASSERT_THAT(dev, IsOk());

  const std::map<std::string, int> want = {{parent, 0700},
                                           {folder, 0700},
                                           {path_, 0600},
                                           {path_ + "-wal", 0600},
                                           {path_ + "-shm", 0600}};
  // Comparing whole maps also catches a source that was not called (an empty map) and a file that
  // was missing (-1).
  EXPECT_EQ(seen, want);
  // Looks again after registration has written to the store, with the device still open so that
  // the side files remain.
  for (const auto& [p, mode] : want) {
    SCOPED_TRACE(p);
    EXPECT_EQ(ModeOf(p), mode);
  }
}

// Watches a folder and notes the mode of each file the moment it appears there.
class CreationWatch {
 public:
  explicit CreationWatch(const std::string& folder) : folder_(folder) {
    // Non-blocking, so that the reads in Drain end once the queue is empty.
    fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    EXPECT_GE(fd_, 0);
    // Covers entries created directly in this folder; inotify does not descend into subfolders.
    EXPECT_GE(::inotify_add_watch(fd_, folder.c_str(), IN_CREATE), 0);
    // Started last, when the descriptor and the watch are ready for the thread to use.
    thread_ = std::thread([this] { Run(); });
  }
  ~CreationWatch() { Stop(); }

  // The first mode seen of each file created so far, by name.
  std::map<std::string, int> Stop() {
    // Makes a second call harmless: after an explicit Stop the destructor finds the thread already
    // joined and leaves the closed descriptor alone.
    if (thread_.joinable()) {
      stop_ = true;
      thread_.join();
      // Collects events that arrived after the thread's last poll. With the thread joined, nothing
      // else touches seen_ any more.
      Drain();
      ::close(fd_);
    }
    return seen_;
  }

 private:
  void Run() {
    while (!stop_) {
      // The timeout of 20 ms bounds how long Stop waits for the loop to notice stop_ when no file
      // appears.
      pollfd p{.fd = fd_, .events = POLLIN, .revents = 0};
      if (::poll(&p, 1, 20) > 0) Drain();
    }
  }
  void Drain() {
    // The events are read in place through a pointer into this buffer, so it needs their
    // alignment.
    alignas(inotify_event) char buf[4096];
    for (;;) {
      ssize_t n = ::read(fd_, buf, sizeof buf);
      // An empty queue makes read return -1 with EAGAIN, which is the normal way out.
      if (n <= 0) return;
      for (ssize_t off = 0; off < n;) {
        const auto* ev = reinterpret_cast<const inotify_event*>(buf + off);
        if (ev->len > 0) {
          std::string name(ev->name);
          // The first look counts, and a later file of the same name does not replace it. A file
          // already gone when looked at is kept as -1.
          if (!seen_.contains(name)) seen_[name] = ModeOf(folder_ + "/" + name);
        }
        // Events vary in size: a 16-byte header, then the name padded with zero bytes. For
        // "agent.db" len is 16 (8 characters, the closing zero and padding), so the next event
        // starts 32 bytes further on.
        off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
      }
    }
  }

  const std::string folder_;
  int fd_ = -1;
  // Set by the test's thread and read by the watching one, hence atomic.
  std::atomic<bool> stop_{false};
  std::map<std::string, int> seen_;  // written by the watching thread until Stop joins it
  std::thread thread_;
};

TEST_F(DeviceTest, StoreFilesArePrivateFromTheirCreation) {
  UmaskScope umask(022);
  // The store goes straight into the temporary folder, because the watch needs a folder that
  // exists before Open runs.
  path_ = tmp_.Path("agent.db");
  CreationWatch watch(tmp_.dir().string());
  auto dev = OpenWith(Source());
  ASSERT_THAT(dev, IsOk());
  // SQLite made its side files (the journal, then the write-ahead files) with the database's
  // mode, which was 0600 from the start.
  const std::map<std::string, int> seen = watch.Stop();
  // Without this check a watch that saw nothing would pass, since the loop below has no entries to
  // look at.
  for (const char* name : {"agent.db", "agent.db-wal", "agent.db-shm"}) {
    EXPECT_TRUE(seen.contains(name)) << name;
  }
  // Goes over everything that appeared in the folder, not just the three names above.
  for (const auto& [name, mode] : seen) {
    SCOPED_TRACE(name);
    // A file gone before the watch could look at it (SQLite's short-lived rollback journal) was
    // never there for anybody to read.
    if (mode == -1) continue;
    EXPECT_EQ(mode, 0600);
  }
}

TEST_F(DeviceTest, SecondOpenResumesWithoutARequest) {
  Registered();
  // Read before the second opening, so the ids compared below are those the registration left on
  // disk.
  const std::optional<store::Account> saved = StoredAccount();
  ASSERT_TRUE(saved.has_value());
  const size_t identity_requests = agent_->Requests().size();

  auto dev = OpenWith(Unused());
  ASSERT_THAT(dev, IsOk());
  EXPECT_THAT(server_->Requests(), IsEmpty());
  EXPECT_EQ(agent_->Requests().size(), identity_requests);
  EXPECT_EQ((*dev)->Self.UserID, saved->UserID);
  EXPECT_EQ((*dev)->Self.DeviceID, saved->DeviceID);
  EXPECT_EQ((*dev)->Account.Email, kEmail);

  auto resumed = sink_->Matching("resuming device");
  ASSERT_EQ(resumed.size(), 1u);
  EXPECT_EQ(resumed[0].Get("user_id"), saved->UserID);
  EXPECT_EQ(resumed[0].Get("device_id"), std::to_string(saved->DeviceID));
  EXPECT_EQ(resumed[0].Get("email"), kEmail);

  // The resumed device is signed in with its stored key. A missing source is no obstacle.
  EXPECT_THAT((*dev)->API->Me(ctx_), IsOk());
  ASSERT_THAT((*dev)->Close(), IsOk());
  EXPECT_THAT(OpenWith(nullptr), IsOk());
}

TEST_F(DeviceTest, ServerURLs) {
  // Registered with a trailing "/", which is not part of the server's address.
  ASSERT_THAT(OpenWith(Source(), "pass-1", url_ + "/"), IsOk());
  ASSERT_EQ(StoredAccount()->ServerURL, url_);
  // Names the same port on this machine, but addresses are compared as text and not resolved, so
  // it counts as another server.
  const std::string other_host = "http://localhost:" + std::to_string(server_->Port());
  struct Case {
    std::string opened_with;
    bool resumes = true;
  };
  const std::vector<Case> cases = {
      {url_},
      {url_ + "/"},
      {url_ + "///"},
      {other_host, false},
      {url_ + "/chat", false},
      {"https" + url_.substr(4), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.opened_with);
    server_->ClearRequests();
    sink_->Clear();
    auto dev = OpenWith(Unused(), "pass-1", c.opened_with);
    EXPECT_THAT(server_->Requests(), IsEmpty());
    if (c.resumes) {
      EXPECT_THAT(dev, IsOk());
      continue;
    }
    // Open trims the address before comparing it, so the message shows it without its trailing
    // slashes.
    std::string shown = c.opened_with;
    while (shown.ends_with('/')) shown.pop_back();
    EXPECT_THAT(dev, HasErrorText("device: this store belongs to " + url_ + " but CHAT_SERVER is " +
                                  shown + " — point it back, or link again with a fresh store"));
    // Nothing was registered over the stored device, and the database is closed.
    EXPECT_THAT(sink_->Matching("registering"), IsEmpty());
    EXPECT_FALSE(Exists(path_ + "-wal"));
  }
  auto account = StoredAccount();
  ASSERT_TRUE(account.has_value());
  EXPECT_EQ(account->ServerURL, url_);
}

TEST_F(DeviceTest, WrongPassphraseNamesTheKeyringEntry) {
  Registered();
  auto dev = OpenWith(Unused(), "pass-2");
  EXPECT_THAT(dev, HasErrorText("device: the stored passphrase does not open " + path_ +
                                " — if the keyring entry was removed, the archive in that file "
                                "cannot be recovered; move it aside and link again to start a "
                                "new device"));
  // The sentence does not contain the store's own error text but wraps that error, so a caller can
  // still recognise the cause.
  EXPECT_THAT(dev, IsError(store::ErrWrongPassphrase));
  EXPECT_THAT(server_->Requests(), IsEmpty());
}

TEST_F(DeviceTest, NoDeviceAndNoSourceIsNotLinked) {
  struct Case {
    std::string name;
    std::function<void(store::DB&)> prepare;
  };
  // What makes a device is a complete account: an identity on its own, as in the second case,
  // still counts as not linked.
  const std::vector<Case> cases = {
      {"empty store", [](store::DB&) {}},
      {"identity left over from an earlier attempt",
       [this](store::DB& db) {
         auto identity = libsignal::GenerateIdentity().value();
         ASSERT_THAT(db.Keys().SetIdentity(ctx_, identity.KeyPair, identity.RegistrationID),
                     IsOk());
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from an empty folder, so an identity stored by one cannot reach the next.
    std::filesystem::remove_all(tmp_.Path("coworker"));
    std::filesystem::create_directories(tmp_.Path("coworker/state"));
    {
      auto db = store::DB::Open(ctx_, path_, Pass("pass-1").view()).value();
      c.prepare(*db);
      ASSERT_THAT(db->Close(), IsOk());
    }
    // nullptr gives an empty std::function, which Open tests before it tries to register.
    auto dev = OpenWith(nullptr);
    EXPECT_THAT(dev, IsError(ErrNotLinked));
    EXPECT_THAT(dev, HasErrorText("device: this machine is not linked to an account yet"));
    // The database was closed: its write-ahead files went with the last connection.
    EXPECT_FALSE(Exists(path_ + "-wal"));
    EXPECT_FALSE(Exists(path_ + "-shm"));
    EXPECT_THAT(server_->Requests(), IsEmpty());
  }
}

TEST_F(DeviceTest, IdentitySourceErrorsReachTheCallerUnchanged) {
  const Error broken = Error::Sentinel("identity: broken");
  struct Case {
    std::string name;
    IdentitySource source;
    std::string want_text;
    std::optional<Error> want_is{};
    // Zero means that the case expects no typed refusal.
    int want_refused_status = 0;
  };
  const std::vector<Case> cases = {
      {"refused credential", Source(0, "not-the-credential"),
       "zavid: credential refused (status 401)", std::nullopt, 401},
      {"another failure", [&](const Context&) -> Result<std::string> { return broken; },
       "identity: broken", broken},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto dev = OpenWith(c.source);
    ASSERT_FALSE(dev);
    // The whole text is compared, which shows that no "device: " prefix was put in front of the
    // source's error.
    EXPECT_EQ(dev.error().Text(), c.want_text);
    if (c.want_is) {
      EXPECT_THAT(dev, IsError(*c.want_is));
    }
    if (c.want_refused_status != 0) {
      // The typed error can still be reached, so a caller can act on the status without parsing
      // the text.
      const auto* refused = As<agent::zavid::ErrRefused>(dev.error());
      ASSERT_NE(refused, nullptr);
      EXPECT_EQ(refused->Status, c.want_refused_status);
    }
    // The source is asked before the first call to the chat server, so its failure leaves the
    // server untouched.
    EXPECT_THAT(server_->Requests(), IsEmpty());
    // Both cases use the same store; having no account in it is what makes the second one try to
    // register again.
    EXPECT_FALSE(StoredAccount().has_value());
  }
}

TEST_F(DeviceTest, RegistrationFailuresLeaveNoAccount) {
  struct Case {
    std::string route;
    int status;
    std::string want_prefix;
  };
  // The two routes fail at different depths. A failed exchange stops before an identity is made,
  // while a failed registration leaves the identity in the store for the next attempt; neither
  // gets as far as saving an account.
  const std::vector<Case> cases = {
      {"POST /v1/auth/exchange", 401, "device: exchange identity: chatapi: "},
      {"POST /v1/devices", 500, "device: register: chatapi: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.route);
    // Only one request is made to fail, and this case's opening uses it up, so the next case is
    // not affected.
    server_->FailNext(c.route, 1, c.status, R"({"error":"scripted"})");
    auto dev = OpenWith(Source());
    ASSERT_FALSE(dev);
    EXPECT_TRUE(dev.error().Text().starts_with(c.want_prefix)) << dev.error().Text();
    const auto* refused = As<chatapi::Error>(dev.error());
    ASSERT_NE(refused, nullptr);
    EXPECT_EQ(refused->Status, c.status);
    EXPECT_FALSE(StoredAccount().has_value());
    EXPECT_FALSE(Exists(path_ + "-wal"));
  }
}

TEST_F(DeviceTest, LeftOverIdentityIsReused) {
  // An earlier attempt stored an identity and got no further.
  std::filesystem::create_directories(tmp_.Path("coworker/state"));
  // Made outside the block below because it is compared with the server's record at the end.
  auto identity = libsignal::GenerateIdentity().value();
  {
    auto db = store::DB::Open(ctx_, path_, Pass("pass-1").view()).value();
    ASSERT_THAT(db->Keys().SetIdentity(ctx_, identity.KeyPair, identity.RegistrationID), IsOk());
    ASSERT_THAT(db->Close(), IsOk());
  }

  auto dev = OpenWith(Source());
  ASSERT_THAT(dev, IsOk());
  chatserver::Device record = ServerDevice((*dev)->Self.UserID, (*dev)->Self.DeviceID);
  // Equal values show that the stored identity was registered; a newly generated one would have a
  // different key.
  EXPECT_EQ(record.registration_id, identity.RegistrationID);
  EXPECT_EQ(record.identity_key, identity.KeyPair.PublicKey);
}

TEST_F(DeviceTest, KeysThatNeverReachedTheServerArePublishedByTheNextOpen) {
  // The upload fails while registering, and again on the first resume.
  server_->FailNext("POST /v1/keys", 2, 503, R"({"error":"busy"})");
  auto first = OpenWith(Source());
  EXPECT_THAT(first, HasErrorText(::testing::StartsWith("device: upload keys: chatapi: ")));
  EXPECT_FALSE(Exists(path_ + "-wal"));
  // The account is kept, so the device is resumed rather than registered again.
  const std::optional<store::Account> saved = StoredAccount();
  ASSERT_TRUE(saved.has_value());
  ASSERT_TRUE(saved->Valid());
  // The server knows the device but has no keys for it, the state that the next openings have to
  // repair.
  EXPECT_FALSE(ServerDevice(saved->UserID, saved->DeviceID).signed_prekey.has_value());

  server_->ClearRequests();
  auto second = OpenWith(Unused());
  EXPECT_THAT(second, HasErrorText(::testing::StartsWith("device: upload keys: chatapi: ")));
  // A single upload and nothing else: the device is neither signed in again through an identity
  // token nor registered a second time.
  EXPECT_THAT(ChatRoutes(), ElementsAre("POST /v1/keys"));

  server_->ClearRequests();
  auto third = OpenWith(Unused());
  // Both scripted failures are used up by now, so this upload goes through.
  ASSERT_THAT(third, IsOk());
  EXPECT_THAT(ChatRoutes(), ElementsAre("POST /v1/keys"));
  EXPECT_EQ(json::Parse(server_->Last("POST /v1/keys")->body).value()["replace_all"], true);
  EXPECT_EQ((*third)->Self.DeviceID, saved->DeviceID);
  chatserver::Device record = ServerDevice(saved->UserID, saved->DeviceID);
  EXPECT_EQ(record.identity_key, (*third)->Engine->Identity(ctx_).value());
  EXPECT_TRUE(record.signed_prekey.has_value());
  // Every attempt generates a set of its own, but only the third reached the server, so there are
  // 100 keys and not 300.
  EXPECT_EQ(record.one_time_prekeys.size(), 100u);
  EXPECT_EQ(record.kyber_prekeys.size(), 100u);
  EXPECT_TRUE(record.last_resort_kyber.has_value());
  // The sink was not cleared in between. The second opening failed before it got to this line, so
  // the one entry belongs to the third.
  EXPECT_EQ(sink_->Matching("resuming device").size(), 1u);
  ASSERT_THAT((*third)->Close(), IsOk());

  // From then on the device resumes without a request.
  server_->ClearRequests();
  // The successful upload set the marker in the store, and finding it there is what lets this
  // opening skip publishing.
  EXPECT_THAT(OpenWith(Unused()), IsOk());
  EXPECT_THAT(server_->Requests(), IsEmpty());
}

}  // namespace
}  // namespace vostrel::bridge::device
