// Replies of the cloud platform are outside input. Input layout: one selector byte, then the
// reply's bytes. Decoded records must survive a round trip through their own encoding; the line
// splitter must give the same lines however the stream is cut into chunks.
#include <cstdlib>
#include <string>
#include <vector>

#include "cloud/client.h"
#include "cloud/computer.h"
#include "cloud/service.h"

namespace {

using namespace vostrel;
using namespace vostrel::cloud;

void Check(bool ok) {
  if (!ok) std::abort();
}

// Decodes, encodes, decodes again: the second value encodes to the same text as the first.
template <typename T>
void RoundTrip(std::string_view text) {
  T first{};
  if (!DecodeJSON(text, first)) return;
  auto encoded = EncodeJSON(first);
  Check(encoded.has_value());
  T second{};
  Check(DecodeJSON(*encoded, second).has_value());
  auto again = EncodeJSON(second);
  Check(again.has_value() && *again == *encoded);
}

std::vector<std::string> Split(std::string_view stream, size_t chunk, bool* failed) {
  std::vector<std::string> lines;
  LineSplitter splitter;
  auto collect = [&](std::string_view line) {
    Check(line.find('\n') == std::string_view::npos);
    Check(line.size() < kStreamLineBuffer);
    if (auto payload = DataPayload(line)) Check(payload->size() + 6 == line.size());
    lines.emplace_back(line);
  };
  *failed = false;
  for (size_t i = 0; i < stream.size(); i += chunk) {
    if (!splitter.Feed(stream.substr(i, chunk), collect)) {
      *failed = true;
      return lines;
    }
  }
  splitter.Finish(collect);
  return lines;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t selector = data[0];
  std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);

  switch (selector % 8) {
    case 0:
      RoundTrip<DisplaySize>(text);
      break;
    case 1:
      RoundTrip<CommandResult>(text);
      break;
    case 2: {
      RoundTrip<VMConfig>(text);
      VMConfig config;
      if (DecodeJSON(text, config)) Check(HasDesktop(&config) == (config.Image == kDesktopImage));
      break;
    }
    case 3: {
      // A refusal's body: its message and code, and the price it may carry.
      APIError api;
      if (DecodeJSON(text, api)) RoundTrip<APIError>(text);
      api.StatusCode = 409;
      api.Code = (selector & 0x80) ? "ERR_PRICE_CHANGED" : "ERR_PRICE_CONFIRMATION_REQUIRED";
      api.body = std::string(text);
      Error e = priceConfirmation(api.ToError());
      const auto* price = As<PriceConfirmationError>(e);
      Check(price != nullptr);
      Check(price->Changed == ((selector & 0x80) != 0));
      Check(As<APIError>(e) != nullptr);
      break;
    }
    case 4: {
      // The same stream in one piece and in chunks of a size taken from the selector.
      bool whole_failed = false, chunked_failed = false;
      auto whole = Split(text, text.size() + 1, &whole_failed);
      auto chunked = Split(text, 1 + (selector >> 3), &chunked_failed);
      Check(whole_failed == chunked_failed);
      if (!whole_failed) Check(whole == chunked);
      break;
    }
    case 5:
      RoundTrip<Service>(text);
      break;
    case 6: {
      RoundTrip<DeploymentList>(text);
      RoundTrip<ExecCredential>(text);
      PostgresExtensions list;
      if (DecodeJSON(text, list)) {
        RoundTrip<PostgresExtensions>(text);
        size_t absent = 0;
        for (const auto& e : list.Extensions) absent += e.Ensure == kExtensionAbsent;
        Check(list.Installed().size() + absent == list.Extensions.size());
      }
      break;
    }
    default: {
      auto j = ParseJSON(text);
      if (j) Check(ParseJSON(DumpJSON(*j)).has_value());
      break;
    }
  }
  return 0;
}
