#pragma once
// Test devices for the backup engine against the project's test chat server: an admin and a
// member of one workspace, each device with its own account database (on a FakeClock), a
// signed-in API client and a Signal identity that signs through the sigproto XEdDSA keys.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/encoding.h"
#include "base/testing/temp_dir.h"
#include "client/backup/keys.h"
#include "client/backup/segment.h"
#include "client/backup/statement.h"
#include "client/backupsync/backupsync.h"
#include "client/chatapi/client.h"
#include "client/chatapi/device_key.h"
#include "client/sigproto/curve.h"
#include "client/store/store.h"
#include "proto/backup/v1/records.h"
#include "tests/chatserver/server.h"

namespace vostrel::backupsync::testing {

using testkit::TempDir;

// 2030-01-15 12:00:00 UTC: after any time the test server (on the real clock) writes, so that
// records made on the fake clock come after the server's enabling time and writer cursor.
inline constexpr int64_t kStartMs = 1'894'708'800'000;
inline constexpr int64_t kDayMs = 86'400'000;

// XEdDSA over the sigproto Curve25519 keys, as the Signal engine signs.
class XedCurve final : public backup::Curve {
 public:
  Result<Bytes> Sign(std::span<const uint8_t> private_key,
                     std::span<const uint8_t> message) const override {
    auto key = sigproto::PrivateKey::Deserialize(private_key);
    if (!key) return std::move(key).error();
    return key->Sign(message);
  }
  bool Verify(std::span<const uint8_t> public_key, std::span<const uint8_t> message,
              std::span<const uint8_t> signature) const override {
    if (public_key.empty() || message.empty() || signature.empty()) return false;
    auto key = sigproto::PublicKey::Deserialize(public_key);
    return key && key->VerifySignature(message, signature);
  }
};

// One signed-in device with its database and identity.
struct TestDevice {
  std::string user_id;
  uint32_t device_id = 0;
  std::unique_ptr<chatapi::Client> api;
  std::unique_ptr<store::DB> db;
  Bytes identity_public;
  Secret identity_private;
};

class BackupsyncTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = chatserver::Server::Start();
    ASSERT_TRUE(started.has_value()) << started.error();
    server_ = std::move(*started);
    admin_user_ = server_->SeedUser("ada@example.com", "Ada Admin");
    member_user_ = server_->SeedUser("max@example.com", "Max Member");
    ws_ = server_->SeedWorkspace("Acme", "acme", {{admin_user_, 1}, {member_user_, 3}});
    general_ = server_->SeedChannel(ws_, 1, "general", {admin_user_, member_user_});
    admin_ = AddDevice(admin_user_, "admin");
    member_ = AddDevice(member_user_, "member");
  }

  // A new device of `user_id`, registered on the server with its identity key.
  std::unique_ptr<TestDevice> AddDevice(const std::string& user_id, const std::string& name) {
    auto d = std::make_unique<TestDevice>();
    d->user_id = user_id;
    auto auth = chatapi::DeviceKey::Generate();
    EXPECT_TRUE(auth.has_value()) << auth.error();
    d->device_id = server_->SeedDevice(user_id, auth->PublicKeyPEM().value(), 7);
    d->api = chatapi::Client::New(server_->URL());
    d->api->Authenticate(*auth, user_id, d->device_id);
    auto db = store::DB::Open(ctx_, dir_.Path(name + ".db"), AsBytes("backupsync test"),
                              store::Options{.clock = &clock_});
    EXPECT_TRUE(db.has_value()) << db.error();
    d->db = std::move(*db);
    const sigproto::PrivateKey identity = sigproto::PrivateKey::Generate();
    d->identity_private = identity.Serialize();
    d->identity_public = identity.GetPublicKey().Serialize();
    server_->With([&](chatserver::State& s) {
      s.FindDevice(user_id, d->device_id)->identity_key = d->identity_public;
    });
    // The fixture's devices have talked to each other: each holds the others' identity keys.
    for (TestDevice* other : known_) {
      Introduce(*other, *d);
      Introduce(*d, *other);
    }
    known_.push_back(d.get());
    return d;
  }

  // `to` records `whom`'s identity key, as the first message between them would.
  void Introduce(const TestDevice& to, const TestDevice& whom) {
    auto saved = to.db->Keys().SaveIdentity(
        ctx_, crypto::Address{.UserID = whom.user_id, .DeviceID = whom.device_id},
        whom.identity_public);
    ASSERT_TRUE(saved.has_value()) << saved.error();
  }

  // The backup engine of a device in the fixture's workspace.
  Device EngineOf(const TestDevice& d) {
    const backup::Curve* curve = &curve_;
    Secret key = d.identity_private;
    return Device{
        .API = d.api.get(),
        .DB = d.db.get(),
        .Curve = curve,
        .WorkspaceID = ws_,
        .UserID = d.user_id,
        .DeviceID = d.device_id,
        .AppVersion = "9.9.9-test",
        .IdentityKey = d.identity_public,
        .SignWithIdentity =
            [curve, key](const Context&, std::span<const uint8_t> message) {
              return curve->Sign(key.view(), message);
            },
        .Now = [this] { return clock_.Now(); },
    };
  }

  // Turns backups on from the admin's device; returns the recovery code.
  std::string EnableBackups(bool include_files = false) {
    auto enabled = EngineOf(*admin_).Enable(ctx_, 30, include_files);
    EXPECT_TRUE(enabled.has_value()) << enabled.error();
    return enabled ? enabled->RecoveryCode : "";
  }

  // The organisation key of a recovery code.
  static backup::KeyPair KeyOfCode(const std::string& code) {
    auto seed = backup::SeedFromRecoveryCode(code);
    EXPECT_TRUE(seed.has_value()) << seed.error();
    auto org = backup::OrgKey(seed->view());
    EXPECT_TRUE(org.has_value()) << org.error();
    return std::move(*org);
  }

  // Archives a message into a device's history (recorded for backup while backups are on).
  void AppendMessage(const TestDevice& d, const std::string& channel, const std::string& client_id,
                     TimePoint at, std::string_view text = "hello",
                     const std::string& author = "") {
    store::StoredMessage m;
    m.ID = "m-" + client_id;
    m.ChannelID = channel;
    m.Author = crypto::Address{.UserID = author.empty() ? d.user_id : author, .DeviceID = 1};
    m.Body = ToBytes(text);
    m.SentAt = at;
    m.ClientMsgID = client_id;
    auto added = d.db->Messages().Append(ctx_, m);
    ASSERT_TRUE(added.has_value()) << added.error();
    ASSERT_TRUE(*added);
  }

  // Sets the start of backups on a device's store, as a pass would.
  void StartRecording(const TestDevice& d, int64_t since_ms) {
    auto r = d.db->Backups().SetBackupSince(ctx_, FromUnixMillis(since_ms));
    ASSERT_TRUE(r.has_value()) << r.error();
  }

  // Every committed segment of a member, opened with the organisation key, in upload order.
  std::vector<backup::OpenedSegment> OpenSegments(const std::string& user_id,
                                                  const backup::KeyPair& org) {
    std::vector<backup::OpenedSegment> out;
    auto listed = admin_->api->MemberBackupSegments(ctx_, ws_, user_id);
    EXPECT_TRUE(listed.has_value()) << listed.error();
    if (!listed) return out;
    for (const auto& s : *listed) {
      auto key = backup::SegmentKey(org, s.Header);
      EXPECT_TRUE(key.has_value()) << key.error();
      auto bytes = admin_->api->DownloadBackupSegment(ctx_, ws_, s.ID);
      EXPECT_TRUE(bytes.has_value()) << bytes.error();
      if (!key || !bytes) continue;
      auto opened = backup::OpenSegment(*bytes, key->view());
      EXPECT_TRUE(opened.has_value()) << opened.error();
      if (opened) out.push_back(std::move(*opened));
    }
    return out;
  }

  // The requests the server saw for a route.
  size_t CountRequests(const std::string& route) {
    size_t n = 0;
    for (const auto& r : server_->Requests()) n += r.route == route ? 1 : 0;
    return n;
  }

  static std::string BackupRoute(std::string_view method, std::string_view rest) {
    return std::string(method) + " /v1/workspaces/{ws}/backups" + std::string(rest);
  }

  FakeClock clock_{FromUnixMillis(kStartMs)};
  Context ctx_ = Context::Background(&clock_);
  TempDir dir_;
  XedCurve curve_;
  std::unique_ptr<chatserver::Server> server_;
  std::string admin_user_;
  std::string member_user_;
  std::string ws_;
  std::string general_;
  std::unique_ptr<TestDevice> admin_;
  std::unique_ptr<TestDevice> member_;
  std::vector<TestDevice*> known_;  // every device made by AddDevice, introduced to each other
};

}  // namespace vostrel::backupsync::testing
