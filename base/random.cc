#include "base/random.h"

#include <openssl/rand.h>
#include <pthread.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include "base/secret.h"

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

// Bumped in the child of every fork. A child starts with a copy of its parent's memory, read-ahead
// buffers included; handing out the same buffered bytes in both processes would repeat nonces
// under the same key, which breaks AES-GCM (the keystream and the authentication key leak). A
// buffer filled under another count than the current one is dropped instead of used. The count
// changes in the child's fork handler, before fork() returns there, so the forking thread (the
// only one the child has) sees it on its next draw; unlike a saved process id it cannot come
// round again when ids are reused.
std::atomic<uint64_t> g_fork_count{0};

void CountFork() { g_fork_count.fetch_add(1, std::memory_order_relaxed); }

class BufferedRandom : public SecureRandom {
 public:
  BufferedRandom() {
    if (pthread_atfork(nullptr, nullptr, CountFork) != 0) std::abort();
  }

  void Fill(std::span<uint8_t> out) override {
    if (out.empty()) return;
    if (out.size() > kBufferSize / 4) {
      SystemRandom().Fill(out);
      return;
    }
    if (!buffer_) buffer_ = std::make_unique<Buffer>();
    Buffer& b = *buffer_;
    const uint64_t forks = g_fork_count.load(std::memory_order_relaxed);
    if (b.forks != forks || kBufferSize - b.next < out.size()) {
      SystemRandom().Fill(b.bytes);
      b.next = 0;
      b.forks = forks;
    }
    uint8_t* piece = b.bytes + b.next;
    std::memcpy(out.data(), piece, out.size());
    Wipe(std::span<uint8_t>(piece, out.size()));
    b.next += out.size();
  }

 private:
  static constexpr size_t kBufferSize = 4096;

  struct Buffer {
    uint8_t bytes[kBufferSize];
    size_t next = kBufferSize;  // the first byte not yet handed out; kBufferSize: none left
    uint64_t forks = 0;         // g_fork_count when filled
    ~Buffer() { Wipe(bytes); }
  };

  // One buffer per thread, made on the thread's first draw.
  static thread_local std::unique_ptr<Buffer> buffer_;
};

thread_local std::unique_ptr<BufferedRandom::Buffer> BufferedRandom::buffer_;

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

SecureRandom& BufferedSystemRandom() {
  static BufferedRandom r;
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
