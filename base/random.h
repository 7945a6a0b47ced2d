#pragma once
// Injectable randomness: a secure source for keys and nonces, and a general PRNG for ids, jitter
// and other values that need not be secret. Tests pass seeded ones.

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace vostrel {

class SecureRandom {
 public:
  virtual ~SecureRandom() = default;
  virtual void Fill(std::span<uint8_t> out) = 0;
  std::vector<uint8_t> Bytes(size_t n) {
    std::vector<uint8_t> v(n);
    Fill(v);
    return v;
  }
};

// The operating system's generator (OpenSSL RAND_bytes).
SecureRandom& SystemRandom();

// The same generator read ahead for many small draws, such as the nonces of values sealed one
// by one: each thread keeps a few KiB of its output and hands out pieces of it, so a draw costs
// a copy instead of one call into the generator. No byte is handed out twice: a piece is wiped
// from the buffer as it goes, and a forked child drops what it inherited and reads afresh (the
// parent goes on with its own bytes, so the two never draw the same). The buffer is wiped when
// its thread ends. Draws larger than a quarter of the buffer go to the generator directly.
SecureRandom& BufferedSystemRandom();

// A deterministic stand-in for tests: the same seed gives the same bytes. Never for real keys.
std::unique_ptr<SecureRandom> NewDeterministicRandom(uint64_t seed);

// A general pseudo-random generator (Go's math/rand). Thread-safe.
class Prng {
 public:
  virtual ~Prng() = default;
  virtual uint64_t Uint64() = 0;
  uint32_t Uint32() { return static_cast<uint32_t>(Uint64() >> 32); }
  // Uniform in [0, n); n > 0.
  uint64_t Uint64n(uint64_t n);
  int64_t Int63n(int64_t n) { return static_cast<int64_t>(Uint64n(static_cast<uint64_t>(n))); }
};

// A PRNG seeded from the secure source, shared by the process.
Prng& DefaultPrng();
std::unique_ptr<Prng> NewPrng(uint64_t seed);

}  // namespace vostrel
