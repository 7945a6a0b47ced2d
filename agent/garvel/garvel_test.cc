/*
 * Runs the token session against fake identity and gateway servers and a clock moved by hand. The
 * tests script the servers' next answers, call Token, and then compare the returned token or
 * error, the number of exchanges and the form that was sent. They cover lifetimes, the request's
 * encoding, failures, concurrent callers and the refusal of plain http; the last needs no fake
 * server, because no request is made.
 */
#include "agent/garvel/garvel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "agent/zavid/zavid.h"
#include "base/format.h"
#include "tests/agentfakes/agentfakes.h"

namespace vostrel::agent::garvel {
namespace {

using agentfakes::Answer;

Context bg = Context::Background();

// A session on the fake gateway whose assertions come from the fake identity endpoint.
struct Fixture {
  // The order of members matters: ids and session are built from the servers' URLs and the clock,
  // and session, declared last, is destroyed first. The minter captures this, so a Fixture must
  // stay where it was built. The extra "//" exercises the slash trimming.
  FakeClock clock;
  agentfakes::IdentityServer api;
  agentfakes::Gateway gateway;
  zavid::Client ids = zavid::Client::New(api.URL(), Secret(std::vector<uint8_t>{'c'}), "garvel");
  std::unique_ptr<Session> session = Session::New(
      gateway.URL() + "//", [this](const Context& ctx) { return ids.Token(ctx); }, &clock);

  size_t Exchanges() const { return gateway.TokenRequests().size(); }
};

TEST(Garvel, TokenLifetimeFromExpiresIn) {
  struct Case {
    std::string expires_in;  // the JSON member, or empty for none
    Duration reused;         // how long the token is returned without an exchange
  };
  // Each reuse time is the lifetime less the 120 s margin: 3600 gives 3480 and 121 gives 1, while
  // the values that fall back to 180 s give 60.
  std::vector<Case> cases = {
      {R"(,"expires_in":3600)", Seconds(3480)},
      {R"(,"expires_in":121)", Seconds(1)},
      {R"(,"expires_in":120)", Seconds(60)},
      {R"(,"expires_in":0)", Seconds(60)},
      {R"(,"expires_in":-5)", Seconds(60)},
      {"", Seconds(60)},
      {R"(,"expires_in":"3600")", Seconds(60)},
      // Past a day the gateway is not believed.
      {R"(,"expires_in":9000000000000000000)", Seconds(24 * 3600 - 120)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expires_in);
    Fixture f;
    f.gateway.ScriptTokens({{.body = R"({"access_token":"first")" + c.expires_in + "}"}});
    EXPECT_EQ(f.session->Token(bg).value(), "first");
    f.clock.Advance(c.reused - Seconds(1));
    EXPECT_EQ(f.session->Token(bg).value(), "first");
    EXPECT_EQ(f.Exchanges(), 1u);
    // Now exactly 120 s are left, which no longer counts as enough, so this last second brings the
    // second exchange.
    f.clock.Advance(Seconds(1));
    EXPECT_EQ(f.session->Token(bg).value(), "at-1");
    EXPECT_EQ(f.Exchanges(), 2u);
  }
}

TEST(Garvel, ExchangeFormAndForget) {
  Fixture f;
  // The token holds a space, "+", "/" and "=", which must arrive as "+", "%2B", "%2F" and "%3D"
  // for the form to decode back to it.
  f.api.Script({{.body = R"({"identity_token":"a b+c/d="})"}});
  EXPECT_EQ(f.session->Token(bg).value(), "at-1");
  auto seen = f.gateway.TokenRequests().at(0);
  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.path, "/oauth/token");
  EXPECT_EQ(seen.headers["content-type"], "application/x-www-form-urlencoded");
  EXPECT_EQ(seen.body,
            "assertion=a+b%2Bc%2Fd%3D&grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Ajwt-"
            "bearer");
  EXPECT_EQ(seen.headers.count("authorization"), 0u);

