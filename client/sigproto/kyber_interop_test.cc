// Kyber-1024 against the reference peer, libsignal under Node (tests/interop/kyber_keys.js):
// key formats both ways, and shared secrets both ways through PQXDH pre-key messages.

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "base/encoding.h"
#include "client/sigproto/kem.h"
#include "client/sigproto/testing/node_peer.h"

namespace vostrel::sigproto::kem {
namespace {

constexpr const char* kScript = "tests/interop/kyber_keys.js";

// Sends the whole batch to one script run, a request per line, and splits the output into one list
// of words per line, so answers[i] belongs to requests[i]. A failed run gives an empty list, which
// is why callers assert the size before indexing.
std::vector<std::vector<std::string>> Ask(const std::vector<std::string>& requests) {
  std::string input;
  for (const auto& r : requests) input += r + "\n";
  auto out = testing::RunNodeScript(kScript, input);
  // EXPECT, since ASSERT can only be used in functions returning void. The error text is evaluated
  // only when the check fails, and the early return below keeps *out from being read then.
  EXPECT_TRUE(out.has_value()) << out.error();
  std::vector<std::vector<std::string>> answers;
  if (!out.has_value()) return answers;
  std::istringstream lines(*out);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    // A blank output line still counts as an answer and gives an empty field list, so callers
    // check for emptiness before they read word 0.
    std::vector<std::string> fields;
    std::string w;
    while (words >> w) fields.push_back(w);
    answers.push_back(fields);
  }
  EXPECT_EQ(answers.size(), requests.size()) << *out;
  return answers;
}

// Bad hex fails the test but still yields a value, an empty one, so that the call can stand inside
// an expression.
Bytes Unhex(const std::string& s) {
  auto b = HexDecode(s);
  EXPECT_TRUE(b.has_value()) << s;
  return b.has_value() ? *b : Bytes{};
}

std::string Hex(std::span<const uint8_t> b) { return HexEncode(b); }

TEST(KyberInteropTest, LibsignalKeysWorkInOursAndOursInLibsignal) {
  const auto generated = Ask({"generate", "generate", "generate"});
  ASSERT_EQ(generated.size(), 3u);
  std::vector<std::string> roundtrips;
  std::vector<std::string> want;
  for (const auto& g : generated) {
    ASSERT_EQ(g.size(), 2u) << (g.empty() ? "" : g[0]);
    const Bytes pk_bytes = Unhex(g[0]);
    const Bytes sk_bytes = Unhex(g[1]);
    // One type byte before the raw Kyber-1024 key: 1 + 1568 = 1569 for the public key and 1 + 3168
    // = 3169 for the secret key.
    ASSERT_EQ(pk_bytes.size(), 1569u);
    ASSERT_EQ(sk_bytes.size(), 3169u);
    auto pk = PublicKey::Deserialize(pk_bytes);
    ASSERT_TRUE(pk.has_value()) << pk.error();
    auto sk = SecretKey::Deserialize(sk_bytes);
    ASSERT_TRUE(sk.has_value()) << sk.error();
    EXPECT_EQ(pk->Serialize(), pk_bytes);
    EXPECT_TRUE(std::ranges::equal(sk->Serialize().view(), sk_bytes));
    // libsignal's secret key embeds its public key where ours does.
    EXPECT_TRUE(std::equal(pk_bytes.begin() + 1, pk_bytes.end(), sk_bytes.begin() + 1 + 1536));
    // And libsignal's pair works with our encapsulation and decapsulation.
    auto enc = Encapsulate(*pk);
    ASSERT_TRUE(enc.has_value()) << enc.error();
    auto ss = Decapsulate(*sk, enc->ciphertext);
    ASSERT_TRUE(ss.has_value()) << ss.error();
    EXPECT_TRUE(*ss == enc->shared_secret);
  }

  const KeyPair ours = KeyPair::Generate();
  const Bytes our_pk = ours.public_key.Serialize();
  const Secret our_sk = ours.secret_key.Serialize();
  Bytes ml_kem_type = our_pk;
  // Length and key bytes stay valid, so the changed type byte alone must cause the refusal on both
  // sides.
  ml_kem_type[0] = 0x0A;
  const auto answers =
      Ask({"roundtrip_public " + Hex(our_pk), "roundtrip_secret " + Hex(our_sk.view()),
           "roundtrip_public " + Hex(ml_kem_type)});
  ASSERT_EQ(answers.size(), 3u);
  // Comparing with a one-word list also proves that the script returned nothing besides the key.
  EXPECT_EQ(answers[0], std::vector<std::string>{Hex(our_pk)});
  EXPECT_EQ(answers[1], std::vector<std::string>{Hex(our_sk.view())});
  // Both sides refuse a key of another type.
  ASSERT_FALSE(answers[2].empty());
  EXPECT_EQ(answers[2][0], "error");
  auto refused = PublicKey::Deserialize(ml_kem_type);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(Is(refused.error(), ErrBadKeyType));
}

// libsignal encapsulates (to our keys and to its own), we decapsulate, and the receiving side's
// message keys derived from our secret authenticate libsignal's message.
TEST(KyberInteropTest, LibsignalEncapsulatesWeDecapsulate) {
  const auto generated = Ask({"generate"});
  ASSERT_EQ(generated.size(), 1u);
  ASSERT_EQ(generated[0].size(), 2u);
  auto lib_sk = SecretKey::Deserialize(Unhex(generated[0][1]));
  ASSERT_TRUE(lib_sk.has_value());
  const KeyPair ours = KeyPair::Generate();

  struct Case {
    const char* name;
    std::string public_key;
    const SecretKey* secret_key;
  };
  // The secret keys are held by pointer, so ours and lib_sk must outlive the table. Our key pair
  // appears twice because a pre-key has to work for more than one encapsulation.
  const Case cases[] = {
      {"our key pair", Hex(ours.public_key.Serialize()), &ours.secret_key},
      {"our key pair, second message", Hex(ours.public_key.Serialize()), &ours.secret_key},
      {"libsignal's key pair", generated[0][0], &*lib_sk},
  };
  std::vector<std::string> requests;
  for (const auto& c : cases) requests.push_back("encapsulate " + c.public_key);
  const auto sent = Ask(requests);
  ASSERT_EQ(sent.size(), std::size(cases));

  std::vector<std::string> checks;
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    // Word 0 is the ciphertext. Word 1 goes back to the script unchanged in the check requests,
    // and this test never interprets it.
    ASSERT_EQ(sent[i].size(), 2u) << (sent[i].empty() ? "" : sent[i][0]);
    const Bytes ct = Unhex(sent[i][0]);
    ASSERT_EQ(ct.size(), 1569u);
    EXPECT_EQ(ct[0], kKyber1024);
    auto ss = Decapsulate(*cases[i].secret_key, ct);
    ASSERT_TRUE(ss.has_value()) << ss.error();
    // Each case adds two checks, the right secret first and the altered one second. The verdict
    // loop relies on this order: case 1 owns verdicts[2] and verdicts[3].
    checks.push_back("check " + sent[i][1] + " " + Hex(ss->view()));
    // Control: one wrong bit of the secret and the message does not authenticate.
    Bytes wrong(ss->view().begin(), ss->view().end());
    wrong[0] ^= 1;
    checks.push_back("check " + sent[i][1] + " " + Hex(wrong));
  }
  const auto verdicts = Ask(checks);
  ASSERT_EQ(verdicts.size(), checks.size());
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(verdicts[2 * i], std::vector<std::string>{"true"});
    EXPECT_EQ(verdicts[2 * i + 1], std::vector<std::string>{"false"});
  }
}

