// The organisation backup's JSON calls against the test chat server.
#include <gtest/gtest.h>

#include "base/format.h"
#include "client/chatapi/testing/fixture.h"

namespace vostrel::chatapi {
namespace {

using testing::Check;
using testing::EndpointCase;
using testing::ServerTest;

// Both tests run against the fixture's server with Alice as the default `client` and Bob as
// `bob_client`. The workspace id is generated at seeding, so every path and expected error text is
// built from `ws` at run time.
class ChatapiBackupsTest : public ServerTest {
 protected:
  // The base SetUp has to run first, since AddBob and SeedWorkspace use the server and the user
  // ids. Bob must exist before he is seeded as a member and before his device record is edited.
  void SetUp() override {
    ServerTest::SetUp();
    AddBob();
    ws = server->SeedWorkspace("Acme", "acme", {{alice, 1}, {bob, 3}});
    server->With([&](chatserver::State& s) {
      // These bytes and the name below come back in the key holder, restore and device lists,
      // where the tests compare them with {5, 0xb} and "Bob's Mac". Change them here and there
      // together.
      s.users[bob].devices[bob_device].identity_key = {5, 0xb};
      s.users[bob].devices[bob_device].name = "Bob's Mac";
    });
  }
  std::string ws;
};

// Walks one workspace through the whole backup life cycle: enable, share the key, rotate, claim
// the writer, copy files, restore, hold. The cases share server state, so each later expectation
// depends on the calls before it, and moving or removing a case changes what the following ones
// see.
TEST_F(ChatapiBackupsTest, EveryEndpoint) {
  const std::string base = "/v1/workspaces/" + ws + "/backups";
  // The fields run in the order version, public key, statement, creator signature, organisation
  // signature, previous sealed seed, creation time. The empty seed and zero time here are absent
  // from the expected EnableBackups body, while `second` sets both and RotateBackupKey must send
  // them.
  const BackupKey first{1, {0xa1}, {0xa2}, {0xa3}, {0xa4}, {}, 0};
  const BackupKey second{2, {0xb1}, {0xb2}, {0xb3}, {0xb4}, {5}, 1700};
  // Requests whose ids the table needs.
  ASSERT_TRUE(bob_client->PutSealingKey(ctx, Bytes{0xc1}, Bytes{0xc2}).has_value());
  // Two requests are made so that one can be approved and the other rejected. Their ids are needed
  // before the table is built, because the expected paths are put together at that moment.
  ASSERT_TRUE(bob_client->RequestKeyHolder(ctx, ws).has_value());
  ASSERT_TRUE(bob_client->RequestKeyHolder(ctx, ws).has_value());
  // This is Bob's first restore request. The table makes a second one later, so rejecting this one
  // is checked against a list that holds both.
  std::string restore_to_reject = bob_client->RequestBackupRestore(ctx, ws).value();
  std::string khr_approve, khr_reject, grant_id;
  server->With([&](chatserver::State& s) {
    // RequestKeyHolder's result is only checked for success here, so the ids are read straight
    // from the server's state, in the order the requests were made.
    khr_approve = s.backups[ws].key_holder_requests[0]["id"];
    khr_reject = s.backups[ws].key_holder_requests[1]["id"];
  });
  // A stored attachment and a committed segment of Alice's.
  auto form = client->RequestUploadForm(ctx, 3).value();
  // The three bytes match the size of 3 given to RequestUploadForm. The form's CDNKey then names a
  // file that exists, which the BackupFiles case relies on.
  ASSERT_TRUE(client->UploadAttachment(ctx, form, Bytes{1, 2, 3}).has_value());

  // Each row holds a case name, the route pattern, the exact target, the expected JSON body (empty
  // when none is sent) and the call. Strings are fixed when the table is built, but the lambdas
  // capture by reference, so one case can store a value for code that runs afterwards.
  const std::vector<EndpointCase> cases = {
      {"PutSealingKey", "PUT /v1/devices/self/sealing-key", "/v1/devices/self/sealing-key",
       R"({"public_key":"AQI=","signature":"Aw=="})",
       [&] {
         // Byte fields travel as base64: {1, 2} becomes "AQI=" and {3} becomes "Aw==", as in the
         // expected body above.
         return client->PutSealingKey(ctx, Bytes{1, 2}, Bytes{3});
       }},
      {"BackupStatus before enabling", "GET /v1/workspaces/{ws}/backups/", base + "/", "",
       [&] {
         // Before enabling, the status still answers with the workspace's name and Alice's admin
         // flag, but with no keys. The same call is repeated after EnableBackups to show the
         // change.
         return Check(client->BackupStatus(ctx, ws), [&](const BackupStatus& s) {
           EXPECT_FALSE(s.Enabled);
           EXPECT_TRUE(s.IsAdmin);
           EXPECT_EQ(s.OrgName, "Acme");
           EXPECT_TRUE(s.Keys.empty());
         });
       }},
      {"EnableBackups", "POST /v1/workspaces/{ws}/backups/enable", base + "/enable",
       R"({"retention_days":30,"include_files":true,
           "key":{"version":1,"public_key":"oQ==","statement":"og==","creator_signature":"ow==",
                  "org_signature":"pA=="},
           "sealed_seed":"Bwc="})",
       [&] {
         // The last member is the sealed seed for the caller's own device: {7, 7} is sent as
         // "Bwc=" and is read back by the MyBackupWraps case.
         return client->EnableBackups(ctx, ws, {30, true, first, {7, 7}});
       }},
      {"BackupStatus after enabling", "GET /v1/workspaces/{ws}/backups/", base + "/", "",
       [&] {
         return Check(client->BackupStatus(ctx, ws), [&](const BackupStatus& s) {
           EXPECT_TRUE(s.Enabled);
           EXPECT_GT(s.EnabledAtMs, 0);
           EXPECT_EQ(s.RetentionDays, 30);
           EXPECT_TRUE(s.IncludeFiles);
           EXPECT_EQ(s.CurrentKeyVersion, 1);
           // The key has to survive the round trip unchanged, including the empty previous seed
           // and zero creation time that were left out of the request.
           EXPECT_EQ(s.Keys, std::vector<BackupKey>{first});
           // Enabling makes Alice's device a key holder at once, but not the writer. That role is
           // only taken by the ClaimBackupWriter case further down.
           EXPECT_TRUE(s.IsKeyHolder);
           EXPECT_TRUE(s.CanWrite);
           EXPECT_FALSE(s.IsWriter);
         });
       }},
      {"UpdateBackupSettings", "PUT /v1/workspaces/{ws}/backups/settings", base + "/settings",
       R"({"retention_days":60,"include_files":false})",
       [&] { return client->UpdateBackupSettings(ctx, ws, 60, false); }},
      {"MyBackupWraps", "GET /v1/workspaces/{ws}/backups/wraps/mine", base + "/wraps/mine", "",
       [&] {
         return Check(client->MyBackupWraps(ctx, ws), [&](const auto& wraps) {
           // One wrap is expected, for key version 1, with the seed given to EnableBackups. This
           // check has to come before PutMyBackupWrap, which sends {9} for the same version.
           EXPECT_EQ(wraps, (std::vector<BackupWrap>{{1, {7, 7}}}));
         });
       }},
      {"PutMyBackupWrap", "PUT /v1/workspaces/{ws}/backups/wraps/mine", base + "/wraps/mine",
       R"({"version":1,"sealed_seed":"CQ=="})",
       [&] {
         return client->PutMyBackupWrap(ctx, ws, {1, {9}});
       }},
      {"RequestKeyHolder", "POST /v1/workspaces/{ws}/backups/key-holder-requests",
       base + "/key-holder-requests", "", [&] { return bob_client->RequestKeyHolder(ctx, ws); }},
      {"KeyHolderRequests", "GET /v1/workspaces/{ws}/backups/key-holder-requests",
       base + "/key-holder-requests", "",
       [&] {
         return Check(client->KeyHolderRequests(ctx, ws), [&](const auto& list) {
           // Two requests come from the setup above and the third from the RequestKeyHolder case
           // just before. ASSERT leaves only this lambda on failure, which protects the indexing
           // below while the remaining cases still run.
           ASSERT_EQ(list.size(), 3u);
           EXPECT_EQ(list[0].ID, khr_approve);
           EXPECT_EQ(list[0].Email, "bob@example.com");
           EXPECT_EQ(list[0].Name, "Bob");
           EXPECT_EQ(list[0].DeviceName, "Bob's Mac");
           EXPECT_GT(list[0].CreatedAtMs, 0);
           // The record joins two sources: the identity key set in SetUp, and the sealing key
           // {0xc1} with its signature {0xc2} that Bob uploaded at the start of the test.
           EXPECT_EQ(list[0].Device,
                     (DeviceKeys{bob, static_cast<int32_t>(bob_device), {5, 0xb}, {0xc1}, {0xc2}}));
         });
       }},
      {"ApproveKeyHolder", "POST /v1/workspaces/{ws}/backups/key-holder-requests/{id}/approve",
       base + "/key-holder-requests/" + khr_approve + "/approve",
       R"({"wraps":[{"version":1,"sealed_seed":"Bg=="}]})",
       [&] {
         // Approval carries the seed sealed for the requesting device, one wrap per key version.
         // Only version 1 exists so far, so a single wrap is enough, and {6} is sent as "Bg==".
         return client->ApproveKeyHolder(ctx, ws, khr_approve, {{1, {6}}});
       }},
      {"RejectKeyHolder", "POST /v1/workspaces/{ws}/backups/key-holder-requests/{id}/reject",
       base + "/key-holder-requests/" + khr_reject + "/reject", "",
       [&] { return client->RejectKeyHolder(ctx, ws, khr_reject); }},
      {"KeyHolders", "GET /v1/workspaces/{ws}/backups/key-holders", base + "/key-holders", "",
       [&] {
         return Check(client->KeyHolders(ctx, ws), [&](const auto& list) {
           // Alice became a holder by enabling backups and Bob by the approval above, in that
           // order. The rejected request and the one still open add nobody.
           ASSERT_EQ(list.size(), 2u);
           EXPECT_EQ(list[0].UserID, alice);
           EXPECT_EQ(list[0].DeviceID, static_cast<int32_t>(alice_device));
           EXPECT_EQ(list[1].UserID, bob);
           EXPECT_EQ(list[1].Email, "bob@example.com");
           EXPECT_EQ(list[1].DeviceName, "Bob's Mac");
           EXPECT_GT(list[1].SinceMs, 0);
         });
       }},
      {"RotateBackupKey", "POST /v1/workspaces/{ws}/backups/keys", base + "/keys",
       Sprintf(R"({"key":{"version":2,"public_key":"sQ==","statement":"sg==",)"
               R"("creator_signature":"sw==","org_signature":"tA==","previous_seed_sealed":"BQ==",)"
               R"("created_at_ms":1700},"wraps":[{"user_id":"%s","device_id":%d,)"
               R"("sealed_seed":"Bg=="}]})",
               bob, bob_device),
       [&] {
         // The new key goes out with a wrap for Bob's device only. The expected body is formatted
         // at run time because his ids are not constants, and the answer is the new version
         // number, 2.
         return Check(client->RotateBackupKey(ctx, ws, second,
                                              {{bob, static_cast<int32_t>(bob_device), {6}}}),
                      [](int32_t version) { EXPECT_EQ(version, 2); });
       }},
      {"ClaimBackupWriter", "POST /v1/workspaces/{ws}/backups/writer", base + "/writer", "",
       [&] {
         return Check(client->ClaimBackupWriter(ctx, ws), [&](const BackupWriter& w) {
           EXPECT_TRUE(w.IsWriter);
           EXPECT_EQ(w.WriterDeviceID, static_cast<int32_t>(alice_device));
           // The version is 2 because of the rotation just before, and IncludeFiles is false
           // because UpdateBackupSettings turned it off after enabling had set it to true. Both
           // show that the answer reflects the current settings.
           EXPECT_EQ(w.KeyVersion, 2);
           EXPECT_FALSE(w.IncludeFiles);
           EXPECT_GT(w.EnabledAtMs, 0);
         });
       }},
      {"BackupFiles", "POST /v1/workspaces/{ws}/backups/files", base + "/files",
       R"({"cdn_keys":[")" + form.CDNKey + R"(","gone"]})",
       [&] {
         // One key belongs to the attachment uploaded at the start and the other was never stored,
         // so one call covers both the copied and the missing outcome. Present stays empty, as no
         // earlier call asked for either key.
         return Check(client->BackupFiles(ctx, ws, {form.CDNKey, "gone"}),
                      [&](const BackupFilesResult& r) {
                        EXPECT_EQ(r.Copied, std::vector<std::string>{form.CDNKey});
                        EXPECT_EQ(r.Missing, std::vector<std::string>{"gone"});
                        EXPECT_TRUE(r.Present.empty());
                      });
       }},
      {"BackupMembers", "GET /v1/workspaces/{ws}/backups/members", base + "/members", "",
       [&] {
         // No call in this test stores a segment, so this case and the next check the route and an
         // empty list. DecodesFullRecords covers the filled records.
         return Check(client->BackupMembers(ctx, ws),
                      [&](const auto& list) { EXPECT_TRUE(list.empty()); });
       }},
      {"MemberBackupSegments", "GET /v1/workspaces/{ws}/backups/members/{user}/segments",
       base + "/members/" + alice + "/segments", "",
       [&] {
         return Check(client->MemberBackupSegments(ctx, ws, alice),
                      [&](const auto& list) { EXPECT_TRUE(list.empty()); });
       }},
      {"RequestBackupRestore", "POST /v1/workspaces/{ws}/backups/restore-requests",
       base + "/restore-requests", "",
       [&] {
         return Check(bob_client->RequestBackupRestore(ctx, ws),
                      [](const std::string& id) { EXPECT_FALSE(id.empty()); });
       }},
      {"RestoreRequests", "GET /v1/workspaces/{ws}/backups/restore-requests",
       base + "/restore-requests", "",
       [&] {
         return Check(client->RestoreRequests(ctx, ws), [&](const auto& list) {
           // The list holds the request made before the table and the one from the case above,
           // oldest first, so index 0 is the one that is rejected next.
           ASSERT_EQ(list.size(), 2u);
           EXPECT_EQ(list[0].ID, restore_to_reject);
           EXPECT_EQ(list[0].UserID, bob);
           EXPECT_EQ(list[0].Email, "bob@example.com");
           EXPECT_EQ(list[0].DeviceName, "Bob's Mac");
           EXPECT_GT(list[0].DeviceCreatedMs, 0);
           EXPECT_EQ(list[0].Device.SealingKey, (Bytes{0xc1}));
         });
       }},
      {"RejectBackupRestore", "POST /v1/workspaces/{ws}/backups/restore-requests/{id}/reject",
       base + "/restore-requests/" + restore_to_reject + "/reject", "",
       [&] { return client->RejectBackupRestore(ctx, ws, restore_to_reject); }},
      {"MemberDevicesForRestore", "GET /v1/workspaces/{ws}/backups/members/{user}/devices",
       base + "/members/" + bob + "/devices", "",
       [&] {
         return Check(client->MemberDevicesForRestore(ctx, ws, bob), [&](const auto& list) {
           // Restore needs the same key material as key holding, so the expected device record
           // equals the one in the KeyHolderRequests case.
           EXPECT_EQ(list, (std::vector<DeviceKeys>{
                               {bob, static_cast<int32_t>(bob_device), {5, 0xb}, {0xc1}, {0xc2}}}));
         });
       }},
      {"GrantBackupRestore without a request", "POST /v1/workspaces/{ws}/backups/grants",
       base + "/grants",
       Sprintf(R"({"subject_user_id":"%s","device_id":%d,"sealed_keys":"AQ==","segment_ids":null})",
               bob, bob_device),
       [&] {
         // The empty first member means that no request is being answered, and the body then has
         // no request_id at all. A nullopt segment list is different: it is still sent, as an
         // explicit null.
         return client->GrantBackupRestore(
             ctx, ws, {"", bob, static_cast<int32_t>(bob_device), {1}, std::nullopt});
       }},
      {"MyRestoreGrants", "GET /v1/workspaces/{ws}/backups/grants/mine", base + "/grants/mine", "",
       [&] {
         return Check(bob_client->MyRestoreGrants(ctx, ws), [&](const auto& list) {
           ASSERT_EQ(list.size(), 1u);
           // Keeps the server's id for the calls after the table. It is not known when the table
           // is built, so the "used" route cannot be a row with a fixed target.
           grant_id = list[0].ID;
           EXPECT_EQ(list[0].SubjectUserID, bob);
           EXPECT_EQ(list[0].SealedKeys, (Bytes{1}));
           // The null segment list sent with the grant is read back as an empty vector, not as an
           // error.
           EXPECT_TRUE(list[0].SegmentIDs.empty());
           EXPECT_GT(list[0].ExpiresAtMs, list[0].CreatedAtMs);
         });
       }},
      {"SetBackupHold", "PUT /v1/workspaces/{ws}/backups/members/{user}/hold",
       base + "/members/" + bob + "/hold", R"({"reason":"legal"})",
       [&] { return client->SetBackupHold(ctx, ws, bob, "legal"); }},
      {"ReleaseBackupHold", "DELETE /v1/workspaces/{ws}/backups/members/{user}/hold",
       base + "/members/" + bob + "/hold", "",
       [&] { return client->ReleaseBackupHold(ctx, ws, bob); }},
  };
  // The order checks above hold only if the rows run from first to last against this one server.
  testing::RunEndpointCases(*this, *server, cases);

