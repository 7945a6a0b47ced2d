// Sessions: ours through the C interface with in-memory callback stores, side by side with
// libsignal 0.86.16 and 0.72.1 under Node with in-memory stores (tests/interop/session_bench.js).
// Every row is warmed up before it is timed.
//   SessionSetup: process a bundle, encrypt the first message, decrypt it as a pre-key message.
//   Message1KiB:  encrypt and decrypt a 1 KiB message on an established session.
//   PrimitiveFloor1KiB: only the OpenSSL work those two steps cannot avoid, on contexts made
//                 once and reused: per side two chain HMACs and the 80-byte HKDF of the message
//                 keys, the MAC over the message, and AES-256-CBC of 1 KiB.

#include <benchmark/benchmark.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <array>
#include <string>

#include "client/sigproto/testing/memory_device.h"
#include "client/sigproto/testing/node_session_peer.h"

namespace vostrel::sigproto {
namespace {

using testing::BundleParts;
using testing::MemoryDevice;

struct Pair {
  MemoryDevice alice, bob;
  BundleParts bundle;
};

Result<Pair> NewPair() {
  auto alice = MemoryDevice::New("alice", 1, 11);
  if (!alice) return alice.error();
  auto bob = MemoryDevice::New("bob", 2, 22);
  if (!bob) return bob.error();
  auto bundle = bob->NewBundle(1, 2, 3);
  if (!bundle) return bundle.error();
  return Pair{std::move(*alice), std::move(*bob), std::move(*bundle)};
}

Result<> SetUpOnce(Pair& p, const testing::Bundle& bundle) {
  VOSTREL_RETURN_IF_ERROR(p.alice.ProcessBundle("bob", 2, bundle));
  auto first = p.alice.Encrypt("bob", 2, AsBytes("hello"));
  if (!first) return first.error();
  auto opened = p.bob.Decrypt("alice", 1, *first);
  if (!opened) return opened.error();
  return Ok();
}

void BM_OursSessionSetup(benchmark::State& state) {
  auto p = NewPair();
  if (!p) return state.SkipWithError(p.error().Text().c_str());
  auto bundle = testing::MakeBundle(p->bundle);
  if (!bundle) return state.SkipWithError(bundle.error().Text().c_str());
  const Bytes pre_key = p->bob.pre_keys.at(1);
  for (auto _ : state) {
    state.PauseTiming();
    p->alice.sessions.clear();
    p->bob.sessions.clear();
    p->bob.pre_keys[1] = pre_key;
    state.ResumeTiming();
    if (auto r = SetUpOnce(*p, *bundle); !r) return state.SkipWithError(r.error().Text().c_str());
  }
}
BENCHMARK(BM_OursSessionSetup)->MinWarmUpTime(0.2)->Unit(benchmark::kMicrosecond);

void BM_OursMessage1KiB(benchmark::State& state) {
  auto p = NewPair();
  if (!p) return state.SkipWithError(p.error().Text().c_str());
  auto bundle = testing::MakeBundle(p->bundle);
  if (!bundle) return state.SkipWithError(bundle.error().Text().c_str());
  if (auto r = SetUpOnce(*p, *bundle); !r) return state.SkipWithError(r.error().Text().c_str());
  auto reply = p->bob.Encrypt("alice", 1, AsBytes("hi"));
  if (!reply || !p->alice.Decrypt("bob", 2, *reply)) return state.SkipWithError("no answer");
  const Bytes payload(1024, 'a');
  for (auto _ : state) {
    auto m = p->alice.Encrypt("bob", 2, payload);
    if (!m) return state.SkipWithError(m.error().Text().c_str());
    auto opened = p->bob.Decrypt("alice", 1, *m);
    if (!opened) return state.SkipWithError(opened.error().Text().c_str());
    benchmark::DoNotOptimize(opened->data());
  }
}
BENCHMARK(BM_OursMessage1KiB)->MinWarmUpTime(0.2)->Unit(benchmark::kMicrosecond);

// The floor: what any implementation must compute for one message each way, with every OpenSSL
// object fetched and made before the loop.
class Floor {
 public:
  Floor() {
    char digest[] = "SHA256";
    const OSSL_PARAM mac_params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
        OSSL_PARAM_construct_end(),
    };
    mac_ = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    mac_ctx_ = mac_ ? EVP_MAC_CTX_new(mac_) : nullptr;
    if (mac_ctx_ && EVP_MAC_CTX_set_params(mac_ctx_, mac_params) != 1) Drop();
    const OSSL_PARAM kdf_params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
        OSSL_PARAM_construct_end(),
    };
    kdf_ = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
    kdf_ctx_ = kdf_ ? EVP_KDF_CTX_new(kdf_) : nullptr;
    if (kdf_ctx_ && EVP_KDF_CTX_set_params(kdf_ctx_, kdf_params) != 1) Drop();
    cipher_ = EVP_CIPHER_fetch(nullptr, "AES-256-CBC", nullptr);
    cipher_ctx_ = EVP_CIPHER_CTX_new();
  }
  ~Floor() {
    Drop();
    EVP_MAC_free(mac_);
    EVP_KDF_free(kdf_);
    EVP_CIPHER_free(cipher_);
  }
  bool ok() const { return mac_ctx_ && kdf_ctx_ && cipher_ && cipher_ctx_; }

