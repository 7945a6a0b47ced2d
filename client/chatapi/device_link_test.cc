// Device linking: the link endpoints, the new device's wait and the attestation binding.
#include <gtest/gtest.h>

#include <thread>

#include "base/format.h"
#include "base/testing/matchers.h"
#include "client/chatapi/internal.h"
#include "client/chatapi/testing/fixture.h"
#include "client/crypto/attestation.h"

namespace vostrel::chatapi {
namespace {

using testing::Check;
using testing::EndpointCase;
using testing::HasStatus;
using testing::ServerTest;
using testkit::HasErrorText;

// Adds link helpers to ServerTest. The tests drive a real client against the chatserver test
// server, and check both what the client returns and what requests the server recorded. State that
// is awkward to reach through the API is written straight into the server's State.
class ChatapiDeviceLinkTest : public ServerTest {
 protected:
  // The numbers and texts here recur as literals in the expected JSON bodies below, so changing
  // one means changing those too. The key may be a fresh one or alice_key; just its public half
  // goes into the material.
  DeviceMaterial NewMaterial(const DeviceKey& key) {
    return DeviceMaterial{31337, 1, "New Mac", "2.0", key.PublicKeyPEM().value(), Bytes(33, 0x05)};
  }
  // A link opened by Alice, with its id and secret.
  DeviceLink Open() { return client->OpenDeviceLink(ctx).value(); }
  // Writes under the server's With, so it can run while a waiter thread is polling. Each call sets
  // both fields: leaving out `gone` clears an earlier true. operator[] would create an entry for
  // an unknown link id.
  void SetStatus(const std::string& link, int16_t status, bool gone = false) {
    server->With([&](chatserver::State& s) {
      s.device_links[link].status = status;
      s.device_links[link].gone = gone;
    });
  }
};

// Walks one link through its whole life with two clients: `fresh`, which has no account yet,
// offers and waits, while `client`, signed in as Alice, inspects and approves. The link id and
// secret from the offer are what connect the two.
TEST_F(ChatapiDeviceLinkTest, NewDeviceIsApprovedAndSignsIn) {
  auto new_key = DeviceKey::Generate().value();
  DeviceMaterial material = NewMaterial(new_key);
  auto fresh = Client::New(server->URL());
  auto link = fresh->OfferDeviceLink(ctx, material);
  ASSERT_TRUE(link.has_value()) << link.error();
  auto offer = Last("POST /v1/device-links/offer");
  // The offering device has no credentials yet, so the request must go out without an
  // authorization header.
  EXPECT_EQ(offer.Header("authorization"), "");
  EXPECT_EQ(BodyOf(offer), json::Json({{"registration_id", 31337},
                                       {"platform", 1},
                                       {"name", "New Mac"},
                                       {"app_version", "2.0"},
                                       {"auth_pub_key", material.AuthPubKeyPEM},
                                       {"identity_key", Base64Encode(material.IdentityKey)}}));
  EXPECT_FALSE(link->LinkID.empty());
  EXPECT_FALSE(link->Secret.empty());
  EXPECT_EQ(link->URI, "vostrel://link?id=" + link->LinkID);
  // Compared with the real clock, since the expiry comes from the server and no fake clock is set
  // up in this test.
  EXPECT_GT(link->ExpiresAt, RealClock().Now());

  // The approving device checks the server's account of the material.
  auto state = client->GetDeviceLink(ctx, link->LinkID, link->Secret);
  ASSERT_TRUE(state.has_value()) << state.error();
  // The secret travels in a header; the path carries the link id alone.
  EXPECT_EQ(Last("GET /v1/device-links/{link}").Header("x-device-link-secret"), link->Secret);
  EXPECT_EQ(state->Status, kLinkClaimed);
  EXPECT_EQ(state->DeviceMaterial.RegistrationID, 31337u);
  EXPECT_EQ(state->DeviceMaterial.Name, "New Mac");
  EXPECT_EQ(state->DeviceMaterial.AuthPubKeyPEM, material.AuthPubKeyPEM);
  EXPECT_EQ(state->DeviceMaterial.IdentityKey, material.IdentityKey);
  // Recomputes the fingerprint from the account id and the material in `state`, and compares it
  // with the one the server reported. This is how the approver notices material that differs from
  // what the fingerprint covers.
  ASSERT_TRUE(VerifyLinkFingerprint(alice, &*state).has_value());
  auto statement = AttestationFor(alice, &*state).value();
  EXPECT_EQ(state->Fingerprint, crypto::AttestationFingerprint(statement));
  // 57 + 33 + 91 = 181 bytes; the 33 is the length of the identity key from NewMaterial. A change
  // in the statement's layout shows up here even if both sides still agree on the hash.
  EXPECT_EQ(statement.size(), 57u + 33u + 91u);
  // Another account's fingerprint differs.
  EXPECT_THAT(VerifyLinkFingerprint(Uuid::New().String(), &*state),
              HasErrorText(::testing::StartsWith("chatapi: link fingerprint mismatch: ")));

  // Not a real signature: the bytes just have to travel unchanged from the approval, through the
  // server, to the new device's status answer, where they are compared again.
  const Bytes signature(64, 0x5a);
  // The last argument is the device name. Empty means the "name" field is left out of the body, as
  // the next check shows; EveryEndpoint covers a name that is sent.
  auto device = client->ApproveDeviceLink(ctx, link->LinkID, link->Secret, *state, signature, "");
  ASSERT_TRUE(device.has_value()) << device.error();
  EXPECT_EQ(BodyOf(Last("POST /v1/device-links/{link}/approve")),
            json::Json({{"fingerprint", state->Fingerprint},
                        {"device_signature", Base64Encode(signature)}}));

  // The link is approved by now, so the first poll ends the wait and the interval plays no part.
  auto status = fresh->WaitForLink(ctx, link->LinkID, link->Secret, Duration::zero());
  ASSERT_TRUE(status.has_value()) << status.error();
  EXPECT_EQ(status->Status, kLinkApproved);
  EXPECT_EQ(status->UserID, alice);
  EXPECT_EQ(status->DeviceID, *device);
  EXPECT_EQ(status->ApproverDeviceID, alice_device);
  EXPECT_EQ(status->DeviceSignature, signature);

  // Possible only after the approval, because the user id and device id come from the status
  // answer. new_key is the key pair whose public half was offered, so the successful Me call ties
  // the approved device to that key.
  fresh->Authenticate(new_key, status->UserID, status->DeviceID);
  auto me = fresh->Me(ctx);
  ASSERT_TRUE(me.has_value()) << me.error();
  EXPECT_EQ(me->UserID, alice);
}

// The cases share links and depend on their order: GetDeviceLink expects to_claim to be claimed by
// the case before it, and DeviceLinkStatus expects the approval made earlier on to_approve. Moving
// or removing a case can break a later one.
TEST_F(ChatapiDeviceLinkTest, EveryEndpoint) {
  auto other_key = DeviceKey::Generate().value();
  DeviceMaterial material = NewMaterial(other_key);
  // Three links, because claiming, rejecting and approving each leave a link in a different state.
  DeviceLink to_claim = Open(), to_reject = Open(), to_approve = Open();
  // Approval needs a claimed link and its fingerprint, so the claim and the read of `state` happen
  // before the table is built; the expected approve body below contains state.Fingerprint.
  ASSERT_TRUE(client->ClaimDeviceLink(ctx, to_approve.LinkID, to_approve.Secret, material));
  LinkState state = client->GetDeviceLink(ctx, to_approve.LinkID, to_approve.Secret).value();
  // Offer and claim send the same material, so both cases expect this one body.
  const std::string material_body =
      json::Dump(json::Json{{"registration_id", 31337},
                            {"platform", 1},
                            {"name", "New Mac"},
                            {"app_version", "2.0"},
                            {"auth_pub_key", material.AuthPubKeyPEM},
                            {"identity_key", Base64Encode(material.IdentityKey)}});
  // The headers expected on requests about an existing link. Open and offer have no secret yet, so
  // their cases leave this out.
  auto secret = [](const DeviceLink& l) {
    return std::map<std::string, std::string>{{"x-device-link-secret", l.Secret}};
  };
  const std::vector<EndpointCase> cases = {
      {"OpenDeviceLink", "POST /v1/device-links", "/v1/device-links", "",
       [&] {
         return Check(client->OpenDeviceLink(ctx), [&](const DeviceLink& l) {
           EXPECT_FALSE(l.LinkID.empty());
           EXPECT_FALSE(l.Secret.empty());
           // Each link must get its own secret; a constant one would pass the emptiness check
           // above.
           EXPECT_NE(l.Secret, to_claim.Secret);
         });
       }},
      {"OfferDeviceLink", "POST /v1/device-links/offer", "/v1/device-links/offer", material_body,
       [&] {
         return Check(client->OfferDeviceLink(ctx, material),
                      [&](const DeviceLink& l) { EXPECT_FALSE(l.LinkID.empty()); });
       }},
      {"ClaimDeviceLink", "POST /v1/device-links/{link}/claim",
       "/v1/device-links/" + to_claim.LinkID + "/claim", material_body,
       [&] { return client->ClaimDeviceLink(ctx, to_claim.LinkID, to_claim.Secret, material); },
       secret(to_claim)},
      {"GetDeviceLink", "GET /v1/device-links/{link}", "/v1/device-links/" + to_claim.LinkID, "",
       [&] {
         return Check(client->GetDeviceLink(ctx, to_claim.LinkID, to_claim.Secret),
                      [&](const LinkState& s) {
                        EXPECT_EQ(s.LinkID, to_claim.LinkID);
                        EXPECT_EQ(s.Status, kLinkClaimed);
                        EXPECT_EQ(s.DeviceMaterial.Platform, 1);
                        EXPECT_EQ(s.DeviceMaterial.AppVersion, "2.0");
                        // 64 characters is the length of a 32-byte hash written in hex.
                        EXPECT_EQ(s.Fingerprint.size(), 64u);
                      });
       },
       secret(to_claim)},
      {"ApproveDeviceLink with a name", "POST /v1/device-links/{link}/approve",
       "/v1/device-links/" + to_approve.LinkID + "/approve",
       R"({"fingerprint":")" + state.Fingerprint + R"(","device_signature":"AQI=","name":"  "})",
       [&] {
         // The bytes {1, 2} become "AQI=" in base64. The name of two spaces is sent as it stands,
         // neither trimmed nor treated as empty.
         return Check(client->ApproveDeviceLink(ctx, to_approve.LinkID, to_approve.Secret, state,
                                                Bytes{1, 2}, "  "),
                      [](uint32_t id) { EXPECT_GT(id, 0u); });
       },
       secret(to_approve)},
      {"RejectDeviceLink", "POST /v1/device-links/{link}/reject",
       "/v1/device-links/" + to_reject.LinkID + "/reject", "",
       [&] { return client->RejectDeviceLink(ctx, to_reject.LinkID, to_reject.Secret); },
       secret(to_reject)},
      {"DeviceLinkStatus", "GET /v1/device-links/{link}/status",
       "/v1/device-links/" + to_approve.LinkID + "/status", "",
       [&] {
         return Check(client->DeviceLinkStatus(ctx, to_approve.LinkID, to_approve.Secret),
                      [&](const LinkStatus& s) {
                        EXPECT_EQ(s.Status, kLinkApproved);
                        EXPECT_EQ(s.UserID, alice);
                        EXPECT_EQ(s.ApproverDeviceID, alice_device);
                        // The signature sent by the approve case above, read back from the server.
                        EXPECT_EQ(s.DeviceSignature, (Bytes{1, 2}));
                      });
       },
       secret(to_approve)},
  };
  testing::RunEndpointCases(*this, *server, cases);
}

// Checks that bad arguments fail inside the client: each case must give its exact error and leave
// the server's request list empty.
TEST_F(ChatapiDeviceLinkTest, RefusedBeforeSending) {
  DeviceMaterial good = NewMaterial(alice_key);
  struct Case {
    const char* name;
    std::function<Result<>()> call;
    std::string error;
  };
  // Takes the material by value and copies it into the returned closure, which runs later in the
  // loop, after this call's parameter is gone. Check turns the typed result into a plain Result<>.
  auto offer = [&](DeviceMaterial m) {
    return [this, m]() -> Result<> { return Check(client->OfferDeviceLink(ctx, m), [](auto&) {}); };
  };
  // Each copy lacks exactly one field, so the error can come from that field alone. `nothing`
  // lacks them all and pins the order of the checks.
  DeviceMaterial no_reg = good, no_pem = good, no_identity = good, nothing;
  no_reg.RegistrationID = 0;
  no_pem.AuthPubKeyPEM.clear();
  no_identity.IdentityKey.clear();
  const Case cases[] = {
      {"no registration id", offer(no_reg), "chatapi: registration id required"},
      {"no auth key", offer(no_pem), "chatapi: auth public key required"},
      {"no identity key", offer(no_identity), "chatapi: identity key required"},
      {"nothing: the registration id is checked first", offer(nothing),
       "chatapi: registration id required"},
      {"claim with a bad material",
       [&]() -> Result<> { return client->ClaimDeviceLink(ctx, "l", "s", no_identity); },
       "chatapi: identity key required"},
      {"approval without a signature",
       [&]() -> Result<> {
         // The LinkState is empty as well, yet the error must be about the missing signature.
         return Check(client->ApproveDeviceLink(ctx, "l", "s", LinkState{}, {}, "n"), [](auto) {});
       },
       "chatapi: an approval needs a signature"},
      {"link id dot-dot",
       [&]() -> Result<> { return Check(client->GetDeviceLink(ctx, "..", "s"), [](auto&) {}); },
       "chatapi: link id is not a valid path segment"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this, requests from an earlier case or from the fixture's setup could make the
    // emptiness check below fail.
    server->ClearRequests();
    auto r = c.call();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Text(), c.error);
    EXPECT_TRUE(server->Requests().empty());
  }
  // A link id is escaped as one path segment.
  EXPECT_THAT(client->GetDeviceLink(ctx, "a/b c", "s"), HasStatus(404));
  // The slash becomes %2F and the space %20, so the id stays one segment and cannot change the
  // route. Unlike "..", such an id is sent, and the 404 is the server's own answer.
  EXPECT_EQ(server->Requests().back().target, "/v1/device-links/a%2Fb%20c");
}

// Feeds canned answers to the two reading calls. Broken base64 is an error, whereas an expiry that
// is empty or does not parse gives the zero time, and one outside the range of TimePoint is held
// at the nearest end.
TEST_F(ChatapiDeviceLinkTest, AnswersAndTimes) {
  struct Case {
    const char* name;
    std::string route;
    std::string answer;
    bool state;  // GetDeviceLink, else DeviceLinkStatus
    std::string error;
    // Left at the zero TimePoint in the cases with an empty or unreadable expiry, which is the
    // value expected there.
    TimePoint expires{};
  };
  // With an offset, 12:00:00.250+02:00 is 10:00:00.250 UTC, hence 250 ms more than the case before
  // it. The outer cases use offsets that push the time further out: 9999-12-31 at -23:59 falls in
  // year 10000 in UTC, and 0000-01-01 at +23:59 falls before year 0. Both must be held at the
  // limit, not wrap round.
  const Case cases[] = {
      {"bad identity key", "GET /v1/device-links/{link}", R"({"status":2,"identity_key":"@"})",
       true, "chatapi: link identity key: illegal base64 data at input byte 0"},
      {"bad signature", "GET /v1/device-links/{link}/status",
       R"({"status":3,"device_signature":"A"})", false,
       "chatapi: link signature: illegal base64 data at input byte 0"},
      {"empty expiry", "GET /v1/device-links/{link}", R"({"status":1,"expires_at":""})", true, ""},
      {"expiry that is not RFC 3339", "GET /v1/device-links/{link}/status",
       R"({"status":1,"expires_at":"tomorrow"})", false, ""},
      {"expiry in UTC", "GET /v1/device-links/{link}",
       R"({"status":1,"expires_at":"2026-03-01T10:00:00Z"})", true, "",
       FromUnixMillis(1772359200000)},
      {"expiry with an offset and fraction", "GET /v1/device-links/{link}/status",
       R"({"status":1,"expires_at":"2026-03-01T12:00:00.250+02:00"})", false, "",
       FromUnixMillis(1772359200250)},
      {"latest time a point in time holds", "GET /v1/device-links/{link}",
       R"({"status":1,"expires_at":"2262-04-11T23:47:16.854775807Z"})", true, "", TimePoint::max()},
      {"one nanosecond later is held at the latest", "GET /v1/device-links/{link}",
       R"({"status":1,"expires_at":"2262-04-11T23:47:16.854775808Z"})", true, "", TimePoint::max()},
      {"year 9999", "GET /v1/device-links/{link}/status",
       R"({"status":1,"expires_at":"9999-12-31T23:59:59.999999999-23:59"})", false, "",
       TimePoint::max()},
      {"earliest time a point in time holds", "GET /v1/device-links/{link}/status",
       R"({"status":1,"expires_at":"1677-09-21T00:12:43.145224192Z"})", false, "",
       TimePoint::min()},
      {"year 0000", "GET /v1/device-links/{link}",
       R"({"status":1,"expires_at":"0000-01-01T00:00:00+23:59"})", true, "", TimePoint::min()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Despite its name this also serves successes: the next request on the route gets status 200
    // and this body. The link "l" therefore need not exist on the server.
    server->FailNext(c.route, 1, 200, c.answer);
    // The two calls return different types, so each is wrapped in a lambda, run on the spot, that
    // reduces it to its expiry or its error. The checks below then serve both.
    Result<TimePoint> expires = c.state ? [&]() -> Result<TimePoint> {
      auto s = client->GetDeviceLink(ctx, "l", "s");
      if (!s) return s.error();
      return s->ExpiresAt;
    }()
        : [&]() -> Result<TimePoint> {
            auto s = client->DeviceLinkStatus(ctx, "l", "s");
            if (!s) return s.error();
            return s->ExpiresAt;
          }();
    if (!c.error.empty()) {
      ASSERT_FALSE(expires.has_value());
      EXPECT_EQ(expires.error().Text(), c.error);
    } else {
      ASSERT_TRUE(expires.has_value()) << expires.error();
      EXPECT_EQ(*expires, c.expires);
    }
  }
}

// Starts from one valid claimed link and changes one thing per case, to show which changes the
// fingerprint check notices and which it lets pass.
TEST_F(ChatapiDeviceLinkTest, AttestationBindsTheClaimedMaterial) {
  const std::string pem = alice_key.PublicKeyPEM().value();
  // Cuts the base64 body out of the PEM text: the BEGIN line is 26 characters plus a newline, 27
  // in all, and the END line is 24 plus a newline, 25. It is wrapped in other labels below.
  const std::string body = pem.substr(27, pem.size() - 27 - 25);
  LinkState claimed;
  claimed.Status = kLinkClaimed;
  claimed.DeviceMaterial = NewMaterial(alice_key);
  // Status and material must be set first: the statement is built from the material, and a link
  // that is not in the claimed state is refused.
  auto statement = AttestationFor(alice, &claimed).value();
  claimed.Fingerprint = crypto::AttestationFingerprint(statement);
  // The same digits in another case, to show that the comparison is exact and case-sensitive.
  std::string upper = claimed.Fingerprint;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));

