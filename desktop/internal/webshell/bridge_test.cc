/*
 * Exercises the bridge over real loopback sockets, with a plain HTTP client and a WebSocket client
 * in place of a browser. The fixture binds two calls on a dispatcher, starts a bridge on an
 * ephemeral port and lends both to the tests, which send requests with chosen tokens, cookies and
 * origins and compare status, headers and body. Events are emitted on the dispatcher and read back
 * through the WebSocket clients. The last tests cover shutdown and the token that each started
 * bridge makes for itself.
 */
#include "desktop/internal/webshell/bridge.h"

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>

#include "base/json.h"
#include "base/sync.h"
#include "desktop/internal/webshell/runtime.h"
#include "desktop/internal/webshell/testing/site_files.h"

namespace vostrel::webshell {
namespace {

namespace net = boost::asio;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = net::ip::tcp;

// What is left of a response once its connection is gone. Headers are kept in a map, so of a
// repeated header only the last value remains.
struct Reply {
  int status = 0;
  std::string body;
  std::map<std::string, std::string> headers;  // lower-case names
};

using Headers = std::map<std::string, std::string>;

// One HTTP request to the bridge on a fresh connection.
Reply Send(uint16_t port, http::verb method, const std::string& target, const Headers& headers,
           const std::string& body = "") {
  // The calls here block and use the throwing overloads, so a refused connection or a broken
  // response fails the test with an exception instead of returning a Reply.
  net::io_context io;
  tcp::socket socket(io);
  socket.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
  // 11 is how Beast writes HTTP/1.1.
  http::request<http::string_body> req{method, target, 11};
  req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
  // set replaces a field of the same name, so a caller can override the Host given above.
  for (const auto& [k, v] : headers) req.set(k, v);
  req.body() = body;
  // Derives Content-Length from the body, so it has to come after the body is assigned.
  req.prepare_payload();
  http::write(socket, req);
  boost::beast::flat_buffer buffer;
  http::response<http::string_body> res;
  http::read(socket, buffer, res);
  Reply out;
  out.status = res.result_int();
  out.body = res.body();
  for (const auto& f : res) {
    std::string name(f.name_string());
    // tolower is undefined for negative values other than EOF, which a plain char can hold, hence
    // the cast to unsigned char first.
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    out.headers[name] = std::string(f.value());
  }
  return out;
}

// Gives each test its own dispatcher and running bridge, and so its own token and port.
class BridgeTest : public ::testing::Test {
 protected:
  // A failed ASSERT in SetUp makes gtest skip the test body, so the tests can use bridge_ without
  // a null check.
  void SetUp() override {
    ASSERT_TRUE(dispatcher_->Bind<>("ChatService.State", [](const Context&) -> Result<Json> {
      return Json{{"stage", "ready"}, {"preview", true}};
    }));
    ASSERT_TRUE(dispatcher_->Bind<std::string>("ChatService.Unlock",
                                               [](const Context&, std::string) -> Result<Json> {
                                                 // Fails whatever the passphrase is, which gives the
                                                 // tests a handler error with a known sentence.
                                                 return Error("Wrong passphrase. Try again.");
                                               }));
    auto b = Bridge::Start({.dispatcher = dispatcher_.get(), .assets = &assets_});
    ASSERT_TRUE(b) << b.error().Text();
    bridge_ = std::move(*b);
  }

  Reply Call(const Headers& headers, const std::string& body) {
    return Send(bridge_->Port(), http::verb::post, std::string(kCallPath), headers, body);
  }
  // Headers that pass both checks of a call, the token and the origin. They are built on demand
  // because both values are known only once the bridge has started.
  Headers Good() const {
    return {{"X-Vostrel-Token", bridge_->Token()},
            {"Origin", bridge_->Origin()},
            {"Content-Type", "application/json"}};
  }

