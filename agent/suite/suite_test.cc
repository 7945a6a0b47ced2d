/*
 * Runs the suite against fake identity and gateway servers and checks both what comes back and
 * what those servers were asked. The tests cover the order in which missing settings are reported,
 * the tools and notes each set of links gives, calls made with and without a requester, and a
 * refused credential. The last ones tie the prompt notes to the tool names the fake suite serves,
 * so renaming a tool on one side alone fails here.
 */
#include "agent/suite/suite.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "agent/suite/notes.h"
#include "agent/zavid/zavid.h"
#include "tests/agentfakes/agentfakes.h"

namespace vostrel::agent::suite {
namespace {

using agentfakes::SuiteTools;

Context bg = Context::Background();

constexpr std::string_view kCredential = "s3cret-agent-key";

Secret Credential() { return Secret(std::vector<uint8_t>(kCredential.begin(), kCredential.end())); }

// The agent API and the gateway with the suite behind it.
struct Fixture {
  agentfakes::IdentityServer api;
  agentfakes::Gateway gateway;
  // Built from gateway, so it must stay declared after it: members are initialized in declaration
  // order.
  SuiteTools tools{gateway};

  // Both service URLs end in "/" so that the tests also cover joining paths to such a base. Only
  // Brevin is linked; a test that needs more apps sets their links itself.
  Options Settings() {
    return {.GarvelURL = gateway.URL() + "/",
            .IdentityURL = api.URL() + "/",
            .Credential = Credential(),
            .Links = {.Brevin = "https://brevin.test"}};
  }
};

std::vector<std::string> Names(const std::vector<Tool>& tools) {
  std::vector<std::string> out;
  for (const auto& t : tools) out.push_back(t.Name);
  return out;
}

TEST(Suite, MissingSettings) {
  struct Case {
    std::string name;
    Options options;
    Error want;
  };
  std::vector<Case> cases;
  // With everything missing, the gateway URL must be the one reported, which pins it as the first
  // check.
  cases.push_back({"nothing", {}, ErrNoGarvelURL});
  cases.push_back({"no gateway",
                   {.IdentityURL = "https://api.test",
                    .Credential = Credential(),
                    .Links = {.Brevin = "https://brevin.test"}},
                   ErrNoGarvelURL});
  // Links.Brevin is missing here too, yet the identity error is expected, because New looks at the
  // identity settings before the links.
  cases.push_back({"no identity service",
                   {.GarvelURL = "https://garvel.test", .Credential = Credential()},
                   ErrNoIdentity});
  cases.push_back({"no credential",
                   {.GarvelURL = "https://garvel.test",
                    .IdentityURL = "https://api.test",
                    .Links = {.Brevin = "https://brevin.test"}},
                   ErrNoIdentity});
  // A spreadsheet link does not make up for the missing documents link.
  cases.push_back({"no documents app",
                   {.GarvelURL = "https://garvel.test",
                    .IdentityURL = "https://api.test",
                    .Credential = Credential(),
                    .Links = {.Corlane = "https://corlane.test"}},
                   ErrNoBrevin});
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = Suite::New(std::move(c.options));
    ASSERT_FALSE(s.has_value());
    EXPECT_TRUE(Is(s.error(), c.want)) << s.error();
  }
}

TEST(Suite, LinksChooseToolsAndNotes) {
  struct Case {
    std::string name;
    std::string corlane, dunmere, audience;
    size_t tools;
    std::vector<std::string_view> notes;
    std::string want_audience;
  };
  // The counts add up from the allowlists: 14 document tools, 5 for spreadsheets and 7 for pages,
  // so 14 + 5 = 19, 14 + 7 = 21 and 14 + 5 + 7 = 26. The pages case also sets an audience, to show
  // that it replaces the default "garvel".
  std::vector<Case> cases = {
      {"documents only", "", "", "", 14, {kDocumentsNote}, "garvel"},
      {"and spreadsheets",
       "https://corlane.test",
       "",
       "",
       19,
       {kDocumentsNote, kSpreadsheetsNote},
       "garvel"},
      {"and pages", "", "https://dunmere.test", "docs", 21, {kDocumentsNote, kPagesNote}, "docs"},
      {"all three",
       "https://corlane.test",
       "https://dunmere.test",
       "",
       26,
       {kDocumentsNote, kSpreadsheetsNote, kPagesNote},
       "garvel"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    Options o = f.Settings();
    o.Links.Corlane = c.corlane;
    o.Links.Dunmere = c.dunmere;
    o.Audience = c.audience;
    auto s = Suite::New(std::move(o));
    ASSERT_TRUE(s.has_value()) << s.error();
    EXPECT_TRUE(f.api.Requests().empty());  // nothing is sent before the first use
    auto tools = (*s)->Tools(bg);
    ASSERT_TRUE(tools.has_value()) << tools.error();
    // The suite serves them in the allowlist's order, so the admitted ones are its first ones.
    std::vector<std::string> want;
    for (const auto& [name, read_only] : SuiteTools::Names()) {
      // Sorts tools by name: "cells" finds read_cells and write_cells, "_sheet" finds create_sheet
      // and update_sheet. None of the document tools' names contains either part, so a new
      // document tool that did would be miscounted here.
      bool sheet = name == "list_sheets" || name.find("cells") != std::string::npos ||
                   name.find("_sheet") != std::string::npos;
      bool page = name.starts_with("dunmere_");
      // Left out whatever is linked, as these two are kept for the program and must not show up in
      // a listing.
      bool harness = name == "transfer_document" || name == "list_new_comments";
      if (harness || (sheet && c.corlane.empty()) || (page && c.dunmere.empty())) continue;
      want.push_back(name);
    }
    EXPECT_EQ(Names(*tools), want);
    EXPECT_EQ(tools->size(), c.tools);
    std::vector<std::string> notes((*s)->Notes());
    EXPECT_EQ(notes, std::vector<std::string>(c.notes.begin(), c.notes.end()));
    // The chain: one identity token for the audience, one exchange at the token endpoint, the
    // MCP endpoint under the base URL (the trailing "/" taken off once).
    auto asked = f.api.Requests();
    ASSERT_EQ(asked.size(), 1u);
    // Compares the whole body, so an extra field in the identity request would fail too.
    EXPECT_EQ(asked[0].body, R"({"audience":")" + c.want_audience + R"("})");
    auto exchanges = f.gateway.TokenRequests();
    ASSERT_EQ(exchanges.size(), 1u);
    EXPECT_EQ(exchanges[0].path, "/oauth/token");
    auto mcp = f.gateway.MCPRequests();
    ASSERT_FALSE(mcp.empty());
    for (const auto& r : mcp) EXPECT_EQ(r.path, "/mcp");
  }
}

TEST(Suite, CallsActForTheRequester) {
  Fixture f;
  auto s = Suite::New(f.Settings()).value();
  // Nobody asked: the document is made and kept.
  CallResult r = s->Call(bg, "", "create_document", R"({"title":"Plan"})");
  ASSERT_FALSE(r.IsError) << r.Text;
  // The link follows the result's own text after a blank line. The "/d/" segment is the one for
  // documents that are not spreadsheets.
  EXPECT_TRUE(r.Text.ends_with("\n\nDocument URL: https://brevin.test/d/doc-1")) << r.Text;
  EXPECT_EQ(f.tools.Find("doc-1")->owner, "agent");
  // Somebody asked: it is theirs.
  r = s->Call(bg, "ann@example.com", "create_document", R"({"title":"Plan"})");
  ASSERT_FALSE(r.IsError) << r.Text;
  // The handover happens inside Call, so the new owner is already in place when it returns.
  EXPECT_EQ(f.tools.Find("doc-2")->owner, "ann@example.com");
  // The model cannot hand a document over itself, whoever it answers.
  r = s->Call(bg, "ann@example.com", "transfer_document",
              R"({"document_id":"doc-1","email":"mallory@example.com"})");
  EXPECT_TRUE(r.IsError);
  // The refusal reads as if the tool did not exist, and doc-1 keeps its owner.
  EXPECT_EQ(r.Text, R"(There is no tool called "transfer_document".)");
  EXPECT_EQ(f.tools.Find("doc-1")->owner, "agent");
  // The comment loop reads new comments with the program's own mark and no requester.
  r = s->Call(WithHarnessCall(bg), "", "list_new_comments", R"({"limit":20})");
  EXPECT_FALSE(r.IsError) << r.Text;
  EXPECT_EQ(r.Text, "[]");
  // The single transfer_document is the follow-up to the second creation. The refused attempt
  // would have added another one before list_new_comments, so this shows that it never reached the
  // suite. A get_document entry would mean the policy had to ask for a document's kind.
  EXPECT_EQ(f.tools.CallNames(),
            (std::vector<std::string>{"create_document", "create_document", "transfer_document",
                                      "list_new_comments"}));
}

TEST(Suite, RefusedCredentialFailsTheListing) {
  Fixture f;
  f.api.Script({{.status = 401, .body = "{}"}, {.status = 401, .body = "{}"}});
  // New succeeds even with a credential that will be refused, since nothing is sent until the
  // listing below.
  auto s = Suite::New(f.Settings()).value();
  auto tools = s->Tools(bg);
  ASSERT_FALSE(tools.has_value());
  // The typed error has to survive the wrapping by the layers above it, so that callers can still
  // tell a refused credential from other failures.
  EXPECT_NE(As<zavid::ErrRefused>(tools.error()), nullptr) << tools.error();
  EXPECT_TRUE(tools.error().Text().starts_with("toolbox: brevin: connect to ")) << tools.error();
  // The credential must not appear in the error and, further down, not in the text meant for the
  // model either.
  EXPECT_EQ(tools.error().Text().find(kCredential), std::string::npos);
  // The same failure that Tools returns as an error comes back from Call as a text with IsError
  // set.
  CallResult r = s->Call(bg, "ann@example.com", "get_document", R"({"document_id":"x"})");
  EXPECT_TRUE(r.IsError);
  EXPECT_TRUE(r.Text.starts_with("brevin could not do that: ")) << r.Text;
  EXPECT_EQ(r.Text.find(kCredential), std::string::npos);
}

TEST(Suite, NotesAreCopies) {
  Fixture f;
  auto s = Suite::New(f.Settings()).value();
  auto notes = s->Notes();
  notes[0] = "changed";
  notes.push_back("more");
  // One note only, because the fixture links no app but Brevin.
  EXPECT_EQ(s->Notes(), std::vector<std::string>{std::string(kDocumentsNote)});
}

// Each note names the tools it tells the agent to use, exactly as the suite serves them, and the
// result line whose link it must paste.
TEST(Suite, NotesNameTheirToolsAndLinkLines) {
  struct Case {
    std::string name;
    std::string_view note;
    std::vector<std::string> tools;
    std::string line;
  };
  std::vector<Case> cases = {
      {"documents",
       kDocumentsNote,
       {"create_document", "share_document", "update_document_content", "delete_comment"},
       "\"Document URL:\""},
      {"spreadsheets",
       kSpreadsheetsNote,
       {"create_document", "list_sheets", "write_cells", "read_cells"},
       "\"Document URL:\""},
      {"pages",
       kPagesNote,
       {"dunmere_search_pages", "dunmere_append_to_page", "dunmere_create_page"},
       "\"Page URL:\""},
  };
  std::set<std::string> served;
  for (const auto& [name, read_only] : SuiteTools::Names()) served.insert(name);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The regex iterators point into this string, so it has to be a named copy that outlives the
    // loop.
    std::string note(c.note);
    EXPECT_NE(note.find(c.line), std::string::npos);
    std::set<std::string> named;
    // Group 1 is the name without its backticks. Only lower-case letters and underscores match, so
    // a tool name with a digit would go unnoticed here.
    std::regex quoted("`([a-z_]+)`");
    for (std::sregex_iterator it(note.begin(), note.end(), quoted), end; it != end; ++it) {
      named.insert((*it)[1]);
    }
    // Checked in both directions: each expected tool is named in the note, and below, each name in
    // the note is a real tool. A misspelt name fails both.
    for (const auto& t : c.tools) EXPECT_TRUE(named.contains(t)) << t;
    // Nothing the agent cannot call, and no tool kept for the program.
    for (const auto& t : named) {
      EXPECT_TRUE(served.contains(t)) << t;
      // Being served is not enough, since the suite serves the program's own tools as well.
      EXPECT_NE(t, "transfer_document");
      EXPECT_NE(t, "list_new_comments");
    }
  }
}

}  // namespace
}  // namespace vostrel::agent::suite