  struct Case {
    const char* name;
    std::function<void(LinkState&)> change;
    // The word "mismatch" is a marker, not a message: for it the loop checks just the start of the
    // error, because the hash of the changed material is not worked out here.
    std::string error;  // empty: verified
  };
  const Case cases[] = {
      {"as claimed", [](LinkState&) {}, ""},
      {"another PEM type label is accepted",
       [&](LinkState& s) {
         // The fingerprint still matches although the text differs, so it covers the key inside
         // the PEM and not the label or the text before it.
         s.DeviceMaterial.AuthPubKeyPEM =
             "junk before\n-----BEGIN KEY-----\n" + body + "-----END KEY-----\n";
       },
       ""},
      {"already approved", [](LinkState& s) { s.Status = kLinkApproved; },
       "chatapi: nothing has claimed this link yet"},
      {"not PEM", [](LinkState& s) { s.DeviceMaterial.AuthPubKeyPEM = "MFkwEwYHKoZIzj0CAQ=="; },
       "chatapi: auth public key is not PEM"},
      {"PEM of something else",
       [](LinkState& s) {
         // Well-formed PEM whose three bytes are not a key, so it passes the PEM step and fails at
         // the key check, with a different error from the case above.
         s.DeviceMaterial.AuthPubKeyPEM =
             "-----BEGIN PUBLIC KEY-----\nAQID\n-----END PUBLIC KEY-----\n";
       },
       "chatapi: auth public key: not a PKIX public key"},
      {"upper-case fingerprint", [&](LinkState& s) { s.Fingerprint = upper; },
       "chatapi: link fingerprint mismatch: server says " + upper + ", material hashes to " +
           claimed.Fingerprint},
      {"registration id changed", [](LinkState& s) { s.DeviceMaterial.RegistrationID = 1; },
       "mismatch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case changes its own copy, so no change leaks into the next one.
    LinkState s = claimed;
    c.change(s);
    auto r = VerifyLinkFingerprint(alice, &s);
    if (c.error.empty()) {
      EXPECT_TRUE(r.has_value()) << r.error();
    } else if (c.error == "mismatch") {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().Text().rfind("chatapi: link fingerprint mismatch: server says ", 0), 0u);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().Text(), c.error);
    }
  }
  // A null state is reported like a link that nobody has claimed.
  auto none = AttestationFor(alice, nullptr);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().Text(), "chatapi: nothing has claimed this link yet");
  // The account id must be a UUID; "nobody" has 6 characters, which is the length in the error.
  auto bad_user = AttestationFor("nobody", &claimed);
  ASSERT_FALSE(bad_user.has_value());
  EXPECT_EQ(bad_user.error().Text(), "invalid UUID length: 6");
}

