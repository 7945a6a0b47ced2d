// Status with the key chain and pin, and the device's sealing key.
#include <gtest/gtest.h>

#include "base/format.h"
#include "client/backup/statement.h"
#include "client/backupsync/backupsync.h"
#include "client/backupsync/internal.h"
#include "client/backupsync/testing/fixture.h"

namespace vostrel::backupsync {
namespace {

using testing::BackupsyncTest;
using testing::TestDevice;

// Checks Device::Status and Device::EnsureSealingKey against the fixture's test chat server, and
// the helpers signedChain and HexPrefix on plain values. EngineOf builds a Device over a
// TestDevice's own API client and store, so two Device values made from one TestDevice share pins
// and keys, and what one call writes the next one reads. The tests therefore depend on the order
// of their calls, and look at the store and the server's state as well as at the returned values.
// A key chain that fails verification arrives as KeyProblem inside a successful result, whereas a
// refused request, a malformed stored key or an incomplete Device is an error.
class BackupsyncStatusTest : public BackupsyncTest {};

TEST_F(BackupsyncStatusTest, DisabledStatusIsReturnedAsItIs) {
  auto status = EngineOf(*member_).Status(ctx_);
  ASSERT_TRUE(status.has_value()) << status.error();
  EXPECT_FALSE(status->Enabled);
  EXPECT_EQ(status->Fingerprint, "");
  EXPECT_FALSE(status->KeyProblem.has_value());
  // Status returns before it opens the outbox when backups are off, so neither the pin lookup nor
  // the first-use write runs.
  EXPECT_EQ(member_->db->Backups().Pin(ctx_, ws_).value(), "") << "nothing to pin";
}

TEST_F(BackupsyncStatusTest, EnableThenStatusVerifiesTheChainItMade) {
  auto enabled = EngineOf(*admin_).Enable(ctx_, 30, true);
  ASSERT_TRUE(enabled.has_value()) << enabled.error();
  EXPECT_EQ(enabled->RecoveryCode.size(), backup::kRecoveryCodeLength);
  EXPECT_FALSE(enabled->PinProblem.has_value());

  auto status = EngineOf(*admin_).Status(ctx_);
  ASSERT_TRUE(status.has_value()) << status.error();
  EXPECT_TRUE(status->Enabled);
  EXPECT_TRUE(status->IncludeFiles);
  EXPECT_EQ(status->RetentionDays, 30);
  EXPECT_FALSE(status->KeyProblem.has_value()) << *status->KeyProblem;
  EXPECT_EQ(status->Fingerprint, enabled->Fingerprint);
  // The fingerprint is derived a second time from the recovery code alone (code to seed to
  // organisation key), which ties the code handed to the admin to the key that the verified chain
  // ends in.
  EXPECT_EQ(status->Fingerprint, backup::Fingerprint(KeyOfCode(enabled->RecoveryCode).Public));
}

// A device that sees the chain first pins its first statement; a later chain that starts from
// another first key is a key problem, reported in the status and not as an error.
TEST_F(BackupsyncStatusTest, FirstSightPinsAndALaterFirstKeyIsAProblem) {
  EnableBackups();
  Device member = EngineOf(*member_);
  auto first = member.Status(ctx_);
  ASSERT_TRUE(first.has_value()) << first.error();
  ASSERT_FALSE(first->KeyProblem.has_value()) << *first->KeyProblem;
  const auto keys = first->Keys;
  EXPECT_EQ(member_->db->Backups().Pin(ctx_, ws_).value(),
            HexEncode(backup::StatementPin(keys.front().Statement)));

  // The server now lists a chain that somebody else started.
  auto other = AddDevice(admin_user_, "other-admin");
  // Every backup on the server is switched off first, so that the Enable below starts a new chain
  // with its own first key.
  server_->With([](chatserver::State& s) {
    for (auto& [id, b] : s.backups) b.enabled = false;
  });
  ASSERT_TRUE(EngineOf(*other).Enable(ctx_, 30, false).has_value());

  auto second = member.Status(ctx_);
  ASSERT_TRUE(second.has_value()) << second.error();
  ASSERT_TRUE(second->KeyProblem.has_value());
  EXPECT_TRUE(Is(*second->KeyProblem, backup::ErrKeyChain));
  EXPECT_EQ(second->KeyProblem->Text(),
            "backup: the organisation's backup key does not check out: the first key is not the "
            "one this device saw");
  // The fingerprint is filled in after VerifyChain succeeds, so a refused chain leaves it empty
  // and the caller has no key to show.
  EXPECT_EQ(second->Fingerprint, "");
  EXPECT_EQ(member_->db->Backups().Pin(ctx_, ws_).value(),
            HexEncode(backup::StatementPin(keys.front().Statement)))
      << "the pin never changes";
}

TEST_F(BackupsyncStatusTest, DamagedPinTextFailsClosed) {
  EnableBackups();
  // "zz" is pin text that is not empty but decodes to zero bytes. Status decides by the text, so
  // VerifyChain receives an empty pin instead of no pin. Deciding by the decoded bytes would make
  // this look like first use, and the damaged pin would be replaced by whatever chain the server
  // lists.
  ASSERT_TRUE(member_->db->Backups().SetPin(ctx_, ws_, "zz").has_value());
  auto status = EngineOf(*member_).Status(ctx_);
  ASSERT_TRUE(status.has_value()) << status.error();
  ASSERT_TRUE(status->KeyProblem.has_value());
  EXPECT_TRUE(Is(*status->KeyProblem, backup::ErrKeyChain));
  EXPECT_EQ(member_->db->Backups().Pin(ctx_, ws_).value(), "zz");
}

// A store from before each workspace had its own pin holds a single one. The workspace whose
// chain it matches takes it over; until then no other workspace pins on first sight, since a
// chain that does not match may be that workspace's own first key replaced.
TEST_F(BackupsyncStatusTest, SinglePinOfAnOlderStoreGoesToTheWorkspaceItMatches) {
  EnableBackups();
  const std::string beta =
      server_->SeedWorkspace("Beta", "beta", {{admin_user_, 1}, {member_user_, 3}});
  Device beta_admin = EngineOf(*admin_);
  beta_admin.WorkspaceID = beta;
  ASSERT_TRUE(beta_admin.Enable(ctx_, 30, false).has_value());
  auto acme_keys = admin_->api->BackupStatus(ctx_, ws_);
  ASSERT_TRUE(acme_keys.has_value()) << acme_keys.error();
  // The pin comes from the statement with the lowest version, hence the sort through signedChain
  // before taking the front.
  const std::string acme_pin =
      HexEncode(backup::StatementPin(internal::signedChain(acme_keys->Keys).front().Statement));
  // Written with plain SQL because SetPin files a pin under a workspace; this row is the one that
  // UnassignedPin reads.
  ASSERT_TRUE(member_->db->SQL().ExecContext(
      ctx_, "INSERT INTO backup_state (key, value) VALUES ('pin', ?)", {acme_pin}));
  store::BackupOutbox outbox = member_->db->Backups();
  Device acme_member = EngineOf(*member_);
  // Both values use the member's one store and differ in WorkspaceID, as one account in two
  // workspaces does.
  Device beta_member = EngineOf(*member_);
  beta_member.WorkspaceID = beta;

  // Beta has to ask first, while the pin is still unassigned. It has no pin of its own, so its
  // chain is checked against Acme's pin and fails, and Status returns before it reaches AssignPin
  // or SetPin.
  auto beta_first = beta_member.Status(ctx_);
  ASSERT_TRUE(beta_first.has_value()) << beta_first.error();
  ASSERT_TRUE(beta_first->KeyProblem.has_value()) << "not pinned on a guess";
  EXPECT_TRUE(Is(*beta_first->KeyProblem, backup::ErrKeyChain));
  EXPECT_EQ(outbox.Pin(ctx_, beta).value(), "");
  EXPECT_EQ(outbox.UnassignedPin(ctx_).value(), acme_pin);

  // Acme's chain matches, so AssignPin moves the pin: it is now found under the workspace and no
  // longer as unassigned.
  auto acme = acme_member.Status(ctx_);
  ASSERT_TRUE(acme.has_value()) << acme.error();
  EXPECT_FALSE(acme->KeyProblem.has_value()) << *acme->KeyProblem;
  EXPECT_EQ(outbox.Pin(ctx_, ws_).value(), acme_pin);
  EXPECT_EQ(outbox.UnassignedPin(ctx_).value(), "");

  // With the single pin gone, both lookups come back empty for Beta, and the same chain that was
  // refused above is now pinned on first use.
  auto beta_again = beta_member.Status(ctx_);
  ASSERT_TRUE(beta_again.has_value()) << beta_again.error();
  EXPECT_FALSE(beta_again->KeyProblem.has_value()) << *beta_again->KeyProblem;
  EXPECT_EQ(
      outbox.Pin(ctx_, beta).value(),
      HexEncode(backup::StatementPin(internal::signedChain(beta_again->Keys).front().Statement)));
  EXPECT_EQ(outbox.Pin(ctx_, ws_).value(), acme_pin);
}

// A single pin that no chain matches stays where it is and keeps every chain out.
TEST_F(BackupsyncStatusTest, SinglePinOfAnOlderStoreThatMatchesNoChainIsKept) {
  EnableBackups();
  // Sixty-four hex digits decode in full to 32 bytes, so the refusal here comes from a pin that
  // differs and not, as with "zz", from text that cannot be decoded.
  const std::string stale(64, '0');
  ASSERT_TRUE(member_->db->SQL().ExecContext(
      ctx_, "INSERT INTO backup_state (key, value) VALUES ('pin', ?)", {stale}));
  auto status = EngineOf(*member_).Status(ctx_);
  ASSERT_TRUE(status.has_value()) << status.error();
  ASSERT_TRUE(status->KeyProblem.has_value());
  EXPECT_TRUE(Is(*status->KeyProblem, backup::ErrKeyChain));
  EXPECT_EQ(status->Fingerprint, "");
  EXPECT_EQ(member_->db->Backups().Pin(ctx_, ws_).value(), "");
  EXPECT_EQ(member_->db->Backups().UnassignedPin(ctx_).value(), stale);
}

TEST_F(BackupsyncStatusTest, ServerFailureIsReturned) {
  server_->FailNext(BackupRoute("GET", "/"), 1, 503, R"({"error":"down"})");
  auto status = EngineOf(*member_).Status(ctx_);
  ASSERT_FALSE(status.has_value());
  // The API client's error passes through Status with its type intact, so a caller can still read
  // the HTTP status from it.
  const auto* refused = As<chatapi::Error>(status.error());
  ASSERT_NE(refused, nullptr) << status.error();
  EXPECT_EQ(refused->Status, 503);
}

TEST_F(BackupsyncStatusTest, DeviceWithoutItsPartsIsRefused) {
  Device d = EngineOf(*member_);
  d.Curve = nullptr;
  auto status = d.Status(ctx_);
  ASSERT_FALSE(status.has_value());
  EXPECT_TRUE(Is(status.error(), ErrDeviceIncomplete));
  // A fresh Device brings the curve back; otherwise the null Curve would cause the refusal and the
  // missing signer would go untested.
  d = EngineOf(*member_);
  d.SignWithIdentity = nullptr;
  auto key = d.EnsureSealingKey(ctx_);
  ASSERT_FALSE(key.has_value());
  EXPECT_TRUE(Is(key.error(), ErrDeviceIncomplete));
}

class BackupsyncSealingKeyTest : public BackupsyncTest {
 protected:
  // Must equal the route text the server records, since both CountRequests and FailNext are given
  // it.
  static constexpr std::string_view kRoute = "PUT /v1/devices/self/sealing-key";

