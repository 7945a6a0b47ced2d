/*
 * Converts plain backup records to protobuf bytes and back, and frames to JSON. Encoding copies a
 * record into a generated message with ToPb and serializes that; decoding parses a message and
 * copies it out with FromPb, and the shared templates wipe key material from the message on both
 * routes. Frames normally take a faster route that checks strings on the record first. A new field
 * needs a line in both ToPb and FromPb, and a string field in a frame's record also needs one in
 * StringsValid and a new count in StringsValidCoversSchema.
 */
#include "proto/backup/v1/records.h"

#include <algorithm>

#include "backup/v1/backup.pb.h"
#include "base/format.h"
#include "base/secret.h"
#include "proto/proto_util.h"

namespace pbv1 = ::vostrel::backup::v1;

namespace vostrel::backuppb {
namespace {

using protoutil::Bin;
using protoutil::Overloaded;
using protoutil::Str;

// ---- plain record -> generated message

void ToPb(const SegmentHeader& in, pbv1::SegmentHeader* out) {
  out->set_format(in.format);
  out->set_workspace_id(in.workspace_id);
  out->set_member_user_id(in.member_user_id);
  out->set_writer_device_id(in.writer_device_id);
  out->set_key_version(in.key_version);
  out->set_ephemeral_public(Str(in.ephemeral_public));
  // The plain enum uses the schema's numbers, so a cast is the whole conversion. The two tables
  // must keep the same values.
  out->set_kind(static_cast<pbv1::SegmentHeader_Kind>(in.kind));
  out->set_day(in.day);
  out->set_first_item_ms(in.first_item_ms);
  out->set_last_item_ms(in.last_item_ms);
  out->set_item_count(in.item_count);
}

void ToPb(const Frame& in, pbv1::Frame* out) {
  // With no case held nothing is set, and the message encodes to zero bytes. For the other cases
  // the mutable_ call itself selects the oneof case, so a record whose fields are all at their
  // defaults is still present: an empty SegmentInfo encodes as 0A 00 (field 1, length 0).
  std::visit(Overloaded{
                 [](const std::monostate&) {},
                 [&](const SegmentInfo& r) {
                   auto* m = out->mutable_info();
                   m->set_member_user_id(r.member_user_id);
                   m->set_writer_device_id(r.writer_device_id);
                   m->set_created_at_ms(r.created_at_ms);
                   m->set_app_version(r.app_version);
                 },
                 [&](const Conversation& r) {
                   auto* m = out->mutable_conversation();
                   m->set_id(r.id);
                   m->set_kind(static_cast<pbv1::Conversation_Kind>(r.kind));
                   m->set_name(r.name);
                   // The generated accessor ends in an underscore because private is a C++
                   // keyword; the field's name in the schema has none.
                   m->set_private_(r.private_);
                   m->set_customer_id(r.customer_id);
                   for (const auto& id : r.member_user_ids) m->add_member_user_ids(id);
                 },
                 [&](const Person& r) {
                   auto* m = out->mutable_person();
                   m->set_user_id(r.user_id);
                   m->set_name(r.name);
                   m->set_email(r.email);
                   m->set_outsider(r.outsider);
                   m->set_agent(r.agent);
                 },
                 [&](const Message& r) {
                   auto* m = out->mutable_message();
                   m->set_conversation_id(r.conversation_id);
                   m->set_author_user_id(r.author_user_id);
                   m->set_author_device_id(r.author_device_id);
                   m->set_client_msg_id(r.client_msg_id);
                   m->set_mailbox_id(r.mailbox_id);
                   m->set_sent_at_ms(r.sent_at_ms);
                   m->set_received_at_ms(r.received_at_ms);
                   m->set_body(Str(r.body));
                 },
                 [&](const Reaction& r) {
                   auto* m = out->mutable_reaction();
                   m->set_conversation_id(r.conversation_id);
                   m->set_message_client_id(r.message_client_id);
                   m->set_user_id(r.user_id);
                   m->set_emoji(r.emoji);
                   m->set_on(r.on);
                   m->set_at_ms(r.at_ms);
                 },
                 [&](const Edit& r) {
                   auto* m = out->mutable_edit();
                   m->set_conversation_id(r.conversation_id);
                   m->set_message_client_id(r.message_client_id);
                   m->set_by_user_id(r.by_user_id);
                   m->set_body(Str(r.body));
                   m->set_at_ms(r.at_ms);
                 },
                 [&](const Deletion& r) {
                   auto* m = out->mutable_deletion();
                   m->set_conversation_id(r.conversation_id);
                   m->set_message_client_id(r.message_client_id);
                   m->set_by_user_id(r.by_user_id);
                   m->set_at_ms(r.at_ms);
                 },
             },
             in.item);
}

void ToPb(const KeyStatement& in, pbv1::KeyStatement* out) {
  out->set_workspace_id(in.workspace_id);
  out->set_version(in.version);
  out->set_public_key(Str(in.public_key));
  out->set_created_at_ms(in.created_at_ms);
  out->set_created_by_user_id(in.created_by_user_id);
  out->set_created_by_device_id(in.created_by_device_id);
  out->set_created_by_identity_key(Str(in.created_by_identity_key));
}

void ToPb(const SealedBox& in, pbv1::SealedBox* out) {
  out->set_ephemeral_public(Str(in.ephemeral_public));
  out->set_ciphertext(Str(in.ciphertext));
}

void ToPb(const SegmentKeys& in, pbv1::SegmentKeys* out) {
  for (const auto& e : in.entries) {
    auto* m = out->add_entries();
    m->set_segment_id(e.segment_id);
    // From here the generated message holds key bytes of its own, which is why EncodeRecord calls
    // WipeSecrets on it.
    m->set_key(Str(e.key));
  }
}

// ---- generated message -> plain record

SegmentHeader FromPb(const pbv1::SegmentHeader& m) {
  // kind is not checked against the table: a received 9 becomes Kind 9, and Name then gives "9".
  return SegmentHeader{
      .format = m.format(),
      .workspace_id = m.workspace_id(),
      .member_user_id = m.member_user_id(),
      .writer_device_id = m.writer_device_id(),
      .key_version = m.key_version(),
      .ephemeral_public = Bin(m.ephemeral_public()),
      .kind = static_cast<SegmentHeader::Kind>(m.kind()),
      .day = m.day(),
      .first_item_ms = m.first_item_ms(),
      .last_item_ms = m.last_item_ms(),
      .item_count = m.item_count(),
  };
}

Frame FromPb(const pbv1::Frame& in) {
  Frame out;
  // Each branch must produce the alternative whose index equals the field number, since
  // Frame::item_case() is just that index cast to the enum.
  switch (in.item_case()) {
    case pbv1::Frame::kInfo: {
      const auto& m = in.info();
      out.item =
          SegmentInfo{m.member_user_id(), m.writer_device_id(), m.created_at_ms(), m.app_version()};
      break;
    }
    case pbv1::Frame::kConversation: {
      const auto& m = in.conversation();
      out.item = Conversation{
          m.id(),
          static_cast<Conversation::Kind>(m.kind()),
          m.name(),
          m.private_(),
          m.customer_id(),
          std::vector<std::string>(m.member_user_ids().begin(), m.member_user_ids().end())};
      break;
    }
    case pbv1::Frame::kPerson: {
      const auto& m = in.person();
      out.item = Person{m.user_id(), m.name(), m.email(), m.outsider(), m.agent()};
      break;
    }
    case pbv1::Frame::kMessage: {
      const auto& m = in.message();
      // The values are positional and must follow the order of the struct's members. Several
      // neighbours share a type, so swapping two ids or the two times would still compile.
      out.item =
          Message{m.conversation_id(), m.author_user_id(), m.author_device_id(), m.client_msg_id(),
                  m.mailbox_id(),      m.sent_at_ms(),     m.received_at_ms(),   Bin(m.body())};
      break;
    }
    case pbv1::Frame::kReaction: {
      const auto& m = in.reaction();
      out.item = Reaction{
          m.conversation_id(), m.message_client_id(), m.user_id(), m.emoji(), m.on(), m.at_ms()};
      break;
    }
    case pbv1::Frame::kEdit: {
      const auto& m = in.edit();
      out.item = Edit{m.conversation_id(), m.message_client_id(), m.by_user_id(), Bin(m.body()),
                      m.at_ms()};
      break;
    }
    case pbv1::Frame::kDeletion: {
      const auto& m = in.deletion();
      out.item = Deletion{m.conversation_id(), m.message_client_id(), m.by_user_id(), m.at_ms()};
      break;
    }
    // The item stays std::monostate. A frame whose only field is a case unknown to this schema
    // also ends here, because its field is skipped as unknown.
    case pbv1::Frame::ITEM_NOT_SET:
      break;
  }
  return out;
}

KeyStatement FromPb(const pbv1::KeyStatement& m) {
  return KeyStatement{m.workspace_id(),
                      m.version(),
                      Bin(m.public_key()),
                      m.created_at_ms(),
                      m.created_by_user_id(),
                      m.created_by_device_id(),
                      Bin(m.created_by_identity_key())};
}

SealedBox FromPb(const pbv1::SealedBox& m) {
  return SealedBox{Bin(m.ephemeral_public()), Bin(m.ciphertext())};
}

SegmentKeys FromPb(const pbv1::SegmentKeys& m) {
  SegmentKeys out;
  out.entries.reserve(m.entries_size());
  for (const auto& e : m.entries()) out.entries.push_back({e.segment_id(), Bin(e.key())});
  return out;
}

// The generated message's copies of secrets are wiped before it is freed: segment keys.
template <typename Pb>
void WipeSecrets(Pb&) {}
// Overload resolution prefers this to the empty template for SegmentKeys. It must stay above
// EncodeRecord and DecodeRecord: their unqualified calls find functions of this namespace only if
// declared earlier, so moving it below them would quietly select the template and leave the keys
// in memory.
void WipeSecrets(pbv1::SegmentKeys& pb) {
  for (auto& e : *pb.mutable_entries()) {
    std::string* key = e.mutable_key();
    // Works on the string's own buffer through its current size, so it has to run before anything
    // clears or moves the key.
    Wipe(std::span(reinterpret_cast<uint8_t*>(key->data()), key->size()));
  }
}

// Every string of a frame's record, checked on the record itself: the reflective check of the
// generated message is most of the cost of encoding a frame, and segments hold thousands.
bool StringsValid(const Frame& frame) {
  using protoutil::IsValidUtf8;
  // False is not yet an error: Encode then takes the full check, which produces the message.
  // Fields of type Bytes are left out because protobuf bytes fields, unlike strings, may hold any
  // byte sequence.
  return std::visit(
      Overloaded{
          [](const std::monostate&) { return true; },
          [](const SegmentInfo& r) {
            return IsValidUtf8(r.member_user_id) && IsValidUtf8(r.app_version);
          },
          [](const Conversation& r) {
            return IsValidUtf8(r.id) && IsValidUtf8(r.name) && IsValidUtf8(r.customer_id) &&
                   std::all_of(r.member_user_ids.begin(), r.member_user_ids.end(),
                               [](const std::string& id) { return IsValidUtf8(id); });
          },
          [](const Person& r) {
            return IsValidUtf8(r.user_id) && IsValidUtf8(r.name) && IsValidUtf8(r.email);
          },
          [](const Message& r) {
            return IsValidUtf8(r.conversation_id) && IsValidUtf8(r.author_user_id) &&
                   IsValidUtf8(r.client_msg_id) && IsValidUtf8(r.mailbox_id);
          },
          [](const Reaction& r) {
            return IsValidUtf8(r.conversation_id) && IsValidUtf8(r.message_client_id) &&
                   IsValidUtf8(r.user_id) && IsValidUtf8(r.emoji);
          },
          [](const Edit& r) {
            return IsValidUtf8(r.conversation_id) && IsValidUtf8(r.message_client_id) &&
                   IsValidUtf8(r.by_user_id);
          },
          [](const Deletion& r) {
            return IsValidUtf8(r.conversation_id) && IsValidUtf8(r.message_client_id) &&
                   IsValidUtf8(r.by_user_id);
          },
      },
      frame.item);
}

// Whether StringsValid covers the schema: the string fields it checks, counted per message. A
// string field added to the schema and not to StringsValid sends every frame back to the
// reflective check instead of letting it pass unchecked.
bool StringsValidCoversSchema() {
  // Computed on the first call and kept, since the compiled-in schema cannot change while the
  // program runs. Initialization of a local static is also thread-safe.
  static const bool covers = [] {
    auto strings = [](const google::protobuf::Descriptor* d) {
      // Counts field declarations, not values, so a repeated string counts once: Conversation has
      // id, name, customer_id and member_user_ids, which makes 4.
      int n = 0;
      for (int i = 0; i < d->field_count(); ++i) {
        const auto* f = d->field(i);
        if (f->type() == google::protobuf::FieldDescriptor::TYPE_STRING) ++n;
        if (f->type() == google::protobuf::FieldDescriptor::TYPE_MESSAGE ||
            f->type() == google::protobuf::FieldDescriptor::TYPE_GROUP) {
          // The large step makes the comparison below fail whatever the number of strings: three
          // strings and one nested message give 103, not 3.
          n += 100;  // nested messages are not covered
        }
      }
      return n;
    };
    const google::protobuf::Descriptor* frame = pbv1::Frame::descriptor();
    // The first test counts the fields of Frame itself, so an eighth case turns the fast route off
    // until it is handled here. The other numbers must equal the strings that StringsValid checks
    // for each record. Raise one only together with the matching check, because only the counts
    // are compared, not the field names.
    return frame->field_count() == 7 && strings(pbv1::SegmentInfo::descriptor()) == 2 &&
           strings(pbv1::Conversation::descriptor()) == 4 &&
           strings(pbv1::Person::descriptor()) == 3 && strings(pbv1::Message::descriptor()) == 4 &&
           strings(pbv1::Reaction::descriptor()) == 4 && strings(pbv1::Edit::descriptor()) == 3 &&
           strings(pbv1::Deletion::descriptor()) == 3;
  }();
  return covers;
}

template <typename Pb, typename Record>
Result<Bytes> EncodeRecord(const Record& record, std::string_view name) {
  Pb pb;
  ToPb(record, &pb);
  // The result is held rather than returned at once, so that the message is wiped whether encoding
  // succeeded or failed.
  auto out = protoutil::Encode(pb);
  WipeSecrets(pb);
  if (!out) return Wrap(out.error(), "backuppb: encode %s: %w", name);
  return out;
}

// The return type is whatever the FromPb overload for Pb yields, so a caller names only the
// generated type. A new overload must be declared above this template to be found.
template <typename Pb>
auto DecodeRecord(std::span<const uint8_t> data, std::string_view name)
    -> Result<decltype(FromPb(std::declval<const Pb&>()))> {
  Pb pb;
  if (auto r = protoutil::Decode(data, &pb); !r) {
    // A parse that fails midway can already have filled some entries, so the failure path wipes
    // too.
    WipeSecrets(pb);
    return Wrap(r.error(), "backuppb: decode %s: %w", name);
  }
  // The copy must come before the wipe, or the record would receive the overwritten keys.
  auto out = FromPb(pb);
  WipeSecrets(pb);
  return out;
}

}  // namespace

// Segment info, conversations, persons and a frame with no case fall to the default. A case added
// later also counts as no item until it is listed here.
bool Frame::IsItem() const {
  switch (item_case()) {
    case ItemCase::kMessage:
    case ItemCase::kReaction:
    case ItemCase::kEdit:
    case ItemCase::kDeletion:
      return true;
    default:
      return false;
  }
}

std::string Name(SegmentHeader::Kind kind) {
  const auto n = static_cast<int32_t>(kind);
  // The generated name function gives an empty string for a number it does not know, so such
  // numbers are caught first and written as digits.
  if (pbv1::SegmentHeader_Kind_IsValid(n)) {
    return pbv1::SegmentHeader_Kind_Name(static_cast<pbv1::SegmentHeader_Kind>(n));
  }
  return std::to_string(n);
}

std::string Name(Conversation::Kind kind) {
  const auto n = static_cast<int32_t>(kind);
  if (pbv1::Conversation_Kind_IsValid(n)) {
    return pbv1::Conversation_Kind_Name(static_cast<pbv1::Conversation_Kind>(n));
  }
  return std::to_string(n);
}

std::optional<SegmentHeader::Kind> SegmentHeaderKindFromName(std::string_view name) {
  pbv1::SegmentHeader_Kind v;
  // Takes exact schema names only: "KIND_DAY" parses, but "2" does not, nor do the digits that
  // Name returns for an unlisted number. Name and this function are therefore inverses only for
  // listed kinds.
  if (!pbv1::SegmentHeader_Kind_Parse(std::string(name), &v)) return std::nullopt;
  return static_cast<SegmentHeader::Kind>(v);
}

std::optional<Conversation::Kind> ConversationKindFromName(std::string_view name) {
  pbv1::Conversation_Kind v;
  if (!pbv1::Conversation_Kind_Parse(std::string(name), &v)) return std::nullopt;
  return static_cast<Conversation::Kind>(v);
}

Result<Bytes> Encode(const SegmentHeader& header) {
  return EncodeRecord<pbv1::SegmentHeader>(header, "SegmentHeader");
}
Result<Bytes> Encode(const Frame& frame) {
  // Both conditions must hold for the fast route: the schema still matches the hand-written
  // checks, and this frame's strings passed them. Otherwise the frame takes the general route,
  // which may still succeed if only the schema test failed.
  if (!StringsValidCoversSchema() || !StringsValid(frame)) {
    return EncodeRecord<pbv1::Frame>(frame, "Frame");  // the full check, which names the field
  }
  pbv1::Frame pb;
  ToPb(frame, &pb);
  // Relies on the checks above for valid UTF-8, so no other path may lead here. Leaving out
  // WipeSecrets loses nothing, as its version for a Frame does nothing.
  auto out = protoutil::EncodeCheckedStrings(pb);
  if (!out) return Wrap(out.error(), "backuppb: encode %s: %w", "Frame");
  return out;
}
Result<Bytes> Encode(const KeyStatement& statement) {
  return EncodeRecord<pbv1::KeyStatement>(statement, "KeyStatement");
}
Result<Bytes> Encode(const SealedBox& box) {
  return EncodeRecord<pbv1::SealedBox>(box, "SealedBox");
}
// Naming pbv1::SegmentKeys here is what makes EncodeRecord use the wiping overload.
Result<Bytes> Encode(const SegmentKeys& keys) {
  return EncodeRecord<pbv1::SegmentKeys>(keys, "SegmentKeys");
}

Result<SegmentHeader> DecodeSegmentHeader(std::span<const uint8_t> data) {
  return DecodeRecord<pbv1::SegmentHeader>(data, "SegmentHeader");
}
// Empty input is a valid message with no fields, so it gives a Frame with no case rather than an
// error. A caller that needs a record must check item_case().
Result<Frame> DecodeFrame(std::span<const uint8_t> data) {
  return DecodeRecord<pbv1::Frame>(data, "Frame");
}
Result<KeyStatement> DecodeKeyStatement(std::span<const uint8_t> data) {
  return DecodeRecord<pbv1::KeyStatement>(data, "KeyStatement");
}
Result<SealedBox> DecodeSealedBox(std::span<const uint8_t> data) {
  return DecodeRecord<pbv1::SealedBox>(data, "SealedBox");
}
Result<SegmentKeys> DecodeSegmentKeys(std::span<const uint8_t> data) {
  return DecodeRecord<pbv1::SegmentKeys>(data, "SegmentKeys");
}

Result<std::string> FrameToJson(const Frame& frame) {
  pbv1::Frame pb;
  // JSON is made from the generated message, so its keys come from the schema and not from the C++
  // members: private_ appears as "private".
  ToPb(frame, &pb);
  auto out = protoutil::ToJson(pb);
  if (!out) return Wrap(out.error(), "backuppb: Frame to JSON: %w");
  return out;
}

}  // namespace vostrel::backuppb
