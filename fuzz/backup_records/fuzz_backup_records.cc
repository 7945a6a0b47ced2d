// Backup records come back from the server's storage and from other devices. The first byte
// picks the record type; the rest is decoded, re-encoded and decoded again.
#include <google/protobuf/stubs/logging.h>

#include <cstdlib>

#include "proto/backup/v1/records.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  google::protobuf::SetLogHandler(nullptr);
  return 0;
}

namespace {

template <typename Record>
void RoundTrip(const vostrel::Result<Record>& decoded,
               vostrel::Result<Record> (*decode)(std::span<const uint8_t>)) {
  if (!decoded) return;
  auto bytes = vostrel::backuppb::Encode(*decoded);
  if (!bytes) std::abort();
  auto back = decode(*bytes);
  if (!back || !(*back == *decoded)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vostrel::backuppb;
  if (size == 0) return 0;
  const std::span<const uint8_t> in(data + 1, size - 1);
  switch (data[0] % 5) {
    case 0: {
      auto f = DecodeFrame(in);
      RoundTrip(f, &DecodeFrame);
      if (f) {
        (void)f->IsItem();
        if (!FrameToJson(*f)) std::abort();
      }
      break;
    }
    case 1:
      RoundTrip(DecodeSegmentHeader(in), &DecodeSegmentHeader);
      break;
    case 2:
      RoundTrip(DecodeKeyStatement(in), &DecodeKeyStatement);
      break;
    case 3:
      RoundTrip(DecodeSealedBox(in), &DecodeSealedBox);
      break;
    case 4:
      RoundTrip(DecodeSegmentKeys(in), &DecodeSegmentKeys);
      break;
  }
  return 0;
}
