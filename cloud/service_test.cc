// Services, deployments and logs against the fake platform: one table of every call (method, raw
// target, body bytes, result or error), then deploying an image when a step fails, waiting for a
// deployment on a fake clock, and reading logs up to a limit.
#include "cloud/service.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/format.h"
#include "cloud/testing/table.h"
#include "tests/cloudserver/server.h"

namespace vostrel::cloud {
namespace {

using cloudserver::Response;
using testing::Case;
using testing::Reply;
using testing::RunTable;
using testing::Sent;
using testing::Text;

// The raw targets expected throughout are built from this path, so its w, p and e must be the
// workspace, project and environment of the fixture's client.
constexpr char kSvcs[] = "/v1/workspaces/w/projects/p/envs/e/svcs";
// Initialisation runs top to bottom within a file, so this string must stay above kDeployments,
// which is built from it.
const std::string kApi = std::string(kSvcs) + "/api";
const std::string kDeployments = kApi + "/deployments";

using testing::Json200;
using testing::Refused;

// Builds the JSON the fake platform answers with. The slug and status go in unescaped, so they
// must hold no quotes or backslashes. "active" is true whatever the status, even for entries
// placed in the history; what counts as active in these tests is the position under the listing's
// "active" key, not this flag.
std::string Dep(const std::string& slug, const std::string& status) {
  return Sprintf(R"({"slug":"%s","status":"%s","active":true,"created_at":"2026-01-02T03:04:05Z"})",
                 slug, status);
}

// A deployment as "slug|status".
Result<std::string> DepText(const Result<Deployment>& d) {
  // Passing the error on lets a table row state its expected error text in the same place as a
  // result, as the row without an active deployment does with "service api has no active
  // deployment".
  if (!d) return d.error();
  return d->Slug + "|" + d->Status;
}

// The fixture supplies the ctx, services and server used by the tests below. CloudWaitTest builds
// on this class and adds a context on a fake clock.
class CloudServiceTest : public testing::ServicesFixture {};

// A row holds its name, the scripted replies, the call, the requests expected in order, and the
// expected text. Two more values may follow: the sentinel the error must match, and a flag set in
// the rows where a refusal by the platform reaches the caller. To add a call, add a row; to show
// that nothing is sent, leave both the replies and the requests empty, as the ".." row does.
TEST_F(CloudServiceTest, EveryCall) {
  const std::string svcs = kSvcs;
  const Case cases[] = {
      {"list decodes keys in any letter case and RFC 3339 times",
       {{"GET " + svcs,
         Json200(R"([{"slug":"api","Name":"API","docker_image_svc":{"image":"nginx","tag":"1"},)"
                 R"("created_at":"2026-01-02T03:04:05.5Z","extra":true}])")}},
       [&]() -> Result<std::string> {
         auto list = services.List(ctx);
         if (!list) return list.error();
         // A reference into the list, valid only while list lives. The reply spells one key "Name"
         // and carries an unknown "extra", so the row also shows that the first is matched and the
         // second ignored.
         const Service& s = list->at(0);
         return Sprintf("%d %s|%s|%s:%s|%s", list->size(), s.Slug, s.Name, s.Docker->Image,
                        s.Docker->Tag, FormatRFC3339Nano(s.CreatedAt));
       },
       {{"GET", svcs}},
       "1 api|API|nginx:1|2026-01-02T03:04:05.5Z"},
      {"get keeps a database password as a secret",
       {{"GET " + kApi,
         Json200(R"({"slug":"api","postgres_svc":{"image":"pg","tag":"16","connection_info":)"
                 R"({"user":"u","password":"pw","connection_url":"postgres://u:pw@h/db"}},)"
                 R"("ingress_ports":[{"slug":"i1","protocol":"http","port":80}]})")}},
       [&]() -> Result<std::string> {
         auto s = services.Get(ctx, "api");
         if (!s) return s.error();
         // The password and connection URL are of type Secret, so their text has to be taken out
         // with SecretText before it can be compared.
         const auto& info = s->Postgres->ConnectionInfo;
         return Sprintf("%s|%s|%s|%d", info.User, SecretText(info.Password),
                        SecretText(info.ConnectionURL), s->Ingress.size());
       },
       {{"GET", kApi}},
       "u|pw|postgres://u:pw@h/db|1"},
      {"create a docker service",
       {{"POST " + svcs, Json200(R"({"slug":"api"})")}},
       [&]() -> Result<std::string> {
         // Designated initialisers must follow the order of declaration in CreateServiceInput.
         // VCPUs and Memory stay zero and are therefore missing from the expected body.
         auto s = services.Create(ctx, {.Name = "api",
                                        .Type = "docker_image",
                                        .Docker = DockerInput{.Image = "nginx", .Tag = "1"}});
         if (!s) return s.error();
         return s->Slug;
       },
       {{"POST", svcs,
         R"({"name":"api","type":"docker_image","docker_image_svc":{"image":"nginx","tag":"1"}})"}},
       "api"},
      {"a machine input sends every key, a missing key list as null",
       {{"POST " + svcs, Json200("{}")}},
       [&] {
         // StorageGB and the keys are left unset on purpose: the body must still carry 0 and null.
         // The reply "{}" yields a Service with its default values, and its text shows which
         // fields are written even then: the optional ones are absent, while created_at appears as
         // year 1.
         return Text(services.Create(
             ctx, {.Name = "vm", .Type = "kubevirt_vm", .VM = VMInput{.Image = "ubuntu"}}));
       },
       {{"POST", svcs,
         R"({"name":"vm","type":"kubevirt_vm","kubevirt_vm_svc":)"
         R"({"image":"ubuntu","storage_gb":0,"ssh_authorized_keys":null}})"}},
       R"({"slug":"","name":"","type":"","vcpus":0,"memory":0,"replicas":0,"region":"",)"
       R"("status":"","created_at":"0001-01-01T00:00:00Z"})"},
      {"video keep_original false is sent; an empty kind record is {}",
       {{"POST " + svcs, Json200("{}")}},
       [&]() -> Result<std::string> {
         // KeepOriginal is an optional bool, so false differs from not given and must reach the
         // body. Two kind records are set although the type is "video"; both are sent, in the
         // order the struct declares them, which shows that Create does not drop a record that
         // fails to match the type.
         auto s = services.Create(ctx, {.Name = "v",
                                        .Type = "video",
                                        .Video = VideoInput{.KeepOriginal = false},
                                        .Email = EmailInput{}});
         if (!s) return s.error();
         return std::string();
       },
       {{"POST", svcs,
         R"({"name":"v","type":"video","video_svc":{"keep_original":false},"email_svc":{}})"}},
       ""},
      {"update always sends the action",
       {{"PATCH " + kApi, Json200(R"({"slug":"api","replicas":3})")}},
       [&]() -> Result<std::string> {
         // Of the fields of UpdateServiceInput only these two are set, so the body holds just
         // these two keys.
         auto s = services.Update(ctx, "api", {.Action = "scale", .Replicas = 3});
         if (!s) return s.error();
         return Sprintf("%d", s->Replicas);
       },
       {{"PATCH", kApi, R"({"action":"scale","replicas":3})"}},
       "3"},
      {"update with an empty action still sends it",
       {{"PATCH " + kApi, Json200("")}},
       [&]() -> Result<std::string> {
         // Action is unset, yet the body starts with "action":"". The password travels as plain
         // text in the body although the field is a Secret. The 200 reply has an empty body, which
         // is accepted and gives a Service with default values, hence the empty slug.
         auto s = services.Update(
             ctx, "api",
             {.RegistryUsername = "bot", .RegistryPassword = SecretFromText("hunter2")});
         if (!s) return s.error();
         return s->Slug;
       },
       {{"PATCH", kApi,
         R"({"action":"","registry_username":"bot","registry_password":"hunter2"})"}},
       ""},
      {"delete",
       {{"DELETE " + kApi, {.status = 204, .content_type = "", .body = ""}}},
       [&] { return Text(services.Delete(ctx, "api")); },
       {{"DELETE", kApi}},
       ""},
      {"deploy with auto-approval",
       {{"POST " + kDeployments, Json200(Dep("d1", "pending"))}},
       [&] { return DepText(services.Deploy(ctx, "api", {{.AutoApproveChangeSets = true}})); },
       {{"POST", kDeployments + "?auto_approve_change_sets=true"}},
       "d1|pending"},
      {"deploy reads only the first option",
       {{"POST " + kDeployments, Json200(Dep("d1", "pending"))}},
       [&] {
         // The second option asks for auto-approval and the first does not. The expected target
         // has no query, so merging the options or reading the last one would fail this row.
         return DepText(services.Deploy(
             ctx, "api", {{.AutoApproveChangeSets = false}, {.AutoApproveChangeSets = true}}));
       },
       {{"POST", kDeployments}},
       "d1|pending"},
      {"deploy without a slug falls back to the active deployment",
       {{"POST " + kDeployments, Json200("{}")},
        {"GET " + kDeployments,
         Json200(R"({"active":)" + Dep("d0", "running") + R"(,"deployments":[]})")}},
       [&] { return DepText(services.Deploy(ctx, "api")); },
       {{"POST", kDeployments}, {"GET", kDeployments}},
       "d0|running"},
      {"deploy without a slug and no active deployment",
       {{"POST " + kDeployments, Json200(R"({"slug":""})")},
        {"GET " + kDeployments, Json200(R"({"active":{"slug":""},"deployments":null})")}},
       [&] { return DepText(services.Deploy(ctx, "api")); },
       {{"POST", kDeployments}, {"GET", kDeployments}},
       "service api has no active deployment",
       ErrNoActiveDeployment},
      {"redeploy is a PUT",
       {{"PUT " + kDeployments, Json200(Dep("d2", "pending"))}},
       [&] { return DepText(services.Redeploy(ctx, "api", {{.AutoApproveChangeSets = true}})); },
       {{"PUT", kDeployments + "?auto_approve_change_sets=true"}},
       "d2|pending"},
      {"undeploy",
       {{"DELETE " + kDeployments, Json200("")}},
       [&] { return Text(services.Undeploy(ctx, "api")); },
       {{"DELETE", kDeployments}},
       ""},
      {"list deployments puts the active one first",
       {{"GET " + kDeployments,
         Json200(R"({"active":)" + Dep("d2", "running") + R"(,"deployments":[)" +
                 Dep("d1", "stopped") + "," + Dep("d2", "running") + "]}")}},
       [&]() -> Result<std::string> {
         auto list = services.ListDeployments(ctx, "api");
         if (!list) return list.error();
         std::string out;
         // d2 is both active and part of the history, and it is expected twice, "d2,d1,d2,": the
         // active deployment is put in front without removing its copy from the history. Callers
         // who count entries must allow for that.
         for (const auto& d : *list) out += d.Slug + ",";
         return out;
       },
       {{"GET", kDeployments}},
       "d2,d1,d2,"},
      {"list deployments without an active one",
       {{"GET " + kDeployments,
         Json200(R"({"active":{"slug":""},"deployments":[)" + Dep("d1", "stopped") + "]}")}},
       [&]() -> Result<std::string> {
         auto list = services.ListDeployments(ctx, "api");
         if (!list) return list.error();
         // An active entry with an empty slug must not be added. If it were, the size would be 2
         // and the first slug empty instead of "1 d1".
         return Sprintf("%d %s", list->size(), list->at(0).Slug);
       },
       {{"GET", kDeployments}},
       "1 d1"},
      {"active deployment",
       {{"GET " + kDeployments, Json200(R"({"active":)" + Dep("d3", "sleeping") + "}")}},
       [&] { return DepText(services.ActiveDeployment(ctx, "api")); },
       {{"GET", kDeployments}},
       "d3|sleeping"},
      {"get deployment",
       {{"GET " + kDeployments + "/d1",
         Json200(R"({"slug":"d1","status":"running","deployed_at":"2026-01-02T03:05:00Z"})")}},
       [&]() -> Result<std::string> {
         auto d = services.GetDeployment(ctx, "api", "d1");
         if (!d) return d.error();
         // DeployedAt is optional; value() throws when it is absent, so a field that was not
         // decoded fails the row rather than printing a default time.
         return d->Slug + "|" + FormatRFC3339(d->DeployedAt.value());
       },
       {{"GET", kDeployments + "/d1"}},
       "d1|2026-01-02T03:05:00Z"},
      {"discard changeset",
       {{"DELETE " + kApi + "/changeset", Json200("")}},
       [&] { return Text(services.DiscardChangeset(ctx, "api")); },
       {{"DELETE", kApi + "/changeset"}},
       ""},
      {"approve changeset",
       {{"POST " + kApi + "/changeset/approve", Json200(R"({"ignored":1})")}},
       [&] { return Text(services.ApproveChangeset(ctx, "api")); },
       {{"POST", kApi + "/changeset/approve"}},
       ""},
      {"add a TCP proxy hands back the platform's object",
       {{"POST " + kApi + "/proxy", Json200(R"({"host":"tcp.example","port":31000})")}},
       [&] { return Text(services.AddTCPProxy(ctx, "api", 5432, {"10.0.0.0/8"})); },
       {{"POST", kApi + "/proxy", R"({"allowed_source_ranges":["10.0.0.0/8"],"port":5432})"}},
       R"({"host":"tcp.example","port":31000})"},
      {"add a TCP proxy without ranges leaves the key out",
       {{"POST " + kApi + "/proxy", Json200("{}")}},
       [&] { return Text(services.AddTCPProxy(ctx, "api", 6379, {})); },
       {{"POST", kApi + "/proxy", R"({"port":6379})"}},
       "{}"},
      {"delete a TCP proxy by its port in decimal",
       {{"DELETE " + kApi + "/proxy/8080", Json200("")}},
       [&] { return Text(services.DeleteTCPProxy(ctx, "api", 8080)); },
       {{"DELETE", kApi + "/proxy/8080"}},
       ""},
      {"deploy an image: update, then deploy",
       {{"PATCH " + kApi, Json200("{}")}, {"POST " + kDeployments, Json200(Dep("d5", "pending"))}},
       [&] { return DepText(services.DeployImage(ctx, "api", "nginx", "1.27")); },
       {{"PATCH", kApi, R"({"action":"image","image":"nginx","tag":"1.27"})"},
        {"POST", kDeployments}},
       "d5|pending"},
      {"deploy an image whose update is refused",
       {{"PATCH " + kApi, Refused(400, "bad image")}},
       [&] { return DepText(services.DeployImage(ctx, "api", "nginx", "x")); },
       {{"PATCH", kApi, R"({"action":"image","image":"nginx","tag":"x"})"}},
       "updating image: bad image",
       std::nullopt,
       true},
      {"a refusal keeps the platform's message",
       {{"GET " + kApi, Refused(404, "service not found")}},
       [&] { return Text(services.Get(ctx, "api")); },
       {{"GET", kApi}},
       "service not found",
       std::nullopt,
       true},
      {"an unusable slug sends nothing",
       {},
       [&] { return Text(services.Get(ctx, "..")); },
       {},
       R"(cloud: invalid path segment: service "..")",
       ErrInvalidSegment},
      {"slugs are escaped as one segment",
       {{"GET " + svcs + "/a%2Fb/deployments/x%20y", Json200(Dep("x y", "running"))}},
       [&] { return DepText(services.GetDeployment(ctx, "a/b", "x y")); },
       {{"GET", svcs + "/a%2Fb/deployments/x%20y"}},
       "x y|running"},
  };
  // The rows capture local names and fixture members by reference, so the table has to run here,
  // before they go out of scope.
  RunTable(*server, cases);
}

// Three runs share one server. The recorded requests are cleared between them so that each run
// counts only its own.
TEST_F(CloudServiceTest, DeployImageWhenDeployFails) {
  // Deploy refused, redeploy accepted.
  server->Script("PATCH " + kApi, Json200("{}"));
  server->Script("POST " + kDeployments, Refused(409, "already deployed"));
  server->Script("PUT " + kDeployments, Json200(Dep("d7", "pending")));
  auto redeployed = services.DeployImage(ctx, "api", "nginx", "2");
  ASSERT_TRUE(redeployed.has_value()) << redeployed.error();
  EXPECT_EQ(redeployed->Slug, "d7");
  auto reqs = server->Requests();
  // An ASSERT, because the lines below index up to reqs[2]. The three requests are the PATCH of
  // the image, the refused POST and the PUT that replaces it.
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[1].method, "POST");
  EXPECT_EQ(reqs[2].method, "PUT");

