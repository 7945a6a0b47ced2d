// The JSON rules of platform records: what is left out, what is sent as null, key matching,
// type errors, nesting limits and map order.
#include "cloud/record.h"

#include <gtest/gtest.h>

#include "cloud/computer.h"

namespace vostrel::cloud {
namespace {

struct Inner {
  std::string Name;
};
// The codecs call this with a null pointer: the argument only picks the overload, found through
// the namespace of Inner, and must not be read.
const FieldList<Inner>& FieldsOf(const Inner*) {
  static const FieldList<Inner> f{Req("name", &Inner::Name)};
  return f;
}

// One field of every kind the records use.
struct Sample {
  std::string Text;
  int64_t Count = 0;
  uint64_t Size = 0;
  int32_t Small = 0;
  bool Flag = false;
  std::optional<bool> Given;
  std::vector<std::string> Tags;
  std::optional<std::vector<std::string>> Keys;  // not optional: none is null
  std::optional<Inner> Child;
  std::map<std::string, int64_t> Counts;
  double Ratio = 0;
};
const FieldList<Sample>& FieldsOf(const Sample*) {
  // The order of this list is the order of the keys in the expected texts below, whatever the
  // order of the members.
  static const FieldList<Sample> f{
      Opt("text", &Sample::Text),     Opt("count", &Sample::Count), Opt("size", &Sample::Size),
      Opt("small", &Sample::Small),   Opt("flag", &Sample::Flag),   Opt("given", &Sample::Given),
      Opt("tags", &Sample::Tags),     Req("keys", &Sample::Keys),   Opt("child", &Sample::Child),
      Opt("counts", &Sample::Counts), Opt("ratio", &Sample::Ratio),
  };
  return f;
}

// Two keys that differ only in letter case.
struct Cased {
  std::string Lower;
  std::string Upper;
};
const FieldList<Cased>& FieldsOf(const Cased*) {
  // "id" stands first on purpose: when neither key matches exactly, the first entry that matches
  // regardless of case wins.
  static const FieldList<Cased> f{Req("id", &Cased::Lower), Req("ID", &Cased::Upper)};
  return f;
}

TEST(CloudRecordTest, Encoding) {
  struct Case {
    const char* name;
    Sample in;
    std::string want;
  };
  std::vector<Case> cases;
  cases.push_back(
      {"empty values are left out, a missing list is null", Sample{}, R"({"keys":null})"});
  {
    Sample s;
    // An optional<bool> is empty only when it has no value, so this false is written, while the
    // plain false in Flag is left out.
    s.Given = false;
    // Present but without elements: the optional hands over to the list codec, which writes []
    // instead of null.
    s.Keys = std::vector<std::string>{};
    cases.push_back(
        {"a given false is sent, an empty list is []", s, R"({"given":false,"keys":[]})"});
  }
  {
    Sample s;
    s.Text = "t";
    s.Count = -1;
    // The largest uint64_t; it shows that unsigned values do not pass through a signed type on the
    // way out.
    s.Size = 18446744073709551615u;
    s.Small = 7;
    s.Flag = true;
    s.Given = true;
    s.Tags = {"a", "b"};
    s.Keys = std::vector<std::string>{"k"};
    // A present record is never empty, so the child is written even though its only field is
    // blank.
    s.Child = Inner{};
    // Keys sort by byte value, so the capital "M" comes before "a" and "z".
    s.Counts = {{"z", 1}, {"a", 2}, {"M", 3}};
    s.Ratio = 1.5;
    cases.push_back({"every field, in table order; map keys ascending", s,
                     R"({"text":"t","count":-1,"size":18446744073709551615,"small":7,"flag":true,)"
                     R"("given":true,"tags":["a","b"],"keys":["k"],"child":{"name":""},)"
                     R"("counts":{"M":3,"a":2,"z":1},"ratio":1.5})"});
  }
  {
    Sample s;
    s.Ratio = 2;
    cases.push_back({"a whole number has no fraction", s, R"({"keys":null,"ratio":2})"});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto text = EncodeJSON(c.in);
    ASSERT_TRUE(text.has_value()) << text.error();
    EXPECT_EQ(*text, c.want);
  }
  Sample bad;
  // JSON has no infinity; the error of the double codec has to travel up through the record codec
  // to EncodeJSON.
  bad.Ratio = std::numeric_limits<double>::infinity();
  EXPECT_FALSE(EncodeJSON(bad).has_value());
}

TEST(CloudRecordTest, MachineRecordOmitsEmptyOptionals) {
  // The image key is written even when blank, while the other members of a default VMConfig are
  // left out.
  EXPECT_EQ(EncodeJSON(VMConfig{}).value(), R"({"image":""})");
  EXPECT_EQ(EncodeJSON(VMConfig{"img", 20, {"ssh-ed25519 AAAA"}}).value(),
            R"({"image":"img","storage_gb":20,"ssh_authorized_keys":["ssh-ed25519 AAAA"]})");
}

TEST(CloudRecordTest, DecodingMatchesKeysAndIgnoresUnknownOnes) {
  Sample s;
  // "TEXT", "Count" and the nested "NAME" match only by the second, caseless pass; "unknown"
  // matches nothing, and its nested value is skipped with it.
  ASSERT_TRUE(DecodeJSON(R"({"TEXT":"x","Count":5,"unknown":{"deep":[1,2]},"child":{"NAME":"n"},)"
                         R"("keys":["a"],"tags":null,"given":false,"ratio":0.25})",
                         s));
  EXPECT_EQ(s.Text, "x");
  EXPECT_EQ(s.Count, 5);
  ASSERT_TRUE(s.Child.has_value());
  EXPECT_EQ(s.Child->Name, "n");
  EXPECT_EQ(s.Keys, std::vector<std::string>{"a"});
  EXPECT_EQ(s.Given, false);
  EXPECT_EQ(s.Ratio, 0.25);

  // Null leaves a plain field as it was and makes an optional or a list none.
  s.Tags = {"kept?"};
  ASSERT_TRUE(DecodeJSON(R"({"text":null,"child":null,"keys":null,"tags":null})", s));
  EXPECT_EQ(s.Text, "x");
  EXPECT_FALSE(s.Child.has_value());
  EXPECT_FALSE(s.Keys.has_value());
  EXPECT_TRUE(s.Tags.empty());

  // Exact match first, then the first field whose key matches regardless of case.
  struct Case {
    std::string json, lower, upper;
  };
  // In the last case "id" sets Lower to "first", then "Id" falls back to the same entry and
  // overwrites it with "second", because members are handled in the order of the text.
  const Case cases[] = {
      {R"({"ID":"u"})", "", "u"},
      {R"({"id":"l"})", "l", ""},
      {R"({"Id":"f"})", "f", ""},
      {R"({"iD":"f","ID":"u"})", "f", "u"},
      {R"({"id":"first","Id":"second"})", "second", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    Cased out;
    ASSERT_TRUE(DecodeJSON(c.json, out));
    EXPECT_EQ(out.Lower, c.lower);
    EXPECT_EQ(out.Upper, c.upper);
  }
}

TEST(CloudRecordTest, DecodingRefusesWrongTypes) {
  struct Case {
    std::string json, error;
  };
  // The numeric cases sit just outside the range: 9223372036854775808 is one above the int64
  // maximum and 2147483648 one above the int32 maximum. 1e400 is refused by the parser itself,
  // before a codec sees it. A bad list element is reported under the name of its list, as for [1]
  // in tags.
  const Case cases[] = {
      {R"({"count":"5"})", "json: cannot unmarshal string into field count of type int64"},
      {R"({"count":1.5})", "json: cannot unmarshal number 1.5 into field count of type int64"},
      {R"({"count":1e400})", "json: number overflow"},
      {R"({"count":9223372036854775808})",
       "json: cannot unmarshal number 9223372036854775808 into field count of type int64"},
      {R"({"size":-1})", "json: cannot unmarshal number -1 into field size of type uint64"},
      {R"({"small":2147483648})",
       "json: cannot unmarshal number 2147483648 into field small of type int32"},
      {R"({"flag":"true"})", "json: cannot unmarshal string into field flag of type bool"},
      {R"({"tags":"a"})", "json: cannot unmarshal string into field tags of type array"},
      {R"({"tags":[1]})", "json: cannot unmarshal number 1 into field tags of type string"},
      {R"({"child":[]})", "json: cannot unmarshal array into field child of type object"},
      {R"([1])", "json: cannot unmarshal array into field (record) of type object"},
      {R"({"text":"x"} trailing)", "json: "},
      {"", "json: "},
      {std::string(kMaxJSONDepth + 1, '[') + std::string(kMaxJSONDepth + 1, ']'),
       "json: nesting deeper than 512 levels"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json.substr(0, 60));
    Sample s;
    auto r = DecodeJSON(c.json, s);
    ASSERT_FALSE(r.has_value());
    // Compares only the start of the message, since the parser's own wording follows "json: " in
    // some cases.
    EXPECT_EQ(r.error().Text().rfind(c.error, 0), 0u) << r.error();
  }
  // Nesting up to the limit is fine.
  OrderedJson deep;
  // 512 levels pass where 513 failed above; the free-form target accepts the array without a
  // record table.
  ASSERT_TRUE(DecodeJSON(std::string(kMaxJSONDepth, '[') + std::string(kMaxJSONDepth, ']'), deep));
}

TEST(CloudRecordTest, EqualFoldIsAsciiOnly) {
  EXPECT_TRUE(EqualFold("exit_code", "EXIT_CODE"));
  EXPECT_FALSE(EqualFold("exit_code", "exit_cod"));
  // The two bytes of a small and a capital accented e in UTF-8: they differ in the second byte,
  // which is outside ASCII and so is not folded.
  EXPECT_FALSE(EqualFold("\xc3\xa9", "\xc3\x89"));
}

}  // namespace
}  // namespace vostrel::cloud
