/*
 * Runs whole calls against a fake room, ears, mouth and mind on a fake clock. A test takes its
 * options from the fixture, joins, makes the room or the ears act, ends the call and checks the
 * reason, the transcript and that the fakes were closed. Tests that run a table of calls put a new
 * fake room in place for each case, so that its counts start from zero. Work done by the call's
 * tasks is awaited through the fakes or through Wait before it is checked.
 */
#include "agent/call/call.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "agent/call/engine.h"
#include "agent/call/testing/fakes.h"
#include "base/testing/matchers.h"

namespace vostrel::agent::call {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;
using testkit::IsError;
using testkit::IsOk;

// Injected into the fakes as the cause of a failure; the tests look for it beneath the prefixes
// Join adds.
const Error ErrBroken = Error::Sentinel("broken");

const RemoteTrack kAnn{.Kind = TrackKind::kAudio,
                       .PublicationID = "TR_ann",
                       .From = {.Identity = "ann", .Name = "Ann"}};
// With no name to show, the call must name this speaker "Someone".
const RemoteTrack kNoName{.Kind = TrackKind::kAudio,
                          .PublicationID = "TR_anon",
                          .From = {.Identity = "anon", .Name = ""}};
// The same person as kAnn, so that the track's kind is what makes the call ignore it.
const RemoteTrack kVideo{.Kind = TrackKind::kVideo,
                         .PublicationID = "TR_cam",
                         .From = {.Identity = "ann", .Name = "Ann"}};

// The fakes are shared pointers so that a case can replace them. Opts copies the current ones, so
// it has to be called after the replacement.
class CallTest : public ::testing::Test {
 public:
  Options Opts() {
    Options o;
    o.URL = "wss://rooms.example/";
    o.Token = Secret(std::vector<uint8_t>{'t', 'o', 'k'});
    o.Settings.Names = {"Scout Ranger", "Scout"};
    o.Ears = ears_;
    o.Mouth = mouth_;
    o.Mind = mind_.AsMind();
    o.Rtc = room_;
    o.Log = log::Logger(sink_);
    return o;
  }
  // On the fake clock, the two-hour limit and the alone watch move only when a test advances the
  // time.
  Context Ctx() { return Context::Background(&clock_); }

  // Everything a call started has stopped.
  void ExpectNothingRunning() {
    // This looks once and does not wait, so it belongs after Wait, a failed Join or the session's
    // destruction.
    const auto seen = room_->seen();
    EXPECT_TRUE(seen.track_closed);
    EXPECT_EQ(seen.readers_open, 0);
    for (size_t i = 0; i < ears_->Count(); ++i) EXPECT_TRUE(ears_->Closed(i)) << "hearing " << i;
  }

