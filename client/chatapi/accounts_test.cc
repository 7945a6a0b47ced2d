// Sign-in, devices, pre-keys and workspaces against the test chat server.
#include <gtest/gtest.h>

#include "base/format.h"
#include "client/chatapi/testing/fixture.h"

namespace vostrel::chatapi {
namespace {

using testing::Check;
using testing::EndpointCase;
using testing::ServerTest;

// Adds nothing of its own to the shared fixture; the name groups these tests. The tests below take
// the server, the signed-in client and Alice's ids from it, and each test starts with a fresh
// fixture object, so what one test seeds is not meant for the next.
class ChatapiAccountsTest : public ServerTest {};

// Fixed key material that other tests compare byte for byte, so a change here must be carried into
// the request bodies and bundle checks. For example {5, 1, 2} is the "BQEC" in the UploadKeys
// body, and {5, 3} is its "BQM=".
crypto::PublishedPreKeys SomeKeys() {
  crypto::PublishedPreKeys k;
  k.IdentityKey = {5, 1, 2};
  k.SignedPreKeyID = 9;
  k.SignedPreKeyPublic = {5, 3};
  k.SignedPreKeySignature = {7, 7};
  k.OneTimePreKeys = {{100, {5, 10}}, {101, {5, 11}}};
  // The last field is the last-resort flag. Key 1 has it and key 2 does not, which lets one upload
  // show both forms: the flag is written as true for key 1 and left out for key 2.
  k.KyberPreKeys = {{1, {8, 1}, {9, 1}, true}, {2, {8, 2}, {9, 2}, false}};
  return k;
}

// Walks one client through its three states in order: no credentials, bootstrap token, then device
// key. Each step needs a value from the one before: the verification id and mailed code give the
// token, the token registers the device, and the device id goes into Authenticate.
TEST_F(ChatapiAccountsTest, SignInRegisterAndPublishKeys) {
  auto anon = Client::New(server->URL());
  auto vid = anon->StartEmailLogin(ctx, "carol@example.com");
  ASSERT_TRUE(vid.has_value()) << vid.error();
  auto start = Last("POST /v1/auth/email/start");
  EXPECT_EQ(BodyOf(start), json::Json({{"email", "carol@example.com"}}));
  // Nobody is signed in yet, so the request must carry no authorization header at all or an empty
  // one.
  EXPECT_EQ(start.Header("authorization"), "");

  // The wrong code is tried first and the same verification id is used again below, which also
  // shows that one bad attempt does not use the verification up.
  auto wrong = anon->CompleteEmailLogin(ctx, *vid, "nope");
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().Text(), "chatapi: POST /v1/auth/email/complete: 401 wrong code");
  // The text shows the server's message, "wrong code", while the machine-readable reason is kept
  // apart in the typed error. Callers that branch on the cause need the latter.
  EXPECT_EQ(As<Error>(wrong.error())->Reason, "invalid_code");

  std::string code = server->MailedCode("carol@example.com");
  auto login = anon->CompleteEmailLogin(ctx, *vid, code);
  ASSERT_TRUE(login.has_value()) << login.error();
  EXPECT_EQ(BodyOf(Last("POST /v1/auth/email/complete")),
            json::Json({{"verification_id", *vid}, {"code", code}}));
  EXPECT_FALSE(login->BootstrapJWT.empty());
  EXPECT_FALSE(login->UserID.empty());
  // The email login answer leaves Email empty, unlike the single sign-on answer further down,
  // which fills it in. Code that needs the address after an email login has to get it elsewhere,
  // as the Me call below does.
  EXPECT_EQ(login->Email, "");

  // The bootstrap token registers the device and publishes its keys.
  auto key = DeviceKey::Generate().value();
  // Must come before RegisterDevice: there is no device id yet to authenticate with, and the
  // header check below expects exactly this token.
  anon->UseBootstrapToken(login->BootstrapJWT);
  auto device = anon->RegisterDevice(ctx, key, 4242, 1, "Carol's Mac", "1.2.3");
  ASSERT_TRUE(device.has_value()) << device.error();
  EXPECT_EQ(BodyOf(Last("POST /v1/devices")),
            json::Json({{"registration_id", 4242},
                        {"platform", 1},
                        {"name", "Carol's Mac"},
                        {"app_version", "1.2.3"},
                        {"auth_pub_key", key.PublicKeyPEM().value()}}));
  EXPECT_EQ(Last("POST /v1/devices").Header("authorization"), "Bearer " + login->BootstrapJWT);
  // Still sent under the bootstrap token, since Authenticate has not been called. The fetch at the
  // end of the device part depends on this upload.
  ASSERT_TRUE(anon->UploadKeys(ctx, SomeKeys(), true).has_value());