// We encapsulate to libsignal's Kyber pre-key, and libsignal decrypts a pre-key message whose
// keys were derived from our secret.
TEST(KyberInteropTest, WeEncapsulateLibsignalDecapsulates) {
  const auto responders = Ask({"responder", "responder"});
  ASSERT_EQ(responders.size(), 2u);
  std::vector<std::string> deliveries;
  // Each responder's second word is handed back unchanged in both of its deliveries, which ties
  // them to the key that was encapsulated to.
  for (const auto& r : responders) {
    ASSERT_EQ(r.size(), 2u) << (r.empty() ? "" : r[0]);
    auto pk = PublicKey::Deserialize(Unhex(r[0]));
    ASSERT_TRUE(pk.has_value()) << pk.error();
    auto enc = Encapsulate(*pk);
    ASSERT_TRUE(enc.has_value()) << enc.error();
    deliveries.push_back("deliver " + r[1] + " " + Hex(enc->ciphertext) + " " +
                         Hex(enc->shared_secret.view()));
    // Control: a secret that is not the encapsulated one fails libsignal's MAC check.
    Bytes wrong(enc->shared_secret.view().begin(), enc->shared_secret.view().end());
    // Flips the top bit of the last byte of the 32-byte secret. The ciphertext stays the valid
    // one, so the two deliveries differ in nothing but the secret.
    wrong[31] ^= 0x80;
    deliveries.push_back("deliver " + r[1] + " " + Hex(enc->ciphertext) + " " + Hex(wrong));
  }
  const auto results = Ask(deliveries);
  ASSERT_EQ(results.size(), deliveries.size());
  for (size_t i = 0; i < responders.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(results[2 * i], std::vector<std::string>{"true"});
    // Only the first word is compared, because the text after "error" is free to vary.
    ASSERT_FALSE(results[2 * i + 1].empty());
    EXPECT_EQ(results[2 * i + 1][0], "error");
  }
}

}  // namespace
}  // namespace vostrel::sigproto::kem
