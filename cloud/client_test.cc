// The client core against the fake platform: options, request shaping, replies and refusals,
// price confirmations, raw downloads, event streams, path escaping, redirects, reply caps and
// the places a token must never go.
#include "cloud/client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>

#include "base/format.h"
#include "base/http/http.h"
#include "tests/cloudserver/server.h"

namespace vostrel::cloud {
namespace {

using cloudserver::EventStream;
using cloudserver::Response;

struct Thing {
  std::string Name;
  int64_t Size = 0;
};
const FieldList<Thing>& FieldsOf(const Thing*) {
  static const FieldList<Thing> f{Req("name", &Thing::Name), Opt("size", &Thing::Size)};
  return f;
}

class CloudClientTest : public ::testing::Test {
 protected:
  void SetUp() override { server = cloudserver::Server::Start().value(); }

  // A client of the fake platform; the options come after its base URL.
  Client New(std::vector<Option> options = {}) {
    options.insert(options.begin(), WithBaseURL(server->URL()));
    return NewClient(std::move(options));
  }

  httpkit::RecordedRequest Only() {
    auto reqs = server->Requests();
    EXPECT_EQ(reqs.size(), 1u);
    return reqs.empty() ? httpkit::RecordedRequest{} : reqs.back();
  }

  Context ctx = Context::Background();
  std::unique_ptr<cloudserver::Server> server;
};

TEST_F(CloudClientTest, OptionsShapeTheHeaders) {
  struct Case {
    const char* name;
    std::vector<Option> options;
    std::string user_agent, authorization;
  };
  std::vector<Case> cases;
  cases.push_back({"defaults", {}, "kestle-cli/0.1.20", ""});
  cases.push_back(
      {"token and agent", {WithToken("t0k"), WithUserAgent("agent/1")}, "agent/1", "Bearer t0k"});
  cases.push_back({"empty agent sends none", {WithUserAgent("")}, "", ""});
  cases.push_back({"a later option wins",
                   {WithToken("a"), WithToken("b"), WithUserAgent("x"), WithUserAgent("y")},
                   "y",
                   "Bearer b"});
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    server->ClearRequests();
    server->Script("GET /v1/things", {.body = "{}"});
    Client client = New(std::move(c.options));
    ASSERT_TRUE(client.get(ctx, "/v1/things", nullptr).has_value());
    auto req = Only();
    EXPECT_EQ(req.Header("user-agent"), c.user_agent);
    EXPECT_EQ(req.Header("authorization"), c.authorization);
    EXPECT_EQ(req.Header("accept"), "application/json");
  }

