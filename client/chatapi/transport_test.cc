// The transport: base URL, token modes, refusals and their error bodies, answers that do not
// decode, failures without an answer, cancellation, path segments and header values.
#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "base/format.h"
#include "client/chatapi/internal.h"
#include "client/chatapi/testing/fixture.h"

namespace vostrel::chatapi {
namespace {

using testing::HasStatus;
using testing::ServerTest;

// Paths begin with '/', so a slash left on the base would be doubled. The third address shows that
// removing just one is not enough.
TEST(ChatapiNewTest, RemovesEveryTrailingSlash) {
  for (const char* url : {"http://h:1", "http://h:1/", "http://h:1///"}) {
    SCOPED_TRACE(url);
    EXPECT_EQ(Client::New(url)->baseURL(), "http://h:1");
  }
}

class ChatapiTransportTest : public ServerTest {};

// The server sees exactly "/v1/me"; with an untrimmed base the target would start with several
// slashes.
TEST_F(ChatapiTransportTest, PathIsAppendedToATrimmedBase) {
  auto c = Client::New(server->URL() + "///");
  c->Authenticate(alice_key, alice, alice_device);
  auto me = c->Me(ctx);
  ASSERT_TRUE(me.has_value()) << me.error();
  EXPECT_EQ(me->UserID, alice);
  EXPECT_EQ(me->Email, "alice@example.com");
  EXPECT_EQ(me->DisplayName, "Alice");
  EXPECT_EQ(Last("GET /v1/me").target, "/v1/me");
}

// Pins how an error body becomes Message and Reason, and how both differ from the text that is
// printed.
TEST_F(ChatapiTransportTest, RefusalsCarryStatusMessageAndReason) {
  // One blank, 8190 a's, one blank and 11808 b's make 20000 bytes. The first 8192 are the blanks
  // and the a's, so trimming leaves 8190 a's. Trimming before the cut would let one b into the
  // message.
  const std::string long_body = " " + std::string(8190, 'a') + " " + std::string(11808, 'b');
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::string message;
    std::string reason;
  };
  // A reason counts only beside an "error" that is a non-empty string. Otherwise the whole trimmed
  // body becomes the message and the reason stays empty, even if the body has one.
  const Case cases[] = {
      {"json error and reason", 403, R"({"error":"not yours","reason":"forbidden"})", "not yours",
       "forbidden"},
      {"json error without reason", 409, R"({"error":"taken"})", "taken", ""},
      {"plain text is trimmed", 404, "   404 page not found\n", "404 page not found", ""},
      {"empty body", 500, "", "(no body)", ""},
      {"long body is cut at 8192 bytes before trimming", 502, long_body, std::string(8190, 'a'),
       ""},
      {"reason without error keeps the raw text", 400, R"({"reason":"r"})", R"({"reason":"r"})",
       ""},
      {"empty error keeps the raw text", 400, R"( {"error":"","reason":"r"} )",
       R"({"error":"","reason":"r"})", ""},
      {"error of another type keeps the raw text", 400, R"({"error":5})", R"({"error":5})", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server->FailNext("GET /v1/me", 1, c.status, c.body);
    auto me = client->Me(ctx);
    ASSERT_FALSE(me.has_value());
    const Error* e = As<Error>(me.error());
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->Status, c.status);
    EXPECT_EQ(e->Message, c.message);
    EXPECT_EQ(e->Reason, c.reason);
    EXPECT_EQ(e->Path, "GET /v1/me");
    // The printed text has status and message but not the reason, which callers read from the
    // field.
    EXPECT_EQ(me.error().Text(), Sprintf("chatapi: GET /v1/me: %d %s", c.status, c.message));
  }
}

TEST_F(ChatapiTransportTest, RefusalFoundThroughWrapping) {
  auto c = Client::New(server->URL());
  auto me = c->Me(ctx);  // no token at all: the server refuses
  ASSERT_FALSE(me.has_value());
  // Wrapping puts text in front and keeps the cause, so As still finds the Error with its status
  // and reason.
  vostrel::Error wrapped = Wrap(me.error(), "app: load account: %w");
  const Error* e = As<Error>(wrapped);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Status, 401);
  EXPECT_EQ(e->Reason, "unauthenticated");
  // An unknown route answers the server's plain 404 text, which reaches Message unchanged.
  auto missing = client->Do(ctx, "GET", "/v1/nowhere", nullptr, nullptr);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Text(), "chatapi: GET /v1/nowhere: 404 404 page not found");
}

