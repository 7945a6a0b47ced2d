/*
 * Seals backup frames to an organisation's public key and opens sealed segments again. Sealing
 * lays the frames out in a FrameList, encodes the header, derives the segment key from a one-time
 * key agreement and those exact header bytes, then compresses, encrypts and tags the list. Opening
 * runs the other way with a key obtained from SegmentKey: Split checks the layout,
 * DecryptContainer tests the tag before decrypting, and DecodeFrames unpacks within size and frame
 * limits. Compressed frames are still plaintext, so a new return path must wipe the buffers it
 * leaves behind.
 */
#include "client/backup/segment.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <limits>
#include <memory>
#include <optional>
#include <utility>

#include "base/primitives/primitives.h"
#include "base/scope_guard.h"
#include "base/secret.h"
#include "client/backup/internal.h"
#include "client/backup/labels.h"

namespace vostrel::backup {
namespace {

constexpr size_t kIvSize = 16;
constexpr size_t kTagSize = 32;
constexpr size_t kBlock = 16;
constexpr size_t kPrefixSize = 6;  // magic and header length
constexpr size_t kMaxHeaderSize = 0xFFFF;
// zlib counts in unsigned int; larger buffers go through in pieces.
constexpr size_t kZlibChunk = size_t{1} << 30;

// Counts the 7-bit groups of `v`, at least one: 127 takes 1 byte, 300 takes 2. FrameList::Append
// tests limits and reserves room with this number, so it must match what AppendVarint writes.
size_t VarintSize(uint64_t v) {
  size_t n = 1;
  for (; v >= 0x80; v >>= 7) ++n;
  return n;
}

// Writes the low seven bits first and sets the high bit on each byte but the last: 300 becomes
// 0xAC 0x02.
void AppendVarint(uint64_t v, Bytes& out) {
  while (v >= 0x80) {
    out.push_back(static_cast<uint8_t>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<uint8_t>(v));
}

// A protocol-buffer varint at `pos`; nothing for a truncated one or one longer than ten bytes
// or past 64 bits.
std::optional<uint64_t> ReadVarint(std::span<const uint8_t> in, size_t& pos) {
  uint64_t v = 0;
  for (size_t i = 0; i < 10; ++i) {
    if (pos >= in.size()) return std::nullopt;
    const uint8_t b = in[pos++];
    // Nine bytes have filled 63 bits, so the tenth may add only bit 63. A larger value would lose
    // bits in the shift or announce an eleventh byte.
    if (i == 9 && b > 1) return std::nullopt;
    v |= uint64_t{static_cast<uint8_t>(b & 0x7F)} << (7 * i);
    if (b < 0x80) return v;
  }
  return std::nullopt;
}

// Both spans point into the caller's segment, so a view must not outlive those bytes. SplitSegment
// copies them out; OpenSegment uses them in place.
struct SegmentView {
  std::span<const uint8_t> header_bytes;
  backuppb::SegmentHeader header;
  std::span<const uint8_t> body;
};

Result<SegmentView> Split(std::span<const uint8_t> segment) {
  if (segment.size() < kPrefixSize ||
      !std::equal(kSegmentMagic.begin(), kSegmentMagic.end(), segment.begin())) {
    return ErrSegmentDamaged;
  }
  const size_t h = size_t{segment[4]} << 8 | segment[5];
  // The smallest body is IV, one cipher block and tag, since the fill makes even an empty
  // plaintext one block long. A 300-byte header needs at least 300 + 6 + 16 + 16 + 32 = 370 bytes.
  // `h` is at most 65535, so the sum cannot overflow.
  if (segment.size() < h + kPrefixSize + kIvSize + kBlock + kTagSize) return ErrSegmentDamaged;
  SegmentView view;
  view.header_bytes = segment.subspan(kPrefixSize, h);
  auto header = backuppb::DecodeSegmentHeader(view.header_bytes);
  if (!header || header->format != kSegmentFormat) return ErrSegmentDamaged;
  view.header = std::move(*header);
  view.body = segment.subspan(kPrefixSize + h);
  return view;
}

struct InflateEnd {
  void operator()(z_stream* z) const { inflateEnd(z); }
};
struct DeflateEnd {
  void operator()(z_stream* z) const { deflateEnd(z); }
};

// Grows `v` to `n` bytes without leaving its earlier contents behind in freed memory.
void GrowWiping(Bytes& v, size_t n) {
  if (n <= v.capacity()) {
    v.resize(n);
    return;
  }
  Bytes bigger;
  // Reserving first means the resize below cannot reallocate and drop an unwiped copy. At least
  // doubling keeps repeated growth cheap: capacity 100 and `n` 150 reserve 200.
  bigger.reserve(std::max(n, v.capacity() * 2));
  bigger.assign(v.begin(), v.end());
  bigger.resize(n);
  // After the swap `bigger` owns the old buffer and frees it on return, so the wipe has to come
  // before.
  Wipe(v);
  v.swap(bigger);
}

Result<Bytes> Gzip(std::span<const uint8_t> data) {
  z_stream z{};
  if (deflateInit2(&z, 9, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return Error("backup: gzip could not start");
  }
  std::unique_ptr<z_stream, DeflateEnd> guard(&z);
  Bytes out;
  bool done = false;
  // Covers the early error returns, where `out` may already hold compressed plaintext. Setting
  // `done` keeps the finished result from being wiped.
  ScopeGuard wipe_unfinished([&] {
    if (!done) Wipe(out);
  });
  size_t in_pos = 0;
  for (;;) {
    if (z.avail_in == 0 && in_pos < data.size()) {
      const size_t take = std::min(kZlibChunk, data.size() - in_pos);
      z.next_in = const_cast<Bytef*>(data.data() + in_pos);
      z.avail_in = static_cast<uInt>(take);
      in_pos += take;
    }
    // Z_FINISH is passed from the round that hands over the last piece until the stream ends.
    // Empty input gets it at once and gives a valid gzip stream.
    const int flush = in_pos == data.size() ? Z_FINISH : Z_NO_FLUSH;
    const size_t before = out.size();
    // Adds an eighth of the input not yet consumed, but at least 64 KiB: 8 MiB waiting adds 1 MiB.
    // Further rounds add more if needed.
    GrowWiping(out, before + std::max<size_t>(64 << 10, (data.size() - in_pos + z.avail_in) / 8));
    z.next_out = out.data() + before;
    z.avail_out = static_cast<uInt>(std::min(kZlibChunk, out.size() - before));
    const int ret = deflate(&z, flush);
    out.resize(out.size() - z.avail_out);
    if (ret == Z_STREAM_END) break;
    if (ret != Z_OK && ret != Z_BUF_ERROR) return Error("backup: gzip failed");
  }
  done = true;
  return out;
}

// Decompresses a gzip stream (members one after another, as gzip readers accept them) into at
// most `limit` bytes.
std::optional<Bytes> Gunzip(std::span<const uint8_t> data, size_t limit) {
  z_stream z{};
  if (inflateInit2(&z, 15 + 16) != Z_OK) return std::nullopt;
  std::unique_ptr<z_stream, InflateEnd> guard(&z);
  Bytes out;
  bool done = false;
  ScopeGuard wipe_unfinished([&] {
    if (!done) Wipe(out);
  });
  size_t produced = 0;
  size_t in_pos = 0;
  // One byte beyond the limit lets an overlong stream show itself: with `limit` 100 the buffer
  // grows to at most 101, and a 101st byte is refused. The largest size_t stays as it is because
  // adding 1 would wrap to 0.
  const size_t cap = limit == std::numeric_limits<size_t>::max() ? limit : limit + 1;
  for (;;) {
    if (z.avail_in == 0 && in_pos < data.size()) {
      const size_t take = std::min(kZlibChunk, data.size() - in_pos);
      z.next_in = const_cast<Bytef*>(data.data() + in_pos);
      z.avail_in = static_cast<uInt>(take);
      in_pos += take;
    }
    if (produced == out.size()) {
      if (out.size() >= cap) return std::nullopt;  // more than `limit` bytes
      GrowWiping(out, std::min(cap, std::max<size_t>(64 << 10, out.size() * 2)));
    }
    z.next_out = out.data() + produced;
    z.avail_out = static_cast<uInt>(std::min(kZlibChunk, out.size() - produced));
    const size_t room = z.avail_out;
    const uInt avail_in_before = z.avail_in;
    const int ret = inflate(&z, Z_NO_FLUSH);
    produced += room - z.avail_out;
    if (produced > limit) return std::nullopt;
    // One member is complete. Leftover input must be another gzip member, so the inflater is reset
    // and goes on writing behind the bytes already produced.
    if (ret == Z_STREAM_END) {
      if (z.avail_in == 0 && in_pos == data.size()) break;
      if (inflateReset(&z) != Z_OK) return std::nullopt;
      continue;
    }
    if (ret == Z_BUF_ERROR) {
      // No progress: either the input ran out before the stream ended, or the output is full.
      if (z.avail_in == 0 && in_pos == data.size()) return std::nullopt;
      if (z.avail_out != 0 && z.avail_in == avail_in_before) return std::nullopt;
      continue;
    }
    if (ret != Z_OK) return std::nullopt;
    // With `avail_out` at 0 zlib may still hold output it could not deliver, so only spare room
    // proves that it stopped for want of input.
    if (z.avail_in == 0 && in_pos == data.size() && z.avail_out != 0) {
      return std::nullopt;  // input used up in the middle of a stream
    }
  }
  out.resize(produced);
  done = true;
  return out;
}

// The frames of a frame list (not compressed). ErrSegmentDamaged for a bad length prefix, more
// than `max_frames` frames or a frame that does not decode.
Result<std::vector<backuppb::Frame>> DecodeList(std::span<const uint8_t> in, size_t max_frames) {
  // A first pass checks every length and counts the frames, before any frame is allocated.
  size_t count = 0;
  for (size_t pos = 0; pos < in.size(); ++count) {
    auto n = ReadVarint(in, pos);
    // `pos` is at most `in.size()`, so the subtraction cannot wrap, whereas `pos + *n` could for a
    // huge prefix. The count is tested before this frame is added, so exactly `max_frames` frames
    // still pass.
    if (!n || *n > in.size() - pos || count == max_frames) return ErrSegmentDamaged;
    pos += static_cast<size_t>(*n);
  }
  std::vector<backuppb::Frame> frames;
  frames.reserve(count);
  for (size_t pos = 0; pos < in.size();) {
    // The first pass has read this same prefix and checked its length, so the result can be
    // dereferenced and `subspan` stays in range.
    const auto n = static_cast<size_t>(*ReadVarint(in, pos));
    auto frame = backuppb::DecodeFrame(in.subspan(pos, n));
    if (!frame) return ErrSegmentDamaged;
    frames.push_back(std::move(*frame));
    pos += n;
  }
  return frames;
}

}  // namespace

FrameList::FrameList(FrameList&& other) noexcept
    : bytes_(std::move(other.bytes_)),
      frames_(std::exchange(other.frames_, 0)),
      items_(std::exchange(other.items_, 0)) {
  other.bytes_.clear();
}

FrameList& FrameList::operator=(FrameList&& other) noexcept {
  if (this != &other) {
    // The move would otherwise release the old contents unwiped. The self-assignment test matters
    // here, as this wipe would destroy the very bytes to be moved.
    Wipe(bytes_);
    bytes_ = std::move(other.bytes_);
    other.bytes_.clear();
    frames_ = std::exchange(other.frames_, 0);
    items_ = std::exchange(other.items_, 0);
  }
  return *this;
}

FrameList::~FrameList() { Wipe(bytes_); }

Result<std::vector<backuppb::Frame>> FrameList::Frames() const {
  return DecodeList(bytes_, kMaxFramesPerSegment);
}

void FrameList::Reserve(size_t bytes) {
  if (bytes <= bytes_.capacity()) return;
  const size_t used = bytes_.size();
  // GrowWiping changes the size too; shrinking back to `used` keeps the new capacity. A plain
  // vector reserve would leave the old plaintext in freed memory.
  GrowWiping(bytes_, bytes);
  bytes_.resize(used);
}

Result<> FrameList::Append(const backuppb::Frame& frame) {
  auto encoded = backuppb::Encode(frame);
  if (!encoded) return std::move(encoded).error();
  auto added = Append(frame, *encoded);
  Wipe(*encoded);
  return added;
}

// `encoded` must belong to `frame`: the bytes go into the list, while `frame` only decides whether
// the item count rises. Both limits are tested before anything is written, which is what leaves
// the list unchanged on refusal.
Result<> FrameList::Append(const backuppb::Frame& frame, std::span<const uint8_t> encoded) {
  const size_t used = bytes_.size();
  const size_t added = VarintSize(encoded.size()) + encoded.size();
  if (frames_ >= kMaxFramesPerSegment || added > kMaxFrameListBytes - used) {
    return ErrSegmentTooLarge;
  }
  // Growing through Reserve keeps the writes below from reallocating on their own and leaving
  // plaintext behind. Capacity 100 with 90 bytes used and 20 to add asks for max(110, 200) = 200.
  if (used + added > bytes_.capacity()) Reserve(std::max(used + added, 2 * bytes_.capacity()));
  AppendVarint(encoded.size(), bytes_);
  bytes_.insert(bytes_.end(), encoded.begin(), encoded.end());
  ++frames_;
  if (frame.IsItem()) ++items_;
  return Ok();
}

namespace internal {

// Sealing and SegmentKey both come through here and must pass identical header bytes to get the
// same key. The container functions use the first 32 bytes for the HMAC and the last 32 for AES.
Result<Secret> DeriveSegmentKey(std::span<const uint8_t> shared_secret,
                                std::span<const uint8_t> header) {
  const auto salt = primitives::Sha256(header);
  return primitives::HkdfSha256(shared_secret, salt, AsBytes(kSegmentLabel), kSegmentKeySize);
}

Result<Bytes> EncodeFrames(std::span<const backuppb::Frame> frames) {
  if (frames.size() > kMaxFramesPerSegment) return ErrSegmentTooLarge;
  FrameList list;
  for (const auto& frame : frames) VOSTREL_RETURN_IF_ERROR(list.Append(frame));
  return Gzip(list.bytes());
}

Result<std::vector<backuppb::Frame>> DecodeFrames(std::span<const uint8_t> body, size_t limit,
                                                  size_t max_frames) {
  auto list = Gunzip(body, limit);
  if (!list) return ErrSegmentDamaged;
  auto frames = DecodeList(*list, max_frames);
  Wipe(*list);
  return frames;
}

Result<Bytes> EncryptContainer(std::span<const uint8_t> key, std::span<const uint8_t> iv,
                               std::span<const uint8_t> plaintext) {
  if (key.size() != kSegmentKeySize || iv.size() != kIvSize) {
    return Error("backup: a segment key is 64 bytes and its IV 16");
  }
  // There is always fill, 1 to 16 bytes that each hold the count: 20 bytes get 12 bytes of value
  // 12, and 32 bytes get a whole block of 16. DecryptContainer can thus read the amount from the
  // last byte.
  const size_t fill = kBlock - plaintext.size() % kBlock;
  Bytes filled(plaintext.begin(), plaintext.end());
  filled.insert(filled.end(), fill, static_cast<uint8_t>(fill));
  auto ciphertext =
      primitives::Aes256CbcEncrypt(key.subspan(32, 32), iv, filled, primitives::Fill::kNone);
  Wipe(filled);
  if (!ciphertext) return std::move(ciphertext).error();
  Bytes out(iv.begin(), iv.end());
  out.insert(out.end(), ciphertext->begin(), ciphertext->end());
  const auto tag = primitives::HmacSha256(key.first(32), out);
  out.insert(out.end(), tag.begin(), tag.end());
  return out;
}

Result<Bytes> DecryptContainer(std::span<const uint8_t> key, std::span<const uint8_t> container) {
  if (key.size() != kSegmentKeySize || container.size() < kIvSize + kBlock + kTagSize) {
    return ErrSegmentDamaged;
  }
  const auto signed_part = container.first(container.size() - kTagSize);
  const auto tag = primitives::HmacSha256(key.first(32), signed_part);
  // Nothing is decrypted until the tag matches, so a wrong key or a changed container never
  // reaches the fill check below.
  if (!ConstantTimeEqual(tag, container.last(kTagSize))) return ErrSegmentDamaged;
  const auto ciphertext = signed_part.subspan(kIvSize);
  if (ciphertext.size() % kBlock != 0) return ErrSegmentDamaged;
  auto plaintext = primitives::Aes256CbcDecrypt(key.subspan(32, 32), container.first(kIvSize),
                                                ciphertext, primitives::Fill::kNone);
  if (!plaintext) return ErrSegmentDamaged;
  const uint8_t n = plaintext->back();
  bool padded = n >= 1 && n <= kBlock;
  // For a count outside 1 to 16 the loop starts at the end and does nothing. Otherwise it compares
  // the last `n` bytes: a final byte of 12 needs twelve bytes of 12.
  for (size_t i = plaintext->size() - (padded ? n : 0); i < plaintext->size(); ++i) {
    if ((*plaintext)[i] != n) padded = false;
  }
  if (!padded) {
    Wipe(*plaintext);  // the compressed body
    return ErrSegmentDamaged;
  }
  plaintext->resize(plaintext->size() - n);
  return plaintext;
}

Result<SealedSegment> SealSegmentWith(std::span<const uint8_t> org_public,
                                      std::span<const backuppb::Frame> frames,
                                      std::span<const uint8_t> iv, const SegmentMeta& meta,
                                      const KeyPair& one_time) {
  if (std::none_of(frames.begin(), frames.end(),
                   [](const backuppb::Frame& f) { return f.IsItem(); })) {
    return ErrNoRecords;
  }
  if (frames.size() > kMaxFramesPerSegment) return ErrSegmentTooLarge;
  FrameList list;
  for (const auto& frame : frames) VOSTREL_RETURN_IF_ERROR(list.Append(frame));
  return SealSegmentWith(org_public, list, iv, meta, one_time);
}

Result<SealedSegment> SealSegmentWith(std::span<const uint8_t> org_public, const FrameList& frames,
                                      std::span<const uint8_t> iv, const SegmentMeta& meta,
                                      const KeyPair& one_time) {
  if (frames.items() == 0) return ErrNoRecords;

  backuppb::SegmentHeader header;
  header.format = kSegmentFormat;
  header.workspace_id = meta.WorkspaceID;
  header.member_user_id = meta.MemberUserID;
  header.writer_device_id = meta.WriterDeviceID;
  header.key_version = meta.KeyVersion;
  header.ephemeral_public = one_time.Public;
  header.kind = meta.Kind;
  header.day = meta.Day;
  header.first_item_ms = meta.FirstItemMs;
  header.last_item_ms = meta.LastItemMs;
  header.item_count = frames.items();
  // Encoded once: these bytes salt the key and are the ones stored, so the header may not be
  // changed or encoded again after this.
  auto header_bytes = backuppb::Encode(header);
  if (!header_bytes) return std::move(header_bytes).error();
  if (header_bytes->size() > kMaxHeaderSize) return ErrHeaderTooLong;

  auto shared = Agree(one_time.Private.view(), org_public);
  if (!shared) return std::move(shared).error();
  auto key = DeriveSegmentKey(shared->view(), *header_bytes);
  if (!key) return std::move(key).error();
  auto body = Gzip(frames.bytes());
  if (!body) return std::move(body).error();
  auto container = EncryptContainer(key->view(), iv, *body);
  Wipe(*body);  // the compressed frames
  if (!container) return std::move(container).error();

  SealedSegment out;
  out.Segment.reserve(kPrefixSize + header_bytes->size() + container->size());
  out.Segment.insert(out.Segment.end(), kSegmentMagic.begin(), kSegmentMagic.end());
  // High byte first, as Split reads it: 300 is stored as 0x01 0x2C. The limit of 65535 tested
  // above makes two bytes enough.
  out.Segment.push_back(static_cast<uint8_t>(header_bytes->size() >> 8));
  out.Segment.push_back(static_cast<uint8_t>(header_bytes->size() & 0xFF));
  out.Segment.insert(out.Segment.end(), header_bytes->begin(), header_bytes->end());
  out.Segment.insert(out.Segment.end(), container->begin(), container->end());
  out.Header = std::move(*header_bytes);
  return out;
}

}  // namespace internal

namespace {

// A fresh one-time key pair and IV for one segment.
Result<SealedSegment> SealFresh(std::span<const uint8_t> org_public, const auto& frames,
                                const SegmentMeta& meta, SecureRandom& random) {
  // A new pair and IV for each call give each segment a key of its own, even for identical frames
  // and meta.
  auto one_time = NewKeyPair(random);
  if (!one_time) return std::move(one_time).error();
  std::array<uint8_t, kIvSize> iv{};
  random.Fill(iv);
  return internal::SealSegmentWith(org_public, frames, iv, meta, *one_time);
}

}  // namespace

Result<SealedSegment> SealSegment(std::span<const uint8_t> org_public,
                                  std::span<const backuppb::Frame> frames, const SegmentMeta& meta,
                                  SecureRandom& random) {
  return SealFresh(org_public, frames, meta, random);
}

Result<SealedSegment> SealSegment(std::span<const uint8_t> org_public, const FrameList& frames,
                                  const SegmentMeta& meta, SecureRandom& random) {
  return SealFresh(org_public, frames, meta, random);
}

// Repeats the agreement from the other side, with the organisation's private key and the one-time
// public key in the header, to reach the secret used in sealing. `header` must be the stored
// bytes, as in SplitResult::HeaderBytes, because their hash salts the key.
Result<Secret> SegmentKey(const KeyPair& org, std::span<const uint8_t> header) {
  auto decoded = backuppb::DecodeSegmentHeader(header);
  if (!decoded) return ErrSegmentDamaged;
  auto shared = internal::Agree(org.Private.view(), decoded->ephemeral_public);
  if (!shared) return ErrSegmentDamaged;
  return internal::DeriveSegmentKey(shared->view(), header);
}

Result<SplitResult> SplitSegment(std::span<const uint8_t> segment) {
  auto view = Split(segment);
  if (!view) return std::move(view).error();
  SplitResult out;
  out.HeaderBytes.assign(view->header_bytes.begin(), view->header_bytes.end());
  out.Header = std::move(view->header);
  out.Body.assign(view->body.begin(), view->body.end());
  return out;
}

Result<OpenedSegment> OpenSegment(std::span<const uint8_t> segment, std::span<const uint8_t> key) {
  auto view = Split(segment);
  if (!view) return std::move(view).error();
  auto plaintext = internal::DecryptContainer(key, view->body);
  if (!plaintext) return std::move(plaintext).error();
  auto frames = internal::DecodeFrames(*plaintext);
  Wipe(*plaintext);
  if (!frames) return std::move(frames).error();
  // An empty list decodes without error, so this test must come before `front()`, which needs an
  // element.
  if (frames->empty()) return ErrSegmentDamaged;
  const backuppb::SegmentInfo* info = frames->front().info();
  if (info == nullptr || info->member_user_id != view->header.member_user_id ||
      info->writer_device_id != view->header.writer_device_id) {
    return ErrSegmentDamaged;
  }
  OpenedSegment out;
  out.Header = std::move(view->header);
  out.Frames = std::move(*frames);
  return out;
}

}  // namespace vostrel::backup
