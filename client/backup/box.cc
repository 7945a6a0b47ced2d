#include "client/backup/box.h"

#include <string>

#include "base/primitives/primitives.h"
#include "client/backup/internal.h"
#include "client/backup/labels.h"
#include "proto/backup/v1/records.h"

namespace vostrel::backup {
namespace {

constexpr size_t kBoxKeyBytes = 32 + 12;

// Joins fields with single zero bytes between neighbours.
Bytes JoinFields(std::initializer_list<std::string_view> fields) {
  Bytes out;
  bool first = true;
  for (std::string_view f : fields) {
    if (!first) out.push_back(0);
    first = false;
    out.insert(out.end(), f.begin(), f.end());
  }
  return out;
}

}  // namespace

namespace internal {

Result<BoxKey> BoxCipher(std::span<const uint8_t> own_private, std::span<const uint8_t> peer_public,
                         std::span<const uint8_t> salt_first, std::span<const uint8_t> salt_second,
                         std::string_view label) {
  auto shared = Agree(own_private, peer_public);
  if (!shared) return std::move(shared).error();
  Bytes salt(salt_first.begin(), salt_first.end());
  salt.insert(salt.end(), salt_second.begin(), salt_second.end());
  auto okm = primitives::HkdfSha256(shared->view(), salt, AsBytes(label), kBoxKeyBytes);
  if (!okm) return std::move(okm).error();
  BoxKey key;
  key.key = Secret(okm->view().first(32));
  std::copy(okm->data() + 32, okm->data() + kBoxKeyBytes, key.nonce.begin());
  return key;
}

Result<Bytes> SealWith(std::span<const uint8_t> one_time_private,
                       std::span<const uint8_t> one_time_public,
                       std::span<const uint8_t> recipient_public, std::string_view label,
                       std::span<const uint8_t> associated_data,
                       std::span<const uint8_t> plaintext) {
  auto box_key =
      BoxCipher(one_time_private, recipient_public, one_time_public, recipient_public, label);
  if (!box_key) return std::move(box_key).error();
  auto ciphertext =
      primitives::Aes256GcmSeal(box_key->key.view(), box_key->nonce, associated_data, plaintext);
  if (!ciphertext) return std::move(ciphertext).error();
  backuppb::SealedBox box;
  box.ephemeral_public.assign(one_time_public.begin(), one_time_public.end());
  box.ciphertext = std::move(*ciphertext);
  return backuppb::Encode(box);
}

}  // namespace internal

Result<Bytes> Seal(std::span<const uint8_t> recipient_public, std::string_view label,
                   std::span<const uint8_t> associated_data, std::span<const uint8_t> plaintext,
                   SecureRandom& random) {
  auto one_time = NewKeyPair(random);
  if (!one_time) return std::move(one_time).error();
  return internal::SealWith(one_time->Private.view(), one_time->Public, recipient_public, label,
                            associated_data, plaintext);
}

Result<Secret> Open(const KeyPair& recipient, std::string_view label,
                    std::span<const uint8_t> associated_data, std::span<const uint8_t> sealed) {
  auto box = backuppb::DecodeSealedBox(sealed);
  if (!box) return ErrCannotOpen;
  auto box_key = internal::BoxCipher(recipient.Private.view(), box->ephemeral_public,
                                     box->ephemeral_public, recipient.Public, label);
  if (!box_key) return ErrCannotOpen;
  auto plaintext = primitives::Aes256GcmOpen(box_key->key.view(), box_key->nonce, associated_data,
                                             box->ciphertext);
  if (!plaintext) return ErrCannotOpen;
  Secret out(*plaintext);
  Wipe(*plaintext);
  return out;
}

Bytes WrapAAD(std::string_view workspace_id, uint32_t version, std::string_view user_id,
              uint32_t device_id) {
  const std::string v = std::to_string(version);
  const std::string d = std::to_string(device_id);
  return JoinFields({kWrapWord, workspace_id, v, user_id, d});
}

Bytes PreviousSeedAAD(std::string_view workspace_id, uint32_t version) {
  const std::string v = std::to_string(version);
  return JoinFields({kPreviousSeedWord, workspace_id, v});
}

Bytes GrantAAD(std::string_view workspace_id, std::string_view user_id, uint32_t device_id) {
  const std::string d = std::to_string(device_id);
  return JoinFields({kGrantWord, workspace_id, user_id, d});
}

}  // namespace vostrel::backup
