/*
 * Exercises the chat tool server over real HTTP: a request passes the guard, the library's
 * streamable handler picks the server registered for its bearer token, and the tools answer from a
 * hub backed by a test chat server. ToolsTest owns that chain: Connect registers a server under a
 * token and returns a connected client, Call runs one tool, and Add feeds a message straight into
 * the hub. Tests and request handling share the server map, so mu_ guards it. ScopedReadsTest adds
 * a guest's workspace for the narrowed view. Waits and expiries run on clock_, which tests advance
 * by hand.
 */
#include "bridge/internal/mcpserver/mcpserver.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <thread>

#include "base/http/http.h"
#include "base/json.h"
#include "base/testing/matchers.h"
#include "bridge/internal/hub/testing/chat.h"
#include "mcp/client.h"
#include "mcp/handler.h"
#include "tests/chatserver/server.h"

namespace vostrel::bridge::mcpserver {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using testkit::IsOk;

// Posts a bare JSON-RPC ping with exactly the given headers, without the MCP client, so a test can
// send an Origin or a malformed Authorization. A transport failure is recorded as a test failure
// and yields a default response, so the caller's loop carries on.
http::Response Raw(const std::string& url, http::HeaderList headers) {
  const std::string body = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
  // The span only borrows the string's bytes, so body has to stay alive until Perform returns.
  std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(body.data()), body.size());
  // The wide success range makes a 401 or 403 come back as a response whose status and body can be
  // checked, not as an error.
  http::Request req{
      .method = "POST", .url = url, .headers = std::move(headers), .success_max = 599};
  req.body = bytes;
  auto r = http::Perform(Context::Background(), req);
  EXPECT_TRUE(r.has_value());
  return r.value_or(http::Response{});
}

