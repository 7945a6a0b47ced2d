/*
 * Checks the word matching on its own, then the engine over a fake room, mouth and mind with a
 * fake clock that the tests advance. Make builds an engine on the fixture's fakes, and Final feeds
 * it a final line and joins the answer thread, so results can be read straight away. Tests of
 * interruption run say on a separate thread and use the fakes' hold switches to keep an utterance
 * or an answer open while other input arrives. The fakes outlive each engine, so table cases reset
 * them or compare with counts taken beforehand.
 */
#include "agent/call/engine.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "agent/call/outputs.h"
#include "agent/call/testing/fakes.h"
#include "base/testing/matchers.h"

namespace vostrel::agent::call {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testkit::IsOk;

// A two-word name and its first word alone, so both a sequence of words and a single word are
// matched.
const std::vector<std::string> kNames = {"Scout Ranger", "Scout"};
const Error ErrMind = Error::Sentinel("mind is out");
const Error ErrVoice = Error::Sentinel("synthesis failed");

TEST(WordsTest, SplitWords) {
  struct Case {
    std::string text;
    std::vector<std::string> want;
  };
  // An apostrophe stays inside a word, while "10:45" splits in two. Runs of separators, as in "
  // ...  ", give no empty words.
  const Case cases[] = {
      {"Hey Scout, a question", {"hey", "scout", "a", "question"}},
      {"Don't STOP-now!", {"don't", "stop", "now"}},
      {"R2D2 at 10:45", {"r2d2", "at", "10", "45"}},
      {"ÉLODIE, ça va?", {"élodie", "ça", "va"}},
      {"  ...  ", {}},
      {"", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(splitWords(c.text), c.want);
  }
}

TEST(WordsTest, Addressed) {
  struct Case {
    std::string text;
    std::vector<std::string> names;
    bool want;
  };
  // Order and whole words count: "Ranger Scout" does not hold "Scout Ranger", and "Scout's" is a
  // single word other than "scout". Names without a letter or digit, such as "  ,", match nothing.
  const Case cases[] = {
      {"Hey Scout, a question", kNames, true},
      {"SCOUT RANGER?", kNames, true},
      {"scout", kNames, true},
      {"Ranger Scout", {"Scout Ranger"}, false},
      {"Scouts", kNames, false},
      {"Scouting", kNames, false},
      {"Scout's", kNames, false},
      {"a scout ranger's hat", {"Scout Ranger"}, false},
      {"hi Élodie", {"élodie"}, true},
      {"anything at all", {"", "  ,"}, false},
      {"", kNames, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(addressed(c.text, c.names), c.want);
  }
}

TEST(WordsTest, LeavePhrase) {
  struct Case {
    std::string text;
    bool want;
  };
  // The near misses fail on the word boundaries: "disconnected" goes on after "disconnect", and
  // "cleave" has a letter before "leave".
  const Case cases[] = {
      {"please leave", true},
      {"Leave the call, Scout", true},
      {"LEAVE NOW", true},
      {"could you drop off?", true},
      {"Hang Up please", true},
      {"disconnect", true},
      {"we got disconnected", false},
      {"she leaves at noon", false},
      {"hangup", false},
      {"dropoff point", false},
      {"cleave it", false},
      {"hang on, up next", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(leavePhrase(c.text), c.want);
  }
}

// An engine over the fakes, on a fake clock.
class EngineTest : public ::testing::Test {
 protected:
  EngineTest() {
    auto [ctx, cancel] = WithCancel(Context::Background(&clock_));
    ctx_ = ctx;
    cancel_ = cancel;
    track_ = std::move(*room_.NewVoiceTrack(24000, 1));
    mouth_ = std::make_shared<testing::FakeMouth>();
  }
  ~EngineTest() override {
    // Tasks use eng_, which is declared after tasks_ and so destroyed before it; they must be
    // joined here, while the engine still exists. Cancelling first keeps a pending request from
    // starting another answer.
    cancel_();
    tasks_.Close();
  }

  // Replaces the current engine, so no task or speaking thread may still use the old one. The
  // engine keeps the mouth it is given; put a new one in mouth_ before calling.
  engine& Make(Settings settings = {.Names = kNames}) {
    eng_ = newEngine(ctx_, std::move(settings), mouth_, mind_.AsMind(),
                     std::make_shared<pcmOutput>(track_.get()), log::Logger(sink_), tasks_);
    eng_->leave = [this](const std::string& reason) { left_.push_back(reason); };
    return *eng_;
  }

  // Hears a committed line and waits for any answer it started.
  void Final(const std::string& who, const std::string& text) {
    eng_->heard(who, text, true);
    tasks_.Drain();
  }

  FakeClock clock_;
  Context ctx_;
  CancelFunc cancel_;
  testing::FakeRoom room_;
  std::unique_ptr<VoiceTrack> track_;
  std::shared_ptr<testing::FakeMouth> mouth_;
  testing::FakeMind mind_;
  std::shared_ptr<log::RecordingSink> sink_ = std::make_shared<log::RecordingSink>();
  Tasks tasks_;
  std::unique_ptr<engine> eng_;
  std::vector<std::string> left_;
};

TEST_F(EngineTest, WhoIsAnswered) {
  struct Step {
    Duration wait;  // on the clock before the line
    std::string who;
    std::string text;
  };
  struct Case {
    std::string name;
    std::vector<Step> steps;
    size_t want_asked;
  };
  // The fake clock stands still while the agent answers, so a step's wait is the time since it
  // spoke, compared with the 8 s default: 5 is inside, 9 is outside.
  const Step question{Duration::zero(), "Ann", "Scout, what time is it?"};
  const Case cases[] = {
      {"addressed", {question}, 1},
      {"not addressed", {{Duration::zero(), "Ann", "what time is it?"}}, 0},
      {"follow-up after 5 s", {question, {Seconds(5), "Ann", "and tomorrow?"}}, 2},
      {"too late after 9 s", {question, {Seconds(9), "Ann", "and tomorrow?"}}, 1},
      {"another speaker is no follow-up", {question, {Seconds(5), "Bob", "and tomorrow?"}}, 1},
      {"leave words as a follow-up are a question",
       {question, {Seconds(5), "Ann", "Let's hang up"}},
       2},
      {"leave words from someone else do nothing",
       {question, {Seconds(5), "Bob", "Let's hang up"}},
       1},
      {"no follow-up before the agent spoke", {{Duration::zero(), "Ann", "and tomorrow?"}}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh mind forgets the questions of earlier cases, so the count starts at zero.
    mind_ = testing::FakeMind();
    Make();
    for (const auto& s : c.steps) {
      clock_.Advance(s.wait);
      Final(s.who, s.text);
    }
    EXPECT_EQ(mind_.Asked().size(), c.want_asked);
    EXPECT_THAT(left_, IsEmpty());
  }
}

TEST_F(EngineTest, LeavePhraseSaysGoodbyeAndLeaves) {
  Make();
  // The goodbye is spoken inside heard itself, with no task, and leave is called after say has
  // returned.
  Final("Ann", "Scout, please hang up");
  EXPECT_THAT(mouth_->Said(), ElementsAre(std::string(kLeaveSentence)));
  EXPECT_THAT(left_, ElementsAre("asked to leave by Ann"));
  EXPECT_THAT(mind_.Asked(), IsEmpty());
  // The sentence was played out before leaving.
  EXPECT_EQ(room_.seen().playout_waits, 1);
  // One sample is expected for each character of the sentence, so a lower count would mean that it
  // was cut short.
  EXPECT_EQ(room_.seen().samples.size(), kLeaveSentence.size());
}

TEST_F(EngineTest, BargeIn) {
  struct Case {
    std::string text;
    bool final;
    bool stops;
  };
  const Case cases[] = {
      {"okay", false, false},
      {"okay then", false, true},
      {"  okay\tthen ", false, true},
      {"okay", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text + (c.final ? " (final)" : " (partial)"));
    tasks_.Drain();
    Make();
    room_.HoldPlayout(true);
    // The room is shared by the cases, so its counters are compared with their values at the start
    // of this one.
    const int waits = room_.seen().playout_waits;
    const int clears = room_.seen().clears;
    // say blocks while playout is held, so it needs a thread of its own.
    std::thread speaker([&] { eng_->say("a long story"); });
    // Once the playout wait has begun, speaking_ is set and the barge-in has something to stop.
    ASSERT_TRUE(room_.WaitFor([&](const auto& s) { return s.playout_waits == waits + 1; }));
    eng_->heard("Bob", c.text, c.final);
    // Nothing cancels the utterance in this case, so playout must be let go or the join would
    // hang.
    if (!c.stops) room_.HoldPlayout(false);
    speaker.join();
    room_.HoldPlayout(false);
    EXPECT_EQ(room_.seen().clears, clears + (c.stops ? 1 : 0));
    // The agent's line stays in the transcript, also when cut off.
    const auto lines = eng_->transcript();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(
        lines.front(),
        (Line{
            .Speaker = "", .Self = true, .Text = "a long story", .At = clock_.Now(), .Number = 1}));
    // Partial results are not recorded; a final one adds Bob's line after the agent's.
    EXPECT_EQ(lines.size(), c.final ? 2u : 1u);
  }
}

TEST_F(EngineTest, NewUtteranceCutsOffTheOneInProgress) {
  Make();
  mouth_->Hold(true);
  std::thread first([&] { eng_->say("first"); });
  // Without this wait the second utterance could start first, and which one is cut off would be
  // left to chance.
  ASSERT_TRUE(mouth_->WaitForSaid(1));
  std::thread second([&] { eng_->say("second"); });
  ASSERT_TRUE(mouth_->WaitForSaid(2));
  // The first returns although the mouth is still held, because the second say cancelled its
  // context.
  first.join();
  EXPECT_EQ(mouth_->CutOff(), 1);
  mouth_->Hold(false);
  second.join();
  EXPECT_EQ(mouth_->CutOff(), 1);
  // No error is logged for the utterance that was cut off.
  EXPECT_THAT(sink_->Matching("could not speak"), IsEmpty());
}

TEST_F(EngineTest, RequestsDuringAnAnswerCollapseIntoOne) {
  Make();
  mind_.Hold(true);
  eng_->heard("Ann", "Scout, first question", true);
  // By now the mind holds the first question's window, so the later three arrive during an answer
  // and are not part of it.
  ASSERT_TRUE(mind_.WaitForAsked(1));
  eng_->heard("Ann", "Scout, second", true);
  eng_->heard("Bob", "Scout, third", true);
  eng_->heard("Cy", "Scout, fourth", true);
  mind_.Hold(false);
  // One thread runs both answers, so this join covers the second as well.
  tasks_.Drain();
  const auto asked = mind_.Asked();
  ASSERT_EQ(asked.size(), 2u);
  // The second answer sees the transcript of its moment: four questions and the first answer.
  EXPECT_EQ(asked[1].size(), 5u);
  EXPECT_EQ(asked[1][3].Text, "Scout, fourth");
  EXPECT_EQ(mouth_->Said(), (std::vector<std::string>{"answer 1", "answer 2"}));
}

TEST_F(EngineTest, WhatTheMindReturns) {
  struct Case {
    std::string name;
    Result<std::string> answer;
    std::vector<std::string> said;
    size_t lines;
    bool warned;
  };
  // The line count includes Ann's question: a spoken reply makes two, a blank one leaves one.
  const Case cases[] = {
      {"spoken trimmed", std::string("  It is noon.\n"), {"It is noon."}, 2, false},
      {"blank is not spoken", std::string(" \n\t "), {}, 1, false},
      {"a failure is an apology", ErrMind, {std::string(kApology)}, 2, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // With a new mouth, Said holds this case's utterances alone. It must be set before Make hands
    // it to the engine.
    mouth_ = std::make_shared<testing::FakeMouth>();
    sink_->Clear();
    mind_.Script({c.answer});
    Make();
    Final("Ann", "Scout, what time is it?");
    EXPECT_EQ(mouth_->Said(), c.said);
    const auto lines = eng_->transcript();
    ASSERT_EQ(lines.size(), c.lines);
    if (!c.said.empty()) {
      EXPECT_EQ(lines.back().Text, c.said.front());
    }
    EXPECT_EQ(sink_->Matching("could not answer in the call").size(), c.warned ? 1u : 0u);
  }
}

TEST_F(EngineTest, FailedSynthesisIsLoggedAndLeavesTheAgentIdle) {
  Make();
  mouth_->Fail(ErrVoice);
  eng_->say("hello");
  const auto warned = sink_->Matching("could not speak in the call");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].Get("error"), "synthesis failed");
  // After a failed Speak there is nothing to play out, so say skips the wait.
  EXPECT_EQ(room_.seen().playout_waits, 0);
  // Not speaking any more: a barge-in finds nothing to stop.
  eng_->heard("Bob", "okay then", false);
  EXPECT_EQ(room_.seen().clears, 0);
}

TEST_F(EngineTest, TranscriptKeepsTheNewestLinesAndTheMindAWindow) {
  Make();
  // No line names the agent and it has not spoken yet, so none is answered and no task starts.
  for (int i = 1; i <= 4001; ++i) eng_->heard("Ann", "line " + std::to_string(i), true);
  auto lines = eng_->transcript();
  ASSERT_EQ(lines.size(), 4000u);
  EXPECT_EQ(lines.front().Text, "line 2");
  // The numbers go on counting the whole call, one apart, past the dropped line.
  for (size_t i = 0; i < lines.size(); ++i) {
    ASSERT_EQ(lines[i].Number, static_cast<int64_t>(i) + 2) << lines[i].Text;
  }
  Final("Bob", "Scout?");
  const auto asked = mind_.Asked();
  ASSERT_EQ(asked.size(), 1u);
  ASSERT_EQ(asked[0].size(), 80u);
  EXPECT_EQ(asked[0].back().Text, "Scout?");
  EXPECT_EQ(asked[0].back().Number, 4002);
  // The window of 80 ends at 4002, so it begins at 4002 - 79 = 3923.
  EXPECT_EQ(asked[0].front().Text, "line 3923");
  EXPECT_EQ(asked[0].front().Number, 3923);
  // The answer's line follows with the next number.
  const auto after = eng_->transcript();
  EXPECT_TRUE(after.back().Self);
  EXPECT_EQ(after.back().Number, 4003);
}

TEST_F(EngineTest, SettingsWindowAndCap) {
  Make({.Names = kNames, .Window = 2, .MaxLines = 3});
  // The cap of 3 drops "one" here. "Scout?" then drops "two", and the answer drops "three".
  for (const char* t : {"one", "two", "three", "four"}) eng_->heard("Ann", t, true);
  EXPECT_EQ(eng_->transcript().size(), 3u);
  Final("Ann", "Scout?");
  ASSERT_EQ(mind_.Asked().size(), 1u);
  // The mind gets "four" and "Scout?", although the transcript holds three lines.
  EXPECT_EQ(mind_.Asked()[0].size(), 2u);
  EXPECT_EQ(eng_->transcript().size(), 3u);
}

}  // namespace
}  // namespace vostrel::agent::call
