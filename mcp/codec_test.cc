// The decoders and the validator on their own: event-stream framing, JSON-RPC messages and the
// input-schema checks of field-table tools.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "mcp/jsonrpc.h"
#include "mcp/schema.h"
#include "mcp/sse.h"

namespace vostrel::mcp {
namespace {

// Feeds the pieces in turn to one reader and stops at the first error, which is left in err.
// Events completed before that error are still returned.
std::vector<StreamEvent> ReadAll(const std::vector<std::string>& pieces, size_t max_line,
                                 Result<>* err) {
  std::vector<StreamEvent> got;
  EventStreamReader r(
      [&](const StreamEvent& ev) -> Result<> {
        got.push_back(ev);
        return Ok();
      },
      max_line);
  *err = Ok();
  for (const auto& p : pieces) {
    *err = r.Feed(p);
    if (!*err) break;
  }
  return got;
}

TEST(EventStreamReader, FramesEventsAcrossPieces) {
  struct Case {
    std::string name;
    std::vector<std::string> pieces;
    std::vector<std::pair<std::string, std::string>> want;  // event, data
  };
  // Framing must not depend on where the input is cut. "da", "ta: a" and "b\n" form the line
  // "data: ab", and the next "\n" ends the event. A CR ends a line at once, and an LF that opens
  // the next piece belongs to it; counted separately, it would be a blank line of its own. A bare
  // "data" line gives an event with empty data, while an event with no data line gives none.
  std::vector<Case> cases = {
      {"one event", {"event: message\ndata: {}\n\n"}, {{"message", "{}"}}},
      {"split anywhere", {"da", "ta: a", "b\n", "\n"}, {{"", "ab"}}},
      {"data lines joined", {"data: one\ndata:two\n\n"}, {{"", "one\ntwo"}}},
      {"CR LF split between pieces", {"data: x\r", "\n\r", "\n"}, {{"", "x"}}},
      {"lone CRs", {"data: x\r\rdata: y\r\r"}, {{"", "x"}, {"", "y"}}},
      {"comments and unknown fields skipped",
       {": keep-alive\n\nretry: 10\nfoo: bar\ndata: z\n\n"},
       {{"", "z"}}},
      {"an event without data is dropped", {"event: ping\n\ndata: d\n\n"}, {{"", "d"}}},
      {"no blank line, no event", {"data: pending\n"}, {}},
      {"byte-order mark skipped",
       {"\xEF\xBB",
        "\xBF"
        "data: b\n\n"},
       {{"", "b"}}},
      {"field without colon", {"data\n\n"}, {{"", ""}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Result<> err;
    auto got = ReadAll(c.pieces, 1 << 20, &err);
    ASSERT_TRUE(err.has_value()) << err.error();
    // Must hold before the loop, which indexes both lists by the same i.
    ASSERT_EQ(got.size(), c.want.size());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].event, c.want[i].first);
      EXPECT_EQ(got[i].data, c.want[i].second);
    }
  }
}

TEST(EventStreamReader, LineCapAndCallbackErrorsStopIt) {
  Result<> err;
  // "data: " is 6 bytes, so with ten more the line is exactly at the cap of 16 and passes.
  auto got = ReadAll({"data: " + std::string(10, 'x') + "\n\n"}, 16, &err);
  EXPECT_TRUE(err.has_value());
  // Here 6 + 5 bytes come first and 6 more follow, 17 in all. Each piece is below the cap, so this
  // fails only if the length is carried over between pieces.
  got = ReadAll({"data: " + std::string(5, 'x'), std::string(6, 'x'), "\n\n"}, 16, &err);
  ASSERT_FALSE(err.has_value());
  EXPECT_TRUE(Is(err.error(), ErrLineTooLong));
  EXPECT_TRUE(got.empty());

  const Error kStop = Error::Sentinel("stop");
  EventStreamReader r([&](const StreamEvent&) -> Result<> { return kStop; });
  // The callback's error comes out of Feed itself, on the first of the two events.
  EXPECT_TRUE(Is(r.Feed("data: a\n\ndata: b\n\n").error(), kStop));
  EXPECT_TRUE(Is(r.Feed("data: c\n\n").error(), kStop));  // stays failed
}

// The kind follows from the members present: method with id is a request, method alone a
// notification, and id with result or error an answer. The id is kept as JSON text, so the string
// "a" keeps its quotes and the number 1 cannot be confused with the string "1".
TEST(ParseMessage, KindsAndRefusals) {
  struct Good {
    std::string text;
    Message::Kind kind;
    std::string method;
    std::string id;
  };
  std::vector<Good> good = {
      {R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})", Message::Kind::kRequest, "tools/list",
       "1"},
      {R"({"jsonrpc":"2.0","id":"a","method":"ping","params":{}})", Message::Kind::kRequest, "ping",
       "\"a\""},
      {R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":3}})",
       Message::Kind::kNotification, "notifications/cancelled", ""},
      {R"({"jsonrpc":"2.0","id":7,"result":{}})", Message::Kind::kResponse, "", "7"},
      {R"({"jsonrpc":"2.0","id":7,"error":{"code":-32601,"message":"no"}})", Message::Kind::kError,
       "", "7"},
  };
  for (const auto& g : good) {
    SCOPED_TRACE(g.text);
    auto m = ParseMessage(g.text);
    ASSERT_TRUE(m.has_value()) << m.error();
    EXPECT_EQ(m->kind, g.kind);
    EXPECT_EQ(m->method, g.method);
    EXPECT_EQ(m->id, g.id);
  }
  // The table has no columns for the error's code and message, so this text is parsed once more to
  // check them.
  auto err = ParseMessage(R"({"jsonrpc":"2.0","id":7,"error":{"code":-32601,"message":"no"}})");
  EXPECT_EQ(err->error.code, kMethodNotFound);
  EXPECT_EQ(err->error.message, "no");

  // Each text breaks one rule, such as a batch, a fractional or object id, scalar params, an
  // answer without an id, or result and error together. The last is balanced brackets nested 2000
  // deep, which must also come back as an ordinary error.
  for (const std::string& bad : std::vector<std::string>{
           "", "not json", "[]", R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])",
           R"({"id":1,"method":"ping"})", R"({"jsonrpc":"1.0","id":1,"method":"ping"})",
           R"({"jsonrpc":"2.0","id":1.5,"method":"ping"})",
           R"({"jsonrpc":"2.0","id":{},"result":1})", R"({"jsonrpc":"2.0","method":7})",
           R"({"jsonrpc":"2.0","id":1,"method":"x","params":3})", R"({"jsonrpc":"2.0","id":1})",
           R"({"jsonrpc":"2.0","result":{}})",
           R"({"jsonrpc":"2.0","id":1,"result":{},"error":{"code":1}})",
           R"({"jsonrpc":"2.0","id":1,"error":{"message":"no code"}})",
           std::string(2000, '[') + std::string(2000, ']')}) {
    // Cut to 80 characters, since the nested text is 4000 long.
    SCOPED_TRACE(bad.substr(0, 80));
    auto m = ParseMessage(bad);
    ASSERT_FALSE(m.has_value());
    EXPECT_TRUE(Is(m.error(), ErrBadMessage));
  }
}

