/*
 * Drives the toolbox client against a fake gateway and checks what it lists, what it lets through,
 * the text it returns and how it recovers from a refused token. A test builds a Fixture, makes a
 * client through its New and then compares the client's answers with what the gateway, the
 * Recording policy and the log sink saw. ListingRules and the token test take a fresh Fixture for
 * each case, so their counts start from nothing. CallsAndTheirTexts runs its cases on one client,
 * so the totals checked after its loop depend on the whole table and its order.
 */
#include "agent/toolbox/toolbox.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "agent/garvel/garvel.h"
#include "agent/zavid/zavid.h"
#include "base/format.h"
#include "mcp/server.h"
#include "tests/agentfakes/agentfakes.h"

namespace vostrel::agent::toolbox {
namespace {

using json::Json;

// Carries neither a requester nor the harness mark, so a call under it counts as the model's own,
// made for nobody in particular.
Context bg = Context::Background();

// A policy that records what passes through it.
class Recording : public Policy {
 public:
  // Both start empty. An empty allowed admits read-only tools alone, so a test sets these only to
  // move away from that rule.
  std::vector<std::string> allowed, harness;
  std::vector<std::string> seen_args;  // BeforeCall's arguments as JSON
  // Local names, with the remote prefix already taken off.
  std::vector<std::string> after;      // tools AfterCall saw

  void AfterCall(const Context&, Caller&, std::string_view tool, const ToolResult&) override {
    after.emplace_back(tool);
  }
  std::vector<std::string> Allowed() const override { return allowed; }
  std::pair<Json, std::string> BeforeCall(std::string_view, const Json& args) override {
    // Absent arguments arrive as a null value and are recorded as "null", which keeps them apart
    // from an empty object, "{}".
    seen_args.push_back(json::Dump(args));
    // The empty reason says that the arguments were left unchanged.
    return {args, ""};
  }
  ToolResult Decorate(std::string_view, const ToolResult& r) override {
    // The added line shows in a result's text whether Decorate ran; IsError is passed on, so
    // decorating never changes the outcome.
    return {r.Text + "\n(decorated)", r.IsError};
  }
  std::vector<std::string> HarnessOnly() const override { return harness; }
};

// The fake gateway with suite tools, and the token chain in front of it.
struct Fixture {
  // The order of these members matters: ids needs api's URL, session needs the gateway's URL and
  // tokens refers to *session. Members are destroyed in reverse, so each goes before what it
  // depends on.
  agentfakes::IdentityServer api;
  agentfakes::Gateway gateway;
  zavid::Client ids = zavid::Client::New(api.URL(), Secret(std::vector<uint8_t>{'c'}), "garvel");
  // The callback captures this to reach ids, so a Fixture must stay where it was built.
  std::unique_ptr<garvel::Session> session =
      garvel::Session::New(gateway.URL(), [this](const Context& ctx) { return ids.Token(ctx); });
  TokensOf<garvel::Session> tokens{*session};
  std::shared_ptr<log::RecordingSink> sink = std::make_shared<log::RecordingSink>();

  Fixture() {
    // Registers a tool that echoes its remote name and raw arguments, then adds an image and a
    // padded text. The expected results show the rule for joining them: the image is left out,
    // texts are put on separate lines, and "  second  " keeps its leading blanks but loses the
    // trailing ones.
    auto add = [&](std::string name, bool read_only) {
      gateway.Tools().AddRawTool(
          {.name = name,
           .description = "the " + name + " tool",
           .input_schema = R"({"type":"object","properties":{"id":{"type":"string"}}})",
           .annotations = {.read_only_hint = read_only, .present = true}},
          [name](const Context&, std::string_view args) {
            return mcp::CallResult{
                .content = {mcp::Content::Text(name + " got " + std::string(args)),
                            mcp::Content::Image("AA==", "image/png"),
                            mcp::Content::Text("  second  ")}};
          });
    };
    // Registration order is the order the listing tests expect back. The set mixes read-only and
    // writing tools, and other__get_document has a foreign prefix: no expected listing contains a
    // second get_document from it.
    add("zav_docs__get_document", true);
    add("zav_docs__create_document", false);
    add("other__get_document", true);
    add("zav_docs__list_documents", true);
    add("zav_docs__transfer_document", false);
  }

  // Overwrites the connection settings, so a test chooses only the policy, the lists and the
  // read-only flag. The client keeps a raw pointer to tokens and must therefore go before the
  // Fixture, as it does when declared after it.
  std::unique_ptr<Client> New(Options o) {
    o.Name = "Documents";
    o.Endpoint = garvel::MCPURL(gateway.URL() + "/");
    o.Tokens = &tokens;
    o.RemotePrefix = "zav_docs__";
    o.Log = log::Logger(sink);
    return Client::New(std::move(o));
  }