  // Both refused: the text names the redeployment, and both refusals stay reachable.
  server->ClearRequests();
  server->Script("PATCH " + kApi, Json200("{}"));
  server->Script("POST " + kDeployments, Refused(409, "already deployed"));
  server->Script("PUT " + kDeployments, Refused(502, "builder down"));
  auto failed = services.DeployImage(ctx, "api", "nginx", "2");
  ASSERT_FALSE(failed.has_value());
  // The text carries only the later refusal; "already deployed" has to be found through Causes.
  EXPECT_EQ(failed.error().Text(), "deploying: builder down");
  std::vector<int> statuses;
  for (const auto& cause : failed.error().Causes()) {
    const APIError* api = As<APIError>(cause);
    // The cast gives null when a cause is not an APIError, so this check must come before the
    // status is read.
    ASSERT_NE(api, nullptr);
    statuses.push_back(api->StatusCode);
  }
  // The order matters: the redeployment's 502 comes first, then the 409 of the deployment that led
  // to it.
  EXPECT_EQ(statuses, (std::vector<int>{502, 409}));
  EXPECT_EQ(server->Requests().size(), 3u);

  // The context ends while the update is answered: nothing further is sent.
  server->ClearRequests();
  auto [cctx, cancel] = WithCancel(ctx);
  // The handler keeps its own copy of cancel and calls it before answering, so the context has
  // ended by the time the reply goes out. Whether the update itself fails or the end is noticed
  // after it, the result must be ErrCanceled with the PATCH as the only request.
  server->Handle("PATCH " + kApi, [cancel = cancel](const cloudserver::Call&) {
    cancel();
    return Json200("{}");
  });
  auto ended = services.DeployImage(cctx, "api", "nginx", "3");
  ASSERT_FALSE(ended.has_value());
  EXPECT_TRUE(Is(ended.error(), ErrCanceled)) << ended.error();
  reqs = server->Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "PATCH");
}

