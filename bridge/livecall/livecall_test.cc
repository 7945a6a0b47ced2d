// The call hook on the call participant's in-process room, ears and mouth, on a fake clock; and
// once through a real helper process (the loopback stand-in of the LiveKit helper).
#include "bridge/livecall/livecall.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent/call/testing/fakes.h"
#include "base/clock.h"
#include "base/json.h"
#include "base/log.h"
#include "base/testing/matchers.h"
#include "base/testing/temp_dir.h"
#include "bridge/internal/respond/responder.h"

namespace vostrel::bridge::livecall {
namespace {

namespace call = agent::call;
namespace fakes = agent::call::testing;
using respond::CallLine;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using testkit::IsError;

const Error ErrBroken = Error::Sentinel("broken");
const Error ErrThink = Error::Sentinel("the voice session failed: overloaded");

const call::RemoteTrack kAnn{.Kind = call::TrackKind::kAudio,
                             .PublicationID = "TR_ann",
                             .From = {.Identity = "ann", .Name = "Ann"}};
const call::RemoteTrack kBob{.Kind = call::TrackKind::kAudio,
                             .PublicationID = "TR_bob",
                             .From = {.Identity = "bob", .Name = "Bob"}};
const std::vector<std::string> kNames = {"Ada Bot", "Ada"};
constexpr std::string_view kGreeting = "Hi, it's Ada. Say my name if you need me.";
constexpr std::string_view kApology = "Sorry, I couldn't come up with an answer to that.";

// Helper options that run this command.
call::HelperOptions Command(std::vector<std::string> argv) {
  call::HelperOptions o;
  o.Command = std::move(argv);
  return o;
}

Secret Token(std::string_view s) { return Secret(std::vector<uint8_t>(s.begin(), s.end())); }

// The responder's side of the mind: records each window it is handed and answers from a script
// ("fine" once it runs out).
class Mind {
 public:
  respond::MindFunc Func() {
    return [this](const Context&, const std::vector<CallLine>& window) -> Result<std::string> {
      std::lock_guard lock(mu_);
      windows_.push_back(window);
      cv_.notify_all();
      if (script_.empty()) return std::string("fine");
      Result<std::string> next = script_.front();
      script_.erase(script_.begin());
      return next;
    };
  }
  void Script(std::vector<Result<std::string>> answers) {
    std::lock_guard lock(mu_);
    script_ = std::move(answers);
  }
  std::vector<std::vector<CallLine>> Windows() const {
    std::lock_guard lock(mu_);
    return windows_;
  }
  // Blocks (really, at most ~10 s) until n windows have been handed over.
  bool AwaitWindows(size_t n) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return windows_.size() >= n; });
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<std::vector<CallLine>> windows_;  // guarded by mu_
  std::vector<Result<std::string>> script_;     // guarded by mu_
};

class LiveCallTest : public ::testing::Test {
 protected:
  LiveCallTest() { room_->SetParticipants({kAnn.From, kBob.From}); }

  respond::JoinLiveFunc Hook() {
    return New({.NewRtc = [this] { return std::shared_ptr<call::Rtc>(room_); },
                .NewSpeech =
                    [this](const respond::Calls& c) {
                      std::lock_guard lock(mu_);
                      calls_seen_.push_back(c);
                      return Speech{.Ears = ears_, .Mouth = mouth_};
                    },
                .Log = log::Logger(sink_)});
  }
  Result<std::shared_ptr<respond::liveCall>> Join(const respond::Calls& calls = {},
                                                  std::vector<std::string> names = kNames) {
    return Hook()(Context::Background(&clock_), "wss://rtc.test/general", Token("tok-1"), names,
                  calls, mind_.Func());
  }
  std::vector<respond::Calls> CallsSeen() const {
    std::lock_guard lock(mu_);
    return calls_seen_;
  }