  Client defaults = NewClient();
  EXPECT_EQ(defaults.baseURL(), kDefaultBaseURL);
  EXPECT_EQ(defaults.timeout(), Seconds(30));
  EXPECT_FALSE(defaults.hasToken());
  Client timed = NewClient({WithTimeout(Seconds(5)), WithTimeout(Seconds(660))});
  EXPECT_EQ(timed.timeout(), Seconds(660));
  EXPECT_EQ(NewClient({WithBaseURL("http://h:1/api//")}).baseURL(), "http://h:1/api");
}

TEST_F(CloudClientTest, BaseURLIsFollowedDirectlyByThePath) {
  server->Script("GET /prefix/v1/things", {.body = "{}"});
  Client client = NewClient({WithBaseURL(server->URL() + "/prefix//")});
  ASSERT_TRUE(client.get(ctx, "/v1/things", nullptr).has_value());
  EXPECT_EQ(Only().target, "/prefix/v1/things");
}

TEST_F(CloudClientTest, RequestShaping) {
  Client client = New();
  const Thing thing{"n", 0};
  struct Case {
    const char* name;
    std::function<Result<>()> call;
    std::string method, body, content_type;
  };
  const Case cases[] = {
      {"get", [&] { return client.get(ctx, "/v1/things", nullptr); }, "GET", "", ""},
      {"post without a body sends an empty one",
       [&] { return client.post(ctx, "/v1/things", nullptr, nullptr); }, "POST", "", ""},
      {"post of a record leaves out empty optionals",
       [&] { return client.post(ctx, "/v1/things", thing, nullptr); }, "POST", R"({"name":"n"})",
       "application/json"},
      {"put of a map in key order",
       [&] {
         return client.put(ctx, "/v1/things", std::map<std::string, int64_t>{{"b", 2}, {"a", 1}},
                           nullptr);
       },
       "PUT", R"({"a":1,"b":2})", "application/json"},
      {"patch", [&] { return client.patch(ctx, "/v1/things", thing, nullptr); }, "PATCH",
       R"({"name":"n"})", "application/json"},
      {"delete", [&] { return client.delete_(ctx, "/v1/things", nullptr); }, "DELETE", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server->ClearRequests();
    server->Script(c.method + " /v1/things", {.status = 204});
    auto r = c.call();
    ASSERT_TRUE(r.has_value()) << r.error();
    auto req = Only();
    EXPECT_EQ(req.method, c.method);
    EXPECT_EQ(req.body, c.body);
    EXPECT_EQ(req.Header("content-type"), c.content_type);
  }
}

TEST_F(CloudClientTest, Replies) {
  Client client = New();
  const std::string page = "<html><body>bad gateway</body></html>";
  const std::string huge(10000, 'e');
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::string error;   // empty: success
    int api_status = 0;  // an APIError is expected
    std::string code = "";
    std::string raw = "";
    Thing want = {"zero", 0};
  };
  const Case cases[] = {
      {"a record", 200, R"({"name":"n","size":3,"extra":[1]})", "", 0, "", "", {"n", 3}},
      {"204 leaves the record", 204, "", "", 0, "", "", {"zero", 0}},
      {"200 without a body leaves the record", 200, "", "", 0, "", "", {"zero", 0}},
      {"399 is success", 399, R"({"name":"odd"})", "", 0, "", "", {"odd", 0}},
      {"not JSON", 200, "<html>", "parsing response: json: ", 0},
      {"wrong type", 200, R"({"size":"3"})",
       "parsing response: json: cannot unmarshal string into field size of type int64", 0},
      {"400 is a refusal", 400, R"({"message":"bad input"})", "bad input", 400, "",
       R"({"message":"bad input"})"},
      {"404 with message and code", 404, R"({"message":"no such thing","code":"ERR_NOT_FOUND"})",
       "no such thing", 404, "ERR_NOT_FOUND",
       R"({"message":"no such thing","code":"ERR_NOT_FOUND"})"},
      {"keys of a refusal match regardless of case", 403, R"({"Message":"denied","CODE":"X"})",
       "denied", 403, "X", R"({"Message":"denied","CODE":"X"})"},
      {"502 HTML page", 502, page, "HTTP 502: " + page, 502},
      {"a code without a message", 409, R"({"code":"ERR_PRICE_CHANGED"})",
       R"(HTTP 409: {"code":"ERR_PRICE_CHANGED"})", 409},
      {"empty refusal", 500, "", "HTTP 500: ", 500},
      {"a long body is quoted up to 4 KiB", 500, huge, "HTTP 500: " + huge.substr(0, 4096), 500},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server->Script("GET /v1/things",
                   {.status = c.status, .content_type = "application/json", .body = c.body});
    Thing got{"zero", 0};
    auto r = client.get(ctx, "/v1/things", &got);
    if (c.error.empty()) {
      ASSERT_TRUE(r.has_value()) << r.error();
      EXPECT_EQ(got.Name, c.want.Name);
      EXPECT_EQ(got.Size, c.want.Size);
      continue;
    }
    ASSERT_FALSE(r.has_value());
    const APIError* api = As<APIError>(r.error());
    if (c.api_status == 0) {
      EXPECT_EQ(api, nullptr);
      EXPECT_EQ(r.error().Text().rfind(c.error, 0), 0u) << r.error();
      continue;
    }
    ASSERT_NE(api, nullptr) << r.error();
    EXPECT_EQ(r.error().Text(), c.error);
    EXPECT_EQ(api->Message, c.error);
    EXPECT_EQ(api->StatusCode, c.api_status);
    EXPECT_EQ(api->Code, c.code);
    EXPECT_EQ(api->body, c.raw);
  }
}

TEST_F(CloudClientTest, APIErrorIsReachableThroughWrapping) {
  APIError made{"machine is down", "", 503, ""};
  Error wrapped = Wrap(made.ToError(), "desktop: ready: %w");
  const APIError* found = As<APIError>(wrapped);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->StatusCode, 503);
  EXPECT_EQ(EncodeJSON(made).value(), R"({"message":"machine is down"})");
}

