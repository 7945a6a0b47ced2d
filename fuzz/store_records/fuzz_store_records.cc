// The store's own records, as read back once their sealing is opened: the account record and an
// outbox row's frame. A file edited or damaged on disk (with its data key at hand) reaches these
// decoders. The first byte picks the record; whatever decodes is encoded again and must decode to
// the same record.
#include <google/protobuf/stubs/logging.h>

#include <cstdlib>

#include "client/store/records.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  google::protobuf::SetLogHandler(nullptr);
  return 0;
}

namespace {

using namespace vostrel;

bool SameAccount(const store::Account& a, const store::Account& b) {
  const auto ka = a.DeviceKey.view();
  const auto kb = b.DeviceKey.view();
  return a.ServerURL == b.ServerURL && a.Email == b.Email && a.UserID == b.UserID &&
         a.DeviceID == b.DeviceID && std::equal(ka.begin(), ka.end(), kb.begin(), kb.end());
}

void Account(std::span<const uint8_t> in) {
  auto account = store::internal::DecodeAccount(in);
  if (!account) return;
  auto text = store::internal::EncodeAccount(*account);
  if (!text) std::abort();
  auto back = store::internal::DecodeAccount(text->view());
  if (!back || !SameAccount(*back, *account)) std::abort();
}

void OutboxFrame(std::span<const uint8_t> in) {
  auto frame = store::internal::DecodeOutboxFrame(in);
  if (!frame) return;
  auto bytes = backuppb::Encode(*frame);
  // A frame whose text is not UTF-8 decodes but is refused by the encoder; the upload sets such
  // a row aside.
  if (!bytes) return;
  auto back = store::internal::DecodeOutboxFrame(*bytes);
  if (!back || !(*back == *frame)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::span<const uint8_t> in(data + 1, size - 1);
  if (data[0] % 2 == 0) {
    Account(in);
  } else {
    OutboxFrame(in);
  }
  return 0;
}