TEST(Schema, FieldTableSchemaKeepsOrderAndClosesTheObject) {
  auto s = SchemaFor({{.name = "channel_id", .type = FieldType::kString, .description = "Where."},
                      {.name = "limit", .type = FieldType::kInteger, .optional = true},
                      {.name = "cursor", .type = FieldType::kUnsigned, .optional = true}});
  // Compares the dumped text and not the parsed value, so the order of the keys counts. A field
  // without a description gets no such key, and an unsigned field becomes an integer with minimum
  // 0.
  EXPECT_EQ(
      json::Dump(s),
      R"({"type":"object","properties":{"channel_id":{"type":"string","description":"Where."},)"
      R"("limit":{"type":"integer"},"cursor":{"type":"integer","minimum":0}},)"
      R"("required":["channel_id"],"additionalProperties":false})");
  // With no required fields the "required" key is left out, not written as an empty list.
  EXPECT_EQ(json::Dump(SchemaFor({})),
            R"({"type":"object","properties":{},"additionalProperties":false})");
}

TEST(Schema, ValidatorNamesWhatIsWrong) {
  auto ordered = SchemaFor({{.name = "channel_id", .type = FieldType::kString},
                            {.name = "limit", .type = FieldType::kInteger, .optional = true},
                            {.name = "cursor", .type = FieldType::kUnsigned, .optional = true},
                            {.name = "all", .type = FieldType::kBoolean, .optional = true}});
  // The trip through text turns the ordered schema into the plain Json used for validating.
  json::Json schema = json::Parse(json::Dump(ordered)).value();
  struct Case {
    std::string args;
    std::string error;  // empty: valid
  };
  // An error in a field starts with its path, such as "/limit", while one about the object itself
  // has none. A number with a zero fraction is an integer, so 3.0 passes and 2.5 does not.
  // Optional means that a field may be absent, not null.
  std::vector<Case> cases = {
      {R"({"channel_id":"c"})", ""},
      {R"({"channel_id":"c","limit":-5,"cursor":0,"all":true})", ""},
      {R"({"channel_id":"c","limit":3.0})", ""},
      {R"({})", R"(missing properties: ["channel_id"])"},
      {R"({"channel_id":"c","extra":1})", R"(additional property "extra" not allowed)"},
      {R"({"channel_id":5})", "/channel_id: type: got integer, want string"},
      {R"({"channel_id":"c","limit":"3"})", "/limit: type: got string, want integer"},
      {R"({"channel_id":"c","limit":2.5})", "/limit: type: got number, want integer"},
      {R"({"channel_id":"c","cursor":-1})", "/cursor: minimum: got -1, want 0"},
      {R"({"channel_id":"c","all":null})", "/all: type: got null, want boolean"},
      {R"([])", "type: got array, want object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    auto r = Validate(schema, json::Parse(c.args).value());
    if (c.error.empty()) {
      EXPECT_TRUE(r.has_value()) << r.error();
      continue;
    }
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(Is(r.error(), ErrInvalidArguments));
    // The whole text is compared: the sentinel's own words, a colon and the detail from the table.
    EXPECT_EQ(r.error().Text(), ErrInvalidArguments.Text() + ": " + c.error);
  }
}

}  // namespace
}  // namespace vostrel::mcp
