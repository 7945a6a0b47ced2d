// Channels, huddles, channel keys and history sync against the test chat server.
#include <gtest/gtest.h>

#include "base/format.h"
#include "client/chatapi/testing/fixture.h"

namespace vostrel::chatapi {
namespace {

using testing::Check;
using testing::EndpointCase;
using testing::HasStatus;
using testing::ServerTest;

// Fixture with one workspace, two accounts and two channels. Alice is a member of general only,
// while Bob is in both, which leaves her one channel that she can browse and still has to join.
class ChatapiChannelsTest : public ServerTest {
 protected:
  void SetUp() override {
    // The base SetUp comes first because the lines below use its server and alice; AddBob must
    // precede the seeding, which stores bob's id in the workspace and in both channels.
    ServerTest::SetUp();
    AddBob();
    ws = server->SeedWorkspace("Acme", "acme", {{alice, 1}, {bob, 3}});
    general = server->SeedChannel(ws, 1, "general", {alice, bob});
    random = server->SeedChannel(ws, 1, "random", {bob});
  }
  std::string ws, general, random;
};

// Runs one table of calls against a single server, and the cases build on one another: envelopes
// are read after they are put, a bundle is fetched after its approval. Moving, adding or removing
// a case can change the counts and positions that later cases check.
TEST_F(ChatapiChannelsTest, EveryEndpoint) {
  std::string customer = Uuid::New().String();
  server->With([&](chatserver::State& s) {
    s.workspaces[ws].customers[customer] = {customer, "Globex", ""};
  });
  // A second device of Alice's, which asks for history itself.
  auto key2 = DeviceKey::Generate().value();
  uint32_t alice2 = server->SeedDevice(alice, key2.PublicKeyPEM().value());
  auto second = Client::New(server->URL());
  second->Authenticate(key2, alice, alice2);
  // All four requests are made before the table is built, because paths inside it are composed
  // from their ids at that moment. Their order matters too: the listing case expects req_approve
  // at index 0 and req_own at index 3.
  std::string req_approve = bob_client->RequestHistorySync(ctx, general, "", 0).value();
  std::string req_reject = bob_client->RequestHistorySync(ctx, general, "", 0).value();
  std::string req_empty = bob_client->RequestHistorySync(ctx, general, "", 0).value();
  std::string req_own = second->RequestHistorySync(ctx, general, "since-1", 20).value();
  std::string secret_channel;
  const std::string ch = "/v1/channels/" + general;

  // Each entry holds a name, the route pattern, the concrete path, the expected body and the call.
  // The calls capture locals by reference, so they must not outlive this test body.
  const std::vector<EndpointCase> cases = {
      {"CreateChannel private", "POST /v1/workspaces/{ws}/channels",
       "/v1/workspaces/" + ws + "/channels",
       R"({"kind":2,"name":"secret","topic":"hush","members":[")" + bob + R"("]})",
       [&] {
         // With an empty customer id the body has no customer_id member at all, whereas an empty
         // name or topic is still sent as an empty string.
         return Check(
             client->CreateChannel(ctx, ws, 2, "secret", "hush", std::vector<std::string>{bob}, ""),
             [&](const Channel& c) {
               secret_channel = c.ID;
               EXPECT_EQ(c.WorkspaceID, ws);
               EXPECT_EQ(c.Kind, 2);
               EXPECT_EQ(c.Name, "secret");
               EXPECT_EQ(c.Topic, "hush");
               // Two members although the list names only Bob: the creator, Alice, is counted as
               // well.
               EXPECT_EQ(c.MemberCount, 2);
               EXPECT_FALSE(c.OpenToOutsiders());
             });
       }},
      {"CreateChannel direct message", "POST /v1/workspaces/{ws}/channels",
       "/v1/workspaces/" + ws + "/channels",
       R"({"kind":3,"name":"","topic":"","members":[")" + bob + R"("]})",
       [&] {
         return Check(client->CreateChannel(ctx, ws, 3, "", "", std::vector<std::string>{bob}, ""),
                      [&](const Channel& c) {
                        EXPECT_EQ(c.Kind, 3);
                        EXPECT_EQ(c.Name, "");
                      });
       }},
      {"CreateChannel for a customer, no member list", "POST /v1/workspaces/{ws}/channels",
       "/v1/workspaces/" + ws + "/channels",
       R"({"kind":1,"name":"shared","topic":"","members":null,"customer_id":")" + customer +
           R"("})",
       [&] {
         // nullopt members go out as JSON null rather than as an array, and a customer id that is
         // set adds its own member to the body.
         return Check(client->CreateChannel(ctx, ws, 1, "shared", "", std::nullopt, customer),
                      [&](const Channel& c) {
                        EXPECT_EQ(c.CustomerID, customer);
                        EXPECT_EQ(c.Audience, 2);
                        EXPECT_TRUE(c.OpenToOutsiders());
                      });
       }},
      {"ListChannels", "GET /v1/workspaces/{ws}/channels", "/v1/workspaces/" + ws + "/channels", "",
       [&] {
         return Check(client->ListChannels(ctx, ws), [&](const auto& list) {
           // general plus the three channels created by the cases above make 4; random is missing
           // because Alice has not joined it yet. ASSERT stops on a wrong size before the indexing
           // below.
           ASSERT_EQ(list.size(), 4u);
           EXPECT_EQ(list[0].ID, general);
           EXPECT_EQ(list[0].Name, "general");
           EXPECT_EQ(list[0].MemberCount, 2);
         });
       }},
      {"BrowseChannels", "GET /v1/workspaces/{ws}/channels/browse",
       "/v1/workspaces/" + ws + "/channels/browse", "",
       [&] {
         return Check(client->BrowseChannels(ctx, ws), [&](const auto& list) {
           // Five channels exist by now; 3 matches those of kind 1, namely general, random and
           // shared. random is listed although Alice is not in it.
           ASSERT_EQ(list.size(), 3u);
           EXPECT_EQ(list[1].ID, random);
         });
       }},
      {"JoinChannel", "POST /v1/channels/{ch}/join", "/v1/channels/" + random + "/join", "",
       [&] {
         return Check(client->JoinChannel(ctx, random), [&](const Channel& c) {
           EXPECT_EQ(c.ID, random);
           EXPECT_EQ(c.MemberCount, 2);
         });
       }},
      {"GetChannel", "GET /v1/channels/{ch}", ch, "",
       [&] {
         return Check(client->GetChannel(ctx, general), [&](const Channel& c) {
           EXPECT_EQ(c.ID, general);
           EXPECT_EQ(c.Kind, 1);
         });
       }},
      {"ListChannelMembers", "GET /v1/channels/{ch}/members", ch + "/members", "",
       [&] {
         return Check(client->ListChannelMembers(ctx, general), [&](const auto& list) {
           ASSERT_EQ(list.size(), 2u);
           EXPECT_EQ(list[1].UserID, bob);
           EXPECT_EQ(list[1].Email, "bob@example.com");
           EXPECT_EQ(list[1].Role, 3);
         });
       }},
      {"ListChannelMemberDevices", "GET /v1/channels/{ch}/member-devices", ch + "/member-devices",
       "",
       [&] {
         return Check(client->ListChannelMemberDevices(ctx, general), [&](const auto& list) {
           // One entry per device, not per member: two for Alice, in the order they were added,
           // then one for Bob.
           ASSERT_EQ(list.size(), 3u);
           EXPECT_EQ(list[0].UserID, alice);
           EXPECT_EQ(list[0].DeviceID, alice_device);
           EXPECT_EQ(list[1].DeviceID, alice2);
           EXPECT_EQ(list[2].UserID, bob);
           EXPECT_EQ(list[2].DeviceID, bob_device);
         });
       }},
      {"HuddleToken", "POST /v1/channels/{ch}/huddle/token", ch + "/huddle/token", "",
       [&] {
         return Check(client->HuddleToken(ctx, general), [&](const HuddleGrant& g) {
           EXPECT_FALSE(g.Token.empty());
           EXPECT_EQ(g.URL, "wss://media.invalid/rtc");
           EXPECT_EQ(g.Room, "huddle-" + general);
           EXPECT_TRUE(g.E2EE);
         });
       }},
      {"InviteToHuddle", "POST /v1/channels/{ch}/huddle/invite", ch + "/huddle/invite",
       R"({"user_id":")" + bob + R"("})",
       [&] { return client->InviteToHuddle(ctx, general, bob); }},
      {"PutChannelKeyEnvelopes", "PUT /v1/channels/{ch}/keys", ch + "/keys",
       Sprintf(R"({"epoch":3,"envelopes":[{"user_id":"%s","device_id":%d,"encrypted_key":"AQI="},)"
               R"({"user_id":"%s","device_id":%d,"encrypted_key":"Aw=="}]})",
               alice, alice_device, bob, bob_device),
       [&] {
         // Key bytes travel as base64: {1, 2} becomes AQI= and {3} becomes Aw== in the expected
         // body. One call stores envelopes for several users' devices under a single epoch, here
         // 3.
         return client->PutChannelKeyEnvelopes(
             ctx, general, 3, {{alice, alice_device, {1, 2}}, {bob, bob_device, {3}}});
       }},
      {"GetChannelKeyEnvelopes", "GET /v1/channels/{ch}/keys", ch + "/keys", "",
       [&] {
         return Check(client->GetChannelKeyEnvelopes(ctx, general), [&](const auto& keys) {
           // Only the envelope for Alice's first device comes back, as epoch 3 with bytes {1, 2};
           // the one stored for Bob is not part of her answer. This relies on the put in the case
           // before.
           EXPECT_EQ(keys, (std::vector<EpochKey>{{3, {1, 2}}}));
         });
       }},
      {"RequestHistorySync without since or limit", "POST /v1/channels/{ch}/history-sync",
       ch + "/history-sync", "{}",
       [&] {
         // An empty since and a zero limit are both left out, which leaves an empty object as the
         // body rather than no body.
         return Check(bob_client->RequestHistorySync(ctx, general, "", 0),
                      [](const std::string& id) { EXPECT_FALSE(id.empty()); });
       }},
      {"RequestHistorySync with a negative limit", "POST /v1/channels/{ch}/history-sync",
       ch + "/history-sync", R"({"since":"2026-01-01T00:00:00Z"})",
       [&] {
         // A limit below zero is treated like zero: -5 is not sent, and the body holds since
         // alone.
         return Check(bob_client->RequestHistorySync(ctx, general, "2026-01-01T00:00:00Z", -5),
                      [](const std::string&) {});
       }},
      {"RequestHistorySync with a limit", "POST /v1/channels/{ch}/history-sync",
       ch + "/history-sync", R"({"limit":50})",
       [&] { return Check(bob_client->RequestHistorySync(ctx, general, "", 50), [](auto&) {}); }},
      {"ListHistorySyncRequests", "GET /v1/channels/{ch}/history-sync", ch + "/history-sync", "",
       [&] {
         return Check(client->ListHistorySyncRequests(ctx, general), [&](const auto& list) {
           // A lower bound instead of an exact size, since the three request cases above add to
           // the four made up front; index 3 below needs at least 4.
           ASSERT_GE(list.size(), 4u);
           EXPECT_EQ(list[0].RequestID, req_approve);
           EXPECT_EQ(list[0].RequesterUserID, bob);
           EXPECT_EQ(list[0].RequesterDeviceID, bob_device);
           EXPECT_FALSE(list[0].CreatedAt.empty());
           EXPECT_EQ(list[3].RequestID, req_own);
           EXPECT_EQ(list[3].Since, "since-1");
           EXPECT_EQ(list[3].Limit, 20);
         });
       }},
      {"ApproveHistorySync", "POST /v1/channels/{ch}/history-sync/{req}/approve",
       ch + "/history-sync/" + req_approve + "/approve",
       R"({"chunks":[{"seq":1,"signal_type":3,"ciphertext":"AQID","message_count":10},
                     {"seq":2,"signal_type":2,"ciphertext":"BA==","message_count":4}]})",
       [&] {
         // Each chunk is sequence number, signal type, ciphertext and message count. {1, 2, 3} is
         // sent as AQID and {4} as BA==, and the same two chunks are what Bob fetches later.
         return client->ApproveHistorySync(ctx, general, req_approve,
                                           {{1, 3, {1, 2, 3}, 10}, {2, 2, {4}, 4}});
       }},
      {"ApproveHistorySync without chunks", "POST /v1/channels/{ch}/history-sync/{req}/approve",
       ch + "/history-sync/" + req_empty + "/approve", R"({"chunks":[]})",
       [&] { return client->ApproveHistorySync(ctx, general, req_empty, {}); }},
      {"RejectHistorySync", "POST /v1/channels/{ch}/history-sync/{req}/reject",
       ch + "/history-sync/" + req_reject + "/reject", "",
       [&] { return client->RejectHistorySync(ctx, general, req_reject); }},
      {"FetchHistorySyncBundle", "GET /v1/channels/{ch}/history-sync/{req}/bundle",
       ch + "/history-sync/" + req_approve + "/bundle", "",
       [&] {
         // Bob made the request, so his client fetches the answer. From names the device that
         // approved it, Alice's first one, not the requester.
         return Check(bob_client->FetchHistorySyncBundle(ctx, general, req_approve),
                      [&](const HistoryBundle& b) {
                        EXPECT_EQ(b.From, (crypto::Address{alice, alice_device}));
                        EXPECT_EQ(b.Chunks, (std::vector<HistoryChunk>{{1, 3, {1, 2, 3}, 10},
                                                                       {2, 2, {4}, 4}}));
                      });
       }},
      {"AckHistorySyncBundle", "POST /v1/channels/{ch}/history-sync/{req}/ack",
       ch + "/history-sync/" + req_approve + "/ack", R"({"seqs":[1]})",
       [&] {
         // Two chunks were approved and only sequence number 1 is acknowledged, so one remains.
         return Check(bob_client->AckHistorySyncBundle(ctx, general, req_approve, {1}),
                      [](int64_t remaining) { EXPECT_EQ(remaining, 1); });
       }},
      {"ListOwnHistorySyncRequests", "GET /v1/history-sync/requests", "/v1/history-sync/requests",
       "",
       [&] {
         return Check(client->ListOwnHistorySyncRequests(ctx), [&](const auto& list) {
           // Bob's requests are left out. The one entry was made by Alice's second device yet is
           // returned to her first, so the list is per account and not per device.
           ASSERT_EQ(list.size(), 1u);
           EXPECT_EQ(list[0].RequestID, req_own);
           EXPECT_EQ(list[0].ChannelID, general);
           EXPECT_EQ(list[0].RequesterDeviceID, alice2);
           EXPECT_EQ(list[0].Since, "since-1");
           EXPECT_EQ(list[0].Limit, 20);
         });
       }},
      {"DeleteChannel", "DELETE /v1/channels/{ch}", "/v1/channels/" + random, "",
       [&] { return client->DeleteChannel(ctx, random); }},
  };
  // DeleteChannel comes last in the table because the browse and join cases need random to exist;
  // the lookup afterwards shows that the deletion took effect on the server.
  testing::RunEndpointCases(*this, *server, cases);
  EXPECT_THAT(client->GetChannel(ctx, random), HasStatus(404)) << "deleted";
}