  // Device mode from then on.
  anon->Authenticate(key, login->UserID, *device);
  auto me = anon->Me(ctx);
  ASSERT_TRUE(me.has_value()) << me.error();
  EXPECT_EQ(me->Email, "carol@example.com");
  // Uses the fixture's own client, not Carol's, so the bundle is read by another user. The 4242
  // given to RegisterDevice and the identity key from SomeKeys must both come back, which ties the
  // registration and the upload to the same device.
  auto bundle = client->FetchPreKeyBundle(ctx, login->UserID, *device);
  ASSERT_TRUE(bundle.has_value()) << bundle.error();
  EXPECT_EQ(bundle->RegistrationID, 4242u);
  EXPECT_EQ(bundle->IdentityKey, (Bytes{5, 1, 2}));

  // Single sign-on.
  std::string idt = server->SeedIdentityToken("dan@example.com");
  // The exchange runs on a client that is already in device mode for Carol, yet the answer is for
  // Dan. It returns a new bootstrap token and user id in the result; it is the caller who decides
  // whether to switch to them.
  auto sso = anon->ExchangeIdentity(ctx, idt);
  ASSERT_TRUE(sso.has_value()) << sso.error();
  EXPECT_EQ(BodyOf(Last("POST /v1/auth/exchange")), json::Json({{"identity_token", idt}}));
  EXPECT_EQ(sso->Email, "dan@example.com");
  EXPECT_FALSE(sso->BootstrapJWT.empty());
  EXPECT_FALSE(sso->UserID.empty());
}

// Runs one table of calls against a single server, checking the route, the path, the body and the
// decoded answer. The rows are not independent: later ones count on what earlier ones created, so
// moving, adding or removing a row can change the counts expected further down.
TEST_F(ChatapiAccountsTest, EveryEndpoint) {
  AddBob();
  // Alice holds role 1 in both workspaces. The first is used for members, customers and links; the
  // second is kept for the invite, so that Bob joins it as a new member even after he has joined
  // the first.
  std::string ws = server->SeedWorkspace("Acme", "acme", {{alice, 1}});
  std::string ws2 = server->SeedWorkspace("Two", "two", {{alice, 1}});
  std::string customer = Uuid::New().String();
  std::string link_id = Uuid::New().String();
  // Writes the records straight into the server's state, because these rows need ids, tokens and
  // timestamps known in advance, which the API calls would not let the test choose.
  server->With([&](chatserver::State& s) {
    auto& w = s.workspaces[ws];
    w.customers[customer] = {customer, "Globex", "2026-01-01T00:00:00Z"};
    // The id goes into the order list as well as the map. The same pair of writes is needed for
    // the join link below.
    w.customer_order.push_back(customer);
    chatserver::JoinLink l;
    l.id = link_id;
    l.customer_id = customer;
    // The slash and the space are deliberate: both have to be escaped in a path, but must appear
    // unchanged in a JSON body. The preview and redeem rows check one form each.
    l.token = "tok/en x";
    l.created_at = "2026-01-02T00:00:00Z";
    w.join_links[l.id] = l;
    w.join_link_order.push_back(l.id);
    chatserver::Invite inv;
    inv.id = "inv1";
    inv.email = "bob@example.com";
    inv.token = "inv-bob";
    // Invites are stored under their token, whereas customers and join links are stored under
    // their id.
    s.workspaces[ws2].invites[inv.token] = inv;
    s.users[alice].presence = "online";
  });
  // A second device for Alice, seeded so that the DeleteDevice row can remove it without touching
  // the one the client signs in with.
  auto spare_key = DeviceKey::Generate().value();
  uint32_t spare = server->SeedDevice(alice, spare_key.PublicKeyPEM().value());
  const std::string pem = spare_key.PublicKeyPEM().value();

  // The lambdas capture by reference, so the table has to be run inside this test while the ids
  // and keys above are still alive. The fields are the row's name, the route pattern, the exact
  // path, the expected body (empty for calls without one) and the call itself.
  const std::vector<EndpointCase> cases = {
      {"UploadKeys", "POST /v1/keys", "/v1/keys",
       R"({"identity_key":"BQEC","signed_prekey":{"key_id":9,"public_key":"BQM=","signature":"Bwc="},
           "one_time_prekeys":[{"key_id":100,"public_key":"BQo="},{"key_id":101,"public_key":"BQs="}],
           "kyber_prekeys":[{"key_id":1,"public_key":"CAE=","signature":"CQE=","last_resort":true},
                            {"key_id":2,"public_key":"CAI=","signature":"CQI="}],
           "replace_all":true})",
       [&] { return client->UploadKeys(ctx, SomeKeys(), true); }},
      {"TopUpOneTimePreKeys", "POST /v1/keys/onetime", "/v1/keys/onetime",
       R"({"one_time_prekeys":[{"key_id":102,"public_key":"BQw="}]})",
       [&] {
         // Key 102 follows on from the 100 and 101 of the upload. It is added behind them, so the
         // bundle row below still expects 100.
         return client->TopUpOneTimePreKeys(ctx, {{102, {5, 12}}});
       }},
      {"TopUpKyberPreKeys leaves out the last-resort key", "POST /v1/keys/kyber/onetime",
       "/v1/keys/kyber/onetime",
       R"({"kyber_prekeys":[{"key_id":3,"public_key":"CAM=","signature":"CQM="},
                            {"key_id":5,"public_key":"CAU=","signature":"CQU="}]})",
       [&] {
         // Three keys go in and two come out: key 4 is flagged as last resort and is dropped,
         // leaving 3 and 5 in their given order. A last-resort key is sent through UploadKeys
         // instead.
         return client->TopUpKyberPreKeys(
             ctx,
             {{3, {8, 3}, {9, 3}, false}, {4, {8, 4}, {9, 4}, true}, {5, {8, 5}, {9, 5}, false}});
       }},
      {"ListRecipientDevices", "GET /v1/keys/{user}/devices", "/v1/keys/" + alice + "/devices", "",
       [&] {
         // Just the signed-in device is expected, although the spare one has already been seeded
         // for Alice.
         return Check(client->ListRecipientDevices(ctx, alice), [&](const auto& ids) {
           EXPECT_EQ(ids, std::vector<uint32_t>{alice_device});
         });
       }},
      {"FetchPreKeyBundle", "GET /v1/keys/{user}/{device}",
       Sprintf("/v1/keys/%s/%d", alice, alice_device), "",
       [&] {
         // Reads back what the UploadKeys row stored, so it cannot run before it. Prekey 100 is
         // the first of 100, 101 and 102. For Kyber, key 2 is expected and not key 1, because key
         // 1 is the last-resort key and ordinary ones are still left.
         return Check(client->FetchPreKeyBundle(ctx, alice, alice_device), [&](const auto& b) {
           EXPECT_EQ(b.DeviceID, alice_device);
           EXPECT_EQ(b.RegistrationID, 111u);
           EXPECT_EQ(b.IdentityKey, (Bytes{5, 1, 2}));
           EXPECT_EQ(b.SignedPreKeyID, 9u);
           EXPECT_EQ(b.SignedPreKeyPublic, (Bytes{5, 3}));
           EXPECT_EQ(b.SignedPreKeySignature, (Bytes{7, 7}));
           EXPECT_TRUE(b.HasPreKey);
           EXPECT_EQ(b.PreKeyID, 100u);
           EXPECT_EQ(b.PreKeyPublic, (Bytes{5, 10}));
           EXPECT_EQ(b.KyberPreKeyID, 2u);
           EXPECT_EQ(b.KyberPreKeyPublic, (Bytes{8, 2}));
           EXPECT_EQ(b.KyberPreKeySignature, (Bytes{9, 2}));
         });
       }},
      {"Me", "GET /v1/me", "/v1/me", "",
       [&] {
         return Check(client->Me(ctx), [&](const Account& a) {
           EXPECT_EQ(a.UserID, alice);
           EXPECT_EQ(a.Email, "alice@example.com");
           EXPECT_EQ(a.DisplayName, "Alice");
         });
       }},
      {"RegisterDevice", "POST /v1/devices", "/v1/devices",
       json::Dump(json::Json{{"registration_id", 7},
                             {"platform", 3},
                             {"name", ""},
                             {"app_version", "0.1"},
                             {"auth_pub_key", pem}}),
       [&] {
         // Registers the spare key a second time and expects a higher id than the seeded device
         // has, so a known public key gives a new device and not the old id. The empty name is
         // still written to the body.
         return Check(client->RegisterDevice(ctx, spare_key, 7, 3, "", "0.1"),
                      [&](uint32_t id) { EXPECT_GT(id, spare); });
       }},
      {"DeleteDevice", "DELETE /v1/devices/{device}", Sprintf("/v1/devices/%d", spare), "",
       [&] { return client->DeleteDevice(ctx, spare); }},
      {"CreateWorkspace", "POST /v1/workspaces", "/v1/workspaces",
       R"({"name":"Beta","slug":"beta"})",
       [&] {
         return Check(client->CreateWorkspace(ctx, "Beta", "beta"), [&](const Workspace& w) {
           EXPECT_FALSE(w.ID.empty());
           EXPECT_EQ(w.Name, "Beta");
           EXPECT_EQ(w.Slug, "beta");
           EXPECT_EQ(w.MemberCount, 1);
           EXPECT_EQ(w.Role, 1);
           EXPECT_TRUE(w.IsAdmin());
         });
       }},
      {"ListWorkspaces", "GET /v1/workspaces", "/v1/workspaces", "",
       [&] {
         return Check(client->ListWorkspaces(ctx), [&](const auto& list) {
           // Two seeded workspaces plus "Beta" from the CreateWorkspace row make three, with the
           // seeded ones first.
           ASSERT_EQ(list.size(), 3u);
           EXPECT_EQ(list[0].ID, ws);
           EXPECT_EQ(list[0].Name, "Acme");
           EXPECT_EQ(list[2].Slug, "beta");
         });
       }},
      {"ListWorkspaceMembers", "GET /v1/workspaces/{ws}/members",
       "/v1/workspaces/" + ws + "/members", "",
       [&] {
         return Check(client->ListWorkspaceMembers(ctx, ws), [&](const auto& list) {
           // One member, because Bob joins this workspace in a later row.
           ASSERT_EQ(list.size(), 1u);
           EXPECT_EQ(list[0].UserID, alice);
           EXPECT_EQ(list[0].Email, "alice@example.com");
           EXPECT_EQ(list[0].DisplayName, "Alice");
           EXPECT_EQ(list[0].Role, 1);
           EXPECT_EQ(list[0].Affiliation, 1);
         });
       }},
      {"ListWorkspacePresence", "GET /v1/workspaces/{ws}/presence",
       "/v1/workspaces/" + ws + "/presence", "",
       [&] {
         return Check(client->ListWorkspacePresence(ctx, ws), [&](const auto& list) {
           ASSERT_EQ(list.size(), 1u);
           EXPECT_EQ(list[0].UserID, alice);
           EXPECT_EQ(list[0].Presence, "online");
         });
       }},
      {"InviteToWorkspace sends affiliation 0 as 1", "POST /v1/workspaces/{ws}/invites",
       "/v1/workspaces/" + ws + "/invites",
       R"({"email":"carol@example.com","role":3,"affiliation":1})",
       [&] {
         // The caller passes affiliation 0 and the body must say 1, so leaving the value at zero
         // invites an ordinary member and not an outsider.
         return Check(client->InviteToWorkspace(ctx, ws, "carol@example.com", 3, 0),
                      [&](const Invite& i) {
                        EXPECT_FALSE(i.InviteID.empty());
                        EXPECT_FALSE(i.Token.empty());
                        EXPECT_EQ(i.Email, "carol@example.com");
                        EXPECT_EQ(i.Affiliation, 1);
                        EXPECT_TRUE(i.Emailed);
                      });
       }},
      {"InviteToWorkspace keeps affiliation 2", "POST /v1/workspaces/{ws}/invites",
       "/v1/workspaces/" + ws + "/invites",
       R"({"email":"erin@example.com","role":3,"affiliation":2})",
       [&] {
         // The server wants a customer for an outsider; the request is what matters here.
         auto r = client->InviteToWorkspace(ctx, ws, "erin@example.com", 3, 2);
         if (!r) {
           // A 404 counts as a pass because the request has already been recorded by then. Other
           // failures are passed on, including errors that are not of type Error, for which the
           // cast gives null.
           const Error* e = As<Error>(r.error());
           if (e && e->Status == 404) return Result<>();
           return Result<>(r.error());
         }
         return Result<>();
       }},
      {"InviteGuest", "POST /v1/workspaces/{ws}/invites", "/v1/workspaces/" + ws + "/invites",
       R"({"email":"dave@example.com","affiliation":2,"customer_id":")" + customer + R"("})",
       [&] {
         // The call takes no role or affiliation: the client writes affiliation 2 itself and sends
         // no role, and the customer id says whom the guest belongs to.
         return Check(client->InviteGuest(ctx, ws, "dave@example.com", customer),
                      [&](const Invite& i) { EXPECT_EQ(i.Affiliation, 2); });
       }},
      {"ListCustomers", "GET /v1/workspaces/{ws}/customers", "/v1/workspaces/" + ws + "/customers",
       "",
       [&] {
         return Check(client->ListCustomers(ctx, ws), [&](const auto& list) {
           ASSERT_EQ(list.size(), 1u);
           EXPECT_EQ(list[0].ID, customer);
           EXPECT_EQ(list[0].Name, "Globex");
           EXPECT_EQ(list[0].CreatedAt, "2026-01-01T00:00:00Z");
         });
       }},
      {"CreateCustomer", "POST /v1/workspaces/{ws}/customers",
       "/v1/workspaces/" + ws + "/customers", R"({"name":"Initech"})",
       [&] {
         return Check(client->CreateCustomer(ctx, ws, "Initech"), [&](const Customer& c) {
           EXPECT_FALSE(c.ID.empty());
           EXPECT_EQ(c.Name, "Initech");
         });
       }},
      {"CreateJoinLink writes all three numbers",
       "POST /v1/workspaces/{ws}/customers/{customer}/join-links",
       "/v1/workspaces/" + ws + "/customers/" + customer + "/join-links",
       R"({"label":"spring","max_uses":0,"expires_in_days":0})",
       [&] {
         // Zero is written out for both limits and not dropped from the body. The server answers
         // with no maximum, so MaxUses comes back unset and not as 0.
         return Check(client->CreateJoinLink(ctx, ws, customer, "spring", 0, 0),
                      [&](const JoinLink& l) {
                        EXPECT_EQ(l.Label, "spring");
                        EXPECT_EQ(l.CustomerID, customer);
                        EXPECT_EQ(l.CustomerName, "Globex");
                        EXPECT_FALSE(l.Token.empty());
                        EXPECT_FALSE(l.MaxUses.has_value());
                        EXPECT_EQ(l.UseCount, 0);
                      });
       }},
      {"ListJoinLinks", "GET /v1/workspaces/{ws}/join-links",
       "/v1/workspaces/" + ws + "/join-links", "",
       [&] {
         return Check(client->ListJoinLinks(ctx, ws), [&](const auto& list) {
           // The seeded link comes first, followed by the one the CreateJoinLink row made.
           ASSERT_EQ(list.size(), 2u);
           EXPECT_EQ(list[0].ID, link_id);
           EXPECT_EQ(list[0].Token, "tok/en x");
           EXPECT_EQ(list[0].CreatedAt, "2026-01-02T00:00:00Z");
         });
       }},
      {"PreviewJoinLink escapes the token and keeps it out of errors",
       "GET /v1/workspaces/join/{token}",
       "/v1/workspaces/join/tok%2Fen%20x",
       "",
       [&] {
         // In the path "tok/en x" becomes "tok%2Fen%20x"; unescaped, the slash would split it into
         // two segments. The extra last field of this row is the path as errors should show it,
         // with the placeholder in place of the token, since a join token lets its holder in.
         return Check(client->PreviewJoinLink(ctx, "tok/en x"), [&](const JoinLinkPreview& p) {
           EXPECT_EQ(p.WorkspaceName, "Acme");
           EXPECT_EQ(p.CustomerName, "Globex");
           // Still one, because the preview itself joins nobody and the redeem row comes next.
           EXPECT_EQ(p.MemberCount, 1);
         });
       },
       {},
       "/v1/workspaces/join/{token}"},
      {"RedeemJoinLink", "POST /v1/workspaces/join", "/v1/workspaces/join",
       R"({"token":"tok/en x"})",
       [&] {
         // Sent by Bob's client, since Alice is already a member. Joining through a customer's
         // link makes him an outsider, with affiliation 2 and that customer attached.
         return Check(bob_client->RedeemJoinLink(ctx, "tok/en x"), [&](const Workspace& w) {
           EXPECT_EQ(w.ID, ws);
           EXPECT_EQ(w.Affiliation, 2);
           EXPECT_TRUE(w.IsOutsider());
           EXPECT_FALSE(w.IsAdmin());
           ASSERT_TRUE(w.Customer.has_value());
           EXPECT_EQ(w.Customer->Name, "Globex");
         });
       }},
      {"PromoteWorkspaceMember", "POST /v1/workspaces/{ws}/members/{user}/promote",
       "/v1/workspaces/" + ws + "/members/" + bob + "/promote", "",
       [&] {
         // Needs Bob's membership from the row above. Promotion raises his role to 2 but leaves
         // his customer and his outsider standing as they were.
         return Check(client->PromoteWorkspaceMember(ctx, ws, bob), [&](const Member& m) {
           EXPECT_EQ(m.UserID, bob);
           EXPECT_EQ(m.Role, 2);
           EXPECT_EQ(m.CustomerID, customer);
           EXPECT_EQ(m.CustomerName, "Globex");
           EXPECT_TRUE(m.IsOutsider());
         });
       }},
      {"AcceptInvite", "POST /v1/workspaces/accept-invite", "/v1/workspaces/accept-invite",
       R"({"token":"inv-bob"})",
       [&] {
         return Check(bob_client->AcceptInvite(ctx, "inv-bob"), [&](const Workspace& w) {
           EXPECT_EQ(w.ID, ws2);
           // Alice, who was seeded, and Bob.
           EXPECT_EQ(w.MemberCount, 2);
           EXPECT_EQ(w.Role, 3);
         });
       }},
      {"RevokeJoinLink", "DELETE /v1/workspaces/{ws}/join-links/{link}",
       "/v1/workspaces/" + ws + "/join-links/" + link_id, "",
       [&] { return client->RevokeJoinLink(ctx, ws, link_id); }},
  };
  testing::RunEndpointCases(*this, *server, cases);
}

