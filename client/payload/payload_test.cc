/*
 * Pins down the chat payload codec from both sides: Encode against exact bytes, Decode against
 * hand-written bodies, and the two together by round trip. A body is the prefix 0x00 and a version
 * byte followed by a serialized chat.v1.Payload; a body without that prefix is legacy text. The
 * cases show that the two directions treat bad input differently: Decode returns a Content
 * whatever it is given, while Encode returns an error for text that is not valid UTF-8. The
 * remaining tests cover Notifies, the accessors for absent parts, and the history bundle, which
 * has its own unprefixed format.
 */
#include "client/payload/payload.h"

#include <gtest/gtest.h>

#include "base/error.h"
#include "chat/v1/payload.pb.h"

namespace vostrel::payload {
namespace {

// Takes ints so that one list can mix hex literals, characters and a uint8_t variable. Each value
// is cut to its low 8 bits.
Bytes B(std::initializer_list<int> v) {
  Bytes out;
  for (int x : v) out.push_back(static_cast<uint8_t>(x));
  return out;
}

Bytes Cat(Bytes a, const std::string& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

Content TextOnly(std::string text) {
  Content c;
  c.Text = std::move(text);
  return c;
}

// Neighbouring fields get different values (640 and 480, fills 0x11, 0x22 and 0x33), so a dropped
// or swapped field makes the round-trip comparison fail.
Attachment SampleAttachment() {
  return Attachment{
      .cdn_key = "att/1",
      .cdn_number = 2,
      .kind = Attachment::Kind::KIND_IMAGE,
      .mime_type = "image/png",
      .filename = "a.png",
      .size_bytes = 1000,
      .key = Bytes(32, 0x11),
      .nonce = Bytes(12, 0x22),
      .digest = Bytes(32, 0x33),
      .preview = B({1, 2, 3}),
      .preview_mime_type = "image/jpeg",
      .width = 640,
      .height = 480,
      .duration_ms = 7,
      .waveform = B({9}),
  };
}

// Leaves Control unset; RoundTripsEveryField covers that in a second Content. Read as start and
// length, the mentions cover "hello" (0, 5) and "*world*" (6, 7). The negative forward time checks
// that the sign survives.
Content FullContent() {
  Content c;
  c.Text = "hello *world*";
  c.Attachments = {SampleAttachment()};
  c.ClientMsgID = "7d444840-9dc0-11d1-b245-5ffdce74fad2";
  c.Quote = Quote{"q-id", "author", 1700000000000, "quoted"};
  c.ThreadParentID = "root-id";
  c.Forward = Forward{"first-author", -5};
  c.Mentions = {Mention{0, 5, "user-a"}, Mention{6, 7, "user-b"}};
  c.Format = Format::FORMAT_MARKDOWN;
  return c;
}

// The chat.v1.Payload of FullContent with a given version byte in front.
Bytes Prefixed(uint8_t version, const chat::v1::Payload& p) {
  // Serializes with protobuf directly instead of through Encode, so that Decode can be fed
  // versions and strings that Encode would not write.
  return Cat(B({0x00, version}), p.SerializeAsString());
}

// Compares whole byte strings, because a round trip alone would still pass if Encode and Decode
// changed the format together.
TEST(PayloadEncodeTest, GoldenBytes) {
  const struct {
    const char* name;
    Content content;
    Bytes want;
  } cases[] = {
      {"empty record", Content{}, B({0x00, 0x01})},
      {"text and id",
       [] {
         // A tag is the field number times 8 plus the wire type: 0x0a is field 1, length-delimited
         // (1*8+2), and 0x2a is field 5 (5*8+2). Each is followed by a length of 2.
         Content c = TextOnly("hi");
         c.ClientMsgID = "m1";
         return c;
       }(),
       B({0x00, 0x01, 0x0a, 0x02, 'h', 'i', 0x2a, 0x02, 'm', '1'})},
      // thread_parent_id (7), forward (8), mentions (9): written by number, not by declaration.
      {"fields by number",
       [] {
         // Forward is 0x42 (8*8+2) with length 3, because its zero time is a default and is not
         // written. The mention is 0x4a (9*8+2) with length 7: two bytes for each of its two
         // numbers and three for "u".
         Content c;
         c.Mentions = {Mention{1, 2, "u"}};
         c.Forward = Forward{"a", 0};
         c.ThreadParentID = "t";
         return c;
       }(),
       B({0x00, 0x01, 0x3a, 0x01, 't', 0x42, 0x03, 0x0a, 0x01, 'a', 0x4a, 0x07, 0x08, 0x01, 0x10,
          0x02, 0x1a, 0x01, 'u'})},
      {"empty control is present",
       [] {
         // A submessage has presence even when all its fields are defaults, so it is written as
         // tag 0x1a and length 0. Dropping it would turn a control message into an ordinary one
         // for the receiver.
         Content c;
         c.Control = Control{};
         return c;
       }(),
       B({0x00, 0x01, 0x1a, 0x00})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = Encode(c.content);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got, c.want);
  }
}

// Decode has no error result, so each failure shows up as content. The prefix needs two bytes: a
// lone 0x00 is still legacy text, while 0x00 0x01 is an empty payload. A payload that does not
// parse gives an empty Content, not its raw bytes as text.
TEST(PayloadDecodeTest, BodyTable) {
  // Goes out under version 2 below, where only the text may survive; the attachment, quote and id
  // must be dropped.
  chat::v1::Payload later;
  later.set_text("newer text");
  later.add_attachments()->set_cdn_key("k");
  later.mutable_quote()->set_text("q");
  later.set_client_msg_id("id");

  chat::v1::Payload bad_utf8;
  bad_utf8.set_text(std::string("\xff\xfe", 2));

  // Strings holding a zero byte are built with an explicit length, since a plain literal would end
  // at the zero. In the truncated case the length byte promises 5 bytes and only 'h' follows.
  const struct {
    const char* name;
    Bytes body;
    Content want;
  } cases[] = {
      {"empty body", {}, Content{}},
      {"single zero byte is legacy", B({0x00}), TextOnly(std::string("\0", 1))},
      {"plain text is legacy", ToBytes("hello"), TextOnly("hello")},
      {"leading 0x01 is legacy", B({0x01, 0x01, 0x0a}), TextOnly("\x01\x01\x0a")},
      {"legacy invalid UTF-8 kept unchanged", B({0xff, 0xfe, 0x00}),
       TextOnly(std::string("\xff\xfe\x00", 3))},
      {"prefix only", B({0x00, 0x01}), Content{}},
      {"unknown version, nothing after", B({0x00, 0x02}), Content{}},
      {"corrupt payload", B({0x00, 0x01, 0xff, 0xff}), Content{}},
      {"truncated payload", B({0x00, 0x01, 0x0a, 0x05, 'h'}), Content{}},
      {"unknown version with corrupt payload", B({0x00, 0x07, 0x0a, 0x05}), Content{}},
      {"unknown version keeps text only", Prefixed(0x02, later), TextOnly("newer text")},
      {"invalid UTF-8 in a text field", Prefixed(0x01, bad_utf8), Content{}},
      {"version 1 text", B({0x00, 0x01, 0x0a, 0x02, 'h', 'i'}), TextOnly("hi")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Decode(c.body), c.want);
  }
}

TEST(PayloadCodecTest, RoundTripsEveryField) {
  const Content full = FullContent();
  auto body = Encode(full);
  ASSERT_TRUE(body) << body.error();
  EXPECT_EQ(Decode(*body), full);

  // All the control's fields are filled whatever its kind, so the codec has to carry each one
  // without looking at the kind.
  Content control_only;
  control_only.ClientMsgID = "c-1";
  control_only.Control = Control{
      .kind = Control::Kind::KIND_SCREEN,
      .request_id = "req",
      .message_count = 3,
      .target_message_id = "target",
      .emoji = "👍",
      .removed = true,
      .call_media = CallMedia::CALL_MEDIA_VIDEO,
      .call_outcome = CallOutcome::CALL_OUTCOME_MISSED,
      .call_duration_ms = 1234,
      .status = "working",
      .finished = true,
      .screen = Screen{Screen::Action::ACTION_LINK, "https://v/x", 99, true, "no"},
  };
  body = Encode(control_only);
  ASSERT_TRUE(body) << body.error();
  Content back = Decode(*body);
  EXPECT_EQ(back, control_only);
  EXPECT_FALSE(Notifies(back));
}

// The number 10 must stay outside the named values of these enums, because Name is expected to
// fall back to the decimal number. If one of them gains a value 10, choose another number here.
TEST(PayloadCodecTest, UnknownEnumNumbersSurvive) {
  Content c;
  c.Control = Control{.kind = static_cast<Control::Kind>(10)};
  c.Control->screen = Screen{.action = static_cast<Screen::Action>(10)};
  Attachment a;
  a.kind = static_cast<Attachment::Kind>(10);
  c.Attachments = {a};
  c.Format = static_cast<Format>(10);

  auto body = Encode(c);
  ASSERT_TRUE(body) << body.error();
  Content back = Decode(*body);
  EXPECT_EQ(back, c);
  // Encoding the decoded content again must give the same bytes, so passing on a message with
  // newer enum values loses nothing.
  auto again = Encode(back);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *body);

  EXPECT_EQ(Name(back.Control->kind), "10");
  EXPECT_EQ(Name(back.Control->screen->action), "10");
  EXPECT_EQ(Name(back.Attachments[0].kind), "10");
  EXPECT_EQ(Name(Control::Kind::KIND_REACTION), "KIND_REACTION");
  EXPECT_EQ(Name(Screen::Action::ACTION_TAKE_CONTROL), "ACTION_TAKE_CONTROL");
  EXPECT_EQ(ScreenActionFromName("ACTION_REFUSED"), Screen::Action::ACTION_REFUSED);
  EXPECT_EQ(ControlKindFromName("KIND_NOPE"), std::nullopt);
}

TEST(PayloadCodecTest, FieldOrderOnTheWireDoesNotMatter) {
  // client_msg_id (5), then format (4), then text (1): not the encoder's order.
  const Bytes body = B({0x00, 0x01, 0x2a, 0x02, 'i', 'd', 0x20, 0x01, 0x0a, 0x01, 'x'});
  // In the body above, 0x20 is field 4 as a varint (4*8+0), and its value 1 is FORMAT_MARKDOWN.
  Content want = TextOnly("x");
  want.ClientMsgID = "id";
  want.Format = Format::FORMAT_MARKDOWN;
  EXPECT_EQ(Decode(body), want);
}

TEST(PayloadCodecTest, UnknownFieldsAreSkipped) {
  // Field 100 (varint) before the text.
  const Bytes body = B({0x00, 0x01, 0xa0, 0x06, 0x01, 0x0a, 0x01, 'x'});
  // The skipped tag is 100*8+0 = 800, which as a varint is 0xa0 0x06 (32 with the continuation
  // bit, then 6*128); the 0x01 after it is the value.
  EXPECT_EQ(Decode(body), TextOnly("x"));
}

// The message names the innermost message type and field, not the path to it. The first case shows
// that Decode's output cannot always be encoded again: legacy bytes are kept as they came, and
// Encode then refuses them.
TEST(PayloadEncodeTest, RefusesInvalidUtf8) {
  const struct {
    const char* name;
    Content content;
    const char* want;
  } cases[] = {
      {"text of a legacy body", Decode(B({0xff, 0xfe})),
       "payload: encode: proto: string field \"chat.v1.Payload.text\" contains invalid UTF-8"},
      {"nested in an attachment",
       [] {
         // 0xc3 opens a two-byte sequence that never ends. The fault is in the second attachment,
         // so a check of the first one alone would miss it.
         Content c;
         c.Attachments = {Attachment{}, Attachment{.filename = std::string("a\xc3", 2)}};
         return c;
       }(),
       "payload: encode: proto: string field \"chat.v1.Attachment.filename\" contains invalid "
       "UTF-8"},
      {"screen reason (surrogate)",
       [] {
         Content c;
         // These three bytes have the shape of a UTF-8 sequence but spell U+D800, a surrogate,
         // which UTF-8 does not allow.
         c.Control = Control{.screen = Screen{.reason = "\xed\xa0\x80"}};
         return c;
       }(),
       "payload: encode: proto: string field \"chat.v1.Screen.reason\" contains invalid UTF-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = Encode(c.content);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Text(), c.want);
  }
}

// The rule the table fixes: a message notifies when it has text or an attachment and no control. A
// control silences it even when text is present.
TEST(PayloadNotifiesTest, Table) {
  Content with_extras;
  with_extras.Quote = Quote{"q", "a", 1, "t"};
  with_extras.Forward = Forward{"a", 1};
  with_extras.Mentions = {Mention{0, 1, "u"}};
  with_extras.ClientMsgID = "id";

  Content attachment_only;
  // A default attachment is enough, since its presence counts and not its contents.
  attachment_only.Attachments = {Attachment{}};

  Content control_with_text = TextOnly("hi");
  control_with_text.Control = Control{.kind = Control::Kind::KIND_REACTION};

  const struct {
    const char* name;
    Content content;
    bool want;
  } cases[] = {
      {"text", TextOnly("hi"), true},
      {"attachment without text", attachment_only, true},
      {"neither, whatever quote, forward or mentions", with_extras, false},
      {"control with text", control_with_text, false},
      {"legacy text body", Decode(ToBytes("plain")), true},
      {"empty body", Decode({}), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Notifies(c.content), c.want);
  }
}

// The accessors can be chained without checking each level, but they do not tell an absent part
// from an empty one.
TEST(PayloadContentTest, AbsentPartsReadAsEmpty) {
  Content c;
  EXPECT_EQ(c.control_or_empty().kind, Control::Kind::KIND_UNSPECIFIED);
  EXPECT_EQ(c.control_or_empty().screen_or_empty().url, "");
  EXPECT_EQ(c.quote_or_empty().text, "");
  EXPECT_EQ(c.forward_or_empty().sent_at_unix_ms, 0);
}

TEST(PayloadHistoryBundleTest, RoundTripAndRefusal) {
  HistoryBundle bundle;
  // Messages carry bodies that are already encoded, one prefixed and one legacy, and the bundle
  // must return both byte for byte.
  bundle.messages = {{"author-1", 10, *Encode(TextOnly("one"))},
                     {"author-2", 20, ToBytes("legacy body")}};
  bundle.reactions = {{"m-1", "u-1", "🎉"}};
  auto bytes = EncodeHistoryBundle(bundle);
  ASSERT_TRUE(bytes) << bytes.error();
  // No payload prefix: a HistoryBundle starts with its first field's tag.
  ASSERT_FALSE(bytes->empty());
  EXPECT_EQ((*bytes)[0], 0x0a);
  auto back = DecodeHistoryBundle(*bytes);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, bundle);

  // The length byte 0x10 promises 16 bytes and one follows. Unlike Decode, the bundle decoder
  // reports this as an error.
  auto bad = DecodeHistoryBundle(B({0x0a, 0x10, 0x01}));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(),
            "payload: decode history bundle: proto: invalid chat.v1.HistoryBundle");
}

}  // namespace
}  // namespace vostrel::payload