TEST_F(CloudClientTest, PriceConfirmation) {
  Client client = New();
  struct Case {
    const char* name;
    int status;
    std::string body;
    bool price;  // a PriceConfirmationError comes out
    int64_t total = 0;
    bool changed = false;
  };
  const Case cases[] = {
      {"changed", 409, R"({"message":"price changed","code":"ERR_PRICE_CHANGED","total":12000})",
       true, 12000, true},
      {"confirmation required", 409,
       R"({"message":"confirm","code":"ERR_PRICE_CONFIRMATION_REQUIRED","total":5})", true, 5,
       false},
      {"no total", 409, R"({"message":"confirm","code":"ERR_PRICE_CHANGED"})", true, 0, true},
      {"a total of the wrong type is 0", 409,
       R"({"message":"m","code":"ERR_PRICE_CHANGED","total":"12"})", true, 0, true},
      {"no message: passed through", 409, R"({"code":"ERR_PRICE_CHANGED","total":1})", false},
      {"another status", 402, R"({"message":"m","code":"ERR_PRICE_CHANGED","total":1})", false},
      {"another code", 409, R"({"message":"m","code":"ERR_CONFLICT","total":1})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server->Script("POST /v1/things", {.status = c.status, .body = c.body});
    auto r = client.post(ctx, "/v1/things", nullptr, nullptr);
    ASSERT_FALSE(r.has_value());
    Error e = priceConfirmation(Wrap(r.error(), "domains: register: %w"));
    const PriceConfirmationError* price = As<PriceConfirmationError>(e);
    const APIError* api = As<APIError>(e);
    ASSERT_NE(api, nullptr);
    EXPECT_EQ(api->StatusCode, c.status);
    if (!c.price) {
      EXPECT_EQ(price, nullptr);
      EXPECT_EQ(e.Text(), "domains: register: " + r.error().Text());
      continue;
    }
    ASSERT_NE(price, nullptr);
    EXPECT_EQ(price->Total, c.total);
    EXPECT_EQ(price->Changed, c.changed);
    EXPECT_EQ(price->StatusCode, 409);
    EXPECT_EQ(e.Text(), api->Message);
  }
  EXPECT_EQ(priceConfirmation(Error("plain")).Text(), "plain");
}

TEST_F(CloudClientTest, RawDownloads) {
  Client client = New({WithToken("tok")});
  const std::string png("\x89PNG\r\n\x1a\n\0\xff", 10);
  server->Script("GET /v1/raw", {.content_type = "image/png", .body = png});
  auto bytes = client.getRaw(ctx, "/v1/raw");
  ASSERT_TRUE(bytes.has_value()) << bytes.error();
  EXPECT_EQ(std::string(AsString(*bytes)), png);
  EXPECT_EQ(Only().Header("accept"), "application/json");

  server->Script("GET /v1/raw", {.status = 503, .body = R"({"message":"stopped"})"});
  auto down = client.getRaw(ctx, "/v1/raw");
  ASSERT_FALSE(down.has_value());
  const APIError* api = As<APIError>(down.error());
  ASSERT_NE(api, nullptr);
  EXPECT_EQ(api->StatusCode, 503);
  EXPECT_EQ(api->Message, "stopped");
  EXPECT_EQ(api->body, "") << "raw downloads keep no body";

  server->Stop();
  auto gone = client.getRaw(ctx, "/v1/raw");
  ASSERT_FALSE(gone.has_value());
  EXPECT_NE(gone.error().Text().rfind("request failed: ", 0), 0u) << gone.error();
  auto json = client.get(ctx, "/v1/raw", nullptr);
  ASSERT_FALSE(json.has_value());
  EXPECT_EQ(json.error().Text().rfind("request failed: ", 0), 0u) << json.error();
  EXPECT_EQ(As<APIError>(json.error()), nullptr);
}

TEST_F(CloudClientTest, RepliesOverTheCapAreErrors) {
  // No overall time-out: these replies are large and instrumented builds are slow.
  Client client = New({WithTimeout(Duration::zero())});
  std::string big = R"({"name":")" + std::string(kMaxJSONReply, 'x') + R"("})";
  server->Script("GET /v1/things", {.body = big});
  Thing got;
  auto r = client.get(ctx, "/v1/things", &got);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(Is(r.error(), http::ErrBodyTooLarge)) << r.error();
  EXPECT_EQ(r.error().Text().rfind("reading response: ", 0), 0u);
  EXPECT_EQ(got.Name, "") << "nothing decoded";

  server->Script("GET /v1/raw", {.body = std::string(kMaxRawReply + 1, 'r')});
  auto raw = client.getRaw(ctx, "/v1/raw");
  ASSERT_FALSE(raw.has_value());
  EXPECT_TRUE(Is(raw.error(), http::ErrBodyTooLarge)) << raw.error();

  // A refusal over the cap keeps its status and quotes the start of its body.
  server->Script("GET /v1/things", {.status = 500, .body = std::string(kMaxJSONReply + 1, 'e')});
  auto refused = client.get(ctx, "/v1/things", nullptr);
  ASSERT_FALSE(refused.has_value());
  const APIError* api = As<APIError>(refused.error());
  ASSERT_NE(api, nullptr);
  EXPECT_EQ(api->Message, "HTTP 500: " + std::string(kMaxQuotedBody, 'e'));
}

TEST_F(CloudClientTest, EventStreams) {
  Client client = New({WithToken("tok")});
  struct Case {
    const char* name;
    EventStream stream;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"six lines",
       {.lines = {"data: a", "", ": comment", "data:", "event: x", "data: "}},
       {"a", ""}},
      {"carriage returns are dropped",
       {.lines = {"data: one", "data: two"}, .ending = "\r\n"},
       {"one", "two"}},
      {"a last line without a line feed",
       {.lines = {"data: x\ndata: tail"}, .ending = ""},
       {"x", "tail"}},
      {"a payload that fills the buffer",
       {.lines = {"data: " + std::string(65529, 'p')}},
       {std::string(65529, 'p')}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server->ClearRequests();
    server->Stream("GET /v1/logs", c.stream);
    std::vector<std::string> got;
    auto r = client.streamLines(ctx, "/v1/logs", [&](std::string_view s) { got.emplace_back(s); });
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(got, c.want);
    auto req = Only();
    EXPECT_EQ(req.Header("accept"), "text/event-stream");
    EXPECT_EQ(req.Header("authorization"), "Bearer tok");
  }

  // One byte more than the buffer holds.
  server->Stream("GET /v1/long", {.lines = {"data: " + std::string(65530, 'p'), "data: b"}});
  std::vector<std::string> got;
  auto r = client.streamLines(ctx, "/v1/long", [&](std::string_view s) { got.emplace_back(s); });
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(Is(r.error(), ErrLineTooLong)) << r.error();
  EXPECT_TRUE(got.empty());
}

TEST_F(CloudClientTest, EventStreamEndsWithTheContextAndNothingAfter) {
  Client client = New();
  server->Stream("GET /v1/logs", {.lines = {"data: 1", "data: 2"}, .stall = true});
  auto [cctx, cancel] = WithCancel(ctx);
  std::mutex mu;
  std::vector<std::string> got;  // guarded by mu
  std::atomic<bool> returned{false};
  std::atomic<bool> late{false};
  std::thread canceller([&, cancel = cancel] {
    ASSERT_TRUE(server->WaitForStall());
    cancel();
  });
  auto r = client.streamLines(cctx, "/v1/logs", [&](std::string_view s) {
    if (returned) late = true;
    std::lock_guard l(mu);
    got.emplace_back(s);
  });
  returned = true;
  canceller.join();
  ASSERT_TRUE(r.has_value()) << r.error();
  server->ReleaseStalls();
  std::lock_guard l(mu);
  EXPECT_EQ(got, (std::vector<std::string>{"1", "2"}));
  EXPECT_FALSE(late);

  // A context that ended before the call: the request fails.
  auto [done, cancel_done] = WithCancel(ctx);
  cancel_done();
  auto early = client.streamLines(done, "/v1/logs", [](std::string_view) {});
  ASSERT_FALSE(early.has_value());
  EXPECT_TRUE(Is(early.error(), ErrCanceled));
  EXPECT_EQ(early.error().Text(), "stream request failed: context canceled");
}

TEST_F(CloudClientTest, RefusedStream) {
  Client client = New();
  server->Script("GET /v1/logs", {.status = 401, .body = R"({"message":"bad token","code":"C"})"});
  bool called = false;
  auto r = client.streamLines(ctx, "/v1/logs", [&](std::string_view) { called = true; });
  ASSERT_FALSE(r.has_value());
  const APIError* api = As<APIError>(r.error());
  ASSERT_NE(api, nullptr);
  EXPECT_EQ(api->StatusCode, 401);
  EXPECT_EQ(api->Message, "bad token");
  EXPECT_EQ(api->Code, "C");
  EXPECT_EQ(api->body, "");
  EXPECT_FALSE(called);

  server->Stop();
  auto gone = client.streamLines(ctx, "/v1/logs", [](std::string_view) {});
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().Text().rfind("stream request failed: ", 0), 0u) << gone.error();
}

