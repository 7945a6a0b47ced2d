// Enabling, seeds, recovery codes, key holders and rotation.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "base/format.h"
#include "base/json.h"
#include "client/backup/box.h"
#include "client/backup/labels.h"
#include "client/backup/statement.h"
#include "client/backupsync/backupsync.h"
#include "client/backupsync/internal.h"
#include "client/backupsync/testing/fixture.h"

namespace vostrel::backupsync {
namespace {

using testing::BackupsyncTest;
using testing::TestDevice;

// A bad code is recorded as a test failure and yields empty bytes. EXPECT is used because ASSERT
// cannot return from a function with a result.
Bytes SeedOf(const std::string& code) {
  auto seed = backup::SeedFromRecoveryCode(code);
  EXPECT_TRUE(seed.has_value()) << seed.error();
  return seed ? Bytes(seed->view().begin(), seed->view().end()) : Bytes{};
}

// Copies the secret into plain bytes so that the test macros can compare and print it.
Bytes SeedBytes(const Secret& s) { return Bytes(s.view().begin(), s.view().end()); }

// ---- Older seeds through the previous-seed boxes -------------------------------------------

class BackupsyncChainSeedsTest : public ::testing::Test {
 protected:
  // Builds three real versions with real boxes, so the tests run the same derivation and opening
  // as the engine, without a server.
  void SetUp() override {
    for (uint32_t v = 1; v <= 3; ++v) {
      auto s = backup::NewSeed();
      ASSERT_TRUE(s.has_value());
      seeds_[v] = SeedBytes(*s);
    }
    for (uint32_t v = 1; v <= 3; ++v) {
      chatapi::BackupKey key;
      key.Version = static_cast<int32_t>(v);
      key.PublicKey = backup::OrgKey(seeds_[v]).value().Public;
      // Version 1 has no box. The box of 2 holds seed 1 and the box of 3 holds seed 2, each sealed
      // to the public key of the version it is listed with.
      if (v > 1) {
        key.PreviousSeedSealed = backup::Seal(key.PublicKey, backup::kPreviousSeedLabel,
                                              backup::PreviousSeedAAD(kWs, v - 1), seeds_[v - 1])
                                     .value();
      }
      // Index and version differ by one: keys_[1] is version 2 and keys_[2] is version 3. The
      // tests below pick entries by index.
      keys_.push_back(key);
    }
  }

  // Stands for the seeds a device opened from its wraps before the older ones are filled in.
  Seeds Held(std::initializer_list<uint32_t> versions) {
    Seeds held;
    for (uint32_t v : versions) held.emplace(v, Secret(seeds_[v]));
    return held;
  }

