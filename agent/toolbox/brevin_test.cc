/*
 * Drives the document-suite policy through a real client against a fake gateway, and checks both
 * sides: which calls the suite received, in what order and with what arguments, and which lines
 * the model gets after the suite's answer. A Fixture wires the fake identity service, gateway and
 * suite to the client, and each case builds its own, so ids and learned kinds never carry over.
 * The table in Chains covers follow-up calls and links; the later tests look at exact arguments,
 * log records, tools kept from the model, share permissions and calls from several threads.
 */
#include "agent/toolbox/brevin.h"

#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "agent/garvel/garvel.h"
#include "agent/zavid/zavid.h"
#include "tests/agentfakes/agentfakes.h"

namespace vostrel::agent::toolbox {
namespace {

using agentfakes::SuiteTools;

// Carries no requester, so under this context a new document is only linked and a private page is
// not shared.
Context bg = Context::Background();
Context ann = brain::WithRequester(bg, "ann@example.com");

// Compared word for word with what the model reads, so a change of wording in the policy has to be
// made here too.
constexpr char kBelongs[] =
    "This document now belongs to ann@example.com, who can open it now; you are an editor on it. "
    "Do not share it with them.";
constexpr char kSharedPage[] =
    "This page is in your private section and has been shared with ann@example.com as an editor, "
    "so they can open it now.";

// The suite behind the fake gateway, and the "brevin" client in front of it.
struct Fixture {
  // Declaration order matters: each member is built from those above it, and destruction runs the
  // other way. The client goes first, while the token source it points to and the gateway it
  // closes its session with still exist.
  agentfakes::IdentityServer api;
  agentfakes::Gateway gateway;
  SuiteTools suite{gateway};
  zavid::Client ids = zavid::Client::New(api.URL(), Secret(std::vector<uint8_t>{'c'}), "garvel");
  std::unique_ptr<garvel::Session> session =
      garvel::Session::New(gateway.URL(), [this](const Context& ctx) { return ids.Token(ctx); });
  TokensOf<garvel::Session> tokens{*session};
  std::shared_ptr<log::RecordingSink> sink = std::make_shared<log::RecordingSink>();
  std::unique_ptr<Client> client;