// Runs WaitForLink on its own thread under a fake clock, so time moves just when the test advances
// it and the number of polls can be checked exactly.
TEST_F(ChatapiDeviceLinkTest, WaitPollsAtOnceThenOnEveryTick) {
  DeviceLink link = Open();
  FakeClock clock;
  Context wait_ctx = Context::Background(&clock);
  const std::string route = "GET /v1/device-links/{link}/status";
  auto polls = [&] {
    size_t n = 0;
    for (const auto& r : server->Requests()) n += r.route == route ? 1 : 0;
    return n;
  };
  server->ClearRequests();
  // Placeholder until the waiter assigns it. The waiter writes it without a lock, so it may be
  // read only after join().
  Result<LinkStatus> result = vostrel::Error("not run");
  std::thread waiter([&] { result = client->WaitForLink(wait_ctx, link.LinkID, link.Secret, {}); });
  // Blocks until the waiter is waiting on the clock. Counting polls or advancing earlier would
  // race with the waiter thread.
  ASSERT_TRUE(clock.WaitForTimers(1));
  EXPECT_EQ(polls(), 1u) << "the first poll does not wait for a tick";
  // Must be set before the clock moves, so that the second poll sees it.
  SetStatus(link.LinkID, kLinkClaimed);  // claimed is not an end
  // The interval was given as {}, and one second of fake time is enough to bring the next poll.
  clock.Advance(Seconds(1));
  ASSERT_TRUE(clock.WaitForTimers(1));
  EXPECT_EQ(polls(), 2u);
  // Sets all the approval fields in one With call, so that a poll cannot see the approved status
  // without its ids.
  server->With([&](chatserver::State& s) {
    auto& l = s.device_links[link.LinkID];
    l.status = kLinkApproved;
    l.user_id = alice;
    l.device_id = 77;
    l.approver_device_id = alice_device;
    l.device_signature = {1};
  });
  clock.Advance(Seconds(1));
  waiter.join();
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(result->DeviceID, 77u);
  // One poll at once, one after each of the two ticks, and none after the approval.
  EXPECT_EQ(polls(), 3u);
}

