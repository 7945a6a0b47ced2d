/*
 * Checks the encoding of ClientFrame and ServerFrame from three sides. Round-trip tests encode a
 * typed frame, decode the bytes and compare the result with the original. Golden tests pin the
 * exact wire bytes, because an encoder and a decoder that share a mistake would still agree with
 * each other. The remaining tests feed in edge-case bytes or bad text and pin the outcome,
 * including the error wording. The tests share no state, only the two byte builders at the top.
 */
#include "proto/parleyd/v1/frames.h"

#include <gtest/gtest.h>

#include "base/error.h"

namespace vostrel::parleyd {
namespace {

// Takes ints so that a list can mix character literals with values such as 0xff; each one is cut
// to its low eight bits.
Bytes B(std::initializer_list<int> v) {
  Bytes out;
  for (int x : v) out.push_back(static_cast<uint8_t>(x));
  return out;
}

// Sixteen equal bytes. Giving each id in a frame its own fill makes a swap of two fields show up
// as a failed comparison.
Bytes Id(uint8_t fill) { return Bytes(16, fill); }

TEST(ParleydFramesTest, ClientFramesRoundTrip) {
  const struct {
    const char* name;
    ClientFrame frame;
    ClientFrame::PayloadCase want_case;
  } cases[] = {
      {"none", ClientFrame{}, ClientFrame::PayloadCase::kNotSet},
      {"hello", ClientFrame{Hello{"desktop-dev"}}, ClientFrame::PayloadCase::kHello},
      {"send", ClientFrame{SendMessage{Id(1), Id(2), 7, 3, B({9, 9, 9}), Id(4), true}},
       ClientFrame::PayloadCase::kSend},
      {"send outside a channel", ClientFrame{SendMessage{Id(1), Id(2), 7, 2, B({1}), {}, false}},
       ClientFrame::PayloadCase::kSend},
      {"send with every field empty", ClientFrame{SendMessage{}}, ClientFrame::PayloadCase::kSend},
      // Lengths and numbers of several varint bytes, in the fields and in the frame's own length.
      {"send with large fields",
       ClientFrame{SendMessage{Id(1), Id(2), UINT32_MAX, 300, Bytes(200, 5), Id(4), true}},
       ClientFrame::PayloadCase::kSend},
      {"send of a long ciphertext",
       ClientFrame{SendMessage{Id(1), Id(2), 128, 3, Bytes(70000, 6), Id(4), false}},
       ClientFrame::PayloadCase::kSend},
      {"ack", ClientFrame{Ack{{B({1}), B({2, 2}), Bytes()}}}, ClientFrame::PayloadCase::kAck},
      {"ping", ClientFrame{Ping{UINT64_MAX}}, ClientFrame::PayloadCase::kPing},
  };
  // EncodeTo reuses one buffer, which holds a longer encoding before each frame.
  std::string reused;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto bytes = Encode(c.frame);
    ASSERT_TRUE(bytes) << bytes.error();
    auto back = DecodeClientFrame(*bytes);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(back->payload_case(), c.want_case);
    EXPECT_EQ(*back, c.frame);
    // If EncodeTo appended, or overwrote only the front, filler would be left behind. The hello
    // frame takes 15 bytes, so 49 of the 64 would remain.
    reused.assign(64, '\x7f');
    ASSERT_TRUE(EncodeTo(c.frame, &reused));
    EXPECT_EQ(reused, AsString(*bytes));
  }
}

TEST(ParleydFramesTest, ServerFramesRoundTrip) {
  const struct {
    const char* name;
    ServerFrame frame;
  } cases[] = {
      {"none", ServerFrame{}},
      {"welcome", ServerFrame{Welcome{12, true, 1700000000123, 5}}},
      {"envelope",
       ServerFrame{EnvelopeIn{B({1, 2, 3}), Id(2), 3, Id(4), 5, 3, B({7}), 1700000000000, Id(6)}}},
      {"receipt",
       ServerFrame{SendReceipt{Id(1), 42, {DeliveredTo{1, B({1})}, DeliveredTo{2, B({2})}}}}},
      {"pong", ServerFrame{Pong{9}}},
      {"error", ServerFrame{ServerError{ServerError::Code::CODE_NOT_A_MEMBER, "no", Id(1)}}},
      {"event without case", ServerFrame{SystemEvent{}}},
      {"closed by newer", ServerFrame{SystemEvent{ClosedByNewer{}}}},
      {"epoch", ServerFrame{SystemEvent{ChannelEpochChanged{Id(3), -2}}}},
      {"huddle", ServerFrame{SystemEvent{HuddleChanged{Id(3), true, {"u1.1", "u2.7"}}}}},
      {"documents", ServerFrame{SystemEvent{CheckDocuments{}}}},
      {"mail", ServerFrame{SystemEvent{CheckMail{}}}},
      {"invite", ServerFrame{SystemEvent{HuddleInvite{Id(3), Id(4)}}}},
      {"backups", ServerFrame{SystemEvent{BackupsChanged{}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto bytes = Encode(c.frame);
    ASSERT_TRUE(bytes) << bytes.error();
    auto back = DecodeServerFrame(*bytes);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, c.frame);
  }
}

TEST(ParleydFramesTest, GoldenBytes) {
  // 0x0a is field 1, length-delimited (1 * 8 + 2). Its length 0x0d is 13: two bytes of tag and
  // length for the inner field, then the 11 characters of the text.
  auto hello = Encode(ClientFrame{Hello{"desktop-dev"}});
  ASSERT_TRUE(hello);
  EXPECT_EQ(*hello,
            B({0x0a, 0x0d, 0x0a, 0x0b, 'd', 'e', 's', 'k', 't', 'o', 'p', '-', 'd', 'e', 'v'}));
  // 0x1a is field 3 (3 * 8 + 2). Its length 6 covers two entries of three bytes: tag, length and
  // one data byte.
  auto ack = Encode(ClientFrame{Ack{{B({0xaa}), B({0xbb})}}});
  ASSERT_TRUE(ack);
  EXPECT_EQ(*ack, B({0x1a, 0x06, 0x0a, 0x01, 0xaa, 0x0a, 0x01, 0xbb}));
  // An empty oneof writes nothing; an empty case writes its tag.
  EXPECT_EQ(*Encode(ServerFrame{}), Bytes());
  EXPECT_EQ(*Encode(ServerFrame{SystemEvent{}}), B({0x32, 0x00}));
  // 0x32 is field 6 with length 2, filled by 0x2a (field 5, 5 * 8 + 2) and a zero length. That
  // inner tag is what tells this event from the empty one above.
  EXPECT_EQ(*Encode(ServerFrame{SystemEvent{CheckMail{}}}), B({0x32, 0x02, 0x2a, 0x00}));
}

TEST(ParleydFramesTest, EmptyCasesAndUnknownCodes) {
  auto none = DecodeServerFrame({});
  ASSERT_TRUE(none);
  EXPECT_EQ(none->payload_case(), ServerFrame::PayloadCase::kNotSet);
  EXPECT_EQ(none->event(), nullptr);

  // The event is present but has no case, which must stay distinct from the frame above that has
  // no event.
  auto event = DecodeServerFrame(B({0x32, 0x00}));
  ASSERT_TRUE(event);
  ASSERT_NE(event->event(), nullptr);
  EXPECT_EQ(event->event()->event_case(), SystemEvent::EventCase::kNotSet);

  // error { code: 17, client_msg_id: "" }, followed by an unknown field 99 of the frame.
  auto err = DecodeServerFrame(B({0x2a, 0x02, 0x08, 0x11, 0x98, 0x06, 0x01}));
  // The tag bytes 0x98 0x06 make 0x18 + 6 * 128 = 792, which is 99 * 8 + 0: field 99 as a varint,
  // here with the value 1.
  ASSERT_TRUE(err) << err.error();
  ASSERT_NE(err->error(), nullptr);
  EXPECT_EQ(static_cast<int32_t>(err->error()->code), 17);
  EXPECT_EQ(Name(err->error()->code), "17");
  EXPECT_TRUE(err->error()->client_msg_id.empty());
  auto again = Encode(*err);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, B({0x2a, 0x02, 0x08, 0x11}));  // the unknown field is not kept

  EXPECT_EQ(Name(ServerError::Code::CODE_CIPHERTEXT_TOO_LARGE), "CODE_CIPHERTEXT_TOO_LARGE");
  EXPECT_EQ(Name(static_cast<ServerError::Code>(-1)), "-1");
  EXPECT_EQ(ServerErrorCodeFromName("CODE_INTERNAL"), ServerError::Code::CODE_INTERNAL);
  EXPECT_EQ(ServerErrorCodeFromName("internal"), std::nullopt);
}

TEST(ParleydFramesTest, SendWithEmptyCiphertextEncodes) {
  auto bytes = Encode(ClientFrame{SendMessage{Id(1), Id(2), 1, 2, {}, {}, false}});
  ASSERT_TRUE(bytes) << bytes.error();
  auto back = DecodeClientFrame(*bytes);
  ASSERT_TRUE(back);
  // An empty ciphertext must not make the payload vanish: the frame still has to come back as a
  // send.
  ASSERT_NE(back->send(), nullptr);
  EXPECT_TRUE(back->send()->ciphertext.empty());
}

TEST(ParleydFramesTest, BadInput) {
  const struct {
    const char* name;
    Bytes data;
  } cases[] = {
      {"truncated length", B({0x12, 0x05, 0x0a})},
      {"bad tag", B({0x00})},
      {"invalid UTF-8 in the server's message", B({0x2a, 0x03, 0x12, 0x01, 0xff})},
      {"invalid UTF-8 in a huddle identity", B({0x32, 0x05, 0x1a, 0x03, 0x1a, 0x01, 0xc0})},
      {"varint too long",
       B({0x0a, 0x00, 0x08, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff})},
      {"group wire type", B({0x0b})},
  };
  // The inputs break the wire format in different ways, yet the error text is the same for each.
  // The truncated one promises 5 bytes and has 1; 0x0b is field 1 with wire type 3 (1 * 8 + 3), a
  // group; the 0xff bytes all have the continuation bit set, so the number does not end within the
  // ten bytes a varint may take.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = DecodeServerFrame(c.data);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Text(),
              "parleyd: decode ServerFrame: proto: invalid parleyd.v1.ServerFrame");
  }
  auto client = DecodeClientFrame(B({0x0a, 0x02, 0x0a, 0x01, 0xff}));
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error().Text(),
            "parleyd: decode ClientFrame: proto: invalid parleyd.v1.ClientFrame");
}

TEST(ParleydFramesTest, RefusesToEncodeInvalidUtf8) {
  // Without this refusal the encoder could write a frame that DecodeServerFrame rejects, as the
  // case for the server's message in BadInput shows.
  auto got = Encode(ServerFrame{ServerError{ServerError::Code::CODE_INTERNAL, "\xff", {}}});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(),
            "parleyd: encode ServerFrame: proto: string field \"parleyd.v1.ServerError.message\" "
            "contains invalid UTF-8");
}

TEST(ParleydFramesTest, EncodeToRefusesInvalidUtf8AsEncodeDoes) {
  const ClientFrame bad{Hello{"desktop-\xff"}};
  std::string out;
  auto got = EncodeTo(bad, &out);
  ASSERT_FALSE(got);
  auto want = Encode(bad);
  ASSERT_FALSE(want);
  EXPECT_EQ(got.error().Text(), want.error().Text());
  // Equal texts alone would also pass if both named the wrong field, so the field is checked as
  // well.
  EXPECT_NE(got.error().Text().find("parleyd.v1.Hello.app_version"), std::string::npos)
      << got.error();
}

}  // namespace
}  // namespace vostrel::parleyd
