// Screenshots come from the remote machine. Input layout: four bytes of region corners, then the
// PNG. Zoom and Preview either fail or give a picture within the size limits; neither allocates
// for a picture whose header is larger than the limit.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "agent/desktop/computer.h"

using namespace vostrel;
using namespace vostrel::agent::desktop;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  std::span<const uint8_t> png(data + 4, size - 4);
  auto zoomed = Zoom(png, 64, 48, data[0], data[1], data[2], data[3]);
  (void)zoomed;
  auto preview = Preview(png);
  if (preview) {
    if (preview->Width <= 0 || preview->Height <= 0) std::abort();
    if (preview->Width > kMaxPictureSide || preview->Height > kMaxPictureSide) std::abort();
  }
  return 0;
}