  // One side's work for a message of `in`: message keys from the chain key, the chain step, the
  // cipher in direction `encrypt`, and the MAC over the header, both identities and the body.
  bool Side(std::span<const uint8_t> in, bool encrypt, Bytes& out) {
    static const uint8_t kSeedTag = 0x01, kChainTag = 0x02;
    std::array<uint8_t, 32> seed{}, next{};
    std::array<uint8_t, 80> keys{};
    static const uint8_t kInfo[] = "WhisperMessageKeys";
    static const uint8_t kZeroSalt[32] = {};
    if (!Hmac(chain_, {&kSeedTag, 1}, seed) || !Hmac(chain_, {&kChainTag, 1}, next)) return false;
    const OSSL_PARAM params[] = {
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, seed.data(), seed.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<uint8_t*>(kZeroSalt),
                                          sizeof kZeroSalt),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<uint8_t*>(kInfo),
                                          sizeof kInfo - 1),
        OSSL_PARAM_construct_end(),
    };
    if (EVP_KDF_derive(kdf_ctx_, keys.data(), keys.size(), params) != 1) return false;
    out.resize(in.size() + 16);
    int n1 = 0, n2 = 0;
    if (EVP_CipherInit_ex2(cipher_ctx_, cipher_, keys.data(), keys.data() + 64, encrypt ? 1 : 0,
                           nullptr) != 1 ||
        EVP_CipherUpdate(cipher_ctx_, out.data(), &n1, in.data(), static_cast<int>(in.size())) !=
            1 ||
        EVP_CipherFinal_ex(cipher_ctx_, out.data() + n1, &n2) != 1) {
      return false;
    }
    out.resize(static_cast<size_t>(n1 + n2));
    // Both identities (33 bytes each), the message header (about 40 bytes) and the body.
    std::array<uint8_t, 32> mac{};
    mac_input_.assign(106, 0x05);
    const std::span<const uint8_t> body = encrypt ? std::span<const uint8_t>(out) : in;
    mac_input_.insert(mac_input_.end(), body.begin(), body.end());
    if (!Hmac(std::span<const uint8_t>(keys.data() + 32, 32), mac_input_, mac)) return false;
    benchmark::DoNotOptimize(mac.data());
    benchmark::DoNotOptimize(next.data());
    return true;
  }

 private:
  bool Hmac(std::span<const uint8_t> key, std::span<const uint8_t> data,
            std::span<uint8_t, 32> out) {
    size_t len = 0;
    return EVP_MAC_init(mac_ctx_, key.data(), key.size(), nullptr) == 1 &&
           EVP_MAC_update(mac_ctx_, data.data(), data.size()) == 1 &&
           EVP_MAC_final(mac_ctx_, out.data(), &len, out.size()) == 1;
  }
  void Drop() {
    EVP_MAC_CTX_free(mac_ctx_);
    EVP_KDF_CTX_free(kdf_ctx_);
    EVP_CIPHER_CTX_free(cipher_ctx_);
    mac_ctx_ = nullptr;
    kdf_ctx_ = nullptr;
    cipher_ctx_ = nullptr;
  }

  EVP_MAC* mac_ = nullptr;
  EVP_MAC_CTX* mac_ctx_ = nullptr;
  EVP_KDF* kdf_ = nullptr;
  EVP_KDF_CTX* kdf_ctx_ = nullptr;
  EVP_CIPHER* cipher_ = nullptr;
  EVP_CIPHER_CTX* cipher_ctx_ = nullptr;
  std::array<uint8_t, 32> chain_{};
  Bytes mac_input_;
};