  // The grant's id is known only now.
  server->ClearRequests();
  ASSERT_TRUE(bob_client->MarkRestoreGrantUsed(ctx, ws, grant_id).has_value());
  EXPECT_EQ(Last("POST /v1/workspaces/{ws}/backups/grants/{id}/used").target,
            base + "/grants/" + grant_id + "/used");
  // A grant marked as used is no longer listed, so Bob's list is empty again.
  EXPECT_TRUE(bob_client->MyRestoreGrants(ctx, ws)->empty());
  // The next call to this route gets a 410 with the body "gone\n". The error text below shows the
  // format: method, path, status and the body without its trailing newline.
  server->FailNext("POST /v1/workspaces/{ws}/backups/grants/{id}/used", 1, 410, "gone\n");
  auto used = bob_client->MarkRestoreGrantUsed(ctx, ws, grant_id);
  ASSERT_FALSE(used.has_value());
  EXPECT_EQ(used.error().Text(),
            "chatapi: POST " + base + "/grants/" + grant_id + "/used: 410 gone");

  // A grant that answers a request names it, with its segments.
  std::string req = bob_client->RequestBackupRestore(ctx, ws).value();
  // This is the counterpart of the table's grant: the request id is set and the segment list has a
  // value, so request_id appears in the body and segment_ids is an array instead of null.
  ASSERT_TRUE(
      client
          ->GrantBackupRestore(ctx, ws, {req, bob, static_cast<int32_t>(bob_device), {2}, {{"s1"}}})
          .has_value());
  EXPECT_EQ(BodyOf(Last("POST /v1/workspaces/{ws}/backups/grants")),
            json::Json({{"request_id", req},
                        {"subject_user_id", bob},
                        {"device_id", bob_device},
                        {"sealed_keys", "Ag=="},
                        {"segment_ids", {"s1"}}}));
}

