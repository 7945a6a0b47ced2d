#pragma once
// Internals of the backup package, exposed for its own tests and fuzz target only. Other
// packages use keys.h, box.h, segment.h and statement.h.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "base/encoding.h"
#include "base/result.h"
#include "base/secret.h"
#include "client/backup/keys.h"
#include "client/backup/segment.h"
#include "proto/backup/v1/records.h"

namespace vostrel::backup::internal {

// ---- X25519 (OpenSSL; SHA-2, HMAC, HKDF and AES are in base/primitives) ----

// X25519(private, u). ErrX25519PrivateKeySize unless both are 32 bytes (u too);
// ErrX25519LowOrder for an all-zero result.
Result<Secret> X25519(std::span<const uint8_t> private_key, std::span<const uint8_t> u);

// ---- keys ----

// X25519 agreement with a 33-byte peer key (0x05 first; otherwise ErrNotCurveKey). The private
// key's length and a low-order result give the X25519 refusal, unwrapped.
Result<Secret> Agree(std::span<const uint8_t> private_key, std::span<const uint8_t> peer_public);

// Packs 5-bit symbol values (most significant bit first) into (bits + 7) / 8 bytes. Fails when
// a 1 bit falls at or past position `bits`.
std::optional<Bytes> DecodeBits(std::span<const uint8_t> symbols, size_t bits);

// ---- boxes ----

struct BoxKey {
  Secret key;  // AES-256
  std::array<uint8_t, 12> nonce{};
};
// The AES-256-GCM key and nonce of a box: HKDF over the agreement, salted with the two 33-byte
// public keys (sender's one-time key first), with the label as info.
Result<BoxKey> BoxCipher(std::span<const uint8_t> own_private, std::span<const uint8_t> peer_public,
                         std::span<const uint8_t> salt_first, std::span<const uint8_t> salt_second,
                         std::string_view label);
// The deterministic core of Seal.
Result<Bytes> SealWith(std::span<const uint8_t> one_time_private,
                       std::span<const uint8_t> one_time_public,
                       std::span<const uint8_t> recipient_public, std::string_view label,
                       std::span<const uint8_t> associated_data,
                       std::span<const uint8_t> plaintext);

// ---- segments ----

// 64 bytes of HKDF-SHA-256 over the shared secret, salted with the SHA-256 of the header bytes.
Result<Secret> DeriveSegmentKey(std::span<const uint8_t> shared_secret,
                                std::span<const uint8_t> header);
// The deterministic core of SealSegment.
Result<SealedSegment> SealSegmentWith(std::span<const uint8_t> org_public,
                                      std::span<const backuppb::Frame> frames,
                                      std::span<const uint8_t> iv, const SegmentMeta& meta,
                                      const KeyPair& one_time);
Result<SealedSegment> SealSegmentWith(std::span<const uint8_t> org_public, const FrameList& frames,
                                      std::span<const uint8_t> iv, const SegmentMeta& meta,
                                      const KeyPair& one_time);
// Length-prefixed deterministic frames, gzip at level 9. ErrSegmentTooLarge when the list
// would be longer than kMaxFrameListBytes or hold more than kMaxFramesPerSegment frames.
Result<Bytes> EncodeFrames(std::span<const backuppb::Frame> frames);
// The reverse; ErrSegmentDamaged for a bad gzip stream, a frame list longer than `limit`
// bytes or of more than `max_frames` frames, a bad length prefix or a frame that does not
// decode.
Result<std::vector<backuppb::Frame>> DecodeFrames(std::span<const uint8_t> body,
                                                  size_t limit = kMaxFrameListBytes,
                                                  size_t max_frames = kMaxFramesPerSegment);
// IV, AES-256-CBC of the plaintext with PKCS#7 fill, HMAC-SHA-256 over both.
Result<Bytes> EncryptContainer(std::span<const uint8_t> key, std::span<const uint8_t> iv,
                               std::span<const uint8_t> plaintext);
// The reverse; ErrSegmentDamaged for any failure.
Result<Bytes> DecryptContainer(std::span<const uint8_t> key, std::span<const uint8_t> container);

}  // namespace vostrel::backup::internal
