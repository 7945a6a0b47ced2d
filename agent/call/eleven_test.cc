// One call with the speech service's real client on both sides of loopback fakes: a
// participant's audio reaches the recogniser in 100 ms chunks, and the answer to a line addressed
// to the agent comes back as synthesised samples on the published voice track.
#include "agent/call/eleven.h"

#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "agent/call/testing/fakes.h"
#include "agent/voice/testing/fakes.h"
#include "base/encoding.h"
#include "base/json.h"
#include "base/testing/matchers.h"

namespace vostrel::agent::call {
namespace {

using testkit::IsOk;

Secret Key() { return Secret(std::vector<uint8_t>{'x', 'i', 'k'}); }

TEST(ElevenCall, HearsInChunksAndAnswersWithSynthesisedSpeech) {
  voice::testing::FakeRecognizer recogniser;
  // Two samples, 1 and -2, little-endian.
  voice::testing::FakeSynthesizer synthesiser(
      {.status = 200, .pieces = {std::string("\x01\x00\xfe\xff", 4)}});

  Options o;
  o.URL = "wss://rooms.example/";
  o.Token = Secret(std::vector<uint8_t>{'t'});
  o.Settings.Names = {"Scout"};
  o.Ears = std::make_shared<elevenEars>(voice::New({.APIKey = Key(), .BaseURL = recogniser.URL()}));
  o.Mouth =
      std::make_shared<elevenMouth>(voice::New({.APIKey = Key(), .BaseURL = synthesiser.URL()}));
  testing::FakeMind mind;
  mind.Script({std::string("Here.")});
  o.Mind = mind.AsMind();
  auto room = std::make_shared<testing::FakeRoom>();
  room->SubscribeOnJoin({.Kind = TrackKind::kAudio,
                         .PublicationID = "TR_ann",
                         .From = {.Identity = "ann", .Name = "Ann"}});
  o.Rtc = room;
  FakeClock clock;
  auto session = Join(Context::Background(&clock), std::move(o));
  ASSERT_TRUE(session) << session.error();
  ASSERT_TRUE(recogniser.WaitHandshake());

  // 20 frames of 10 ms at 16 kHz: two whole chunks of 1,600 samples, nothing held over.
  std::vector<int16_t> frame(160);
  for (int i = 0; i < 20; ++i) {
    for (size_t j = 0; j < frame.size(); ++j) frame[j] = static_cast<int16_t>(i * 160 + j);
    ASSERT_THAT(room->Frame("TR_ann", frame), IsOk());
  }
  auto sent = recogniser.WaitMessages(2);
  ASSERT_EQ(sent.size(), 2u);
  for (size_t c = 0; c < sent.size(); ++c) {
    SCOPED_TRACE(c);
    auto msg = json::Parse(sent[c]);
    ASSERT_TRUE(msg) << msg.error();
    EXPECT_EQ((*msg)["message_type"], "input_audio_chunk");
    auto pcm = Base64Decode((*msg)["audio_base_64"].get<std::string>());
    ASSERT_TRUE(pcm) << pcm.error();
    ASSERT_EQ(pcm->size(), 3200u);
    // The chunk starts with the first sample of its 100 ms.
    const int first = static_cast<int>(c * 1600);
    EXPECT_EQ((*pcm)[0] | ((*pcm)[1] << 8), first & 0xffff);
  }

  ASSERT_TRUE(recogniser.Send(
      R"({"message_type":"committed_transcript","text":"Scout, are you with us?"})"));
  ASSERT_TRUE(
      room->WaitFor([](const testing::FakeRoom::Seen& s) { return s.samples.size() >= 2; }));
  EXPECT_EQ(room->seen().samples, (std::vector<int16_t>{1, -2}));
  auto asked = synthesiser.Requests();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_NE(asked[0].body.find("\"Here.\""), std::string::npos) << asked[0].body;

  (*session)->Leave("done");
  auto [lines, reason] = (*session)->Wait();
  EXPECT_EQ(reason, "done");
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0].Text, "Scout, are you with us?");
  EXPECT_EQ(lines[1].Text, "Here.");
  EXPECT_TRUE(lines[1].Self);
  // Closing the call closed the recognition stream with a normal close.
  EXPECT_EQ(recogniser.WaitEnded(), 1000);
}

}  // namespace
}  // namespace vostrel::agent::call