  FakeClock clock_;
  std::shared_ptr<fakes::FakeRoom> room_ = std::make_shared<fakes::FakeRoom>();
  std::shared_ptr<fakes::FakeEars> ears_ = std::make_shared<fakes::FakeEars>();
  std::shared_ptr<fakes::FakeMouth> mouth_ = std::make_shared<fakes::FakeMouth>();
  std::shared_ptr<log::RecordingSink> sink_ = std::make_shared<log::RecordingSink>();
  Mind mind_;
  mutable std::mutex mu_;
  std::vector<respond::Calls> calls_seen_;  // guarded by mu_
};

TEST(Greeting, TheLastSpokenName) {
  struct Case {
    std::vector<std::string> names;
    std::string want;
  };
  const Case cases[] = {
      {{"Ada Bot", "Ada"}, "Hi, it's Ada. Say my name if you need me."},
      {{"Scout"}, "Hi, it's Scout. Say my name if you need me."},
      {{"ada.bot@example.com"}, "Hi, it's ada.bot@example.com. Say my name if you need me."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(Greeting(c.names), c.want);
  }
}

// Each setting goes to its own field of the speech client; the rest stay at its defaults.
TEST(SpeechOptions, FromTheCallSettings) {
  respond::Calls calls{.ElevenLabsKey = Token("xi-key"),
                       .VoiceID = "voice-1",
                       .TTSModel = "tts-2",
                       .STTModel = "stt-3",
                       .Language = "nb",
                       .Model = "sonnet",
                       .MaxDuration = std::chrono::minutes(5)};
  const agent::voice::Options o = SpeechOptions(calls);
  EXPECT_TRUE(o.APIKey == Token("xi-key"));
  EXPECT_EQ(o.VoiceID, "voice-1");
  EXPECT_EQ(o.TTSModel, "tts-2");
  EXPECT_EQ(o.STTModel, "stt-3");
  EXPECT_EQ(o.Language, "nb");
  EXPECT_EQ(o.BaseURL, "");
  EXPECT_EQ(o.Silence, Duration::zero());
  EXPECT_FALSE(o.HTTP.has_value());
}

// The room gets the address and token, the agent greets with its first name and answers to both
// names, and the call's settings reach its speech.
TEST_F(LiveCallTest, JoinsGreetsAndAnswersToItsNames) {
  room_->SubscribeOnJoin(kAnn);
  room_->SubscribeOnJoin(kBob);
  const respond::Calls calls{.ElevenLabsKey = Token("xi-key"), .VoiceID = "voice-1"};
  auto live = Join(calls);
  ASSERT_TRUE(live) << live.error().Text();
  const auto seen = room_->seen();
  EXPECT_EQ(seen.url, "wss://rtc.test/general");
  EXPECT_EQ(seen.token, "tok-1");
  EXPECT_EQ(seen.published_name, "voice");
  ASSERT_EQ(CallsSeen().size(), 1u);
  EXPECT_TRUE(CallsSeen()[0].ElevenLabsKey == Token("xi-key"));
  EXPECT_EQ(CallsSeen()[0].VoiceID, "voice-1");
  ASSERT_TRUE(mouth_->WaitForSaid(1));
  EXPECT_EQ(mouth_->Said()[0], kGreeting);
  // The whole name and the first name are answered; a name that only starts the same is not.
  ASSERT_TRUE(ears_->Hear(0, "Ada Bot, are you there?", true));
  ASSERT_TRUE(mind_.AwaitWindows(1));
  ASSERT_TRUE(mouth_->WaitForSaid(2));
  ASSERT_TRUE(ears_->Hear(1, "and you, ada?", true));
  ASSERT_TRUE(mind_.AwaitWindows(2));
  ASSERT_TRUE(mouth_->WaitForSaid(3));
  // Ann is no longer the one last answered, so only a name would bring an answer.
  ASSERT_TRUE(ears_->Hear(0, "Adam, over to you", true));
  (*live)->Leave("done");
  auto [lines, reason] = (*live)->Wait();
  EXPECT_EQ(reason, "done");
  EXPECT_EQ(mind_.Windows().size(), 2u);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back().Text, "Adam, over to you");
}

