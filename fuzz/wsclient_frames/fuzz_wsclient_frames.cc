// One message from the server through the frame client's reader: whatever the bytes, the reader
// never fails; text never reaches a callback; an envelope is acknowledged only when its owner
// took it in, under its own id; every answer resolves one send with exactly one of a receipt or
// a server error.
#include <google/protobuf/stubs/logging.h>

#include <cstdlib>
#include <optional>
#include <string_view>

#include "client/wsclient/dispatch.h"

namespace {

using vostrel::Bytes;
using vostrel::Context;
using vostrel::Error;
using vostrel::Result;
using namespace vostrel::wsclient;

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  google::protobuf::SetLogHandler(nullptr);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const auto kind = (data[0] & 1) ? internal::MessageKind::kBinary : internal::MessageKind::kText;
  const std::string_view body(reinterpret_cast<const char*>(data + 1), size - 1);
  const bool take = (data[0] & 2) == 0;

  int calls = 0;
  std::optional<Bytes> offered;
  std::optional<Bytes> acked;
  Config cfg;
  cfg.OnEnvelope = [&](const Context&, const Envelope& e) -> Result<> {
    ++calls;
    offered = e.MsgID;
    if (take) return vostrel::Ok();
    return Error("not taken");
  };
  cfg.OnWelcome = [&](const Context&, const Welcome&) { ++calls; };
  cfg.OnEpochChanged = [&](const Context&, const Bytes&, int32_t) { ++calls; };
  cfg.OnHuddleChanged = [&](const Context&, const Bytes&, bool, const std::vector<std::string>&) {
    ++calls;
  };
  cfg.OnCheckDocuments = [&](const Context&) { ++calls; };
  cfg.OnCheckMail = [&](const Context&) { ++calls; };
  cfg.OnHuddleInvite = [&](const Context&, const Bytes&, const Bytes&) { ++calls; };
  cfg.OnBackupsChanged = [&](const Context&) { ++calls; };

  internal::Sinks sinks;
  sinks.ack = [&](Bytes id) {
    Check(!acked.has_value());
    acked = std::move(id);
  };
  sinks.resolve = [&](const Bytes& id, std::optional<Receipt> receipt, std::optional<Error> err) {
    ++calls;
    Check(receipt.has_value() != err.has_value());
    if (err) {
      Check(!id.empty());
      Check(err->Text().rfind("wsclient: server error ", 0) == 0);
      Check(vostrel::As<ServerError>(*err) != nullptr);
    }
  };

  internal::HandleMessage(Context::Background(), cfg, sinks, kind, body);

  Check(calls <= 1);
  if (kind == internal::MessageKind::kText) Check(calls == 0);
  if (acked) Check(take && offered && *acked == *offered);
  if (offered && take) Check(acked.has_value());
  if (offered && !take) Check(!acked.has_value());
  return 0;
}