void BM_PrimitiveFloor1KiB(benchmark::State& state) {
  Floor floor;
  if (!floor.ok()) return state.SkipWithError("OpenSSL set-up failed");
  const Bytes payload(1024, 'a');
  Bytes sealed, opened;
  for (auto _ : state) {
    if (!floor.Side(payload, /*encrypt=*/true, sealed) ||
        !floor.Side(sealed, /*encrypt=*/false, opened) || opened != payload) {
      return state.SkipWithError("floor round trip failed");
    }
  }
}
BENCHMARK(BM_PrimitiveFloor1KiB)->MinWarmUpTime(0.2)->Unit(benchmark::kMicrosecond);

// libsignal's timings, measured inside one Node process by its own clock after an untimed
// warm-up. Two releases: 0.86.16, the interop peer, which between two libsignal peers adds the
// post-quantum ratchet, and 0.72.1, the release before it, which does exactly our work.
constexpr int kLibsignalSetups = 200;
constexpr int kLibsignalMessages = 3000;

void RunLibsignal(benchmark::State& state, nlohmann::json request, const std::string& version,
                  int iterations) {
  auto peer = testing::NodeSessionPeer::Start("tests/interop/session_bench.js");
  if (!peer) return state.SkipWithError(peer.error().Text().c_str());
  request["version"] = version;
  auto answer = peer->Call(request);
  if (!answer) return state.SkipWithError(answer.error().Text().c_str());
  const double seconds = (*answer)["ms"].get<double>() / 1000.0 / iterations;
  for (auto _ : state) state.SetIterationTime(seconds);
}

void BM_LibsignalSessionSetup(benchmark::State& state, const std::string& version) {
  RunLibsignal(state, {{"op", "setup"}, {"iterations", kLibsignalSetups}}, version,
               kLibsignalSetups);
}
BENCHMARK_CAPTURE(BM_LibsignalSessionSetup, v0_86_16, std::string("0.86.16"))
    ->UseManualTime()
    ->Iterations(kLibsignalSetups)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_LibsignalSessionSetup, v0_72_1, std::string("0.72.1"))
    ->UseManualTime()
    ->Iterations(kLibsignalSetups)
    ->Unit(benchmark::kMicrosecond);

void BM_LibsignalMessage1KiB(benchmark::State& state, const std::string& version) {
  RunLibsignal(state, {{"op", "messages"}, {"iterations", kLibsignalMessages}, {"size", 1024}},
               version, kLibsignalMessages);
}
BENCHMARK_CAPTURE(BM_LibsignalMessage1KiB, v0_86_16, std::string("0.86.16"))
    ->UseManualTime()
    ->Iterations(kLibsignalMessages)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_LibsignalMessage1KiB, v0_72_1, std::string("0.72.1"))
    ->UseManualTime()
    ->Iterations(kLibsignalMessages)
    ->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace vostrel::sigproto

BENCHMARK_MAIN();