TEST_F(CloudClientTest, IdentifiersAreOneEscapedSegment) {
  Client client = New();
  struct Case {
    const char* name;
    std::string id;
    std::string target;  // empty: refused before sending
  };
  const Case cases[] = {
      {"platform id", "vm-1_a.b~c", "/v1/svcs/vm-1_a.b~c/x"},
      {"slash", "a/b", "/v1/svcs/a%2Fb/x"},
      {"dot-dot inside", "a/../b", "/v1/svcs/a%2F..%2Fb/x"},
      {"question mark", "what?q=1", "/v1/svcs/what%3Fq=1/x"},
      {"percent", "100%", "/v1/svcs/100%25/x"},
      {"space", "a b", "/v1/svcs/a%20b/x"},
      {"hash", "a#b", "/v1/svcs/a%23b/x"},
      {"empty", "", ""},
      {"dot", ".", ""},
      {"dot-dot", "..", ""},
  };
  server->Handle("GET /v1/svcs/{id}/x", [](const cloudserver::Call&) { return Response{}; });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server->ClearRequests();
    auto path = BuildPath("/v1/svcs/{}/x", {{"service", c.id}});
    if (c.target.empty()) {
      ASSERT_FALSE(path.has_value());
      EXPECT_TRUE(Is(path.error(), ErrInvalidSegment));
      EXPECT_EQ(path.error().Text(), Sprintf("cloud: invalid path segment: service %q", c.id));
      continue;
    }
    ASSERT_TRUE(path.has_value());
    ASSERT_TRUE(client.get(ctx, *path, nullptr).has_value());
    EXPECT_EQ(Only().target, c.target);
  }
}

