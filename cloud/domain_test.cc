// DNS zones, domains and a service's e-mail domains against the fake platform: one table of every
// call with its exact request and result; the price confirmation of each purchase; Verified.
#include "cloud/domain.h"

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

// Adds nothing of its own. It gives the suite its name, while client, ctx and server come from
// PlatformFixture.
class CloudDomainTest : public testing::PlatformFixture {};

// Each row holds a name, the scripted reply for a route, the call, the request expected on the
// wire with its body if any, and the text of the result. Text writes the result back as JSON, so a
// row checks decoding and the field tables together.
TEST_F(CloudDomainTest, DNSZonesAndRecords) {
  const auto dns = client.Workspace("w").DNS();
  const std::string z = "/v1/workspaces/w/dns/zones";
  // Serves as both reply and expected text, so its keys must stand in the order of the DNSZone
  // table. It has no activated_at or last_checked_at, which checks that absent times are not
  // written back.
  const std::string zone = R"({"slug":"z1","name":"a.com","status":"active","nameservers":["ns1"],)"
                           R"("created_at":"2026-01-02T03:04:05Z"})";
  // Has no managed_by, so the row also shows that an empty one is omitted. The priority is 10
  // because a 0 would vanish when the record is written back.
  const std::string record =
      R"({"slug":"r1","name":"@","type":"MX","ttl":300,"value":"mx.a.com","priority":10,)"
      R"("owner":"user","created_at":"c","updated_at":"u"})";
  // The last row replies with a priority of 70000. That is above 65535, the most a uint16_t holds,
  // and the whole list must fail instead of the value wrapping round to 4464.
  const Case cases[] = {
      {"zones",
       {{"GET " + z, Json200(R"({"zones":[)" + zone + R"(],"nameservers":["ns1","ns2"]})")}},
       [&] { return Text(dns.Zones(ctx)); },
       {{"GET", z}},
       R"({"zones":[)" + zone + R"(],"nameservers":["ns1","ns2"]})"},
      {"create zone",
       {{"POST " + z, Json200(R"({"zone":)" + zone + "}")}},
       [&] { return Text(dns.CreateZone(ctx, "a.com")); },
       {{"POST", z, R"({"name":"a.com"})"}},
       zone},
      {"zone",
       {{"GET " + z + "/z1", Json200(R"({"zone":)" + zone + "}")}},
       [&] { return Text(dns.Zone(ctx, "z1")); },
       {{"GET", z + "/z1"}},
       zone},
      {"delete zone",
       {{"DELETE " + z + "/z1", Json200("")}},
       [&] { return Text(dns.DeleteZone(ctx, "z1")); },
       {{"DELETE", z + "/z1"}},
       ""},
      {"check zone",
       {{"POST " + z + "/z1/check", Json200(R"({"zone":)" + zone + "}")}},
       [&] { return Text(dns.CheckZone(ctx, "z1")); },
       {{"POST", z + "/z1/check"}},
       zone},
      {"records",
       {{"GET " + z + "/z1/records", Json200(R"({"records":[)" + record + "]}")}},
       [&] { return Text(dns.Records(ctx, "z1")); },
       {{"GET", z + "/z1/records"}},
       "[" + record + "]"},
      {"create record leaves a zero ttl out and sends a given zero priority",
       {{"POST " + z + "/z1/records", Json200(R"({"record":)" + record + "}")}},
       [&] {
         // Leaves TTL at its default and gives Priority as 0. The expected body has "priority":0
         // but no "ttl", which pins the difference between a plain number and an optional.
         return Text(dns.CreateRecord(
             ctx, "z1", {.Name = "@", .Type = "MX", .Value = "mx.a.com", .Priority = 0}));
       },
       {{"POST", z + "/z1/records", R"({"name":"@","type":"MX","value":"mx.a.com","priority":0})"}},
       record},
      {"update record with a ttl and no priority",
       {{"PUT " + z + "/z1/records/r1", Json200(R"({"record":)" + record + "}")}},
       [&] {
         // The mirror image of the create row: a TTL of 60 is sent, and the priority, never given,
         // is missing from the body.
         return Text(dns.UpdateRecord(ctx, "z1", "r1",
                                      {.Name = "www", .Type = "A", .Value = "1.2.3.4", .TTL = 60}));
       },
       {{"PUT", z + "/z1/records/r1", R"({"name":"www","type":"A","value":"1.2.3.4","ttl":60})"}},
       record},
      {"delete record",
       {{"DELETE " + z + "/z1/records/r1", Json200("")}},
       [&] { return Text(dns.DeleteRecord(ctx, "z1", "r1")); },
       {{"DELETE", z + "/z1/records/r1"}},
       ""},
      {"a priority above 16 bits is refused",
       {{"GET " + z + "/z1/records", Json200(R"({"records":[{"priority":70000}]})")}},
       [&] { return Text(dns.Records(ctx, "z1")); },
       {{"GET", z + "/z1/records"}},
       "parsing response: json: cannot unmarshal number 70000 into field priority of type uint32",
       std::nullopt,
       true},
  };
  RunTable(*server, cases);
}

