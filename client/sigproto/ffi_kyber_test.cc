/*
 * Runs Kyber keys through the C functions and checks the results from the C++ side. The first test
 * generates a pair, splits it, serializes and reparses both halves, then uses the reparsed halves
 * to encapsulate and decapsulate, which shows that nothing was lost on the way. The second feeds
 * wrong bytes and null pointers to the C functions and checks the error texts and that outputs
 * keep their values. Helpers turn a returned error or owned buffer into a C++ value and release
 * it, so the tests destroy only key handles themselves.
 */
#include <gtest/gtest.h>

#include <string>

#include "base/encoding.h"
#include "client/sigproto/ffi_kyber_internal.h"
#include "client/sigproto/kem.h"
#include "client/sigproto/signal_ffi.h"

namespace vostrel::sigproto {
namespace {

// The error's text (and releases it); empty for success.
std::string Message(SignalFfiError* err) {
  if (err == nullptr) return "";
  const char* text = nullptr;
  SignalFfiError* e2 = signal_error_get_message(err, &text);
  EXPECT_EQ(e2, nullptr);
  // The text is copied before both frees, since the pointer cannot be used after them.
  std::string out = text != nullptr ? text : "";
  signal_free_string(text);
  signal_error_free(err);
  return out;
}

Bytes Take(SignalOwnedBuffer b) {
  Bytes out(b.base, b.base + b.length);
  signal_free_buffer(b.base, b.length);
  return out;
}

// Only a pointer and a length are passed, so `b` must stay alive and unchanged for the whole C
// call.
SignalBorrowedBuffer Lend(const Bytes& b) { return {b.data(), b.size()}; }

TEST(FfiKyberTest, KeysRoundTripThroughTheCInterface) {
  SignalKyberKeyPair* kp = nullptr;
  ASSERT_EQ(Message(signal_kyber_key_pair_generate(&kp)), "");
  ASSERT_NE(kp, nullptr);
  SignalKyberPublicKey* pk = nullptr;
  SignalKyberSecretKey* sk = nullptr;
  ASSERT_EQ(Message(signal_kyber_key_pair_get_public_key(&pk, kp)), "");
  ASSERT_EQ(Message(signal_kyber_key_pair_get_secret_key(&sk, kp)), "");
  // The halves are independent copies: the pair can go first.
  ASSERT_EQ(signal_kyber_key_pair_destroy(kp), nullptr);

  SignalOwnedBuffer buf{};
  ASSERT_EQ(Message(signal_kyber_public_key_serialize(&buf, pk)), "");
  const Bytes pk_bytes = Take(buf);
  // One type byte plus 1568 bytes of key. The secret key below follows the same layout, 1 + 3168 =
  // 3169.
  ASSERT_EQ(pk_bytes.size(), 1569u);
  EXPECT_EQ(pk_bytes[0], 0x08);
  ASSERT_EQ(Message(signal_kyber_secret_key_serialize(&buf, sk)), "");
  const Bytes sk_bytes = Take(buf);
  ASSERT_EQ(sk_bytes.size(), 3169u);
  EXPECT_EQ(sk_bytes[0], 0x08);

  SignalKyberPublicKey* pk2 = nullptr;
  SignalKyberSecretKey* sk2 = nullptr;
  ASSERT_EQ(Message(signal_kyber_public_key_deserialize(&pk2, Lend(pk_bytes))), "");
  ASSERT_EQ(Message(signal_kyber_secret_key_deserialize(&sk2, Lend(sk_bytes))), "");
  ASSERT_EQ(Message(signal_kyber_public_key_serialize(&buf, pk2)), "");
  EXPECT_EQ(Take(buf), pk_bytes);

  // The deserialized halves still make a working pair.
  auto enc = kem::Encapsulate(pk2->key);
  ASSERT_TRUE(enc.has_value());
  auto ss = kem::Decapsulate(sk2->key, enc->ciphertext);
  ASSERT_TRUE(ss.has_value());
  // Comparing the secrets is the real check. Kyber decapsulation is designed to give a different
  // secret for a mismatched key or ciphertext instead of failing, so has_value alone would not
  // prove that the halves belong together.
  EXPECT_TRUE(*ss == enc->shared_secret);

  EXPECT_EQ(signal_kyber_public_key_destroy(pk), nullptr);
  EXPECT_EQ(signal_kyber_public_key_destroy(pk2), nullptr);
  EXPECT_EQ(signal_kyber_secret_key_destroy(sk), nullptr);
  EXPECT_EQ(signal_kyber_secret_key_destroy(sk2), nullptr);
}

TEST(FfiKyberTest, ErrorsComeBackAsTextAndLeaveOutputsAlone) {
  // This key has the right length and the wrong type, while short_key has the right type and the
  // wrong length, so each input has one fault.
  Bytes wrong_type(1569, 0);
  wrong_type[0] = 0x05;
  const Bytes short_key(100, 0x08);
  SignalKyberPublicKey* const untouched_pk = reinterpret_cast<SignalKyberPublicKey*>(0x1);
  SignalKyberSecretKey* const untouched_sk = reinterpret_cast<SignalKyberSecretKey*>(0x1);
  SignalKyberPublicKey* pk = untouched_pk;
  SignalKyberSecretKey* sk = untouched_sk;
  SignalOwnedBuffer buf{};

  struct Case {
    const char* name;
    SignalFfiError* err;
    const char* want;
  };
  // The calls run as the array is filled, and they share pk, sk and buf as outputs. One check of
  // each after the loop therefore covers the failing calls that were given them.
  const Case cases[] = {
      {"public key of another type", signal_kyber_public_key_deserialize(&pk, Lend(wrong_type)),
       "sigproto: bad KEM key type 5"},
      {"short public key", signal_kyber_public_key_deserialize(&pk, Lend(short_key)),
       "sigproto: bad KEM public key length 100 (want 1569)"},
      {"null base is empty", signal_kyber_public_key_deserialize(&pk, {nullptr, 1569}),
       "sigproto: empty KEM public key"},
      {"short secret key", signal_kyber_secret_key_deserialize(&sk, Lend(short_key)),
       "sigproto: bad KEM secret key length 100 (want 3169)"},
      {"null out (generate)", signal_kyber_key_pair_generate(nullptr),
       "sigproto: null argument out"},
      {"null key pair", signal_kyber_key_pair_get_public_key(&pk, nullptr),
       "sigproto: null argument key_pair"},
      {"null key pair (secret)", signal_kyber_key_pair_get_secret_key(&sk, nullptr),
       "sigproto: null argument key_pair"},
      {"null public key", signal_kyber_public_key_serialize(&buf, nullptr),
       "sigproto: null argument obj"},
      {"null secret key", signal_kyber_secret_key_serialize(&buf, nullptr),
       "sigproto: null argument obj"},
      {"null out (deserialize)", signal_kyber_secret_key_deserialize(nullptr, Lend(short_key)),
       "sigproto: null argument out"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Message(c.err), c.want);
  }
  EXPECT_EQ(pk, untouched_pk);
  EXPECT_EQ(sk, untouched_sk);
  EXPECT_EQ(buf.base, nullptr);

  EXPECT_EQ(signal_kyber_key_pair_destroy(nullptr), nullptr);
  EXPECT_EQ(signal_kyber_public_key_destroy(nullptr), nullptr);
  EXPECT_EQ(signal_kyber_secret_key_destroy(nullptr), nullptr);
}

}  // namespace
}  // namespace vostrel::sigproto
