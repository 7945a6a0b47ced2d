// The agent API's list of waiting letters: any answer body decodes or fails without crashing, and
// what decodes survives being written out and read again unchanged.
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>

#include "base/json.h"
#include "bridge/internal/mailbox/mailbox.h"

namespace {

using vostrel::bridge::mailbox::Message;

nlohmann::json Encode(const std::vector<Message>& mail) {
  nlohmann::json out = nlohmann::json::array();
  for (const auto& m : mail) {
    nlohmann::json thread = nlohmann::json::array();
    for (const auto& t : m.Thread) {
      thread.push_back({{"sent", t.Sent}, {"subject", t.Subject}, {"body", t.Body}, {"at", t.At}});
    }
    out.push_back({{"id", m.ID},
                   {"from", m.From},
                   {"subject", m.Subject},
                   {"body", m.Body},
                   {"truncated", m.Truncated},
                   {"received_at", m.ReceivedAt},
                   {"thread", thread}});
  }
  return {{"mail", out}};
}

bool Same(const std::vector<Message>& a, const std::vector<Message>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].ID != b[i].ID || a[i].From != b[i].From || a[i].Subject != b[i].Subject ||
        a[i].Body != b[i].Body || a[i].Truncated != b[i].Truncated ||
        a[i].ReceivedAt != b[i].ReceivedAt || a[i].Thread.size() != b[i].Thread.size()) {
      return false;
    }
    for (size_t j = 0; j < a[i].Thread.size(); ++j) {
      const auto &x = a[i].Thread[j], &y = b[i].Thread[j];
      if (x.Sent != y.Sent || x.Subject != y.Subject || x.Body != y.Body || x.At != y.At) {
        return false;
      }
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto mail = vostrel::bridge::mailbox::DecodeMail(text);
  if (!mail) return 0;
  // Texts that were not valid UTF-8 come back replaced, so compare the second round only.
  auto once = vostrel::bridge::mailbox::DecodeMail(vostrel::json::Dump(Encode(*mail)));
  if (!once) std::abort();
  auto twice = vostrel::bridge::mailbox::DecodeMail(vostrel::json::Dump(Encode(*once)));
  if (!twice || !Same(*once, *twice)) std::abort();
  return 0;
}