  FakeClock clock_;
  std::shared_ptr<testing::FakeRoom> room_ = std::make_shared<testing::FakeRoom>();
  std::shared_ptr<testing::FakeEars> ears_ = std::make_shared<testing::FakeEars>();
  std::shared_ptr<testing::FakeMouth> mouth_ = std::make_shared<testing::FakeMouth>();
  testing::FakeMind mind_;
  std::shared_ptr<log::RecordingSink> sink_ = std::make_shared<log::RecordingSink>();
};

// Each case removes one required part. That no track was made shows the check comes before the
// real-time client is used.
TEST_F(CallTest, JoinNeedsEarsMouthAndMind) {
  struct Case {
    std::string name;
    std::function<void(Options&)> drop;
  };
  const Case cases[] = {
      {"ears", [](Options& o) { o.Ears = nullptr; }},
      {"mouth", [](Options& o) { o.Mouth = nullptr; }},
      {"mind", [](Options& o) { o.Mind = nullptr; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Options o = Opts();
    c.drop(o);
    auto s = Join(Ctx(), std::move(o));
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().Text(), "call: ears, mouth and mind are all required");
    EXPECT_FALSE(room_->seen().track_made);
  }
}

TEST_F(CallTest, FailedJoinLeavesNothingRunning) {
  struct Case {
    std::string name;
    std::function<void(testing::FakeRoom&)> fail;
    std::string prefix;
    // False where making the track is what fails: there is no track to find closed, so the cleanup
    // check is skipped.
    bool track_made;
  };
  const Case cases[] = {
      {"voice track", [](auto& r) { r.FailVoiceTrack(ErrBroken); }, "call: voice track: ", false},
      {"join", [](auto& r) { r.FailJoin(ErrBroken); }, "call: join: ", true},
      {"publish", [](auto& r) { r.FailPublish(ErrBroken); }, "call: publish voice: ", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    room_ = std::make_shared<testing::FakeRoom>();
    ears_ = std::make_shared<testing::FakeEars>();
    // A participant already in the room is subscribed while joining.
    room_->SubscribeOnJoin(kAnn);
    c.fail(*room_);
    Options o = Opts();
    // The greeting starts only after publishing has succeeded, so in all three cases the mouth
    // must stay silent.
    o.Greeting = "Hello!";
    auto s = Join(Ctx(), std::move(o));
    ASSERT_FALSE(s);
    EXPECT_THAT(s.error(), IsError(ErrBroken));
    EXPECT_THAT(s.error().Text(), StartsWith(c.prefix));
    if (c.track_made) ExpectNothingRunning();
    EXPECT_THAT(mouth_->Said(), IsEmpty());
    // Nothing the room does afterwards reaches the call.
    room_->Subscribe(kNoName);
    room_->Drop();
    // Ann is subscribed in the course of a join that works, so only the publish case has opened a
    // hearing. A count still at 1 there shows that the later subscription of kNoName opened no
    // second one.
    EXPECT_EQ(ears_->Count(), c.name == "publish" ? 1u : 0u);
  }
}

TEST_F(CallTest, JoinsPublishesGreetsAndLeaves) {
  Options o = Opts();
  o.Greeting = "Hello, everyone!";
  auto s = Join(Ctx(), std::move(o));
  ASSERT_THAT(s, IsOk());
  auto seen = room_->seen();
  EXPECT_EQ(seen.url, "wss://rooms.example/");
  EXPECT_EQ(seen.token, "tok");
  EXPECT_TRUE(seen.auto_subscribe);
  EXPECT_EQ(seen.published_name, "voice");
  ASSERT_TRUE(mouth_->WaitForSaid(1));
  // Leaving only once the greeting is waiting for its playout keeps the leave from cutting it off,
  // as its line is expected below.
  ASSERT_TRUE(room_->WaitFor([](const auto& x) { return x.playout_waits == 1; }));
  EXPECT_FALSE((*s)->Done().IsSet());

  (*s)->Leave("the meeting is over");
  const auto ended = (*s)->Wait();
  EXPECT_TRUE((*s)->Done().IsSet());
  EXPECT_EQ(ended.Reason, "the meeting is over");
  ASSERT_EQ(ended.Lines.size(), 1u);
  EXPECT_EQ(ended.Lines[0].Speaker, "");
  EXPECT_TRUE(ended.Lines[0].Self);
  EXPECT_EQ(ended.Lines[0].Text, "Hello, everyone!");
  EXPECT_EQ(room_->seen().disconnects, 1);
  ExpectNothingRunning();
  ASSERT_EQ(sink_->Matching("left the call").size(), 1u);
  EXPECT_EQ(sink_->Matching("left the call")[0].Get("reason"), "the meeting is over");
  // A token never reaches the log.
  for (const auto& r : sink_->Records()) {
    for (const auto& a : r.attrs) EXPECT_THAT(a.value, Not(HasSubstr("tok")));
  }
}

// Hearings are numbered in the order they were opened: the video track opens none, so 0 is Ann and
// 1 is the participant without a name.
TEST_F(CallTest, RemoteTracks) {
  auto s = Join(Ctx(), Opts());
  ASSERT_THAT(s, IsOk());
  room_->Subscribe(kVideo);
  EXPECT_EQ(ears_->Count(), 0u);
  room_->Subscribe(kAnn);
  room_->Subscribe(kNoName);
  ASSERT_EQ(ears_->Count(), 2u);
  EXPECT_EQ(room_->seen().reader_rate, 16000);
  EXPECT_EQ(room_->seen().reader_channels, 1);

  // 1,600 samples at 16 kHz are 100 ms of audio. They must reach Ann's hearing alone, as each
  // track has its own.
  const std::vector<int16_t> frame(1600, 3);
  ASSERT_THAT(room_->Frame("TR_ann", frame), IsOk());
  EXPECT_EQ(ears_->Written(0), frame);
  EXPECT_THAT(ears_->Written(1), IsEmpty());

  ASSERT_TRUE(ears_->Hear(0, "good morning", true));
  ASSERT_TRUE(ears_->Hear(1, "morning", true));
  room_->Unsubscribe("TR_ann");
  EXPECT_TRUE(ears_->Closed(0));
  EXPECT_FALSE(ears_->Closed(1));
  EXPECT_THAT(room_->Frame("TR_ann", frame), IsError(ErrClosed));
  // An id that was never filed must leave the call and the other hearing undisturbed.
  room_->Unsubscribe("TR_unknown");

  (*s)->Leave("done");
  const auto ended = (*s)->Wait();
  ASSERT_EQ(ended.Lines.size(), 2u);
  EXPECT_EQ(ended.Lines[0].Speaker, "Ann");
  EXPECT_EQ(ended.Lines[1].Speaker, "Someone");
  ExpectNothingRunning();
}

TEST_F(CallTest, ParticipantsThatCannotBeHeard) {
  struct Case {
    std::string name;
    std::function<void(testing::FakeRoom&, testing::FakeEars&)> fail;
    std::string warning;
    // How many hearings were opened. A failing reader leaves one, because the hearing is opened
    // before the reader, and the call then has to close it.
    size_t hearings;
  };
  const Case cases[] = {
      {"listen fails", [](auto&, auto& e) { e.FailListen(ErrBroken); },
       "could not transcribe a participant", 0},
      {"reader fails", [](auto& r, auto&) { r.FailReader(ErrBroken); },
       "could not decode a participant", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    room_ = std::make_shared<testing::FakeRoom>();
    ears_ = std::make_shared<testing::FakeEars>();
    // The sink is shared by the cases, so the records of the previous call are dropped first.
    sink_->Clear();
    c.fail(*room_, *ears_);
    auto s = Join(Ctx(), Opts());
    ASSERT_THAT(s, IsOk());
    room_->Subscribe(kAnn);
    const auto warned = sink_->Matching(c.warning);
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0].Get("speaker"), "Ann");
    EXPECT_EQ(warned[0].Get("error"), "broken");
    ASSERT_EQ(ears_->Count(), c.hearings);
    if (c.hearings) {
      EXPECT_TRUE(ears_->Closed(0));
    }
    // Losing one participant does not end the call, which still ends with the reason given to
    // Leave.
    EXPECT_FALSE((*s)->Done().IsSet());
    (*s)->Leave("done");
    EXPECT_EQ((*s)->Wait().Reason, "done");
  }
}

TEST_F(CallTest, StoppedTranscriptionIsLoggedAndTheCallGoesOn) {
  auto s = Join(Ctx(), Opts());
  ASSERT_THAT(s, IsOk());
  room_->Subscribe(kAnn);
  ears_->Stop(0, ErrBroken);
  EXPECT_FALSE((*s)->Done().IsSet());
  (*s)->Leave("done");
  (void)(*s)->Wait();
  // The warning is written by a task and not inside Stop, so the log is read only after Wait.
  const auto warned = sink_->Matching("transcription stopped");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].Get("speaker"), "Ann");
  EXPECT_EQ(warned[0].Get("error"), "broken");
}

