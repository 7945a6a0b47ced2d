// Kyber-1024 (round 3): our key generation, encapsulation and decapsulation, side by side with
// libsignal's key generation under Node (its node API exposes no encapsulation of its own).

#include <benchmark/benchmark.h>

#include <array>
#include <string>

#include "client/sigproto/kem.h"
#include "client/sigproto/kyber1024.h"
#include "client/sigproto/testing/node_peer.h"

namespace vostrel::sigproto {
namespace {

void BM_OursKeyGeneration(benchmark::State& state) {
  std::array<uint8_t, kyber1024::kPublicKeySize> pk;
  std::array<uint8_t, kyber1024::kSecretKeySize> sk;
  for (auto _ : state) {
    kyber1024::KeyPair(pk, sk, SystemRandom());
    benchmark::DoNotOptimize(pk);
  }
}
BENCHMARK(BM_OursKeyGeneration);

void BM_OursEncapsulation(benchmark::State& state) {
  std::array<uint8_t, kyber1024::kPublicKeySize> pk;
  std::array<uint8_t, kyber1024::kSecretKeySize> sk;
  kyber1024::KeyPair(pk, sk, SystemRandom());
  std::array<uint8_t, kyber1024::kCiphertextSize> ct;
  std::array<uint8_t, kyber1024::kSharedSecretSize> ss;
  for (auto _ : state) {
    kyber1024::Encapsulate(ct, ss, pk, SystemRandom());
    benchmark::DoNotOptimize(ss);
  }
}
BENCHMARK(BM_OursEncapsulation);

void BM_OursDecapsulation(benchmark::State& state) {
  std::array<uint8_t, kyber1024::kPublicKeySize> pk;
  std::array<uint8_t, kyber1024::kSecretKeySize> sk;
  kyber1024::KeyPair(pk, sk, SystemRandom());
  std::array<uint8_t, kyber1024::kCiphertextSize> ct;
  std::array<uint8_t, kyber1024::kSharedSecretSize> ss;
  kyber1024::Encapsulate(ct, ss, pk, SystemRandom());
  for (auto _ : state) {
    kyber1024::Decapsulate(ss, ct, sk);
    benchmark::DoNotOptimize(ss);
  }
}
BENCHMARK(BM_OursDecapsulation);

// The tagged form as the protocol uses it: generation plus serialization of both halves.
void BM_OursKemKeyPairSerialized(benchmark::State& state) {
  for (auto _ : state) {
    const kem::KeyPair kp = kem::KeyPair::Generate();
    benchmark::DoNotOptimize(kp.public_key.Serialize());
    benchmark::DoNotOptimize(kp.secret_key.Serialize());
  }
}
BENCHMARK(BM_OursKemKeyPairSerialized);

// libsignal's KEMKeyPair.generate(), timed inside one Node process by its own clock, so process
// start-up is not counted.
constexpr int kLibsignalKeys = 2000;

void BM_LibsignalKeyGeneration(benchmark::State& state) {
  auto out = testing::RunNodeScript("tests/interop/kyber_keys.js",
                                    "bench_generate " + std::to_string(kLibsignalKeys) + "\n");
  if (!out.has_value()) {
    state.SkipWithError(out.error().Text().c_str());
    return;
  }
  double total_ms = 0;
  try {
    total_ms = std::stod(*out);
  } catch (...) {
    state.SkipWithError(("unexpected answer: " + *out).c_str());
    return;
  }
  for (auto _ : state) state.SetIterationTime(total_ms / 1000.0 / kLibsignalKeys);
}
BENCHMARK(BM_LibsignalKeyGeneration)->UseManualTime()->Iterations(kLibsignalKeys);

}  // namespace
}  // namespace vostrel::sigproto

BENCHMARK_MAIN();
