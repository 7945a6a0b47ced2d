#include "base/random.h"

#include <openssl/rand.h>

#include <cstdlib>
#include <mutex>

namespace vostrel {
namespace {

class OsRandom : public SecureRandom {
 public:
  void Fill(std::span<uint8_t> out) override {
    if (out.empty()) return;
    if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) {
      std::abort();  // no safe way on without randomness
    }
  }
};

// xoshiro256** seeded through splitmix64.
class Xoshiro : public Prng {
 public:
  explicit Xoshiro(uint64_t seed) {
    for (auto& w : s_) {
      seed += 0x9E3779B97F4A7C15ULL;
      uint64_t z = seed;
      z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
      z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
      w = z ^ (z >> 31);
    }
  }
  uint64_t Uint64() override {
    std::lock_guard l(mu_);
    const uint64_t result = Rotl(s_[1] * 5, 7) * 9;
    const uint64_t t = s_[1] << 17;
    s_[2] ^= s_[0];
    s_[3] ^= s_[1];
    s_[1] ^= s_[2];
    s_[0] ^= s_[3];
    s_[2] ^= t;
    s_[3] = Rotl(s_[3], 45);
    return result;
  }

 private:
  static uint64_t Rotl(uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }
  std::mutex mu_;
  uint64_t s_[4];  // guarded by mu_
};

class DeterministicRandom : public SecureRandom {
 public:
  explicit DeterministicRandom(uint64_t seed) : prng_(seed) {}
  void Fill(std::span<uint8_t> out) override {
    for (size_t i = 0; i < out.size(); i += 8) {
      uint64_t v = prng_.Uint64();
      for (size_t k = 0; k < 8 && i + k < out.size(); ++k)
        out[i + k] = static_cast<uint8_t>(v >> (8 * k));
    }
  }

 private:
  Xoshiro prng_;
};

}  // namespace

uint64_t Prng::Uint64n(uint64_t n) {
  if (n == 0) return 0;
  if ((n & (n - 1)) == 0) return Uint64() & (n - 1);
  const uint64_t limit = UINT64_MAX - UINT64_MAX % n;
  uint64_t v;
  do {
    v = Uint64();
  } while (v >= limit);
  return v % n;
}

SecureRandom& SystemRandom() {
  static OsRandom r;
  return r;
}

std::unique_ptr<SecureRandom> NewDeterministicRandom(uint64_t seed) {
  return std::make_unique<DeterministicRandom>(seed);
}

Prng& DefaultPrng() {
  static Xoshiro* p = [] {
    uint64_t seed;
    SystemRandom().Fill(std::span<uint8_t>(reinterpret_cast<uint8_t*>(&seed), sizeof seed));
    return new Xoshiro(seed);
  }();
  return *p;
}

std::unique_ptr<Prng> NewPrng(uint64_t seed) { return std::make_unique<Xoshiro>(seed); }

}  // namespace vostrel
