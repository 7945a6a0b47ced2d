/*
 * Drives HelperRtc against a real child process: a fake Node script whose mode each test picks,
 * and in the last two tests the shipped helper. The fake writes what it receives to a log in a
 * temporary directory, and the tests read that log back to see what crossed the pipe. Some tests
 * run a whole session through Join with fake ears, mouth and mind; others call the room and track
 * directly. Where a test checks that the helper died, the process id has to come from a helper
 * that was really started.
 */
#include "agent/call/helper_room.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "agent/call/call.h"
#include "agent/call/testing/fakes.h"
#include "base/json.h"
#include "base/process.h"
#include "base/testing/matchers.h"
#include "base/testing/temp_dir.h"

namespace vostrel::agent::call {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;
using testkit::IsError;
using testkit::IsOk;

// Searched for in the helper's arguments and environment, the log attributes and error texts, so
// it must be a string that would not turn up there by chance.
constexpr char kToken[] = "tok-7f3a-secret";

// Signal 0 delivers nothing and only tests for existence. An exited child that has not been reaped
// still exists to kill, so this is true only after the helper was also waited for. The pid > 0
// test matters because kill(0, 0) addresses the caller's own process group, and Pid() is 0 before
// a start.
bool Gone(pid_t pid) { return pid > 0 && kill(pid, 0) == -1 && errno == ESRCH; }

// Runs the fake helper in one of its modes; what it was sent is read back from its log.
class HelperTest : public ::testing::Test {
 protected:
  void SetUp() override {
    HelperOptions probe;
    // The fake script needs nothing but node, so the probe names only that. The last two tests
    // call Available() with the defaults because they run the shipped helper.
    probe.Command = {"node"};
    if (!Available(probe)) GTEST_SKIP() << "node is not installed";
  }

  // A max_queued of 0 keeps the default limit of 256. The caller keeps its own shared pointer next
  // to the one in Options, so it can still ask for Pid() after the session has ended.
  std::shared_ptr<HelperRtc> Helper(const std::string& mode, size_t max_queued = 0) {
    return std::make_shared<HelperRtc>(HelperOptions{
        .Command = {"node", std::string(VOSTREL_SOURCE_DIR) + "/agent/call/testing/fake_helper.mjs",
                    mode, log_path_},
        .MaxFrame = 0,
        .MaxQueued = max_queued,
        .Log = log::Logger(sink_),
    });
  }

  Options Opts(std::shared_ptr<Rtc> rtc) {
    Options o;
    o.URL = "wss://rooms.example";
    // The array includes the terminating NUL; the - 1 keeps it out of the secret, which would
    // otherwise not match the string compared later.
    o.Token = Secret(std::vector<uint8_t>(kToken, kToken + sizeof(kToken) - 1));
    o.Settings.Names = {"Scout"};
    o.Ears = ears_;
    o.Mouth = mouth_;
    o.Mind = mind_.AsMind();
    o.Rtc = std::move(rtc);
    o.Log = log::Logger(sink_);
    return o;
  }

  // What the helper was sent, in order (its first line is its own argv and environment).
  std::vector<json::Json> Sent() {
    // Reads the whole file again on each call. A log that does not exist yet gives an empty list,
    // which lets WaitForOp poll before the helper has started.
    std::vector<json::Json> out;
    std::ifstream in(log_path_);
    for (std::string line; std::getline(in, line);) out.push_back(*json::Parse(line));
    return out;
  }
  std::vector<json::Json> Ops(const std::string& op) {
    std::vector<json::Json> out;
    for (auto& j : Sent()) {
      // Lines without an "op", such as the audio records, yield the empty default and so match no
      // named operation.
      if (j.value("op", "") == op) out.push_back(j);
    }
    return out;
  }