// A tick that comes while a request is still under way must not be lost: the next poll follows
// without further waiting.
TEST_F(ChatapiDeviceLinkTest, WaitRepollsAtOnceAfterASlowPoll) {
  DeviceLink link = Open();
  FakeClock clock;
  Context wait_ctx = Context::Background(&clock);
  const std::string route = "GET /v1/device-links/{link}/status";
  // Must be in place before the thread starts, or the first poll could be answered before it is
  // held.
  auto slow = server->HoldNext(route);
  Result<LinkStatus> result = vostrel::Error("not run");
  std::thread waiter(
      [&] { result = client->WaitForLink(wait_ctx, link.LinkID, link.Secret, Seconds(1)); });
  ASSERT_TRUE(slow->Arrived());
  clock.Advance(Seconds(3));  // three ticks pass during the poll
  // The second hold is set before the first is released; otherwise the second poll could slip
  // through unheld.
  auto next = server->HoldNext(route);
  slow->Open();
  // The clock is not advanced again after the release, so this request can only come from a tick
  // that passed during the slow poll.
  ASSERT_TRUE(next->Arrived()) << "a tick came during the slow poll: poll again at once";
  // The first poll has been answered by now, so it is the held second one that reports the
  // refusal.
  SetStatus(link.LinkID, kLinkRefused);
  next->Open();
  waiter.join();
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(Is(result.error(), ErrLinkNotApproved));
}

