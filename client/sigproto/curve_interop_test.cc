// Interop with the reference peer (@signalapp/libsignal-client under Node, driven through
// tests/interop/curve_keys.js): signatures both ways, serialized public keys, public-key
// derivation and X25519 agreement. A missing node or node_modules fails these tests.

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "base/encoding.h"
#include "base/random.h"
#include "client/sigproto/curve.h"
#include "client/sigproto/testing/edwards.h"
#include "client/sigproto/testing/node_peer.h"

namespace vostrel::sigproto {
namespace {

constexpr std::string_view kScript = "tests/interop/curve_keys.js";

std::string H(std::span<const uint8_t> b) { return b.empty() ? "-" : HexEncode(b); }

Bytes FromH(std::string_view s) { return s == "-" ? Bytes{} : HexDecode(s).value(); }

std::vector<std::string> Fields(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> out;
  for (std::string f; in >> f;) out.push_back(f);
  return out;
}

// Each test collects all its requests first and sends them in one script run, then matches answers
// to requests by index. Order is therefore part of the protocol between test and script.
class CurveInteropTest : public ::testing::Test {
 protected:
  // Sends the requests to the reference peer and returns one answer line per request.
  std::vector<std::string> Ask(const std::vector<std::string>& requests) {
    std::string input;
    for (const auto& r : requests) input += r + "\n";
    auto out = testing::RunNodeScript(kScript, input);
    if (!out.has_value()) {
      // Returns no lines at all here, so callers must assert the answer count before they index.
      ADD_FAILURE() << out.error();
      return {};
    }
    std::vector<std::string> lines;
    std::istringstream in(*out);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    // EXPECT and not ASSERT, because gtest's ASSERT macros return void and this function returns a
    // value. The resize below then pads missing answers with empty strings, so indexing stays in
    // range and the comparisons fail one by one.
    EXPECT_EQ(lines.size(), requests.size()) << *out;
    lines.resize(requests.size());
    return lines;
  }

