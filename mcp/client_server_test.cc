// The client against the server over loopback HTTP: both answer forms, listing pages, field and
// raw tools, validation, images, session loss and recovery, cancellation, tokens and the guard.
#include <gtest/gtest.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/http/http.h"
#include "base/httpserver/server.h"
#include "base/sync.h"
#include "mcp/client.h"
#include "mcp/handler.h"
#include "mcp/server.h"

namespace vostrel::mcp {
namespace {

using json::Json;

// Nothing in these tests cancels this context. A test that needs a call to end derives its own
// with WithCancel.
Context bg = Context::Background();

// A loopback MCP endpoint with tools, one server per known token.
class Endpoint {
 public:
  // With the default page size of 2, the five tools make pages of 2, 2 and 1, so a complete
  // listing has to follow the cursor twice. A server_for passed in extra is overwritten below; the
  // other settings are kept.
  explicit Endpoint(HandlerConfig extra = {}, size_t page_size = 2) {
    for (std::string token : {"tok-a", "tok-b"}) {
      auto s = std::make_shared<Server>(
          ServerConfig{.implementation = {.name = "vostrel", .version = "9.9"},
                       .instructions = "use the tools of " + token,
                       .page_size = page_size});
      AddTools(*s, token);
      servers_[token] = s;
    }
    HandlerConfig config = std::move(extra);
    // Requests look up servers_ without a lock. This holds because the map is filled before the
    // HTTP server starts and does not change afterwards. The nullptr for an unknown token becomes
    // a 403 on initialize.
    config.server_for = [this](const std::string& token) -> std::shared_ptr<Server> {
      auto it = servers_.find(token);
      return it == servers_.end() ? nullptr : it->second;
    };
    handler_ = std::make_unique<StreamableHandler>(std::move(config));
    // Started last, since a request may come in as soon as the port is open and needs both the
    // handler and the servers.
    http_ = httpserver::Server::Start({}, handler_->AsHandler()).value();
  }
  // The HTTP side is closed while the handler, the servers and the events used by the tools still
  // exist.
  ~Endpoint() { http_->Close(); }

  std::string URL() const { return http_->URL() + "/mcp"; }
  StreamableHandler& handler() { return *handler_; }

  // The "wait" tool: entered is set when a call starts; the call's end is kept in ended.
  Event entered;
  // Neither event is reset, so an Endpoint serves for one "wait" call; a test that needs another
  // makes a new Endpoint.
  Event ended;
  std::mutex mu;
  // Written before ended is set. A test waits for ended first and then takes mu, so it finds a
  // value here.
  std::optional<Error> wait_error;  // guarded by mu

 private:
  void AddTools(Server& s, const std::string& token) {
    // The token is captured by value and put before the text, so an answer shows which token's
    // server ran the call: "hi" twice on the first server gives "tok-a:hihi".
    s.AddTool({.name = "echo",
               .title = "Echo",
               .description = "Says it again.",
               .annotations = {.read_only_hint = true}},
              {{.name = "text", .type = FieldType::kString, .description = "What to say."},
               {.name = "times", .type = FieldType::kUnsigned, .optional = true}},
              [token](const Context&, const Json& args) -> Result<CallResult> {
                json::Reader r(args);
                std::string text = r.String("text");
                // A missing count means 1, while an explicit 0 gives just the token and the colon.
                int64_t times = r.Has("times") ? r.Int("times") : 1;
                std::string out = token + ":";
                for (int64_t i = 0; i < times; ++i) out += text;
                return CallResult::Text(out);
              });
    s.AddTool({.name = "fail", .description = "Always fails."}, {},
              [](const Context&, const Json&) -> Result<CallResult> {
                // An Error from a tool's function reaches the client as a result with is_error set
                // and this text, not as a JSON-RPC error.
                return Error("the document is locked");
              });
    // The raw tool sends its argument text back as the first content item, which lets a test see
    // exactly what arrived. Its empty schema is listed as a plain object schema.
    s.AddRawTool({.name = "picture", .description = "An image.", .input_schema = ""},
                 [](const Context&, std::string_view args) {
                   return CallResult{.content = {Content::Text(std::string(args)),
                                                 Content::Image("iVBORw0KGgo=", "image/png")}};
                 });
    s.AddTool({.name = "wait", .description = "Waits for its end."}, {},
              [this](const Context& ctx, const Json&) -> Result<CallResult> {
                entered.Set();
                // Blocks until the call's context ends, so the tool returns only after a
                // cancellation or a hang-up.
                ctx.Wait();
                {
                  std::lock_guard l(mu);
                  wait_error = ctx.Err().error();
                }
                ended.Set();
                // A cancelled caller does not see this text: the JSON form answers with an error
                // in its place and the event stream ends without a message.
                return CallResult::Text("ended");
              });
    s.AddTool({.name = "entered", .description = "Whether a wait runs."}, {},
              [this](const Context&, const Json&) -> Result<CallResult> {
                return CallResult::Text(entered.IsSet() ? "yes" : "no");
              });
  }