// Every line carries its place in the call's transcript, in the mind's windows and at the end
// alike: lines that read the same are told apart, and a window past the first 80 lines still
// says where it stands.
TEST_F(LiveCallTest, LinesAreNumberedInTheOrderOfTheTranscript) {
  room_->SubscribeOnJoin(kAnn);
  room_->SubscribeOnJoin(kBob);
  mind_.Script({std::string("Yes, I'm here."), std::string("Got it.")});
  auto live = Join();
  ASSERT_TRUE(live) << live.error().Text();
  ASSERT_TRUE(mouth_->WaitForSaid(1));  // the greeting is line 1
  ASSERT_TRUE(ears_->Hear(0, "yes", true));
  ASSERT_TRUE(ears_->Hear(0, "yes", true));
  ASSERT_TRUE(ears_->Hear(0, "Ada, yes?", true));
  ASSERT_TRUE(mind_.AwaitWindows(1));
  ASSERT_TRUE(mouth_->WaitForSaid(2));  // the answer is line 5
  // Bob was not answered: none of his lines is a follow-up.
  for (int i = 0; i < 90; ++i) ASSERT_TRUE(ears_->Hear(1, "same again", true));
  ASSERT_TRUE(ears_->Hear(1, "Ada?", true));
  ASSERT_TRUE(mind_.AwaitWindows(2));
  ASSERT_TRUE(mouth_->WaitForSaid(3));
  (*live)->Leave("asked to leave in the channel");
  auto [lines, reason] = (*live)->Wait();
  EXPECT_EQ(reason, "asked to leave in the channel");

  // The whole transcript: 1 greeting, 2-4 Ann, 5 answer, 6-95 Bob's repeats, 96 Bob, 97 answer.
  ASSERT_EQ(lines.size(), 97u);
  for (size_t i = 0; i < lines.size(); ++i) {
    ASSERT_EQ(lines[i].Number, static_cast<int64_t>(i) + 1) << lines[i].Text;
  }
  EXPECT_EQ(lines[0],
            (CallLine{.Speaker = "", .Self = true, .Text = std::string(kGreeting), .Number = 1}));
  EXPECT_EQ(lines[1], (CallLine{.Speaker = "Ann", .Text = "yes", .Number = 2}));
  EXPECT_EQ(lines[2], (CallLine{.Speaker = "Ann", .Text = "yes", .Number = 3}));
  EXPECT_EQ(lines[4],
            (CallLine{.Speaker = "", .Self = true, .Text = "Yes, I'm here.", .Number = 5}));
  EXPECT_EQ(lines[95], (CallLine{.Speaker = "Bob", .Text = "Ada?", .Number = 96}));
  EXPECT_EQ(lines[96], (CallLine{.Speaker = "", .Self = true, .Text = "Got it.", .Number = 97}));

  // Each window is the newest lines of the transcript, numbered as in it.
  const auto windows = mind_.Windows();
  ASSERT_EQ(windows.size(), 2u);
  struct Want {
    int64_t first, last;
  };
  const Want want[] = {{1, 4}, {17, 96}};
  for (size_t w = 0; w < windows.size(); ++w) {
    SCOPED_TRACE(w);
    ASSERT_EQ(windows[w].size(), static_cast<size_t>(want[w].last - want[w].first + 1));
    for (size_t i = 0; i < windows[w].size(); ++i) {
      EXPECT_EQ(windows[w][i], lines[want[w].first - 1 + static_cast<int64_t>(i)]);
    }
  }
}

