// Sealed attachments come from the server's storage, their key, nonce and digest from a message.
// Input layout: one mode byte, then the sealed bytes, the key, the nonce and the digest cut at
// lengths derived from the mode byte. Mode bit 0 replaces the digest with the true one, so the
// decryption stage is reached too.
#include <openssl/sha.h>

#include <algorithm>
#include <cstdlib>

#include "client/attachment/attachment.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vostrel::attachment;
  if (size < 1) return 0;
  const uint8_t mode = data[0];
  std::span<const uint8_t> rest(data + 1, size - 1);
  auto take = [&](size_t n) {
    n = std::min(n, rest.size());
    auto out = rest.first(n);
    rest = rest.subspan(n);
    return out;
  };
  const size_t key_len = (mode & 0x02) ? 31 : 32;
  const size_t nonce_len = (mode & 0x04) ? 16 : 12;
  auto key = take(key_len);
  auto nonce = take(nonce_len);
  auto digest = take(32);
  auto sealed = rest;
  vostrel::Bytes true_digest(32);
  if (mode & 0x01) {
    SHA256(sealed.data(), sealed.size(), true_digest.data());
    digest = true_digest;
  }
  auto opened = Open(sealed, key, nonce, digest);
  if (opened && opened->size() + kTagSize != sealed.size()) std::abort();

  // Whatever the bytes, sealing them opens back to them.
  auto s = Seal(sealed);
  if (!s) std::abort();
  auto back = Open(s->Ciphertext, s->Key.view(), s->Nonce, s->Digest);
  if (!back || !std::equal(back->begin(), back->end(), sealed.begin(), sealed.end())) std::abort();
  return 0;
}