  // Members are destroyed in reverse order: first the HTTP server, then the handler it calls, then
  // the servers the handler looks up. Keep this order when adding members.
  std::map<std::string, std::shared_ptr<Server>> servers_;
  std::unique_ptr<StreamableHandler> handler_;
  std::unique_ptr<httpserver::Server> http_;
};

// The header callback reads the token through the shared pointer when it builds the headers, so a
// test can change *token and have the same client go on under another identity.
std::unique_ptr<Client> NewClient(const std::string& url, std::shared_ptr<std::string> token) {
  return Client::New({.url = url, .headers = [token](const Context&, http::HeaderList& h) {
                        h.emplace_back("Authorization", "Bearer " + *token);
                        return Ok();
                      }});
}

// A raw request to the endpoint.
http::Response Raw(const std::string& method, const std::string& url, const std::string& body,
                   http::HeaderList headers = {}) {
  // A view into body, not a copy. It stays valid because Perform returns before body goes away.
  std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(body.data()), body.size());
  // With success_max at 599, a 4xx or 5xx comes back as an ordinary response instead of an error,
  // so its status and body can be checked.
  http::Request req{
      .method = method, .url = url, .headers = std::move(headers), .success_max = 599};
  // An empty body leaves the field unset, as the GET and DELETE requests need.
  if (!body.empty()) req.body = bytes;
  auto r = http::Perform(bg, req);
  EXPECT_TRUE(r.has_value());
  // After a transport failure the caller gets a blank response, so its own checks fail without
  // reading an empty result.
  return r.value_or(http::Response{});
}

TEST(ClientServer, SessionListingAndCallsInBothAnswerForms) {
  for (bool json_response : {false, true}) {
    SCOPED_TRACE(json_response ? "JSON answers" : "event-stream answers");
    Endpoint ep({.json_response = json_response});
    auto client = NewClient(ep.URL(), std::make_shared<std::string>("tok-a"));
    ASSERT_TRUE(client->Connect(bg).has_value());
    EXPECT_EQ(client->ProtocolVersion(), "2025-11-25");
    EXPECT_EQ(client->ServerInfo().name, "vostrel");
    EXPECT_EQ(client->ServerInfo().version, "9.9");
    EXPECT_EQ(client->Instructions(), "use the tools of tok-a");
    EXPECT_FALSE(client->SessionID().empty());

    // Five tools over three pages, in registration order.
    auto tools = client->ListTools(bg);
    ASSERT_TRUE(tools.has_value()) << tools.error();
    ASSERT_EQ(tools->size(), 5u);
    EXPECT_EQ((*tools)[0].name, "echo");
    EXPECT_EQ((*tools)[0].title, "Echo");
    EXPECT_EQ((*tools)[0].annotations.read_only_hint, true);
    EXPECT_EQ((*tools)[3].name, "wait");
    // Index 2 is "picture", the raw tool registered with an empty schema.
    EXPECT_EQ((*tools)[2].input_schema, R"({"type":"object"})");
    auto schema = json::Parse((*tools)[0].input_schema).value();
    // Of the two fields of "echo", "times" is optional and so is missing from the required list.
    EXPECT_EQ(schema["required"], Json::array({"text"}));
    EXPECT_EQ(schema["additionalProperties"], false);

    struct Case {
      std::string tool, args;
      bool is_error;
      std::string text;
    };
    // Refused arguments and failures of the tool are both results with is_error set, which is why
    // the loop asserts has_value for every row. Empty arguments count as an empty object: "fail"
    // gets past validation with them and reports its own error.
    std::vector<Case> cases = {
        {"echo", R"({"text":"hi","times":2})", false, "tok-a:hihi"},
        {"echo", R"({"text":"hi"})", false, "tok-a:hi"},
        {"echo", R"({"times":2})", true, R"(validating "arguments": missing properties: ["text"])"},
        {"echo", R"({"text":"x","times":-1})", true,
         R"(validating "arguments": /times: minimum: got -1, want 0)"},
        {"echo", R"({"text":"x","loud":true})", true,
         R"(validating "arguments": additional property "loud" not allowed)"},
        {"fail", "", false, ""},  // replaced below: an error of the handler
        {"fail", R"({"x":1})", true,
         R"(validating "arguments": additional property "x" not allowed)"},
    };
    cases[5] = {"fail", "", true, "the document is locked"};
    for (const auto& c : cases) {
      SCOPED_TRACE(c.tool + " " + c.args);
      auto r = client->CallTool(bg, c.tool, c.args);
      ASSERT_TRUE(r.has_value()) << r.error();
      EXPECT_EQ(r->is_error, c.is_error);
      EXPECT_EQ(r->JoinedText(), c.text);
    }

    // A raw tool gets the arguments as they came, and images come back as images.
    auto pic = client->CallTool(bg, "picture", R"({"size":  3})");
    ASSERT_TRUE(pic.has_value()) << pic.error();
    ASSERT_EQ(pic->content.size(), 2u);
    // The two spaces after the colon are gone, so a raw tool can rely on the JSON value it gets
    // but not on its spacing.
    EXPECT_EQ(pic->content[0].text, R"({"size":3})");
    EXPECT_EQ(pic->content[1], Content::Image("iVBORw0KGgo=", "image/png"));
    // Empty arguments reach a raw tool as an empty string, not as "{}".
    auto none = client->CallTool(bg, "picture", "");
    EXPECT_EQ(none->content[0].text, "");

    // An unknown tool is an error answer.
    auto unknown = client->CallTool(bg, "nope", "{}");
    // Unlike a failing tool, a missing one gives no result at all, but an RPCError that also
    // matches ErrRemote. The ping afterwards shows that the session outlives it.
    ASSERT_FALSE(unknown.has_value());
    EXPECT_TRUE(Is(unknown.error(), ErrRemote));
    EXPECT_EQ(As<RPCError>(unknown.error())->code, kInvalidParams);
    EXPECT_TRUE(client->Ping(bg).has_value());

    // Close deletes the session on the server.
    EXPECT_EQ(ep.handler().Sessions(), 1u);
    client->Close(bg);
    EXPECT_EQ(ep.handler().Sessions(), 0u);
    // A closed client does not open a new session as it does after a lost one; the call fails with
    // ErrClientClosed.
    EXPECT_TRUE(Is(client->CallTool(bg, "echo", R"({"text":"x"})").error(), ErrClientClosed));
  }
}

TEST(ClientServer, TransportAnswersOfTheHandler) {
  Endpoint ep;
  auto token = std::make_shared<std::string>("tok-a");
  auto client = NewClient(ep.URL(), token);
  ASSERT_TRUE(client->Connect(bg).has_value());
  std::string sid = client->SessionID();
  std::string ping = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
  http::HeaderList auth_a = {{"Authorization", "Bearer tok-a"},
                             {"Content-Type", "application/json"}};
  http::HeaderList auth_b = {{"Authorization", "Bearer tok-b"},
                             {"Content-Type", "application/json"}};
  // Takes the list by value, so auth_a and auth_b stay unchanged and each row adds to a fresh
  // copy.
  auto with = [](http::HeaderList h, std::string k, std::string v) {
    h.emplace_back(std::move(k), std::move(v));
    return h;
  };
  struct Case {
    std::string name, method, body;
    http::HeaderList headers;
    int status;
  };
  // The rows share one session and the order of the last three matters. The DELETE under the other
  // token must leave the session in place, or the owner's DELETE would get 404 instead of 200; the
  // ping after it then finds nothing. A foreign token gets the same 404 as an unknown id, which
  // does not reveal that the session exists.
  std::vector<Case> cases = {
      {"ping in the session", "POST", ping, with(auth_a, "Mcp-Session-Id", sid), 200},
      {"no session id", "POST", ping, auth_a, 400},
      {"unknown session id", "POST", ping, with(auth_a, "Mcp-Session-Id", "feed"), 404},
      {"session of another token", "POST", ping, with(auth_b, "Mcp-Session-Id", sid), 404},
      {"not JSON", "POST", "{", with(auth_a, "Mcp-Session-Id", sid), 400},
      {"a batch", "POST", "[" + ping + "]", with(auth_a, "Mcp-Session-Id", sid), 400},
      {"unsupported version", "POST", ping,
       with(with(auth_a, "Mcp-Session-Id", sid), "MCP-Protocol-Version", "2024-01-01"), 400},
      {"a notification", "POST", R"({"jsonrpc":"2.0","method":"notifications/initialized"})",
       with(auth_a, "Mcp-Session-Id", sid), 202},
      {"no GET stream", "GET", "", with(auth_a, "Mcp-Session-Id", sid), 405},
      {"PUT", "PUT", ping, with(auth_a, "Mcp-Session-Id", sid), 405},
      {"initialize with an unknown token",
       "POST",
       R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-03-26"}})",
       {{"Authorization", "Bearer tok-x"}},
       403},
      {"DELETE of another token", "DELETE", "", with(auth_b, "Mcp-Session-Id", sid), 404},
      {"DELETE", "DELETE", "", with(auth_a, "Mcp-Session-Id", sid), 200},
      {"after DELETE", "POST", ping, with(auth_a, "Mcp-Session-Id", sid), 404},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Raw(c.method, ep.URL(), c.body, c.headers);
    EXPECT_EQ(r.status, c.status) << r.body;
  }
  // An older version asked for is echoed.
  auto r = Raw(
      "POST", ep.URL(),
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-03-26"}})",
      auth_a);
  // The session above is deleted by now, but initialize needs none and opens another.
  EXPECT_EQ(json::Parse(r.body).value()["result"]["protocolVersion"], "2025-03-26");
  EXPECT_FALSE(r.Header("mcp-session-id").empty());
}

TEST(ClientServer, ForgottenSessionIsReopenedOnceAndTokensStayApart) {
  // Declared before the Endpoint because the handler keeps a pointer to it. Time moves only
  // through Advance, so the test does not sleep.
  FakeClock clock;
  Endpoint ep({.idle_timeout = Seconds(60), .clock = &clock});
  auto token = std::make_shared<std::string>("tok-a");
  auto client = NewClient(ep.URL(), token);
  ASSERT_TRUE(client->Connect(bg).has_value());
  std::string first = client->SessionID();

  // Idle past the time-out: the server forgets the session; the client opens a new one.
  clock.Advance(Seconds(61));
  // Sessions drops idle sessions before counting, so 61 seconds against a limit of 60 gives 0
  // without any request in between.
  EXPECT_EQ(ep.handler().Sessions(), 0u);
  // The old id gets a 404; the client then initializes again and repeats the call, and the caller
  // sees only the successful answer.
  auto r = client->CallTool(bg, "echo", R"({"text":"again"})");
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->JoinedText(), "tok-a:again");
  EXPECT_NE(client->SessionID(), first);
  EXPECT_EQ(ep.handler().Sessions(), 1u);