// Feeds hand-written answers to the decoders, to cover fields that the life cycle above leaves
// empty. FailNext is used with status 200 here, so it simply replaces the next answer of a route,
// and no backup has to be enabled first.
TEST_F(ChatapiBackupsTest, DecodesFullRecords) {
  server->FailNext("GET /v1/workspaces/{ws}/backups/", 1, 200, R"({
    "enabled":true,"enabled_at_ms":11,"retention_days":30,"include_files":true,
    "current_key_version":2,"keys":[{"version":1,"public_key":"AQ==","statement":"Ag==",
      "creator_signature":"Aw==","org_signature":"BA==","previous_seed_sealed":"BQ==",
      "created_at_ms":9}],
    "org_name":"Acme","rotation_recommended":true,"is_admin":true,"is_key_holder":true,
    "can_write":true,"is_writer":true,"writer_device_id":4,"cursor_ms":12,"has_backup":true,
    "restores":[{"id":"r1","created_at_ms":1,"used_at_ms":2,"device_id":3,"granted_by":"g"}],
    "pending_restore_grants":1})");
  auto s = client->BackupStatus(ctx, ws);
  ASSERT_TRUE(s.has_value()) << s.error();
  EXPECT_TRUE(s->RotationRecommended);
  EXPECT_TRUE(s->IsWriter);
  EXPECT_EQ(s->WriterDeviceID, 4);
  EXPECT_EQ(s->CursorMs, 12);
  EXPECT_TRUE(s->HasBackup);
  EXPECT_EQ(s->PendingRestoreGrants, 1);
  // Each byte field has its own value, "AQ==" for 1 up to "BQ==" for 5, so two swapped fields
  // would show up in this comparison.
  EXPECT_EQ(s->Keys, (std::vector<BackupKey>{{1, {1}, {2}, {3}, {4}, {5}, 9}}));
  ASSERT_EQ(s->Restores.size(), 1u);
  EXPECT_EQ(s->Restores[0].UsedAtMs, 2);
  EXPECT_EQ(s->Restores[0].DeviceID, 3);
  EXPECT_EQ(s->Restores[0].GrantedBy, "g");

  server->FailNext("GET /v1/workspaces/{ws}/backups/members", 1, 200,
                   R"({"members":[{"user_id":"u","email":"e","name":"n","segments":3,"bytes":99,
                      "first_item_ms":1,"last_item_ms":2,"last_commit_ms":3,"is_member":true,
                      "held":true}]})");
  auto members = client->BackupMembers(ctx, ws);
  ASSERT_TRUE(members.has_value()) << members.error();
  ASSERT_EQ(members->size(), 1u);
  // The numbers differ between the counters and times that are checked, so reading the wrong JSON
  // key gives a visible mismatch.
  EXPECT_EQ((*members)[0].Segments, 3);
  EXPECT_EQ((*members)[0].Bytes, 99);
  EXPECT_EQ((*members)[0].LastCommitMs, 3);
  EXPECT_TRUE((*members)[0].IsMember);
  EXPECT_TRUE((*members)[0].Held);

  server->FailNext("GET /v1/workspaces/{ws}/backups/members/{user}/segments", 1, 200,
                   R"({"segments":[{"id":"s","header":"AQ==","kind":2,"day":"2026-01-01",
                      "key_version":2,"first_item_ms":5,"last_item_ms":6,"item_count":7,
                      "size":8,"sha256":"CQ=="}]})");
  // The user id only has to form a valid path. The records come from the canned answer and not
  // from anything stored for Alice.
  auto segs = client->MemberBackupSegments(ctx, ws, alice);
  ASSERT_TRUE(segs.has_value()) << segs.error();
  ASSERT_EQ(segs->size(), 1u);
  const BackupSegment& g = (*segs)[0];
  EXPECT_EQ(g.Kind, 2);
  EXPECT_EQ(g.Day, "2026-01-01");
  EXPECT_EQ(g.ItemCount, 7);
  EXPECT_EQ(g.Size, 8);
  // The hash is decoded from base64 to raw bytes ("CQ==" is the single byte 9), while the day
  // stays a plain string.
  EXPECT_EQ(g.SHA256, (Bytes{9}));

  server->FailNext("GET /v1/workspaces/{ws}/backups/grants/mine", 1, 200,
                   R"({"grants":[{"id":"g","subject_user_id":"u","sealed_keys":"AQ==",
                      "segment_ids":["a","b"],"created_at_ms":1,"expires_at_ms":2}]})");
  auto grants = client->MyRestoreGrants(ctx, ws);
  ASSERT_TRUE(grants.has_value()) << grants.error();
  // Named segments keep their order, in contrast to the null list in EveryEndpoint that reads as
  // empty.
  EXPECT_EQ((*grants)[0].SegmentIDs, (std::vector<std::string>{"a", "b"}));

  server->FailNext("GET /v1/workspaces/{ws}/backups/wraps/mine", 1, 200,
                   R"({"wraps":[{"version":1,"sealed_seed":"not base64"}]})");
  auto wraps = client->MyBackupWraps(ctx, ws);
  ASSERT_FALSE(wraps.has_value());
  // In "not base64" the first character outside the alphabet is the space at offset 3, counted
  // from zero. One bad wrap fails the whole call, and the error names the method and path.
  EXPECT_EQ(wraps.error().Text(), "chatapi: decode GET /v1/workspaces/" + ws +
                                      "/backups/wraps/mine: illegal base64 data at input byte 3");
}

}  // namespace
}  // namespace vostrel::chatapi