TEST_F(CloudDomainTest, Domains) {
  const auto domains = client.Workspace("w").Domains();
  const std::string d = "/v1/workspaces/w/domains";
  // Used as a reply, as the expected text and as the body of the PUT. Company name and second
  // address line are missing on purpose, since both are omitted when empty.
  const std::string contact =
      R"({"first_name":"A","last_name":"B","address1":"1 St","city":"C","state":"S",)"
      R"("zip":"1","country":"NL","email":"a@b.c","phone":"+31"})";
  // What an untouched DomainContact looks like when written: the required keys appear as empty
  // strings and the two optional ones do not appear. The update row needs it, because its reply
  // holds an empty domain.
  const std::string empty =
      R"({"first_name":"","last_name":"","address1":"","city":"","state":"","zip":"",)"
      R"("country":"","email":"","phone":""})";
  // Carries no expires_at, renewal_error or renewal_error_at, so the same text comes back only if
  // all three are left out when they have no value.
  const std::string domain =
      R"({"slug":"d1","name":"a.com","status":"active","auto_renew":true,"registrant":)" + contact +
      R"(,"created_at":"c"})";
  // Cuts the closing brace off the Domain text and appends the extra keys, matching how the
  // DomainDetail table is built: shared keys first, then its own. Without the cut the text would
  // not be valid JSON.
  const std::string detail =
      domain.substr(0, domain.size() - 1) + R"(,"locked":true,"nameservers":["ns1"],"orders":[]})";
  // The amounts add up, 1000 + 210 = 1210, but nothing in the client computes them; they only have
  // to survive decoding and writing. The reason is absent because it is optional.
  const std::string quote =
      R"({"name":"a b.com","available":true,"years":2,"price":1000,"vat":210,"total":1210,)"
      R"("renewal_price":1000})";
  // The same contact as the JSON above, as a struct. The two must be changed together, since rows
  // compare the body made from this one with that text.
  DomainContact given{.FirstName = "A",
                      .LastName = "B",
                      .Address1 = "1 St",
                      .City = "C",
                      .State = "S",
                      .Zip = "1",
                      .Country = "NL",
                      .Email = "a@b.c",
                      .Phone = "+31"};
  // Search and quote script the route without its query, while the expected request includes it.
  // The query string is therefore checked by the recorded request, not by the routing. The auth
  // code row with 12345678 expects an error text that does not contain the number.
  const Case cases[] = {
      {"search escapes the query",
       {{"GET " + d + "/search", Json200(R"({"results":[)" + quote + "]}")}},
       [&] { return Text(domains.Search(ctx, "a b&c")); },
       {{"GET", d + "/search?q=a+b%26c"}},
       "[" + quote + "]"},
      {"quote without years sends only the name",
       {{"GET " + d + "/quote", Json200(R"({"quote":)" + quote + "}")}},
       [&] { return Text(domains.Quote(ctx, "a b.com", 0)); },
       {{"GET", d + "/quote?name=a+b.com"}},
       quote},
      {"quote for three years",
       {{"GET " + d + "/quote", Json200(R"({"quote":)" + quote + "}")}},
       [&] { return Text(domains.Quote(ctx, "a.com", 3)); },
       {{"GET", d + "/quote?name=a.com&years=3"}},
       quote},
      {"list",
       {{"GET " + d, Json200(R"({"domains":[)" + domain + R"(],"sales_enabled":true})")}},
       [&] { return Text(domains.List(ctx)); },
       {{"GET", d}},
       R"({"domains":[)" + domain + R"(],"sales_enabled":true})"},
      {"registrant",
       {{"GET " + d + "/registrant", Json200(R"({"registrant":)" + contact + "}")}},
       [&] { return Text(domains.Registrant(ctx)); },
       {{"GET", d + "/registrant"}},
       contact},
      {"no registrant when absent",
       {{"GET " + d + "/registrant", Json200("{}")}},
       [&] { return Text(domains.Registrant(ctx)); },
       {{"GET", d + "/registrant"}},
       "null"},
      {"no registrant when null",
       {{"GET " + d + "/registrant", Json200(R"({"registrant":null})")}},
       [&] { return Text(domains.Registrant(ctx)); },
       {{"GET", d + "/registrant"}},
       "null"},
      {"set registrant",
       {{"PUT " + d + "/registrant", Json200(R"({"registrant":)" + contact + "}")}},
       [&] { return Text(domains.SetRegistrant(ctx, given)); },
       {{"PUT", d + "/registrant", contact}},
       contact},
      {"register",
       {{"POST " + d, Json200(R"({"domain":)" + domain + "}")}},
       [&] {
         // Gives false and 0 explicitly. Both must show up in the body as "auto_renew":false and
         // "confirm_total":0, because for an optional only absence means "leave out".
         return Text(domains.Register(
             ctx, {.Name = "a.com", .Years = 1, .AutoRenew = false, .ConfirmTotal = 0}));
       },
       {{"POST", d, R"({"name":"a.com","years":1,"auto_renew":false,"confirm_total":0})"}},
       domain},
      {"register with a registrant and nothing optional given",
       {{"POST " + d, Json200(R"({"domain":)" + domain + "}")}},
       [&] { return Text(domains.Register(ctx, {.Name = "a.com", .Registrant = given})); },
       {{"POST", d, R"({"name":"a.com","registrant":)" + contact + "}"}},
       domain},
      {"get",
       {{"GET " + d + "/d1", Json200(R"({"domain":)" + detail + "}")}},
       [&] { return Text(domains.Get(ctx, "d1")); },
       {{"GET", d + "/d1"}},
       detail},
      {"update sends only the given locked false",
       {{"PATCH " + d + "/d1", Json200(R"({"domain":{}})")}},
       [&] { return Text(domains.Update(ctx, "d1", {.Locked = false})); },
       {{"PATCH", d + "/d1", R"({"locked":false})"}},
       R"({"slug":"","name":"","status":"","auto_renew":false,"registrant":)" + empty +
           R"(,"created_at":"","locked":false,"orders":[]})"},
      {"update both",
       {{"PATCH " + d + "/d1", Json200(R"({"domain":)" + detail + "}")}},
       [&] { return Text(domains.Update(ctx, "d1", {.AutoRenew = true, .Locked = true})); },
       {{"PATCH", d + "/d1", R"({"auto_renew":true,"locked":true})"}},
       detail},
      {"renew",
       {{"POST " + d + "/d1/renew", Json200(R"({"domain":)" + domain + "}")}},
       [&] { return Text(domains.Renew(ctx, "d1", 2)); },
       {{"POST", d + "/d1/renew", R"({"years":2})"}},
       domain},
      {"renew with a confirmed total of 0",
       {{"POST " + d + "/d1/renew", Json200(R"({"domain":)" + domain + "}")}},
       [&] { return Text(domains.RenewWithOptions(ctx, "d1", {.Years = 1, .ConfirmTotal = 0})); },
       {{"POST", d + "/d1/renew", R"({"years":1,"confirm_total":0})"}},
       domain},
      {"auth code",
       {{"GET " + d + "/d1/auth-code", Json200(R"({"auth_code":"x-Y_9"})")}},
       [&] { return Text(domains.AuthCode(ctx, "d1")); },
       {{"GET", d + "/d1/auth-code"}},
       "x-Y_9"},
      {"an auth code of the wrong type is not quoted",
       {{"GET " + d + "/d1/auth-code", Json200(R"({"auth_code":12345678})")}},
       [&] { return Text(domains.AuthCode(ctx, "d1")); },
       {{"GET", d + "/d1/auth-code"}},
       "parsing response: json: cannot unmarshal a non-string into field auth_code of type "
       "string",
       std::nullopt,
       true},
  };
  RunTable(*server, cases);
}

