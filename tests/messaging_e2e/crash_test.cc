// Crash safety of the receive path: a receiving device, run as a process of its own, is killed
// hard (SIGKILL) at random points while envelopes stream in, and started again; in the end every
// message has been delivered exactly once, none lost and none twice.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "base/format.h"
#include "base/random.h"
#include "base/testing/temp_dir.h"
#include "client/messaging/messaging.h"
#include "client/messaging/testing/device.h"
#include "client/messaging/testing/running.h"
#include "client/payload/payload.h"
#include "tests/chatserver/server.h"
#include "tests/chatserver/ws_server.h"

extern char** environ;

namespace vostrel::messaging {
namespace {

using msgtest::Device;
using msgtest::Running;
using testkit::TempDir;

// One run of the receiving device, with its standard output read line by line.
class ReceiverProcess {
 public:
  ReceiverProcess(const std::string& db, const std::string& log, int generation) {
    int out[2];
    int in[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(in, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
    std::string gen = std::to_string(generation);
    const char* argv[] = {MESSAGING_E2E_RECEIVER, db.c_str(), log.c_str(), gen.c_str(), nullptr};
    int rc = posix_spawn(&pid_, MESSAGING_E2E_RECEIVER, &actions, nullptr,
                         const_cast<char* const*>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    close(in[0]);
    out_ = out[0];
    in_ = in[1];
    if (rc != 0) pid_ = -1;
  }
  ~ReceiverProcess() {
    Kill();
    if (out_ >= 0) close(out_);
  }

  bool Started() const { return pid_ > 0; }

  // The next line the process printed; nullopt when it ended or the deadline passed first.
  std::optional<std::string> ReadLine(std::chrono::steady_clock::time_point deadline) {
    while (true) {
      if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return line;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{out_, POLLIN, 0};
      int ready = poll(&p, 1, static_cast<int>(left.count()));
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) return std::nullopt;
      char chunk[4096];
      ssize_t n = read(out_, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<size_t>(n));
    }
  }

  // SIGKILL, then reaps the process. Returns how it ended.
  int Kill() {
    if (pid_ <= 0) return status_;
    kill(pid_, SIGKILL);
    waitpid(pid_, &status_, 0);
    pid_ = -1;
    if (in_ >= 0) close(in_);
    in_ = -1;
    return status_;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  int in_ = -1;
  int status_ = 0;
  std::string buffer_;
};

std::string Text(int i) { return Sprintf("msg-%03d", i); }

// Where the envelopes are when the receiver stalls: still at the server, or in which state of
// the queue.
std::string Diagnose(chatserver::Server& server, const crypto::Address& bob,
                     const std::string& db_path) {
  std::string out =
      Sprintf("%d envelopes wait at the server",
              chatserver::WebSocketHub(server).Mailbox(bob.UserID, bob.DeviceID).size());
  auto device = Device::Open(Context::Background(), db_path);
  if (!device) return out + "; " + device.error().Text();
  auto pending = (*device)->DB().Envelopes().Pending(Context::Background(), 0);
  if (!pending) return out + "; " + pending.error().Text();
  for (const auto& e : *pending) {
    out += Sprintf("; %x %s", e.MsgID, store::ToString(e.State));
  }
  auto counts = (*device)->DB().Envelopes().Counts(Context::Background());
  if (counts) {
    for (const auto& [state, n] : *counts) out += Sprintf("; %s: %d", store::ToString(state), n);
  }
  return out;
}

TEST(MessagingCrashSafety, ReceiverKilledAtRandomPointsDeliversEveryMessageExactlyOnce) {
  constexpr int kMessages = 200;
  constexpr int kKills = 10;
  const uint64_t seed = DefaultPrng().Uint64();
  SCOPED_TRACE(Sprintf("seed %d", seed));
  auto prng = NewPrng(seed);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  const Context ctx;

  TempDir dir;
  auto server = chatserver::Server::Start();
  ASSERT_TRUE(server) << server.error();
  auto mailed = [&](const std::string& e) { return (*server)->MailedCode(e); };
  auto alice = Device::SignUp(
      ctx, {.ServerURL = (*server)->URL(), .Email = "alice@example.com", .MailedCode = mailed});
  ASSERT_TRUE(alice) << alice.error();
  const std::string bob_db = dir.Path("bob.db");
  crypto::Address bob;
  {
    auto b = Device::SignUp(ctx, {.ServerURL = (*server)->URL(),
                                  .Email = "bob@example.com",
                                  .MailedCode = mailed,
                                  .DBPath = bob_db});
    ASSERT_TRUE(b) << b.error();
    bob = (*b)->Address();
  }  // closed: from here on the receiver process owns the database
  std::string ws =
      (*server)->SeedWorkspace("Team", "team", {{(*alice)->Address().UserID, 1}, {bob.UserID, 3}});
  Uuid channel = *Uuid::Parse(
      (*server)->SeedChannel(ws, 1, "general", {(*alice)->Address().UserID, bob.UserID}));

  auto sender_client =
      Client::New((*alice)->MessagingConfig([](const Context&, const Message&) { return Ok(); }));
  ASSERT_TRUE(sender_client) << sender_client.error();
  Running sender(std::move(*sender_client), ctx);
  ASSERT_TRUE(sender->WaitConnected(ctx));

  // Alice sends while the receiver comes and goes.
  std::atomic<int> send_failures{0};
  std::jthread sending([&] {
    for (int i = 0; i < kMessages; ++i) {
      auto r = sender->SendToChannel(ctx, channel, *payload::Encode({.Text = Text(i)}));
      if (!r) {
        ++send_failures;
        ADD_FAILURE() << r.error();
      }
    }
  });

  const std::string log_path = dir.Path("deliveries.log");
  std::set<std::string> seen;
  std::vector<std::string> undecryptable;
  auto take = [&](const std::string& line) {
    if (line.rfind("delivered ", 0) == 0) seen.insert(line.substr(10));
    if (line.rfind("undecryptable ", 0) == 0) undecryptable.push_back(line);
  };
  // Each run is killed once the messages delivered so far reach its kill point. The points are
  // drawn over the whole delivery window, short of its end by more than a run can deliver in
  // the pause before the kill, so that every kill meets messages still on their way.
  constexpr int kMargin = 20;
  std::vector<size_t> kill_at;
  for (int i = 0; i < kKills; ++i) kill_at.push_back(prng->Uint64n(kMessages - kMargin));
  std::sort(kill_at.begin(), kill_at.end());
  int late_kills = 0;
  for (int generation = 1; generation <= kKills + 1; ++generation) {
    SCOPED_TRACE(Sprintf("generation %d", generation));
    ReceiverProcess receiver(bob_db, log_path, generation);
    ASSERT_TRUE(receiver.Started());
    if (generation <= kKills) {
      // Killed wherever the process is once enough is delivered (starting, queueing,
      // decrypting, committing, delivering, acknowledging).
      const size_t point = kill_at[static_cast<size_t>(generation - 1)];
      while (seen.size() < point) {
        auto line = receiver.ReadLine(deadline);
        ASSERT_TRUE(line) << "receiver ended or stalled";
        take(*line);
      }
      // A random pause of up to 5 ms spreads the kill points over every step of the receive
      // path; nothing in the test waits on it or depends on its length.
      std::this_thread::sleep_for(std::chrono::microseconds(prng->Uint64n(5000)));
      int status = receiver.Kill();
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;
      // What it printed before it died counts too.
      while (auto line = receiver.ReadLine(deadline)) take(*line);
      late_kills += seen.size() >= static_cast<size_t>(kMessages);
    } else {
      while (seen.size() < kMessages && undecryptable.empty()) {
        auto line = receiver.ReadLine(deadline);
        if (!line) {
          receiver.Kill();
          ADD_FAILURE() << "receiver ended or stalled with " << seen.size() << " delivered; "
                        << Diagnose(**server, bob, bob_db);
          return;
        }
        take(*line);
      }
      receiver.Kill();
    }
  }
  EXPECT_EQ(late_kills, 0) << "kills after every message was in test nothing";
  sending.join();
  ASSERT_EQ(send_failures, 0);
  ASSERT_TRUE(undecryptable.empty()) << undecryptable.front();

  // The last run was killed too, perhaps with messages taken but not yet marked delivered.
  // One more start, here, finishes them: they are offered again and the archive ignores them.
  auto b = Device::Open(ctx, bob_db);
  ASSERT_TRUE(b) << b.error();
  int last_offers = 0;
  auto last = Client::New((*b)->MessagingConfig([&](const Context& c, const Message& m) {
    ++last_offers;
    store::StoredMessage archived{.ID = Uuid::New().String(),
                                  .ChannelID = m.ChannelID.String(),
                                  .Author = m.From,
                                  .ServerMsgID = m.ServerMsgID,
                                  .Body = m.Body,
                                  .SentAt = m.SentAt};
    auto added = (*b)->DB().Messages().Append(c, archived);
    if (!added) return Result<>(std::move(added).error());
    EXPECT_FALSE(*added) << "a message the receiver had not taken before";
    return Ok();
  }));
  ASSERT_TRUE(last) << last.error();
  (*last)->Drain(ctx);
  EXPECT_LE(last_offers, static_cast<int>(kMaxOfferedAgain));

  // The archive holds every message exactly once, and the queue only tombstones.
  auto archived = (*b)->DB().Messages().Recent(ctx, channel.String(), std::nullopt, 1000);
  ASSERT_TRUE(archived) << archived.error();
  std::map<std::string, int> copies;
  for (const auto& m : *archived) ++copies[payload::Decode(m.Body).Text];
  ASSERT_EQ(copies.size(), static_cast<size_t>(kMessages));
  for (int i = 0; i < kMessages; ++i) EXPECT_EQ(copies[Text(i)], 1) << Text(i);
  auto counts = (*b)->DB().Envelopes().Counts(ctx);
  ASSERT_TRUE(counts) << counts.error();
  EXPECT_EQ(*counts, (std::map<store::State, int64_t>{{store::State::kDelivered, kMessages}}));

  // Hand-overs: every message at least once; within one run never twice; across runs at most
  // the messages per kill (the last run's included) that were taken but not yet marked
  // delivered.
  std::ifstream log(log_path);
  std::map<std::string, int> offers;
  std::set<std::pair<std::string, std::string>> per_run;
  int total = 0;
  for (std::string line; std::getline(log, line);) {
    std::istringstream fields(line);
    std::string gen, text;
    if (!(fields >> gen >> text) || text.rfind("msg-", 0) != 0) continue;  // cut by a kill
    EXPECT_TRUE(per_run.insert({gen, text}).second) << text << " twice in run " << gen;
    ++offers[text];
    ++total;
  }
  EXPECT_EQ(offers.size(), static_cast<size_t>(kMessages));
  EXPECT_LE(total, kMessages + kKills * static_cast<int>(kMaxOfferedAgain));
}

}  // namespace
}  // namespace vostrel::messaging