// Feeds answers with status 200 whose base64 is broken, so each call gets past the HTTP layer and
// has to fail while decoding. One bad entry among good ones fails the whole call.
TEST_F(ChatapiChannelsTest, UndecodableAnswers) {
  struct Case {
    const char* name;
    std::string route;
    std::string answer;
    std::function<Result<>()> call;
    std::string error;
  };
  const Case cases[] = {
      {"a bad chunk names its sequence number and yields nothing",
       "GET /v1/channels/{ch}/history-sync/{req}/bundle",
       R"({"status":2,"from_user_id":"u","from_device_id":1,"chunks":[
            {"seq":5,"signal_type":2,"ciphertext":"AQ==","message_count":1},
            {"seq":6,"signal_type":2,"ciphertext":"A-Q","message_count":1},
            {"seq":7,"signal_type":2,"ciphertext":"AQ==","message_count":1}]})",
       [&]() -> Result<> {
         // The answer is scripted, so "r" need not name a real request. The result is reduced to
         // Result<> so that both cases share one call type.
         auto b = client->FetchHistorySyncBundle(ctx, general, "r");
         if (b) ADD_FAILURE() << "decoded " << b->Chunks.size() << " chunks";
         return b ? Ok() : Result<>(b.error());
       },
       "chatapi: history chunk 6: illegal base64 data at input byte 1"},
      {"a bad channel key", "GET /v1/channels/{ch}/keys",
       R"({"envelopes":[{"epoch":1,"encrypted_key":"AQ=="},{"epoch":2,"encrypted_key":"*"}]})",
       [&]() -> Result<> {
         // The star is not a base64 character, so the error points at input byte 0 of the second
         // key; the valid first key is not returned either.
         return Check(client->GetChannelKeyEnvelopes(ctx, general), [](auto&) {});
       },
       "chatapi: invalid base64 in encrypted_key: illegal base64 data at input byte 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server->FailNext(c.route, 1, 200, c.answer);
    auto r = c.call();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Text(), c.error);
  }
}

TEST_F(ChatapiChannelsTest, EmptyAnswers) {
  // The body has no chunks member at all, which must read as an empty list and not as an error;
  // the sender is still taken from it, user u and device 9.
  server->FailNext("GET /v1/channels/{ch}/history-sync/{req}/bundle", 1, 200,
                   R"({"status":1,"from_user_id":"u","from_device_id":9})");
  auto bundle = client->FetchHistorySyncBundle(ctx, general, "r");
  ASSERT_TRUE(bundle.has_value()) << bundle.error();
  EXPECT_TRUE(bundle->Chunks.empty());
  EXPECT_EQ(bundle->From, (crypto::Address{"u", 9}));

  std::string empty = server->SeedChannel(ws, 2, "quiet", {alice});
  server->With([&](chatserver::State& s) { s.users[alice].devices.clear(); });
  server->FailNext("GET /v1/channels/{ch}/member-devices", 1, 200, R"({"devices":[]})");
  auto devices = client->ListChannelMemberDevices(ctx, empty);
  ASSERT_TRUE(devices.has_value()) << devices.error();
  EXPECT_TRUE(devices->empty());
}

}  // namespace
}  // namespace vostrel::chatapi