  static constexpr std::string_view kWs = "ws-1";
  std::map<uint32_t, Bytes> seeds_;
  std::vector<chatapi::BackupKey> keys_;
};

// Starts from different sets of held seeds and expects an unbroken run from 1 up to the highest,
// each seed equal to the one generated in SetUp.
TEST_F(BackupsyncChainSeedsTest, ReachesEveryOlderSeed) {
  struct Case {
    std::string name;
    std::initializer_list<uint32_t> held;
    uint32_t highest;
    bool damage_box_of_2;
    std::vector<uint32_t> want;
  } cases[] = {
      {"newest only", {3}, 3, false, {1, 2, 3}},
      {"middle only", {2}, 2, false, {1, 2}},
      {"first only", {1}, 1, false, {1}},
      {"1 and 3: the box of 2 is never opened", {1, 3}, 3, true, {1, 2, 3}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A copy for each case, so damage done in one does not reach the next.
    auto keys = keys_;
    // Damages the box that leads to seed 1. The case passes only because seed 1 is already held
    // and chainSeeds skips that box.
    if (c.damage_box_of_2) keys[1].PreviousSeedSealed = ToBytes("damaged");
    auto got = internal::chainSeeds(kWs, keys, Held(c.held), c.highest);
    ASSERT_TRUE(got.has_value()) << got.error();
    std::vector<uint32_t> versions;
    for (const auto& [v, seed] : *got) {
      versions.push_back(v);
      EXPECT_EQ(SeedBytes(seed), seeds_[v]) << "version " << v;
    }
    // Compares order as well as content: the seeds have to come out in ascending version.
    EXPECT_EQ(versions, c.want);
  }
}

// The error names the seed that could not be reached, one below the version whose box failed. With
// seed 3 held and the box of 2 damaged, the box of 3 still opens and the message names version 1.
// With version 3 not listed, the very first box is empty and the message names version 2.
TEST_F(BackupsyncChainSeedsTest, BoxThatDoesNotOpenNamesTheOlderVersion) {
  struct Case {
    std::string name;
    std::function<void(std::vector<chatapi::BackupKey>&)> change;
    std::string text;
  } cases[] = {
      {"damaged box of 2", [](auto& k) { k[1].PreviousSeedSealed = ToBytes("damaged"); },
       "backupsync: open the seed of version 1: backup: this cannot be opened with this "
       "device's key"},
      {"no key of version 3 listed", [](auto& k) { k.erase(k.begin() + 2); },
       "backupsync: open the seed of version 2: backup: this cannot be opened with this "
       "device's key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto keys = keys_;
    c.change(keys);
    auto got = internal::chainSeeds(kWs, keys, Held({3}), 3);
    ASSERT_FALSE(got.has_value());
    // The cause stays recognisable under the added text, so callers can test for it without
    // comparing messages.
    EXPECT_TRUE(Is(got.error(), backup::ErrCannotOpen));
    EXPECT_EQ(got.error().Text(), c.text);
  }
}

// ---- Operations against the server ---------------------------------------------------------

class BackupsyncKeysTest : public BackupsyncTest {
 protected:
  // Asks the server directly instead of going through Device::Status, so the tests see what the
  // server reports.
  chatapi::BackupStatus ServerStatus(const TestDevice& d) {
    auto status = d.api->BackupStatus(ctx_, ws_);
    EXPECT_TRUE(status.has_value()) << status.error();
    return status.value_or(chatapi::BackupStatus{});
  }

  // Goes through seeds(), so the result includes versions reached through the boxes, not only
  // those with a wrap. To tell the two apart a test has to count the wraps itself.
  std::vector<uint32_t> SeedVersions(const TestDevice& d) {
    auto status = ServerStatus(d);
    auto held = EngineOf(d).seeds(ctx_, status.Keys);
    EXPECT_TRUE(held.has_value()) << held.error();
    std::vector<uint32_t> versions;
    if (held) {
      for (const auto& [v, s] : *held) versions.push_back(v);
    }
    return versions;
  }

  // Files a key-holder request from `d` and approves it from the admin's device.
  void ApproveFromAdmin(const TestDevice& d) {
    // The sealing key has to exist before the request is filed: the approval seals to the key
    // listed in the request and checks its signature.
    ASSERT_TRUE(EngineOf(d).EnsureSealingKey(ctx_).has_value());
    ASSERT_TRUE(d.api->RequestKeyHolder(ctx_, ws_).has_value());
    auto requests = admin_->api->KeyHolderRequests(ctx_, ws_);
    ASSERT_TRUE(requests.has_value()) << requests.error();
    ASSERT_FALSE(requests->empty());
    // Approves the last request listed, so the one just filed by `d` has to be at the end when
    // several are open.
    auto approved = EngineOf(*admin_).ApproveKeyHolder(ctx_, requests->back());
    ASSERT_TRUE(approved.has_value()) << approved.error();
  }

  // Also makes sure the device has a sealing key known to the server, and some tests call it for
  // that effect alone.
  Bytes SealingPublic(const TestDevice& d) {
    auto pair = EngineOf(d).EnsureSealingKey(ctx_);
    EXPECT_TRUE(pair.has_value()) << pair.error();
    return pair ? pair->Public : Bytes{};
  }
};

// Follows one successful Enable through what the caller gets, what the server stores and what the
// device pins.
TEST_F(BackupsyncKeysTest, EnableSendsTheFirstKeyAndPinsIt) {
  auto enabled = EngineOf(*admin_).Enable(ctx_, 14, true);
  ASSERT_TRUE(enabled.has_value()) << enabled.error();
  EXPECT_EQ(enabled->RecoveryCode.size(), 69u);
  EXPECT_EQ(enabled->Fingerprint.size(), backup::kFingerprintLength);

  auto status = ServerStatus(*admin_);
  ASSERT_TRUE(status.Enabled);
  EXPECT_EQ(status.CurrentKeyVersion, 1);
  ASSERT_EQ(status.Keys.size(), 1u);
  // Derives the key pair again from the code alone, which shows that the code is enough to recover
  // the organisation key.
  const backup::KeyPair org = KeyOfCode(enabled->RecoveryCode);
  EXPECT_EQ(status.Keys[0].PublicKey, org.Public);
  EXPECT_TRUE(status.Keys[0].PreviousSeedSealed.empty());
  auto statement = backuppb::DecodeKeyStatement(status.Keys[0].Statement);
  ASSERT_TRUE(statement.has_value());
  EXPECT_EQ(statement->workspace_id, ws_);
  EXPECT_EQ(statement->version, 1u);
  EXPECT_EQ(statement->created_at_ms, testing::kStartMs);
  EXPECT_EQ(statement->created_by_user_id, admin_user_);
  EXPECT_EQ(statement->created_by_device_id, admin_->device_id);
  EXPECT_EQ(statement->created_by_identity_key, admin_->identity_public);
  // The pin is computed here from the statement as the server returns it, so the server must have
  // kept the exact bytes that were signed.
  EXPECT_EQ(admin_->db->Backups().Pin(ctx_, ws_).value(),
            HexEncode(backup::StatementPin(status.Keys[0].Statement)));

  // The wrap on the server opens with this device's sealing key to the seed of the code.
  auto wraps = admin_->api->MyBackupWraps(ctx_, ws_);
  ASSERT_TRUE(wraps.has_value());
  ASSERT_EQ(wraps->size(), 1u);
  // Has to return the same pair that Enable sealed to, otherwise the wrap would not open below.
  auto sealing = EngineOf(*admin_).EnsureSealingKey(ctx_).value();
  auto seed =
      backup::Open(sealing, backup::kSeedWrapLabel,
                   backup::WrapAAD(ws_, 1, admin_user_, admin_->device_id), (*wraps)[0].SealedSeed);
  ASSERT_TRUE(seed.has_value());
  EXPECT_EQ(SeedBytes(*seed), SeedOf(enabled->RecoveryCode));
}

// The server answers the one request with 503. Enable then returns before it stores a pin, so
// neither side keeps a trace of the new key.
TEST_F(BackupsyncKeysTest, EnableRefusedByTheServerLeavesNothingBehind) {
  server_->FailNext(testing::BackupsyncTest::BackupRoute("POST", "/enable"), 1, 503,
                    R"({"error":"busy"})");
  auto enabled = EngineOf(*admin_).Enable(ctx_, 14, false);
  ASSERT_FALSE(enabled.has_value());
  // The server's error reaches the caller with its status intact.
  EXPECT_EQ(As<chatapi::Error>(enabled.error())->Status, 503);
  EXPECT_FALSE(ServerStatus(*admin_).Enabled);
  EXPECT_EQ(admin_->db->Backups().Pin(ctx_, ws_).value(), "");
}

// Once the server holds the key, the recovery code comes back even if the pin cannot be stored.
TEST_F(BackupsyncKeysTest, EnableReturnsTheCodeWhenThePinCannotBeStored) {
  const std::string route = BackupRoute("POST", "/enable");
  // Holds the request at the server so that the table can be taken away after Enable has started
  // and before it stores the pin. Enable blocks meanwhile, hence the separate thread.
  auto gate = server_->HoldNext(route);
  // A placeholder the thread overwrites. It is read only after the join.
  Result<Enabled> enabled = Error("not run");
  std::thread action([&] { enabled = EngineOf(*admin_).Enable(ctx_, 14, false); });
  // EXPECT, not ASSERT: leaving the test here would destroy a thread that has not been joined,
  // which terminates the process. For the same reason `broken` is checked only after the join.
  EXPECT_TRUE(gate->Arrived());
  auto broken =
      admin_->db->SQL().ExecContext(ctx_, "ALTER TABLE backup_state RENAME TO backup_state_gone");
  gate->Open();
  action.join();
  ASSERT_TRUE(broken.has_value()) << broken.error();
  ASSERT_TRUE(enabled.has_value()) << enabled.error();
  // The call succeeds as a whole and the storage failure shows up here.
  ASSERT_TRUE(enabled->PinProblem.has_value());
  auto status = ServerStatus(*admin_);
  ASSERT_TRUE(status.Enabled);
  // The code must belong to the key the server took, as it is what the person is left with.
  EXPECT_EQ(KeyOfCode(enabled->RecoveryCode).Public, status.Keys.at(0).PublicKey);
}

// Being a holder is a matter of the device, not the user: a second device of the same admin holds
// nothing until it adopts the code.
TEST_F(BackupsyncKeysTest, AdoptedCodeMakesAnotherDeviceAHolder) {
  const std::string code = EnableBackups();
  auto second = AddDevice(admin_user_, "admin-laptop");
  auto none = EngineOf(*second).seeds(ctx_, ServerStatus(*second).Keys);
  ASSERT_FALSE(none.has_value());
  EXPECT_TRUE(none.error().SameAs(ErrNotKeyHolder));

  // Typed by a person: lower case, spaces instead of dashes.
  std::string typed = code;
  // Turns each dash into a space and lowers every letter, so the code passes only if decoding
  // ignores both differences.
  for (char& c : typed) c = c == '-' ? ' ' : static_cast<char>(std::tolower(c));
  auto adopted = EngineOf(*second).AdoptRecoveryCode(ctx_, typed);
  ASSERT_TRUE(adopted.has_value()) << adopted.error();
  EXPECT_EQ(SeedVersions(*second), (std::vector<uint32_t>{1}));
  auto wraps = second->api->MyBackupWraps(ctx_, ws_);
  ASSERT_TRUE(wraps.has_value());
  ASSERT_EQ(wraps->size(), 1u);
  // Adopting stores a single wrap, made for the version that was current.
  EXPECT_EQ((*wraps)[0].Version, 1);
}

// A code that cannot be decoded and one that was valid until the rotation fail with different
// errors, and neither leads to a stored wrap.
TEST_F(BackupsyncKeysTest, AdoptRefusesBadAndOutdatedCodes) {
  const std::string code = EnableBackups();
  // Moves the server to version 2, so `code` still decodes but derives the key of version 1.
  auto rotated = EngineOf(*admin_).Rotate(ctx_);
  ASSERT_TRUE(rotated.has_value()) << rotated.error();
  struct Case {
    std::string name;
    std::string code;
    Error want;
  } cases[] = {
      {"malformed", "not a code", backup::ErrRecoveryCode},
      {"the code before the rotation", code, ErrRecoveryCodeNotCurrent},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Cleared for each case, so the count below covers this attempt alone.
    server_->ClearRequests();
    auto adopted = EngineOf(*member_).AdoptRecoveryCode(ctx_, c.code);
    ASSERT_FALSE(adopted.has_value());
    EXPECT_TRUE(adopted.error().SameAs(c.want)) << adopted.error();
    EXPECT_EQ(CountRequests(BackupRoute("PUT", "/wraps/mine")), 0u);
  }
  EXPECT_TRUE(EngineOf(*member_).AdoptRecoveryCode(ctx_, *rotated).has_value());
  // The member has a wrap of version 2 only and gets seed 1 from the box listed with it.
  EXPECT_EQ(SeedVersions(*member_), (std::vector<uint32_t>{1, 2}));
}

// The wrap carries the right user, device and version but is sealed to another device's key.
// seeds() skips it as one that does not open, and with nothing else held it reports that the
// device is no holder.
TEST_F(BackupsyncKeysTest, WrapsForAnotherKeyDoNotMakeAHolder) {
  EnableBackups();
  const Bytes admin_sealing = SealingPublic(*admin_);
  ASSERT_FALSE(SealingPublic(*member_).empty());
  // A wrap for the member's device sealed to the admin's key.
  auto wrap = backup::Seal(admin_sealing, backup::kSeedWrapLabel,
                           backup::WrapAAD(ws_, 1, member_user_, member_->device_id), Bytes(32, 7));
  ASSERT_TRUE(wrap.has_value());
  ASSERT_TRUE(
      member_->api->PutMyBackupWrap(ctx_, ws_, {.Version = 1, .SealedSeed = *wrap}).has_value());
  auto held = EngineOf(*member_).seeds(ctx_, ServerStatus(*member_).Keys);
  ASSERT_FALSE(held.has_value());
  EXPECT_TRUE(held.error().SameAs(ErrNotKeyHolder));
  EXPECT_EQ(held.error().Text(),
            "backupsync: this device does not hold the organisation's backup key");
}

// The admin holds versions 1 and 2 after the rotation, and the approval must pass on both.
TEST_F(BackupsyncKeysTest, ApprovedHolderGetsEveryVersion) {
  EnableBackups();
  ASSERT_TRUE(EngineOf(*admin_).Rotate(ctx_).has_value());
  ApproveFromAdmin(*member_);
  EXPECT_EQ(SeedVersions(*member_), (std::vector<uint32_t>{1, 2}));
  auto wraps = member_->api->MyBackupWraps(ctx_, ws_);
  ASSERT_TRUE(wraps.has_value());
  // SeedVersions would give 1 and 2 even with a wrap of 2 alone, because the box supplies seed 1.
  // Only this count shows that both were wrapped.
  EXPECT_EQ(wraps->size(), 2u) << "a wrap per version, not only the current one";
}

// The listed identity is the right one, so the check gets as far as the signature, which was made
// for the member's own sealing key and not for the one put in its place.
TEST_F(BackupsyncKeysTest, ApprovalRefusesASealingKeyNotSignedByTheListedIdentity) {
  EnableBackups();
  ASSERT_FALSE(SealingPublic(*member_).empty());
  ASSERT_TRUE(member_->api->RequestKeyHolder(ctx_, ws_).has_value());
  auto requests = admin_->api->KeyHolderRequests(ctx_, ws_);
  ASSERT_TRUE(requests.has_value());
  ASSERT_EQ(requests->size(), 1u);
  chatapi::KeyHolderRequest request = requests->front();
  // A sealing key the server swapped in, signed by nobody's identity.
  request.Device.SealingKey = SealingPublic(*admin_);
  server_->ClearRequests();
  auto approved = EngineOf(*admin_).ApproveKeyHolder(ctx_, request);
  ASSERT_FALSE(approved.has_value());
  EXPECT_TRUE(approved.error().SameAs(ErrSealingKeyNotSigned));
  EXPECT_EQ(approved.error().Text(),
            "backupsync: that device's sealing key is not signed by its identity key");
  // The refusal has to come before anything is sent, not as an answer from the server.
  EXPECT_EQ(CountRequests(BackupRoute("POST", "/key-holder-requests/{id}/approve")), 0u);
}

// Changes one input at a time from a valid set, so each case reaches one particular check. Unknown
// devices fail at the lookup, a different identity at the comparison and an empty signature at the
// verification.
TEST_F(BackupsyncKeysTest, VerifiedSealingKeyChecksEveryPart) {
  const Bytes sealing = SealingPublic(*member_);
  // Takes the signature the server received with the member's sealing key. SealingPublic has to
  // run first, or there would be none to read.
  const Bytes signature = server_->With([&](chatserver::State& s) {
    return s.FindDevice(member_user_, member_->device_id)->sealing_signature;
  });
  struct Case {
    std::string name;
    std::string user;
    uint32_t device;
    Bytes identity;
    Bytes signature;
    std::optional<Error> want;  // none: the sealing key comes back
  } cases[] = {
      {"as signed", member_user_, member_->device_id, member_->identity_public, signature, {}},
      {"another identity than the one held", member_user_, member_->device_id,
       admin_->identity_public, signature, ErrIdentityMismatch},
      {"a device never heard from", member_user_, member_->device_id + 1, member_->identity_public,
       signature, ErrUnknownDevice},
      {"another user", admin_user_, member_->device_id, member_->identity_public, signature,
       ErrUnknownDevice},
      {"no signature",
       member_user_,
       member_->device_id,
       member_->identity_public,
       {},
       ErrSealingKeyNotSigned},
  };
  // The check runs on the admin's device, so the identities it holds come from the admin's store.
  // That store is keyed by user and device together, which is why the member's device number under
  // the admin's name is unknown.
  Device d = EngineOf(*admin_);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = d.verifiedSealingKey(ctx_, c.user, c.device, c.identity, sealing, c.signature);
    if (!c.want) {
      ASSERT_TRUE(got.has_value()) << got.error();
      EXPECT_EQ(*got, sealing);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_TRUE(got.error().SameAs(*c.want)) << got.error();
    }
  }
}

// The server offers a device this device has never heard from, signed by an identity key of the
// server's choosing: approval, grants and rotation all refuse to seal anything to it.
class BackupsyncUnknownDeviceTest : public BackupsyncKeysTest {
 protected:
  // A device of the member that the admin's device has never exchanged a message with.
  std::unique_ptr<TestDevice> Stranger() {
    auto stranger = AddDevice(member_user_, "member-stranger");
    // The fixture introduces every device it makes; forget this one on the admin's side.
    EXPECT_TRUE(admin_->db->SQL()
                    .ExecContext(ctx_, "DELETE FROM peer_identities WHERE device_id = ?",
                                 {stranger->device_id})
                    .has_value());
    // Without this the deleted identity could still be served from memory and the device would not
    // be unknown.
    admin_->db->DropCachedKeys();
    return stranger;
  }
};

// Both ways of giving seeds to a device go through the same identity check, so both must stop at
// it and send nothing.
TEST_F(BackupsyncUnknownDeviceTest, ApprovalAndGrantRefuseIt) {
  EnableBackups();
  auto stranger = Stranger();
  // Gives the stranger a properly signed sealing key, leaving the missing identity as the only
  // reason to refuse.
  ASSERT_TRUE(EngineOf(*stranger).EnsureSealingKey(ctx_).has_value());
  ASSERT_TRUE(stranger->api->RequestKeyHolder(ctx_, ws_).has_value());
  auto requests = admin_->api->KeyHolderRequests(ctx_, ws_).value();
  ASSERT_EQ(requests.size(), 1u);
  server_->ClearRequests();

  auto approved = EngineOf(*admin_).ApproveKeyHolder(ctx_, requests[0]);
  ASSERT_FALSE(approved.has_value());
  EXPECT_TRUE(approved.error().SameAs(ErrUnknownDevice)) << approved.error();
  auto granted = EngineOf(*admin_).GrantRestore(ctx_, "", member_user_, requests[0].Device);
  ASSERT_FALSE(granted.has_value());
  EXPECT_TRUE(granted.error().SameAs(ErrUnknownDevice)) << granted.error();
  EXPECT_EQ(CountRequests(BackupRoute("POST", "/key-holder-requests/{id}/approve")), 0u);
  EXPECT_EQ(CountRequests(BackupRoute("POST", "/grants")), 0u);

  // Once the two have talked, the same request goes through.
  Introduce(*admin_, *stranger);
  auto again = EngineOf(*admin_).ApproveKeyHolder(ctx_, requests[0]);
  EXPECT_TRUE(again.has_value()) << again.error();
}

// The admin's store still has the member's real identity while the server lists another. Rotate
// takes the mismatch as a reason to leave that holder out and goes on, instead of failing.
TEST_F(BackupsyncUnknownDeviceTest, RotationLeavesOutAHolderWithAnotherIdentity) {
  EnableBackups();
  ApproveFromAdmin(*member_);
  // The server now lists the member's device under an identity key of its own making.
  const Bytes swapped = sigproto::PrivateKey::Generate().GetPublicKey().Serialize();
  // Changes the server's copy only: the member's own device and the admin's store keep the real
  // key.
  server_->With([&](chatserver::State& s) {
    s.FindDevice(member_user_, member_->device_id)->identity_key = swapped;
  });
  auto code = EngineOf(*admin_).Rotate(ctx_);
  ASSERT_TRUE(code.has_value()) << code.error();
  auto body = json::Parse(server_->Last(BackupRoute("POST", "/keys"))->body).value();
  ASSERT_EQ(body["wraps"].size(), 1u) << "only the rotating device itself";
  EXPECT_EQ(body["wraps"][0]["device_id"].get<uint32_t>(), admin_->device_id);
  // The member loses nothing it had: its earlier wrap still opens, but it gets no part in version
  // 2.
  EXPECT_EQ(SeedVersions(*member_), (std::vector<uint32_t>{1}));
}

// One rotation with three listed holders: the rotating device, one that can be checked and one
// that no longer exists. The first two get a wrap and the third is passed over.
TEST_F(BackupsyncKeysTest, RotationIsVouchedForAndReachesVerifiableHolders) {
  const std::string first_code = EnableBackups();
  auto laptop = AddDevice(member_user_, "member-laptop");
  ApproveFromAdmin(*member_);
  ApproveFromAdmin(*laptop);
  // The laptop is gone from the server's device list: it cannot be verified any more.
  server_->With(
      [&](chatserver::State& s) { s.FindUser(member_user_)->devices.erase(laptop->device_id); });
  // The laptop is still listed as a holder although its device is gone. Rotate has to cope with
  // that gap, and the count makes sure the test really sets it up.
  ASSERT_EQ(admin_->api->KeyHolders(ctx_, ws_).value().size(), 3u);

  auto code = EngineOf(*admin_).Rotate(ctx_);
  ASSERT_TRUE(code.has_value()) << code.error();
  EXPECT_EQ(code->size(), 69u);
  EXPECT_NE(*code, first_code);

  auto sent = server_->Last(BackupRoute("POST", "/keys"));
  ASSERT_TRUE(sent.has_value());
  auto body = json::Parse(sent->body).value();
  ASSERT_EQ(body["wraps"].size(), 2u);
  // Collected in a set, so the test does not depend on the order in which the server lists the
  // holders.
  std::set<std::pair<std::string, uint32_t>> wrapped;
  for (const auto& w : body["wraps"]) {
    wrapped.emplace(w["user_id"].get<std::string>(), w["device_id"].get<uint32_t>());
  }
  EXPECT_EQ(wrapped, (std::set<std::pair<std::string, uint32_t>>{
                         {admin_user_, admin_->device_id}, {member_user_, member_->device_id}}));

  // Every device that checks the chain accepts version 2 and shows its fingerprint.
  for (const TestDevice* d : {admin_.get(), member_.get()}) {
    // This is the engine's own Status, not the plain server call: a KeyProblem here would mean
    // that the device does not accept the statement signed by the old key.
    auto status = EngineOf(*d).Status(ctx_);
    ASSERT_TRUE(status.has_value()) << status.error();
    EXPECT_FALSE(status->KeyProblem.has_value()) << *status->KeyProblem;
    EXPECT_EQ(status->CurrentKeyVersion, 2);
    EXPECT_EQ(status->Fingerprint, backup::Fingerprint(KeyOfCode(*code).Public));
  }
  EXPECT_EQ(SeedVersions(*admin_), (std::vector<uint32_t>{1, 2}));
  EXPECT_EQ(SeedVersions(*member_), (std::vector<uint32_t>{1, 2}));
}

// The rotating device keeps the key it made even when the server does not list it as a holder.
TEST_F(BackupsyncKeysTest, RotatingDeviceAlwaysKeepsTheNewKey) {
  EnableBackups();
  ApproveFromAdmin(*member_);
  // FailNext can also serve a successful answer: here one 200 whose list names the member and not
  // the admin.
  server_->FailNext(BackupRoute("GET", "/key-holders"), 1, 200,
                    Sprintf(R"({"key_holders":[{"user_id":"%s","device_id":%d}]})", member_user_,
                            member_->device_id));
  auto code = EngineOf(*admin_).Rotate(ctx_);
  ASSERT_TRUE(code.has_value()) << code.error();
  auto body = json::Parse(server_->Last(BackupRoute("POST", "/keys"))->body).value();
  // One wrap for the listed member and one the admin adds for itself.
  ASSERT_EQ(body["wraps"].size(), 2u);
  EXPECT_EQ(SeedVersions(*admin_), (std::vector<uint32_t>{1, 2}));
}

// A device with an older seed is still a holder, so seeds() succeeds and returns version 1. The
// lookup of version 2 then finds nothing, and deriving a key from the empty seed is what fails.
TEST_F(BackupsyncKeysTest, RotationWithoutTheCurrentSeedChangesNothing) {
  EnableBackups();
  ApproveFromAdmin(*member_);
  // The admin rotates without the member: the member holds version 1 only.
  server_->FailNext(BackupRoute("GET", "/key-holders"), 1, 200, R"({"key_holders":[]})");
  ASSERT_TRUE(EngineOf(*admin_).Rotate(ctx_).has_value());
  ASSERT_EQ(SeedVersions(*member_), (std::vector<uint32_t>{1}));

  server_->ClearRequests();
  auto rotated = EngineOf(*member_).Rotate(ctx_);
  ASSERT_FALSE(rotated.has_value());
  // The error is the one for a seed of the wrong size, not ErrNotKeyHolder.
  EXPECT_TRUE(rotated.error().SameAs(backup::ErrSeedSize)) << rotated.error();
  EXPECT_EQ(CountRequests(BackupRoute("POST", "/keys")), 0u);
  // The server still has the version the admin made, and no version 3 was started.
  EXPECT_EQ(ServerStatus(*admin_).CurrentKeyVersion, 2);
}

}  // namespace
}  // namespace vostrel::backupsync
