#include "proto/proto_util.h"

#include <gtest/gtest.h>

#include "chat/v1/payload.pb.h"

namespace vostrel::protoutil {
namespace {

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

TEST(ProtoDecodeTest, FailureClearsAndNames) {
  chat::v1::Quote q;
  q.set_text("stale");
  const Bytes bad = {0x22, 0x05, 'a'};  // text, length 5, only 1 byte present
  auto r = Decode(bad, &q);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "proto: invalid chat.v1.Quote");
  EXPECT_EQ(q.text(), "");
}

}  // namespace
}  // namespace vostrel::protoutil
