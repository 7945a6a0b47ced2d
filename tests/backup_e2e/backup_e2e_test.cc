// An organisation backup from start to restore, on the test chat server: the admin turns backups
// on, the member's first device uploads delta and day segments, the admin approves that device as
// a key holder and rotates the key, the member's second device adopts the new recovery code, asks
// for a restore, is granted it and imports the history.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/encoding.h"
#include "base/format.h"
#include "base/testing/temp_dir.h"
#include "client/backup/keys.h"
#include "client/backup/segment.h"
#include "client/backupsync/backupsync.h"
#include "client/chatapi/client.h"
#include "client/chatapi/device_key.h"
#include "client/crypto/libsignal/engine.h"
#include "client/store/store.h"
#include "tests/chatserver/server.h"

namespace vostrel {
namespace {

using testkit::TempDir;

constexpr int64_t kMinuteMs = 60'000;
constexpr int64_t kDayMs = 86'400'000;

// The device clocks start at the real time, as the server's clock runs, so that the server's
// enabling time and writer cursor fall among the times of the history itself. Within half an hour
// of UTC midnight they start just after it, so that the first day's history (sixteen minutes of
// it) stays on one date.
int64_t RealisticStartMs() {
  const int64_t now = UnixMillis(RealClock().Now());
  const int64_t midnight = now - now % kDayMs;
  return now - midnight > kDayMs - 30 * kMinuteMs ? midnight + kDayMs + kMinuteMs : now;
}

std::string DateOf(int64_t ms) {
  std::time_t t = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

// A signed-in device as the application core assembles it: database, key store with its
// identity, Signal engine, API client with published keys.
struct Phone {
  std::string user_id;
  uint32_t device_id = 0;
  std::unique_ptr<store::DB> db;
  std::shared_ptr<store::KeyStore> keys;
  std::unique_ptr<libsignal::Engine> engine;
  std::unique_ptr<chatapi::Client> api;
  Bytes identity;
};

class BackupsyncEndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = chatserver::Server::Start().value();
    admin_user_ = server_->SeedUser("ada@example.com", "Ada Admin");
    member_user_ = server_->SeedUser("max@example.com", "Max Member");
    ws_ = server_->SeedWorkspace("Acme", "acme", {{admin_user_, 1}, {member_user_, 3}});
    general_ = server_->SeedChannel(ws_, 1, "general", {admin_user_, member_user_});
    admin_ = NewPhone(admin_user_, "admin");
    desk_ = NewPhone(member_user_, "desk");
    laptop_ = NewPhone(member_user_, "laptop");
    // The admin has exchanged messages with the member's devices, and so holds their identity
    // keys: approval, rotation and grants seal only to devices it knows.
    for (const Phone* p : {desk_.get(), laptop_.get()}) {
      auto saved = admin_->keys->SaveIdentity(
          ctx_, crypto::Address{.UserID = p->user_id, .DeviceID = p->device_id}, p->identity);
      EXPECT_TRUE(saved.has_value()) << saved.error();
    }
  }

  std::unique_ptr<Phone> NewPhone(const std::string& user_id, const std::string& name) {
    auto p = std::make_unique<Phone>();
    p->user_id = user_id;
    auto auth = chatapi::DeviceKey::Generate().value();
    p->device_id = server_->SeedDevice(user_id, auth.PublicKeyPEM().value(), 1);
    p->api = chatapi::Client::New(server_->URL());
    p->api->Authenticate(auth, user_id, p->device_id);
    p->db = store::DB::Open(ctx_, dir_.Path(name + ".db"), AsBytes("e2e passphrase"),
                            store::Options{.clock = &clock_})
                .value();
    p->keys = std::make_shared<store::KeyStore>(p->db->Keys());
    auto identity = libsignal::GenerateIdentity().value();
    EXPECT_TRUE(p->keys->SetIdentity(ctx_, identity.KeyPair, identity.RegistrationID).has_value());
    p->engine = libsignal::Engine::New(p->keys, {user_id, p->device_id},
                                       libsignal::Options{.clock = &clock_})
                    .value();
    p->identity = p->engine->Identity(ctx_).value();
    auto published = p->engine->GeneratePreKeys(ctx_, 2, 1);
    EXPECT_TRUE(published.has_value()) << published.error();
    auto uploaded = p->api->UploadKeys(ctx_, *published, true);
    EXPECT_TRUE(uploaded.has_value()) << uploaded.error();
    return p;
  }

