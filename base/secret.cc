#include "base/secret.h"

#include <openssl/crypto.h>
#include <string.h>

#include <ostream>

namespace vostrel {

// glibc's explicit_bzero is its optimised memset behind a barrier the compiler cannot see
// through; OpenSSL's cleanse stores a word at a time, which costs several times more for a
// session record, and the engine wipes a few of those per message.
void Wipe(std::span<uint8_t> b) {
  if (!b.empty()) explicit_bzero(b.data(), b.size());
}

bool ConstantTimeEqual(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

Secret& Secret::operator=(const Secret& o) {
  if (this != &o) {
    Wipe();
    b_ = o.b_;
  }
  return *this;
}

Secret& Secret::operator=(Secret&& o) noexcept {
  if (this != &o) {
    Wipe();
    b_ = std::move(o.b_);
    o.b_.clear();
  }
  return *this;
}

Secret::~Secret() { Wipe(); }

void Secret::Wipe() { vostrel::Wipe(b_); }

bool Secret::operator==(const Secret& o) const { return ConstantTimeEqual(b_, o.b_); }

std::ostream& operator<<(std::ostream& os, const Secret&) { return os << "[redacted]"; }

}  // namespace vostrel