  // Forget makes the next Token mint a new assertion and exchange it.
  f.session->Forget();
  EXPECT_EQ(f.session->Token(bg).value(), "at-2");
  EXPECT_EQ(f.api.Requests().size(), 2u);
  EXPECT_EQ(f.gateway.TokenRequests().at(1).body.substr(0, 15), "assertion=id-1&");
  EXPECT_EQ(MCPURL("https://g.example/base//"), "https://g.example/base/mcp");
}

TEST(Garvel, FailuresKeepTheHeldToken) {
  struct Case {
    std::string name;
    std::vector<Answer> identity;  // scripted identity answers
    Answer token;
    std::string error;
    bool connection_off = false;
  };
  // The expected texts are exact: the HTML 502 case ends in two spaces because error and
  // description are both empty there.
  std::vector<Case> cases = {
      {"access denied",
       {},
       {.status = 400, .body = R"({"error":"access_denied"})"},
       "garvel: this co-worker's connection is turned off in Garvel",
       true},
      {"invalid grant",
       {},
       {.status = 400, .body = R"({"error":"invalid_grant","error_description":"expired"})"},
       "garvel: sign in: status 400 invalid_grant expired"},
      {"HTML 502",
       {},
       {.status = 502, .body = "<html>bad gateway</html>", .content_type = "text/html"},
       "garvel: sign in: status 502  "},
      {"200 not JSON", {}, {.body = "<html>"}, "garvel: sign in returned no token"},
      {"200 without a token",
       {},
       {.body = R"({"expires_in":3600})"},
       "garvel: sign in returned no token"},
      {"refused credential",
       {{.status = 401, .body = "{}"}},
       {},
       "garvel: mint assertion: zavid: credential refused (status 401)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    EXPECT_EQ(f.session->Token(bg).value(), "at-1");
    f.clock.Advance(Seconds(3500));  // inside the margin: the next Token exchanges
    f.api.Script(c.identity);
    // When the identity answer fails, the gateway is never asked. A token answer scripted then
    // would stay queued and be served to the later call that has to succeed.
    if (c.identity.empty()) f.gateway.ScriptTokens({c.token});
    auto r = f.session->Token(bg);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Text(), c.error);
    EXPECT_EQ(Is(r.error(), ErrConnectionOff), c.connection_off);
    if (!c.identity.empty()) {
      // The typed error must still be found through the text that Token wraps around it.
      EXPECT_NE(As<zavid::ErrRefused>(r.error()), nullptr);
    }
    // The held token was not cleared: it is still good for 100 s, but inside the margin, so the
    // next call exchanges again and succeeds.
    auto again = f.session->Token(bg);
    ASSERT_TRUE(again.has_value()) << again.error();
  }
}

// Whichever thread locks first exchanges while the others wait on the mutex; they then find its
// token cached. The fake clock stands still, so that token cannot expire in between.
TEST(Garvel, ConcurrentCallersShareOneExchange) {
  Fixture f;
  std::vector<std::thread> threads;
  std::vector<std::string> got(6);
  for (size_t i = 0; i < got.size(); ++i) {
    // i is captured by value, so each thread writes its own element; a failure shows up as the
    // wrong string.
    threads.emplace_back([&, i] { got[i] = f.session->Token(bg).value_or("failed"); });
  }
  for (auto& t : threads) t.join();
  for (const auto& g : got) EXPECT_EQ(g, "at-1");
  EXPECT_EQ(f.Exchanges(), 1u);
}

TEST(Garvel, SecretsStayOffPlainHttp) {
  int minted = 0;
  auto session =
      Session::New("http://gateway.example.com", [&](const Context&) -> Result<std::string> {
        ++minted;
        return std::string("assertion-secret");
      });
  // Token mints before SignIn checks the URL, so an assertion already exists when the error is
  // made; the text check below makes sure it did not leak into it.
  auto r = session->Token(bg);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(Is(r.error(), ErrInsecureURL));
  EXPECT_EQ(r.error().Text().find("assertion-secret"), std::string::npos);
}

}  // namespace
}  // namespace vostrel::agent::garvel