TEST_F(CloudServiceTest, DeployImageSendsNoRedeployOnceTheContextHasEnded) {
  auto [cctx, cancel] = WithCancel(ctx);
  server->Script("PATCH " + kApi, Json200("{}"));
  // Without the cancellation this 503 would lead to a PUT, as the 409 does in the test above.
  // Ending the context inside the handler makes the refusal and the end of the context coincide.
  server->Handle("POST " + kDeployments, [cancel = cancel](const cloudserver::Call&) {
    cancel();
    return Refused(503, "busy");
  });
  auto ended = services.DeployImage(cctx, "api", "nginx", "3");
  ASSERT_FALSE(ended.has_value());
  EXPECT_TRUE(Is(ended.error(), ErrCanceled)) << ended.error();
  // rfind with position 0 tests for a prefix. Only "deploying: " is fixed here; the rest of the
  // text is left open.
  EXPECT_EQ(ended.error().Text().rfind("deploying: ", 0), 0u) << ended.error();
  auto reqs = server->Requests();
  // The PATCH and the POST, and no PUT.
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].method, "POST");
}

// Drives a wait from the test thread: StartWait launches it, Advance moves the fake clock step by
// step, and joining the waiter makes result readable. The waiter writes result without a lock, so
// a test must join before it reads it.
class CloudWaitTest : public CloudServiceTest {
 protected:
  // Runs WaitForDeployment on its own thread under a context on the fake clock.
  void StartWait(std::string deployment, Duration interval) {
    // Both members are assigned before the thread starts, since the thread uses wait_ctx at once.
    // The lambda copies deployment and interval because StartWait returns while the wait is still
    // running.
    std::tie(wait_ctx, cancel) = WithCancel(Context::Background(&clock));
    waiter = std::thread([this, deployment, interval] {
      result = services.WaitForDeployment(wait_ctx, "api", deployment, interval);
    });
  }
  // Moves the clock by d once the waiter has armed its timer.
  void Advance(Duration d) {
    // Moving the clock before the timer is armed would make the wait count its period from the
    // later time, and the test would hang or miscount. Once a poll has fired, this also waits
    // until it has been answered and the next timer is set. A failing ASSERT here leaves only this
    // helper, not the test that called it.
    ASSERT_TRUE(clock.WaitForTimers(1));
    clock.Advance(d);
  }
  // An ASSERT that fails mid-test leaves the waiter running, and destroying a joinable std::thread
  // ends the whole process. Cancelling first lets the wait return so that the join can finish.
  // Both checks are needed: cancel is empty if StartWait never ran, and a test may have joined
  // already.
  void TearDown() override {
    if (cancel) cancel();
    if (waiter.joinable()) waiter.join();
  }

