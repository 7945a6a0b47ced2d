// Event-stream bodies as a server sends them: any bytes, cut into pieces anywhere, give the same
// events as the whole body at once, and no line past the cap is ever kept.
#include <cstdlib>
#include <string>
#include <vector>

#include "mcp/sse.h"

namespace {

std::vector<std::string> Read(std::string_view body, size_t piece, bool* failed) {
  std::vector<std::string> got;
  vostrel::mcp::EventStreamReader r(
      [&](const vostrel::mcp::StreamEvent& ev) -> vostrel::Result<> {
        got.push_back(ev.event + "\x01" + ev.data + "\x01" + ev.id);
        return vostrel::Ok();
      },
      64);
  *failed = false;
  for (size_t i = 0; i < body.size() && !*failed; i += piece) {
    if (!r.Feed(body.substr(i, piece))) *failed = true;
  }
  return got;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  size_t piece = data[0] % 7 + 1;
  std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  bool failed_whole = false, failed_pieces = false;
  auto whole = Read(body, body.size() ? body.size() : 1, &failed_whole);
  auto pieces = Read(body, piece, &failed_pieces);
  if (failed_whole != failed_pieces) std::abort();
  if (!failed_whole && whole != pieces) std::abort();
  return 0;
}