// Each purchase through every kind of refusal, then a confirmed repeat. Nothing is sent twice.
TEST_F(CloudDomainTest, PriceConfirmation) {
  // The workspace handle is a temporary that is gone after this line, so the test also relies on
  // the domains client holding its own copies.
  const auto domains = client.Workspace("w").Domains();
  const std::string d = "/v1/workspaces/w/domains";
  // The reply to a confirmed purchase, wrapper included. Its registrant is an empty object, which
  // must decode without an error.
  const std::string domain =
      R"({"domain":{"slug":"d1","name":"a.com","status":"active","auto_renew":false,)"
      R"("registrant":{},"created_at":"c"}})";
  // Lets one loop drive both kinds of purchase. The buy function takes the total to confirm, or
  // nothing for a first attempt.
  struct Purchase {
    std::string name;
    std::string route;
    std::function<Result<Domain>(std::optional<int64_t>)> buy;
    std::string body;  // the body without a confirmed total, less its closing brace
  };
  const Purchase purchases[] = {
      {"register", "POST " + d,
       [&](std::optional<int64_t> total) {
         // An empty total passes straight through, since ConfirmTotal is itself optional. The
         // first attempt then sends no confirm_total key.
         return domains.Register(ctx, {.Name = "a.com", .Years = 1, .ConfirmTotal = total});
       },
       R"({"name":"a.com","years":1)"},
      {"renew", "POST " + d + "/d1/renew",
       [&](std::optional<int64_t> total) {
         // A first attempt goes through Renew and a confirmed one through RenewWithOptions, so the
         // loop covers both entry points, and both must send the same years.
         if (!total) return domains.Renew(ctx, "d1", 1);
         return domains.RenewWithOptions(ctx, "d1", {.Years = 1, .ConfirmTotal = total});
       },
       R"({"years":1)"},
  };
  // The first two rows must become a PriceConfirmationError; the other three must stay an ordinary
  // API error. Each of those differs in one respect: no message, another code, or status 402
  // instead of 409. Their expected total is 0 but is not compared, as there is no price error to
  // read it from.
  struct Refusal {
    std::string name;
    Response reply;
    std::string text;
    bool confirmation;
    bool changed;
    int64_t total;
  } const refusals[] = {
      {"required",
       {.status = 409,
        .body = R"({"message":"confirm the price","code":"ERR_PRICE_CONFIRMATION_REQUIRED",)"
                R"("total":1500})"},
       "confirm the price",
       true,
       false,
       1500},
      {"changed",
       {.status = 409,
        .body = R"({"message":"price changed","code":"ERR_PRICE_CHANGED","total":1700})"},
       "price changed",
       true,
       true,
       1700},
      {"no message",
       {.status = 409, .body = R"({"code":"ERR_PRICE_CONFIRMATION_REQUIRED","total":1500})"},
       R"(HTTP 409: {"code":"ERR_PRICE_CONFIRMATION_REQUIRED","total":1500})",
       false,
       false,
       0},
      {"another code",
       {.status = 409, .body = R"({"message":"taken","code":"ERR_DOMAIN_TAKEN","total":1500})"},
       "taken",
       false,
       false,
       0},
      {"another status",
       {.status = 402,
        .body = R"({"message":"pay","code":"ERR_PRICE_CONFIRMATION_REQUIRED","total":1})"},
       "pay",
       false,
       false,
       0},
  };
  for (const auto& p : purchases) {
    SCOPED_TRACE(p.name);
    for (const auto& r : refusals) {
      SCOPED_TRACE(r.name);
      // The server keeps recording across rows, so without this the count of requests below would
      // include those of earlier refusals.
      server->ClearRequests();
      server->Script(p.route, r.reply);
      auto got = p.buy(std::nullopt);
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Text(), r.text);
      // Must succeed for every row, the price refusals included, so code that only looks for an
      // APIError still finds the status.
      const auto* api = As<APIError>(got.error());
      ASSERT_NE(api, nullptr);
      EXPECT_EQ(api->StatusCode, r.reply.status);
      const auto* price = As<PriceConfirmationError>(got.error());
      // Checks both directions: the type appears when expected and does not when the status, the
      // code or the message rules it out.
      EXPECT_EQ(price != nullptr, r.confirmation);
      // The pointer is null in the rows that are no price refusal, so its members are read only
      // under this test.
      if (price) {
        EXPECT_EQ(price->Changed, r.changed);
        EXPECT_EQ(price->Total, r.total);
        EXPECT_EQ(price->body, r.reply.body);
      }
      auto sent = server->Requests();
      // Exactly one request per attempt shows that a refusal is never answered by sending the
      // purchase again. It is an ASSERT because the next line reads the first element.
      ASSERT_EQ(sent.size(), 1u);
      // The stored body lacks its closing brace, so adding one gives the unconfirmed form,
      // {"years":1} for a renewal.
      EXPECT_EQ(sent[0].body, p.body + "}");
    }
    server->ClearRequests();
    server->Script(p.route, Json200(domain));
    // Repeats the purchase as a caller would, with the total from the "required" refusal.
    auto confirmed = p.buy(1500);
    // The error is streamed only when the assertion fails, so error() is not called on a
    // successful result.
    ASSERT_TRUE(confirmed.has_value()) << confirmed.error();
    EXPECT_EQ(confirmed->Slug, "d1");
    auto sent = server->Requests();
    ASSERT_EQ(sent.size(), 1u);
    // The total must come last, after the keys of the first attempt:
    // {"years":1,"confirm_total":1500}. The rest of the body is unchanged.
    EXPECT_EQ(sent[0].body, p.body + R"(,"confirm_total":1500})");
  }
}

