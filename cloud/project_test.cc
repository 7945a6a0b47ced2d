// Projects, tokens, environments and environment variables against the fake platform: one table
// of every call with its exact request and result.
#include "cloud/project.h"

#include <gtest/gtest.h>

#include "cloud/testing/table.h"
#include "tests/cloudserver/server.h"

namespace vostrel::cloud {
namespace {

using cloudserver::Response;
using testing::Case;
using testing::RunTable;
using testing::Text;

using testing::Json200;

// A Case holds a title, the canned replies keyed by method and path, a lambda that makes the call,
// the requests the server should have seen, and the result as text. The last case adds the error
// it expects. To cover a new call, add a row with the full path and body written out.
TEST(CloudProjectTest, EveryCall) {
  // Declared first, so it is destroyed last, after the clients that hold its URL.
  auto server = cloudserver::Server::Start().value();
  const Context ctx = Context::Background();
  const auto project =
      NewClient({WithBaseURL(server->URL()), WithToken("tok")}).Workspace("w").Project("p");
  // These clients are derived from `project` and not built by hand, so the paths below also check
  // that the slugs w, p and e are handed down in the right order.
  const auto tokens = project.Tokens();
  const auto env = project.Env("e");
  const auto vars = env.Variables();
  // Expected paths are spelled out here and not taken from BuildPath, so a change to a pattern in
  // project.cc shows up as a mismatch.
  const std::string p = "/v1/workspaces/w/projects/p";
  const std::string e = p + "/envs/e";
  const std::string v = e + "/variables";
  // Serves as both the server's reply and the expected text, so a case passes only if the record
  // survives decoding and writing back. The keys stand in the order of the FieldsOf table.
  const std::string proj = R"({"slug":"p","name":"P","workspace":"w","network_slug":"n",)"
                           R"("created_at":"2026-01-02T03:04:05Z"})";
  // Used alone, inside a list, and nested in the token record below.
  const std::string envRec = R"({"slug":"e","name":"E","created_at":"2026-01-02T03:04:05Z"})";
  // Leaves out `masked_key`, an Opt field, so the token cases also show that a missing key is
  // accepted and is not written back as an empty one.
  const std::string token = R"({"slug":"t1","name":"ci","scope":"env","project":"p","env":)" +
                            envRec + R"(,"key":"nim_secret","created_at":"2026-01-02T03:04:05Z"})";
  // The two false flags are in the expected text as well, so they must be written even when false.
  const std::string variable =
      R"({"slug":"v1","name":"PORT","value":"8080","sealed":false,"publishable":false})";
  // Two list cases differ only in the reply, "[]" against an empty body, and both must give "[]".
  // In the escaping cases the route's {name} stands for one segment, while the expected request
  // holds the exact escaped path: each / becomes %2F, ? becomes %3F and a space %20, with dots
  // left alone. The ".." case has no routes and no expected requests, so it passes only if the
  // call fails before anything is sent.
  const Case cases[] = {
      {"get project",
       {{"GET " + p, Json200(proj)}},
       [&] { return Text(project.Get(ctx)); },
       {{"GET", p}},
       proj},
      {"rename project",
       {{"PUT " + p, Json200(proj)}},
       [&] { return Text(project.Update(ctx, "P2")); },
       {{"PUT", p, R"({"name":"P2"})"}},
       proj},
      {"delete project",
       {{"DELETE " + p, Json200("")}},
       [&] { return Text(project.Delete(ctx)); },
       {{"DELETE", p}},
       ""},
      {"environments",
       {{"GET " + p + "/envs", Json200("[" + envRec + "]")}},
       [&] { return Text(project.ListEnvs(ctx)); },
       {{"GET", p + "/envs"}},
       "[" + envRec + "]"},
      {"no environments as []",
       {{"GET " + p + "/envs", Json200("[]")}},
       [&] { return Text(project.ListEnvs(ctx)); },
       {{"GET", p + "/envs"}},
       "[]"},
      {"no environments as an empty body",
       {{"GET " + p + "/envs", Json200("")}},
       [&] { return Text(project.ListEnvs(ctx)); },
       {{"GET", p + "/envs"}},
       "[]"},
      {"create environment",
       {{"POST " + p + "/envs", Json200(envRec)}},
       [&] { return Text(project.CreateEnv(ctx, "E")); },
       {{"POST", p + "/envs", R"({"name":"E"})"}},
       envRec},
      {"tokens",
       {{"GET " + p + "/tokens", Json200("[" + token + "]")}},
       [&] { return Text(tokens.List(ctx)); },
       {{"GET", p + "/tokens"}},
       "[" + token + "]"},
      {"create token for an environment",
       {{"POST " + p + "/tokens", Json200(token)}},
       [&] { return Text(tokens.Create(ctx, "ci", "e")); },
       {{"POST", p + "/tokens", R"({"name":"ci","env":"e"})"}},
       token},
      {"create token without an environment sends only the name",
       {{"POST " + p + "/tokens", Json200(token)}},
       [&] { return Text(tokens.CreateWithOptions(ctx, {.Name = "ci"})); },
       {{"POST", p + "/tokens", R"({"name":"ci"})"}},
       token},
      {"delete token",
       {{"DELETE " + p + "/tokens/t1", Json200("")}},
       [&] { return Text(tokens.Delete(ctx, "t1")); },
       {{"DELETE", p + "/tokens/t1"}},
       ""},
      {"get environment",
       {{"GET " + e, Json200(envRec)}},
       [&] { return Text(env.Get(ctx)); },
       {{"GET", e}},
       envRec},
      {"rename environment",
       {{"PUT " + e, Json200(envRec)}},
       [&] { return Text(env.Update(ctx, "E2")); },
       {{"PUT", e, R"({"name":"E2"})"}},
       envRec},
      {"delete environment",
       {{"DELETE " + e, Json200("")}},
       [&] { return Text(env.Delete(ctx)); },
       {{"DELETE", e}},
       ""},
      {"publishable variables",
       {{"GET " + e + "/publishable-variables",
         Json200(R"([{"service_slug":"db","service":"DB","name":"URL","value":"x"}])")}},
       [&] { return Text(env.PublishableVariables(ctx)); },
       {{"GET", e + "/publishable-variables"}},
       R"([{"service_slug":"db","service":"DB","name":"URL","value":"x"}])"},
      {"variables",
       {{"GET " + v, Json200("[" + variable + "]")}},
       [&] { return Text(vars.List(ctx)); },
       {{"GET", v}},
       "[" + variable + "]"},
      {"set sends no sealed key",
       {{"POST " + v, Json200(variable)}},
       [&] { return Text(vars.Set(ctx, "PORT", "8080")); },
       {{"POST", v, R"({"name":"PORT","value":"8080"})"}},
       variable},
      {"update names the variable in the path and sends an empty name",
       {{"PUT " + v + "/PORT", Json200(variable)}},
       [&] { return Text(vars.Update(ctx, "PORT", "8080")); },
       {{"PUT", v + "/PORT", R"({"name":"","value":"8080"})"}},
       variable},
      {"a variable name is one escaped segment",
       {{"PUT " + v + "/{name}", Json200(variable)}},
       [&] { return Text(vars.Update(ctx, "A/../B?x", "1")); },
       {{"PUT", v + "/A%2F..%2FB%3Fx", R"({"name":"","value":"1"})"}},
       variable},
      {"delete variable",
       {{"DELETE " + v + "/{name}", Json200("")}},
       [&] { return Text(vars.Delete(ctx, "a b")); },
       {{"DELETE", v + "/a%20b"}},
       ""},
      {"a variable named .. is refused before sending",
       {},
       [&] { return Text(vars.Delete(ctx, "..")); },
       {},
       R"(cloud: invalid path segment: name "..")",
       ErrInvalidSegment},
  };
  // Has to run in this scope: the lambdas capture by reference and use the context, the clients
  // and the strings above.
  RunTable(*server, cases);
}

}  // namespace
}  // namespace vostrel::cloud
