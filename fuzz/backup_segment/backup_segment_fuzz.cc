// Fuzzes the reading of backup segments. The first input byte picks what the rest is:
//   0  a whole segment, opened with the key its header gives and with a fixed key;
//   1  the compressed body of a segment whose container is sealed here with a valid tag, so the
//      gzip reader, the frame list and the first-frame rule see the input;
//   2  a frame list, compressed here and then treated as in 1.
// Whatever opens must re-encode and read back to the same frames.

#include <zlib.h>

#include <cstdint>
#include <cstdlib>
#include <span>

#include "client/backup/internal.h"
#include "client/backup/keys.h"
#include "client/backup/segment.h"

namespace {

using namespace vostrel;
using namespace vostrel::backup;

struct Fixture {
  KeyPair org;
  Bytes prefix;  // magic, length and header of a real segment
  Bytes key;     // its segment key
  std::string member;
  uint32_t device = 0;
};

const Fixture& GetFixture() {
  static const Fixture* f = [] {
    auto* out = new Fixture;
    Bytes seed(32);
    for (size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<uint8_t>(i);
    out->org = OrgKey(seed).value();
    out->member = "0f4a8d3e-5a4b-4c3d-9e2f-112233445566";
    out->device = 7;
    backuppb::Frame info{
        backuppb::SegmentInfo{.member_user_id = out->member, .writer_device_id = out->device}};
    backuppb::Frame message{backuppb::Message{.client_msg_id = "m"}};
    const SegmentMeta meta{.WorkspaceID = "ws",
                           .MemberUserID = out->member,
                           .WriterDeviceID = out->device,
                           .KeyVersion = 1,
                           .Kind = backuppb::SegmentHeader::Kind::KIND_DELTA,
                           .Day = "2024-01-02"};
    const std::vector<backuppb::Frame> frames{info, message};
    auto sealed = SealSegment(out->org.Public, frames, meta).value();
    out->prefix.assign(sealed.Segment.begin(), sealed.Segment.begin() + 6 + sealed.Header.size());
    const auto key = SegmentKey(out->org, sealed.Header).value();
    out->key.assign(key.view().begin(), key.view().end());
    return out;
  }();
  return *f;
}

Bytes Gzip(std::span<const uint8_t> data) {
  z_stream z{};
  if (deflateInit2(&z, 1, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) std::abort();
  Bytes out(deflateBound(&z, static_cast<uLong>(data.size())) + 32);
  z.next_in = const_cast<Bytef*>(data.data());
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  if (deflate(&z, Z_FINISH) != Z_STREAM_END) std::abort();
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

void CheckOpened(const Result<OpenedSegment>& opened) {
  if (!opened) {
    if (!Is(opened.error(), ErrSegmentDamaged)) std::abort();
    return;
  }
  const auto& frames = opened->Frames;
  if (frames.empty() || frames[0].info() == nullptr ||
      frames[0].info()->member_user_id != opened->Header.member_user_id ||
      frames[0].info()->writer_device_id != opened->Header.writer_device_id) {
    std::abort();
  }
  auto body = internal::EncodeFrames(frames);
  if (!body) std::abort();
  auto back = internal::DecodeFrames(*body);
  if (!back || *back != frames) std::abort();
}

void OpenBody(std::span<const uint8_t> body, const Fixture& f) {
  static const uint8_t kIv[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  auto container = internal::EncryptContainer(f.key, kIv, body);
  if (!container) std::abort();
  Bytes segment = f.prefix;
  segment.insert(segment.end(), container->begin(), container->end());
  CheckOpened(OpenSegment(segment, f.key));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const Fixture& f = GetFixture();
  const std::span<const uint8_t> rest(data + 1, size - 1);
  switch (data[0] % 3) {
    case 0: {
      CheckOpened(OpenSegment(rest, f.key));
      auto split = SplitSegment(rest);
      if (!split) {
        if (!Is(split.error(), ErrSegmentDamaged)) std::abort();
        break;
      }
      auto key = SegmentKey(f.org, split->HeaderBytes);
      if (!key) {
        if (!Is(key.error(), ErrSegmentDamaged)) std::abort();
        break;
      }
      CheckOpened(OpenSegment(rest, key->view()));
      break;
    }
    case 1:
      OpenBody(rest, f);
      break;
    case 2:
      OpenBody(Gzip(rest), f);
      break;
  }
  return 0;
}
