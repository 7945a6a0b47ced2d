/*
 * Pins the text formats shared by the page script and the native side: call requests read from
 * JSON, answer envelopes and event messages written as JSON, and the event script evaluated in the
 * page. Expected strings are spelled out literally, so changing a format on one side fails here.
 */
#include "desktop/internal/webshell/runtime.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/json.h"

namespace vostrel::webshell {
namespace {

TEST(CallRequest, ParsesNameAndArguments) {
  struct Case {
    std::string text;
    std::string name;  // empty: refused
    Json args;
  };
  const Case cases[] = {
      {R"({"name":"ChatService.Unlock","args":["pw"]})", "ChatService.Unlock", Json::array({"pw"})},
      {R"({"name":"ChatService.State"})", "ChatService.State", Json::array()},
      {R"({"name":"ChatService.State","args":null})", "ChatService.State", Json::array()},
      // A non-array stays as it is: the dispatcher refuses it with the call's name.
      {R"({"name":"X.Y","args":{"a":1}})", "X.Y", Json{{"a", 1}}},
      {R"({"args":[]})", "", Json()},
      {R"({"name":"","args":[]})", "", Json()},
      {R"({"name":5})", "", Json()},
      {R"(["X.Y"])", "", Json()},
      {"not json", "", Json()},
      {"", "", Json()},
  };
  // A row with an empty name expects refusal with ErrBadArguments; a missing or null args must
  // instead come back as an empty array.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = ParseCallRequest(c.text);
    if (c.name.empty()) {
      ASSERT_FALSE(r);
      EXPECT_TRUE(Is(r.error(), ErrBadArguments));
    } else {
      ASSERT_TRUE(r) << r.error().Text();
      EXPECT_EQ(r->name, c.name);
      EXPECT_EQ(r->args, c.args);
    }
  }
}

TEST(AnswerEnvelope, CarriesTheResultOrTheErrorSentence) {
  EXPECT_EQ(AnswerEnvelope(Json{{"stage", "ready"}}), R"({"result":{"stage":"ready"}})");
  // A call that yields no value still answers with a result key holding null, so the page can tell
  // it from an error.
  EXPECT_EQ(AnswerEnvelope(Json()), R"({"result":null})");
  EXPECT_EQ(AnswerEnvelope(Error("You are not signed in.")),
            R"({"error":"You are not signed in."})");
}

TEST(EventScript, EncodesNameAndPayloadAsJsonLiterals) {
  // The quote and ");" in the text would end the script call early if the payload were pasted in
  // unescaped.
  Event e{"chat:message", Json{{"text", "\");alert(1);//</script>\u2028"}}};
  std::string script = EventScript(e);
  const std::string prefix = "window.__vostrelEmit && window.__vostrelEmit(\"chat:message\", ";
  ASSERT_EQ(script.substr(0, prefix.size()), prefix);
  // Checking both ends first makes the cut below exact: what is left after removing the prefix and
  // two closing characters is the payload.
  ASSERT_EQ(script.substr(script.size() - 2), ");");
  // The payload between the prefix and ");" is exactly the JSON text of the payload.
  auto payload = json::Parse(script.substr(prefix.size(), script.size() - prefix.size() - 2));
  ASSERT_TRUE(payload);
  EXPECT_EQ(*payload, e.payload);
  EXPECT_EQ(EventMessage(e), json::Dump(Json{{"name", "chat:message"}, {"payload", e.payload}}));
}

TEST(RuntimeScript, DefinesTheContractAndBothTransports) {
  std::string_view s = RuntimeScript();
  // These are substring checks on the script's source; they do not run it.
  for (std::string_view part :
       {"window.webkit.messageHandlers.vostrel", "\"/__vostrel/call\"", "\"/__vostrel/events\"",
        "Object.defineProperty(window, \"vostrel\"", "__vostrelEmit", "call(name, ...args)",
        "on(name, handler)"}) {
    SCOPED_TRACE(part);
    EXPECT_NE(s.find(part), std::string_view::npos);
  }
  // The script spells its paths as literals, so a renamed constant has to fail here too.
  EXPECT_EQ(kCallPath, "/__vostrel/call");
  EXPECT_EQ(kEventsPath, "/__vostrel/events");
}

}  // namespace
}  // namespace vostrel::webshell