// A 2xx status is not enough for success: unless it is a 204, the body must hold a JSON object
// that the reader can use.
TEST_F(ChatapiTransportTest, SuccessfulAnswersThatDoNotDecode) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::string error;  // empty: success with this user id
    std::string user_id;
  };
  // An empty body is fine with 204, which is not decoded, but is an EOF error with 200. Reading
  // stops after the first JSON value, so text behind it does no harm.
  const Case cases[] = {
      {"204 leaves the record empty", 204, "", "", ""},
      {"200 without a body", 200, "", "chatapi: decode GET /v1/me: EOF", ""},
      {"200 with blanks only", 200, "  \n", "chatapi: decode GET /v1/me: EOF", ""},
      {"not JSON", 200, "<html>", "chatapi: decode GET /v1/me: invalid JSON", ""},
      {"an array", 200, "[1]",
       "chatapi: decode GET /v1/me: json: cannot unmarshal array into object", ""},
      {"a field of the wrong type", 200, R"({"user_id":7})",
       "chatapi: decode GET /v1/me: json: cannot unmarshal number into field user_id of type "
       "string",
       ""},
      {"one value is read, the rest ignored", 200, R"({"user_id":"u1"} trailing)", "", "u1"},
      {"unknown keys are ignored", 200, R"({"user_id":"u2","shoe_size":44})", "", "u2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server->FailNext("GET /v1/me", 1, c.status, c.body);
    auto me = client->Me(ctx);
    if (c.error.empty()) {
      ASSERT_TRUE(me.has_value()) << me.error();
      EXPECT_EQ(me->UserID, c.user_id);
      // No row names an email, so this shows that keys absent from the answer leave their fields
      // empty.
      EXPECT_EQ(me->Email, "");
    } else {
      ASSERT_FALSE(me.has_value());
      EXPECT_EQ(me.error().Text(), c.error);
      // Error stands for a refusal by the server. A success that cannot be decoded must not be
      // found as one.
      EXPECT_EQ(As<Error>(me.error()), nullptr);
    }
  }
}

TEST_F(ChatapiTransportTest, DeeplyNestedAnswersAreRefusedNotFollowed) {
  // Depth 3 gives "[[[]]]".
  auto nested = [](int depth) {
    std::string s(static_cast<size_t>(depth), '[');
    return s + std::string(static_cast<size_t>(depth), ']');
  };
  struct Case {
    const char* name;
    std::string body;
  };
  // The second row hides the depth under a key that is not read, so skipping a value has to
  // respect the limit too. The third goes one level past kMaxDepth, so a limit set any higher
  // would fail here.
  const Case cases[] = {
      {"100000 levels (200 KB)", nested(100000)},
      {"deep inside a key the reader ignores", R"({"user_id":"u1","extra":)" + nested(50000) + "}"},
      {"just past the limit", nested(json::kMaxDepth + 1)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server->FailNext("GET /v1/me", 1, 200, c.body);
    auto me = client->Me(ctx);
    ASSERT_FALSE(me.has_value());
    EXPECT_TRUE(Is(me.error(), json::ErrTooDeep)) << me.error();
    // Only the start of the text is compared; the kind of error is settled by Is above.
    EXPECT_TRUE(me.error().Text().starts_with("chatapi: decode GET /v1/me: json: nesting too deep"))
        << me.error();
  }
  // A list reader walks (and copies) every element: the case that used to exhaust the stack.
  server->FailNext("GET /v1/workspaces/{ws}/members", 1, 200,
                   R"({"members":)" + nested(100000) + "}");
  auto members = client->ListWorkspaceMembers(ctx, "w1");
  ASSERT_FALSE(members.has_value());
  EXPECT_TRUE(Is(members.error(), json::ErrTooDeep)) << members.error();

  // A refusal whose body is too deep to read is reported by its text.
  server->FailNext("GET /v1/me", 1, 400, nested(4000));
  // 4000 levels are 8000 characters, below the 8192 at which error bodies are cut, so the message
  // holds the whole text.
  auto refused = client->Me(ctx);
  ASSERT_FALSE(refused.has_value());
  const auto* e = As<Error>(refused.error());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Status, 400);
  EXPECT_EQ(e->Message, nested(4000));
}