TEST_F(CallTest, HowTheCallEnds) {
  struct Case {
    std::string name;
    std::function<void(CallTest&, Session&)> end;
    std::string reason;
  };
  const Case cases[] = {
      {"leave", [](CallTest&, Session& s) { s.Leave("bye"); }, "bye"},
      {"the room drops", [](CallTest& t, Session&) { t.room_->Drop(); },
       "disconnected from the call"},
      {"first end wins",
       [](CallTest& t, Session& s) {
         // The drop records its reason first; Leave then finds the call ended and its own reason
         // is discarded.
         t.room_->Drop();
         s.Leave("bye");
       },
       "disconnected from the call"},
      {"asked to leave",
       [](CallTest& t, Session&) { t.ears_->Hear(0, "Scout, please hang up", true); },
       "asked to leave by Ann"},
      {"time limit",
       [](CallTest& t, Session&) {
         // Ann stays in the room so that the alone watch cannot end the call before the limit.
         // Opts sets no MaxDuration, so the default of two hours applies.
         t.room_->SetParticipants({{.Identity = "ann", .Name = "Ann"}});
         t.clock_.Advance(std::chrono::hours(2));
       },
       "the call reached its time limit"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    room_ = std::make_shared<testing::FakeRoom>();
    ears_ = std::make_shared<testing::FakeEars>();
    mouth_ = std::make_shared<testing::FakeMouth>();
    room_->SetParticipants({{.Identity = "ann", .Name = "Ann"}});
    auto s = Join(Ctx(), Opts());
    ASSERT_THAT(s, IsOk());
    room_->Subscribe(kAnn);
    c.end(*this, **s);
    const auto ended = (*s)->Wait();
    EXPECT_EQ(ended.Reason, c.reason);
    ExpectNothingRunning();
    EXPECT_EQ(room_->seen().disconnects, 1);
    // After the end nothing the room or the ears do reaches the call.
    EXPECT_FALSE(ears_->Hear(0, "Scout, are you there?", true));
    // The mind is shared by all cases, so this also shows that none of the earlier ones asked it,
    // not even the spoken request to hang up.
    EXPECT_THAT(mind_.Asked(), IsEmpty());
  }
}

TEST_F(CallTest, LeaveSentenceIsSpokenBeforeLeaving) {
  auto s = Join(Ctx(), Opts());
  ASSERT_THAT(s, IsOk());
  room_->Subscribe(kAnn);
  ASSERT_TRUE(ears_->Hear(0, "Scout, please hang up", true));
  const auto ended = (*s)->Wait();
  EXPECT_EQ(ended.Reason, "asked to leave by Ann");
  EXPECT_THAT(mouth_->Said(), ElementsAre(std::string(kLeaveSentence)));
  // The fake mouth makes one sample per character, so a full count shows that the leave did not
  // cut the sentence short.
  EXPECT_EQ(room_->seen().samples.size(), kLeaveSentence.size());
  EXPECT_EQ(ended.Lines.back().Text, kLeaveSentence);
}

TEST_F(CallTest, AnAddressedLineIsAnsweredOnTheVoiceTrack) {
  auto s = Join(Ctx(), Opts());
  ASSERT_THAT(s, IsOk());
  room_->Subscribe(kAnn);
  ASSERT_TRUE(ears_->Hear(0, "Scout, what is the plan?", true));
  ASSERT_TRUE(room_->WaitFor([](const auto& x) { return x.playout_waits == 1; }));
  // "answer 1" has eight characters, which gives eight samples of value 7.
  EXPECT_EQ(room_->seen().samples, std::vector<int16_t>(std::string("answer 1").size(), 7));
  (*s)->Leave("done");
  const auto ended = (*s)->Wait();
  ASSERT_EQ(ended.Lines.size(), 2u);
  EXPECT_EQ(ended.Lines[1].Text, "answer 1");
  ASSERT_EQ(mind_.Asked().size(), 1u);
  // The first index picks the question put to the mind, the second a line of the transcript it was
  // given.
  EXPECT_EQ(mind_.Asked()[0][0].Speaker, "Ann");
}

// The mind is still busy when the call ends, so the transcript keeps only Ann's line and nothing
// is spoken.
TEST_F(CallTest, LeavingCutsOffAnAnswerInProgress) {
  auto s = Join(Ctx(), Opts());
  ASSERT_THAT(s, IsOk());
  room_->Subscribe(kAnn);
  mind_.Hold(true);
  ASSERT_TRUE(ears_->Hear(0, "Scout, think hard", true));
  // Without this wait the leave could come before the mind was asked, and no answer would be in
  // progress to cut off.
  ASSERT_TRUE(mind_.WaitForAsked(1));
  (*s)->Leave("done");
  const auto ended = (*s)->Wait();
  EXPECT_EQ(ended.Lines.size(), 1u);
  EXPECT_THAT(mouth_->Said(), IsEmpty());
}

TEST_F(CallTest, AloneWatch) {
  struct Case {
    std::string name;
    // Whether someone else is in the room on each 5-second tick.
    std::vector<bool> present;
    bool ends;
  };
  std::vector<bool> alone_19(19, false);  // alone from the tick at 5 s to the one at 95 s
  // One tick fewer: empty from the tick at 5 s to the one at 90 s, which is 85 s and short of the
  // limit.
  std::vector<bool> alone_18(18, false);
  // Two empty stretches of 85 s with one tick in between that finds someone. Together they exceed
  // 90 s, so the call goes on only if that tick resets the count.
  std::vector<bool> back = alone_18;
  back.push_back(true);
  back.insert(back.end(), 18, false);
  const Case cases[] = {
      {"alone for 90 s", alone_19, true},
      {"alone for 85 s", alone_18, false},
      {"someone came back", back, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new room starts its poll count at zero, to match tick. The clock runs on from the previous
    // case, which does no harm because the watch compares differences in time.
    room_ = std::make_shared<testing::FakeRoom>();
    auto s = Join(Ctx(), Opts());
    ASSERT_THAT(s, IsOk());
    int tick = 0;
    for (bool here : c.present) {
      std::vector<Participant> people;
      if (here) people.push_back({.Identity = "ann", .Name = "Ann"});
      room_->SetParticipants(people);
      ASSERT_TRUE(clock_.WaitForTimers(2));  // the ticker and the call's deadline
      clock_.Advance(Seconds(5));
      ++tick;
      // The watch polls the room once per tick. Waiting for that poll makes sure it saw this list
      // of people before the next round replaces it, and that no two ticks run together.
      ASSERT_TRUE(room_->WaitFor([&](const auto& x) { return x.participant_polls == tick; }));
    }
    if (c.ends) {
      EXPECT_EQ((*s)->Wait().Reason, "everyone else left");
    } else {
      EXPECT_FALSE((*s)->Done().IsSet());
      (*s)->Leave("done");
      EXPECT_EQ((*s)->Wait().Reason, "done");
    }
  }
}

// Nobody calls Leave here. The destructor ends the call and joins the closer thread, so the
// teardown is complete when the inner block closes.
TEST_F(CallTest, DestroyingTheSessionEndsTheCall) {
  {
    auto s = Join(Ctx(), Opts());
    ASSERT_THAT(s, IsOk());
    room_->Subscribe(kAnn);
  }
  ExpectNothingRunning();
  EXPECT_EQ(room_->seen().disconnects, 1);
}

}  // namespace
}  // namespace vostrel::agent::call
