/*
 * Compares whole outputs of WriteForModel and ModelTime with the expected text, so indentation,
 * key order and escapes are fixed byte by byte. The time cases depend on the TZ variable, which
 * ZoneScope sets for one case at a time.
 */
#include "base/modeljson.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <nlohmann/json.hpp>
#include <string>

namespace vostrel::json {
namespace {

// Sets the process's time zone for one test and puts the old one back.
class ZoneScope {
 public:
  explicit ZoneScope(const char* tz) {
    // The old value is copied because setenv may invalidate the pointer from getenv. old_ stays
    // empty when TZ was unset, so the destructor can tell that from an empty TZ.
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    // Makes the C library read the changed TZ.
    tzset();
  }
  ~ZoneScope() {
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::optional<std::string> old_;
};

TEST(ModelJson, GoldenDocument) {
  OrderedJson record = OrderedJson::object();
  record["zeta"] = "a<b>&c\u2028d\u2029e";
  // 0xC3 opens a two-byte sequence that '(' does not continue, so the byte is replaced and the
  // bracket kept.
  record["alpha"] = std::string("bad \xff byte \xc3(");
  record["quote"] = "\"\\\n\t\x01";
  record["absent"] = nullptr;
  record["empty"] = OrderedJson::array();
  record["nested"] = OrderedJson::object();
  record["list"] = OrderedJson::array({1, -2, true});
  // The largest uint64_t, which would lose digits if it were written by way of a double.
  record["n"] = uint64_t{18446744073709551615u};
  const std::string want = R"({
  "zeta": "a\u003cb\u003e\u0026c\u2028d\u2029e",
  "alpha": "bad )"
                           "\xEF\xBF\xBD"
                           R"( byte )"
                           "\xEF\xBF\xBD"
                           R"((",
  "quote": "\"\\\n\t\u0001",
  "absent": null,
  "empty": [],
  "nested": {},
  "list": [
    1,
    -2,
    true
  ],
  "n": 18446744073709551615
})";
  EXPECT_EQ(WriteForModel(record), want);
}

TEST(ModelJson, PlainObjectsSortTheirKeys) {
  // Keys go in out of order, to show that Json sorts them.
  Json tool = Json::object();
  tool["user_id"] = "u";
  tool["co_worker"] = true;
  tool["note"] = "n";
  tool["email"] = "e";
  EXPECT_EQ(WriteForModel(tool),
            "{\n  \"co_worker\": true,\n  \"email\": \"e\",\n  \"note\": \"n\",\n"
            "  \"user_id\": \"u\"\n}");
}

TEST(ModelJson, TimesInTheLocalZone) {
  struct Case {
    const char* tz;
    int64_t ns;
    std::string want;
  };
  // 1700000000 s is 2023-11-14T22:13:20Z.
  const Case cases[] = {
      {"UTC0", 1'700'000'000'000'000'000, "2023-11-14T22:13:20Z"},
      {"UTC0", 1'700'000'000'500'000'000, "2023-11-14T22:13:20.5Z"},
      {"UTC0", 1'700'000'000'000'001'000, "2023-11-14T22:13:20.000001Z"},
      {"XXX-2", 1'700'000'000'250'000'000, "2023-11-15T00:13:20.25+02:00"},
      {"XXX+5:30", 1'700'000'000'000'000'000, "2023-11-14T16:43:20-05:30"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.tz) + " " + c.want);
    ZoneScope zone(c.tz);
    EXPECT_EQ(ModelTime(TimePoint(Duration(c.ns))), c.want);
  }
}

}  // namespace
}  // namespace vostrel::json