// Covers the ways a wait ends without approval. A refused link and a 410 both become
// ErrLinkNotApproved, while a 404 and a cancelled context keep their own errors.
TEST_F(ChatapiDeviceLinkTest, WaitEnds) {
  struct Case {
    const char* name;
    std::function<void(const std::string& link)> script;
    bool cancelled_before;
    // Empty where the text contains the link id, which is known only once the loop has opened the
    // link; the expected text is built there.
    std::string error;
    bool not_approved;
  };
  const Case cases[] = {
      {"refused", [&](const std::string& l) { SetStatus(l, kLinkRefused); }, false,
       "chatapi: device link was not approved", true},
      {"gone (410)", [&](const std::string& l) { SetStatus(l, 1, /*gone=*/true); }, false,
       "chatapi: device link was not approved", true},
      {"404 is the refusal itself",
       [&](const std::string&) {
         server->FailNext("GET /v1/device-links/{link}/status", 1, 404, R"({"error":"no link"})");
       },
       false, "", false},
      {"context already ended", [](const std::string&) {}, true, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DeviceLink link = Open();
    c.script(link.LinkID);
    auto [wait_ctx, cancel] = WithCancel(ctx);
    // Cancelled before the first poll, so the error comes from the attempted GET and names its
    // method and path.
    if (c.cancelled_before) cancel();
    auto r = client->WaitForLink(wait_ctx, link.LinkID, link.Secret, Seconds(1));
    cancel();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(Is(r.error(), ErrLinkNotApproved), c.not_approved);
    std::string path = "/v1/device-links/" + link.LinkID + "/status";
    if (!c.error.empty()) {
      EXPECT_EQ(r.error().Text(), c.error);
    } else if (c.cancelled_before) {
      EXPECT_TRUE(Is(r.error(), ErrCanceled));
      EXPECT_EQ(r.error().Text(), "chatapi: GET " + path + ": context canceled");
    } else {
      EXPECT_EQ(r.error().Text(), "chatapi: GET " + path + ": 404 no link");
    }
  }
  // Cancelled between polls: the context's own error.
  DeviceLink link = Open();
  // Never advanced, so after its first poll the waiter stays between polls until it is cancelled.
  FakeClock clock;
  auto [wait_ctx, cancel] = WithCancel(Context::Background(&clock));
  Result<LinkStatus> r = vostrel::Error("not run");
  // The thread gets its own copy of the context through `w`; the result is shared by reference and
  // read after join().
  std::thread waiter(
      [&, w = wait_ctx] { r = client->WaitForLink(w, link.LinkID, link.Secret, {}); });
  ASSERT_TRUE(clock.WaitForTimers(1));
  cancel();
  waiter.join();
  ASSERT_FALSE(r.has_value());
  // No request was under way, so the text has no method or path, unlike the case cancelled before
  // the first poll.
  EXPECT_EQ(r.error().Text(), "context canceled");
}

}  // namespace
}  // namespace vostrel::chatapi