  // Waits (really, at most ~10 s) until the helper has been sent op n times.
  bool WaitForOp(const std::string& op, size_t n) {
    for (int i = 0; i < 1000; ++i) {
      if (Ops(op).size() >= n) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  FakeClock clock_;
  // Must stay declared before log_path_, whose initializer calls it; members are initialized in
  // declaration order.
  testkit::TempDir dir_;
  std::string log_path_ = dir_.Path("helper.log");
  std::shared_ptr<testing::FakeEars> ears_ = std::make_shared<testing::FakeEars>();
  std::shared_ptr<testing::FakeMouth> mouth_ = std::make_shared<testing::FakeMouth>();
  testing::FakeMind mind_;
  std::shared_ptr<log::RecordingSink> sink_ = std::make_shared<log::RecordingSink>();
};

TEST_F(HelperTest, ACallAcrossThePipe) {
  auto rtc = Helper("ok");
  Options o = Opts(rtc);
  o.Greeting = "Hi";
  auto s = Join(Context::Background(&clock_), std::move(o));
  ASSERT_THAT(s, IsOk());
  const pid_t pid = rtc->Pid();
  // The video track is ignored; both audio tracks are heard, 1,600-sample frames included.
  ASSERT_TRUE(ears_->WaitForWritten(0, 3200));
  ASSERT_TRUE(ears_->WaitForWritten(1, 3200));
  // A sample of 1 travels as the bytes 01 00. Read in the wrong order it would be 256, so this
  // also checks the byte order of the audio frames.
  EXPECT_EQ(ears_->Written(0)[101], 1);
  ASSERT_TRUE(WaitForOp("playout", 1));  // the greeting has been spoken
  // Index 1 is the listener made by the second Listen call. Hear returns false if it does not
  // exist or is already closed.
  ASSERT_TRUE(ears_->Hear(1, "morning", true));

  (*s)->Leave("done");
  const auto ended = (*s)->Wait();
  EXPECT_EQ(ended.Reason, "done");
  // Wait must not return before the helper has been killed and reaped.
  EXPECT_TRUE(Gone(pid));

  // With the helper gone its log no longer grows, so exact counts can be checked from here on.
  const auto track = Ops("track");
  ASSERT_EQ(track.size(), 1u);
  EXPECT_EQ(track[0]["rate"], 24000);
  EXPECT_EQ(track[0]["channels"], 1);
  const auto join = Ops("join");
  ASSERT_EQ(join.size(), 1u);
  EXPECT_EQ(join[0]["url"], "wss://rooms.example");
  EXPECT_EQ(join[0]["token"], kToken);
  EXPECT_EQ(join[0]["autoSubscribe"], true);
  const auto publish = Ops("publish");
  ASSERT_EQ(publish.size(), 1u);
  EXPECT_EQ(publish[0]["name"], "voice");
  EXPECT_EQ(publish[0]["source"], "microphone");
  const auto read = Ops("read");
  // One read for each audio track; the video track must not cause a third.
  ASSERT_EQ(read.size(), 2u);
  EXPECT_EQ(read[0]["rate"], 16000);
  EXPECT_EQ(read[0]["channels"], 1);
  EXPECT_EQ(Ops("disconnect").size(), 1u);
  EXPECT_EQ(Ops("playout").size(), 1u);
  size_t voice_samples = 0;
  for (const auto& j : Sent()) {
    // Audio may arrive in several frames, so the samples are added up instead of counting records.
    if (j.value("audio", "") == "voice") voice_samples += j["samples"].get<size_t>();
  }
  EXPECT_EQ(voice_samples, 2u);  // the fake mouth's one sample per character of "Hi"
  ASSERT_EQ(ended.Lines.size(), 2u);
  EXPECT_EQ(ended.Lines[1].Speaker, "Someone");

  // The token went over the pipe only: not in the helper's arguments, environment or our log.
  const std::string own = json::Dump(Sent().front());
  EXPECT_THAT(own, Not(HasSubstr(kToken)));
  for (const auto& r : sink_->Records()) {
    for (const auto& a : r.attrs) EXPECT_THAT(a.value, Not(HasSubstr(kToken)));
  }
}

// Uses the adapter without a session, so each request and its effect can be checked singly.
TEST_F(HelperTest, RoomOperations) {
  auto rtc = Helper("ok");
  auto track = rtc->NewVoiceTrack(24000, 1);
  ASSERT_THAT(track, IsOk());
  auto room = rtc->NewRoom({});
  ASSERT_THAT(room->Join(Context::Background(), "wss://x", Secret(), true), IsOk());
  const auto people = room->RemoteParticipants();
  ASSERT_EQ(people.size(), 1u);
  EXPECT_EQ(people[0].Identity, "ann");
  EXPECT_EQ(people[0].Name, "Ann");
  (*track)->ClearQueue();
  EXPECT_THAT((*track)->WaitForPlayout(Context::Background()), IsOk());
  EXPECT_THAT((*track)->Close(), IsOk());
  const pid_t pid = rtc->Pid();
  room->Disconnect();
  // Disconnect by itself ends the process; rtc->Close() is not called here.
  EXPECT_TRUE(Gone(pid));
  // ClearQueue returns nothing, so the helper's log is the only evidence that the request arrived.
  EXPECT_EQ(Ops("clear").size(), 1u);
  EXPECT_EQ(Ops("closeTrack").size(), 1u);
  // After the disconnection nothing reaches the helper and nothing hangs.
  EXPECT_THAT((*track)->WaitForPlayout(Context::Background()), IsError(ErrHelperGone));
  EXPECT_THAT((*track)->WriteSample(std::vector<int16_t>{1}), IsError(ErrHelperGone));
}

TEST_F(HelperTest, HelperThatFailsEndsTheCall) {
  struct Case {
    std::string mode;
    std::string warning;  // logged by the adapter; empty: none
  };
  const Case cases[] = {
      {"crash", ""},
      {"oversize", "call helper sent an oversized frame"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    // Both rows share one sink; without clearing it, warnings from an earlier row could count
    // towards a later one.
    sink_->Clear();
    auto rtc = Helper(c.mode);
    auto s = Join(Context::Background(&clock_), Opts(rtc));
    // In both modes the join itself succeeds and the helper fails afterwards, so the failure has
    // to surface through Wait.
    ASSERT_THAT(s, IsOk());
    const pid_t pid = rtc->Pid();
    EXPECT_EQ((*s)->Wait().Reason, "disconnected from the call");
    EXPECT_TRUE(Gone(pid));
    if (!c.warning.empty()) {
      EXPECT_EQ(sink_->Matching(c.warning).size(), 1u);
    }
  }
}

TEST_F(HelperTest, RefusedJoin) {
  auto rtc = Helper("reject");
  auto s = Join(Context::Background(&clock_), Opts(rtc));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "call: join: could not connect: 401 Unauthorized");
  EXPECT_TRUE(Gone(rtc->Pid()));
  // The voice track was made before the join was refused, so the failed join has to close it
  // again.
  EXPECT_THAT(Ops("closeTrack"), Not(IsEmpty()));
}

TEST_F(HelperTest, TokenGoesOnlyToASafeAddress) {
  struct Case {
    std::string url;
    bool safe;
  };
  const Case cases[] = {
      {"ws://rooms.example", false}, {"http://10.0.0.8:7880", false}, {"not a url", false},
      {"wss://rooms.example", true}, {"https://rooms.example", true}, {"ws://127.0.0.1:7880", true},
      {"ws://localhost:7880", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    std::filesystem::remove(log_path_);
    auto rtc = Helper("reject");
    Options o = Opts(rtc);
    o.URL = c.url;
    auto s = Join(Context::Background(&clock_), std::move(o));
    ASSERT_FALSE(s);
    EXPECT_THAT(s.error().Text(), StartsWith("call: join: "));
    if (c.safe) {
      EXPECT_EQ(Ops("join").size(), 1u);
    } else {
      // The sentinel must still be recognizable beneath the "call: join: " prefix.
      EXPECT_THAT(s.error(), IsError(ErrInsecureURL));
      EXPECT_THAT(Ops("join"), IsEmpty());
    }
  }
}

TEST_F(HelperTest, HungHelperIsKilledOnClose) {
  auto rtc = Helper("hang");
  Result<std::unique_ptr<Session>> s = Error("not yet");
  // Join blocks on a helper that does not answer, so it gets its own thread. That thread assigns
  // s, which is read only after joining.join().
  std::thread joining([&] { s = Join(Context::Background(&clock_), Opts(rtc)); });
  // Makes sure the request is in flight, so that Close has a waiting caller to fail.
  ASSERT_TRUE(WaitForOp("join", 1));
  const pid_t pid = rtc->Pid();
  rtc->Close();
  joining.join();
  ASSERT_FALSE(s);
  EXPECT_THAT(s.error(), IsError(ErrHelperGone));
  EXPECT_THAT(s.error().Text(), StartsWith("call: join: "));
  EXPECT_TRUE(Gone(pid));
}

// A writer that holds the dispatch thread until released.
class StuckWriter : public FrameWriter {
 public:
  Result<> WriteSample(std::span<const int16_t>) override {
    std::unique_lock l(mu_);
    // Once released the condition stays true, so later frames pass straight through.
    cv_.wait(l, [&] { return released_; });
    return Ok();
  }
  Result<> Close() override { return Ok(); }
  void Release() {
    std::lock_guard l(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;  // guarded by mu_
};

TEST_F(HelperTest, FloodingHelperIsEnded) {
  // A limit of 4 waiting items fills quickly while the first frame is stuck in the writer.
  auto rtc = Helper("flood", 4);
  Event disconnected;
  auto room = rtc->NewRoom({.TrackSubscribed = {}, .TrackUnsubscribed = {}, .Disconnected = [&] {
                              disconnected.Set();
                            }});
  ASSERT_THAT(room->Join(Context::Background(), "wss://x", Secret(), true), IsOk());
  const pid_t pid = rtc->Pid();
  auto writer = std::make_shared<StuckWriter>();
  auto reader = room->NewReader({.Kind = TrackKind::kAudio, .PublicationID = "TR_a", .From = {}},
                                16000, 1, writer);
  ASSERT_THAT(reader, IsOk());
  // The queue fills while the writer is stuck; the adapter ends the helper.
  auto [ctx, cancel] = WithTimeout(Context::Background(), Seconds(10));
  // Stops at the warning or after about ten seconds; a warning that did not come is caught by the
  // count below.
  for (int i = 0; i < 1000 && !sink_->Matching("more than we could handle").size(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Has to come before the waits and closes below: a dispatch thread still inside WriteSample
  // could not be joined.
  writer->Release();
  EXPECT_THAT(disconnected.Wait(ctx), IsOk());
  cancel();
  EXPECT_EQ(sink_->Matching("more than we could handle").size(), 1u);
  (void)(*reader)->Close();
  room->Disconnect();
  EXPECT_TRUE(Gone(pid));
}

// The real helper's voice track plays out what it is given, and a cleared queue does not wait.
TEST(RealHelperTest, VoiceTrackPlaysOut) {
  if (!Available()) GTEST_SKIP() << "node or the call helper's packages are not installed";
  HelperRtc rtc(HelperOptions{});
  auto track = rtc.NewVoiceTrack(24000, 1);
  ASSERT_THAT(track, IsOk());
  auto [ctx, cancel] = WithTimeout(Context::Background(), Seconds(20));
  // 4,800 samples at 24,000 a second are 0.2 s of sound.
  ASSERT_THAT((*track)->WriteSample(std::vector<int16_t>(4800, 100)), IsOk());
  EXPECT_THAT((*track)->WaitForPlayout(ctx), IsOk());
  // 240,000 samples are ten seconds of sound, which gives ClearQueue plenty to drop.
  ASSERT_THAT((*track)->WriteSample(std::vector<int16_t>(240000, 100)), IsOk());
  (*track)->ClearQueue();
  EXPECT_THAT((*track)->WaitForPlayout(ctx), IsOk());
  EXPECT_THAT((*track)->Close(), IsOk());
  cancel();
  const pid_t pid = rtc.Pid();
  rtc.Close();
  EXPECT_TRUE(Gone(pid));
}

// The real helper on the LiveKit SDK against a loopback signal endpoint that refuses the token.
TEST(RealHelperTest, RefusedTokenFailsJoin) {
  if (!Available()) GTEST_SKIP() << "node or the call helper's packages are not installed";
  testkit::TempDir dir;
  const std::string log_path = dir.Path("signal.log");
  auto server = Process::Start({
      .argv = {"node", std::string(VOSTREL_SOURCE_DIR) + "/agent/call/testing/fake_signal.mjs",
               log_path},
      .pipe_stdin = true,
      .pipe_stdout = true,
  });
  ASSERT_THAT(server, IsOk());
  std::string port;
  char c = 0;
  while (port.empty() || port.back() != '\n') {
    // Reads the port line byte by byte up to its newline. End of input or an error fails the test
    // instead of looping forever.
    auto n = (*server)->ReadStdout(std::span<char>(&c, 1));
    ASSERT_TRUE(n && *n == 1);
    port.push_back(c);
  }
  port.pop_back();

  auto rtc = std::make_shared<HelperRtc>(HelperOptions{});
  auto ears = std::make_shared<testing::FakeEars>();
  auto mouth = std::make_shared<testing::FakeMouth>();
  testing::FakeMind mind;
  Options o;
  // Plain ws is accepted here because the host is a loopback address.
  o.URL = "ws://127.0.0.1:" + port;
  o.Token = Secret(std::vector<uint8_t>(kToken, kToken + sizeof(kToken) - 1));
  o.Ears = ears;
  o.Mouth = mouth;
  o.Mind = mind.AsMind();
  o.Rtc = rtc;
  auto s = Join(Context::Background(), std::move(o));
  ASSERT_FALSE(s);
  EXPECT_THAT(s.error().Text(), StartsWith("call: join: "));
  EXPECT_THAT(s.error().Text(), Not(HasSubstr(kToken)));
  EXPECT_THAT(s.error().Text(), HasSubstr("401"));
  EXPECT_TRUE(Gone(rtc->Pid()));

  std::vector<json::Json> seen;
  std::ifstream in(log_path);
  for (std::string line; std::getline(in, line);) seen.push_back(*json::Parse(line));
  ASSERT_THAT(seen, Not(IsEmpty()));
  EXPECT_THAT(seen[0].value("url", ""), StartsWith("/rtc"));
  EXPECT_EQ(seen[0].value("authorization", ""), std::string("Bearer ") + kToken);
  (*server)->CloseStdin();
  // The server's input was closed first; the test relies on that making it exit with success.
  EXPECT_THAT((*server)->Wait(), IsOk());
}

}  // namespace
}  // namespace vostrel::agent::call
