// Fuzzes the KEM's outside inputs: serialized Kyber public and secret keys, and ciphertexts
// decapsulated with a fixed key or with an arbitrary secret key. The first byte picks the mode;
// the rest is the input.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "base/random.h"
#include "base/secret.h"
#include "client/sigproto/kem.h"

using namespace vostrel;                 // NOLINT(google-build-using-namespace)
using namespace vostrel::sigproto::kem;  // NOLINT(google-build-using-namespace)

namespace {

const KeyPair& FixedKeys() {
  static const KeyPair kp = [] {
    auto rnd = NewDeterministicRandom(1);
    return KeyPair::Generate(*rnd);
  }();
  return kp;
}

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t mode = data[0] % 4;
  const std::span<const uint8_t> in(data + 1, size - 1);
  auto rnd = NewDeterministicRandom(size);

  switch (mode) {
    case 0: {  // public key: round trip, then encapsulation to whatever coefficients it holds
      auto pk = PublicKey::Deserialize(in);
      if (!pk) return 0;
      const Bytes again = pk->Serialize();
      Check(again.size() == in.size() && std::equal(again.begin(), again.end(), in.begin()));
      auto enc = Encapsulate(*pk, *rnd);
      Check(enc.has_value() && enc->ciphertext.size() == 1 + kKyber1024CiphertextSize &&
            enc->shared_secret.size() == kSharedSecretSize);
      return 0;
    }
    case 1: {  // secret key: round trip, then a ciphertext to its embedded public key
      auto sk = SecretKey::Deserialize(in);
      if (!sk) return 0;
      const Secret again = sk->Serialize();
      Check(again.size() == in.size() &&
            std::equal(again.view().begin(), again.view().end(), in.begin()));
      Bytes pk_bytes{kKyber1024};
      const auto raw = sk->raw().subspan(1536, kKyber1024PublicKeySize);
      pk_bytes.insert(pk_bytes.end(), raw.begin(), raw.end());
      auto pk = PublicKey::Deserialize(pk_bytes);
      Check(pk.has_value());
      auto enc = Encapsulate(*pk, *rnd);
      Check(enc.has_value());
      auto ss = Decapsulate(*sk, enc->ciphertext);
      Check(ss.has_value() && ss->size() == kSharedSecretSize);
      return 0;
    }
    case 2: {  // ciphertext for a fixed, valid key
      auto ss = Decapsulate(FixedKeys().secret_key, in);
      if (ss) Check(ss->size() == kSharedSecretSize);
      return 0;
    }
    default: {  // an arbitrary ciphertext with a secret key made of the input's tail
      if (in.size() < 1 + kKyber1024CiphertextSize) return 0;
      const auto ct = in.first(1 + kKyber1024CiphertextSize);
      Bytes sk_bytes{kKyber1024};
      const auto rest = in.subspan(ct.size());
      for (size_t i = 0; i < kKyber1024SecretKeySize; ++i) {
        sk_bytes.push_back(rest.empty() ? 0 : rest[i % rest.size()]);
      }
      auto sk = SecretKey::Deserialize(sk_bytes);
      Check(sk.has_value());
      auto ss = Decapsulate(*sk, ct);
      if (ss) Check(ss->size() == kSharedSecretSize);
      return 0;
    }
  }
}