  backupsync::Device EngineOf(const Phone& p) {
    libsignal::Engine* engine = p.engine.get();
    return backupsync::Device{
        .API = p.api.get(),
        .DB = p.db.get(),
        .Curve = &curve_,
        .WorkspaceID = ws_,
        .UserID = p.user_id,
        .DeviceID = p.device_id,
        .AppVersion = "e2e",
        .IdentityKey = p.identity,
        .SignWithIdentity =
            [engine](const Context& ctx, std::span<const uint8_t> message) {
              return engine->SignWithIdentity(ctx, message);
            },
        .Now = [this] { return clock_.Now(); },
    };
  }

  void Say(const Phone& p, const std::string& client_id, int64_t at_ms) {
    store::StoredMessage m;
    m.ID = "local-" + client_id;
    m.ChannelID = general_;
    m.Author = {.UserID = p.user_id, .DeviceID = p.device_id};
    m.Body = ToBytes("text of " + client_id);
    m.SentAt = FromUnixMillis(at_ms);
    m.ClientMsgID = client_id;
    ASSERT_TRUE(p.db->Messages().Append(ctx_, m).value());
  }

  backupsync::TickReport Tick(const Phone& p, bool force) {
    auto [report, err] = EngineOf(p).Tick(ctx_, force);
    EXPECT_TRUE(err.has_value()) << err.error();
    return report;
  }

  // The member's segments opened with the organisation keys of the given recovery codes (by
  // key version).
  std::vector<backup::OpenedSegment> OpenAll(const std::map<uint32_t, std::string>& codes) {
    std::vector<backup::OpenedSegment> out;
    auto listed = admin_->api->MemberBackupSegments(ctx_, ws_, member_user_).value();
    for (const auto& s : listed) {
      auto header = backuppb::DecodeSegmentHeader(s.Header).value();
      // The listing describes each segment as its clear header does.
      EXPECT_EQ(s.Kind, static_cast<int16_t>(header.kind));
      EXPECT_EQ(s.Day, header.day);
      EXPECT_EQ(s.KeyVersion, static_cast<int32_t>(header.key_version));
      EXPECT_EQ(s.ItemCount, static_cast<int32_t>(header.item_count));
      EXPECT_EQ(s.FirstItemMs, header.first_item_ms);
      EXPECT_EQ(s.LastItemMs, header.last_item_ms);
      auto seed = backup::SeedFromRecoveryCode(codes.at(header.key_version)).value();
      auto org = backup::OrgKey(seed.view()).value();
      auto key = backup::SegmentKey(org, s.Header).value();
      auto bytes = admin_->api->DownloadBackupSegment(ctx_, ws_, s.ID).value();
      auto opened = backup::OpenSegment(bytes, key.view());
      EXPECT_TRUE(opened.has_value()) << opened.error();
      if (opened) out.push_back(std::move(*opened));
    }
    return out;
  }

