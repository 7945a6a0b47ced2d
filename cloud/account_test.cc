// Sign-in, workspaces, members, registry, retention, grants and templates against the fake
// platform: one table of every call with its exact request and result, the push-approval
// outcomes, and the record helpers.
#include "cloud/account.h"

#include <gtest/gtest.h>

#include "cloud/project.h"
#include "cloud/testing/table.h"
#include "tests/cloudserver/server.h"

namespace vostrel::cloud {
namespace {

using cloudserver::Response;
using testing::Case;
using testing::RunTable;
using testing::Text;

using testing::Json200;
using testing::Refused;

// Adds nothing to its base: `server`, `client` and `ctx`, which the tests use without declaring
// them, come from PlatformFixture. The subclass exists so these tests run under a suite name of
// their own.
class CloudAccountTest : public testing::PlatformFixture {};

// Serves both as a scripted reply and as the expected text, so its keys must stay in the order in
// which the record is written. It has no `mfa_methods` because an empty list is left out, while an
// empty `mfa_token` is still written. The push test cuts off the first character and splices the
// rest into another object, so the text has to begin with the brace.
const std::string kLogin =
    R"({"jwt":"j.w.t","active_workspace":"w","active_project":"p","active_env":"e",)"
    R"("mfa_required":false,"mfa_token":""})";

// The rows follow a sign-in with a second factor: the login reply hands out `m1`, and the code and
// push calls send it back as `mfa_token`. Each row scripts its own reply and passes the token
// literally, so no row depends on an earlier one.
TEST_F(CloudAccountTest, SignInAndIdentity) {
  // Used as reply and as expectation, which makes the row a round trip of all five fields. The
  // poll token appears in clear in the expected text, so a secret lost or masked while parsing
  // would fail the row.
  const std::string challenge = R"({"challenge_id":"c1","poll_token":"pt","number":42,)"
                                R"("expires_at":"2026-01-02T03:04:05Z","devices_notified":2})";
  // A row holds a name, the scripted replies, the call, the exact requests expected and the result
  // as text. A failure row adds either the error to match or `nullopt` and true. The password
  // `pw"1` checks JSON escaping in the body. The refused login expects the error text to be
  // exactly the server's message, so an error that quoted the password would fail. Keys missing
  // from a reply come out as defaults, as `jwt` does in the first row.
  const Case cases[] = {
      {"login",
       {{"POST /v1/auth/accounts/login",
         Json200(R"({"mfa_required":true,"mfa_token":"m1","mfa_methods":["totp","push"]})")}},
       [&] { return Text(client.Login(ctx, "ann", SecretFromText("pw\"1"))); },
       {{"POST", "/v1/auth/accounts/login", R"({"username":"ann","password":"pw\"1"})"}},
       R"({"jwt":"","active_workspace":"","active_project":"","active_env":"",)"
       R"("mfa_required":true,"mfa_token":"m1","mfa_methods":["totp","push"]})"},
      {"a refused login does not quote the password",
       {{"POST /v1/auth/accounts/login", Refused(401, "invalid credentials")}},
       [&] { return Text(client.Login(ctx, "ann", SecretFromText("hunter2"))); },
       {{"POST", "/v1/auth/accounts/login", R"({"username":"ann","password":"hunter2"})"}},
       "invalid credentials",
       std::nullopt,
       true},
      {"login with a code",
       {{"POST /v1/auth/accounts/login/mfa", Json200(kLogin)}},
       [&] { return Text(client.LoginMFA(ctx, SecretFromText("m1"), "123456")); },
       {{"POST", "/v1/auth/accounts/login/mfa", R"({"mfa_token":"m1","code":"123456"})"}},
       kLogin},
      {"start push",
       {{"POST /v1/auth/accounts/login/mfa/push", Json200(challenge)}},
       [&] { return Text(client.StartLoginPush(ctx, SecretFromText("m1"))); },
       {{"POST", "/v1/auth/accounts/login/mfa/push", R"({"mfa_token":"m1"})"}},
       challenge},
      {"me",
       {{"GET /v1/auth/me", Json200(R"({"slug":"u1","username":"a@b.c","verified":true})")}},
       [&] { return Text(client.Me(ctx)); },
       {{"GET", "/v1/auth/me"}},
       R"({"slug":"u1","username":"a@b.c","name":"","verified":true,"created_at":""})"},
      {"token scope",
       {{"GET /v1/auth/scope", Json200(R"({"kind":"project_token","project":"p"})")}},
       [&] { return Text(client.TokenScope(ctx)); },
       {{"GET", "/v1/auth/scope"}},
       R"({"kind":"project_token","workspace":"","workspace_name":"","project":"p","env":""})"},
  };
  // The calls in the rows capture by reference, so the table has to run here, while the fixture
  // and the locals above are still alive.
  RunTable(*server, cases);
}

// A successful reply is judged by its `jwt` alone: present means approved, absent or empty means
// pending. Of the refusals, 403 and 410 become ordinary results, denied and expired, so a polling
// loop can end on a status. The 500 stays an error.
TEST_F(CloudAccountTest, PollLoginPushOutcomes) {
  // Only the id and the poll token matter to a poll: the id goes into the path and the token into
  // the body. The number, expiry and device count keep their defaults and are not sent.
  PushChallenge challenge{.ChallengeID = "c1", .PollToken = SecretFromText("pt")};
  // Sent unescaped, this id would add a path segment and address a different resource; the last
  // row expects `a%2Fb` instead.
  PushChallenge slashed{.ChallengeID = "a/b", .PollToken = SecretFromText("pt")};
  const std::string target = "/v1/auth/accounts/login/mfa/push/c1";
  // Both tokens travel in the body, none in the URL. The text is the same for every row, since the
  // outcome depends on the reply and not on what is sent.
  const std::string body = R"({"mfa_token":"m1","poll_token":"pt"})";
  auto poll = [&](const PushChallenge& c) {
    return Text(client.PollLoginPush(ctx, c, SecretFromText("m1")));
  };
  // In the approved row, `kLogin.substr(1)` drops the opening brace, so the reply reads
  // `{"status":"pending","jwt":"j.w.t",...}` and is still approved. The next row is the reverse:
  // status "approved" with an empty `jwt` stays pending, so a caller is never told it is signed in
  // without a token. An empty body counts as pending too, not as a parse error. `response` is
  // missing from every outcome but approved because the optional is unset.
  const Case cases[] = {
      {"approved",
       {{"POST " + target, Json200(R"({"status":"pending",)" + kLogin.substr(1))}},
       [&] { return poll(challenge); },
       {{"POST", target, body}},
       R"({"status":"approved","response":)" + kLogin + "}"},
      {"no jwt is pending whatever the status says",
       {{"POST " + target, Json200(R"({"status":"approved","jwt":""})")}},
       [&] { return poll(challenge); },
       {{"POST", target, body}},
       R"({"status":"pending"})"},
      {"an empty body is pending",
       {{"POST " + target, Json200("")}},
       [&] { return poll(challenge); },
       {{"POST", target, body}},
       R"({"status":"pending"})"},
      {"403 is denied",
       {{"POST " + target, Refused(403, "denied by user")}},
       [&] { return poll(challenge); },
       {{"POST", target, body}},
       R"({"status":"denied"})"},
      {"410 is expired",
       {{"POST " + target, Response{.status = 410, .body = ""}}},
       [&] { return poll(challenge); },
       {{"POST", target, body}},
       R"({"status":"expired"})"},
      {"500 is the error",
       {{"POST " + target, Refused(500, "boom")}},
       [&] { return poll(challenge); },
       {{"POST", target, body}},
       "boom",
       std::nullopt,
       true},
      {"a slash in the challenge id is escaped",
       {{"POST /v1/auth/accounts/login/mfa/push/{id}", Json200("{}")}},
       [&] { return poll(slashed); },
       {{"POST", "/v1/auth/accounts/login/mfa/push/a%2Fb", body}},
       R"({"status":"pending"})"},
  };
  RunTable(*server, cases);

  // The refusal keeps its status for callers that look.
  server->Script("POST " + target, Refused(500, "boom"));
  // Called directly because the table reduces a failure to its text, and "boom" alone does not
  // show which status came back.
  auto err = client.PollLoginPush(ctx, challenge, SecretFromText("m1"));
  // Stops the test here if the call succeeded, since the next line reads the error.
  ASSERT_FALSE(err.has_value());
  auto api = As<APIError>(err.error());
  // Must be an ASSERT: with EXPECT the test would go on and dereference a null pointer when the
  // error is of another kind.
  ASSERT_NE(api, nullptr);
  EXPECT_EQ(api->StatusCode, 500);
}

TEST_F(CloudAccountTest, WorkspacesAndMembers) {
  const auto ws = client.Workspace("w");
  // The members client holds its own client and workspace slug by value, so it doesn't depend on
  // `ws` staying alive.
  const auto members = ws.Members();
  // One reply read by two calls. GetStats takes the three counts and Usage takes the costs,
  // balance and period; each ignores the other's keys, so a new key in this resource breaks
  // neither.
  const std::string usage = R"({"services":3,"deployments":4,"members":5,"wallet_balance":700,)"
                            R"("current_usage":{"total_cost":9},"period":"2026-01"})";
  // The reply has no `estimated_usage`, yet the record is written in full with zeros, so readers
  // can't tell a missing block from one that costs nothing.
  const std::string zero =
      R"({"total_cpu_cost":0,"total_memory_cost":0,"total_storage_cost":0,"total_data_cost":0,)"
      R"("total_zerodata_cost":0,"total_network_cost":0,"total_cost":0})";
  // The parts are all 0 while the total is 9: `total_cost` is taken as the server sent it and not
  // added up from the parts.
  const std::string nine =
      R"({"total_cpu_cost":0,"total_memory_cost":0,"total_storage_cost":0,"total_data_cost":0,)"
      R"("total_zerodata_cost":0,"total_network_cost":0,"total_cost":9})";
  const std::string workspace =
      R"({"slug":"w","name":"W","wallet_balance":10,"created_at":"2026-01-01"})";
  // Rename sends "W2" but the reply still says "W", which shows that the result comes from the
  // reply and not from the argument. The fund reply keeps its key order and its null, so callers
  // get the raw text. The refused fund expects exactly one request even though 502 is a status
  // clients often retry; a second one could charge twice. Band 40000 is above 32767, the largest
  // 16-bit value, and fails the whole call instead of being cut to a wrong number.
  const Case cases[] = {
      {"list workspaces",
       {{"GET /v1/workspaces", Json200("[" + workspace + "]")}},
       [&] { return Text(client.ListWorkspaces(ctx)); },
       {{"GET", "/v1/workspaces"}},
       "[" + workspace + "]"},
      {"create workspace",
       {{"POST /v1/workspaces", Json200(workspace)}},
       [&] { return Text(client.CreateWorkspace(ctx, "W")); },
       {{"POST", "/v1/workspaces", R"({"name":"W"})"}},
       workspace},
      {"get",
       {{"GET /v1/workspaces/w", Json200(workspace)}},
       [&] { return Text(ws.Get(ctx)); },
       {{"GET", "/v1/workspaces/w"}},
       workspace},
      {"rename",
       {{"PUT /v1/workspaces/w", Json200(workspace)}},
       [&] { return Text(ws.Update(ctx, "W2")); },
       {{"PUT", "/v1/workspaces/w", R"({"name":"W2"})"}},
       workspace},
      {"my role",
       {{"GET /v1/workspaces/w/my-role", Json200(R"({"role":"owner"})")}},
       [&] { return Text(ws.MyRole(ctx)); },
       {{"GET", "/v1/workspaces/w/my-role"}},
       R"("owner")"},
      {"stats keep their own keys of the usage resource",
       {{"GET /v1/workspaces/w/usage", Json200(usage)}},
       [&] { return Text(ws.GetStats(ctx)); },
       {{"GET", "/v1/workspaces/w/usage"}},
       R"({"services":3,"deployments":4,"members":5})"},
      {"usage reads the same resource",
       {{"GET /v1/workspaces/w/usage", Json200(usage)}},
       [&] { return Text(ws.Usage(ctx)); },
       {{"GET", "/v1/workspaces/w/usage"}},
       R"({"current_usage":)" + nine + R"(,"estimated_usage":)" + zero +
           R"(,"estimated_monthly_burn":0,"days_of_runway_left":0,"wallet_balance":700,)"
           R"("billing_suspended":false,"billing_negative_balance_allowed":false,)"
           R"("period":"2026-01"})"},
      {"transactions",
       {{"GET /v1/workspaces/w/txns",
         Json200(R"([{"slug":"t1","amount":-5,"created_at":"2026-01-02T03:04:05Z"}])")}},
       [&] { return Text(ws.Transactions(ctx)); },
       {{"GET", "/v1/workspaces/w/txns"}},
       R"([{"slug":"t1","reference":"","provider_reference":"","status":"","type":"",)"
       R"("amount":-5,"currency":"","processor":"","created_at":"2026-01-02T03:04:05Z"}])"},
      {"fund returns the reply as it came",
       {{"POST /v1/workspaces/w/fund", Json200(R"({"z":1,"checkout":{"url":"u"},"a":null})")}},
       [&] { return Text(ws.Fund(ctx, "card", 2500)); },
       {{"POST", "/v1/workspaces/w/fund", R"({"method":"card","amount":2500})"}},
       R"({"z":1,"checkout":{"url":"u"},"a":null})"},
      {"a refused fund is sent once",
       {{"POST /v1/workspaces/w/fund", Refused(502, "bad gateway")}},
       [&] { return Text(ws.Fund(ctx, "card", 2500)); },
       {{"POST", "/v1/workspaces/w/fund", R"({"method":"card","amount":2500})"}},
       "bad gateway",
       std::nullopt,
       true},
      {"list projects",
       {{"GET /v1/workspaces/w/projects", Json200("[]")}},
       [&] { return Text(ws.ListProjects(ctx)); },
       {{"GET", "/v1/workspaces/w/projects"}},
       "[]"},
      {"create project",
       {{"POST /v1/workspaces/w/projects",
         Json200(
             R"({"slug":"p","name":"P","workspace":"w","created_at":"2026-01-02T03:04:05Z"})")}},
       [&] { return Text(ws.CreateProject(ctx, "P")); },
       {{"POST", "/v1/workspaces/w/projects", R"({"name":"P"})"}},
       R"({"slug":"p","name":"P","workspace":"w","created_at":"2026-01-02T03:04:05Z"})"},
      {"alerts",
       {{"GET /v1/workspaces/w/alerts",
         Json200(R"({"success":true,"volumes":[{"service":"db","used_mib":900,)"
                 R"("capacity_mib":1000,"used_percent":90.5,"band":90,"alerted_band":80,)"
                 R"("measured_at":"2026-01-02T03:04:05Z"}]})")}},
       [&] { return Text(ws.Alerts(ctx)); },
       {{"GET", "/v1/workspaces/w/alerts"}},
       R"({"success":true,"volumes":[{"service":"db","service_name":"","service_type":"",)"
       R"("project":"","project_name":"","env":"","env_name":"","used_mib":900,)"
       R"("capacity_mib":1000,"used_percent":90.5,"band":90,"alerted_band":80,)"
       R"("measured_at":"2026-01-02T03:04:05Z"}]})"},
      {"a band outside 16 bits is refused",
       {{"GET /v1/workspaces/w/alerts", Json200(R"({"volumes":[{"band":40000}]})")}},
       [&] { return Text(ws.Alerts(ctx)); },
       {{"GET", "/v1/workspaces/w/alerts"}},
       "parsing response: json: cannot unmarshal number 40000 into field band of type int32",
       std::nullopt,
       true},
      {"members",
       {{"GET /v1/workspaces/w/members",
         Json200(R"([{"slug":"m1","username":"a@b.c","name":"A","role":"admin"}])")}},
       [&] { return Text(members.List(ctx)); },
       {{"GET", "/v1/workspaces/w/members"}},
       R"([{"slug":"m1","username":"a@b.c","name":"A","role":"admin"}])"},
      {"add sends no role",
       {{"POST /v1/workspaces/w/members", Json200("")}},
       [&] {
         // The addresses go out in the order given and the body has no `role` key at all. The rows
         // below fix the neighbouring cases: an empty list becomes null rather than `[]`, and
         // AddWithRole with an empty role sends the same shape as Add.
         return Text(members.Add(ctx, {"a@b.c", "d@e.f"}));
       },
       {{"POST", "/v1/workspaces/w/members", R"({"emails":["a@b.c","d@e.f"]})"}},
       ""},
      {"add with no addresses sends null",
       {{"POST /v1/workspaces/w/members", Json200("")}},
       [&] { return Text(members.Add(ctx, {})); },
       {{"POST", "/v1/workspaces/w/members", R"({"emails":null})"}},
       ""},
      {"add with a role",
       {{"POST /v1/workspaces/w/members", Json200("")}},
       [&] { return Text(members.AddWithRole(ctx, {"a@b.c"}, "admin")); },
       {{"POST", "/v1/workspaces/w/members", R"({"emails":["a@b.c"],"role":"admin"})"}},
       ""},
      {"add with an empty role sends none",
       {{"POST /v1/workspaces/w/members", Json200("")}},
       [&] { return Text(members.AddWithRole(ctx, {"a@b.c"}, "")); },
       {{"POST", "/v1/workspaces/w/members", R"({"emails":["a@b.c"]})"}},
       ""},
      {"remove",
       {{"DELETE /v1/workspaces/w/members/m1", Json200("")}},
       [&] { return Text(members.Remove(ctx, "m1")); },
       {{"DELETE", "/v1/workspaces/w/members/m1"}},
       ""},
      {"update role",
       {{"PATCH /v1/workspaces/w/members/m1/role", Json200("")}},
       [&] { return Text(members.UpdateRole(ctx, "m1", "viewer")); },
       {{"PATCH", "/v1/workspaces/w/members/m1/role", R"({"role":"viewer"})"}},
       ""},
      {"a member slug is one segment",
       {},
       [&] { return Text(members.Remove(ctx, "..")); },
       {},
       R"(cloud: invalid path segment: member "..")",
       ErrInvalidSegment},
  };
  // The last row scripts no reply and expects no request: ".." is refused before sending, because
  // as a path segment it would point from the members to the workspace itself, and this call is a
  // DELETE.
  RunTable(*server, cases);
}

TEST_F(CloudAccountTest, RegistryAndRetention) {
  // The workspace slug is given once and handed down through the registry client to the retention
  // client, so no later call names the workspace.
  const auto reg = client.Workspace("w").Registry();
  const auto retention = reg.Retention();
  // The paths are spelled out here rather than taken from the client, so a wrong path in the
  // client can't also change the expectation.
  const std::string r = "/v1/workspaces/w/registry";
  const std::string rt = r + "/retention";
  // Must match what `given` below encodes to, because it is the expected body of the PUT and of
  // the preview. `tag_exclude` is missing since an empty list is left out; `protect_moving_tags`
  // is written even when false.
  const std::string policy =
      R"({"enabled":true,"protect_moving_tags":false,"rules":[{"repository_pattern":"**",)"
      R"("tag_pattern":"*","policy_kind":"latest","threshold":3}]})";
  // Has no `finished_at`, `error` or `items`: the same text is expected back, so these are left
  // out when unset or empty, and a run without an end time stays distinguishable from a finished
  // one.
  const std::string run =
      R"({"slug":"r1","trigger":"manual","dry_run":true,"started_at":"2026-01-02T03:04:05Z",)"
      R"("status":"done","artifacts_deleted":1,"tags_deleted":2,"bytes_freed_estimate":3})";
  RetentionPolicy given;
  given.Enabled = true;
  // Designated initializers have to follow the order of the struct's fields; TagExclude is skipped
  // and stays empty.
  given.Rules.push_back(
      {.RepositoryPattern = "**", .TagPattern = "*", .PolicyKind = "latest", .Threshold = 3});
  // Checks the prefix shared by the retention calls on its own. EXPECT lets the table run even if
  // it differs.
  EXPECT_EQ(retention.base().value(), rt);
  // Repository names can contain slashes, so they travel as query values: "app/web x&y" becomes
  // `app%2Fweb+x%26y`, where a bare `&` would start another parameter. A run slug is a path
  // segment and uses the other escaping, with a space as `%20`. Script keys carry no query, while
  // the expected request does. The repository, artifact and run listings are unwrapped from their
  // envelopes, and `total` is dropped.
  const Case cases[] = {
      {"get",
       {{"GET " + r, Json200(R"({"name":"w","harbor_project_id":7,"registry_url":"reg.x"})")}},
       [&] { return Text(reg.Get(ctx)); },
       {{"GET", r}},
       R"({"name":"w","harbor_project_id":7,"registry_url":"reg.x"})"},
      {"credentials",
       {{"GET " + r + "/credentials",
         Json200(R"({"registry_url":"reg.x","username":"u","password":"p","cred":"c"})")}},
       [&] { return Text(reg.Credentials(ctx)); },
       {{"GET", r + "/credentials"}},
       R"({"registry_url":"reg.x","username":"u","password":"p","cred":"c"})"},
      {"repositories",
       {{"GET " + r + "/repos", Json200(R"({"repositories":[{"name":"app"}],"total":1})")}},
       [&] { return Text(reg.ListRepos(ctx)); },
       {{"GET", r + "/repos"}},
       R"([{"name":"app"}])"},
      {"artifacts escape the name as a query value",
       {{"GET " + r + "/repos/artifacts",
         Json200(R"({"artifacts":[{"digest":"sha256:1","size":9,"tags":[{"name":"v1"}]}]})")}},
       [&] { return Text(reg.ListArtifacts(ctx, "app/web x&y")); },
       {{"GET", r + "/repos/artifacts?name=app%2Fweb+x%26y"}},
       R"([{"digest":"sha256:1","size":9,"type":"","push_time":"","pull_time":"",)"
       R"("tags":[{"name":"v1","push_time":"","pull_time":"","immutable":false}]}])"},
      {"delete tag sends its keys in order",
       {{"DELETE " + r + "/repos/artifacts", Json200(R"({"success":true,"deleted":"t"})")}},
       [&] { return Text(reg.DeleteTag(ctx, "r", "d", "t")); },
       {{"DELETE", r + "/repos/artifacts?name=r&reference=d&tag=t"}},
       R"("t")"},
      {"delete artifact escapes values",
       {{"DELETE " + r + "/repos/artifacts", Json200(R"({"success":true,"deleted":"sha"})")}},
       [&] { return Text(reg.DeleteArtifact(ctx, "a/b", "sha256:1=2")); },
       {{"DELETE", r + "/repos/artifacts?name=a%2Fb&reference=sha256%3A1%3D2"}},
       R"("sha")"},
      {"retention policy",
       {{"GET " + rt, Json200(policy)}},
       [&] { return Text(retention.Get(ctx)); },
       {{"GET", rt}},
       policy},
      {"set retention policy",
       {{"PUT " + rt, Json200(policy)}},
       [&] { return Text(retention.Set(ctx, given)); },
       {{"PUT", rt, policy}},
       policy},
      {"preview with a policy",
       {{"POST " + rt + "/preview", Json200(run)}},
       [&] { return Text(retention.Preview(ctx, &given)); },
       {{"POST", rt + "/preview", policy}},
       run},
      {"preview without a policy sends no body",
       {{"POST " + rt + "/preview", Json200(run)}},
       [&] { return Text(retention.Preview(ctx, nullptr)); },
       {{"POST", rt + "/preview"}},
       run},
      {"run",
       {{"POST " + rt + "/run", Json200(run)}},
       [&] { return Text(retention.Run(ctx)); },
       {{"POST", rt + "/run"}},
       run},
      {"runs",
       {{"GET " + rt + "/runs", Json200(R"({"runs":[)" + run + R"(],"total":1})")}},
       [&] { return Text(retention.Runs(ctx)); },
       {{"GET", rt + "/runs"}},
       "[" + run + "]"},
      {"one run, its slug escaped",
       {{"GET " + rt + "/runs/{slug}", Json200(run)}},
       [&] { return Text(retention.GetRun(ctx, "r 1/2")); },
       {{"GET", rt + "/runs/r%201%2F2"}},
       run},
  };
  RunTable(*server, cases);
}

TEST_F(CloudAccountTest, GrantsAndTemplates) {
  const auto grants = client.Grants();
  // The catalogue lives under `/v1/templates` and belongs to no workspace, while the client on the
  // next line reads the workspace's own path. Only the latter has Deploy.
  const auto catalog = client.Templates();
  const auto templates = client.Workspace("w").Templates();
  // Leaves out the client and logo addresses and the last use, which are not written when empty or
  // unset; `all_workspaces` is written even when false.
  const std::string grant = R"({"slug":"g1","client_id":"c","client_name":"C","scopes":["read"],)"
                            R"("all_workspaces":false,"workspaces":[{"slug":"w","name":"W"}],)"
                            R"("created_at":"2026-01-02T03:04:05Z"})";
  // The service gives neither vCPUs nor memory, and the expected text doesn't either. The defaults
  // of 2 and 4096 exist only in the result of Size and are not written into the record.
  const std::string tpl =
      R"({"slug":"t","name":"T","description":"d","visibility":"public","status":"ok",)"
      R"("services":[{"key":"db","type":"postgres","postgres":{"storage_gb":20}}],)"
      R"("created_at":"c","updated_at":"u"})";
  const std::string w = "/v1/workspaces/w/templates";
  // Revoke refuses an empty slug itself, with no request expected, since the path would otherwise
  // name the whole grants collection. Deploy leaves out `init_sql` when it is empty. The grant
  // listing ignores `success`, so a caller who gets a list can't conclude from it that the flag
  // was true.
  const Case cases[] = {
      {"grants",
       {{"GET /v1/oauth/grants", Json200(R"({"success":true,"data":[)" + grant + "]}")}},
       [&] { return Text(grants.List(ctx)); },
       {{"GET", "/v1/oauth/grants"}},
       "[" + grant + "]"},
      {"a listing with success false is still returned",
       {{"GET /v1/oauth/grants", Json200(R"({"success":false,"data":[)" + grant + "]}")}},
       [&] { return Text(grants.List(ctx)); },
       {{"GET", "/v1/oauth/grants"}},
       "[" + grant + "]"},
      {"revoke",
       {{"DELETE /v1/oauth/grants/g1", Json200("")}},
       [&] { return Text(grants.Revoke(ctx, "g1")); },
       {{"DELETE", "/v1/oauth/grants/g1"}},
       ""},
      {"revoke without a slug sends nothing",
       {},
       [&] { return Text(grants.Revoke(ctx, "")); },
       {},
       "grant slug is required",
       ErrGrantSlugRequired},
      {"catalogue",
       {{"GET /v1/templates", Json200("[" + tpl + "]")}},
       [&] { return Text(catalog.List(ctx)); },
       {{"GET", "/v1/templates"}},
       "[" + tpl + "]"},
      {"catalogue template",
       {{"GET /v1/templates/t", Json200(tpl)}},
       [&] { return Text(catalog.Get(ctx, "t")); },
       {{"GET", "/v1/templates/t"}},
       tpl},
      {"workspace templates",
       {{"GET " + w, Json200("[]")}},
       [&] { return Text(templates.List(ctx)); },
       {{"GET", w}},
       "[]"},
      {"workspace template",
       {{"GET " + w + "/t", Json200(tpl)}},
       [&] { return Text(templates.Get(ctx, "t")); },
       {{"GET", w + "/t"}},
       tpl},
      {"deploy",
       {{"POST " + w + "/t/deploy",
         Json200(R"({"services":[],"outputs":[{"service":"db","name":"URL","value":"v"}]})")}},
       [&] { return Text(templates.Deploy(ctx, "t", {.Project = "p", .Env = "e"})); },
       {{"POST", w + "/t/deploy", R"({"project":"p","env":"e"})"}},
       R"({"services":[],"outputs":[{"service":"db","name":"URL","value":"v"}]})"},
  };
  RunTable(*server, cases);
}

TEST(CloudAccountRecords, TemplateSizeAndInitSQL) {
  TemplateService bare{.Key = "web"};
  TemplateService sized{.Key = "db",
                        .VCPUs = 1,
                        .Memory = 512,
                        .Postgres = TemplatePostgresService{.StorageGB = 20},
                        .PersistentStorages = {{.SizeGB = 5}, {.SizeGB = 10}}};
  // Copies both services, so the ingress added to `bare` further down does not reach the template.
  Template tpl{.Services = {bare, sized}};
  // Zero vCPUs and memory are replaced by the defaults; storage has none and stays 0. The extra
  // parentheses keep the macro from splitting its argument at the commas inside the braces.
  EXPECT_EQ(bare.Size(), (TemplateSize{2, 4096, 0}));
  // Storage is 5 + 10 from the persistent storages plus 20 from Postgres. The figures 1 and 512
  // are below the defaults and still kept: the defaults stand in for 0 and are not a minimum.
  EXPECT_EQ(sized.Size(), (TemplateSize{1, 512, 35}));
  // Defaults are applied per service before adding: 2 + 1 vCPUs, 4096 + 512 memory, 0 + 35
  // storage.
  EXPECT_EQ(tpl.Size(), (TemplateSize{3, 4608, 35}));
  // With no services there is nothing to apply a default to, so the sum is zero and not 2 and
  // 4096.
  EXPECT_EQ(Template{}.Size(), (TemplateSize{0, 0, 0}));

  EXPECT_FALSE(bare.Public());
  bare.Ingress.push_back({.Port = 80, .Protocol = "http"});
  EXPECT_TRUE(bare.Public());

  // Each path becomes one service, in order. An empty path counts as none, so three empty ones
  // give the same answer as no services at all.
  struct {
    std::vector<std::string> paths;
    std::pair<std::string, bool> want;
  } const cases[] = {
      {{}, {"", false}},
      {{"", "", ""}, {"", false}},
      {{"", "b.sql", "c.sql"}, {"s1", true}},
      {{"a.sql", "b.sql"}, {"s0", true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.paths.size());
    Template t;
    for (size_t i = 0; i < c.paths.size(); ++i) {
      // The key comes from the position, so the wanted key tells which service was picked: for "",
      // "b.sql", "c.sql" it is `s1`, the first with a path, and not `s2`, the last.
      t.Services.push_back({.Key = "s" + std::to_string(i), .InitSQLPath = c.paths[i]});
    }
    EXPECT_EQ(t.TakesInitSQL(), c.want);
  }
}

TEST(CloudAccountRecords, ExactTextMatches) {
  // The near misses each rule out a looser comparison: other letter case, a longer text that
  // starts with the right one, and the empty text a default-constructed scope would have.
  struct {
    std::string kind;
    bool want;
  } const kinds[] = {
      {"project_token", true},
      {"Project_Token", false},
      {"project_tokens", false},
      {"user", false},
      {"", false},
  };
  for (const auto& c : kinds) {
    SCOPED_TRACE(c.kind);
    EXPECT_EQ(TokenScope{.Kind = c.kind}.IsProjectToken(), c.want);
  }

  LoginResponse login{.MFAMethods = {"totp", "push"}};
  OAuthGrant grant{.Scopes = {"read", "write"}};
  // "tot" is a prefix of a listed method and must not match; "push" is second in the list, so the
  // search has to go past the first entry.
  struct {
    std::string name;
    bool want;
  } const names[] = {
      {"totp", true}, {"push", true}, {"TOTP", false}, {"tot", false}, {"", false},
  };
  for (const auto& c : names) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(login.HasMFAMethod(c.name), c.want);
  }
  EXPECT_TRUE(grant.HasScope("write"));
  EXPECT_FALSE(grant.HasScope("Write"));
  EXPECT_FALSE(grant.HasScope("admin"));
  // An empty list matches nothing, not even an empty name, so a login reply without methods offers
  // none.
  EXPECT_FALSE(LoginResponse{}.HasMFAMethod(""));
}

}  // namespace
}  // namespace vostrel::cloud
