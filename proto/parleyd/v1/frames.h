#pragma once
// Plain C++ records for the WebSocket frames of parleyd.v1 (proto/parleyd/v1/wire.proto), with
// their encoders and decoders. The frame client and the test chat server use these; the
// generated protobuf classes stay inside this package's .cc files.
//
// Plain records for each schema live in proto/ next to the schema file (frames.h here,
// backup/v1/records.h for vostrel.backup.v1); the payload's records live in client/payload.
//
// Field names are the schema's. A field absent on the wire reads as its zero value; a oneof is
// a std::variant whose first alternative (std::monostate) means "no case set", and whose index
// equals the case's field number. Unknown fields are skipped when decoding and not kept.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/encoding.h"
#include "base/result.h"

namespace vostrel::parleyd {

struct Hello {
  std::string app_version{};
  friend bool operator==(const Hello&, const Hello&) = default;
};

struct Welcome {
  uint32_t one_time_prekeys_remaining = 0;
  bool prekeys_low = false;
  uint64_t server_time_ms = 0;
  uint64_t pending_messages = 0;
  friend bool operator==(const Welcome&, const Welcome&) = default;
};

// One sealed copy of a message for one recipient device.
struct SendMessage {
  Bytes client_msg_id{};  // 16 random bytes, echoed by the receipt or error
  Bytes to_user_id{};     // 16-byte UUID
  uint32_t to_device_id = 0;
  uint32_t signal_type = 0;
  Bytes ciphertext{};
  Bytes channel_id{};  // 16-byte UUID, or empty outside any channel
  bool notify = false;
  friend bool operator==(const SendMessage&, const SendMessage&) = default;
};

struct DeliveredTo {
  uint32_t device_id = 0;
  Bytes msg_id{};
  friend bool operator==(const DeliveredTo&, const DeliveredTo&) = default;
};

struct SendReceipt {
  Bytes client_msg_id{};
  uint64_t server_ts_ms = 0;
  std::vector<DeliveredTo> delivered_to{};
  friend bool operator==(const SendReceipt&, const SendReceipt&) = default;
};

// One relayed message for this device.
struct EnvelopeIn {
  Bytes msg_id{};
  Bytes from_user_id{};
  uint32_t from_device_id = 0;
  Bytes to_user_id{};
  uint32_t to_device_id = 0;
  uint32_t signal_type = 0;
  Bytes ciphertext{};
  uint64_t server_ts_ms = 0;
  Bytes channel_id{};
  friend bool operator==(const EnvelopeIn&, const EnvelopeIn&) = default;
};

struct Ack {
  std::vector<Bytes> msg_ids{};
  friend bool operator==(const Ack&, const Ack&) = default;
};

struct Ping {
  uint64_t nonce = 0;
  friend bool operator==(const Ping&, const Ping&) = default;
};

struct Pong {
  uint64_t nonce = 0;
  friend bool operator==(const Pong&, const Pong&) = default;
};

struct ServerError {
  // Open: a number outside the table survives decoding.
  enum class Code : int32_t {
    CODE_UNSPECIFIED = 0,
    CODE_INVALID_FRAME = 1,
    CODE_UNKNOWN_RECIPIENT = 2,
    CODE_CIPHERTEXT_TOO_LARGE = 3,
    CODE_NOT_A_MEMBER = 4,
    CODE_INTERNAL = 5,
  };
  Code code = Code::CODE_UNSPECIFIED;
  std::string message{};
  Bytes client_msg_id{};  // empty when the error names no send
  friend bool operator==(const ServerError&, const ServerError&) = default;
};

// The code's name ("CODE_NOT_A_MEMBER"), or its decimal digits when it has none ("17").
std::string Name(ServerError::Code code);
// The code with this name, if any.
std::optional<ServerError::Code> ServerErrorCodeFromName(std::string_view name);

struct ClosedByNewer {
  friend bool operator==(const ClosedByNewer&, const ClosedByNewer&) = default;
};
struct ChannelEpochChanged {
  Bytes channel_id{};
  int32_t epoch = 0;
  friend bool operator==(const ChannelEpochChanged&, const ChannelEpochChanged&) = default;
};
struct HuddleChanged {
  Bytes channel_id{};
  bool active = false;
  std::vector<std::string> identities{};
  friend bool operator==(const HuddleChanged&, const HuddleChanged&) = default;
};
struct CheckDocuments {
  friend bool operator==(const CheckDocuments&, const CheckDocuments&) = default;
};
struct CheckMail {
  friend bool operator==(const CheckMail&, const CheckMail&) = default;
};
struct HuddleInvite {
  Bytes channel_id{};
  Bytes from_user_id{};
  friend bool operator==(const HuddleInvite&, const HuddleInvite&) = default;
};
struct BackupsChanged {
  friend bool operator==(const BackupsChanged&, const BackupsChanged&) = default;
};

struct SystemEvent {
  enum class EventCase {
    kNotSet = 0,
    kClosedByNewer = 1,
    kChannelEpochChanged = 2,
    kHuddleChanged = 3,
    kCheckDocuments = 4,
    kCheckMail = 5,
    kHuddleInvite = 6,
    kBackupsChanged = 7,
  };
  std::variant<std::monostate, ClosedByNewer, ChannelEpochChanged, HuddleChanged, CheckDocuments,
               CheckMail, HuddleInvite, BackupsChanged>
      event{};