  FakeClock clock_{FromUnixMillis(RealisticStartMs())};
  Context ctx_ = Context::Background(&clock_);
  TempDir dir_;
  libsignal::Curve curve_;
  std::unique_ptr<chatserver::Server> server_;
  std::string admin_user_, member_user_, ws_, general_;
  std::unique_ptr<Phone> admin_, desk_, laptop_;
};

TEST_F(BackupsyncEndToEndTest, EnableUploadApproveRotateAdoptGrantRestore) {
  // The admin turns backups on.
  auto enabled = EngineOf(*admin_).Enable(ctx_, 30, false);
  ASSERT_TRUE(enabled.has_value()) << enabled.error();
  std::map<uint32_t, std::string> codes = {{1, enabled->RecoveryCode}};

  // The member's desk starts recording and becomes the writer.
  auto first = Tick(*desk_, false);
  EXPECT_TRUE(first.Active);
  EXPECT_TRUE(first.Writer);
  auto seen = EngineOf(*desk_).Status(ctx_).value();
  EXPECT_EQ(seen.Fingerprint, enabled->Fingerprint);

  // A day of history: three messages, a reaction and the withdrawal of the third, from now on
  // (after the server's enabling time).
  const int64_t t0 = RealisticStartMs();
  clock_.Set(FromUnixMillis(t0));
  for (int i = 1; i <= 3; ++i) Say(*desk_, Sprintf("m%d", i), t0 + i);
  ASSERT_TRUE(desk_->db->Messages()
                  .React(ctx_,
                         {.MessageClientID = "m1",
                          .UserID = admin_user_,
                          .Emoji = "+1",
                          .ChannelID = general_},
                         true, FromUnixMillis(t0 + 4))
                  .has_value());
  ASSERT_TRUE(desk_->db->Messages()
                  .MarkDeleted(ctx_, general_, "m3", member_user_, FromUnixMillis(t0 + 5))
                  .has_value());
  auto waiting = Tick(*desk_, false);
  EXPECT_EQ(waiting.Deltas, 0) << "not due yet";
  clock_.Advance(Milliseconds(16 * kMinuteMs));
  auto delta = Tick(*desk_, false);
  EXPECT_EQ(delta.Deltas, 1);
  EXPECT_EQ(delta.Records, 5);
  EXPECT_EQ(desk_->api->BackupStatus(ctx_, ws_).value().CursorMs, t0 + 5)
      << "the cursor is the time of the latest item written";

  // A message that arrived late, with a time the cursor has already passed, still goes out.
  Say(*desk_, "m0", t0 + 2);
  auto late = Tick(*desk_, true);
  EXPECT_EQ(late.Deltas, 1);
  EXPECT_EQ(late.Records, 1);

  // The next day: yesterday is rolled up, and today's messages go out once due.
  const int64_t next_noon = t0 - t0 % kDayMs + kDayMs + 12 * 60 * kMinuteMs;
  clock_.Set(FromUnixMillis(next_noon));
  Say(*desk_, "m4", next_noon - 20 * kMinuteMs);
  Say(*desk_, "m5", next_noon - 19 * kMinuteMs);
  auto next_day = Tick(*desk_, false);
  EXPECT_EQ(next_day.Days, 1);
  EXPECT_EQ(next_day.Deltas, 1);
  EXPECT_EQ(next_day.Records, 8);

  // The admin approves the desk as a key holder, then rotates.
  ASSERT_TRUE(EngineOf(*desk_).EnsureSealingKey(ctx_).has_value());
  ASSERT_TRUE(desk_->api->RequestKeyHolder(ctx_, ws_).has_value());
  auto requests = admin_->api->KeyHolderRequests(ctx_, ws_).value();
  ASSERT_EQ(requests.size(), 1u);
  ASSERT_TRUE(EngineOf(*admin_).ApproveKeyHolder(ctx_, requests[0]).has_value());
  auto rotated = EngineOf(*admin_).Rotate(ctx_);
  ASSERT_TRUE(rotated.has_value()) << rotated.error();
  codes[2] = *rotated;
  auto desk_seeds = EngineOf(*desk_).seeds(ctx_, desk_->api->BackupStatus(ctx_, ws_)->Keys);
  ASSERT_TRUE(desk_seeds.has_value()) << desk_seeds.error();
  EXPECT_EQ(desk_seeds->size(), 2u) << "the approved holder was wrapped the new version";

  // Writing continues under version 2.
  clock_.Advance(Milliseconds(30 * kMinuteMs));
  Say(*desk_, "m6", UnixMillis(clock_.Now()));
  auto after_rotation = Tick(*desk_, true);
  EXPECT_EQ(after_rotation.Deltas, 1);
  EXPECT_EQ(after_rotation.Records, 1);

  // Everything on the server opens with the organisation keys, frames in order.
  auto segments = OpenAll(codes);
  ASSERT_EQ(segments.size(), 5u);
  const std::string first_day = DateOf(t0);
  const std::string second_day = DateOf(next_noon);
  struct Want {
    backuppb::SegmentHeader::Kind kind;
    std::string day;
    uint32_t version;
    uint32_t items;
  } want[] = {
      {backuppb::SegmentHeader::Kind::KIND_DELTA, first_day, 1, 5},
      {backuppb::SegmentHeader::Kind::KIND_DELTA, first_day, 1, 1},
      {backuppb::SegmentHeader::Kind::KIND_DAY, first_day, 1, 6},
      {backuppb::SegmentHeader::Kind::KIND_DELTA, second_day, 1, 2},
      {backuppb::SegmentHeader::Kind::KIND_DELTA, second_day, 2, 1},
  };
  for (size_t i = 0; i < segments.size(); ++i) {
    SCOPED_TRACE(i);
    const auto& s = segments[i];
    EXPECT_EQ(s.Header.kind, want[i].kind);
    EXPECT_EQ(s.Header.day, want[i].day);
    EXPECT_EQ(s.Header.key_version, want[i].version);
    EXPECT_EQ(s.Header.item_count, want[i].items);
    ASSERT_NE(s.Frames.front().info(), nullptr);
    EXPECT_EQ(s.Frames.front().info()->member_user_id, member_user_);
    int64_t last = 0;
    for (const auto& f : s.Frames) {
      int64_t at = 0;
      if (const auto* m = f.message()) at = m->sent_at_ms;
      if (const auto* r = f.reaction()) at = r->at_ms;
      if (const auto* d = f.deletion()) at = d->at_ms;
      if (at == 0) continue;
      EXPECT_LE(last, at) << "records in order";
      last = at;
    }
  }
  EXPECT_EQ(segments[0].Frames[3].message()->client_msg_id, "m1");
  EXPECT_EQ(segments[1].Frames.back().message()->client_msg_id, "m0");

  // The laptop adopts the new recovery code and becomes a holder of both versions.
  ASSERT_TRUE(EngineOf(*laptop_).AdoptRecoveryCode(ctx_, codes[2]).has_value());
  auto laptop_seeds = EngineOf(*laptop_).seeds(ctx_, laptop_->api->BackupStatus(ctx_, ws_)->Keys);
  ASSERT_TRUE(laptop_seeds.has_value()) << laptop_seeds.error();
  EXPECT_EQ(laptop_seeds->size(), 2u);
  auto old_code = EngineOf(*laptop_).AdoptRecoveryCode(ctx_, codes[1]);
  ASSERT_FALSE(old_code.has_value());
  EXPECT_TRUE(old_code.error().SameAs(backupsync::ErrRecoveryCodeNotCurrent));

  // The laptop asks for a restore; the admin grants it; the laptop's next pass imports it.
  auto request_id = laptop_->api->RequestBackupRestore(ctx_, ws_);
  ASSERT_TRUE(request_id.has_value()) << request_id.error();
  auto restore_requests = admin_->api->RestoreRequests(ctx_, ws_).value();
  ASSERT_EQ(restore_requests.size(), 1u);
  const auto& request = restore_requests[0];
  EXPECT_EQ(request.ID, *request_id);
  auto granted = EngineOf(*admin_).GrantRestore(ctx_, request.ID, request.UserID, request.Device);
  ASSERT_TRUE(granted.has_value()) << granted.error();
  EXPECT_EQ(*granted, 5);

  auto status = EngineOf(*laptop_).Status(ctx_).value();
  EXPECT_EQ(status.PendingRestoreGrants, 1);
  auto [restored, err] = EngineOf(*laptop_).Restore(ctx_);
  ASSERT_TRUE(err.has_value()) << err.error();
  // Seven messages once each; the reaction and the deletion are in the delta and in the day.
  EXPECT_EQ(restored,
            (backupsync::RestoreReport{
                .Grants = 1, .Segments = 5, .Messages = 7, .Reactions = 2, .Deletions = 2}));
  auto history = laptop_->db->Messages().Recent(ctx_, general_, std::nullopt, 50).value();
  std::vector<std::string> ids;
  for (const auto& m : history) {
    ids.push_back(m.ID);
    EXPECT_EQ(m.Author.UserID, member_user_);
  }
  EXPECT_EQ(ids,
            (std::vector<std::string>{"restored-m1", "restored-m0", "restored-m2", "restored-m3",
                                      "restored-m4", "restored-m5", "restored-m6"}));
  EXPECT_EQ(laptop_->db->Messages().Reactions(ctx_, general_, {"m1"}).value().at("m1").size(), 1u);
  EXPECT_TRUE(laptop_->db->Messages().Deleted(ctx_, general_, {"m3"}).value().contains("m3"));
  EXPECT_EQ(EngineOf(*laptop_).Status(ctx_).value().PendingRestoreGrants, 0);

  // The admin can read the member's whole backup too.
  auto frames = EngineOf(*admin_).ReadMember(ctx_, member_user_);
  ASSERT_TRUE(frames.has_value()) << frames.error();
  size_t items = 0;
  for (const auto& f : *frames) items += f.IsItem() ? 1 : 0;
  EXPECT_EQ(items, 15u);
}

}  // namespace
}  // namespace vostrel