// Feeds hand-written answers to the bundle decoder and pins which fault is reported when there
// could be more than one. The order is identity key, signed prekey, one-time prekey, then Kyber
// prekey.
TEST_F(ChatapiAccountsTest, BundleAnswersAreCheckedInOrder) {
  // Valid fragments shared by the cases, so that each answer differs from a good one just in the
  // part under test.
  const std::string spk = R"("signed_prekey":{"key_id":3,"public_key":"BQE=","signature":"AQI="})";
  const std::string kyber = R"("kyber_prekey":{"key_id":8,"public_key":"CAE=","signature":"CQE="})";
  struct Case {
    const char* name;
    std::string answer;
    std::string error;  // empty: decoded
  };
  // The third case shows the order: its prekey is bad and it has no Kyber prekey either, yet the
  // base64 error is the one reported. In the fourth the prekey is null, which is allowed, so
  // decoding goes on and stops at the missing Kyber prekey.
  const Case cases[] = {
      {"bad identity key", R"({"identity_key":"!",)" + spk + "," + kyber + "}",
       "chatapi: invalid base64 in identity_key: illegal base64 data at input byte 0"},
      {"bad signed prekey signature",
       R"({"identity_key":"BQE=","signed_prekey":{"public_key":"BQE=","signature":"A"},)" + kyber +
           "}",
       "chatapi: invalid base64 in signed_prekey.signature: illegal base64 data at input byte 0"},
      {"bad prekey wins over a missing kyber prekey",
       R"({"identity_key":"BQE=",)" + spk + R"(,"prekey":{"key_id":1,"public_key":"%%"}})",
       "chatapi: invalid base64 in prekey.public_key: illegal base64 data at input byte 0"},
      {"no kyber prekey", R"({"identity_key":"BQE=",)" + spk + R"(,"prekey":null})",
       "chatapi: U.4 published no kyber prekey"},
      {"bad kyber signature",
       R"({"identity_key":"BQE=",)" + spk +
           R"(,"kyber_prekey":{"key_id":8,"public_key":"CAE=","signature":"?"}})",
       "chatapi: invalid base64 in kyber_prekey.signature: illegal base64 data at input byte 0"},
      {"prekey null",
       R"({"device_id":77,"registration_id":5,"identity_key":"BQE=",)" + spk +
           R"(,"prekey":null,)" + kyber + "}",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The canned answer has status 200, so the errors come from decoding the body and not from a
    // failed request.
    server->FailNext("GET /v1/keys/{user}/{device}", 1, 200, c.answer);
    // These two arguments supply the "U.4" in the missing-Kyber message: user, dot, device.
    auto b = client->FetchPreKeyBundle(ctx, "U", 4);
    if (!c.error.empty()) {
      ASSERT_FALSE(b.has_value());
      EXPECT_EQ(b.error().Text(), c.error);
      continue;
    }
    // Reached by cases with an empty error text. The values below are those of the "prekey null"
    // answer, so another successful case would need the same ids or its own expectations.
    ASSERT_TRUE(b.has_value()) << b.error();
    EXPECT_EQ(b->DeviceID, 77u) << "from the answer, not the arguments";
    EXPECT_EQ(b->RegistrationID, 5u);
    // A null prekey is no error: the flag is false and the id and key stay at zero and empty.
    // Callers must test HasPreKey and not the id.
    EXPECT_FALSE(b->HasPreKey);
    EXPECT_EQ(b->PreKeyID, 0u);
    EXPECT_TRUE(b->PreKeyPublic.empty());
    EXPECT_EQ(b->KyberPreKeyID, 8u);
  }
}

TEST_F(ChatapiAccountsTest, RecordPredicatesAndOptionalLimits) {
  struct WsCase {
    int16_t role, affiliation;
    bool admin, outsider;
  };
  // Role 1 with affiliation 2 is no admin, so being an outsider overrides the role. Affiliation 0
  // counts as an insider, so role 1 with 0 is an admin. Role 2 is an admin as well, role 3 is not.
  for (auto c : {WsCase{1, 2, false, true}, WsCase{2, 1, true, false}, WsCase{3, 1, false, false},
                 WsCase{1, 0, true, false}}) {
    SCOPED_TRACE(Sprintf("role %d affiliation %d", c.role, c.affiliation));
    Workspace w;
    w.Role = c.role;
    w.Affiliation = c.affiliation;
    // Calling through a const reference makes the build fail if either predicate stops being
    // const.
    const Workspace& ref = w;
    EXPECT_EQ(ref.IsAdmin(), c.admin);
    EXPECT_EQ(ref.IsOutsider(), c.outsider);
  }
  Member agent;
  agent.Kind = "agent";
  Member capital;
  // The kind is compared with its case, so "Agent" is not an agent.
  capital.Kind = "Agent";
  EXPECT_TRUE(agent.IsAgent());
  EXPECT_FALSE(capital.IsAgent());

  std::string ws = server->SeedWorkspace("Acme", "acme", {{alice, 1}});
  // One answer covers the three forms of max_uses: absent, zero and 12. Absent must stay distinct
  // from zero, so the first link has no value while the second holds 0.
  server->FailNext("GET /v1/workspaces/{ws}/join-links", 1, 200,
                   R"({"join_links":[{"id":"a","use_count":1},{"id":"b","max_uses":0},)"
                   R"({"id":"c","max_uses":12}]})");
  auto links = client->ListJoinLinks(ctx, ws);
  ASSERT_TRUE(links.has_value()) << links.error();
  ASSERT_EQ(links->size(), 3u);
  EXPECT_FALSE((*links)[0].MaxUses.has_value());
  EXPECT_EQ((*links)[0].UseCount, 1);
  EXPECT_EQ((*links)[1].MaxUses, std::optional<int32_t>(0));
  EXPECT_EQ((*links)[2].MaxUses, std::optional<int32_t>(12));
}

}  // namespace
}  // namespace vostrel::chatapi
