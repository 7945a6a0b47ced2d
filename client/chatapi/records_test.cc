#include "client/chatapi/records.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "client/chatapi/internal.h"

namespace vostrel::chatapi {
namespace {

// The write-back is golden against the server's own key order, and reads back to the same
// member, so a key spelled differently from the reader's fails here.
TEST(MemberJSON, GoldenAndReadBack) {
  struct Case {
    const char* name;
    Member member;
    std::string want;
  };
  const Case cases[] = {
      {"every optional field empty",
       [] {
         Member m;
         m.UserID = "u-1";
         m.Email = "ann@example.com";
         return m;
       }(),
       R"({"user_id":"u-1","email":"ann@example.com","role":0})"},
      {"every field set",
       Member{"p.png", "u-2", "bot@example.com", "Bot", 2, "agent", "Helper", "+1 555", 2, "c-9",
              "Acme"},
       R"({"picture":"p.png","user_id":"u-2","email":"bot@example.com","display_name":"Bot",)"
       R"("role":2,"kind":"agent","title":"Helper","phone":"+1 555","affiliation":2,)"
       R"("customer_id":"c-9","customer_name":"Acme"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json::OrderedJson written = MemberJSON(c.member);
    EXPECT_EQ(json::Dump(written), c.want);
    json::Json plain = json::Json::parse(c.want);
    json::Reader r(plain);
    Member back = internal::ReadMember(r);
    ASSERT_TRUE(r.Err().has_value());
    EXPECT_EQ(json::Dump(MemberJSON(back)), c.want);
  }
}

}  // namespace
}  // namespace vostrel::chatapi
