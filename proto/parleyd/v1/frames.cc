/*
 * Translates between the plain frame records and the generated protobuf messages, and so to and
 * from bytes. Encode copies a record into a message with ToPb and serialises it, while the two
 * decoders parse into a message and copy it out with FromPb. EncodeTo gives the same encoding in a
 * caller's reusable string: send frames are written by hand without a message object, and the rest
 * go through ToPb. A field added to the schema therefore has to be added to ToPb and FromPb, and
 * for a send frame also to the hand-written size sum and writer, which must agree to the byte.
 */
#include "proto/parleyd/v1/frames.h"

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>

#include <climits>
#include <type_traits>

#include "base/format.h"
#include "parleyd/v1/wire.pb.h"
#include "proto/proto_util.h"

namespace wire = ::parleyd::v1;

namespace vostrel::parleyd {
namespace {

using protoutil::Bin;
using protoutil::Overloaded;
using protoutil::Str;

// ---- plain record -> generated message

void ToPb(const SystemEvent& in, wire::SystemEvent* out) {
  // std::visit needs a handler for each alternative, so a new event type without one does not
  // compile. Records without fields still call their mutable_ accessor, because that call is what
  // selects the oneof case; without it the event would go out with no case set. An unset record
  // leaves the message untouched.
  std::visit(Overloaded{
                 [](const std::monostate&) {},
                 [&](const ClosedByNewer&) { out->mutable_closed_by_newer(); },
                 [&](const ChannelEpochChanged& e) {
                   auto* m = out->mutable_channel_epoch_changed();
                   m->set_channel_id(Str(e.channel_id));
                   m->set_epoch(e.epoch);
                 },
                 [&](const HuddleChanged& e) {
                   auto* m = out->mutable_huddle_changed();
                   m->set_channel_id(Str(e.channel_id));
                   m->set_active(e.active);
                   // Identities are text and are passed on as they are, whereas ids are held as
                   // Bytes and go through Str.
                   for (const auto& id : e.identities) m->add_identities(id);
                 },
                 [&](const CheckDocuments&) { out->mutable_check_documents(); },
                 [&](const CheckMail&) { out->mutable_check_mail(); },
                 [&](const HuddleInvite& e) {
                   auto* m = out->mutable_huddle_invite();
                   m->set_channel_id(Str(e.channel_id));
                   m->set_from_user_id(Str(e.from_user_id));
                 },
                 [&](const BackupsChanged&) { out->mutable_backups_changed(); },
             },
             in.event);
}

void ToPb(const ClientFrame& in, wire::ClientFrame* out) {
  std::visit(Overloaded{
                 [](const std::monostate&) {},
                 [&](const Hello& h) { out->mutable_hello()->set_app_version(h.app_version); },
                 [&](const SendMessage& s) {
                   auto* m = out->mutable_send();
                   m->set_client_msg_id(Str(s.client_msg_id));
                   m->set_to_user_id(Str(s.to_user_id));
                   m->set_to_device_id(s.to_device_id);
                   m->set_signal_type(s.signal_type);
                   m->set_ciphertext(Str(s.ciphertext));
                   m->set_channel_id(Str(s.channel_id));
                   m->set_notify(s.notify);
                 },
                 [&](const Ack& a) {
                   auto* m = out->mutable_ack();
                   // The ids keep their order and any duplicates.
                   for (const auto& id : a.msg_ids) m->add_msg_ids(Str(id));
                 },
                 [&](const Ping& p) { out->mutable_ping()->set_nonce(p.nonce); },
             },
             in.payload);
}

void ToPb(const ServerFrame& in, wire::ServerFrame* out) {
  std::visit(Overloaded{
                 [](const std::monostate&) {},
                 [&](const Welcome& w) {
                   auto* m = out->mutable_welcome();
                   m->set_one_time_prekeys_remaining(w.one_time_prekeys_remaining);
                   m->set_prekeys_low(w.prekeys_low);
                   m->set_server_time_ms(w.server_time_ms);
                   m->set_pending_messages(w.pending_messages);
                 },
                 [&](const EnvelopeIn& e) {
                   auto* m = out->mutable_envelope();
                   m->set_msg_id(Str(e.msg_id));
                   m->set_from_user_id(Str(e.from_user_id));
                   m->set_from_device_id(e.from_device_id);
                   m->set_to_user_id(Str(e.to_user_id));
                   m->set_to_device_id(e.to_device_id);
                   m->set_signal_type(e.signal_type);
                   m->set_ciphertext(Str(e.ciphertext));
                   m->set_server_ts_ms(e.server_ts_ms);
                   m->set_channel_id(Str(e.channel_id));
                 },
                 [&](const SendReceipt& r) {
                   auto* m = out->mutable_receipt();
                   m->set_client_msg_id(Str(r.client_msg_id));
                   m->set_server_ts_ms(r.server_ts_ms);
                   for (const auto& d : r.delivered_to) {
                     auto* dm = m->add_delivered_to();
                     dm->set_device_id(d.device_id);
                     dm->set_msg_id(Str(d.msg_id));
                   }
                 },
                 [&](const Pong& p) { out->mutable_pong()->set_nonce(p.nonce); },
                 [&](const ServerError& e) {
                   auto* m = out->mutable_error();
                   // Only the number is carried over, so a code outside the table is sent
                   // unchanged. The named values must keep the schema's numbers.
                   m->set_code(static_cast<wire::ServerError_Code>(e.code));
                   m->set_message(e.message);
                   m->set_client_msg_id(Str(e.client_msg_id));
                 },
                 [&](const SystemEvent& e) { ToPb(e, out->mutable_event()); },
             },
             in.payload);
}

// ---- generated message -> plain record

SystemEvent FromPb(const wire::SystemEvent& in) {
  SystemEvent out;
  // A case this schema doesn't know is parsed as an unknown field, so it arrives here as
  // EVENT_NOT_SET and yields an empty record, not an error. There is no default label, which lets
  // a compiler's switch warning point at a case that was added to the schema but not handled.
  switch (in.event_case()) {
    case wire::SystemEvent::kClosedByNewer:
      out.event = ClosedByNewer{};
      break;
    case wire::SystemEvent::kChannelEpochChanged:
      out.event = ChannelEpochChanged{Bin(in.channel_epoch_changed().channel_id()),
                                      in.channel_epoch_changed().epoch()};
      break;
    case wire::SystemEvent::kHuddleChanged: {
      const auto& m = in.huddle_changed();
      out.event =
          HuddleChanged{Bin(m.channel_id()), m.active(),
                        std::vector<std::string>(m.identities().begin(), m.identities().end())};
      break;
    }
    case wire::SystemEvent::kCheckDocuments:
      out.event = CheckDocuments{};
      break;
    case wire::SystemEvent::kCheckMail:
      out.event = CheckMail{};
      break;
    case wire::SystemEvent::kHuddleInvite:
      out.event = HuddleInvite{Bin(in.huddle_invite().channel_id()),
                               Bin(in.huddle_invite().from_user_id())};
      break;
    case wire::SystemEvent::kBackupsChanged:
      out.event = BackupsChanged{};
      break;
    case wire::SystemEvent::EVENT_NOT_SET:
      break;
  }
  return out;
}

ClientFrame FromPb(const wire::ClientFrame& in) {
  ClientFrame out;
  switch (in.payload_case()) {
    case wire::ClientFrame::kHello:
      out.payload = Hello{in.hello().app_version()};
      break;
    case wire::ClientFrame::kSend: {
      const auto& m = in.send();
      // The braces fill the record by position, so the arguments must follow the order of the
      // fields in SendMessage. Several neighbours share a type, and swapping those would still
      // compile.
      out.payload = SendMessage{
          Bin(m.client_msg_id()), Bin(m.to_user_id()), m.to_device_id(), m.signal_type(),
          Bin(m.ciphertext()),    Bin(m.channel_id()), m.notify()};
      break;
    }
    case wire::ClientFrame::kAck: {
      Ack a;
      for (const auto& id : in.ack().msg_ids()) a.msg_ids.push_back(Bin(id));
      out.payload = std::move(a);
      break;
    }
    case wire::ClientFrame::kPing:
      out.payload = Ping{in.ping().nonce()};
      break;
    case wire::ClientFrame::PAYLOAD_NOT_SET:
      break;
  }
  return out;
}

ServerFrame FromPb(const wire::ServerFrame& in) {
  ServerFrame out;
  switch (in.payload_case()) {
    case wire::ServerFrame::kWelcome: {
      const auto& m = in.welcome();
      out.payload = Welcome{m.one_time_prekeys_remaining(), m.prekeys_low(), m.server_time_ms(),
                            m.pending_messages()};
      break;
    }
    case wire::ServerFrame::kEnvelope: {
      const auto& m = in.envelope();
      out.payload = EnvelopeIn{Bin(m.msg_id()),     Bin(m.from_user_id()), m.from_device_id(),
                               Bin(m.to_user_id()), m.to_device_id(),      m.signal_type(),
                               Bin(m.ciphertext()), m.server_ts_ms(),      Bin(m.channel_id())};
      break;
    }
    case wire::ServerFrame::kReceipt: {
      const auto& m = in.receipt();
      // The list starts empty and is filled below, then the whole receipt is moved into the
      // payload to spare a copy of the list.
      SendReceipt r{Bin(m.client_msg_id()), m.server_ts_ms(), {}};
      for (const auto& d : m.delivered_to()) {
        r.delivered_to.push_back(DeliveredTo{d.device_id(), Bin(d.msg_id())});
      }
      out.payload = std::move(r);
      break;
    }
    case wire::ServerFrame::kPong:
      out.payload = Pong{in.pong().nonce()};
      break;
    case wire::ServerFrame::kError: {
      const auto& m = in.error();
      out.payload = ServerError{static_cast<ServerError::Code>(m.code()), m.message(),
                                Bin(m.client_msg_id())};
      break;
    }
    case wire::ServerFrame::kEvent:
      // An event message with nothing inside still sets this payload: payload_case() is then
      // kEvent while the inner event_case() is kNotSet.
      out.payload = FromPb(in.event());
      break;
    case wire::ServerFrame::PAYLOAD_NOT_SET:
      break;
  }
  return out;
}

// Pb can't be deduced from the arguments, so callers name both types. The record type picks the
// ToPb overload, and the name serves only for the error text.
template <typename Record, typename Pb>
Result<Bytes> EncodeFrame(const Record& frame, std::string_view name) {
  Pb pb;
  ToPb(frame, &pb);
  auto out = protoutil::Encode(pb);
  if (!out) return Wrap(out.error(), "parleyd: encode %s: %w", name);
  return out;
}

// The return type is whatever FromPb gives for this message, so callers name only the message
// type. The FromPb overloads must stay declared above this point: their arguments belong to the
// generated namespace, so lookup by argument type would not find them here later.
template <typename Pb>
Result<decltype(FromPb(std::declval<const Pb&>()))> DecodeFrame(std::span<const uint8_t> data,
                                                                std::string_view name) {
  Pb pb;
  if (auto r = protoutil::Decode(data, &pb); !r) {
    return Wrap(r.error(), "parleyd: decode %s: %w", name);
  }
  return FromPb(pb);
}

}  // namespace

std::string Name(ServerError::Code code) {
  const auto n = static_cast<int32_t>(code);
  // Checked first because the generated name function gives an empty string for a number it
  // doesn't know.
  if (wire::ServerError_Code_IsValid(n)) {
    return wire::ServerError_Code_Name(static_cast<wire::ServerError_Code>(n));
  }
  return std::to_string(n);
}

std::optional<ServerError::Code> ServerErrorCodeFromName(std::string_view name) {
  wire::ServerError_Code v;
  // Only exact names match. The digits that Name returns for an unnamed code do not parse back and
  // give nullopt.
  if (!wire::ServerError_Code_Parse(std::string(name), &v)) return std::nullopt;
  return static_cast<ServerError::Code>(v);
}

Result<Bytes> Encode(const ClientFrame& frame) {
  return EncodeFrame<ClientFrame, wire::ClientFrame>(frame, "ClientFrame");
}

namespace {

using google::protobuf::io::CodedOutputStream;

// Tags of the fields written below: field number and wire type (0 varint, 2 length-delimited).
constexpr uint8_t Tag(int field, int wire_type) {
  // Tag(5, 2) is 5 << 3 | 2 = 42, or 0x2a. One byte is enough only for fields 1 to 15; field 16
  // would give 128, which needs a second varint byte.
  return static_cast<uint8_t>(field << 3 | wire_type);
}

// Sizes of proto3 fields with a one-byte tag, which leaves out an empty or zero value.
size_t BytesField(const Bytes& b) {
  // One byte of tag, the length as a varint, then the content: a 16-byte id takes 1 + 1 + 16 = 18
  // bytes and 300 bytes of ciphertext take 1 + 2 + 300 = 303. PutBytes must write exactly this
  // many.
  return b.empty() ? 0 : 1 + CodedOutputStream::VarintSize64(b.size()) + b.size();
}
size_t VarintField(uint32_t v) { return v == 0 ? 0 : 1 + CodedOutputStream::VarintSize32(v); }

uint8_t* PutBytes(int field, const Bytes& b, uint8_t* p) {
  // Skips the same values that BytesField counts as 0. The cast to int below cannot overflow,
  // because EncodeSendTo has already limited the whole frame to INT_MAX.
  if (b.empty()) return p;
  *p++ = Tag(field, 2);
  p = CodedOutputStream::WriteVarint64ToArray(b.size(), p);
  return CodedOutputStream::WriteRawToArray(b.data(), static_cast<int>(b.size()), p);
}
uint8_t* PutVarint(int field, uint32_t v, uint8_t* p) {
  // Must skip zero just as VarintField does, or the frame would no longer match its computed size.
  if (v == 0) return p;
  *p++ = Tag(field, 0);
  return CodedOutputStream::WriteVarint32ToArray(v, p);
}

// A send frame written straight from its record, byte for byte what the generated code writes
// (fields in their numbers' order, proto3's defaults left out): the generic path would first
// copy every copy's ciphertext into a message object. False when it is too large to encode.
bool EncodeSendTo(const SendMessage& m, std::string* out) {
  // The length has to be known before the content, since it is written in front of it. With two
  // 16-byte ids, device 1, type 3, 100 bytes of ciphertext, no channel and notify set, the body is
  // 18 + 18 + 2 + 2 + 102 + 0 + 2 = 144. That length needs two varint bytes, so the frame is 1 + 2
  // + 144 = 147 bytes.
  const size_t body = BytesField(m.client_msg_id) + BytesField(m.to_user_id) +
                      VarintField(m.to_device_id) + VarintField(m.signal_type) +
                      BytesField(m.ciphertext) + BytesField(m.channel_id) + (m.notify ? 2 : 0);
  const size_t size = 1 + CodedOutputStream::VarintSize64(body) + body;
  if (size > static_cast<size_t>(INT_MAX)) return false;
  // The writes below go through a bare pointer with no bounds check, so the string must have its
  // exact final size first. The pointer is taken only afterwards, because resizing may move the
  // buffer.
  out->resize(size);
  uint8_t* p = reinterpret_cast<uint8_t*>(out->data());
  *p++ = Tag(2, 2);  // ClientFrame.send
  p = CodedOutputStream::WriteVarint64ToArray(body, p);
  // The calls must stay in ascending field order to match what the generated code writes.
  p = PutBytes(1, m.client_msg_id, p);
  p = PutBytes(2, m.to_user_id, p);
  p = PutVarint(3, m.to_device_id, p);
  p = PutVarint(4, m.signal_type, p);
  p = PutBytes(5, m.ciphertext, p);
  p = PutBytes(6, m.channel_id, p);
  if (m.notify) {
    *p++ = Tag(7, 0);
    *p++ = 1;
  }
  return true;
}

}  // namespace

Result<> EncodeTo(const ClientFrame& frame, std::string* out) {
  // A send frame holds no string fields, only bytes and numbers, so it needs no UTF-8 check. One
  // that is too large makes EncodeSendTo return false before touching *out, and it then falls
  // through to the size check below, which reports the error.
  if (const SendMessage* m = std::get_if<SendMessage>(&frame.payload);
      m != nullptr && EncodeSendTo(*m, out)) {
    return Ok();
  }
  // Hello's app_version is the only string field a client frame has: checked here, typed,
  // instead of by the reflective walk. A frame that fails takes the common path for its error.
  if (const Hello* h = std::get_if<Hello>(&frame.payload);
      h != nullptr && !protoutil::IsValidUtf8(h->app_version)) {
    return Encode(frame).error();
  }
  wire::ClientFrame pb;
  ToPb(frame, &pb);
  // Besides giving the total, this call stores the sizes of nested messages, which
  // SerializeWithCachedSizes reads later. The message must not be changed in between.
  const size_t size = pb.ByteSizeLong();
  // Encode is run again just for its error, which takes for granted that it fails on the same
  // frames as this check.
  if (size > static_cast<size_t>(INT_MAX)) return Encode(frame).error();
  out->resize(size);
  google::protobuf::io::ArrayOutputStream stream(out->data(), static_cast<int>(size));
  google::protobuf::io::CodedOutputStream coded(&stream);
  // Has to be set before serialising, as it governs how the message is then written.
  coded.SetSerializationDeterministic(true);
  pb.SerializeWithCachedSizes(&coded);
  // HadError reports that the fixed buffer ran out, and comparing the byte count also catches a
  // write that ended short, which would leave stale bytes at the end of *out.
  if (coded.HadError() || static_cast<size_t>(coded.ByteCount()) != size) {
    return Errorf("parleyd: encode ClientFrame: proto: encode %s failed",
                  pb.GetDescriptor()->full_name());
  }
  return Ok();
}

Result<Bytes> Encode(const ServerFrame& frame) {
  return EncodeFrame<ServerFrame, wire::ServerFrame>(frame, "ServerFrame");
}

Result<ClientFrame> DecodeClientFrame(std::span<const uint8_t> data) {
  // Only the message type is given; DecodeFrame works out the record type from it.
  return DecodeFrame<wire::ClientFrame>(data, "ClientFrame");
}

Result<ServerFrame> DecodeServerFrame(std::span<const uint8_t> data) {
  return DecodeFrame<wire::ServerFrame>(data, "ServerFrame");
}

}  // namespace vostrel::parleyd