// Bad bytes in a string do not fail the answer: each one is replaced and the rest of the record is
// read as usual.
TEST_F(ChatapiTransportTest, InvalidUtf8InAnAnswerReadsAsReplacement) {
  // The UTF-8 bytes of U+FFFD, the replacement character.
  const std::string fffd = "\xEF\xBF\xBD";
  server->FailNext("GET /v1/workspaces/{ws}/members", 1, 200,
                   "{\"members\":[{\"user_id\":\"u1\",\"display_name\":\"Bj\xF6rn\"},"
                   "{\"user_id\":\"u2\",\"display_name\":\"Zo\xC3\xAB \xE2\x82\"}]}");
  auto members = client->ListWorkspaceMembers(ctx, "w1");
  ASSERT_TRUE(members.has_value()) << members.error();
  ASSERT_EQ(members->size(), 2u);
  // A lone F6 byte gives one replacement, and the letters after it are kept.
  EXPECT_EQ((*members)[0].DisplayName, "Bj" + fffd + "rn");
  EXPECT_EQ((*members)[1].UserID, "u2");
  // C3 AB is a valid pair and stays. E2 82 is a three-byte character with its last byte missing
  // and gives two replacements, one for each byte.
  EXPECT_EQ((*members)[1].DisplayName, "Zo\xC3\xAB " + fffd + fffd);

  // The reason of a refusal is read the same way.
  server->FailNext("GET /v1/me", 1, 403, "{\"error\":\"no \xFF\",\"reason\":\"r\"}");
  auto refused = client->Me(ctx);
  ASSERT_FALSE(refused.has_value());
  const auto* e = As<Error>(refused.error());
  ASSERT_NE(e, nullptr);
  // FF can never occur in UTF-8, so it is replaced in error bodies as well, and the body still
  // parses as JSON.
  EXPECT_EQ(e->Message, "no " + fffd);
  EXPECT_EQ(e->Reason, "r");
}

// The three ways to call: without a token, with a fixed text sent as given, and with a device key
// that signs for each request.
TEST_F(ChatapiTransportTest, TokenModes) {
  auto anonymous = Client::New(server->URL());
  ASSERT_TRUE(anonymous->StartEmailLogin(ctx, "carol@example.com").has_value());
  EXPECT_EQ(Last("POST /v1/auth/email/start").Header("authorization"), "");

  auto boot = Client::New(server->URL());
  boot->UseBootstrapToken("opaque bootstrap text");
  // The server refuses this text, which does not matter here; the test is about the header that
  // was sent.
  EXPECT_THAT(boot->Me(ctx), HasStatus(401));
  EXPECT_EQ(Last("GET /v1/me").Header("authorization"), "Bearer opaque bootstrap text");

  // Device mode: a fresh token per request, each verified by the server.
  ASSERT_TRUE(client->Me(ctx).has_value());
  std::string first = Last("GET /v1/me").Header("authorization");
  ASSERT_TRUE(client->Me(ctx).has_value());
  std::string second = Last("GET /v1/me").Header("authorization");
  // Equal headers would mean that a token was kept and used again.
  EXPECT_NE(first, second);
  for (const auto& h : {first, second}) {
    // Bootstrap tokens are ruled out, so only a valid device token can pass.
    auto caller = server->VerifyBearer(h, /*allow_bootstrap=*/false);
    ASSERT_TRUE(caller.has_value()) << caller.error();
    EXPECT_EQ(caller->user_id, alice);
    EXPECT_EQ(caller->device_id, alice_device);
  }
}

