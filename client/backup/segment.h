#pragma once
// The segment container: one file of a member's backed-up history. Stored layout:
//
//   "VRB1" | header length H (16-bit big-endian) | header (H bytes) | IV (16) |
//   AES-256-CBC ciphertext of the gzip-compressed frame list (PKCS#7 fill) | HMAC-SHA-256 (32)
//
// The header is the deterministic encoding of a SegmentHeader and stays in the clear; it names
// the segment's one-time public key. The 64-byte segment key (HMAC key, then AES key) comes from
// HKDF over the agreement between that one-time key and the organisation key, salted with the
// SHA-256 of the exact header bytes, so a changed header gives another key and the tag fails.
// Handing out a segment key lets its holder read exactly that segment.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/encoding.h"
#include "base/error.h"
#include "base/random.h"
#include "base/result.h"
#include "base/secret.h"
#include "client/backup/keys.h"
#include "proto/backup/v1/records.h"

namespace vostrel::backup {

inline constexpr std::string_view kSegmentMagic = "VRB1";
inline constexpr size_t kSegmentKeySize = 64;
inline constexpr uint32_t kSegmentFormat = 1;
// The decompressed frame list of one segment may not be longer than this (256 MiB).
inline constexpr size_t kMaxFrameListBytes = size_t{256} << 20;
// Nor hold more frames than this. A frame can be a single byte in the list but takes a record of
// some 200 bytes once decoded, so the byte limit alone would let a small segment demand tens of
// gigabytes; this bound keeps what a reader allocates near the byte limit. Real segments hold far
// fewer frames (a delta holds at most a few thousand).
inline constexpr size_t kMaxFramesPerSegment = size_t{1} << 20;

// Every refusal of reading a segment; it never says which check failed.
inline const Error ErrSegmentDamaged =
    Error::Sentinel("backup: segment is damaged or was not sealed to this key");
// Sealing was given no message, reaction, edit or deletion frame.
inline const Error ErrNoRecords = Error::Sentinel("backup: a segment holds at least one record");
// Sealing was given more than a reader takes: a frame list over kMaxFrameListBytes or more than
// kMaxFramesPerSegment frames. Such a segment could never be opened.
inline const Error ErrSegmentTooLarge = Error::Sentinel("backup: too many records for one segment");
// Sealing would write a header that does not fit the 16-bit length field.
inline const Error ErrHeaderTooLong =
    Error::Sentinel("backup: a segment header is longer than 65535 bytes");

// What the writer says about a segment; it becomes the clear header.
struct SegmentMeta {
  std::string WorkspaceID;
  std::string MemberUserID;  // whose history
  uint32_t WriterDeviceID = 0;
  uint32_t KeyVersion = 0;  // the organisation key version the segment is sealed to
  backuppb::SegmentHeader::Kind Kind = backuppb::SegmentHeader::Kind::KIND_UNSPECIFIED;
  std::string Day;  // UTC day, "YYYY-MM-DD"
  int64_t FirstItemMs = 0;
  int64_t LastItemMs = 0;
};

struct SealedSegment {
  Bytes Segment;  // everything that is uploaded
  Bytes Header;   // the header bytes exactly as inside Segment
};

// A segment's frame list as it is sealed: each frame's deterministic encoding after its length
// as a varint. A writer that encodes its frames anyway (to measure them) lays them out here once
// and seals the list, instead of having every frame encoded again. The bytes are plaintext:
// they are wiped when the list grows and when it goes.
class FrameList {
 public:
  FrameList() = default;
  FrameList(FrameList&& other) noexcept;
  FrameList& operator=(FrameList&& other) noexcept;
  FrameList(const FrameList&) = delete;
  FrameList& operator=(const FrameList&) = delete;
  ~FrameList();

  // Appends `frame`. ErrSegmentTooLarge when the list would pass kMaxFrameListBytes or
  // kMaxFramesPerSegment, the encoder's error for a frame that does not encode; the list is
  // unchanged on failure.
  Result<> Append(const backuppb::Frame& frame);
  // The same for a frame whose encoding (backuppb::Encode(frame)) the caller already holds.
  Result<> Append(const backuppb::Frame& frame, std::span<const uint8_t> encoded);
  // Makes room for `bytes` bytes in all, so that appending up to that size moves nothing.
  void Reserve(size_t bytes);

  std::span<const uint8_t> bytes() const { return bytes_; }
  // The frames back, decoded (to look at what will be sealed).
  Result<std::vector<backuppb::Frame>> Frames() const;
  size_t frames() const { return frames_; }
  uint32_t items() const { return items_; }  // message, reaction, edit and deletion frames

 private:
  Bytes bytes_;
  size_t frames_ = 0;
  uint32_t items_ = 0;
};

// Seals `frames` to the organisation public key. The first frame should be the info frame that
// names meta.MemberUserID and meta.WriterDeviceID: sealing does not check it, but opening does.
// Fails with ErrNoRecords when no frame is an item, ErrNotCurveKey for an organisation key in
// the wrong form, ErrSegmentTooLarge for more than a reader takes, and with the encoder's error
// for a record that cannot be encoded.
Result<SealedSegment> SealSegment(std::span<const uint8_t> org_public,
                                  std::span<const backuppb::Frame> frames, const SegmentMeta& meta,
                                  SecureRandom& random = SystemRandom());

// The same for frames already laid out. Fails with ErrNoRecords when no frame is an item and
// ErrNotCurveKey for an organisation key in the wrong form.
Result<SealedSegment> SealSegment(std::span<const uint8_t> org_public, const FrameList& frames,
                                  const SegmentMeta& meta, SecureRandom& random = SystemRandom());

// The 64-byte key of the segment whose header bytes are given, for the holder of the
// organisation key pair (only its private half is used). ErrSegmentDamaged for a header that
// does not decode or names an unusable one-time key.
Result<Secret> SegmentKey(const KeyPair& org, std::span<const uint8_t> header);

struct SplitResult {
  Bytes HeaderBytes;  // as stored
  backuppb::SegmentHeader Header;
  Bytes Body;  // IV, ciphertext and tag
};

// Separates a segment into its header and body without any key. ErrSegmentDamaged when the
// magic, the length, the header encoding or the format is wrong.
Result<SplitResult> SplitSegment(std::span<const uint8_t> segment);

struct OpenedSegment {
  backuppb::SegmentHeader Header;
  std::vector<backuppb::Frame> Frames;  // the info frame first
};

// Checks and opens a segment with its 64-byte key. Every refusal is ErrSegmentDamaged. The
// first frame is an info frame that names the header's member and writer device; nothing else
// of the header is compared with the frames.
Result<OpenedSegment> OpenSegment(std::span<const uint8_t> segment, std::span<const uint8_t> key);

}  // namespace vostrel::backup
