/*
 * Runs the identity client against an in-process fake of the agent API and checks both sides of
 * the exchange: the request that arrives and the token or error that comes back. Each test starts
 * its own server, so recorded requests and numbered tokens don't carry over between tests.
 * Failures are checked by their text and also by type or sentinel, since callers can branch on
 * those.
 */
#include "agent/zavid/zavid.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/format.h"
#include "base/json.h"
#include "tests/agentfakes/agentfakes.h"

namespace vostrel::agent::zavid {
namespace {

using agentfakes::Answer;

Context bg = Context::Background();
constexpr std::string_view kCredential = "cred-very-secret";

Secret Cred() {
  // The length comes from the view, so no terminating zero becomes part of the secret.
  return Secret(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(kCredential.data()),
                                         kCredential.size()));
}

TEST(Zavid, SendsTheCredentialAndAudience) {
  agentfakes::IdentityServer api;
  struct Case {
    std::string base_suffix, audience;
  };
  // Every suffix must lead to the same request path, and an empty audience must still be sent as
  // an empty string.
  for (const auto& c : std::vector<Case>{{"", "garvel"}, {"/", "vostrel"}, {"///", ""}}) {
    SCOPED_TRACE(c.base_suffix + " " + c.audience);
    auto client = Client::New(api.URL() + c.base_suffix, Cred(), c.audience);
    auto token = client.Token(bg);
    ASSERT_TRUE(token.has_value()) << token.error();
    auto seen = api.Requests().back();
    EXPECT_EQ(seen.method, "POST");
    EXPECT_EQ(seen.path, "/api/auth/agent/identity");
    EXPECT_EQ(seen.headers["authorization"], "Bearer " + std::string(kCredential));
    EXPECT_EQ(seen.headers["content-type"], "application/json");
    EXPECT_EQ(json::Parse(seen.body).value(), json::Json({{"audience", c.audience}}));
  }
  // Nothing is cached: each call asks again.
  auto client = Client::New(api.URL(), Cred(), "garvel");
  // The loop above made three requests to this server, so the fourth gets id-4; a cached token
  // would make the next call return id-4 again.
  EXPECT_EQ(client.Token(bg).value(), "id-4");
  EXPECT_EQ(client.Token(bg).value(), "id-5");
}

TEST(Zavid, AnswersAndRefusals) {
  agentfakes::IdentityServer api;
  struct Case {
    Answer answer;
    std::string token;  // the token, or else the error text
    int refused;        // the status of ErrRefused, 0 when not refused
  };
  std::vector<Case> cases = {
      {{.body = R"({"identity_token":"abc","other":1})"}, "abc", 0},
      {{.body = "{}"}, "zavid: identity token was empty", 0},
      {{.body = R"({"identity_token":""})"}, "zavid: identity token was empty", 0},
      {{.status = 401, .body = "{}"}, "zavid: credential refused (status 401)", 401},
      {{.status = 403, .body = "no"}, "zavid: credential refused (status 403)", 403},
      {{.status = 400, .body = "{}"}, "zavid: identity token: status 400", 0},
      {{.status = 502, .body = "<html>"}, "zavid: identity token: status 502", 0},
  };
  auto client = Client::New(api.URL(), Cred(), "garvel");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.token);
    // Set before the call, so that the next request gets this case's answer.
    api.Script({c.answer});
    auto r = client.Token(bg);
    if (r) {
      // A case meant to fail that succeeds is caught here too, as its token would be compared with
      // the error text.
      EXPECT_EQ(*r, c.token);
      continue;
    }
    EXPECT_EQ(r.error().Text(), c.token);
    const ErrRefused* refused = As<ErrRefused>(r.error());
    // Only 401 and 403 carry ErrRefused; for a 400 or 502 the pointer is null and counts as 0.
    EXPECT_EQ(refused ? refused->Status : 0, c.refused);
  }
  api.Script({{.body = "not json"}});
  auto bad = client.Token(bg);
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().Text().starts_with("zavid: decode identity token: ")) << bad.error();
}

TEST(Zavid, TransportFailuresAndPlainHttpKeepTheCredentialOut) {
  std::string closed_url;
  {
    // Destroyed at the end of the block, which leaves an address whose server has gone.
    agentfakes::IdentityServer gone;
    closed_url = gone.URL();
  }
  struct Case {
    std::string url;
    bool insecure;
  };
  // The ftp case shows that a loopback host does not excuse a scheme other than http or https.
  for (const auto& c : std::vector<Case>{
           {closed_url, false}, {"http://agent.example.com", true}, {"ftp://127.0.0.1", true}}) {
    SCOPED_TRACE(c.url);
    auto r = Client::New(c.url, Cred(), "garvel").Token(bg);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().Text().starts_with("zavid: request identity token: ")) << r.error();
    EXPECT_EQ(Is(r.error(), ErrInsecureURL), c.insecure);
    EXPECT_EQ(r.error().Text().find(kCredential), std::string::npos);
  }
  auto [ctx, cancel] = WithCancel(bg);
  cancel();
  // This server is running, so the ended context is what makes the call fail.
  agentfakes::IdentityServer api;
  auto r = Client::New(api.URL(), Cred(), "garvel").Token(ctx);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(Is(r.error(), ErrCanceled));
}

}  // namespace
}  // namespace vostrel::agent::zavid