TEST(Guard, RefusesBrowsersAndUnknownTokens) {
  // Atomic because the handler runs on the server's side while the test thread reads the count.
  std::atomic<int> inner{0};
  httpserver::Handler handler =
      Guard([](const std::string& token) { return token == "tok-1"; },
            [&](const Context&, const httpserver::Request&, httpserver::ResponseWriter& w) {
              ++inner;
              w.Reply({.status = 200, .body = "inner"});
            });
  auto http = httpserver::Server::Start({}, handler).value();
  const std::string url = http->URL() + "/agent/mcp";
  struct Case {
    std::string name;
    http::HeaderList headers;
    int status;
    bool ran;
  };
  // The Origin check comes before the token check, so a valid token does not help a browser, and
  // the literal "null" counts as an origin. The "Bearer " prefix is matched with its exact case;
  // without it the whole header value is the token. So "tok-1" alone is accepted, while "bearer
  // tok-1" is looked up as that entire string and refused.
  const std::vector<Case> cases = {
      {"origin with a valid token",
       {{"Origin", "https://evil.example"}, {"Authorization", "Bearer tok-1"}},
       403,
       false},
      {"origin null", {{"Origin", "null"}, {"Authorization", "Bearer tok-1"}}, 403, false},
      {"empty origin counts as none",
       {{"Origin", ""}, {"Authorization", "Bearer tok-1"}},
       200,
       true},
      {"bearer with blanks around the token", {{"Authorization", "Bearer   tok-1  "}}, 200, true},
      {"the token alone", {{"Authorization", "tok-1"}}, 200, true},
      {"lower-case scheme is taken whole", {{"Authorization", "bearer tok-1"}}, 401, false},
      {"another token", {{"Authorization", "Bearer tok-2"}}, 401, false},
      {"no header", {}, 401, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The counter runs on across the cases, so the difference tells whether this request reached
    // the inner handler: 1 if it did, 0 if the guard stopped it.
    const int before = inner.load();
    http::Response r = Raw(url, c.headers);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(inner.load() - before, c.ran ? 1 : 0);
    // The body is kBrowserRefusal plus a newline that the constant itself does not have.
    if (c.status == 403) {
      EXPECT_EQ(r.body, "this endpoint does not serve browsers\n");
      EXPECT_EQ(r.Header("content-type"), "text/plain; charset=utf-8");
      EXPECT_EQ(r.Header("x-content-type-options"), "nosniff");
    }
    // A 401 carries the help text instead of a WWW-Authenticate challenge, which would point
    // clients to an authentication flow this server does not have. The body must also not echo the
    // token that was sent, hence the check for "tok-".
    if (c.status == 401) {
      EXPECT_EQ(r.body, kUnauthorizedHelp);
      EXPECT_EQ(r.Header("content-type"), "text/plain; charset=utf-8");
      EXPECT_EQ(r.Header("www-authenticate"), "");
      EXPECT_THAT(r.body, ::testing::Not(HasSubstr("tok-")));
    }
  }
  http->Close();
}

TEST(Guard, HelpTextShowsAPlaceholderOnly) {
  // Four paragraphs, the command indented 4 and then 6, continuation backslashes, no digits of a
  // real port.
  const std::string help(kUnauthorizedHelp);
  EXPECT_THAT(help, HasSubstr("\n\n    claude mcp add --transport http --scope user vostrel \\\n"
                              "      http://127.0.0.1:<port>/agent/mcp \\\n"
                              "      --header \"Authorization: Bearer <token>\"\n\n"));
  EXPECT_EQ(help.back(), '\n');
  EXPECT_THAT(help, StartsWith("This server authenticates with a static bearer token, not OAuth."));
}

TEST(DurationText, AsTheToolsPrintIt) {
  // Once a larger unit appears, the smaller ones are printed even when zero: 3600 s gives
  // "1h0m0s". 3725 s is 3600 + 2 * 60 + 5, so "1h2m5s". Fractions stay on the seconds.
  const std::pair<Duration, std::string> cases[] = {
      {Duration::zero(), "0s"},     {Seconds(45), "45s"},      {Seconds(60), "1m0s"},
      {Seconds(600), "10m0s"},      {Seconds(3600), "1h0m0s"}, {Seconds(3725), "1h2m5s"},
      {Milliseconds(1500), "1.5s"},
  };
  for (const auto& [d, want] : cases) EXPECT_EQ(DurationText(d), want);
}

// A co-worker hub on a real store and the test chat server, served through the MCP library's
// streamable handler behind the guard, one server per token.
class ToolsTest : public hub::testing::ChatTest {
 protected:
  // Seeds three channels that the co-worker shares with Alice, then starts the endpoint. The
  // number passed to SeedChannel is the channel's kind: the listing test finds 2 as "private" and
  // 3 as "dm". The direct message has an empty name, which several tools treat specially.
  void SetUp() override {
    ChatTest::SetUp();
    general_ = server_->SeedChannel(acme_, 1, "general", {self_, alice_});
    quiet_ = server_->SeedChannel(acme_, 2, "quiet", {self_, alice_});
    dm_ = server_->SeedChannel(acme_, 3, "", {self_, alice_});
    // Maps a token to its server at request time, so Connect can add servers after the endpoint
    // has started. The handler must be built before http_, which wraps it.
    handler_ = std::make_unique<mcp::StreamableHandler>(mcp::HandlerConfig{
        .server_for = [this](const std::string& token) -> std::shared_ptr<mcp::Server> {
          std::lock_guard lock(mu_);
          auto it = servers_.find(token);
          return it == servers_.end() ? nullptr : it->second;
        },
        .json_response = true});
    // The guard consults the same map as server_for, so a token nobody registered ends in a 401
    // before the MCP handler sees the request.
    http_ = httpserver::Server::Start({}, Guard(
                                              [this](const std::string& token) {
                                                std::lock_guard lock(mu_);
                                                return servers_.count(token) > 0;
                                              },
                                              handler_->AsHandler()))
                .value();
  }
  // Stops serving while the handler, the server map and the hub still exist, since a request in
  // progress may use them.
  void TearDown() override { http_->Close(); }

  // A connected client of a server built with these options.
  std::unique_ptr<mcp::Client> Connect(const std::string& token, Options opts) {
    // Overwrites whatever the caller set, so tests pass options without a hub.
    opts.Hub = hub_.get();
    {
      // The lock covers the registration alone. Holding it during Connect below would deadlock,
      // because the guard needs mu_ to let the client's first request through.
      std::lock_guard lock(mu_);
      // Has to happen before the client connects, or the guard would answer 401. Reusing a token
      // replaces its server, so tests with several clients give each its own token.
      servers_[token] = NewServer(opts);
    }
    // The header callback keeps its own share of the token, so it can still add the header after
    // this function has returned.
    auto t = std::make_shared<std::string>(token);
    auto client =
        mcp::Client::New({.url = http_->URL() + "/agent/mcp",
                          .headers = [t](const Context&, http::HeaderList& h) -> Result<> {
                            h.push_back({"Authorization", "Bearer " + *t});
                            return Ok();
                          }});
    EXPECT_THAT(client->Connect(ctx_), IsOk());
    return client;
  }

  // The text of a call that must succeed at the protocol level.
  mcp::CallResult Call(mcp::Client& c, std::string_view tool, std::string_view args) {
    // A tool's refusal arrives as a successful call with is_error set; a failed r means the
    // protocol exchange itself broke. In that case the failure is recorded and an empty result
    // returned.
    auto r = c.CallTool(ctx_, tool, args);
    EXPECT_THAT(r, IsOk());
    return r.value_or(mcp::CallResult{});
  }

  // Delivers a message from Alice as if it had just arrived. The index i fixes both time and
  // identity: message i is sent i seconds after 2023-11-14T22:13:20Z, and its server id holds i in
  // two bytes, so values from 0 to 65535 give distinct ids.
  void Add(const std::string& channel, const std::string& text, int i) {
    payload::Content c;
    c.Text = text;
    messaging::Message m{.ChannelID = Uuid::Parse(channel).value(),
                         .From = {.UserID = alice_, .DeviceID = 1},
                         .Body = payload::Encode(c).value(),
                         .SentAt = FromUnixMillis(1'700'000'000'000 + i * 1000),
                         .ServerMsgID = Bytes{uint8_t(i >> 8), uint8_t(i), 7}};
    ASSERT_THAT(hub_->OnMessage(ctx_, m), IsOk());
  }

  // Text that is not JSON becomes a JSON string quoting it, so a failed comparison prints what the
  // tool really said.
  static json::Json Parse(const mcp::CallResult& r) {
    auto j = json::Parse(r.JoinedText());
    return j ? *j : json::Json("<not JSON: " + r.JoinedText() + ">");
  }

  // Responding leaves out wait_for_messages and send_message, so tests of those two connect with
  // default options instead.
  Options coworker_{.CoWorker = true, .Responding = true};
  std::string general_, quiet_, dm_;
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<mcp::Server>> servers_;  // guarded by mu_
  std::unique_ptr<mcp::StreamableHandler> handler_;
  std::unique_ptr<httpserver::Server> http_;
};

TEST_F(ToolsTest, ToolListsAndInstructions) {
  // Names are compared as a sequence below, so the registration order is part of what is checked.
  const std::vector<std::string> five = {"whoami", "list_channels", "list_members", "read_channel",
                                         "search_messages"};
  struct Case {
    std::string name;
    bool responding, read_only;
    std::vector<std::string> extra;
  };
  // Responding removes both extra tools, whereas ReadOnly removes send_message alone. That is why
  // a read-only server that is not responding still offers wait_for_messages.
  const Case cases[] = {
      {"responding", true, false, {}},
      {"responding and read-only", true, true, {}},
      {"read-only", false, true, {"wait_for_messages"}},
      {"neither", false, false, {"wait_for_messages", "send_message"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = Connect(c.name, {.ReadOnly = c.read_only, .Responding = c.responding});
    auto tools = client->ListTools(ctx_);
    ASSERT_THAT(tools, IsOk());
    std::vector<std::string> names;
    for (const auto& t : *tools) {
      names.push_back(t.name);
      EXPECT_TRUE(t.annotations.present);
      // Every tool but send_message carries the read-only hint; there the hint must be absent, not
      // merely false.
      EXPECT_EQ(t.annotations.read_only_hint.has_value(), t.name != "send_message");
    }
    std::vector<std::string> want = five;
    want.insert(want.end(), c.extra.begin(), c.extra.end());
    EXPECT_EQ(names, want);
  }
  auto built_in = Connect("built-in", coworker_);
  EXPECT_EQ(built_in->Instructions(), BuiltInInstructions(true));
  EXPECT_THAT(built_in->Instructions(), HasSubstr("AI co-worker with its own account"));
  EXPECT_THAT(built_in->Instructions(), HasSubstr(".\n\nCall list_channels first"));
  EXPECT_EQ(built_in->ServerInfo().name, "vostrel");
  EXPECT_EQ(built_in->ServerInfo().version, "0.1.0");
  auto device = Connect("device", {});
  EXPECT_THAT(device->Instructions(), StartsWith("You read and write the messages of this Vostrel "
                                                 "workspace through a server that runs on"));
  // Given instructions are passed on untouched, leading blanks and final newline included; just
  // the empty string selects the built-in text.
  auto given = Connect("given", {.Instructions = "  exactly this\n"});
  EXPECT_EQ(given->Instructions(), "  exactly this\n");
}

TEST_F(ToolsTest, InputCheckRunsBeforeTheHandler) {
  auto client = Connect("tok", coworker_);
  // Drops the requests recorded so far, so the emptiness check after the loop speaks for these
  // calls alone.
  server_->ClearRequests();
  struct Case {
    std::string tool, args;
  };
  // One case for each way to break a schema: an argument the tool does not take, a missing
  // required one, a number given as a string, and a surplus key beside a valid one.
  const Case cases[] = {
      {"whoami", R"({"x":1})"},
      {"read_channel", R"({})"},
      {"read_channel", R"({"channel_id":"c","limit":"5"})"},
      {"list_members", R"({"workspace_id":"w","extra":true})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool + " " + c.args);
    auto r = Call(*client, c.tool, c.args);
    EXPECT_TRUE(r.is_error);
    EXPECT_THAT(r.JoinedText(), StartsWith("validating \"arguments\": "));
  }
  // No handler ran: the hub asked the chat server nothing.
  EXPECT_TRUE(server_->Requests().empty());

  // Needs a server that is not responding, because coworker_ has no wait_for_messages to call. A
  // negative since is already refused by the input check.
  auto waiting = Connect("waiting", {});
  auto r = Call(*waiting, "wait_for_messages", R"({"since":-1})");
  EXPECT_TRUE(r.is_error);
  EXPECT_THAT(r.JoinedText(), StartsWith("validating \"arguments\": "));
}

TEST_F(ToolsTest, WhoamiAndListings) {
  auto client = Connect("tok", coworker_);
  // Compares the whole text, which pins the two-space indentation and the order of the keys as
  // well as the values.
  EXPECT_EQ(Call(*client, "whoami", "").JoinedText(),
            "{\n  \"co_worker\": true,\n  \"email\": \"helper@example.com\",\n  \"note\": \"" +
                std::string(kCoWorkerNote) + "\",\n  \"user_id\": \"" + self_ + "\"\n}");

  struct Case {
    std::string args;
    std::vector<std::string> ids;  // empty with want_null false: "[]"
    bool want_null = false;
  };
  // The kind filter is trimmed and compared without regard to case, so "  DM " finds the direct
  // message. A kind made of blanks counts as no filter, and an unmatched one gives an empty list,
  // not an error.
  const Case cases[] = {
      {R"({"kind":"  DM "})", {dm_}},
      {R"({"kind":"private"})", {quiet_}},
      {R"({"kind":"voice"})", {}},
      {R"({"kind":"   "})", {general_, quiet_, dm_}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    auto r = Call(*client, "list_channels", c.args);
    ASSERT_FALSE(r.is_error) << r.JoinedText();
    json::Json j = Parse(r);
    ASSERT_TRUE(j.is_array()) << r.JoinedText();
    std::set<std::string> got, want(c.ids.begin(), c.ids.end());
    for (const auto& ch : j) got.insert(ch["id"].get<std::string>());
    EXPECT_EQ(got, want);
  }
  EXPECT_EQ(Call(*client, "list_channels", R"({"kind":"voice"})").JoinedText(), "[]");
  // The direct message has no name, so the key is left out; keys keep the record's order.
  auto all = Call(*client, "list_channels", "").JoinedText();
  EXPECT_THAT(all, HasSubstr("\"id\": \"" + dm_ +
                             "\",\n    \"kind\": \"dm\",\n"
                             "    \"member_count\": 2,\n    \"workspace_id\": \"" +
                             acme_ + "\",\n    \"workspace\": \"Acme\"\n"));

  auto members = Call(*client, "list_members", R"({"workspace_id":")" + acme_ + R"("})");
  ASSERT_FALSE(members.is_error) << members.JoinedText();
  EXPECT_THAT(members.JoinedText(), HasSubstr("\"email\": \"alice@example.com\",\n"
                                              "    \"display_name\": \"Alice\",\n"
                                              "    \"role\": 1"));
  // This id is a string and so passes the input check; the refusal comes from the hub, as its
  // prefix shows.
  auto bad = Call(*client, "list_members", R"({"workspace_id":"../x"})");
  EXPECT_TRUE(bad.is_error);
  EXPECT_THAT(bad.JoinedText(), StartsWith("hub: list members: "));
}

TEST_F(ToolsTest, ReadChannelLimitsBoundsAndEmptyChannel) {
  // Sixty messages, m0 to m59, are more than both the default limit of 50 and the cap of 55 used
  // below, so each limit visibly cuts the result.
  for (int i = 0; i < 60; ++i) Add(general_, "m" + std::to_string(i), i);
  auto client = Connect("tok", coworker_);
  auto small = Connect("small", {.MaxMessages = 55, .CoWorker = true, .Responding = true});
  const std::string ch = R"("channel_id":")" + general_ + R"(")";
  struct Case {
    std::string name;
    mcp::Client* client;
    std::string args;
    size_t count;
    std::string error = "";
  };
  // An omitted, zero or negative limit means 50, and a larger one is cut to MaxMessages: 1000
  // becomes 55. Message i is sent at 22:13:20 plus i seconds, so a bound of 22:13:30.5 lets m0 to
  // m10 through, which is 11. A before of blanks alone counts as omitted, but a blank in front of
  // a timestamp is an error. The timestamp is checked before the channel is looked up, so a bad
  // one wins over an unknown channel.
  const std::vector<Case> cases = {
      {"limit omitted", client.get(), "{" + ch + "}", 50},
      {"limit 0", client.get(), "{" + ch + R"(,"limit":0})", 50},
      {"limit negative", client.get(), "{" + ch + R"(,"limit":-4})", 50},
      {"limit 3", client.get(), "{" + ch + R"(,"limit":3})", 3},
      {"limit over the cap", small.get(), "{" + ch + R"(,"limit":1000})", 55},
      {"before only blanks", client.get(), "{" + ch + R"(,"before":"   "})", 50},
      {"before with a fraction", client.get(), "{" + ch + R"(,"before":"2023-11-14T22:13:30.5Z"})",
       11},
      {"before with a leading blank", client.get(),
       "{" + ch + R"(,"before":" 2023-11-14T22:13:30Z"})", 0,
       "mcpserver: 'before' must be an RFC3339 timestamp: "},
      {"date without a time", client.get(), "{" + ch + R"(,"before":"2023-11-14"})", 0,
       "mcpserver: 'before' must be an RFC3339 timestamp: "},
      {"bad before on an unknown channel", client.get(),
       R"({"channel_id":"11111111-2222-4333-8444-555555555555","before":"x"})", 0,
       "mcpserver: 'before' must be an RFC3339 timestamp: "},
      {"unknown channel", client.get(), R"({"channel_id":"11111111-2222-4333-8444-555555555555"})",
       0, "hub: no channel "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Call(*c.client, "read_channel", c.args);
    if (!c.error.empty()) {
      EXPECT_TRUE(r.is_error);
      EXPECT_THAT(r.JoinedText(), StartsWith(c.error));
      continue;
    }
    ASSERT_FALSE(r.is_error) << r.JoinedText();
    json::Json j = Parse(r);
    EXPECT_EQ(j["messages"].size(), c.count);
    // Messages come oldest first and a limit keeps the newest, so the last entry is m59 whatever
    // the limit, or m10 under the time bound.
    EXPECT_EQ(j["messages"].back()["text"], c.name.starts_with("before with") ? "m10" : "m59");
    EXPECT_EQ(j["note"], kDataNote);
  }
  // A channel without messages answers with a plain sentence rather than JSON, and this is not an
  // error.
  auto empty = Call(*client, "read_channel", R"({"channel_id":")" + quiet_ + R"("})");
  EXPECT_FALSE(empty.is_error);
  EXPECT_EQ(empty.JoinedText(), kEmptyChannel);
}

TEST_F(ToolsTest, SearchMessages) {
  Add(general_, "Deploy at noon", 1);
  Add(dm_, "no deploy today", 2);
  auto client = Connect("tok", coworker_);
  struct Case {
    std::string name, args;
    int count;  // -1: "messages" is null
    std::string error = "";
  };
  // Matching ignores case, so "DEPLOY" finds both messages. Unlike read_channel, a search in an
  // unknown channel is no error but finds nothing; a blank query is refused.
  const Case cases[] = {
      {"across channels", R"({"query":"DEPLOY"})", 2},
      {"limit 1", R"({"query":"deploy","limit":1})", 1},
      {"one channel", R"({"query":"deploy","channel_id":")" + dm_ + R"("})", 1},
      {"unknown channel", R"({"query":"deploy","channel_id":"nope"})", -1},
      {"no match", R"({"query":"zebra"})", -1},
      {"blank query", R"({"query":"  "})", 0, "hub: search needs something to look for"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Call(*client, "search_messages", c.args);
    if (!c.error.empty()) {
      EXPECT_TRUE(r.is_error);
      EXPECT_EQ(r.JoinedText(), c.error);
      continue;
    }
    ASSERT_FALSE(r.is_error) << r.JoinedText();
    json::Json j = Parse(r);
    if (c.count < 0) {
      // A search without matches gives null, while list_channels gives "[]" for an empty result; a
      // client has to handle both.
      EXPECT_THAT(r.JoinedText(), HasSubstr("\"messages\": null"));
    } else {
      EXPECT_EQ(j["messages"].size(), static_cast<size_t>(c.count));
    }
    EXPECT_EQ(j["note"], kDataNote);
  }
}

// A conversation with a guest reads only the guest's own channels; the owners' conversation
// reads everything the co-worker is in.
class ScopedReadsTest : public ToolsTest {
 protected:
  // Bob shares a workspace with the co-worker but none of Alice's channels. Add signs every
  // message as Alice, even the one in shared_, so Bob finding that one shows that the view depends
  // on the channel's members and not on the author.
  void SetUp() override {
    ToolsTest::SetUp();
    bob_ = server_->SeedUser("bob@example.com", "Bob");
    guests_ = server_->SeedWorkspace("Guests", "guests", {{self_, 3}, {bob_, 1}});
    shared_ = server_->SeedChannel(guests_, 1, "shared", {self_, bob_});
    bob_dm_ = server_->SeedChannel(guests_, 3, "", {self_, bob_});
    Add(general_, "deploy in general", 1);
    Add(dm_, "deploy secret between alice and the helper", 2);
    Add(shared_, "deploy in shared", 3);
  }
  std::unique_ptr<mcp::Client> ConnectFor(const std::string& token, std::string reader) {
    Options o = coworker_;
    // Holds its own copy of the reader and gives the same answer at each call; an empty reader
    // means the unrestricted view.
    o.ReadsFor = [reader] { return reader; };
    return Connect(token, o);
  }
  std::string bob_, guests_, shared_, bob_dm_;
};

TEST_F(ScopedReadsTest, GuestReadsOnlyTheirOwnChannels) {
  const std::string unknown = "11111111-2222-4333-8444-555555555555";
  // The full refusal is compared for hidden and nonexistent channels alike. If the two texts
  // differed, a guest could learn that a private channel exists.
  const auto refusal = [](const std::string& id) {
    return "hub: no channel " + id + " — call list_channels for the ones this device is in";
  };
  struct Case {
    std::string name, reader;
    std::set<std::string> listed;
    std::vector<std::string> found;  // texts search_messages finds for "deploy"
  };
  // The reader may be an e-mail, compared without regard to case, or a user id. Somebody who is in
  // no channel gets an empty view; this must not fall back to the unrestricted one that an empty
  // reader gets.
  const std::vector<Case> cases = {
      {"owner",
       "",
       {general_, quiet_, dm_, shared_, bob_dm_},
       {"deploy in general", "deploy secret between alice and the helper", "deploy in shared"}},
      {"guest by e-mail in another case",
       "BOB@Example.com",
       {shared_, bob_dm_},
       {"deploy in shared"}},
      {"guest by user id", bob_, {shared_, bob_dm_}, {"deploy in shared"}},
      {"somebody in no channel", "carol@example.com", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = ConnectFor(c.name, c.reader);

    auto listed = Call(*client, "list_channels", "");
    ASSERT_FALSE(listed.is_error) << listed.JoinedText();
    std::set<std::string> got;
    for (const auto& ch : Parse(listed)) got.insert(ch["id"].get<std::string>());
    EXPECT_EQ(got, c.listed);

    // A channel outside the reader's view answers exactly as one that does not exist.
    for (const auto& id : {general_, quiet_, dm_, shared_, bob_dm_}) {
      SCOPED_TRACE("read_channel " + id);
      auto r = Call(*client, "read_channel", R"({"channel_id":")" + id + R"("})");
      if (c.listed.contains(id)) {
        EXPECT_FALSE(r.is_error) << r.JoinedText();
      } else {
        EXPECT_TRUE(r.is_error);
        EXPECT_EQ(r.JoinedText(), refusal(id));
      }
    }
    auto missing = Call(*client, "read_channel", R"({"channel_id":")" + unknown + R"("})");
    EXPECT_EQ(missing.JoinedText(), refusal(unknown));

    auto found = Call(*client, "search_messages", R"({"query":"DEPLOY"})");
    ASSERT_FALSE(found.is_error) << found.JoinedText();
    std::vector<std::string> texts;
    json::Json j = Parse(found);
    // Without a match "messages" is null, and texts then stays empty, as the last case expects.
    if (j["messages"].is_array()) {
      for (const auto& m : j["messages"]) texts.push_back(m["text"].get<std::string>());
    }
    EXPECT_THAT(texts, ::testing::UnorderedElementsAreArray(c.found));
    // Naming a channel outside the view finds nothing either.
    auto in_dm =
        Call(*client, "search_messages", R"({"query":"deploy","channel_id":")" + dm_ + R"("})");
    // For the owner the direct message is found; for the others the answer is the same null as for
    // a channel that does not exist.
    EXPECT_THAT(in_dm.JoinedText(),
                HasSubstr(c.reader.empty() ? "between alice" : "\"messages\": null"));
  }
}

TEST_F(ScopedReadsTest, ReaderIsAskedAtEveryCall) {
  auto reader = std::make_shared<std::string>("bob@example.com");
  std::mutex mu;
  Options o = coworker_;
  // The server calls this while handling a request, not on the test thread, so the string is read
  // and changed under the mutex.
  o.ReadsFor = [&mu, reader] {
    std::lock_guard lock(mu);
    return *reader;
  };
  auto client = Connect("tok", o);
  const std::string args = R"({"channel_id":")" + dm_ + R"("})";
  EXPECT_TRUE(Call(*client, "read_channel", args).is_error);
  {
    std::lock_guard lock(mu);
    reader->clear();  // the next turn answers an owner
  }
  // Same server and same client, yet the channel refused a moment ago is now readable. A reader
  // remembered from the first call would fail here.
  EXPECT_FALSE(Call(*client, "read_channel", args).is_error);
}

// When the hub cannot find out who is in a channel, the scoped tools must fail instead of showing
// an unfiltered or partial result. This holds even for shared_, which Bob may normally read.
TEST_F(ScopedReadsTest, FailingMemberLookupRefuses) {
  auto client = ConnectFor("tok", "bob@example.com");
  struct Case {
    std::string tool, args;
  };
  const std::vector<Case> cases = {
      {"list_channels", ""},
      {"read_channel", R"({"channel_id":")" + dm_ + R"("})"},
      {"read_channel", R"({"channel_id":")" + shared_ + R"("})"},
      {"search_messages", R"({"query":"deploy"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool + " " + c.args);
    // Every member list the hub holds has run out.
    clock_.Advance(hub::kChannelLifetime);
    // Takes effect because the expired member lists force the hub to ask the chat server again;
    // with a list still held, the scripted failure would not be reached.
    server_->FailNext("GET /v1/channels/{ch}/members", 1, 500, R"({"error":"boom"})");
    auto r = Call(*client, c.tool, c.args);
    EXPECT_TRUE(r.is_error);
    EXPECT_THAT(r.JoinedText(), StartsWith("hub: list channel members: "));
    EXPECT_THAT(r.JoinedText(), Not(HasSubstr("deploy")));
    // Clears the scripted failure, so nothing left over from this case can affect the next one.
    server_->ClearScripts();
  }
}

TEST_F(ToolsTest, WaitForMessages) {
  auto client = Connect("tok", {});
  struct Case {
    std::string name, args;
    Duration advance;
    std::string waited;
  };
  // An omitted or zero timeout waits 60 s. Larger values are cut to the default MaxWait, so 5000
  // becomes 600 s and prints as "10m0s".
  const Case cases[] = {
      {"timeout omitted", "{}", Seconds(60), "1m0s"},
      {"timeout 0", R"({"timeout_seconds":0})", Seconds(60), "1m0s"},
      {"timeout 45", R"({"timeout_seconds":45})", Seconds(45), "45s"},
      {"over the cap", R"({"timeout_seconds":5000})", Seconds(600), "10m0s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    mcp::CallResult r;
    std::thread t([&] { r = Call(*client, "wait_for_messages", c.args); });
    // The call must have set its timer before the clock moves; otherwise it would start its wait
    // after the advance and never see it end.
    ASSERT_TRUE(clock_.WaitForTimers(1));
    // Stops one second short to show that the wait is still running, then the last second ends it.
    // For 45 s that is 44 and then 1.
    clock_.Advance(c.advance - Seconds(1));
    EXPECT_EQ(clock_.PendingTimers(), 1u);
    clock_.Advance(Seconds(1));
    t.join();
    ASSERT_FALSE(r.is_error) << r.JoinedText();
    // Running out of time is a normal result, with null events and a cursor still at 0 because no
    // message has arrived.
    EXPECT_EQ(r.JoinedText(),
              "{\n  \"cursor\": 0,\n  \"events\": null,\n  \"waited\": \"" + c.waited + "\"\n}");
  }

  // With events: they come back at once with the new cursor; the omitted since means "from now".
  Add(general_, "one", 1);
  Add(general_, "two", 2);
  // The two messages have the sequence numbers 1 and 2, and since excludes its own value, so event
  // 2 alone comes back.
  auto r = Call(*client, "wait_for_messages", R"({"since":1})");
  json::Json j = Parse(r);
  EXPECT_EQ(j["cursor"], 2);
  ASSERT_EQ(j["events"].size(), 1u);
  EXPECT_EQ(j["events"][0]["seq"], 2);
  EXPECT_EQ(j["events"][0]["author"], "Alice");
  EXPECT_FALSE(j.contains("note"));
  mcp::CallResult later;
  std::thread t([&] { later = Call(*client, "wait_for_messages", "{}"); });
  // Once the timer exists the call is waiting, so "three" surely arrives after its starting point.
  // Added earlier, it could count as already past, and the join would wait for a clock nobody
  // advances.
  ASSERT_TRUE(clock_.WaitForTimers(1));
  Add(general_, "three", 3);
  t.join();
  EXPECT_EQ(Parse(later)["cursor"], 3);
  EXPECT_EQ(Parse(later)["events"].size(), 1u);
}

TEST_F(ToolsTest, SendMessage) {
  auto client = Connect("tok", {});
  struct Case {
    std::string name, channel, text, want;
    bool error = false;
  };
  // A channel without a name is confirmed as "the direct message". Text of nothing but white space
  // is refused by the hub, and in both error cases nothing may reach the sender.
  const Case cases[] = {
      {"named channel", general_, "hi", "Sent to #general."},
      {"direct message", dm_, "hi", "Sent to the direct message."},
      {"blank text", general_, " \n ", "hub: refusing to send an empty message", true},
      {"bad id", "nope", "hi", "hub: channel id \"nope\": ", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int before = sender_.sent.load();
    // Built as JSON rather than pasted together, so the line break in the blank text is escaped
    // properly.
    json::Json args = {{"channel_id", c.channel}, {"text", c.text}};
    auto r = Call(*client, "send_message", json::Dump(args));
    EXPECT_EQ(r.is_error, c.error);
    EXPECT_THAT(r.JoinedText(), StartsWith(c.want));
    EXPECT_EQ(sender_.sent.load() - before, c.error ? 0 : 1);
  }
}

TEST_F(ToolsTest, GoldenReadResult) {
  const char* old_tz = std::getenv("TZ");
  // The expected time ends in "Z", so the process zone is set to UTC; tzset makes the C library
  // take up the change.
  setenv("TZ", "UTC0", 1);
  tzset();
  // A legacy body is text as it stands, invalid UTF-8 included.
  const std::string text = "a <b> & c\u2028d \xff!";
  messaging::Message m{.ChannelID = Uuid::Parse(general_).value(),
                       .From = {.UserID = alice_, .DeviceID = 1},
                       .Body = Bytes(text.begin(), text.end()),
                       .SentAt = FromUnixMillis(1'700'000'000'120),
                       .ServerMsgID = Bytes{1, 2, 3}};
  ASSERT_THAT(hub_->OnMessage(ctx_, m), IsOk());
  // The message's id is assigned by the hub, so it is read back here and inserted into the
  // expected text.
  auto read = hub_->Read(ctx_, general_, 1, std::nullopt);
  ASSERT_THAT(read, IsOk());
  ASSERT_EQ(read->size(), 1u);
  auto client = Connect("tok", coworker_);
  auto r = Call(*client, "read_channel", R"({"channel_id":")" + general_ + R"("})");
  EXPECT_EQ(r.JoinedText(), "{\n  \"messages\": [\n    {\n      \"id\": \"" + (*read)[0].ID +
                                "\",\n      \"author\": \"Alice\",\n      \"author_id\": \"" +
                                alice_ +
                                "\",\n      \"at\": \"2023-11-14T22:13:20.12Z\",\n"
                                "      \"text\": \"a \\u003cb\\u003e \\u0026 c\\u2028d "
                                "\xEF\xBF\xBD!\"\n    }\n  ],\n  \"note\": \"" +
                                std::string(kDataNote) + "\"\n}");
  // The zone belongs to the whole process, so it is put back for later tests; a variable that was
  // not set before is removed, not left empty.
  if (old_tz) {
    setenv("TZ", old_tz, 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

}  // namespace
}  // namespace vostrel::bridge::mcpserver

namespace vostrel::bridge::mcpserver {
namespace {

// The reference MCP client (the npm SDK under Node) lists and calls the tools of a responding
// chat server. A missing node or SDK fails the test.
TEST_F(ToolsTest, ReferenceClientListsAndCallsTheTools) {
  Add(general_, "hello <there>", 1);
  {
    std::lock_guard lock(mu_);
    // Registered by hand because the client is another process and Connect is not used, so Hub
    // must be filled in here too.
    servers_["tok-node"] = NewServer({.Hub = hub_.get(), .CoWorker = true, .Responding = true});
  }
  const std::string root = VOSTREL_SOURCE_DIR;
  // The script path is relative to the source root, hence the cd; the && keeps node from running
  // if that fails.
  const std::string cmd = "cd '" + root + "' && node bridge/internal/mcpserver/testdata/" +
                          "chat_client.mjs '" + http_->URL() + "/agent/mcp' tok-node '" + general_ +
                          "'";
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string line;
  char buf[4096];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) line.append(buf, n);
  // The output has been read to its end by now, so the exit status is final. Anything but 0, as
  // when the shell finds no node, fails with the output shown.
  ASSERT_EQ(::pclose(p), 0) << line;
  auto parsed = json::Parse(line);
  ASSERT_TRUE(parsed.has_value()) << line;
  const json::Json& out = *parsed;
  ASSERT_FALSE(out.contains("error")) << out["error"];
  EXPECT_EQ(out["server"]["name"], "vostrel");
  EXPECT_EQ(out["instructions"], BuiltInInstructions(true));
  std::vector<std::string> names;
  for (const auto& t : out["tools"]) {
    names.push_back(t["name"]);
    EXPECT_TRUE(t["readOnly"].get<bool>());
    // This schema setting is what tells a client that surplus arguments, such as those in
    // InputCheckRunsBeforeTheHandler, are refused.
    EXPECT_EQ(t["schema"]["additionalProperties"], false);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"whoami", "list_channels", "list_members",
                                             "read_channel", "search_messages"}));
  // Index 3 is read_channel, which relies on the order of names checked just above.
  EXPECT_EQ(out["tools"][3]["title"], "Read a channel");
  EXPECT_EQ(out["tools"][3]["schema"]["required"], json::Json::array({"channel_id"}));
  EXPECT_FALSE(out["whoami"]["isError"].get<bool>());
  EXPECT_THAT(out["whoami"]["text"].get<std::string>(), HasSubstr("\"co_worker\": true"));
  EXPECT_THAT(out["channels"]["text"].get<std::string>(), HasSubstr("\"name\": \"general\""));
  EXPECT_THAT(out["read"]["text"].get<std::string>(), HasSubstr("hello \\u003cthere\\u003e"));
  // A call with invalid arguments reaches the reference client as a tool result marked as an
  // error, with the same text the C++ client sees.
  EXPECT_TRUE(out["refused"]["isError"].get<bool>());
  EXPECT_THAT(out["refused"]["text"].get<std::string>(), StartsWith("validating \"arguments\": "));
}

}  // namespace
}  // namespace vostrel::bridge::mcpserver