  Bytes RegisteredKey(const TestDevice& d) {
    // FindDevice's result is dereferenced unchecked, so the device must already be on the server,
    // as those made by AddDevice are.
    return server_->With(
        [&](chatserver::State& s) { return s.FindDevice(d.user_id, d.device_id)->sealing_key; });
  }
  Bytes RegisteredSignature(const TestDevice& d) {
    return server_->With([&](chatserver::State& s) {
      return s.FindDevice(d.user_id, d.device_id)->sealing_signature;
    });
  }
};

TEST_F(BackupsyncSealingKeyTest, MadeOnceStoredAndRegisteredOnce) {
  Device d = EngineOf(*member_);
  auto first = d.EnsureSealingKey(ctx_);
  ASSERT_TRUE(first.has_value()) << first.error();
  auto second = d.EnsureSealingKey(ctx_);
  ASSERT_TRUE(second.has_value()) << second.error();
  EXPECT_EQ(first->Public, second->Public);
  EXPECT_EQ(first->Private, second->Private);
  // The second call finds the stored key and a marker equal to the hex of its public half, so it
  // sends nothing.
  EXPECT_EQ(CountRequests(std::string(kRoute)), 1u);
  EXPECT_EQ(RegisteredKey(*member_), first->Public);
  // Signed by the device's identity key over the sealing-key message.
  EXPECT_TRUE(
      curve_.Verify(member_->identity_public,
                    backup::SealingKeyMessage(member_->user_id, member_->device_id, first->Public),
                    RegisteredSignature(*member_)));
  // Another Device value over the same store finds the same key.
  auto third = EngineOf(*member_).EnsureSealingKey(ctx_);
  ASSERT_TRUE(third.has_value());
  EXPECT_EQ(third->Public, first->Public);
}

// The private key is stored before the server hears of it, and a key whose registration failed
// is registered by the next call: no box is ever sealed to a key that no device holds.
TEST_F(BackupsyncSealingKeyTest, StoredBeforeRegisteredAndRegisteredLaterAfterAFailure) {
  Device d = EngineOf(*member_);
  server_->FailNext(std::string(kRoute), 1, 503, R"({"error":"busy"})");
  auto failed = d.EnsureSealingKey(ctx_);
  ASSERT_FALSE(failed.has_value());
  ASSERT_NE(As<chatapi::Error>(failed.error()), nullptr) << failed.error();
  auto stored = member_->db->Backups().SealingKey(ctx_);
  ASSERT_TRUE(stored.has_value()) << stored.error();
  ASSERT_TRUE(stored->has_value()) << "stored although the registration failed";
  EXPECT_TRUE(RegisteredKey(*member_).empty());

  // The failed PUT returned before RegisterSealingKey set its marker. This call loads the stored
  // key, sees that the marker does not match and registers that same pair.
  auto again = d.EnsureSealingKey(ctx_);
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_EQ(again->Private, **stored) << "the same key, not a new one";
  EXPECT_EQ(RegisteredKey(*member_), again->Public);
  // The refused request counts too: one failed and one successful.
  EXPECT_EQ(CountRequests(std::string(kRoute)), 2u);

  ASSERT_TRUE(d.EnsureSealingKey(ctx_).has_value());
  EXPECT_EQ(CountRequests(std::string(kRoute)), 2u) << "registered once it succeeded";
}

TEST_F(BackupsyncSealingKeyTest, MalformedStoredKeyIsAnError) {
  // Five bytes cannot be a private key. The error is returned instead of a new key being made over
  // the stored one, and it comes before any registration, hence the zero requests below.
  ASSERT_TRUE(member_->db->Backups().SetSealingKey(ctx_, ToBytes("short")).has_value());
  auto key = EngineOf(*member_).EnsureSealingKey(ctx_);
  ASSERT_FALSE(key.has_value());
  EXPECT_TRUE(Is(key.error(), backup::ErrX25519PrivateKeySize)) << key.error();
  EXPECT_EQ(CountRequests(std::string(kRoute)), 0u);
}

TEST(BackupsyncChainTest, SignedChainSortsByVersion) {
  // Each field gets its own letter before the tag, so a value copied into the wrong field of
  // SignedStatement shows up in the comparison.
  auto key = [](int32_t version, std::string tag) {
    chatapi::BackupKey k;
    k.Version = version;
    k.PublicKey = ToBytes("k" + tag);
    k.Statement = ToBytes("s" + tag);
    k.CreatorSignature = ToBytes("c" + tag);
    k.OrgSignature = ToBytes("o" + tag);
    k.PreviousSeedSealed = ToBytes("p" + tag);
    return k;
  };
  std::vector<chatapi::BackupKey> keys = {key(3, "3"), key(1, "1"), key(2, "2")};
  auto chain = internal::signedChain(keys);
  ASSERT_EQ(chain.size(), 3u);
  EXPECT_EQ(chain[0], (backup::SignedStatement{.Version = 1,
                                               .PublicKey = ToBytes("k1"),
                                               .Statement = ToBytes("s1"),
                                               .CreatorSignature = ToBytes("c1"),
                                               .OrgSignature = ToBytes("o1"),
                                               .PreviousSeedSealed = ToBytes("p1")}));
  EXPECT_EQ(chain[1].Version, 2u);
  EXPECT_EQ(chain[1].PreviousSeedSealed, ToBytes("p2"));
  EXPECT_EQ(chain[2].Version, 3u);
}

TEST(BackupsyncChainTest, HexPrefixKeepsWhatDecoded) {
  struct Case {
    std::string text;
    Bytes want;
  } cases[] = {
      {"", {}}, {"0aFf", {0x0a, 0xff}}, {"0aF", {0x0a}}, {"0azz01", {0x0a}}, {"zz", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(internal::HexPrefix(c.text), c.want);
  }
}

}  // namespace
}  // namespace vostrel::backupsync