  // A fixed seed makes our keys, messages and nonces the same in every run. The keys the peer
  // makes are outside its control.
  std::unique_ptr<SecureRandom> rnd_ = NewDeterministicRandom(86016);
};

TEST_F(CurveInteropTest, ReferencePeerIsInstalled) {
  auto ok = testing::CheckNodePeer();
  EXPECT_TRUE(ok.has_value()) << ok.error();
}

// Each signature is judged by both verifiers; the expected verdicts differ only where we are
// deliberately stricter than libsignal (a public key with u >= p).
TEST_F(CurveInteropTest, SignatureVerdictsMatchLibsignal) {
  struct Case {
    std::string name;
    Bytes key;  // serialized public key
    Bytes msg;
    Bytes sig;
    // The expected verdicts: ours from VerifySignature, theirs from the script's answer.
    bool ours;
    bool theirs;
  };
  std::vector<Case> cases;
  // Length 0 also exercises the "-" form on the request line.
  for (size_t len : {0, 1, 32, 33, 64, 200, 1569}) {
    const KeyPair pair = KeyPair::Generate(*rnd_);
    const Bytes msg = rnd_->Bytes(len);
    const Bytes sig = pair.private_key.Sign(msg, *rnd_);
    const Bytes key = pair.public_key.Serialize();
    const std::string n = "message of " + std::to_string(len) + " bytes";
    cases.push_back({n, key, msg, sig, true, true});
    Bytes bad = sig;
    // Moves the changed byte around with the length: 32 hits byte 32, the first of s, while 200
    // hits byte 8, inside the first half.
    bad[len % 64] ^= 0x10;
    cases.push_back({n + ", tampered signature", key, msg, bad, false, false});
    Bytes flipped = sig;
    // The top bit of the last byte carries the sign of the Edwards public key, which u alone
    // cannot tell. Flipping it makes the verifier use the negated point.
    flipped[63] ^= 0x80;
    cases.push_back({n + ", sign bit flipped", key, msg, flipped, false, false});
    Bytes other_msg = msg;
    other_msg.push_back(1);
    cases.push_back({n + ", other message", key, other_msg, sig, false, false});
    cases.push_back({n + ", other key", KeyPair::Generate(*rnd_).public_key.Serialize(), msg, sig,
                     false, false});
    Bytes high_s = sig;
    // Byte 63 is the top byte of s, so 0x40 sets bit 254 and puts s over the limit that both sides
    // check.
    high_s[63] |= 0x40;
    cases.push_back({n + ", s above 2^253", key, msg, high_s, false, false});
    Bytes high_u = key;
    // Index 32 is the last byte of u, because byte 0 of the serialized key is the type.
    high_u[32] |= 0x80;
    // libsignal masks bit 255 of u; we refuse u >= p.
    cases.push_back({n + ", u with bit 255 set", high_u, msg, sig, false, true});
  }
  {
    // s + q (an unreduced s below 2^253) is accepted by both.
    const KeyPair pair = KeyPair::Generate(*rnd_);
    const Bytes msg = ToBytes("unreduced s");
    Bytes sig = pair.private_key.Sign(msg, *rnd_);
    // q is the order of the base point, little-endian. Adding it to s leaves s*B unchanged, so the
    // verification equation still holds.
    const Bytes q =
        HexDecode("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010").value();
    // The sign bit shares its byte with s, so it is taken out before the addition and put back
    // afterwards; left in, it would be added as part of the number.
    const uint8_t sign = sig[63] & 0x80;
    sig[63] &= 0x7f;
    unsigned carry = 0;
    for (size_t i = 0; i < 32; ++i) {
      // Adds from the lowest byte up. For example 0xf0 + 0xed = 0x1dd stores 0xdd and carries 1.
      // No carry is left at the end, since s + q stays well below 2^256.
      const unsigned v = sig[32 + i] + q[i] + carry;
      sig[32 + i] = static_cast<uint8_t>(v);
      carry = v >> 8;
    }
    sig[63] |= sign;
    cases.push_back({"s + q", pair.public_key.Serialize(), msg, sig, true, true});
  }
  {
    // Keys with a small-order component, and signatures crafted to satisfy the verification
    // equation for them.
    const testing::EdPoint t8 = testing::Order8Point();
    struct Kind {
      std::string name;
      testing::EdPoint torsion;
      bool zero_scalar, force_sign_bit;
    };
    // Four times a point of order 8 has order 2. With zero_scalar the key has no prime-order part,
    // and the point of order 2 then maps to u = 0, the value its two cases are named after.
    const std::vector<Kind> kinds = {
        {"order 8 component", t8, false, false},
        {"order 2 component", testing::EdMulSmall(t8, 4), false, false},
        {"pure order 8 key", t8, true, false},
        {"u = 0 key", testing::EdMulSmall(t8, 4), true, false},
        {"u = 0 key, sign bit set", testing::EdMulSmall(t8, 4), true, true},
    };
    const Bytes msg = ToBytes("small order component");
    for (const auto& k : kinds) {
      for (int i = 0; i < 3; ++i) {
        auto crafted =
            testing::CraftTorsionSignature(k.torsion, msg, *rnd_, k.zero_scalar, k.force_sign_bit);
        const Bytes key = PublicKey::FromU(crafted.u).Serialize();
        cases.push_back({k.name, key, msg, crafted.signature, true, true});
        Bytes bad = crafted.signature;
        // Byte 40 lies in s, so the crafted equation no longer holds.
        bad[40] ^= 1;
        cases.push_back({k.name + ", tampered", key, msg, bad, false, false});
      }
    }
  }

  std::vector<std::string> requests;
  for (const auto& c : cases)
    requests.push_back("verify " + H(c.key) + " " + H(c.msg) + " " + H(c.sig));
  const auto answers = Ask(requests);
  ASSERT_EQ(answers.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    EXPECT_EQ(answers[i], c.theirs ? "true" : "false");
    // Deserialize must succeed even for the key with bit 255 set: a non-canonical u is refused
    // only by VerifySignature.
    auto key = PublicKey::Deserialize(c.key);
    ASSERT_TRUE(key.has_value()) << key.error();
    EXPECT_EQ(key->VerifySignature(c.msg, c.sig), c.ours);
  }
}

TEST_F(CurveInteropTest, WeVerifyLibsignalSignaturesAndKeysRoundTrip) {
  std::vector<Bytes> messages = {{}, ToBytes("x"), rnd_->Bytes(33), rnd_->Bytes(1569)};
  // Adds lengths from 3 to 190 in steps of 17, so the messages end at varied offsets within a hash
  // block.
  for (int i = 0; i < 12; ++i) messages.push_back(rnd_->Bytes(static_cast<size_t>(17 * i + 3)));
  std::vector<std::string> requests;
  for (const auto& m : messages) requests.push_back("sign " + H(m));
  const auto answers = Ask(requests);
  ASSERT_EQ(answers.size(), messages.size());
  int sign_bits[2] = {0, 0};
  for (size_t i = 0; i < messages.size(); ++i) {
    SCOPED_TRACE(i);
    const auto f = Fields(answers[i]);
    // The peer answers with its serialized public key and then the signature.
    ASSERT_EQ(f.size(), 2u) << answers[i];
    const Bytes key_bytes = FromH(f[0]);
    const Bytes sig = FromH(f[1]);
    auto key = PublicKey::Deserialize(key_bytes);
    ASSERT_TRUE(key.has_value()) << key.error();
    EXPECT_EQ(key->Serialize(), key_bytes);
    ASSERT_EQ(sig.size(), 64u);
    sign_bits[sig[63] >> 7]++;
    EXPECT_TRUE(key->VerifySignature(messages[i], sig));
    Bytes bad = sig;
    bad[i % 64] ^= 0x01;
    EXPECT_FALSE(key->VerifySignature(messages[i], bad));
    Bytes other = messages[i];
    // An appended zero byte must break the signature just as any other change does, so the message
    // length counts.
    other.push_back(0);
    EXPECT_FALSE(key->VerifySignature(other, sig));
  }
  EXPECT_GT(sign_bits[0] + sign_bits[1], 0);
}

TEST_F(CurveInteropTest, PublicKeyDerivationAndSerializationMatch) {
  std::vector<Bytes> privates;
  for (int i = 0; i < 6; ++i) {
    const Secret k = PrivateKey::Generate(*rnd_).Serialize();
    privates.emplace_back(k.view().begin(), k.view().end());
  }
  // Deserialize keeps these bytes as given, so the public keys agree only if both sides clamp in
  // the same way when they use them.
  for (int i = 0; i < 4; ++i) privates.push_back(rnd_->Bytes(32));  // unclamped bytes
  // Clamping changes both ends of this one: the first byte acts as 0xf8 and the last as 0x7f.
  privates.push_back(Bytes(32, 0xff));
  std::vector<std::string> requests;
  for (const auto& p : privates) requests.push_back("pubkey " + H(p));
  std::vector<Bytes> publics;
  // All pubkey requests go first and the roundtrip requests follow, so key i has answers i and
  // privates.size() + i. With 11 keys, key 0 is answered at 0 and 11. The second answer shows that
  // the peer can parse and rewrite our serialization.
  for (const auto& p : privates) {
    publics.push_back(PrivateKey::Deserialize(p)->GetPublicKey().Serialize());
    requests.push_back("roundtrip " + H(publics.back()));
  }
  const auto answers = Ask(requests);
  ASSERT_EQ(answers.size(), 2 * privates.size());
  for (size_t i = 0; i < privates.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(answers[i], H(publics[i]));
    EXPECT_EQ(answers[privates.size() + i], H(publics[i]));
  }
}

TEST_F(CurveInteropTest, PublicKeyDeserializationVerdicts) {
  struct Case {
    std::string name;
    Bytes data;
    bool ours;
    bool theirs;
  };
  Bytes good = KeyPair::Generate(*rnd_).public_key.Serialize();
  Bytes type6 = good;
  type6[0] = 0x06;
  Bytes longer = good;
  longer.push_back(0);
  // The type byte and then p = 2^255 - 19 in little-endian, the smallest u that is not canonical.
  const Bytes p_key =
      HexDecode("05edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f").value();
  const std::vector<Case> cases = {
      {"valid", good, true, true},
      {"u = p (accepted by both; refused where used)", p_key, true, true},
      {"type 6", type6, false, false},
      {"one byte short", Bytes(good.begin(), good.end() - 1), false, false},
      // libsignal ignores bytes after the key; we take exactly 33 bytes.
      {"one byte long", longer, false, true},
  };
  std::vector<std::string> requests;
  for (const auto& c : cases) requests.push_back("roundtrip " + H(c.data));
  const auto answers = Ask(requests);
  ASSERT_EQ(answers.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    // rfind with position 0 matches only at the start of the line, so this is true when the answer
    // does not begin with "error".
    EXPECT_EQ(answers[i].rfind("error", 0) != 0, c.theirs) << answers[i];
    auto key = PublicKey::Deserialize(c.data);
    EXPECT_EQ(key.has_value(), c.ours);
    // Bytes are compared only where both sides accept the input; the one-byte-long key has no
    // parsed form on our side.
    if (key.has_value() && c.theirs) {
      EXPECT_EQ(answers[i], H(key->Serialize()));
    }
  }
}

TEST_F(CurveInteropTest, X25519AgreementMatches) {
  std::vector<KeyPair> ours;
  std::vector<std::string> requests;
  for (int i = 0; i < 10; ++i) {
    // The whole pair is kept, because the private half is needed once the peer's answer arrives.
    ours.push_back(KeyPair::Generate(*rnd_));
    requests.push_back("agree " + H(ours.back().public_key.Serialize()));
  }
  const auto answers = Ask(requests);
  ASSERT_EQ(answers.size(), ours.size());
  for (size_t i = 0; i < ours.size(); ++i) {
    SCOPED_TRACE(i);
    const auto f = Fields(answers[i]);
    ASSERT_EQ(f.size(), 2u) << answers[i];
    // The first field is the peer's public key and the second its shared secret. Each side
    // combines its own private key with the other's public key, so equal results check both
    // computations.
    auto theirs = PublicKey::Deserialize(FromH(f[0]));
    ASSERT_TRUE(theirs.has_value());
    auto shared = ours[i].private_key.Agree(*theirs);
    ASSERT_TRUE(shared.has_value()) << shared.error();
    EXPECT_EQ(H(shared->view()), f[1]);
  }
}

}  // namespace
}  // namespace vostrel::sigproto