TEST_F(CloudDomainTest, EmailDomains) {
  // Four names fix the service's address: workspace, project, environment and the service itself.
  // They appear in that order in the path below.
  const auto email = ServicesClient(client, "w", "p", "e").Email("mail");
  const std::string m = "/v1/workspaces/w/projects/p/envs/e/svcs/mail/email";
  // The domain's id "ed1" differs from its name "a.com", which keeps the two apart: the add row
  // sends the name in its body, while verify and delete address the id in the path.
  const std::string dom =
      R"({"id":"ed1","domain":"a.com","status":"pending","records":[{"purpose":"dkim",)"
      R"("type":"TXT","name":"k._domainkey","value":"v"}]})";
  EXPECT_EQ(email.basePath().value(), m);
  // The rotate row answers with three of the config's keys. The expected text still lists the user
  // name, the API address and the two flags, as empty strings and false, so keys missing from a
  // reply keep their defaults.
  const Case cases[] = {
      {"domains",
       {{"GET " + m + "/domains", Json200(R"({"domains":[)" + dom + "]}")}},
       [&] { return Text(email.Domains(ctx)); },
       {{"GET", m + "/domains"}},
       "[" + dom + "]"},
      {"add",
       {{"POST " + m + "/domains", Json200(R"({"domain":)" + dom + "}")}},
       [&] { return Text(email.AddDomain(ctx, "a.com")); },
       {{"POST", m + "/domains", R"({"domain":"a.com"})"}},
       dom},
      {"verify",
       {{"POST " + m + "/domains/ed1/verify", Json200(R"({"domain":)" + dom + "}")}},
       [&] { return Text(email.VerifyDomain(ctx, "ed1")); },
       {{"POST", m + "/domains/ed1/verify"}},
       dom},
      {"delete",
       {{"DELETE " + m + "/domains/ed1", Json200("")}},
       [&] { return Text(email.DeleteDomain(ctx, "ed1")); },
       {{"DELETE", m + "/domains/ed1"}},
       ""},
      {"rotate key",
       {{"POST " + m + "/key/rotate",
         Json200(R"({"email_svc":{"smtp_host":"smtp.x","smtp_port":587,"api_key_prefix":"k_"}})")}},
       [&] { return Text(email.RotateKey(ctx)); },
       {{"POST", m + "/key/rotate"}},
       R"({"smtp_host":"smtp.x","smtp_port":587,"smtp_username":"","api_url":"",)"
       R"("api_key_prefix":"k_","has_verified_domain":false,"suspended":false})"},
  };
  RunTable(*server, cases);

  // Near misses of the one accepted value. A comparison that ignored case or trimmed spaces would
  // fail the second or the fourth entry.
  struct {
    std::string status;
    bool want;
  } const statuses[] = {
      {"verified", true},   {"Verified", false}, {"pending", false},
      {"verified ", false}, {"", false},
  };
  for (const auto& c : statuses) {
    SCOPED_TRACE(c.status);
    // Only the status is set and the other members keep their defaults, which shows that the
    // answer depends on the status alone.
    EXPECT_EQ(EmailDomain{.Status = c.status}.Verified(), c.want);
  }
}

}  // namespace
}  // namespace vostrel::cloud
