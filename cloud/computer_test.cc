// Computer control and machine power against the fake platform: one table of every action,
// the time-out and wait encodings, refusals of a stopped machine, the base URL with a path
// prefix, the managed computer's "me" ids, and HasDesktop.
#include "cloud/computer.h"

#include <gtest/gtest.h>

#include "base/format.h"
#include "cloud/service.h"
#include "tests/cloudserver/server.h"

namespace vostrel::cloud {
namespace {

using cloudserver::Response;

// Gives each test its own fake server and a client pointed at it, so scripted replies and recorded
// requests do not leak between tests.
class CloudComputerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server = cloudserver::Server::Start().value();
    client = NewClient({WithBaseURL(server->URL()), WithToken("tok")});
  }

  // The one request the last call made.
  httpkit::RecordedRequest Only() {
    // The count covers everything since the server started or ClearRequests last ran, so a test
    // that makes several calls must clear in between. A wrong count fails the test without
    // stopping it; an empty record is returned when there is nothing to inspect.
    auto reqs = server->Requests();
    EXPECT_EQ(reqs.size(), 1u);
    return reqs.empty() ? httpkit::RecordedRequest{} : reqs.back();
  }

  // An empty body becomes JSON null, which is how the case table writes "no body". Text that does
  // not parse becomes a string holding that text, so the comparison fails and shows what was sent.
  static Json BodyOf(const httpkit::RecordedRequest& r) {
    if (r.body.empty()) return nullptr;
    auto j = json::Parse(r.body);
    return j ? *j : Json("<unparsable: " + r.body + ">");
  }

  Context ctx = Context::Background();
  // Declared before the client, so it is destroyed after it.
  std::unique_ptr<cloudserver::Server> server;
  Client client;
};

// The path expected for workspace w, project p, environment e and service vm1; the tests append
// the action's name.
constexpr char kComputer[] = "/v1/workspaces/w/projects/p/envs/e/svcs/vm1/computer";