  // The order of these members matters: they are destroyed in reverse, so the bridge closes and
  // joins its threads before the assets and the dispatcher it points to go away.
  std::unique_ptr<Dispatcher> dispatcher_ = Dispatcher::New();
  Assets assets_{testing::SiteFiles()};
  std::unique_ptr<Bridge> bridge_;
};

TEST_F(BridgeTest, CallNeedsTheTokenAndTheBridgesOwnOrigin) {
  const std::string state = R"({"name":"ChatService.State","args":[]})";
  const std::string token = bridge_->Token();
  const std::string origin = bridge_->Origin();
  // The origin is compared as a whole string, so a port that differs by one is enough to be
  // refused, though the host is the same.
  std::string other_port = "http://127.0.0.1:" + std::to_string(bridge_->Port() + 1);
  struct Case {
    std::string label;
    Headers headers;
    int want;
  };
  const Case cases[] = {
      {"token and origin", {{"X-Vostrel-Token", token}, {"Origin", origin}}, 200},
      {"no token", {{"Origin", origin}}, 403},
      {"wrong token",
       {{"X-Vostrel-Token", std::string(token.size(), '0')}, {"Origin", origin}},
       403},
      {"token prefix", {{"X-Vostrel-Token", token.substr(0, 10)}, {"Origin", origin}}, 403},
      {"no origin", {{"X-Vostrel-Token", token}}, 403},
      {"other site", {{"X-Vostrel-Token", token}, {"Origin", "https://evil.example"}}, 403},
      {"other port", {{"X-Vostrel-Token", token}, {"Origin", other_port}}, 403},
      {"localhost name",
       {{"X-Vostrel-Token", token},
        {"Origin", "http://localhost:" + std::to_string(bridge_->Port())}},
       403},
      {"null origin", {{"X-Vostrel-Token", token}, {"Origin", "null"}}, 403},
      {"token cookie",
       {{"Cookie", "a=b; " + bridge_->CookieName() + "=" + token}, {"Origin", origin}},
       200},
      {"cookie of another port", {{"Cookie", "vostrel_token_1=" + token}, {"Origin", origin}}, 403},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Reply r = Call(c.headers, state);
    EXPECT_EQ(r.status, c.want);
    if (c.want == 200) {
      // The keys come out sorted, so "preview" precedes "stage" although the handler lists them
      // the other way round.
      EXPECT_EQ(r.body, R"({"result":{"preview":true,"stage":"ready"}})");
    } else {
      // A refusal must not carry the call's result in its body.
      EXPECT_EQ(r.body.find("ready"), std::string::npos);
    }
  }
  // The token in the query works too (as the page's first load brings it).
  Reply q = Send(bridge_->Port(), http::verb::post, std::string(kCallPath) + "?token=" + token,
                 {{"Origin", origin}}, state);
  // The query is cut off before the path is compared with kCallPath, so the added token doesn't
  // stop the request from being routed as a call.
  EXPECT_EQ(q.status, 200);
}

TEST_F(BridgeTest, CallAnswersErrorsAsTheirSentence) {
  struct Case {
    std::string body;
    int status;
    std::string want;
  };
  // A request that parses is answered with 200 even when the call fails: the failure is in the
  // "error" member, whether it comes from the handler or from the dispatcher's checks of name,
  // count and types. Only a body that can't be parsed as a call gives 400.
  const Case cases[] = {
      {R"({"name":"ChatService.Unlock","args":["pw"]})", 200,
       R"({"error":"Wrong passphrase. Try again."})"},
      {R"({"name":"ChatService.Nope","args":[]})", 200,
       R"({"error":"webshell: unknown call \"ChatService.Nope\""})"},
      {R"({"name":"ChatService.Unlock","args":[]})", 200,
       R"({"error":"webshell: ChatService.Unlock takes 1 argument(s), got 0"})"},
      {R"({"name":"ChatService.Unlock","args":[7]})", 200,
       R"({"error":"webshell: ChatService.Unlock: argument 1 must be a string, got integer"})"},
      {"{broken", 400, R"({"error":"webshell: bad arguments: the call request is not JSON"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    Reply r = Call(Good(), c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.want);
    EXPECT_EQ(r.headers["content-type"], "application/json");
  }
  // The token and origin are good here, so the 405 comes from the method alone.
  Reply get = Send(bridge_->Port(), http::verb::get, std::string(kCallPath), Good());
  EXPECT_EQ(get.status, 405);
}

TEST_F(BridgeTest, ServesFilesWithTheRuntimeInjectedAndSetsTheCookie) {
  const std::string token = bridge_->Token();
  // The first load of a page: the token is in the query, with neither a cookie nor an Origin. A
  // GET may come without an Origin, unlike a call.
  Reply page = Send(bridge_->Port(), http::verb::get, "/?token=" + token, {});
  ASSERT_EQ(page.status, 200);
  EXPECT_EQ(page.headers["content-type"], "text/html; charset=utf-8");
  // The tag stands before the title, so the runtime is loaded before the page's own scripts.
  EXPECT_EQ(page.body,
            "<!DOCTYPE html>\n<html><head><script src=\"/__vostrel/runtime.js\"></script>"
            "<title>t</title></head><body>hi</body></html>\n");
  EXPECT_EQ(page.headers["set-cookie"],
            bridge_->CookieName() + "=" + token + "; Path=/; HttpOnly; SameSite=Strict");

  // From here on the cookie alone carries the token, as it does when a browser fetches the page's
  // other files.
  Headers cookie{{"Cookie", bridge_->CookieName() + "=" + token}};
  struct Case {
    std::string target;
    int status;
    std::string type;
  };
  const Case cases[] = {
      {"/nested/app.js", 200, "text/javascript; charset=utf-8"},
      {"/icon.svg", 200, "image/svg+xml"},
      {"/__vostrel/runtime.js", 200, "text/javascript; charset=utf-8"},
      {"/missing.css", 404, "text/plain; charset=utf-8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    Reply r = Send(bridge_->Port(), http::verb::get, c.target, cookie);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.headers["content-type"], c.type);
    // The cookie is set only when the token came in the query, so these requests don't get it
    // again. Looking up an absent header in the map yields an empty string.
    EXPECT_TRUE(r.headers["set-cookie"].empty());
  }
  Reply runtime = Send(bridge_->Port(), http::verb::get, "/__vostrel/runtime.js", cookie);
  EXPECT_EQ(runtime.body, RuntimeScript());
  Reply js = Send(bridge_->Port(), http::verb::get, "/nested/app.js", cookie);
  EXPECT_EQ(js.body, "console.log(1);\n");  // only HTML gets the tag

  // Without the token nothing is served, not even files; a page of another site is refused.
  for (std::string target : {"/", "/nested/app.js", "/__vostrel/runtime.js", "/missing"}) {
    // The token is checked before the path is looked up, so "/missing" gives 403 and not 404, and
    // a caller without the token can't learn which files exist.
    SCOPED_TRACE(target);
    EXPECT_EQ(Send(bridge_->Port(), http::verb::get, target, {}).status, 403);
    EXPECT_EQ(Send(bridge_->Port(), http::verb::get, target + "?token=nope", {}).status, 403);
  }
  // The copy keeps the valid cookie, so the refusal can only be due to the Origin.
  Headers foreign = cookie;
  foreign["Origin"] = "https://evil.example";
  EXPECT_EQ(Send(bridge_->Port(), http::verb::get, "/nested/app.js", foreign).status, 403);
  // Nor does another site's page get the cookie by sending the token it somehow learnt.
  Reply planted = Send(bridge_->Port(), http::verb::get, "/?token=" + token,
                       {{"Origin", "https://evil.example"}});
  EXPECT_EQ(planted.status, 403);
  // The 403 alone would not show this, since a cookie could be set on a refusal as well.
  EXPECT_FALSE(planted.headers.contains("set-cookie"));
}

// A WebSocket client of the events endpoint.
class EventsClient {
 public:
  // Connects and performs the handshake at once. A failed TCP connection throws, while a refused
  // handshake is only recorded for ok(), because some tests expect it.
  EventsClient(uint16_t port, const Headers& headers) : ws_(io_) {
    ws_.next_layer().connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
    // The decorator runs when the handshake request is built, which is how the cookie, token and
    // Origin get into it. It holds its own copy of the headers, so the caller's map need not live
    // on.
    ws_.set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
      for (const auto& [k, v] : headers) req.set(k, v);
    }));
    boost::system::error_code ec;
    ws_.handshake(response_, "127.0.0.1:" + std::to_string(port), std::string(kEventsPath), ec);
    ok_ = !ec;
  }
  bool ok() const { return ok_; }
  // Blocks until a whole message arrives and throws when the connection ends. There is no timeout,
  // so a call without an event to come waits on. The message must be valid JSON, because the parse
  // result is dereferenced unchecked.
  Json Next() {
    boost::beast::flat_buffer buffer;
    ws_.read(buffer);
    return *json::Parse(boost::beast::buffers_to_string(buffer.data()));
  }