TEST_F(LiveCallTest, HowTheCallEnds) {
  struct Case {
    std::string name;
    Duration max;
    std::function<void(respond::liveCall&, FakeClock&)> end;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"left",
       {},
       [](auto& c, auto&) { c.Leave("asked to leave in the channel"); },
       "asked to leave in the channel"},
      {"left twice",
       {},
       [](auto& c, auto&) {
         c.Leave("asked to leave in the channel");
         c.Leave("the co-worker is shutting down");
       },
       "asked to leave in the channel"},
      {"the settings' longest call", std::chrono::minutes(10),
       [](auto&, auto& clock) { clock.Advance(std::chrono::minutes(10)); },
       "the call reached its time limit"},
      {"the participant's own limit",
       {},
       [](auto&, auto& clock) { clock.Advance(std::chrono::hours(2)); },
       "the call reached its time limit"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    room_ = std::make_shared<fakes::FakeRoom>();
    room_->SetParticipants({kAnn.From});
    auto live = Join({.MaxDuration = c.max});
    ASSERT_TRUE(live) << live.error().Text();
    c.end(**live, clock_);
    auto [lines, reason] = (*live)->Wait();
    EXPECT_EQ(reason, c.reason);
    EXPECT_EQ(room_->seen().disconnects, 1);
    EXPECT_TRUE(room_->seen().track_closed);
    // Waiting again gives the same end.
    EXPECT_EQ((*live)->Wait().second, c.reason);
  }
}

// A failing mind reaches the participant unchanged: it apologises aloud and stays in the call.
TEST_F(LiveCallTest, AMindErrorIsApologisedForAndTheCallGoesOn) {
  room_->SubscribeOnJoin(kAnn);
  mind_.Script({ErrThink, std::string("Now I can.")});
  auto live = Join();
  ASSERT_TRUE(live) << live.error().Text();
  ASSERT_TRUE(mouth_->WaitForSaid(1));
  ASSERT_TRUE(ears_->Hear(0, "Ada, can you hear me?", true));
  ASSERT_TRUE(mouth_->WaitForSaid(2));
  EXPECT_EQ(mouth_->Said()[1], kApology);
  const auto logged = sink_->Matching("could not answer in the call");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].Get("error"), ErrThink.Text());
  clock_.Advance(Seconds(60));
  ASSERT_TRUE(ears_->Hear(0, "Ada, and now?", true));
  ASSERT_TRUE(mouth_->WaitForSaid(3));
  EXPECT_EQ(mouth_->Said()[2], "Now I can.");
  (*live)->Leave("done");
  EXPECT_EQ((*live)->Wait().second, "done");
}