  EventCase event_case() const { return static_cast<EventCase>(event.index()); }
  // Each returns the case's record only when that case is set.
  const ClosedByNewer* closed_by_newer() const { return std::get_if<ClosedByNewer>(&event); }
  const ChannelEpochChanged* channel_epoch_changed() const {
    return std::get_if<ChannelEpochChanged>(&event);
  }
  const HuddleChanged* huddle_changed() const { return std::get_if<HuddleChanged>(&event); }
  const CheckDocuments* check_documents() const { return std::get_if<CheckDocuments>(&event); }
  const CheckMail* check_mail() const { return std::get_if<CheckMail>(&event); }
  const HuddleInvite* huddle_invite() const { return std::get_if<HuddleInvite>(&event); }
  const BackupsChanged* backups_changed() const { return std::get_if<BackupsChanged>(&event); }

  friend bool operator==(const SystemEvent&, const SystemEvent&) = default;
};

// What the client sends.
struct ClientFrame {
  enum class PayloadCase { kNotSet = 0, kHello = 1, kSend = 2, kAck = 3, kPing = 4 };
  std::variant<std::monostate, Hello, SendMessage, Ack, Ping> payload{};

  PayloadCase payload_case() const { return static_cast<PayloadCase>(payload.index()); }
  const Hello* hello() const { return std::get_if<Hello>(&payload); }
  const SendMessage* send() const { return std::get_if<SendMessage>(&payload); }
  const Ack* ack() const { return std::get_if<Ack>(&payload); }
  const Ping* ping() const { return std::get_if<Ping>(&payload); }

  friend bool operator==(const ClientFrame&, const ClientFrame&) = default;
};

// What the server sends.
struct ServerFrame {
  enum class PayloadCase {
    kNotSet = 0,
    kWelcome = 1,
    kEnvelope = 2,
    kReceipt = 3,
    kPong = 4,
    kError = 5,
    kEvent = 6,
  };
  std::variant<std::monostate, Welcome, EnvelopeIn, SendReceipt, Pong, ServerError, SystemEvent>
      payload{};

  PayloadCase payload_case() const { return static_cast<PayloadCase>(payload.index()); }
  const Welcome* welcome() const { return std::get_if<Welcome>(&payload); }
  const EnvelopeIn* envelope() const { return std::get_if<EnvelopeIn>(&payload); }
  const SendReceipt* receipt() const { return std::get_if<SendReceipt>(&payload); }
  const Pong* pong() const { return std::get_if<Pong>(&payload); }
  const ServerError* error() const { return std::get_if<ServerError>(&payload); }
  const SystemEvent* event() const { return std::get_if<SystemEvent>(&payload); }

  friend bool operator==(const ServerFrame&, const ServerFrame&) = default;
};

// The standard binary encoding (one frame per binary WebSocket message). Fails only for a
// string field that is not valid UTF-8 (the peer's decoder would refuse the frame) or a frame
// too large to encode: "parleyd: encode ClientFrame: %w".
Result<Bytes> Encode(const ClientFrame& frame);
Result<Bytes> Encode(const ServerFrame& frame);
// The same encoding of a client frame written over *out (whose capacity is reused), for a
// writer that encodes frame after frame. Fails as Encode does; *out is then unspecified.
Result<> EncodeTo(const ClientFrame& frame, std::string* out);

// Decoding never reads past `data` and fails with "parleyd: decode ServerFrame: %w" for bytes
// that are not a valid frame (including string fields that are not valid UTF-8).
Result<ClientFrame> DecodeClientFrame(std::span<const uint8_t> data);
Result<ServerFrame> DecodeServerFrame(std::span<const uint8_t> data);

}  // namespace vostrel::parleyd