 private:
  // Declared before ws_ because the stream is built on this context and has to be destroyed before
  // it.
  net::io_context io_;
  websocket::stream<tcp::socket> ws_;
  websocket::response_type response_;
  bool ok_ = false;
};

TEST_F(BridgeTest, EventsReachEveryWebSocketClient) {
  Headers good{{"Cookie", bridge_->CookieName() + "=" + bridge_->Token()},
               {"Origin", bridge_->Origin()}};
  // Both connect before the first Emit, since an event goes only to clients subscribed at that
  // moment.
  EventsClient one(bridge_->Port(), good), two(bridge_->Port(), good);
  ASSERT_TRUE(one.ok());
  ASSERT_TRUE(two.ok());
  // The bridge subscribes before it answers the handshake: nothing emitted from now on is lost.
  dispatcher_->Emit("chat:message", Json{{"id", "m1"}, {"text", "hi"}});
  dispatcher_->Emit("update:state", Json{{"phase", "idle"}});
  // Each client has its own queue, so both get both events, in the order they were emitted.
  // Reading one client to the end first takes nothing from the other.
  for (EventsClient* c : {&one, &two}) {
    EXPECT_EQ(c->Next(),
              (Json{{"name", "chat:message"}, {"payload", {{"id", "m1"}, {"text", "hi"}}}}));
    EXPECT_EQ(c->Next(), (Json{{"name", "update:state"}, {"payload", {{"phase", "idle"}}}}));
  }
}

