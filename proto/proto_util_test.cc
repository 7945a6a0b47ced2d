/*
 * Tests the UTF-8 rule, the encoder that enforces it, the decoder's failure path and the masking
 * of library log lines. Bad strings are placed at different depths of generated messages to see
 * which field the error names. The log tests swap the default sink for a recording one and then
 * provoke a real parser complaint, so they cover the path from Decode through the installed
 * handler to the sink.
 */
#include "proto/proto_util.h"

#include <gtest/gtest.h>

#include <memory>

#include "backup/v1/backup.pb.h"
#include "base/log.h"
#include "chat/v1/payload.pb.h"

namespace vostrel::protoutil {
namespace {

// The text with a NUL needs its explicit length, or it would end after the "a". Among the refused
// texts, C0 AF spells '/' (0x2F) in two bytes where one is enough, and F4 90 80 80 works out to
// 0x110000, one past the last code point.
TEST(ProtoUtf8Test, ValidityTable) {
  const struct {
    const char* name;
    std::string text;
    bool valid;
  } cases[] = {
      {"empty", "", true},
      {"ascii", "hello", true},
      {"two, three and four bytes", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x8e\x89", true},
      {"NUL inside", std::string("a\0b", 3), true},
      {"lone continuation", "\x80", false},
      {"truncated sequence", "\xe2\x82", false},
      {"overlong slash", "\xc0\xaf", false},
      {"surrogate", "\xed\xa0\x80", false},
      {"above U+10FFFF", "\xf4\x90\x80\x80", false},
      {"0xff", "\xff", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IsValidUtf8(c.text), c.valid);
  }
}

TEST(ProtoEncodeTest, RefusesWhatTheParserWouldRefuse) {
  chat::v1::HistoryBundle b;
  b.add_reactions()->set_emoji("ok");
  // The first reaction is valid, so the check has to go past it. The error names the field but not
  // the position in the list.
  b.add_reactions()->set_emoji("\xff");
  auto r = Encode(b);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(),
            "proto: string field \"chat.v1.ArchivedReaction.emoji\" contains invalid UTF-8");

  // Bytes fields hold anything.
  chat::v1::HistoryBundle ok;
  ok.add_messages()->set_body("\xff\xfe");
  auto bytes = Encode(ok);
  ASSERT_TRUE(bytes) << bytes.error();
  chat::v1::HistoryBundle back;
  ASSERT_TRUE(Decode(*bytes, &back));
  EXPECT_EQ(back.messages(0).body(), "\xff\xfe");
}

// Wherever a bad string sits (nested, repeated, inside a oneof), encoding names it; with two, the
// one of the lower field number, whatever the declaration order.
TEST(ProtoEncodeTest, NamesTheFirstBadStringByFieldNumber) {
  using Make = std::unique_ptr<google::protobuf::Message> (*)();
  // The table holds functions that build messages because the cases use different message types,
  // reached through the common base.
  const struct {
    const char* name;
    Make make;
    const char* field;  // nullptr: encodes
  } cases[] = {
      {"all valid, bytes hold anything",
       []() -> std::unique_ptr<google::protobuf::Message> {
         auto p = std::make_unique<chat::v1::Payload>();
         p->set_text("h\xc3\xa9");
         p->add_mentions()->set_user_id("u");
         p->mutable_quote()->set_text("q");
         // The same byte that fails in a string field passes here, because an attachment's key is
         // a bytes field.
         p->add_attachments()->set_key("\xff");
         return p;
       },
       nullptr},
      {"top level",
       []() -> std::unique_ptr<google::protobuf::Message> {
         auto p = std::make_unique<chat::v1::Payload>();
         p->set_text("\xff");
         return p;
       },
       "chat.v1.Payload.text"},
      {"in a message field",
       []() -> std::unique_ptr<google::protobuf::Message> {
         auto p = std::make_unique<chat::v1::Payload>();
         // 0xc3 opens a two-byte character that never gets its second byte.
         p->mutable_quote()->set_text("\xc3");
         return p;
       },
       "chat.v1.Quote.text"},
      {"in the second of a repeated message",
       []() -> std::unique_ptr<google::protobuf::Message> {
         auto p = std::make_unique<chat::v1::Payload>();
         p->add_mentions()->set_user_id("ok");
         p->add_mentions()->set_user_id("\xed\xa0\x80");
         return p;
       },
       "chat.v1.Mention.user_id"},
      {"declared first, numbered later",
       []() -> std::unique_ptr<google::protobuf::Message> {
         auto p = std::make_unique<chat::v1::Payload>();
         // Both strings are bad, and the one set first here is not the one reported: the order of
         // the calls plays no part.
         p->add_mentions()->set_user_id("\xff");
         p->set_thread_parent_id("\xff");
         return p;
       },
       "chat.v1.Payload.thread_parent_id"},
      {"inside a oneof",
       []() -> std::unique_ptr<google::protobuf::Message> {
         auto f = std::make_unique<vostrel::backup::v1::Frame>();
         f->mutable_person()->set_name("\x80");
         return f;
       },
       "vostrel.backup.v1.Person.name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto msg = c.make();
    auto r = Encode(*msg);
    if (c.field == nullptr) {
      EXPECT_TRUE(r.has_value()) << r.error();
      continue;
    }
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Text(),
              std::string("proto: string field \"") + c.field + "\" contains invalid UTF-8");
  }
}

TEST(ProtoDecodeTest, FailureClearsAndNames) {
  chat::v1::Quote q;
  // Leaves something behind for the failed Decode to clear; without it the last check would pass
  // on any untouched message.
  q.set_text("stale");
  // 0x22 is 4 * 8 + 2, field 4 with a length in front.
  const Bytes bad = {0x22, 0x05, 'a'};  // text, length 5, only 1 byte present
  auto r = Decode(bad, &q);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "proto: invalid chat.v1.Quote");
  EXPECT_EQ(q.text(), "");
}

// Restores the default sink a test replaced.
struct SinkSwap {
  // Member initializers run before the constructor body, so old holds the earlier sink and not the
  // recording one. The destructor puts it back even when an ASSERT leaves the test early.
  std::shared_ptr<log::Sink> old = log::DefaultSink();
  std::shared_ptr<log::RecordingSink> sink = std::make_shared<log::RecordingSink>();
  SinkSwap() { log::SetDefaultSink(sink); }
  ~SinkSwap() { log::SetDefaultSink(old); }
};

TEST(ProtoLogTest, LibraryComplaintsGoToOurLogNotStderr) {
  SinkSwap swap;
  chat::v1::Quote q;
  // text = "\xff<peer's words>": the parser refuses it and the library logs about it.
  std::string text = "\xffsecret words \x1b[2J";
  // The text is 18 bytes long, below 128, so its length fits in a single varint byte.
  Bytes bad = {0x22, static_cast<uint8_t>(text.size())};
  bad.insert(bad.end(), text.begin(), text.end());
  // Capture has to start before Decode, because the complaint is written during the parse.
  testing::internal::CaptureStderr();
  auto r = Decode(bad, &q);
  std::string err = testing::internal::GetCapturedStderr();
  ASSERT_FALSE(r);
  EXPECT_EQ(err, "");
  auto records = swap.sink->Matching("invalid UTF-8");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, log::Level::kError);
  EXPECT_EQ(records[0].Get("component"), "protobuf");
  EXPECT_NE(records[0].Get("source"), "");
  // The field name is quoted too, but it consists of name characters and so survives the masking
  // that removes the peer's words.
  EXPECT_NE(records[0].message.find("'chat.v1.Quote.text'"), std::string::npos)
      << records[0].message;
  EXPECT_EQ(records[0].message.find("secret"), std::string::npos);
}

TEST(ProtoLogTest, ScrubKeepsSchemaNamesOnly) {
  const std::pair<std::string, std::string> cases[] = {
      {"String field 'a.b.C.d_e' contains invalid UTF-8 data",
       "String field 'a.b.C.d_e' contains invalid UTF-8 data"},
      {"Message type \"x.Y\" has no field named \"peer words\".",
       "Message type \"x.Y\" has no field named \"[redacted]\"."},
      {"value '\xff\xfe' here", "value '[redacted]' here"},
      {"unterminated 'tail of peer text", "unterminated '[redacted]"},
      {"empty '' quotes", "empty '[redacted]' quotes"},
      {"bell\a and \xc3\xa9 outside quotes", "bell? and ?? outside quotes"},
      {"'" + std::string(200, 'a') + "'", "'[redacted]'"},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(ScrubLibraryMessage(in), want);
  }
  // Unquoted text is copied byte by byte, so it stops at exactly 300.
  EXPECT_EQ(ScrubLibraryMessage(std::string(1000, 'x')).size(), 300u);
}

}  // namespace
}  // namespace vostrel::protoutil
