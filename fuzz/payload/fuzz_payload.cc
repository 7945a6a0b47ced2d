// Message bodies from other devices: Decode must take any bytes, and whatever it returns must
// survive Encode and Decode unchanged. The same bytes are tried as a history bundle.
#include <google/protobuf/stubs/logging.h>

#include <cstdlib>

#include "client/payload/payload.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  google::protobuf::SetLogHandler(nullptr);  // invalid UTF-8 is expected here; keep quiet
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vostrel::payload;
  const std::span<const uint8_t> body(data, size);
  const Content c = Decode(body);
  (void)Notifies(c);
  if (auto again = Encode(c)) {
    if (!(Decode(*again) == c)) std::abort();
  }
  if (auto bundle = DecodeHistoryBundle(body)) {
    auto bytes = EncodeHistoryBundle(*bundle);
    if (!bytes) std::abort();  // a decoded bundle is valid UTF-8 throughout
    auto back = DecodeHistoryBundle(*bytes);
    if (!back || !(*back == *bundle)) std::abort();
  }
  return 0;
}