  // Declared before wait_ctx, which is built on its address, so that the clock is destroyed after
  // the context.
  FakeClock clock;
  Context wait_ctx;
  CancelFunc cancel;
  std::thread waiter;
  // Starts as an error, so a test that reads it without a completed wait fails on "not run".
  Result<Deployment> result = Error("not run");
};

TEST_F(CloudWaitTest, PollsEveryTwoSecondsUntilSettled) {
  std::atomic<int> polls = 0;
  server->Handle("GET " + kDeployments, [&](const cloudserver::Call&) {
    // The number is taken once, so the status chosen below belongs to this very poll.
    int n = ++polls;
    // Pending, then building, then failed; another deployment is settled all along.
    std::string status = n == 1 ? "pending" : n == 2 ? "building" : "failed";
    // "old" is running, a settled status, from the first reply on. A wait that looked at any entry
    // instead of matching the slug would end after one poll.
    return Json200(R"({"active":)" + Dep("old", "running") + R"(,"deployments":[)" +
                   Dep("d1", status) + "]}");
  });
  // 500 ms is below kMinPollInterval, so the period becomes 2 s. The steps below reach 1999 ms
  // with no poll, 2000 with the first, 3999 with still one, 4000 with the second and 6000 with the
  // third, which reports "failed" and ends the wait.
  StartWait("d1", Milliseconds(500));
  Advance(Milliseconds(1999));
  // Moves nothing. Its use is the wait inside Advance, which confirms that a timer is still armed
  // after 1999 ms.
  Advance(Milliseconds(0));
  EXPECT_EQ(polls.load(), 0);  // nothing before one period
  Advance(Milliseconds(1));
  Advance(Milliseconds(1999));
  // The preceding Advance waited for the second timer, so the first poll is complete and the count
  // cannot still be changing.
  EXPECT_EQ(polls.load(), 1);
  Advance(Milliseconds(1));
  Advance(Seconds(2));
  waiter.join();
  EXPECT_EQ(polls.load(), 3);
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(result->Slug, "d1");
  EXPECT_EQ(result->Status, "failed");  // a settled status, returned without error
}