TEST_F(ChatapiTransportTest, TokenHeaderWinsOverAnExtraAuthorization) {
  // The name is in lower case on purpose: the client's "Authorization" has to replace it although
  // the spelling differs.
  Headers extra{{"authorization", "Bearer forged"}, {"X-Extra", "1"}};
  ASSERT_TRUE(client->doWithHeaders(ctx, "GET", "/v1/me", nullptr, nullptr, &extra).has_value());
  auto req = Last("GET /v1/me");
  EXPECT_EQ(req.Header("x-extra"), "1");
  EXPECT_EQ(req.Header("authorization").find("forged"), std::string::npos);
  // A comma would show that two values were joined into one header.
  EXPECT_EQ(req.Header("authorization").find(','), std::string::npos) << "one header only";
  // Without a token function the extra header is sent as given.
  auto anonymous = Client::New(server->URL());
  EXPECT_THAT(anonymous->doWithHeaders(ctx, "GET", "/v1/me", nullptr, nullptr, &extra),
              HasStatus(401));
  EXPECT_EQ(Last("GET /v1/me").Header("authorization"), "Bearer forged");
}

// A client that cannot sign must report that and stop, not fall back to a request without a token.
TEST_F(ChatapiTransportTest, TokenFailureSendsNothing) {
  auto c = Client::New(server->URL());
  // Device id 0 counts as missing, so signing fails before a request is made.
  c->Authenticate(alice_key, alice, 0);
  server->ClearRequests();
  auto me = c->Me(ctx);
  ASSERT_FALSE(me.has_value());
  EXPECT_EQ(me.error().Text(),
            "chatapi: token: chatapi: user id and device id are required to sign");
  EXPECT_TRUE(server->Requests().empty());
}

// Runs tokens through the server's own checks, with the time between signing and checking under
// the test's control.
TEST_F(ChatapiTransportTest, ServerVerifiesEveryDeviceToken) {
  // The server is never given the public half of this key, so its signature cannot be verified.
  auto other = DeviceKey::Generate().value();
  struct Case {
    const char* name;
    Duration server_offset;  // server time minus real time
    const DeviceKey* key;
    // alice_device stands for "the seeded device" and is exchanged for the real id below; 9999 is
    // used as it is.
    uint32_t device;
    std::string reason;  // empty: accepted
  };
  // A token lives 300 seconds: at 290 it is accepted, at 301 it has expired. With the server 10
  // seconds behind, the token comes from the future and is refused too.
  const Case cases[] = {
      {"fresh token", Seconds(0), &alice_key, alice_device, ""},
      {"near the end of its 300 seconds", Seconds(290), &alice_key, alice_device, ""},
      {"expired", Seconds(301), &alice_key, alice_device, "token_expired"},
      {"not yet valid", Seconds(-10), &alice_key, alice_device, "token_not_yet_valid"},
      {"signed by another key", Seconds(0), &other, alice_device, "token_signature"},
      {"unknown device", Seconds(0), &alice_key, 9999, "unknown_device"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The token is signed at a fixed moment and the server's clock is set from that moment, so
    // a second boundary passing while a busy machine starts the server changes nothing.
    FakeClock token_clock(RealClock().Now());
    FakeClock server_clock(token_clock.Now() + c.server_offset);
    // The clock is given at the start, so each case needs a server of its own, with its own user
    // and device.
    auto s = chatserver::Server::Start({.clock = &server_clock}).value();
    std::string user = s->SeedUser("alice@example.com");
    uint32_t device = s->SeedDevice(user, alice_key.PublicKeyPEM().value());
    auto cl = Client::New(s->URL());
    auto token = c.key->Sign(user, c.device == alice_device ? device : c.device, token_clock);
    ASSERT_TRUE(token.has_value()) << token.error();
    // Sends the token signed above word for word. Authenticate would sign a new one for the
    // request, and the fixed moment would be lost.
    cl->UseBootstrapToken(*token);
    auto me = cl->Me(ctx);
    if (c.reason.empty()) {
      ASSERT_TRUE(me.has_value()) << me.error();
      continue;
    }
    ASSERT_FALSE(me.has_value());
    const Error* e = As<Error>(me.error());
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->Status, 401);
    EXPECT_EQ(e->Reason, c.reason);
    // The text is the same for each refusal; only Reason tells an expired token from a bad
    // signature.
    EXPECT_EQ(me.error().Text(), "chatapi: GET /v1/me: 401 invalid token");
  }
}

