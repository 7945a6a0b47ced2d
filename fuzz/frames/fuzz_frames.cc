// WebSocket frames from the server (and, for the test server, from clients): decoding takes any
// bytes; a decoded frame encodes again and decodes to the same record.
#include <google/protobuf/stubs/logging.h>

#include <cstdlib>

#include "proto/parleyd/v1/frames.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  google::protobuf::SetLogHandler(nullptr);
  return 0;
}

template <typename Frame>
void RoundTrip(const vostrel::Result<Frame>& decoded,
               vostrel::Result<Frame> (*decode)(std::span<const uint8_t>)) {
  if (!decoded) return;
  auto bytes = vostrel::parleyd::Encode(*decoded);
  if (!bytes) std::abort();
  auto back = decode(*bytes);
  if (!back || !(*back == *decoded)) std::abort();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vostrel::parleyd;
  const std::span<const uint8_t> in(data, size);
  RoundTrip(DecodeServerFrame(in), &DecodeServerFrame);
  RoundTrip(DecodeClientFrame(in), &DecodeClientFrame);
  if (auto f = DecodeServerFrame(in); f && f->error()) (void)Name(f->error()->code);
  return 0;
}