TEST_F(LiveCallTest, AFailedJoinIsReturned) {
  struct Case {
    std::string name;
    std::function<void(fakes::FakeRoom&)> fail;
    std::vector<std::string> names;
    Error want;
    std::string prefix;
  };
  const std::vector<Case> cases = {
      {"voice track", [](auto& r) { r.FailVoiceTrack(ErrBroken); }, kNames, ErrBroken,
       "call: voice track: "},
      {"join", [](auto& r) { r.FailJoin(ErrBroken); }, kNames, ErrBroken, "call: join: "},
      {"publish", [](auto& r) { r.FailPublish(ErrBroken); }, kNames, ErrBroken,
       "call: publish voice: "},
      {"no name", [](auto&) {}, {}, ErrNoName, "livecall: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    room_ = std::make_shared<fakes::FakeRoom>();
    mouth_ = std::make_shared<fakes::FakeMouth>();
    c.fail(*room_);
    auto live = Join({}, c.names);
    ASSERT_FALSE(live);
    EXPECT_THAT(live.error(), IsError(c.want));
    EXPECT_THAT(live.error().Text(), StartsWith(c.prefix));
    EXPECT_THAT(mouth_->Said(), IsEmpty());
    const auto seen = room_->seen();
    EXPECT_EQ(seen.track_made, seen.track_closed);
    EXPECT_EQ(seen.joins > 0 ? 1 : 0, seen.disconnects);
  }
  EXPECT_THAT(mind_.Windows(), IsEmpty());
}

// The program's own room: the helper process, here its loopback stand-in.
class HelperCallTest : public LiveCallTest {
 protected:
  void SetUp() override {
    if (!call::Available(Command({"node"}))) GTEST_SKIP() << "node is not installed";
  }
  call::HelperOptions Helper(const std::string& mode) {
    return {
        .Command = {"node", std::string(VOSTREL_SOURCE_DIR) + "/agent/call/testing/fake_helper.mjs",
                    mode, log_path_},
        .Log = log::Logger(sink_)};
  }
  respond::JoinLiveFunc HelperHook(const std::string& mode) {
    return New({.Helper = Helper(mode),
                .NewSpeech =
                    [this](const respond::Calls&) {
                      return Speech{ears_, mouth_};
                    },
                .Log = log::Logger(sink_)});
  }
  // The requests the helper was sent with this op.
  std::vector<json::Json> Ops(const std::string& op) {
    std::vector<json::Json> out;
    std::ifstream in(log_path_);
    for (std::string line; std::getline(in, line);) {
      auto j = json::Parse(line);
      if (j && j->value("op", "") == op) out.push_back(*j);
    }
    return out;
  }

  testkit::TempDir dir_;
  std::string log_path_ = dir_.Path("helper.log");
};

TEST_F(HelperCallTest, AJoinThroughTheHelper) {
  auto live = HelperHook("ok")(Context::Background(&clock_), "ws://127.0.0.1:9/room",
                               Token("tok-7f3a"), kNames, {}, mind_.Func());
  ASSERT_TRUE(live) << live.error().Text();
  // Both audio tracks of the stand-in are heard; its video track is not.
  ASSERT_TRUE(ears_->WaitForCount(2));
  ASSERT_TRUE(ears_->WaitForWritten(0, 1600));
  (*live)->Leave("done");
  EXPECT_EQ((*live)->Wait().second, "done");
  const auto joins = Ops("join");
  ASSERT_EQ(joins.size(), 1u);
  EXPECT_EQ(joins[0].value("url", ""), "ws://127.0.0.1:9/room");
  EXPECT_EQ(joins[0].value("token", ""), "tok-7f3a");
  EXPECT_EQ(Ops("disconnect").size(), 1u);
}

TEST_F(HelperCallTest, ARefusedJoinThroughTheHelper) {
  struct Case {
    std::string name, mode, url, text;
  };
  const std::vector<Case> cases = {
      {"refused by the server", "reject", "ws://127.0.0.1:9/room",
       "call: join: could not connect: 401 Unauthorized"},
      {"token in the clear", "ok", "ws://rtc.example/room",
       "call: join: " + call::ErrInsecureURL.Text()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto live = HelperHook(c.mode)(Context::Background(&clock_), c.url, Token("tok-7f3a"), kNames,
                                   {}, mind_.Func());
    ASSERT_FALSE(live);
    EXPECT_THAT(live.error().Text(), HasSubstr(c.text));
  }
  EXPECT_THAT(mind_.Windows(), IsEmpty());
  EXPECT_THAT(mouth_->Said(), IsEmpty());
}

// The program installs the hook only where the helper can run.
TEST(Install, OnlyWithTheHelper) {
  respond::SetJoinLive(nullptr);
  EXPECT_FALSE(Install({.Helper = Command({"/nonexistent/node"})}));
  EXPECT_FALSE(respond::CallsAvailable());
  if (!call::Available(Command({"node"}))) GTEST_SKIP() << "node is not installed";
  EXPECT_TRUE(Install({.Helper = Command({"node", "helper.mjs"})}));
  EXPECT_TRUE(respond::CallsAvailable());
  respond::SetJoinLive(nullptr);
}

}  // namespace
}  // namespace vostrel::bridge::livecall