  // Use within the time-out keeps it.
  clock.Advance(Seconds(59));
  ASSERT_TRUE(client->Ping(bg).has_value());
  // The two steps add up to 118 seconds, well past the limit of 60, but the ping between them
  // restarted the idle time.
  clock.Advance(Seconds(59));
  std::string second = client->SessionID();
  ASSERT_TRUE(client->Ping(bg).has_value());
  EXPECT_EQ(client->SessionID(), second);

  // Under another token the session is refused; the new one is bound to that token's server.
  *token = "tok-b";
  // The server answers 404 because the session belongs to tok-a. The client recovers as it does
  // from a time-out, and its new initialize carries tok-b.
  r = client->CallTool(bg, "echo", R"({"text":"b"})");
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->JoinedText(), "tok-b:b");
  EXPECT_NE(client->SessionID(), second);

  // A token that has no server is refused outright, once the session is gone.
  *token = "tok-x";
  auto refused = client->CallTool(bg, "echo", R"({"text":"x"})");
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(Is(refused.error(), ErrStatus));
  // The 403 comes from the attempt to open a new session, so a recovery that fails reports its own
  // status and not the 404 that led to it.
  EXPECT_EQ(As<StatusError>(refused.error())->status, 403);
}

TEST(ClientServer, CallsEndWhenCancelledOrTheClientLeaves) {
  struct Case {
    std::string name;
    bool json_response;
    bool notify;  // cancel by notification (the HTTP request stays open) or by hanging up
  };
  std::vector<Case> cases = {
      {"notification, JSON answer", true, true},
      {"notification, event stream", false, true},
      {"client leaves, JSON answer", true, false},
      {"client leaves, event stream", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Endpoint ep({.json_response = c.json_response});
    auto client = NewClient(ep.URL(), std::make_shared<std::string>("tok-a"));
    ASSERT_TRUE(client->Connect(bg).has_value());
    // The call is sent by hand rather than through the client, so that its id is known to be "w1"
    // and the notification can name it.
    http::HeaderList h = {{"Authorization", "Bearer tok-a"},
                          {"Content-Type", "application/json"},
                          {"Accept", "application/json, text/event-stream"},
                          {"Mcp-Session-Id", client->SessionID()}};
    auto [ctx, cancel] = WithCancel(bg);
    http::Response answer;
    // The context is copied into the thread, while h, ep and answer are used by reference and must
    // stay alive until the join.
    std::thread call([&, c_ctx = ctx] {
      std::string body =
          R"({"jsonrpc":"2.0","id":"w1","method":"tools/call","params":{"name":"wait"}})";
      auto r =
          http::Perform(c_ctx, {.method = "POST",
                                .url = ep.URL(),
                                .headers = h,
                                .body = std::span<const uint8_t>(
                                    reinterpret_cast<const uint8_t*>(body.data()), body.size())});
      // When the client hangs up, Perform has no response and answer stays blank; the checks below
      // read it only in the notification rows.
      if (r) answer = *r;
    });
    // The cancellation must wait until the tool runs. A notification that came earlier would find
    // no call with this id and be accepted without effect, and the tool would then wait on.
    ASSERT_TRUE(ep.entered.Wait(bg).has_value());
    if (c.notify) {
      auto r = Raw(
          "POST", ep.URL(),
          R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":"w1"}})", h);
      EXPECT_EQ(r.status, 202);
    } else {
      cancel();
    }
    // Shows that the tool itself was stopped, not just that the caller got away.
    ASSERT_TRUE(ep.ended.Wait(bg).has_value());
    call.join();
    // Releases the context in the notification rows, where it has not been cancelled yet; in the
    // others this is a harmless repeat.
    cancel();
    std::lock_guard l(ep.mu);
    EXPECT_TRUE(Is(*ep.wait_error, ErrCanceled));
    // In the JSON form the HTTP request is still open and needs a body, so it gets an error
    // object.
    if (c.notify && c.json_response) {
      EXPECT_EQ(json::Parse(answer.body).value()["error"]["code"], kRequestCancelled);
    }
    // In the stream form the headers went out before the call ran, so the stream just ends without
    // a data line.
    if (c.notify && !c.json_response) {
      EXPECT_EQ(answer.body.find("data:"), std::string::npos);
    }
  }
}

TEST(ClientServer, ClientThatGivesUpCancelsTheCall) {
  Endpoint ep;
  auto client = NewClient(ep.URL(), std::make_shared<std::string>("tok-a"));
  ASSERT_TRUE(client->Connect(bg).has_value());
  auto [ctx, cancel] = WithCancel(bg);
  // CallTool blocks this thread, so the cancellation has to come from another one, and only once
  // the tool has started.
  std::thread giver([&] {
    ASSERT_TRUE(ep.entered.Wait(bg).has_value());
    cancel();
  });
  auto r = client->CallTool(ctx, "wait", "");
  giver.join();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(Is(r.error(), ErrCanceled));
  // The client returning early is not enough: its cancellation must also reach the tool on the
  // server.
  ASSERT_TRUE(ep.ended.Wait(bg).has_value());
}

TEST(ClientServer, ParallelCallsOnOneClient) {
  Endpoint ep;
  auto client = NewClient(ep.URL(), std::make_shared<std::string>("tok-a"));
  ASSERT_TRUE(client->Connect(bg).has_value());
  constexpr int kThreads = 6;
  constexpr int kCalls = 8;
  // The threads only count failures here, and the total is checked once after they have all been
  // joined.
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kCalls; ++i) {
        // Each text is unique, such as "3-5" for thread 3 and call 5, so an answer handed to the
        // wrong caller is noticed.
        std::string text = std::to_string(t) + "-" + std::to_string(i);
        auto r = client->CallTool(bg, "echo", R"({"text":")" + text + R"("})");
        if (!r || r->JoinedText() != "tok-a:" + text) ++wrong;
        // Once per thread, at call 4 of 0 to 7, a paged listing runs among the calls of the other
        // threads.
        if (i == kCalls / 2 && !client->ListTools(bg)) ++wrong;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST(ClientServer, GuardRunsBeforeAnything) {
  std::atomic<int> guarded{0};
  // Returning true means that the guard has replied and the handler must not touch the writer
  // again; false lets the request through.
  Endpoint ep({.guard = [&](const httpserver::Request& req, httpserver::ResponseWriter& w) {
    ++guarded;
    // Checked before the token, so a request with an Origin header is refused even with a valid
    // one.
    if (!req.Header("origin").empty()) {
      w.Reply(httpserver::TextError(403, "this endpoint does not serve browsers"));
      return true;
    }
    if (Bearer(req) != "tok-a") {
      w.Reply({.status = 401, .body = "use a token\n"});
      return true;
    }
    return false;
  }});
  auto client = NewClient(ep.URL(), std::make_shared<std::string>("tok-b"));
  auto r = client->Connect(bg);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(Is(r.error(), ErrStatus));
  EXPECT_EQ(As<StatusError>(r.error())->status, 401);
  EXPECT_EQ(As<StatusError>(r.error())->body, "use a token\n");
  EXPECT_EQ(ep.handler().Sessions(), 0u);

  auto b = Raw("GET", ep.URL(), "", {{"Origin", "null"}, {"Authorization", "Bearer tok-a"}});
  EXPECT_EQ(b.status, 403);
  // TextError was given the text without a newline and adds it.
  EXPECT_EQ(b.body, "this endpoint does not serve browsers\n");
  // One request from Connect and one raw GET: the client does not try again after a 401.
  EXPECT_EQ(guarded.load(), 2);
}

TEST(Bearer, TakesTheTokenOfTheAuthorizationHeader) {
  struct Case {
    std::string header;  // empty: none
    std::string want;
  };
  // The scheme is matched with its exact case, so "bearer abc" is kept whole, and a value without
  // a scheme is taken as the token. Of repeated headers, joined by a comma, the first counts.
  std::vector<Case> cases = {
      {"Bearer abc", "abc"},
      {"Bearer   abc  ", "abc"},
      {"abc", "abc"},
      {"bearer abc", "bearer abc"},
      {"", ""},
      {"Bearer ", ""},
      {"Bearer a, Bearer b", "a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    httpserver::Request req;
    if (!c.header.empty()) req.headers["authorization"] = c.header;
    EXPECT_EQ(Bearer(req), c.want);
  }
}

}  // namespace
}  // namespace vostrel::mcp