TEST_F(CloudWaitTest, ALongerIntervalIsKept) {
  std::atomic<int> polls = 0;
  server->Handle("GET " + kDeployments, [&](const cloudserver::Call&) {
    ++polls;
    // The reply has no "active" key, so the match has to come from the history alone.
    return Json200(R"({"deployments":[)" + Dep("d1", "sleeping") + "]}");
  });
  // Five seconds exceed the minimum and are used as given: no poll at 4999 ms, one at 5000, and
  // "sleeping" settles the wait there.
  StartWait("d1", Seconds(5));
  Advance(Milliseconds(4999));
  Advance(Milliseconds(0));
  EXPECT_EQ(polls.load(), 0);
  Advance(Milliseconds(1));
  waiter.join();
  EXPECT_EQ(polls.load(), 1);
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(result->Status, "sleeping");
}

TEST_F(CloudWaitTest, ASlugThatNeverAppearsWaitsForTheContext) {
  std::atomic<int> polls = 0;
  server->Handle("GET " + kDeployments, [&](const cloudserver::Call&) {
    ++polls;
    return Json200(R"({"active":)" + Dep("other", "running") + "}");
  });
  // An interval of zero is raised to the 2 s minimum, so the five steps of two seconds below give
  // exactly five polls.
  StartWait("d9", Duration(0));
  for (int i = 0; i < 5; ++i) Advance(Seconds(2));
  // A timer armed again means that the fifth poll has been answered without ending the wait; only
  // then is the count final.
  ASSERT_TRUE(clock.WaitForTimers(1));
  EXPECT_EQ(polls.load(), 5);
  // "other" is running but has a different slug, so nothing except the end of the context can
  // finish this wait.
  cancel();
  waiter.join();
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(Is(result.error(), ErrCanceled)) << result.error();
}