// Covers a cancelled context, a passed deadline and a dead server. None has a status, so the cause
// must stay visible through the wrapping.
TEST_F(ChatapiTransportTest, NoAnswerKeepsTheCause) {
  // Cancelled before the call.
  auto [cancelled, cancel] = WithCancel(ctx);
  cancel();
  auto me = client->Me(cancelled);
  ASSERT_FALSE(me.has_value());
  EXPECT_TRUE(Is(me.error(), ErrCanceled));
  EXPECT_EQ(me.error().Text(), "chatapi: GET /v1/me: context canceled");

  // A deadline that passes while the server holds the request.
  FakeClock clock;
  auto [timed, release] = WithTimeout(Context::Background(&clock), Seconds(5));
  auto gate = server->HoldNext("GET /v1/me");
  Result<Account> held = vostrel::Error("not run");
  std::thread caller([&, timed_ctx = timed] { held = client->Me(timed_ctx); });
  // Waits until the server holds the request, so the deadline passes during the call and not
  // before it.
  ASSERT_TRUE(gate->Arrived());
  clock.Advance(Seconds(5));
  // Joined while the gate is still shut: the call has to end by its deadline alone. Opening the
  // gate first could let the answer arrive.
  caller.join();
  gate->Open();
  release();
  ASSERT_FALSE(held.has_value());
  EXPECT_TRUE(Is(held.error(), ErrDeadlineExceeded));
  EXPECT_EQ(held.error().Text(), "chatapi: GET /v1/me: context deadline exceeded");

  // A server that is gone.
  server->Stop();
  auto gone = client->Me(ctx);
  ASSERT_FALSE(gone.has_value());
  // Only the start is compared, as the rest is the system's reason for the failed connection.
  EXPECT_EQ(gone.error().Text().rfind("chatapi: GET /v1/me: ", 0), 0u) << gone.error();
  EXPECT_EQ(As<Error>(gone.error()), nullptr);
  EXPECT_FALSE(Is(gone.error(), ErrCanceled));
}

// An identifier may not change which route is called. It is escaped into one segment, or refused
// when escaping cannot help.
TEST_F(ChatapiTransportTest, IdentifiersAreOnePathSegment) {
  struct Case {
    const char* name;
    std::string id;
    std::string error;   // empty: sent
    std::string target;  // what the server sees
  };
  // In the second row the slashes and the '?' are escaped while the dots and '=' stay, since dots
  // within a longer segment have no special meaning. Alone, "." and ".." would be read as steps in
  // the path.
  const Case cases[] = {
      {"plain uuid", "6f1c1d0e-0b5f-4c53-9f43-0a1f2d3e4b5c", "",
       "/v1/workspaces/6f1c1d0e-0b5f-4c53-9f43-0a1f2d3e4b5c/members"},
      {"slash and query", "a/../b?x=1", "", "/v1/workspaces/a%2F..%2Fb%3Fx=1/members"},
      {"dot-dot", "..", "chatapi: workspace id is not a valid path segment", ""},
      {"dot", ".", "chatapi: workspace id is not a valid path segment", ""},
      {"empty", "", "chatapi: workspace id is empty", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server->ClearRequests();
    auto r = client->ListWorkspaceMembers(ctx, c.id);
    if (!c.error.empty()) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().Text(), c.error);
      // The refusal must come from the client, before any request.
      EXPECT_TRUE(server->Requests().empty());
      continue;
    }
    auto reqs = server->Requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].target, c.target);
  }
}

TEST_F(ChatapiTransportTest, AnswersOverTheCapAreRefusedUndecoded) {
  // The padding alone fills the cap and the JSON around it goes past. The body is well formed, so
  // only its size can be the cause of the refusal.
  const std::string big =
      R"({"user_id":"u","pad":")" + std::string(internal::kMaxAnswerBytes, 'x') + R"("})";
  server->FailNext("GET /v1/me", 1, 200, big);
  auto me = client->Me(ctx);
  ASSERT_FALSE(me.has_value());
  EXPECT_TRUE(Is(me.error(), http::ErrBodyTooLarge)) << me.error();
  EXPECT_EQ(me.error().Text(),
            "chatapi: decode GET /v1/me: reply body too large (over 33554432 bytes)");
}

