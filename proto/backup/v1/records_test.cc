/*
 * Checks that backup records survive encoding and decoding, and that bad data is refused with an
 * exact error text. Records go through Encode and come back through DecodeFrame or the decoder of
 * their own type, then are compared with the original. A round trip cannot see a mistake made
 * alike in both directions, so one test also pins the encoded bytes by hand. Others cover fields
 * and enum numbers the schema doesn't know, broken input, text that is not UTF-8, and the JSON
 * form. The tests share no state and can run in any order.
 */
#include "proto/backup/v1/records.h"

#include <gtest/gtest.h>

#include "base/error.h"

namespace vostrel::backuppb {
namespace {

// Taking ints lets hex values, small numbers and characters such as 'w' stand in one list. The
// cast keeps the low eight bits of each.
Bytes B(std::initializer_list<int> v) {
  Bytes out;
  for (int x : v) out.push_back(static_cast<uint8_t>(x));
  return out;
}

// The first argument is taken by value and extended, so the caller's own buffer is left unchanged.
Bytes Cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Covers a frame with no case and the seven cases, and pins which of them count as items: message,
// reaction, edit and deletion do, while info, conversation, person and an unset frame do not.
TEST(BackupRecordsTest, FramesRoundTrip) {
  const struct {
    const char* name;
    Frame frame;
    bool item;
  } cases[] = {
      {"no case", Frame{}, false},
      {"info", Frame{SegmentInfo{"u", 2, 1700000000000, "desktop-dev"}}, false},
      {"conversation",
       Frame{Conversation{"c", Conversation::Kind::KIND_DM, "n", true, "cust", {"a", "b"}}}, false},
      {"person", Frame{Person{"u", "Name", "e@x", true, true}}, false},
      {"message", Frame{Message{"c", "a", 3, "cm", "mb", 10, 11, B({0, 1, 0xff})}}, true},
      {"reaction", Frame{Reaction{"c", "cm", "u", "👍", true, 12}}, true},
      {"reaction removed", Frame{Reaction{"c", "cm", "u", "👍", false, 13}}, true},
      {"edit", Frame{Edit{"c", "cm", "u", B({1}), 14}}, true},
      {"deletion", Frame{Deletion{"c", "cm", "u", 15}}, true},
      {"negative times", Frame{Deletion{"", "", "", -1}}, true},
  };
  // A failed ASSERT leaves the whole test, not just this turn of the loop, so later cases are then
  // not run. The trace puts the case's name into the failure output.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.frame.IsItem(), c.item);
    auto bytes = Encode(c.frame);
    ASSERT_TRUE(bytes) << bytes.error();
    auto back = DecodeFrame(*bytes);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, c.frame);
  }
}

TEST(BackupRecordsTest, EmptyFrameIsZeroBytes) {
  auto bytes = Encode(Frame{});
  ASSERT_TRUE(bytes);
  EXPECT_TRUE(bytes->empty());
  auto back = DecodeFrame({});
  ASSERT_TRUE(back);
  // No input at all is a valid frame with no case set, not an error.
  EXPECT_EQ(back->item_case(), Frame::ItemCase::kNotSet);
  EXPECT_FALSE(back->IsItem());
  // A present but empty case is a case.
  auto empty_message = DecodeFrame(B({0x22, 0x00}));
  // 0x22 is field 4 with wire type 2 (4 << 3 | 2), and the length after it is 0. The tag alone
  // selects the message case, though none of its fields are set.
  ASSERT_TRUE(empty_message);
  EXPECT_TRUE(empty_message->IsItem());
}

// Pins exact bytes, so a changed field number, field order or treatment of zero values fails here
// even when encoder and decoder still agree with each other.
TEST(BackupRecordsTest, DeterministicGoldenBytes) {
  SegmentHeader h;
  h.format = 1;
  h.workspace_id = "w";
  // KIND_UNSPECIFIED and zero counts are left out; format 1 is present.
  auto bytes = Encode(h);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*bytes, B({0x08, 0x01, 0x12, 0x01, 'w'}));

  h.kind = SegmentHeader::Kind::KIND_DAY;
  h.day = "2026-01-02";
  h.first_item_ms = -1;
  h.item_count = 300;
  bytes = Encode(h);
  ASSERT_TRUE(bytes);
  // 0x38 is field 7 with kind 2, and 0x42 is field 8 with length 10 for the date. After 0x48,
  // field 9, the value -1 takes ten bytes because a negative number is written as a 64-bit varint.
  // The tenth field is zero and leaves no trace. 0x58 is field 11, where 0xac 0x02 gives 44 + 2 *
  // 128 = 300.
  EXPECT_EQ(*bytes, Cat(B({0x08, 0x01, 0x12, 0x01, 'w', 0x38, 0x02, 0x42, 0x0a}),
                        Cat(ToBytes("2026-01-02"), B({0x48, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                                                      0xff, 0xff, 0xff, 0x01, 0x58, 0xac, 0x02}))));

  KeyStatement st{"w", 1, B({5, 6}), 0, "u", 0, B({7})};
  bytes = Encode(st);
  ASSERT_TRUE(bytes);
  // The tags run 0x0a, 0x10, 0x1a, 0x2a, 0x3a, which are fields 1, 2, 3, 5 and 7. Fields 4 and 6
  // hold zero and are skipped.
  EXPECT_EQ(*bytes,
            B({0x0a, 0x01, 'w', 0x10, 0x01, 0x1a, 0x02, 5, 6, 0x2a, 0x01, 'u', 0x3a, 0x01, 7}));

  Conversation conv{"c", Conversation::Kind::KIND_CHANNEL, "", false, "", {"x", "y"}};
  bytes = Encode(Frame{conv});
  ASSERT_TRUE(bytes);
  // 0x12 is the frame's field 2, and 0x0b counts the 11 bytes inside: 3 for the id, 2 for the kind
  // and 3 for each member. A repeated string writes its tag, here 0x32, again for every element.
  EXPECT_EQ(*bytes, B({0x12, 0x0b, 0x0a, 0x01, 'c', 0x10, 0x01, 0x32, 0x01, 'x', 0x32, 0x01, 'y'}));
}