// Runs each row against a scripted reply and checks both directions: the request that went out and
// the value that came back.
TEST_F(CloudComputerTest, EveryAction) {
  ComputerClient computer = ServicesClient(client, "w", "p", "e").Computer("vm1");
  EXPECT_EQ(computer.path().value(), kComputer);
  struct Case {
    const char* name;
    // Wrapping the call lets methods with different return types share one table; each row
    // flattens its result to text.
    std::function<Result<std::string>()> call;  // what the call returned, as text
    std::string method, action;
    Json body;  // null: no body
    std::string reply = "";
    std::string result = "";
  };
  // For calls that return no value: success becomes the empty string, which matches the default of
  // Case::result.
  auto none = [](Result<> r) -> Result<std::string> {
    if (!r) return r.error();
    return std::string();
  };
  // Joins the four fields with bars, so a reply of "{}" is expected as "|0|false|false", the
  // defaults of CommandResult.
  auto command = [](Result<CommandResult> r) -> Result<std::string> {
    if (!r) return r.error();
    return Sprintf("%s|%d|%v|%v", r->Output, r->ExitCode, r->TimedOut, r->Truncated);
  };
  // The lambdas capture computer and ctx by reference, so they must run within this test. The rows
  // around the time-out cover both sides of the rule: 0.4 s sends 0, while zero and -3 s send no
  // key at all.
  const Case cases[] = {
      {"display",
       [&]() -> Result<std::string> {
         auto d = computer.Display(ctx);
         if (!d) return d.error();
         return Sprintf("%dx%d", d->Width, d->Height);
       },
       "GET", "display", nullptr, R"({"width":1280,"height":800})", "1280x800"},
      {"click", [&] { return none(computer.Click(ctx, 10, 20, "right")); }, "POST", "click",
       Json{{"x", 10}, {"y", 20}, {"button", "right"}}},
      {"double click posts to click", [&] { return none(computer.DoubleClick(ctx, 10, 20)); },
       "POST", "click", Json{{"x", 10}, {"y", 20}, {"button", "left"}, {"double", true}}},
      {"mouse move", [&] { return none(computer.MouseMove(ctx, -1, 0)); }, "POST", "mouse-move",
       Json{{"x", -1}, {"y", 0}}},
      {"drag", [&] { return none(computer.Drag(ctx, 1, 2, 3, 4)); }, "POST", "drag",
       Json{{"start_x", 1}, {"start_y", 2}, {"end_x", 3}, {"end_y", 4}}},
      {"type", [&] { return none(computer.Type(ctx, "héllo \"x\"\n")); }, "POST", "type",
       Json{{"text", "héllo \"x\"\n"}}},
      {"key", [&] { return none(computer.Key(ctx, "ctrl+c")); }, "POST", "key",
       Json{{"key", "ctrl+c"}}},
      {"scroll", [&] { return none(computer.Scroll(ctx, 5, 6, "down", 3)); }, "POST", "scroll",
       Json{{"x", 5}, {"y", 6}, {"direction", "down"}, {"amount", 3}}},
      {"wait 250 ms", [&] { return none(computer.Wait(ctx, Milliseconds(250))); }, "POST", "wait",
       Json{{"seconds", 0.25}}},
      {"wait 1.5 s", [&] { return none(computer.Wait(ctx, Milliseconds(1500))); }, "POST", "wait",
       Json{{"seconds", 1.5}}},
      {"wait 2 s", [&] { return none(computer.Wait(ctx, Seconds(2))); }, "POST", "wait",
       Json{{"seconds", 2}}},
      {"bash 90 s", [&] { return command(computer.Bash(ctx, "ls", Seconds(90))); }, "POST", "bash",
       Json{{"command", "ls"}, {"timeout", 90}},
       R"({"output":"a\n","exit_code":0,"timed_out":false,"truncated":false})",
       "a\n|0|false|false"},
      {"bash 1.5 s rounds up",
       [&] { return command(computer.Bash(ctx, "ls", Milliseconds(1500))); }, "POST", "bash",
       Json{{"command", "ls"}, {"timeout", 2}}, "{}", "|0|false|false"},
      {"bash 2.5 s rounds away from zero",
       [&] { return command(computer.Bash(ctx, "ls", Milliseconds(2500))); }, "POST", "bash",
       Json{{"command", "ls"}, {"timeout", 3}}, "{}", "|0|false|false"},
      {"bash 0.4 s sends 0", [&] { return command(computer.Bash(ctx, "ls", Milliseconds(400))); },
       "POST", "bash", Json{{"command", "ls"}, {"timeout", 0}}, "{}", "|0|false|false"},
      {"bash without a time-out", [&] { return command(computer.Bash(ctx, "ls", Duration(0))); },
       "POST", "bash", Json{{"command", "ls"}}, "{}", "|0|false|false"},
      {"bash with a negative time-out",
       [&] { return command(computer.Bash(ctx, "ls", Seconds(-3))); }, "POST", "bash",
       Json{{"command", "ls"}}, "{}", "|0|false|false"},
      {"a failed command is a result",
       [&] { return command(computer.Bash(ctx, "false", Seconds(1))); }, "POST", "bash",
       Json{{"command", "false"}, {"timeout", 1}},
       R"({"output":"boom","exit_code":1,"timed_out":true,"truncated":true,"extra":1})",
       "boom|1|true|true"},
      {"exec", [&] { return command(computer.Exec(ctx, "print(1)", Seconds(10))); }, "POST", "exec",
       Json{{"code", "print(1)"}, {"timeout", 10}}, R"({"output":"1\n"})", "1\n|0|false|false"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Only expects exactly one request, so those of the previous row must go first.
    server->ClearRequests();
    // The method and path together select the scripted reply, for example "POST " followed by
    // kComputer and "/click".
    std::string route = c.method + " " + kComputer + "/" + c.action;
    server->Script(route, {.body = c.reply});
    auto got = c.call();
    // A failure here ends the whole test, so later rows do not run; the trace names the row.
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_EQ(*got, c.result);
    auto req = Only();
    EXPECT_EQ(req.route, route);
    // The route says which script matched, while the target is the path as it was sent, so both
    // are checked.
    EXPECT_EQ(req.target, std::string(kComputer) + "/" + c.action);
    EXPECT_EQ(BodyOf(req), c.body);
    // A call without a body must not announce a content type.
    EXPECT_EQ(req.Header("content-type"), c.body.is_null() ? "" : "application/json");
    EXPECT_EQ(req.Header("authorization"), "Bearer tok");
  }
  // The wait's number is written without a fraction when it has none.
  server->ClearRequests();
  server->Script(std::string("POST ") + kComputer + "/wait", {});
  ASSERT_TRUE(computer.Wait(ctx, Seconds(2)).has_value());
  // Compares the raw text, because the table compares parsed JSON and does not pin down how the
  // number is spelled.
  EXPECT_EQ(Only().body, R"({"seconds":2})");
}

// Checks that image bytes arrive unchanged and that a refusal surfaces as an APIError for both a
// raw and a decoded call.
TEST_F(CloudComputerTest, ScreenshotBytesAndAStoppedMachine) {
  ComputerClient computer = ServicesClient(client, "w", "p", "e").Computer("vm1");
  std::string route = std::string("GET ") + kComputer + "/screenshot";
  // The explicit length is needed because the data contains zero bytes, at which a plain C string
  // would end: 8 bytes, then 4, then the 4 letters make 16.
  const std::string png("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);
  server->Script(route, {.content_type = "image/png", .body = png});
  auto shot = computer.Screenshot(ctx);
  ASSERT_TRUE(shot.has_value()) << shot.error();
  EXPECT_EQ(std::string(AsString(*shot)), png);
  // The raw call asks for JSON in its accept header just as the decoded calls do, although the
  // reply is an image.
  EXPECT_EQ(Only().Header("accept"), "application/json");

  struct Case {
    const char* name;
    std::string body, message;
  };
  // A JSON body supplies the message itself, even under a text/plain content type. Other text is
  // prefixed with the status, giving "HTTP 503: Service Unavailable".
  const Case cases[] = {
      {"JSON message", R"({"message":"machine is stopped"})", "machine is stopped"},
      {"plain text", "Service Unavailable", "HTTP 503: Service Unavailable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Scripting the same route again replaces the image reply given above.
    server->Script(route, {.status = 503, .content_type = "text/plain", .body = c.body});
    auto down = computer.Screenshot(ctx);
    ASSERT_FALSE(down.has_value());
    const APIError* api = As<APIError>(down.error());
    // As gives null when the error holds no APIError, so this must stop the test before the fields
    // are read.
    ASSERT_NE(api, nullptr);
    EXPECT_EQ(api->StatusCode, 503);
    EXPECT_EQ(api->Message, c.message);
    EXPECT_EQ(api->body, "");
  }
  // Display decodes JSON instead of returning raw bytes, so its error handling is checked
  // separately.
  server->Script(std::string("GET ") + kComputer + "/display",
                 {.status = 503, .body = R"({"message":"down"})"});
  auto probe = computer.Display(ctx);
  ASSERT_FALSE(probe.has_value());
  ASSERT_NE(As<APIError>(probe.error()), nullptr);
  EXPECT_EQ(As<APIError>(probe.error())->StatusCode, 503);
}

// Covers StartVM and StopVM, which belong to ServicesClient and use the service path without
// "/computer".
TEST_F(CloudComputerTest, MachinePowerSendsNoBody) {
  ServicesClient services(client, "w", "p", "e");
  for (const char* verb : {"start", "stop"}) {
    SCOPED_TRACE(verb);
    server->ClearRequests();
    std::string path = Sprintf("/v1/workspaces/w/projects/p/envs/e/svcs/vm1/vm/%s", verb);
    // A 202 status with a body shows that success is not limited to 200 and that the reply's
    // content is not used.
    server->Script("POST " + path, {.status = 202, .body = R"({"ignored":true})"});
    // The conversion to std::string makes this a text comparison; comparing the two char pointers
    // would compare addresses.
    auto r =
        std::string(verb) == "start" ? services.StartVM(ctx, "vm1") : services.StopVM(ctx, "vm1");
    ASSERT_TRUE(r.has_value()) << r.error();
    auto req = Only();
    EXPECT_EQ(req.target, path);
    EXPECT_EQ(req.body, "");
    EXPECT_EQ(req.Header("content-type"), "");
    // A POST without a body still states a length of zero.
    EXPECT_EQ(req.Header("content-length"), "0");
  }
  // The refusal's "code" key must reach the caller as APIError::Code, so that callers can tell
  // refusals apart without reading the message.
  server->Script("POST /v1/workspaces/w/projects/p/envs/e/svcs/vm1/vm/start",
                 {.status = 409, .body = R"({"message":"already running","code":"ERR_STATE"})"});
  auto refused = services.StartVM(ctx, "vm1");
  ASSERT_FALSE(refused.has_value());
  ASSERT_NE(As<APIError>(refused.error()), nullptr);
  EXPECT_EQ(As<APIError>(refused.error())->Code, "ERR_STATE");
}

TEST_F(CloudComputerTest, ScopedClientsAndPaths) {
  // A base URL with a path prefix, and the managed computer's ids.
  Client prefixed = NewClient({WithBaseURL(server->URL() + "/api/"), WithToken("tok")});
  // Reaches the services client step by step from the root client, where the other tests construct
  // it directly.
  ServicesClient services = prefixed.Workspace("me").Project("me").Env("me").Services();
  EXPECT_EQ(services.workspace(), "me");
  EXPECT_EQ(services.project(), "me");
  EXPECT_EQ(services.env(), "me");
  // The path has no "/api": the prefix belongs to the base URL and is joined when the request is
  // sent. The route below shows it there, with the slash at the end of the base URL not doubled.
  EXPECT_EQ(services.collectionPath().value(), "/v1/workspaces/me/projects/me/envs/me/svcs");
  std::string route = "POST /api/v1/workspaces/me/projects/me/envs/me/svcs/me/computer/key";
  server->Script(route, {});
  ASSERT_TRUE(services.Computer("me").Key(ctx, "Return").has_value());
  EXPECT_EQ(Only().route, route);

  // Identifiers are escaped one segment each; unusable ones send nothing.
  server->ClearRequests();
  // The braces stand for one segment each, so this script answers whatever identifiers are sent
  // and the test can look at the raw target.
  server->Script("GET /v1/workspaces/{w}/projects/{p}/envs/{e}/svcs/{s}/computer/display",
                 {.body = "{}"});
  ComputerClient odd = ServicesClient(client, "a/b", "p q", "100%").Computer("x?y");
  ASSERT_TRUE(odd.Display(ctx).has_value());
  // The slash in "a/b" must become %2F, or it would add a segment and address another resource.
  // Likewise "?" becomes %3F so that it does not begin a query, and "%" becomes %25.
  EXPECT_EQ(Only().target,
            "/v1/workspaces/a%2Fb/projects/p%20q/envs/100%25/svcs/x%3Fy/computer/display");
  // Each row has its own ServicesClient, because two of the bad values sit in the identifiers it
  // is built with.
  struct Bad {
    const char* name;
    ServicesClient services;
    std::string service;
  };
  const Bad bad[] = {
      {"empty workspace", ServicesClient(client, "", "p", "e"), "vm1"},
      {"dot-dot project", ServicesClient(client, "w", "..", "e"), "vm1"},
      {"dot service", ServicesClient(client, "w", "p", "e"), "."},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.name);
    server->ClearRequests();
    // Screenshot builds its path in ComputerClient and StartVM builds it in ServicesClient, so
    // calling both covers both builders.
    auto shot = b.services.Computer(b.service).Screenshot(ctx);
    ASSERT_FALSE(shot.has_value());
    EXPECT_TRUE(Is(shot.error(), ErrInvalidSegment));
    auto start = b.services.StartVM(ctx, b.service);
    ASSERT_FALSE(start.has_value());
    EXPECT_TRUE(Is(start.error(), ErrInvalidSegment));
    // The error alone would not prove that the check comes before sending; the empty request list
    // does.
    EXPECT_TRUE(server->Requests().empty());
  }
}

// Needs no server, since HasDesktop looks only at the record it is given.
TEST(CloudHasDesktopTest, ExactImageOnly) {
  struct Case {
    const char* name;
    std::optional<VMConfig> config;
    bool want;
  };
  const Case cases[] = {
      {"absent", std::nullopt, false},
      {"desktop image", VMConfig{"ubuntu-24.04-desktop", 0, {}}, true},
      {"other image", VMConfig{"ubuntu-24.04", 0, {}}, false},
      {"letter case differs", VMConfig{"Ubuntu-24.04-Desktop", 0, {}}, false},
      {"empty image", VMConfig{}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An absent optional is passed as a null pointer, the form in which HasDesktop takes a missing
    // configuration.
    EXPECT_EQ(HasDesktop(c.config ? &*c.config : nullptr), c.want);
  }
  VMConfig decoded;
  // The key is written "Image" while the field table says "image", so this also checks that
  // decoding ignores letter case in keys.
  ASSERT_TRUE(DecodeJSON(
      R"({"Image":"ubuntu-24.04-desktop","storage_gb":40,"ssh_authorized_keys":["k1"]})", decoded));
  EXPECT_TRUE(HasDesktop(&decoded));
  EXPECT_EQ(decoded.StorageGB, 40u);
  EXPECT_EQ(decoded.SSHAuthorizedKeys, std::vector<std::string>{"k1"});
}

}  // namespace
}  // namespace vostrel::cloud