// The token is part of the path, so errors name the route with a "{token}" placeholder instead.
// Each way to fail builds its text differently and is tried here.
TEST_F(ChatapiTransportTest, JoinLinkTokenStaysOutOfErrorTexts) {
  const std::string token = "s3cret-join-token";
  const std::string route = "GET /v1/workspaces/join/{token}";
  struct Case {
    const char* name;
    std::function<void()> script;
    std::string error;
  };
  // The case that stops the server has to be last, as nothing can be asked of it afterwards. Its
  // expected text is only a beginning, which is why the loop compares prefixes.
  const Case cases[] = {
      {"refused", [&] { server->FailNext(route, 1, 404, R"({"error":"no such link"})"); },
       "chatapi: GET /v1/workspaces/join/{token}: 404 no such link"},
      {"answer that does not decode", [&] { server->FailNext(route, 1, 200, "<html>"); },
       "chatapi: decode GET /v1/workspaces/join/{token}: invalid JSON"},
      {"no answer", [&] { server->Stop(); }, "chatapi: GET /v1/workspaces/join/{token}: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.script();
    auto r = client->PreviewJoinLink(ctx, token);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Text().rfind(c.error, 0), 0u) << r.error();
    EXPECT_EQ(r.error().Text().find(token), std::string::npos) << r.error();
    // Only the refused case yields an Error with a Path; the other two are checked by their text
    // alone.
    if (const Error* e = As<Error>(r.error())) {
      EXPECT_EQ(e->Path.find(token), std::string::npos);
    }
  }
}

// The first line lists characters that stay as they are. In the second, a blank becomes %20 and
// not '+', and '%' becomes %25, so text that is already escaped is escaped again. The third shows
// that escaping works on bytes: one letter of two bytes gives two escapes.
TEST(ChatapiSharedRoutinesTest, EscapeSegment) {
  EXPECT_EQ(internal::EscapeSegment("azAZ09-_.~$&+=:@"), "azAZ09-_.~$&+=:@");
  EXPECT_EQ(internal::EscapeSegment("a/b?c d;e,f#%"), "a%2Fb%3Fc%20d%3Be%2Cf%23%25");
  EXPECT_EQ(internal::EscapeSegment("\xc3\xa9"), "%C3%A9");
}

TEST(ChatapiSharedRoutinesTest, ErrorBodyOfAFailedRead) {
  // A body that broke off is treated as none, so "partial" does not appear as the server's
  // message.
  EXPECT_EQ(internal::errorBody("partial", /*read_failed=*/true).first, "(no body)");
}

TEST(ChatapiSharedRoutinesTest, DecNamesTheField) {
  auto ok = internal::dec("AQI=", "identity_key");
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(*ok, (Bytes{1, 2}));
  // The same text without its '=' is refused, so padding is required. The error names the field,
  // which tells the caller which part of a record was bad.
  auto bad = internal::dec("AQI", "identity_key");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Text(),
            "chatapi: invalid base64 in identity_key: illegal base64 data at input byte 0");
}

TEST(ChatapiSharedRoutinesTest, PreKeyWireForms) {
  // No keys must give an empty array, not null.
  EXPECT_EQ(json::Dump(internal::oneTimeDTOs({})), "[]");
  EXPECT_EQ(json::Dump(internal::oneTimeDTOs({{7, {1, 2, 3}}})),
            R"([{"key_id":7,"public_key":"AQID"}])");
  // "last_resort" is written only when true; the second key leaves it out instead of sending
  // false.
  EXPECT_EQ(json::Dump(internal::kyberDTOs({{1, {1}, {2}, true}, {2, {3}, {4}, false}})),
            R"([{"key_id":1,"public_key":"AQ==","signature":"Ag==","last_resort":true},)"
            R"({"key_id":2,"public_key":"Aw==","signature":"BA=="}])");
}

TEST_F(ChatapiTransportTest, HeaderValuesCannotBreakTheRequest) {
  DeviceMaterial m{1, 1, "", "", alice_key.PublicKeyPEM().value(), {5, 1}};
  server->ClearRequests();
  // Sent as it is, the line break in the secret would end its header and start another one. The
  // error names the header but does not repeat the value, which is a secret.
  auto r = client->ClaimDeviceLink(ctx, "link", "secret\r\nX-Injected: 1", m);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), R"(chatapi: invalid header field value for "X-Device-Link-Secret")");
  EXPECT_TRUE(server->Requests().empty());
}

}  // namespace
}  // namespace vostrel::chatapi
