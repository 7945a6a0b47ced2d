// Service resources against the fake platform: one table of every call of the variables,
// configs, volumes, ingress, gateway-route and IPsec clients, metrics and private access grants;
// then the grant checks that must refuse before sending anything.
#include "cloud/resources.h"

#include <gtest/gtest.h>

#include "base/format.h"
#include "cloud/service.h"
#include "cloud/testing/table.h"
#include "tests/cloudserver/server.h"

namespace vostrel::cloud {
namespace {

using cloudserver::Response;
using testing::Case;
using testing::RunTable;
using testing::Text;

// Expected paths start here. A client is made from a service slug alone
// (`services.Variables("api")`), so the `w`, `p` and `e` parts must come from the fixture's own
// scope. If the fixture's slugs change, this constant has to change with them.
const std::string kApi = "/v1/workspaces/w/projects/p/envs/e/svcs/api";

using testing::Json200;
using testing::Refused;

// `ctx`, `server` and `services` used in the tests below come from the fixture. googletest builds
// a new fixture object for each TEST_F, so a test can't rely on members another test has set.
class CloudResourcesTest : public testing::ServicesFixture {};

// Covers the three plainest families, where a call is one request and its result is decoded from
// that reply. The verbs differ and are pinned on purpose: variables and configs are updated with
// PUT, volumes with PATCH.
TEST_F(CloudResourcesTest, VariablesConfigsAndVolumes) {
  // Making the sub-clients sends nothing, so no row's request list has to account for them. The
  // rows' lambdas capture them by reference, which is fine as long as the table runs inside this
  // function.
  const auto vars = services.Variables("api");
  const auto configs = services.Configs("api");
  const auto volumes = services.Volumes("api");
  const std::string v = kApi + "/variables";
  // Serves both as the server's reply and as the expected text, so its keys must stay in the order
  // the record is written, with `sealed` present even when false. The value stays "1" although the
  // update rows send "2", and `sealed` stays false although one row sends true: the result is what
  // the server answered, not an echo of the arguments.
  const std::string var =
      R"({"slug":"v1","name":"A","value":"1","sealed":false,"publishable":true})";
  // Checks the base path by itself, without a request. A wrong prefix then shows up here as one
  // clear mismatch as well as in the rows below.
  EXPECT_EQ(vars.basePath().value(), v);
  // A row holds its name, canned replies keyed by "METHOD path", the call, the requests expected
  // with their bodies, and the expected text. Failing rows add a sentinel, or `std::nullopt` and
  // `true` when no sentinel applies. Empty reply and request lists, as for the update without a
  // slug, mean the call must fail before sending. In the wrong-type reveal row the error text
  // names only types: the number 987654321 from the reply must not show up in it, since it stands
  // where a secret would be.
  const Case cases[] = {
      {"list",
       {{"GET " + v, Json200("[" + var + "]")}},
       [&] { return Text(vars.List(ctx)); },
       {{"GET", v}},
       "[" + var + "]"},
      {"set sends no sealed key",
       {{"POST " + v, Json200(var)}},
       [&] { return Text(vars.Set(ctx, "A", "1")); },
       {{"POST", v, R"({"name":"A","value":"1"})"}},
       var},
      {"set sealed false still sends it",
       {{"POST " + v, Json200(var)}},
       [&] { return Text(vars.SetSealed(ctx, "A", "1", false)); },
       {{"POST", v, R"({"name":"A","value":"1","sealed":false})"}},
       var},
      {"set sealed true",
       {{"POST " + v, Json200(var)}},
       [&] { return Text(vars.SetSealed(ctx, "A", "1", true)); },
       {{"POST", v, R"({"name":"A","value":"1","sealed":true})"}},
       var},
      {"update sends an empty name",
       {{"PUT " + v + "/v1", Json200(var)}},
       [&] { return Text(vars.Update(ctx, "v1", "2")); },
       {{"PUT", v + "/v1", R"({"name":"","value":"2"})"}},
       var},
      {"update sealed",
       {{"PUT " + v + "/v1", Json200(var)}},
       [&] { return Text(vars.UpdateSealed(ctx, "v1", "2", false)); },
       {{"PUT", v + "/v1", R"({"name":"","value":"2","sealed":false})"}},
       var},
      {"update without a slug is refused before sending",
       {},
       [&] { return Text(vars.Update(ctx, "", "2")); },
       {},
       R"(cloud: invalid path segment: slug "")",
       ErrInvalidSegment},
      {"reveal",
       {{"POST " + v + "/v1/reveal", Json200(R"({"value":"s3cret"})")}},
       [&] { return Text(vars.Reveal(ctx, "v1")); },
       {{"POST", v + "/v1/reveal"}},
       "s3cret"},
      {"a revealed value of the wrong type is not quoted",
       {{"POST " + v + "/v1/reveal", Json200(R"({"value":987654321})")}},
       [&] { return Text(vars.Reveal(ctx, "v1")); },
       {{"POST", v + "/v1/reveal"}},
       "parsing response: json: cannot unmarshal a non-string into field value of type string",
       std::nullopt,
       true},
      {"seal",
       {{"POST " + v + "/v1/seal", Json200("")}},
       [&] { return Text(vars.Seal(ctx, "v1")); },
       {{"POST", v + "/v1/seal"}},
       ""},
      {"bulk set with no entries sends []",
       {{"PUT " + v, Json200("")}},
       [&] { return Text(vars.BulkSet(ctx, {})); },
       {{"PUT", v, R"({"variables":[]})"}},
       ""},
      {"bulk set",
       {{"PUT " + v, Json200("")}},
       [&] {
         // The entries are given as B, A but expected as A, B: `std::map` iterates in key order,
         // which makes the body predictable. A's empty value must still go out as "", not be
         // dropped.
         return Text(vars.BulkSet(ctx, {{"B", "2"}, {"A", ""}}));
       },
       {{"PUT", v, R"({"variables":[{"name":"A","value":""},{"name":"B","value":"2"}]})"}},
       ""},
      {"delete",
       {{"DELETE " + v + "/v1", Json200("")}},
       [&] { return Text(vars.Delete(ctx, "v1")); },
       {{"DELETE", v + "/v1"}},
       ""},
      {"add shared",
       {{"POST " + kApi + "/shared-variables/sv1", Json200("")}},
       [&] { return Text(vars.AddShared(ctx, "sv1")); },
       {{"POST", kApi + "/shared-variables/sv1"}},
       ""},
      {"create config",
       {{"POST " + kApi + "/configs", Json200(R"({"slug":"c1"})")}},
       [&] { return Text(configs.Create(ctx, "app.conf", "a=1\n", "/etc/app")); },
       {{"POST", kApi + "/configs",
         R"({"name":"app.conf","content":"a=1\n","mount_path":"/etc/app"})"}},
       R"({"slug":"c1","name":"","content":"","mount_path":""})"},
      {"update config is a PUT",
       {{"PUT " + kApi + "/configs/c1", Json200("{}")}},
       [&] { return Text(configs.Update(ctx, "c1", "", "", "")); },
       {{"PUT", kApi + "/configs/c1", R"({"name":"","content":"","mount_path":""})"}},
       R"({"slug":"","name":"","content":"","mount_path":""})"},
      {"delete config",
       {{"DELETE " + kApi + "/configs/c1", Json200("")}},
       [&] { return Text(configs.Delete(ctx, "c1")); },
       {{"DELETE", kApi + "/configs/c1"}},
       ""},
      {"create volume",
       {{"POST " + kApi + "/volumes", Json200(R"({"slug":"vol1","size_gb":10})")}},
       [&] { return Text(volumes.Create(ctx, "data", "/data", 10)); },
       {{"POST", kApi + "/volumes", R"({"name":"data","mount_path":"/data","size_gb":10})"}},
       R"({"slug":"vol1","name":"","mount_path":"","size_gb":10})"},
      {"update volume is a PATCH",
       {{"PATCH " + kApi + "/volumes/vol1", Json200("{}")}},
       [&] { return Text(volumes.Update(ctx, "vol1", "data", "/data", 20)); },
       {{"PATCH", kApi + "/volumes/vol1", R"({"name":"data","mount_path":"/data","size_gb":20})"}},
       R"({"slug":"","name":"","mount_path":"","size_gb":0})"},
      {"delete volume",
       {{"DELETE " + kApi + "/volumes/vol1", Json200("")}},
       [&] { return Text(volumes.Delete(ctx, "vol1")); },
       {{"DELETE", kApi + "/volumes/vol1"}},
       ""},
  };
  // The lambdas refer to the clients, `ctx` and the local strings, so the table has to run before
  // this scope ends.
  RunTable(*server, cases);
}

// Covers the families that lean on the service record: gateway routes and IPsec connections are
// listed by reading the service itself, and adding an ingress port may fall back to that read.
// This is why several rows expect a GET of the bare service path instead of the family's path.
TEST_F(CloudResourcesTest, IngressGatewayRoutesAndIPsec) {
  const auto ingress = services.Ingress("api");
  const auto routes = services.GatewayRoutes("api");
  const auto ipsec = services.IPsec("api");
  const std::string in = kApi + "/ingress";
  const std::string gw = kApi + "/gateway-routes";
  const std::string conns = kApi + "/ipsec/connections";
  // Built so that a sloppy match picks the wrong port. For http and 80, x1 agrees in number only
  // and i3 in protocol only, which leaves i2. For udp and 80 two ports share the number but none
  // the protocol, so the call must end in ErrIngressNotReturned.
  const std::string ports =
      R"({"slug":"api","ingress_ports":[{"slug":"x1","protocol":"tcp","port":80,"vanity_fqdn":"x.example"},)"
      R"({"slug":"i2","protocol":"http","port":80},{"slug":"i3","protocol":"http","port":443}]})";
  // `strip_prefix` is true and `priority` 5 here, while the add row sends false and 0. The row
  // thus shows both that zero values are still written to the body and that the returned route is
  // the server's.
  const std::string route =
      R"({"slug":"r1","path_prefix":"/api","backend_slug":"api","backend_port":8080,"strip_prefix":true,"priority":5})";
  // Carries `has_psk` but no key, as replies do. The optional texts and `local_subnets` are
  // absent, and since the same string is the expected output, they must also be left out when the
  // record is written again.
  const std::string conn =
      R"({"slug":"c1","name":"office","remote_gateway":"1.2.3.4","remote_subnets":["10.1.0.0/16"],)"
      R"("has_psk":true,"created_at":"2026-01-02T03:04:05Z"})";
  // Designated initializers must follow the order in which the struct declares its fields. What is
  // not named here stays empty and must be missing from the body; the rows expect just the name,
  // gateway, remote subnets, `psk` and `start_action`. Unlike a Secret that is merely held, the
  // key has to reach the request body in plain form.
  IPsecConnectionInput office{.Name = "office",
                              .RemoteGateway = "1.2.3.4",
                              .RemoteSubnets = std::vector<std::string>{"10.1.0.0/16"},
                              .PSK = SecretFromText("pre-shared"),
                              .StartAction = "start"};
  // Adding a port has three outcomes. A reply with a slug or a vanity domain is returned as it is,
  // with one request sent. A reply of `{}` leads to a second request, a GET of the service, whose
  // matching port is the result. If that GET fails, its error gets the prefix "getting service
  // after adding ingress: ", telling the caller that the port may already exist. Note also the two
  // ways of saying "no ranges": Add leaves the key out, while SetSourceRanges sends null.
  const Case cases[] = {
      {"add ingress returns the reply when it has a slug",
       {{"POST " + in, Json200(R"({"slug":"i1","protocol":"http","port":80})")}},
       [&] { return Text(ingress.Add(ctx, "http", 80, "a.example", {"1.2.3.0/24"})); },
       {{"POST", in,
         R"({"protocol":"http","port":80,"custom_fqdn":"a.example","allowed_source_ranges":["1.2.3.0/24"]})"}},
       R"({"slug":"i1","protocol":"http","port":80})"},
      {"add ingress returns the reply when it has a vanity domain",
       {{"POST " + in, Json200(R"({"vanity_fqdn":"v.example"})")}},
       [&] { return Text(ingress.Add(ctx, "http", 80, "", {})); },
       {{"POST", in, R"({"protocol":"http","port":80})"}},
       R"({"slug":"","protocol":"","port":0,"vanity_fqdn":"v.example"})"},
      {"add ingress finds the matching port on the service",
       {{"POST " + in, Json200("{}")}, {"GET " + kApi, Json200(ports)}},
       [&] { return Text(ingress.Add(ctx, "http", 80, "", {})); },
       {{"POST", in, R"({"protocol":"http","port":80})"}, {"GET", kApi}},
       R"({"slug":"i2","protocol":"http","port":80})"},
      {"add ingress never hands back another port",
       {{"POST " + in, Json200("{}")}, {"GET " + kApi, Json200(ports)}},
       [&] { return Text(ingress.Add(ctx, "udp", 80, "", {})); },
       {{"POST", in, R"({"protocol":"udp","port":80})"}, {"GET", kApi}},
       "ingress was created but was not returned by the service API",
       ErrIngressNotReturned},
      {"add ingress when the service cannot be read",
       {{"POST " + in, Json200("{}")}, {"GET " + kApi, Refused(500, "boom")}},
       [&] { return Text(ingress.Add(ctx, "http", 80, "", {})); },
       {{"POST", in, R"({"protocol":"http","port":80})"}, {"GET", kApi}},
       "getting service after adding ingress: boom",
       std::nullopt,
       true},
      {"no source ranges are sent as null",
       {{"PUT " + in + "/i1/source-ranges", Json200("")}},
       [&] { return Text(ingress.SetSourceRanges(ctx, "i1", {})); },
       {{"PUT", in + "/i1/source-ranges", R"({"allowed_source_ranges":null})"}},
       ""},
      {"source ranges",
       {{"PUT " + in + "/i1/source-ranges", Json200("")}},
       [&] {
         // The ranges go out as an array in the order given, IPv4 and IPv6 alike; compare the row
         // above, where an empty list becomes null rather than [].
         return Text(ingress.SetSourceRanges(ctx, "i1", {"10.0.0.0/8", "::/0"}));
       },
       {{"PUT", in + "/i1/source-ranges", R"({"allowed_source_ranges":["10.0.0.0/8","::/0"]})"}},
       ""},
      {"delete ingress",
       {{"DELETE " + in + "/i1", Json200("")}},
       [&] { return Text(ingress.Delete(ctx, "i1")); },
       {{"DELETE", in + "/i1"}},
       ""},
      {"delete a custom domain",
       {{"DELETE " + in + "/f1", Json200("")}},
       [&] { return Text(ingress.DeleteFQDN(ctx, "f1")); },
       {{"DELETE", in + "/f1"}},
       ""},
      {"gateway routes come from the service",
       {{"GET " + kApi, Json200(R"({"http_gateway_svc":{"routes":[)" + route + "]}}")}},
       [&] { return Text(routes.List(ctx)); },
       {{"GET", kApi}},
       "[" + route + "]"},
      {"no gateway record, no routes",
       {{"GET " + kApi, Json200(R"({"slug":"api"})")}},
       [&] { return Text(routes.List(ctx)); },
       {{"GET", kApi}},
       "[]"},
      {"gateway routes of an unreadable service",
       {{"GET " + kApi, Refused(404, "not found")}},
       [&] { return Text(routes.List(ctx)); },
       {{"GET", kApi}},
       "not found",
       std::nullopt,
       true},
      {"add route sends every key",
       {{"POST " + gw, Json200(route)}},
       [&] { return Text(routes.Add(ctx, "/api", "api", 8080, false, 0)); },
       {{"POST", gw,
         R"({"path_prefix":"/api","backend_slug":"api","backend_port":8080,"strip_prefix":false,"priority":0})"}},
       route},
      {"update route",
       {{"PUT " + gw + "/r1", Json200(route)}},
       [&] { return Text(routes.Update(ctx, "r1", "/api", "api", 8080, true, 5)); },
       {{"PUT", gw + "/r1",
         R"({"path_prefix":"/api","backend_slug":"api","backend_port":8080,"strip_prefix":true,"priority":5})"}},
       route},
      {"delete route",
       {{"DELETE " + gw + "/r1", Json200("")}},
       [&] { return Text(routes.Delete(ctx, "r1")); },
       {{"DELETE", gw + "/r1"}},
       ""},
      {"IPsec connections come from the service",
       {{"GET " + kApi,
         Json200(R"({"ipsec_gateway_svc":{"vni":7,"connections":[)" + conn + "]}}")}},
       [&] { return Text(ipsec.List(ctx)); },
       {{"GET", kApi}},
       "[" + conn + "]"},
      {"no IPsec record, no connections",
       {{"GET " + kApi, Json200("{}")}},
       [&] { return Text(ipsec.List(ctx)); },
       {{"GET", kApi}},
       "[]"},
      {"add connection",
       {{"POST " + conns, Json200(conn)}},
       [&] { return Text(ipsec.Add(ctx, office)); },
       {{"POST", conns,
         R"({"name":"office","remote_gateway":"1.2.3.4","remote_subnets":["10.1.0.0/16"],)"
         R"("psk":"pre-shared","start_action":"start"})"}},
       conn},
      {"a connection without subnets sends null",
       {{"POST " + conns, Json200(conn)}},
       [&] { return Text(ipsec.Add(ctx, {.Name = "n", .RemoteGateway = "g"})); },
       {{"POST", conns, R"({"name":"n","remote_gateway":"g","remote_subnets":null})"}},
       conn},
      {"update connection",
       {{"PUT " + conns + "/c1", Json200(conn)}},
       [&] { return Text(ipsec.Update(ctx, "c1", office)); },
       {{"PUT", conns + "/c1",
         R"({"name":"office","remote_gateway":"1.2.3.4","remote_subnets":["10.1.0.0/16"],)"
         R"("psk":"pre-shared","start_action":"start"})"}},
       conn},
      {"rotate the pre-shared key",
       {{"PUT " + conns + "/c1/psk", Json200("")}},
       [&] { return Text(ipsec.RotatePSK(ctx, "c1", SecretFromText("new key"))); },
       {{"PUT", conns + "/c1/psk", R"({"psk":"new key"})"}},
       ""},
      {"delete connection",
       {{"DELETE " + conns + "/c1", Json200("")}},
       [&] { return Text(ipsec.Delete(ctx, "c1")); },
       {{"DELETE", conns + "/c1"}},
       ""},
  };
  RunTable(*server, cases);
}

// These calls are methods of the services client itself and take the service slug as an argument.
// Creating a grant is a POST followed by a GET of the service, because the grant returned is
// looked up in the service record and not read from the POST's reply.
TEST_F(CloudResourcesTest, MetricsAndPrivateAccessGrants) {
  // Each grant differs from its neighbours in one or two keys: g0 and g1 share port 53 and differ
  // in protocol, g0 and g2 share TCP and differ in port. A lookup that ignored either would return
  // g0 for UDP 53 or for TCP 65535.
  const std::string grants =
      R"({"private_access_grants":[)"
      R"({"slug":"g0","consumer_project_slug":"web","consumer_project_name":"Web","protocol":"TCP","port":53},)"
      R"({"slug":"g1","consumer_project_slug":"web","consumer_project_name":"Web","protocol":"UDP","port":53},)"
      R"({"slug":"g2","consumer_project_slug":"web","consumer_project_name":"Web","protocol":"TCP","port":65535}]})";
  const std::string g1 =
      R"({"slug":"g1","consumer_project_slug":"web","consumer_project_name":"Web","protocol":"UDP","port":53})";
  // The row with consumer "Web" fails although g0 has that project name with TCP and 53: the
  // lookup compares the project slug, case included. A refused POST ends the call, so that row
  // expects no GET. The replies are keyed without a query string, yet the metrics row expects
  // `?range=last+24h%26x%3D1` in the request; the escaping keeps `&x=1` from becoming a second
  // parameter.
  const Case cases[] = {
      {"metrics without a range send no query",
       {{"GET " + kApi + "/metrics",
         Json200(
             R"({"range":"1h","points":[{"timestamp":"2026-01-02T03:04:05Z","pod_count":2}]})")}},
       [&]() -> Result<std::string> {
         auto m = services.Metrics(ctx, "api", "");
         // The lambda returns an Error here and a string below, so its return type has to be
         // spelled out; it could not be deduced.
         if (!m) return m.error();
         // Range "1h", one point and a pod count of 2 give "1h 1 2". `at(0)` throws if no point
         // was decoded, instead of reading past the end.
         return Sprintf("%s %d %d", m->Range, m->Points.size(), m->Points.at(0).PodCount);
       },
       {{"GET", kApi + "/metrics"}},
       "1h 1 2"},
      {"a range is query-escaped",
       {{"GET " + kApi + "/metrics", Json200("{}")}},
       [&] { return Text(services.Metrics(ctx, "api", "last 24h&x=1")); },
       {{"GET", kApi + "/metrics?range=last+24h%26x%3D1"}},
       R"({"range":"","points":[],"vcpus":0,"memory_mib":0,"has_volume":false})"},
      {"list grants",
       {{"GET " + kApi, Json200(grants)}},
       [&]() -> Result<std::string> {
         auto list = services.ListPrivateAccessGrants(ctx, "api");
         if (!list) return list.error();
         // The count is enough here, as the row that creates the UDP grant compares a whole grant
         // field by field.
         return Sprintf("%d", list->size());
       },
       {{"GET", kApi}},
       "3"},
      {"no grants",
       {{"GET " + kApi, Json200("{}")}},
       [&] { return Text(services.ListPrivateAccessGrants(ctx, "api")); },
       {{"GET", kApi}},
       "[]"},
      {"create a grant with a lower-case protocol",
       {{"POST " + kApi + "/private-access-grants", Json200(R"({"unread":true})")},
        {"GET " + kApi, Json200(grants)}},
       [&] { return Text(services.CreatePrivateAccessGrant(ctx, "api", "web", "udp", 53)); },
       {{"POST", kApi + "/private-access-grants",
         R"({"consumer_project":"web","protocol":"UDP","port":53})"},
        {"GET", kApi}},
       g1},
      {"port 65535 is accepted",
       {{"POST " + kApi + "/private-access-grants", Json200("")}, {"GET " + kApi, Json200(grants)}},
       [&]() -> Result<std::string> {
         // Takes the highest port allowed together with a mixed-case protocol, which must be sent
         // as "TCP". The POST is answered with an empty body, so g2 can only have come from the
         // service read.
         auto g = services.CreatePrivateAccessGrant(ctx, "api", "web", "Tcp", 65535);
         if (!g) return g.error();
         return g->Slug;
       },
       {{"POST", kApi + "/private-access-grants",
         R"({"consumer_project":"web","protocol":"TCP","port":65535})"},
        {"GET", kApi}},
       "g2"},
      {"a grant missing after its creation",
       {{"POST " + kApi + "/private-access-grants", Json200("")}, {"GET " + kApi, Json200(grants)}},
       [&] { return Text(services.CreatePrivateAccessGrant(ctx, "api", "Web", "TCP", 53)); },
       {{"POST", kApi + "/private-access-grants",
         R"({"consumer_project":"Web","protocol":"TCP","port":53})"},
        {"GET", kApi}},
       "private access grant was created but was not returned by the service API",
       ErrGrantNotReturned},
      {"a refused creation is returned unchanged",
       {{"POST " + kApi + "/private-access-grants", Refused(403, "not allowed")}},
       [&] { return Text(services.CreatePrivateAccessGrant(ctx, "api", "web", "TCP", 53)); },
       {{"POST", kApi + "/private-access-grants",
         R"({"consumer_project":"web","protocol":"TCP","port":53})"}},
       "not allowed",
       std::nullopt,
       true},
      {"delete a grant",
       {{"DELETE " + kApi + "/private-access-grants/g1", Json200("")}},
       [&] { return Text(services.DeletePrivateAccessGrant(ctx, "api", "g1")); },
       {{"DELETE", kApi + "/private-access-grants/g1"}},
       ""},
      {"delete a grant without a slug",
       {},
       [&] { return Text(services.DeletePrivateAccessGrant(ctx, "api", "")); },
       {},
       "grant slug is required",
       ErrGrantSlugRequired},
  };
  RunTable(*server, cases);
}

// Argument checks run in a fixed order: consumer project, then protocol, then port. The first
// failure decides the error, and nothing may reach the server.
TEST_F(CloudResourcesTest, GrantChecksRefuseBeforeSending) {
  struct Check {
    const char* name;
    std::string consumer, protocol;
    // 64 bits wide like the parameter, so that 65536 arrives as itself; in 16 bits it would wrap
    // to 0 and test the wrong bound.
    uint64_t port;
    Error want;
  };
  // The first two rows are wrong in several ways at once to pin the order: an empty consumer with
  // "icmp" and port 0 must report the consumer, and "icmp" with port 0 the protocol. Case is
  // forgiven in a protocol but blanks are not, so " tcp" is refused. Ports 0 and 65536 sit just
  // outside the accepted range of 1 to 65535.
  const Check checks[] = {
      {"no consumer project, reported before a bad protocol", "", "icmp", 0,
       ErrConsumerProjectRequired},
      {"bad protocol, reported before a bad port", "web", "icmp", 0, ErrBadGrantProtocol},
      {"protocol with blanks", "web", " tcp", 80, ErrBadGrantProtocol},
      {"port 0", "web", "tcp", 0, ErrBadGrantPort},
      {"port 65536", "web", "udp", 65536, ErrBadGrantPort},
  };
  for (const auto& c : checks) {
    SCOPED_TRACE(c.name);
    // Drops what earlier rows may have left, so the check for no requests at the end speaks for
    // this row alone.
    server->ClearRequests();
    auto r = services.CreatePrivateAccessGrant(ctx, "api", c.consumer, c.protocol, c.port);
    // ASSERT rather than EXPECT: the lines below read `r.error()`, which makes sense only for a
    // failed result.
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(Is(r.error(), c.want)) << r.error();
    // `Is` would also accept the sentinel with detail added, as in the invalid-segment row above;
    // comparing the texts demands the bare message.
    EXPECT_EQ(r.error().Text(), c.want.Text());
    EXPECT_TRUE(server->Requests().empty());
  }
}

}  // namespace
}  // namespace vostrel::cloud
