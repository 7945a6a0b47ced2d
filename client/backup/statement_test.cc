/*
 * Exercises the signing and checking of organisation key statements and the sealing-key message
 * byte layout. A fixture holds three organisation keys and two device identities, and its helpers
 * stack up: a plain statement, that statement signed as a chain entry, then a chain of entries.
 * Signing goes through real Curve25519 keys, so a refused chain fails on actual signature checks.
 * The refusal tests start from a good chain and alter one entry or the pin, then compare the
 * complete error text. That text also fixes which check is reported first when several would fail.
 */
#include "client/backup/statement.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "base/encoding.h"
#include "client/backup/labels.h"
#include "client/backup/testing/sigproto_curve.h"
#include "client/sigproto/curve.h"

namespace vostrel::backup {
namespace {

using backuppb::KeyStatement;

// Makes a recognisable run of bytes. The cast wraps past 255, so Range(0xfe, 4) gives fe, ff, 00,
// 01.
Bytes Range(uint8_t first, size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(first + i);
  return b;
}
// Takes a string_view, so a literal ends at its first zero byte. Zero separators therefore have to
// be pushed separately by the tests.
Bytes Str(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Spelled out here instead of read from ErrKeyChain, so that a change to the wording makes the
// tests fail.
constexpr std::string_view kBase = "backup: the organisation's backup key does not check out";

class BackupStatementTest : public ::testing::Test {
 protected:
  // Seeds the keys with fixed, overlapping runs: version 1 from bytes 1 to 32, version 2 from 2 to
  // 33, version 3 from 3 to 34. The organisation keys are the same in each run, while the
  // identities are generated afresh.
  void SetUp() override {
    for (uint32_t v = 1; v <= 3; ++v) org_[v] = OrgKey(Range(static_cast<uint8_t>(v), 32)).value();
  }

  // The returned signer holds a reference to the identity, so the pair must outlive it. The
  // fixture's members do; a temporary pair would not.
  static CreatorSigner SignerOf(const sigproto::KeyPair& identity) {
    return [&identity](std::span<const uint8_t> message) -> Result<Bytes> {
      return identity.private_key.Sign(message);
    };
  }

  // Depends only on its arguments and the fixture's keys, so a second call within a test gives an
  // equal statement. The tests rely on this to rebuild the expected value instead of keeping it.
  // The version is added to the creation time, so version 2 carries 1700000000002.
  KeyStatement Statement(uint32_t version, std::string workspace = "ws") const {
    return KeyStatement{.workspace_id = std::move(workspace),
                        .version = version,
                        .public_key = org_.at(version).Public,
                        .created_at_ms = 1700000000000 + version,
                        .created_by_user_id = "user",
                        .created_by_device_id = 3,
                        .created_by_identity_key = identity_.public_key.Serialize()};
  }

  // Version v signed by its creator and vouched for by version v - 1 (by itself for v = 1).
  SignedStatement Signed(uint32_t version) const {
    auto s = NewStatement(curve_, SignerOf(identity_), Statement(version),
                          org_.at(version == 1 ? 1 : version - 1));
    // ASSERT_TRUE can't be used in a function that returns a value, so this records the failure
    // with its error before value() is called.
    EXPECT_TRUE(s.has_value()) << s.error();
    return std::move(s).value();
  }

  std::vector<SignedStatement> Chain(uint32_t n) const {
    std::vector<SignedStatement> chain;
    for (uint32_t v = 1; v <= n; ++v) chain.push_back(Signed(v));
    return chain;
  }

  testing::SigprotoCurve curve_;
  sigproto::KeyPair identity_ = sigproto::KeyPair::Generate();
  sigproto::KeyPair stranger_ = sigproto::KeyPair::Generate();
  // Holds versions 1 to 3 only. The const helpers use at(), which throws for another version,
  // whereas org_[4] in a test body would quietly insert an empty key pair.
  std::map<uint32_t, KeyPair> org_;
};

TEST_F(BackupStatementTest, OrganisationKeysSignThroughTheSignalCurve) {
  // The same key pair agrees keys here and signs through the Signal engine's key format.
  auto priv = sigproto::PrivateKey::Deserialize(org_[1].Private.view()).value();
  EXPECT_EQ(priv.GetPublicKey().Serialize(), org_[1].Public);
  const Bytes message = Str("message");
  const Bytes sig = curve_.Sign(org_[1].Private.view(), message).value();
  EXPECT_TRUE(curve_.Verify(org_[1].Public, message, sig));
  EXPECT_FALSE(curve_.Verify(org_[2].Public, message, sig));
}

TEST_F(BackupStatementTest, NewStatementSignsTheEncodedStatement) {
  const SignedStatement s = Signed(2);
  EXPECT_EQ(s.Version, 2u);
  EXPECT_EQ(s.PublicKey, org_[2].Public);
  // Encodes an equal statement a second time, which matches only because the encoding is
  // deterministic.
  EXPECT_EQ(s.Statement, backuppb::Encode(Statement(2)).value());
  EXPECT_TRUE(s.PreviousSeedSealed.empty());
  Bytes message = Str(kStatementLabel);
  message.push_back(0);
  message.insert(message.end(), s.Statement.begin(), s.Statement.end());
  EXPECT_EQ(StatementMessage(s.Statement), message);
  EXPECT_TRUE(curve_.Verify(identity_.public_key.Serialize(), message, s.CreatorSignature));
  // The signature on version 2 verifies under key 1, the version before it, and not under the key
  // that the statement announces.
  EXPECT_TRUE(curve_.Verify(org_[1].Public, message, s.OrgSignature));
  // Not the bare statement bytes.
  EXPECT_FALSE(curve_.Verify(org_[1].Public, s.Statement, s.OrgSignature));
}

TEST_F(BackupStatementTest, NewStatementReturnsSigningErrorsUnchanged) {
  const Error signer_failed = Error::Sentinel("identity unavailable");
  auto failing_signer = [&](std::span<const uint8_t>) -> Result<Bytes> { return signer_failed; };
  auto s = NewStatement(curve_, failing_signer, Statement(1), org_[1]);
  ASSERT_FALSE(s.has_value());
  EXPECT_TRUE(Is(s.error(), signer_failed));
  // Comparing the whole text shows that no prefix was added, which Is() alone would not reveal.
  EXPECT_EQ(s.error().Text(), "identity unavailable");

  class FailingCurve : public testing::SigprotoCurve {
   public:
    explicit FailingCurve(const Error& e) : e_(e) {}
    Result<Bytes> Sign(std::span<const uint8_t>, std::span<const uint8_t>) const override {
      return e_;
    }
    Error e_;
  };
  const Error curve_failed = Error::Sentinel("curve refused");
  // The creator signer works here, so the error can come only from the organisation signature.
  s = NewStatement(FailingCurve(curve_failed), SignerOf(identity_), Statement(1), org_[1]);
  ASSERT_FALSE(s.has_value());
  EXPECT_TRUE(Is(s.error(), curve_failed));

  KeyStatement bad = Statement(1);
  // The byte 0xff never occurs in valid UTF-8, so the encoder refuses this id before there is a
  // message to sign.
  bad.workspace_id = "\xff";
  s = NewStatement(curve_, SignerOf(identity_), bad, org_[1]);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().Text().rfind("backuppb: encode", 0), 0u) << s.error();
}

TEST_F(BackupStatementTest, VerifiesChainsAndReturnsTheCurrentKey) {
  for (uint32_t n = 1; n <= 3; ++n) {
    SCOPED_TRACE(n);
    auto chain = Chain(n);
    // The sealed previous seed plays no part in verification.
    for (auto& entry : chain) entry.PreviousSeedSealed = Str("anything");
    const Bytes pin = StatementPin(chain[0].Statement);
    // Each length is checked both with and without a pin, since a device has none the first time
    // it sees a chain.
    for (bool pinned : {false, true}) {
      auto current =
          VerifyChain(curve_, "ws", chain,
                      pinned ? std::optional<std::span<const uint8_t>>(pin) : std::nullopt);
      ASSERT_TRUE(current.has_value()) << current.error();
      EXPECT_EQ(*current, Statement(n));
    }
  }
}

TEST_F(BackupStatementTest, RefusesAChainWhenAnyLinkIsWrong) {
  const auto good = Chain(3);
  const Bytes pin = StatementPin(good[0].Statement);
  // Chooses the two signing keys independently of what the statement says. For example,
  // sign_with(org_[2], identity_, Statement(1)) still announces key 1 but carries a signature by
  // key 2.
  auto sign_with = [&](const KeyPair& org, const sigproto::KeyPair& creator,
                       KeyStatement statement) {
    return NewStatement(curve_, SignerOf(creator), statement, org).value();
  };
  auto wrong_pin = pin;
  wrong_pin[0] ^= 1;
  auto other_workspace = Statement(2);
  other_workspace.workspace_id = "other";
  auto version_zero = Statement(1);
  version_zero.version = 0;
  // Names the stranger as creator but will be signed by identity_. This is the mirror of the case
  // where the stranger signs a statement naming identity_.
  auto named_stranger = Statement(2);
  named_stranger.created_by_identity_key = stranger_.public_key.Serialize();

  struct Case {
    std::string name;
    std::vector<SignedStatement> chain;
    std::optional<Bytes> pin;
    // "statement N" counts positions in the chain: versions 1 and 3 together give "statement 2",
    // although that entry is version 3.
    std::string suffix;  // after the base text; empty for the bare base error
  };
  std::vector<Case> cases = {
      {"empty chain", {}, std::nullopt, ""},
      {"statement that does not decode",
       {good[0],
        [&] {
          auto e = good[1];
          e.Statement = Str("\xff\xff");
          return e;
        }()},
       std::nullopt,
       ""},
      {"versions 1 and 3", {good[0], good[2]}, std::nullopt, ": statement 2 names the wrong key"},
      {"version 1 twice", {good[0], good[0]}, std::nullopt, ": statement 2 names the wrong key"},
      {"chain starting at version 2",
       {good[1], good[2]},
       std::nullopt,
       ": statement 1 names the wrong key"},
      {"first statement of version 0",
       {sign_with(org_[1], identity_, version_zero)},
       std::nullopt,
       ": statement 1 names the wrong key"},
      {"entry version differs from its statement",
       {good[0],
        [&] {
          auto e = good[1];
          // Version lies outside the signed bytes, so both signatures still hold and only the
          // comparison with the statement can catch this.
          e.Version = 5;
          return e;
        }()},
       std::nullopt,
       ": statement 2 names the wrong key"},
      {"entry key differs from its statement",
       {good[0], good[1],
        [&] {
          auto e = good[2];
          e.PublicKey = org_[1].Public;
          return e;
        }()},
       std::nullopt,
       ": statement 3 names the wrong key"},
      {"statement for another workspace",
       {good[0], sign_with(org_[1], identity_, other_workspace)},
       std::nullopt,
       ": statement 2 names the wrong key"},
      {"wrong key reported before bad signatures",
       {good[0], sign_with(org_[2], stranger_, other_workspace)},
       std::nullopt,
       ": statement 2 names the wrong key"},
      {"creator signature by another identity",
       {good[0], sign_with(org_[1], stranger_, Statement(2))},
       std::nullopt,
       ": version 2 is not signed by its creator"},
      {"creator signature missing",
       {good[0],
        [&] {
          auto e = good[1];
          e.CreatorSignature.clear();
          return e;
        }()},
       std::nullopt,
       ": version 2 is not signed by its creator"},
      {"statement names another creator than the signer",
       {good[0], sign_with(org_[1], identity_, named_stranger)},
       std::nullopt,
       ": version 2 is not signed by its creator"},
      {"version 2 vouched for by itself",
       {good[0], sign_with(org_[2], identity_, Statement(2))},
       std::nullopt,
       ": version 2 is not vouched for"},
      {"version 3 vouched for by version 1",
       {good[0], good[1], sign_with(org_[1], identity_, Statement(3))},
       std::nullopt,
       ": version 3 is not vouched for"},
      {"version 1 vouched for by another key",
       {sign_with(org_[2], identity_, Statement(1))},
       std::nullopt,
       ": version 1 is not vouched for"},
      {"organisation signatures swapped",
       {good[0],
        [&] {
          auto e = good[1];
          // Version 3's signature was made by key 2 over another statement, so it fails for
          // version 2, which needs key 1.
          e.OrgSignature = good[2].OrgSignature;
          return e;
        }(),
        good[2]},
       std::nullopt,
       ": version 2 is not vouched for"},
      {"other pin", good, wrong_pin, ": the first key is not the one this device saw"},
      {"pin of the second statement", good, StatementPin(good[1].Statement),
       ": the first key is not the one this device saw"},
      {"31-byte pin", good, Bytes(pin.begin(), pin.end() - 1),
       ": the first key is not the one this device saw"},
      {"33-byte pin", good,
       [&] {
         // The first 32 bytes equal the right pin, so a comparison that ignored the length would
         // accept it.
         Bytes p = pin;
         p.push_back(0);
         return p;
       }(),
       ": the first key is not the one this device saw"},
      {"empty pin", good, Bytes{}, ": the first key is not the one this device saw"},
      {"bad signature reported before the pin",
       {sign_with(org_[1], stranger_, Statement(1))},
       wrong_pin,
       ": version 1 is not signed by its creator"},
      {"break in the last link",
       {good[0], good[1], sign_with(org_[3], identity_, Statement(3))},
       pin,
       ": version 3 is not vouched for"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<std::span<const uint8_t>> p;
    // Tests whether a pin is present, not whether it has bytes. The empty pin thus reaches
    // VerifyChain as a pin of length zero and must be refused, not treated as no pin.
    if (c.pin) p = std::span<const uint8_t>(*c.pin);
    auto current = VerifyChain(curve_, "ws", c.chain, p);
    ASSERT_FALSE(current.has_value());
    EXPECT_TRUE(Is(current.error(), ErrKeyChain));
    EXPECT_EQ(current.error().Text(), std::string(kBase) + c.suffix);
  }
}

TEST_F(BackupStatementTest, VerifiesTheStatementBytesAsReceived) {
  // A statement from a newer writer, with a field this build does not know (field 15, varint).
  Bytes statement = backuppb::Encode(Statement(1)).value();
  // The tag is 15 * 8 + 0 = 120 = 0x78, and the next byte is the value 1.
  statement.push_back(0x78);
  statement.push_back(0x01);
  const Bytes message = StatementMessage(statement);
  SignedStatement entry{.Version = 1,
                        .PublicKey = org_[1].Public,
                        .Statement = statement,
                        .CreatorSignature = identity_.private_key.Sign(message),
                        .OrgSignature = curve_.Sign(org_[1].Private.view(), message).value(),
                        .PreviousSeedSealed = {}};
  const Bytes pin = StatementPin(statement);
  auto current = VerifyChain(curve_, "ws", std::vector{entry}, std::span<const uint8_t>(pin));
  ASSERT_TRUE(current.has_value()) << current.error();
  // The unknown field does not show in the decoded statement, so encoding it again loses two
  // signed bytes. Signatures and pin must therefore be checked over the received bytes.
  EXPECT_EQ(*current, Statement(1));
  // The pin of the re-encoded statement is another pin.
  const Bytes reencoded_pin = StatementPin(backuppb::Encode(*current).value());
  EXPECT_FALSE(
      VerifyChain(curve_, "ws", std::vector{entry}, std::span<const uint8_t>(reencoded_pin)));
}

TEST(BackupSealingKeyMessageTest, JoinsLabelUserDeviceAndKey) {
  const Bytes key = Range(0x05, 33);
  const struct {
    std::string name;
    std::string user;
    uint32_t device;
    std::string digits;
  } cases[] = {
      {"device 12", "u", 12, "12"},
      {"device 0", "u", 0, "0"},
      {"largest device", "user-id", 4294967295u, "4294967295"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes want = Str(kSealingKeyLabel);
    want.push_back(0);
    want.insert(want.end(), c.user.begin(), c.user.end());
    want.push_back(0);
    want.insert(want.end(), c.digits.begin(), c.digits.end());
    want.push_back(0);
    want.insert(want.end(), key.begin(), key.end());
    EXPECT_EQ(SealingKeyMessage(c.user, c.device, key), want);
  }
  // The loop builds its expectation from the label constant itself, so this fixed total of 64
  // bytes is what notices a label that is no longer 25 bytes long.
  EXPECT_EQ(SealingKeyMessage("u", 12, key).size(), 25u + 1 + 1 + 1 + 2 + 1 + 33);
}

}  // namespace
}  // namespace vostrel::backup
