// Public-key deserialization and XEdDSA verification over outside input, through the C++ and
// the C interface. Input: [key length byte][key][signature length byte][signature][message].
// Checks that nothing crashes, that accepted keys serialize back to the same bytes, that both
// interfaces give the same verdicts, that the verdict is the same with the key converted afresh
// as through the cache of converted keys, and that a signature we make over the message
// verifies.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "base/encoding.h"
#include "base/random.h"
#include "client/sigproto/curve.h"
#include "client/sigproto/signal_ffi.h"
#include "client/sigproto/xeddsa.h"

namespace {

using vostrel::sigproto::KeyPair;
using vostrel::sigproto::PublicKey;

std::span<const uint8_t> Take(std::span<const uint8_t>& in, size_t n) {
  n = n < in.size() ? n : in.size();
  auto out = in.first(n);
  in = in.subspan(n);
  return out;
}

const KeyPair& Signer() {
  static const KeyPair pair = [] {
    auto rnd = vostrel::NewDeterministicRandom(1);
    return KeyPair::Generate(*rnd);
  }();
  return pair;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  const auto klen = Take(in, 1);
  const auto key_bytes = Take(in, klen.empty() ? 0 : klen[0] % 48);
  const auto slen = Take(in, 1);
  const auto sig = Take(in, slen.empty() ? 0 : slen[0] % 80);
  const auto message = in;

  auto key = PublicKey::Deserialize(key_bytes);
  SignalPublicKey* c_key = nullptr;
  SignalFfiError* err = signal_publickey_deserialize(
      &c_key, SignalBorrowedBuffer{key_bytes.data(), key_bytes.size()});
  if (key.has_value() != (err == nullptr)) std::abort();
  signal_error_free(err);

  if (key.has_value()) {
    const vostrel::Bytes round = key->Serialize();
    if (!std::equal(round.begin(), round.end(), key_bytes.begin(), key_bytes.end())) std::abort();
    const bool ok = key->VerifySignature(message, sig);
    bool c_ok = !ok;
    err =
        signal_publickey_verify(&c_ok, c_key, SignalBorrowedBuffer{message.data(), message.size()},
                                SignalBorrowedBuffer{sig.data(), sig.size()});
    if (err != nullptr || c_ok != ok) std::abort();
    if (vostrel::sigproto::xeddsa::VerifyUncached(key->u(), message, sig) != ok) std::abort();
    // A key that is not canonical never verifies anything.
    if (ok && !key->IsCanonical()) std::abort();
    signal_publickey_destroy(c_key);
  }

  // Our own signature over the fuzzed message verifies.
  auto rnd = vostrel::NewDeterministicRandom(size);
  const vostrel::Bytes own = Signer().private_key.Sign(message, *rnd);
  if (!Signer().public_key.VerifySignature(message, own)) std::abort();
  return 0;
}