  explicit Fixture(bool corlane = false, bool dunmere = false) {
    client = NewThroughGarvel({.Endpoint = garvel::MCPURL(gateway.URL()),
                               .Brevin = "https://brevin.test/",
                               .Corlane = corlane ? "https://corlane.test//" : "",
                               .Dunmere = dunmere ? "https://dunmere.test" : "",
                               .Log = log::Logger(sink),
                               .Tokens = &tokens});
  }
};

// What a result adds after the suite's own answer: from its first blank line on.
std::string Lines(const std::string& text) {
  // Works only while the suite's own answer holds no blank line. The leading "\n\n" stays in the
  // result, so expected values begin with it, and an answer with nothing added gives "".
  size_t at = text.find("\n\n");
  return at == std::string::npos ? "" : text.substr(at);
}

// Each case makes one counted call and compares the whole chain it sets off. An extra lookup, a
// missing hand-over or a changed order fails the case as surely as a wrong link does.
TEST(BrevinPolicy, Chains) {
  struct Case {
    std::string name;
    bool corlane = false, dunmere = false;
    // Most cases act for Ann; those that set bg show what is left out when nobody is known to have
    // asked.
    Context ctx = ann;
    std::function<void(Fixture&)> setup = nullptr;  // its calls are not counted
    std::string tool, args;
    std::vector<std::string> calls;  // what the suite received, in order
    std::string lines;               // what the model gets after the suite's answer
    bool is_error = false;
  };
  // Every case starts with a fresh suite, so the first document created is doc-1.
  const std::string doc_url = "\n\nDocument URL: https://brevin.test/d/doc-1";
  std::vector<Case> cases = {
      {.name = "create: handed over, linked",
       .tool = "create_document",
       .args = R"({"title":"Plan"})",
       .calls = {"create_document", "transfer_document"},
       .lines = doc_url + "\n" + kBelongs},
      {.name = "create: kind not in the answer is looked up first",
       .setup = [](Fixture& f) { f.suite.AnswerKinds(false); },
       .tool = "create_document",
       .args = R"({"title":"Plan"})",
       .calls = {"create_document", "get_document", "transfer_document"},
       .lines = doc_url + "\n" + kBelongs},
      {.name = "create a sheet: a spreadsheet link",
       .corlane = true,
       .setup = [](Fixture& f) { f.suite.AnswerKinds(false); },
       .tool = "create_document",
       .args = R"({"title":"Budget","kind":"sheet"})",
       .calls = {"create_document", "get_document", "transfer_document"},
       .lines = "\n\nDocument URL: https://corlane.test/s/doc-1\n" + std::string(kBelongs)},
      {.name = "create a sheet without the spreadsheet app: no lines at all",
       .tool = "create_document",
       .args = R"({"title":"Budget","kind":"sheet"})",
       .calls = {"create_document", "transfer_document"},
       .lines = ""},
      {.name = "create without a requester: only the link",
       .ctx = bg,
       .tool = "create_document",
       .args = R"({"title":"Plan"})",
       .calls = {"create_document"},
       .lines = doc_url},
      {.name = "a lookup that names no kind is not repeated",
       .setup =
           [](Fixture& f) {
             // With the kind missing from the create answer, the policy has to ask get_document
             // for it. The scripted answer on the next statement names no kind either, and the
             // expected calls hold a single get_document: the policy settles for a documents link
             // instead of asking again.
             f.suite.AnswerKinds(false);
             f.suite.Script("get_document",
                            {mcp::CallResult::Text(R"({"id":"doc-1","title":"Plan"})")});
           },
       .tool = "create_document",
       .args = R"({"title":"Plan"})",
       .calls = {"create_document", "get_document", "transfer_document"},
       .lines = doc_url + "\n" + kBelongs},
      {.name = "a failed lookup links a text document",
       .corlane = true,
       .setup =
           [](Fixture& f) {
             // The model asked for a sheet and the spreadsheet app is configured, yet the link
             // expected is a documents one. The kind in the model's arguments is not used in place
             // of the failed lookup, and the hand-over still goes ahead.
             f.suite.AnswerKinds(false);
             f.suite.Script("get_document", {mcp::CallResult::Text("unavailable", true)});
           },
       .tool = "create_document",
       .args = R"({"title":"Budget","kind":"sheet"})",
       .calls = {"create_document", "get_document", "transfer_document"},
       .lines = doc_url + "\n" + kBelongs},
      {.name = "a refused hand-over: only the link",
       .setup =
           [](Fixture& f) {
             // The document exists even though its transfer failed, so the result is still a
             // success. It must not claim that Ann owns the document, which is why the link stands
             // alone.
             f.suite.Script("transfer_document", {mcp::CallResult::Text("not allowed", true)});
           },
       .tool = "create_document",
       .args = R"({"title":"Plan"})",
       .calls = {"create_document", "transfer_document"},
       .lines = doc_url},
      {.name = "an error comes back as the suite gave it",
       .setup =
           [](Fixture& f) {
             // Nothing was created, so there is no id to look up, hand over or link: the chain has
             // to stop after the first call.
             f.suite.Script("create_document", {mcp::CallResult::Text("quota exceeded", true)});
           },
       .tool = "create_document",
       .args = R"({"title":"Plan"})",
       .calls = {"create_document"},
       .lines = "",
       .is_error = true},
      {.name = "a share link: the open link first",
       .setup = [](Fixture& f) { f.suite.Add({.id = "d7", .kind = "document"}); },
       .tool = "get_share_link",
       .args = R"({"document_id":"d7"})",
       .calls = {"get_share_link", "get_document"},
       .lines = "\n\nAnyone-with-the-link URL: https://brevin.test/shared/tok-d7\n"
                "Document URL: https://brevin.test/d/d7"},
      {.name = "a page is not linked as a document",
       .setup = [](Fixture& f) { f.suite.Add({.id = "p1", .kind = "page"}); },
       .tool = "get_document",
       .args = R"({"document_id":"p1"})",
       .calls = {"get_document"},
       .lines = ""},
      {.name = "a wrapped document is read from inside",
       .corlane = true,
       .setup =
           [](Fixture& f) {
             // The id and kind sit one level down, under "document". The /s/ link on the
             // spreadsheet app proves that both were read from there.
             f.suite.Script("get_document",
                            {mcp::CallResult::Text(R"({"document":{"id":"d9","kind":"sheet"}})")});
           },
       .tool = "get_document",
       .args = R"({"document_id":"d9"})",
       .calls = {"get_document"},
       .lines = "\n\nDocument URL: https://corlane.test/s/d9"},
      {.name = "a listing teaches the kinds of its documents",
       .corlane = true,
       .setup =
           [](Fixture& f) {
             // Two kinds in one listing show that each id keeps its own. The list_documents call
             // belongs to the setup and is not counted, and the counted call then needs no
             // get_document to know that s1 is a sheet.
             f.suite.Add({.id = "s1", .kind = "sheet"});
             f.suite.Add({.id = "d2", .kind = "document"});
             (void)f.client->Call(ann, "list_documents", "{}");
           },
       .tool = "get_share_link",
       .args = R"({"document_id":"s1"})",
       .calls = {"get_share_link"},
       .lines = "\n\nAnyone-with-the-link URL: https://corlane.test/shared/tok-s1\n"
                "Document URL: https://corlane.test/s/s1"},
      {.name = "a page names the kind of the document it lives in",
       .corlane = true,
       .setup =
           [](Fixture& f) {
             // The suite itself holds s4 as a plain document, while the scripted listing calls it
             // a sheet. A spreadsheet link can therefore only come from the listing.
             f.suite.Add({.id = "s4", .kind = "document"});
             // The entry has both "id":"x" and "document_id":"s4". The kind has to be kept under
             // s4, the document, and not under x, the page; otherwise the later call for s4 would
             // need a lookup.
             f.suite.Script(
                 "list_documents",
                 {mcp::CallResult::Text(
                     R"([{"page_id":"x","document_id":"s4","id":"x","kind":"sheet"}])")});
             (void)f.client->Call(ann, "list_documents", "{}");
           },
       .tool = "get_share_link",
       .args = R"({"document_id":"s4"})",
       .calls = {"get_share_link"},
       .lines = "\n\nAnyone-with-the-link URL: https://corlane.test/shared/tok-s4\n"
                "Document URL: https://corlane.test/s/s4"},
      {.name = "a private page is shared with whoever asked",
       .dunmere = true,
       .tool = "dunmere_create_page",
       .args = R"({"title":"Notes","section":"private"})",
       .calls = {"dunmere_create_page", "dunmere_share_page"},
       .lines = "\n\nPage URL: https://dunmere.test/p/page-1\n\n" + std::string(kSharedPage)},
      {.name = "a page in the shared section is only linked",
       .dunmere = true,
       .tool = "dunmere_create_page",
       .args = R"({"title":"Notes","section":"shared"})",
       .calls = {"dunmere_create_page"},
       .lines = "\n\nPage URL: https://dunmere.test/p/page-1"},
      {.name = "a private page without a requester is only linked",
       .dunmere = true,
       .ctx = bg,
       .tool = "dunmere_create_page",
       .args = R"({"title":"Notes","section":"private"})",
       .calls = {"dunmere_create_page"},
       .lines = "\n\nPage URL: https://dunmere.test/p/page-1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f(c.corlane, c.dunmere);
    if (c.setup) c.setup(f);
    // Setup may already have made calls, such as a listing, so the count is taken after it and
    // just before the call under test.
    size_t before = f.suite.Calls().size();
    ToolResult r = f.client->Call(c.ctx, c.tool, c.args);
    EXPECT_EQ(r.IsError, c.is_error) << r.Text;
    EXPECT_EQ(Lines(r.Text), c.lines) << r.Text;
    auto names = f.suite.CallNames();
    // Skips the calls made by setup. With one listing in setup, before is 1 and the comparison
    // starts at the second name.
    EXPECT_EQ(std::vector<std::string>(names.begin() + static_cast<ptrdiff_t>(before), names.end()),
              c.calls);
  }
}

// Checks the arguments of the follow-up calls, which Chains leaves out, and that their effect
// reaches the suite's own records and the log.
TEST(BrevinPolicy, FollowUpsActForTheRequester) {
  Fixture f(false, true);
  // Forces the lookup, which makes five calls in all: create, get and transfer for the document,
  // then create and share for the page.
  f.suite.AnswerKinds(false);
  ASSERT_FALSE(f.client->Call(ann, "create_document", R"({"title":"Plan"})").IsError);
  ASSERT_FALSE(
      f.client->Call(ann, "dunmere_create_page", R"({"title":"N","section":"private"})").IsError);
  auto calls = f.suite.Calls();
  // Has to stop the test on a mismatch, since the lines below index into calls.
  ASSERT_EQ(calls.size(), 5u);
  // The lookup only needs the kind, so it asks for the document without its content.
  EXPECT_EQ(calls[1].args, R"({"document_id":"doc-1","include_content":false})");
  EXPECT_EQ(calls[2].args, R"({"document_id":"doc-1","email":"ann@example.com"})");
  // The page is page-2 although it is the first page: the fake numbers documents and pages from
  // one counter, and doc-1 took the first number.
  EXPECT_EQ(calls[4].args,
            R"({"email":"ann@example.com","page_id":"page-2","permission":"editor"})");
  EXPECT_EQ(f.suite.Find("doc-1")->owner, "ann@example.com");
  EXPECT_EQ(f.suite.FindPage("page-2")->shares["ann@example.com"], "editor");
  auto handed = f.sink->Matching("handed the document to whoever asked for it");
  ASSERT_EQ(handed.size(), 1u);
  EXPECT_EQ(handed[0].Get("owner"), "ann@example.com");
  EXPECT_EQ(handed[0].Get("requester"), "ann@example.com");
  auto shared = f.sink->Matching("shared a private page with whoever asked for it");
  ASSERT_EQ(shared.size(), 1u);
  EXPECT_EQ(shared[0].Get("requester"), "ann@example.com");
  // A later result for the page still says it was shared.
  ToolResult again = f.client->Call(ann, "dunmere_get_page", R"({"page_id":"page-2"})");
  EXPECT_EQ(Lines(again.Text),
            "\n\nPage URL: https://dunmere.test/p/page-2\n\n" + std::string(kSharedPage));
}

// Covers both ways a model could reach these tools, by calling their names and by finding them in
// the offered list, and then shows that a marked call still gets through.
TEST(BrevinPolicy, TheModelCannotCallHarnessOnlyTools) {
  Fixture f;
  // The document exists, so the refusals below cannot be put down to an unknown id.
  f.suite.Add({.id = "d1", .kind = "document"});
  for (std::string tool : {"transfer_document", "list_new_comments"}) {
    SCOPED_TRACE(tool);
    ToolResult r =
        f.client->Call(ann, tool, R"({"document_id":"d1","email":"mallory@example.com"})");
    EXPECT_TRUE(r.IsError);
    // The same words Client::Call uses for a name that does not exist, so the answer does not tell
    // the model that the tool is there.
    EXPECT_EQ(r.Text, "There is no tool called \"" + tool + "\".");
  }
  // The refusal has to come before anything is sent. An error from the suite would look alike in
  // the result but would leave a call here.
  EXPECT_TRUE(f.suite.Calls().empty());
  EXPECT_EQ(f.suite.Find("d1")->owner, "agent");
  // Nor are they offered.
  auto tools = f.client->Tools(bg);
  ASSERT_TRUE(tools.has_value()) << tools.error();
  // Counted with neither the spreadsheet nor the pages app configured, so their tools are not
  // among the 14. A tool added to the policy's list and served by the fake changes this number.
  EXPECT_EQ(tools->size(), 14u);
  for (const auto& t : *tools) {
    EXPECT_NE(t.Name, "transfer_document");
    EXPECT_NE(t.Name, "list_new_comments");
  }
  // The comment loop's own call goes through.
  ToolResult r = f.client->Call(WithHarnessCall(bg), "list_new_comments", R"({"limit":10})");
  // The mark alone opens the tool: the context has no requester, and none is needed because this
  // client is open to anybody.
  EXPECT_FALSE(r.IsError) << r.Text;
  EXPECT_EQ(f.suite.CallNames(), std::vector<std::string>{"list_new_comments"});
}

TEST(BrevinPolicy, ShareKeepsTheAskedPermission) {
  struct Case {
    std::string args;
    std::string sent;  // what the suite received
  };
  // The viewer, commenter and explicit editor cases go out unchanged. A missing, empty or null
  // permission is filled in as "editor". The last case is an array, which has no permission field
  // to fill, and is passed on as it came.
  std::vector<Case> cases = {
      {R"({"document_id":"d1","email":"bo@example.com","permission":"viewer"})",
       R"({"document_id":"d1","email":"bo@example.com","permission":"viewer"})"},
      {R"({"document_id":"d1","email":"bo@example.com","permission":"commenter"})",
       R"({"document_id":"d1","email":"bo@example.com","permission":"commenter"})"},
      {R"({"document_id":"d1","email":"bo@example.com"})",
       R"({"document_id":"d1","email":"bo@example.com","permission":"editor"})"},
      {R"({"document_id":"d1","email":"bo@example.com","permission":""})",
       R"({"document_id":"d1","email":"bo@example.com","permission":"editor"})"},
      {R"({"document_id":"d1","email":"bo@example.com","permission":null})",
       R"({"document_id":"d1","email":"bo@example.com","permission":"editor"})"},
      {R"({"document_id":"d1","email":"bo@example.com","permission":"editor"})",
       R"({"document_id":"d1","email":"bo@example.com","permission":"editor"})"},
      {R"(["d1"])", R"(["d1"])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    Fixture f;
    f.suite.Add({.id = "d1", .kind = "document"});
    (void)f.client->Call(ann, "share_document", c.args);
    auto calls = f.suite.Calls();
    // Guards calls[0] below. Only the first call is compared, so anything the policy might send
    // afterwards does not matter here.
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls[0].tool, "share_document");
    EXPECT_EQ(calls[0].args, c.sent);
    // Filling in the default must not be reported as an override. Client::Call logs that message
    // whenever BeforeCall gives a reason, so the policy has to leave the reason empty in these
    // cases.
    EXPECT_TRUE(f.sink->Matching("overrode a tool argument").empty());
  }
  // A viewer share stays a viewer share, and the share is logged with whoever asked for it.
  Fixture f;
  f.suite.Add({.id = "d1", .kind = "document"});
  ToolResult r =
      f.client->Call(ann, "share_document",
                     R"({"document_id":"d1","email":"bo@example.com","permission":"viewer"})");
  ASSERT_FALSE(r.IsError) << r.Text;
  EXPECT_EQ(f.suite.Find("d1")->shares["bo@example.com"], "viewer");
  auto logged = f.sink->Matching("shared a document");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].Get("document_id"), "d1");
  EXPECT_EQ(logged[0].Get("requester"), "ann@example.com");
}

// Calls run in parallel, each one learning kinds and recording hand-overs.
TEST(BrevinPolicy, ParallelCreations) {
  // One client serves all threads, and none of them has connected yet, so the first connection is
  // contended as well as the policy's own records.
  Fixture f;
  // Makes every creation look its kind up too, so lookups and hand-overs overlap between the
  // threads.
  f.suite.AnswerKinds(false);
  constexpr int kCalls = 6;
  std::vector<std::string> lines(kCalls);
  std::vector<std::thread> threads;
  for (int i = 0; i < kCalls; ++i) {
    // The index is captured by value because the loop goes on changing it. Each thread writes only
    // its own element of lines, which was sized beforehand, so no lock is needed.
    threads.emplace_back([&, i] {
      lines[i] = Lines(f.client->Call(ann, "create_document", R"({"title":"T"})").Text);
    });
  }
  for (auto& t : threads) t.join();
  // Only the ending is compared, since which thread gets which document id depends on timing.
  for (const auto& l : lines) EXPECT_TRUE(l.ends_with(kBelongs)) << l;
  for (int i = 1; i <= kCalls; ++i) {
    // The ids are known as a set, doc-1 to doc-6, even though their order among the threads is
    // not. Each of them must have changed hands.
    EXPECT_EQ(f.suite.Find("doc-" + std::to_string(i))->owner, "ann@example.com");
  }
}

}  // namespace
}  // namespace vostrel::agent::toolbox