TEST_F(CloudWaitTest, AFailedPollEndsTheWait) {
  // One refused poll is enough: the wait does not try again.
  server->Script("GET " + kDeployments, Refused(500, "database down"));
  StartWait("d1", Seconds(2));
  Advance(Seconds(2));
  waiter.join();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().Text(), "polling deployments: database down");
  // The prefix wraps the platform's refusal without hiding it, so a caller can still get at the
  // APIError.
  ASSERT_NE(As<APIError>(result.error()), nullptr);
}

TEST_F(CloudServiceTest, LogsUpToTheLimit) {
  auto logs = [&](const std::string& deployment) {
    return kDeployments + "/" + deployment + "/logs";
  };
  std::vector<std::string> many;
  // 1500 lines are more than kDefaultLogLimit, so the result can only be short because the client
  // stopped reading.
  for (int i = 0; i < 1500; ++i) many.push_back(Sprintf("data: line %d", i));
  server->Stream("GET " + logs("big"), {.lines = many, .stall = true});

  auto got = services.GetLogs(ctx, "api", "big", 0);
  ASSERT_TRUE(got.has_value()) << got.error();
  ASSERT_EQ(got->size(), 1000u);
  EXPECT_EQ(got->front(), "line 0");
  EXPECT_EQ(got->back(), "line 999");
  EXPECT_TRUE(server->WaitForStreamLeft());  // the client left at the limit
  auto req = server->Last("GET " + logs("big"));
  ASSERT_TRUE(req.has_value());
  EXPECT_EQ(req->Header("accept"), "text/event-stream");

  struct LimitCase {
    const char* name;
    std::vector<std::string> lines;
    int limit;
    std::vector<std::string> want;
  };
  // In the first case the blank line and the one starting with a colon, a comment in an event
  // stream, are not log lines and must not be counted. Its limit of -1 means 1000, so the stream
  // ends first and "a" and "b" come back without error. The second case stops at 2 of 3 lines; the
  // third expects an empty list, not an error.
  const LimitCase cases[] = {
      {"a stream that ends early", {"data: a", "", ": comment", "data: b"}, -1, {"a", "b"}},
      {"a small limit", {"data: a", "data: b", "data: c"}, 2, {"a", "b"}},
      {"an empty stream", {}, 5, {}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Gives each case its own path, d0 to d2, so that a stream set up for one case cannot answer
    // another.
    std::string deployment = Sprintf("d%d", n++);
    server->Stream("GET " + logs(deployment), {.lines = c.lines});
    auto lines = services.GetLogs(ctx, "api", deployment, c.limit);
    ASSERT_TRUE(lines.has_value()) << lines.error();
    EXPECT_EQ(*lines, c.want);
  }

  std::vector<std::string> ten;
  for (int i = 0; i < 10; ++i) ten.push_back(Sprintf("data: %d", i));
  server->Stream("GET " + logs("ten"), {.lines = ten});
  auto short_stream = services.GetLogs(ctx, "api", "ten", 0);
  ASSERT_TRUE(short_stream.has_value()) << short_stream.error();
  // Ten lines under a limit of 1000: the end of the stream completes the call, which does not wait
  // for more.
  EXPECT_EQ(short_stream->size(), 10u);

  // A refused request must come back as an error, so that a caller can tell it from a deployment
  // that has logged nothing.
  server->Script("GET " + logs("gone"), Refused(404, "deployment not found"));
  auto refused = services.GetLogs(ctx, "api", "gone", 0);
  ASSERT_FALSE(refused.has_value());
  ASSERT_NE(As<APIError>(refused.error()), nullptr);
  EXPECT_EQ(As<APIError>(refused.error())->StatusCode, 404);
}

TEST_F(CloudServiceTest, StreamLogsEndsWithTheCallersContext) {
  std::string path = kDeployments + "/d1/logs";
  server->Stream("GET " + path, {.lines = {"data: first"}, .stall = true});
  auto [sctx, cancel] = WithCancel(ctx);
  std::vector<std::string> seen;
  // The callback ends the context from within the first line. It runs on the calling thread, so
  // seen needs no lock, and emplace_back copies the characters out of the view.
  auto r = services.StreamLogs(sctx, "api", "d1", [&, cancel = cancel](std::string_view line) {
    seen.emplace_back(line);
    cancel();
  });
  // Ending the context counts as a normal end here, unlike in DeployImage and WaitForDeployment,
  // which return ErrCanceled.
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(seen, std::vector<std::string>{"first"});
  EXPECT_TRUE(server->WaitForStreamLeft());
}

}  // namespace
}  // namespace vostrel::cloud