TEST_F(CloudClientTest, RedirectKeepsTheTokenOnlyOnItsOrigin) {
  auto other = cloudserver::Server::Start().value();
  Client client = New({WithToken("s3cret")});
  other->Script("GET /v1/there", {.body = R"({"name":"there"})"});
  server->Redirect("GET /v1/away", other->URL() + "/v1/there");
  Thing got;
  ASSERT_TRUE(client.get(ctx, "/v1/away", &got).has_value());
  EXPECT_EQ(got.Name, "there");
  auto seen = other->Last("GET /v1/there");
  ASSERT_TRUE(seen.has_value());
  EXPECT_EQ(seen->Header("authorization"), "");
  EXPECT_EQ(seen->Header("user-agent"), "kestle-cli/0.1.20");

  server->Redirect("GET /v1/here", "/v1/moved");
  server->Script("GET /v1/moved", {.body = "{}"});
  ASSERT_TRUE(client.get(ctx, "/v1/here", nullptr).has_value());
  EXPECT_EQ(server->Last("GET /v1/moved")->Header("authorization"), "Bearer s3cret");
}

TEST_F(CloudClientTest, TokenNeverTravelsInTheClear) {
  // Plain http to a host that is not loopback is refused before anything is sent.
  for (const char* base :
       {"http://api.example.com", "http://127.0.0.1.example.com:80/x", "HTTP://10.1.2.3"}) {
    SCOPED_TRACE(base);
    Client c = NewClient({WithBaseURL(base), WithToken("s3cret")});
    auto r = c.get(ctx, "/v1/things", nullptr);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(Is(r.error(), ErrInsecureBaseURL));
  }
  // Loopback by name is fine.
  std::string url = server->URL();
  Client local = NewClient(
      {WithBaseURL("http://localhost:" + url.substr(url.rfind(':') + 1)), WithToken("s3cret")});
  server->Script("GET /v1/things", {.body = "{}"});
  ASSERT_TRUE(local.get(ctx, "/v1/things", nullptr).has_value());

  // A token that would break the request is refused without being quoted.
  Client bad = New({WithToken("s3cret\r\nX-Evil: 1")});
  auto r = bad.get(ctx, "/v1/things", nullptr);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), R"(cloud: invalid header field value for "Authorization")");
}