TEST_F(BridgeTest, EventsWebSocketNeedsTheTokenAndTheOrigin) {
  const std::string cookie = bridge_->CookieName() + "=" + bridge_->Token();
  struct Case {
    std::string label;
    Headers headers;
  };
  // Each case lacks or spoils one condition and keeps the path right. The second shows that the
  // WebSocket demands an Origin, where a plain GET for a file does not.
  const Case cases[] = {
      {"no token", {{"Origin", bridge_->Origin()}}},
      {"no origin", {{"Cookie", cookie}}},
      {"other origin", {{"Cookie", cookie}, {"Origin", "https://evil.example"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EventsClient client(bridge_->Port(), c.headers);
    EXPECT_FALSE(client.ok());
    // The same handshake by hand, to see the answer's status.
    Headers upgrade = c.headers;
    // Connection and Upgrade are what make the bridge treat this GET as a WebSocket handshake;
    // without them it would be handled as a request for a file.
    upgrade["Connection"] = "Upgrade";
    upgrade["Upgrade"] = "websocket";
    upgrade["Sec-WebSocket-Version"] = "13";
    // The bridge refuses before it accepts the handshake, so the key takes no part in the answer.
    upgrade["Sec-WebSocket-Key"] = "dGhlIHNhbXBsZSBub25jZQ==";
    Reply r = Send(bridge_->Port(), http::verb::get, std::string(kEventsPath), upgrade);
    EXPECT_EQ(r.status, 403);
  }
}

TEST_F(BridgeTest, CloseDisconnectsClientsAndStopsListening) {
  Headers good{{"X-Vostrel-Token", bridge_->Token()}, {"Origin", bridge_->Origin()}};
  EventsClient client(bridge_->Port(), good);
  // The client must be connected before Close, or the throw expected below would prove nothing
  // about disconnecting it.
  ASSERT_TRUE(client.ok());
  uint16_t port = bridge_->Port();
  bridge_->Close();
  // The type of exception is left open, as the read can end with a close frame or with a dropped
  // connection.
  EXPECT_ANY_THROW(client.Next());
  net::io_context io;
  tcp::socket socket(io);
  boost::system::error_code ec;
  // The overload with an error code reports the refused connection in ec instead of throwing.
  socket.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port), ec);
  EXPECT_TRUE(ec);
  // The second call finds the stopping flag already set and returns at once. The fixture relies on
  // the same rule, as destroying the bridge closes it again.
  bridge_->Close();  // idempotent
}

TEST(BridgeToken, IsFreshForEachRunAndFromTheRandomSource) {
  auto d = Dispatcher::New();
  Assets assets(testing::SiteFiles());
  // Both bridges run at the same time on one dispatcher, so their ephemeral ports must differ.
  auto a = Bridge::Start({.dispatcher = d.get(), .assets = &assets});
  auto b = Bridge::Start({.dispatcher = d.get(), .assets = &assets});
  ASSERT_TRUE(a);
  ASSERT_TRUE(b);
  // 32 random bytes, written as two hexadecimal digits each, give 64 characters.
  EXPECT_EQ((*a)->Token().size(), 64u);
  EXPECT_NE((*a)->Token(), (*b)->Token());
  EXPECT_EQ((*a)->OpenURL(), (*a)->Origin() + "/?token=" + (*a)->Token());
  EXPECT_NE((*a)->CookieName(), (*b)->CookieName());
}

}  // namespace
}  // namespace vostrel::webshell