TEST(BackupRecordsTest, OtherRecordsRoundTrip) {
  // The initialisers are positional, so they depend on the order in which the structs declare
  // their fields. Values are non-zero and mostly distinct, so a field that is dropped or swapped
  // on one side shows up in the comparison.
  SegmentHeader h{1,   "w", "m", 2, 3, Bytes(33, 5), SegmentHeader::Kind::KIND_DELTA, "2026-02-03",
                  100, 200, 7};
  auto hb = Encode(h);
  ASSERT_TRUE(hb);
  EXPECT_EQ(*DecodeSegmentHeader(*hb), h);

  KeyStatement st{"w", 4, Bytes(33, 5), 99, "u", 8, Bytes(33, 6)};
  auto sb = Encode(st);
  ASSERT_TRUE(sb);
  EXPECT_EQ(*DecodeKeyStatement(*sb), st);

  SealedBox box{Bytes(33, 5), Bytes(50, 1)};
  auto bb = Encode(box);
  ASSERT_TRUE(bb);
  EXPECT_EQ(*DecodeSealedBox(*bb), box);

  SegmentKeys keys{{{"s1", Bytes(64, 1)}, {"s2", Bytes(64, 2)}}};
  auto kb = Encode(keys);
  ASSERT_TRUE(kb);
  EXPECT_EQ(*DecodeSegmentKeys(*kb), keys);
}

TEST(BackupRecordsTest, UnknownFieldsAccepted) {
  KeyStatement st{"w", 1, B({5}), 0, "", 0, {}};
  auto bytes = Encode(st);
  ASSERT_TRUE(bytes);
  // Field 15, varint 1, appended by a newer writer.
  Bytes received = Cat(*bytes, B({0x78, 0x01}));
  auto back = DecodeKeyStatement(received);
  ASSERT_TRUE(back) << back.error();
  // 0x78 is 15 << 3 | 0. The extra field must neither fail the decoding nor change the fields that
  // are known.
  EXPECT_EQ(*back, st);

  SegmentHeader h;
  h.format = 1;
  h.kind = static_cast<SegmentHeader::Kind>(9);  // unknown kinds survive
  auto hb = Encode(h);
  ASSERT_TRUE(hb);
  auto hback = DecodeSegmentHeader(*hb);
  ASSERT_TRUE(hback);
  EXPECT_EQ(static_cast<int32_t>(hback->kind), 9);
  // A number without a name is printed as its digits. The reverse lookup below takes full names
  // and gives nullopt for "channel".
  EXPECT_EQ(Name(hback->kind), "9");
  EXPECT_EQ(Name(SegmentHeader::Kind::KIND_DELTA), "KIND_DELTA");
  EXPECT_EQ(Name(Conversation::Kind::KIND_DM), "KIND_DM");
  EXPECT_EQ(SegmentHeaderKindFromName("KIND_DAY"), SegmentHeader::Kind::KIND_DAY);
  EXPECT_EQ(ConversationKindFromName("KIND_CHANNEL"), Conversation::Kind::KIND_CHANNEL);
  EXPECT_EQ(ConversationKindFromName("channel"), std::nullopt);
}

TEST(BackupRecordsTest, BadInput) {
  const struct {
    const char* name;
    Bytes data;
  } cases[] = {
      {"truncated message", B({0x22, 0x05, 0x0a, 0x01})},
      {"invalid UTF-8 in emoji", B({0x2a, 0x03, 0x22, 0x01, 0xff})},
      {"field number zero", B({0x00, 0x01})},
      {"length past the end", B({0x22, 0xff, 0xff, 0xff, 0xff, 0x07})},
  };
  // The four inputs break in different ways, yet the expected text is the same, so the error does
  // not tell the cause. The last one announces a length of 0x7fffffff with nothing behind it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = DecodeFrame(c.data);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Text(), "backuppb: decode Frame: proto: invalid vostrel.backup.v1.Frame");
  }
  // The string claims two bytes and only one follows. The error names the record type that was
  // being decoded.
  auto header = DecodeSegmentHeader(B({0x12, 0x02, 'w'}));
  ASSERT_FALSE(header);
  EXPECT_EQ(header.error().Text(),
            "backuppb: decode SegmentHeader: proto: invalid vostrel.backup.v1.SegmentHeader");
}