  // Counts the recorded requests whose body mentions tools/list. Tests compare the count before
  // and after a step, so they don't rely on how many requests one listing takes.
  size_t Listings() const {
    size_t n = 0;
    for (const auto& r : gateway.MCPRequests()) n += r.body.find("tools/list") != std::string::npos;
    return n;
  }
};

std::vector<std::string> Names(const std::vector<Tool>& tools) {
  std::vector<std::string> out;
  for (const auto& t : tools) out.push_back(t.Name);
  return out;
}

TEST(Toolbox, ListingRules) {
  struct Case {
    std::string name;
    std::vector<std::string> allowed;
    bool read_only;
    std::vector<std::string> want;
    std::vector<std::string> not_served;
  };
  // The allowlist selects but does not order: {create, get} comes back as {get, create}. In the
  // third case create_document is on the server but is not read-only, so a read-only client drops
  // it and reports it as not served.
  std::vector<Case> cases = {
      {"empty allowlist: read-only only", {}, false, {"get_document", "list_documents"}, {}},
      {"allowlist in server order",
       {"create_document", "get_document"},
       false,
       {"get_document", "create_document"},
       {}},
      {"allowlist and read-only client",
       {"create_document", "get_document"},
       true,
       {"get_document"},
       {"create_document"}},
      {"allowlisted but not served",
       {"get_document", "rename_document"},
       false,
       {"get_document"},
       {"rename_document"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    auto client = f.New({.Allowed = c.allowed, .ReadOnly = c.read_only});
    auto tools = client->Tools(bg);
    ASSERT_TRUE(tools.has_value()) << tools.error();
    EXPECT_EQ(Names(*tools), c.want);
    auto warnings = f.sink->Matching("allowlisted tool is not served");
    ASSERT_EQ(warnings.size(), c.not_served.size());
    for (size_t i = 0; i < warnings.size(); ++i) {
      EXPECT_EQ(warnings[i].Get("tool"), c.not_served[i]);
      EXPECT_EQ(warnings[i].Get("connector"), "Documents");
    }
    // Kept: a second listing asks nobody.
    size_t listings = f.Listings();
    EXPECT_TRUE(client->Tools(bg).has_value());
    EXPECT_EQ(f.Listings(), listings);
  }
  // A listing that admits nothing is not kept.
  Fixture f;
  // The only name allowed matches no tool, so the first listing succeeds with nothing in it.
  auto client = f.New({.Allowed = {"nothing_like_it"}});
  EXPECT_TRUE(client->Tools(bg).value().empty());
  size_t listings = f.Listings();
  EXPECT_TRUE(client->Tools(bg).value().empty());
  EXPECT_GT(f.Listings(), listings);
}

TEST(Toolbox, CallsAndTheirTexts) {
  Fixture f;
  auto policy = std::make_shared<Recording>();
  auto client = f.New({.policy = policy,
                       .Allowed = {"get_document", "create_document", "rename_document"},
                       .TriggerableBy = {"  Ann@Example.COM "}});
  Context ann = brain::WithRequester(bg, "ann@example.com");
  struct Case {
    std::string name;
    Context ctx;
    std::string tool, args;
    // Compared as a prefix, so a case can leave out the parser's or server's own words after the
    // colon.
    std::string text;
    bool is_error;
  };
  std::vector<Case> cases = {
      {"a call", ann, "get_document", R"({"id":"d1"})",
       "zav_docs__get_document got {\"id\":\"d1\"}\n  second\n(decorated)", false},
      {"empty arguments are none", ann, "create_document", "",
       "zav_docs__create_document got \n  second\n(decorated)", false},
      {"a number passes as a number", ann, "get_document", "7",
       "zav_docs__get_document got 7\n  second\n(decorated)", false},
      {"not JSON", ann, "get_document", "{", "Those arguments are not valid JSON: ", true},
      {"not on the list", ann, "list_documents", "{}",
       R"(There is no tool called "list_documents".)", true},
      {"somebody else", brain::WithRequester(bg, "bob@example.com"), "get_document", "{}",
       "Documents is not available for this conversation. Say so plainly rather than trying "
       "another way in.",
       true},
      {"blanks around the requester", brain::WithRequester(bg, " ann@example.com"), "get_document",
       "{}", "Documents is not available", true},
      {"no requester", bg, "get_document", "{}", "Documents is not available", true},
      {"allowlisted, not served: the server decides", ann, "rename_document", "{}",
       "Documents could not do that: ", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ToolResult r = client->Call(c.ctx, c.tool, c.args);
    EXPECT_EQ(r.IsError, c.is_error);
    EXPECT_TRUE(r.Text.starts_with(c.text)) << r.Text;
  }
  // Four of the nine cases get as far as BeforeCall. Bad JSON, an unlisted tool and the three
  // refused requesters are turned away earlier.
  EXPECT_EQ(policy->seen_args, (std::vector<std::string>{R"({"id":"d1"})", "null", "7", "{}"}));
  // rename_document is missing here although its arguments were seen: the server could not do it,
  // and AfterCall is skipped for such a failure.
  EXPECT_EQ(policy->after,
            (std::vector<std::string>{"get_document", "create_document", "get_document"}));
  // The three are bob, the requester with a leading blank and the missing requester. Asking for an
  // unlisted tool is not logged as a refusal.
  EXPECT_EQ(f.sink->Matching("refused a tool call").size(), 3u);
  EXPECT_EQ(f.sink->Matching("tool call failed").size(), 1u);
}

TEST(Toolbox, HarnessOnlyNamesNeedTheHarnessMark) {
  Fixture f;
  auto policy = std::make_shared<Recording>();
  policy->harness = {"transfer_document"};
  auto client = f.New({.policy = policy});
  // The model asks by name: refused as if it did not exist.
  ToolResult r = client->Call(bg, "transfer_document", "{}");
  EXPECT_TRUE(r.IsError);
  // The same words as for an unknown tool, so the model is not told that the name exists.
  EXPECT_EQ(r.Text, R"(There is no tool called "transfer_document".)");
  EXPECT_EQ(Names(client->Tools(bg).value()),
            (std::vector<std::string>{"get_document", "list_documents"}));
  // The harness's own follow-up goes through.
  r = client->Call(WithHarnessCall(bg), "transfer_document", "{}");
  EXPECT_FALSE(r.IsError) << r.Text;
  // The tool is neither allowlisted nor read-only, so the mark alone admits it. The remote name in
  // the echo shows that the prefix is added to harness calls too.
  EXPECT_TRUE(r.Text.starts_with("zav_docs__transfer_document got {}")) << r.Text;

  // An allowlist that names it neither offers it nor lets the model call it.
  auto listed = f.New({.policy = policy, .Allowed = {"transfer_document", "get_document"}});
  // Above, the tool would have been left out anyway for not being read-only. Here the allowlist
  // names it, so only HarnessOnly can be what removes it.
  EXPECT_EQ(Names(listed->Tools(bg).value()), std::vector<std::string>{"get_document"});
  r = listed->Call(bg, "transfer_document", "{}");
  EXPECT_TRUE(r.IsError);
  EXPECT_EQ(r.Text, R"(There is no tool called "transfer_document".)");
}

TEST(Toolbox, RefusedTokenIsRenewedAndReplayedOnce) {
  struct Case {
    std::string name;
    std::vector<agentfakes::Answer> renewal;  // what the token endpoint says after the refusal
    bool revoke;                              // the gateway stops taking the first token
    bool refuse_once;
    bool ok;
    // Token requests in total: one for the listing and one for the renewal.
    size_t exchanges;
  };
  // In the third case the renewal hands back at-1, which the gateway has already revoked. The call
  // then fails with the count still at 2, so there is no second renewal.
  std::vector<Case> cases = {
      {"one refusal, new token", {}, false, true, true, 2},
      {"revoked token, new token", {}, true, false, true, 2},
      {"renewal gives the same token",
       {{.body = R"({"access_token":"at-1","expires_in":3600})"}},
       true,
       false,
       false,
       2},
      {"renewal fails", {{.status = 500, .body = "{}"}}, true, false, false, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    auto client = f.New({});
    // Fetches the first token while the gateway still accepts it. The refusal and the scripted
    // renewal are set up only afterwards, so they hit the tool call and not the listing.
    ASSERT_EQ(client->Tools(bg).value().size(), 2u);
    if (c.revoke) f.gateway.RevokeTokens();
    if (c.refuse_once) f.gateway.RefuseOnce();
    f.gateway.ScriptTokens(c.renewal);
    ToolResult r = client->Call(bg, "get_document", R"({"id":"x"})");
    EXPECT_EQ(!r.IsError, c.ok) << r.Text;
    EXPECT_EQ(f.gateway.TokenRequests().size(), c.exchanges);
    EXPECT_EQ(r.Text.find("at-"), std::string::npos);  // no token in texts for the model
  }
}

}  // namespace
}  // namespace vostrel::agent::toolbox