TEST_F(CloudClientTest, FailuresAndCancellation) {
  Client client = New({WithToken("s3cret")});
  auto [cctx, cancel] = WithCancel(ctx);
  cancel();
  auto r = client.get(cctx, "/v1/things", nullptr);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(Is(r.error(), ErrCanceled));
  EXPECT_EQ(r.error().Text(), "request failed: context canceled");

  // A body that cannot be encoded sends nothing.
  server->ClearRequests();
  auto bad = client.post(ctx, "/v1/things", std::map<std::string, double>{{"x", NAN}}, nullptr);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Text().rfind("marshaling request body: ", 0), 0u) << bad.error();
  EXPECT_TRUE(server->Requests().empty());

  // A URL that does not parse is the library's error, unwrapped.
  Client broken = NewClient({WithBaseURL("http://exa mple")});
  auto b = broken.get(ctx, "/v1/things?token=s3cret", nullptr);
  ASSERT_FALSE(b.has_value());
  EXPECT_EQ(b.error().Text().find("request failed"), std::string::npos);
  EXPECT_EQ(b.error().Text().find("s3cret"), std::string::npos);
}

TEST_F(CloudClientTest, ConcurrentRequestsOnOneClient) {
  Client client = New({WithToken("tok")});
  server->Handle("GET /v1/things/{n}", [](const cloudserver::Call& c) {
    return Response{.body = Sprintf(R"({"name":"%s"})", c.Param("n"))};
  });
  constexpr int kThreads = 6, kEach = 10;
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        std::string id = Sprintf("%d-%d", t, i);
        Thing got;
        if (client.get(ctx, "/v1/things/" + id, &got) && got.Name == id) ++ok;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(ok, kThreads * kEach);
}

}  // namespace
}  // namespace vostrel::cloud