TEST(BackupRecordsTest, RefusesToEncodeInvalidUtf8) {
  // These are the first two bytes of a three-byte sequence, so the name stops in the middle of a
  // character.
  auto got = Encode(Frame{Person{"u", std::string("\xe2\x82", 2), "", false, false}});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(),
            "backuppb: encode Frame: proto: string field \"vostrel.backup.v1.Person.name\" "
            "contains invalid UTF-8");
}

// Every string of every kind of frame is checked, and the refusal names the field; a valid
// frame with bytes that are not UTF-8 in its byte fields still encodes.
TEST(BackupRecordsTest, RefusesInvalidUtf8InEveryStringOfAFrame) {
  const std::string bad = "\xe2\x82";  // a truncated sequence
  const struct {
    const char* field;
    Frame frame;
  } cases[] = {
      {"SegmentInfo.member_user_id", Frame{SegmentInfo{.member_user_id = bad}}},
      {"SegmentInfo.app_version", Frame{SegmentInfo{.app_version = bad}}},
      {"Conversation.id", Frame{Conversation{.id = bad}}},
      {"Conversation.name", Frame{Conversation{.name = bad}}},
      {"Conversation.customer_id", Frame{Conversation{.customer_id = bad}}},
      {"Conversation.member_user_ids", Frame{Conversation{.member_user_ids = {"ok", bad}}}},
      {"Person.user_id", Frame{Person{.user_id = bad}}},
      {"Person.name", Frame{Person{.name = bad}}},
      {"Person.email", Frame{Person{.email = bad}}},
      {"Message.conversation_id", Frame{Message{.conversation_id = bad}}},
      {"Message.author_user_id", Frame{Message{.author_user_id = bad}}},
      {"Message.client_msg_id", Frame{Message{.client_msg_id = bad}}},
      {"Message.mailbox_id", Frame{Message{.mailbox_id = bad}}},
      {"Reaction.conversation_id", Frame{Reaction{.conversation_id = bad}}},
      {"Reaction.message_client_id", Frame{Reaction{.message_client_id = bad}}},
      {"Reaction.user_id", Frame{Reaction{.user_id = bad}}},
      {"Reaction.emoji", Frame{Reaction{.emoji = bad}}},
      {"Edit.conversation_id", Frame{Edit{.conversation_id = bad}}},
      {"Edit.message_client_id", Frame{Edit{.message_client_id = bad}}},
      {"Edit.by_user_id", Frame{Edit{.by_user_id = bad}}},
      {"Deletion.conversation_id", Frame{Deletion{.conversation_id = bad}}},
      {"Deletion.message_client_id", Frame{Deletion{.message_client_id = bad}}},
      {"Deletion.by_user_id", Frame{Deletion{.by_user_id = bad}}},
  };
  // Each case sets one bad string and leaves the other fields at their defaults, so the field
  // named in the error can only come from that string. A new string field needs its own row here.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.field);
    auto got = Encode(c.frame);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Text(), std::string("backuppb: encode Frame: proto: string field "
                                              "\"vostrel.backup.v1.") +
                                      c.field + "\" contains invalid UTF-8");
  }

  // The id ends in a complete two-byte character and is valid UTF-8. The body would not be valid
  // as text, but it is a bytes field and is not checked.
  const Frame fine{Message{.conversation_id = "c\xc3\xa9", .body = B({0xff, 0xfe})}};
  auto got = Encode(fine);
  ASSERT_TRUE(got.has_value()) << got.error();
  EXPECT_EQ(DecodeFrame(*got).value(), fine);
}

TEST(BackupRecordsTest, JsonForm) {
  Frame f{Message{"c", "a", 0, "cm", "", 1700000000000, 0, ToBytes("hi")}};
  auto json = FrameToJson(f);
  ASSERT_TRUE(json) << json.error();
  // Proto3 JSON writes 64-bit integers as quoted strings, bytes as base64 ("hi" becomes "aGk=")
  // and names in lowerCamelCase. The zero numbers and the empty string are left out.
  EXPECT_EQ(*json, R"({"message":{"conversationId":"c","authorUserId":"a","clientMsgId":"cm",)"
                   R"("sentAtMs":"1700000000000","body":"aGk="}})");

  Frame conv{Conversation{"c", Conversation::Kind::KIND_DM, "", true, "", {}}};
  json = FrameToJson(conv);
  ASSERT_TRUE(json) << json.error();
  // The enum appears by name and the bool as a bare true. Empty strings and the empty member list
  // are left out.
  EXPECT_EQ(*json, R"({"conversation":{"id":"c","kind":"KIND_DM","private":true}})");
}

}  // namespace
}  // namespace vostrel::backuppb
