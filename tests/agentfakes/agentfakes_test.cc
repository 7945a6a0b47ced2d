// The agent API stand-in's own behaviour that the mail client's tests do not reach: the
// credential check, the managed-computer check and the computer paths it hands on to the cloud
// platform's fake server.
#include "tests/agentfakes/agentfakes.h"

#include <gtest/gtest.h>

#include "base/http/http.h"
#include "base/json.h"
#include "tests/cloudserver/server.h"

namespace vostrel::agentfakes {
namespace {

Context bg = Context::Background();
// Used on both sides of the forwarding test: appended to the agent API's computer prefix when
// sending, and on its own as the path the cloud server is scripted for and should receive.
constexpr std::string_view kComputerPath = "/v1/workspaces/me/projects/me/envs/me/svcs/me/computer";

struct Got {
  int status = 0;
  std::string body;
};

// An empty credential sends no Authorization header at all, and an empty body sends neither a body
// nor a Content-Type.
Got Call(const std::string& method, const std::string& url, const std::string& credential,
         const std::string& body = "") {
  http::HeaderList headers = {{"Accept", "application/json"}};
  if (!credential.empty()) headers.emplace_back("Authorization", "Bearer " + credential);
  if (!body.empty()) headers.emplace_back("Content-Type", "application/json");
  // The success range of 100 to 599 makes refusals such as 401, 404 and 503 come back as ordinary
  // responses whose status the tests can compare. The body is passed as a view of the caller's
  // string, which outlives this call.
  auto resp = http::Perform(
      bg, {.method = method,
           .url = url,
           .headers = headers,
           .body = body.empty() ? std::nullopt
                                : std::optional<std::span<const uint8_t>>(std::span<const uint8_t>(
                                      reinterpret_cast<const uint8_t*>(body.data()), body.size())),
           .success_min = 100,
           .success_max = 599});
  EXPECT_TRUE(resp.has_value()) << resp.error();
  // A failed request has no response to read, so the caller gets status 0, which matches none of
  // the expected statuses.
  if (!resp) return {};
  return {resp->status, resp->body};
}

TEST(AgentAPI, RefusesAWrongOrMissingCredential) {
  AgentAPI api({.credential = "right"});
  for (std::string path : {"/api/auth/agent/identity", "/api/agents/me/mail",
                           "/api/agents/me/computer", "/api/agents/me/computer/x"}) {
    SCOPED_TRACE(path);
    // "right2" starts with the good credential, so comparing only a prefix would let it through.
    for (std::string cred : {"", "wrong", "right2"}) {
      // The identity path is otherwise asked with POST, and no cloud server is set for the last
      // path, so 401 here shows that the credential is checked first.
      EXPECT_EQ(Call("GET", api.URL() + path, cred).status, 401) << cred;
    }
  }
  EXPECT_EQ(Call("POST", api.URL() + "/api/auth/agent/identity", "right", "{}").status, 200);
  // Four paths times three bad credentials make 12, plus the accepted POST.
  EXPECT_EQ(api.Requests().size(), 13u);  // refused ones are recorded too
}

TEST(AgentAPI, ComputerCheck) {
  AgentAPI api({.credential = "c"});
  struct Case {
    std::optional<std::pair<bool, std::string>> set;
    int status;
    json::Json body;
  };
  std::vector<Case> cases = {
      {std::pair<bool, std::string>{true, ""}, 200, {{"available", true}, {"reason", ""}}},
      {std::pair<bool, std::string>{false, "quota"},
       200,
       {{"available", false}, {"reason", "quota"}}},
      {std::nullopt, 404, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    api.SetComputer(c.set);
    Got got = Call("GET", api.URL() + "/api/agents/me/computer", "c");
    EXPECT_EQ(got.status, c.status);
    // The 404 case has no body to compare; its nullptr is only a filler.
    if (c.status == 200) {
      EXPECT_EQ(json::Parse(got.body).value(), c.body);
    }
  }
}

TEST(AgentAPI, ForwardsComputerPathsToTheCloudServer) {
  auto cloud = cloudserver::Server::Start().value();
  AgentAPI api({.credential = "c"});
  std::string base = api.URL() + "/api/agents/me/computer";
  // Nothing to forward to yet.
  EXPECT_EQ(Call("GET", base + std::string(kComputerPath) + "/display", "c").status, 404);

  api.ForwardComputerTo(cloud->URL());
  cloud->Script("GET " + std::string(kComputerPath) + "/display",
                {.body = R"({"width":1280,"height":800})"});
  // The {action} pattern takes in the click request below.
  cloud->Script("POST " + std::string(kComputerPath) + "/{action}",
                {.status = 503, .body = R"({"message":"machine is down"})"});
  Got display = Call("GET", base + std::string(kComputerPath) + "/display", "c");
  EXPECT_EQ(display.status, 200);
  EXPECT_EQ(json::Parse(display.body).value(), json::Json({{"width", 1280}, {"height", 800}}));
  Got click = Call("POST", base + std::string(kComputerPath) + "/click?x=1", "c", R"({"x":3})");
  // An error status and its body must come back through the agent API unchanged.
  EXPECT_EQ(click.status, 503);
  EXPECT_EQ(click.body, R"({"message":"machine is down"})");

  auto seen = cloud->Requests();
  // The display request made before ForwardComputerTo never reached the cloud server, so only the
  // two later ones count.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].target, std::string(kComputerPath) + "/display");
  EXPECT_EQ(seen[1].method, "POST");
  // The agent API's own prefix is gone from the target, while the query string is kept.
  EXPECT_EQ(seen[1].target, std::string(kComputerPath) + "/click?x=1");
  EXPECT_EQ(seen[1].body, R"({"x":3})");
  // The agent's credential stays with the agent API.
  EXPECT_EQ(seen[1].Header("authorization"), "");
}

}  // namespace
}  // namespace vostrel::agentfakes
