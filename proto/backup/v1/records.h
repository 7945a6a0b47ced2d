#pragma once
// Plain C++ records for the organisation backup schema vostrel.backup.v1
// (proto/backup/v1/backup.proto), with their encoders and decoders. The message history and the
// backup outbox write Frame records, the segment container reads and writes SegmentHeader and
// Frame, the key chain signs KeyStatement, sealed boxes are SealedBox, restore grants carry
// SegmentKeys. The generated protobuf classes stay inside .cc files.
//
// Plain records for each schema live in proto/ next to the schema file (records.h here,
// parleyd/v1/frames.h for the WebSocket frames); the payload's records live in client/payload.
//
// Field names are the schema's. Absent fields read as their zero value. Frame's oneof is a
// std::variant whose first alternative (std::monostate) means "no case set" and whose index
// equals the case's field number. Unknown fields are skipped when decoding and not kept: checks
// that depend on exact bytes (signatures, pins, salts) must use the bytes as received.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/encoding.h"
#include "base/result.h"

namespace vostrel::backuppb {

// The clear header of one backup segment.
struct SegmentHeader {
  // Open: a number outside the table survives decoding.
  enum class Kind : int32_t { KIND_UNSPECIFIED = 0, KIND_DELTA = 1, KIND_DAY = 2 };

  uint32_t format = 0;  // always 1 in a header this system writes
  std::string workspace_id{};
  std::string member_user_id{};
  uint32_t writer_device_id = 0;
  uint32_t key_version = 0;
  Bytes ephemeral_public{};  // 33 bytes: 0x05 and the X25519 key
  Kind kind = Kind::KIND_UNSPECIFIED;
  std::string day{};  // "YYYY-MM-DD", UTC
  int64_t first_item_ms = 0;
  int64_t last_item_ms = 0;
  uint32_t item_count = 0;

  friend bool operator==(const SegmentHeader&, const SegmentHeader&) = default;
};

// The first frame of every segment.
struct SegmentInfo {
  std::string member_user_id{};
  uint32_t writer_device_id = 0;
  int64_t created_at_ms = 0;
  std::string app_version{};
  friend bool operator==(const SegmentInfo&, const SegmentInfo&) = default;
};

struct Conversation {
  enum class Kind : int32_t { KIND_UNSPECIFIED = 0, KIND_CHANNEL = 1, KIND_DM = 2 };

  std::string id{};
  Kind kind = Kind::KIND_UNSPECIFIED;
  std::string name{};
  bool private_ = false;  // schema field `private`
  std::string customer_id{};
  std::vector<std::string> member_user_ids{};
  friend bool operator==(const Conversation&, const Conversation&) = default;
};

struct Person {
  std::string user_id{};
  std::string name{};
  std::string email{};
  bool outsider = false;
  bool agent = false;
  friend bool operator==(const Person&, const Person&) = default;
};

// One archived message.
struct Message {
  std::string conversation_id{};
  std::string author_user_id{};
  uint32_t author_device_id = 0;
  std::string client_msg_id{};
  std::string mailbox_id{};  // the server's 16-byte id as UUID text, or empty
  int64_t sent_at_ms = 0;
  int64_t received_at_ms = 0;
  Bytes body{};  // the encoded message payload
  friend bool operator==(const Message&, const Message&) = default;
};

struct Reaction {
  std::string conversation_id{};
  std::string message_client_id{};
  std::string user_id{};
  std::string emoji{};
  bool on = false;  // true when added, false when removed
  int64_t at_ms = 0;
  friend bool operator==(const Reaction&, const Reaction&) = default;
};

struct Edit {
  std::string conversation_id{};
  std::string message_client_id{};
  std::string by_user_id{};
  Bytes body{};
  int64_t at_ms = 0;
  friend bool operator==(const Edit&, const Edit&) = default;
};

struct Deletion {
  std::string conversation_id{};
  std::string message_client_id{};
  std::string by_user_id{};
  int64_t at_ms = 0;
  friend bool operator==(const Deletion&, const Deletion&) = default;
};

// One record of a segment.
struct Frame {
  enum class ItemCase {
    kNotSet = 0,
    kInfo = 1,
    kConversation = 2,
    kPerson = 3,
    kMessage = 4,
    kReaction = 5,
    kEdit = 6,
    kDeletion = 7,
  };
  std::variant<std::monostate, SegmentInfo, Conversation, Person, Message, Reaction, Edit, Deletion>
      item{};

  ItemCase item_case() const { return static_cast<ItemCase>(item.index()); }
  // Each returns the case's record only when that case is set.
  const SegmentInfo* info() const { return std::get_if<SegmentInfo>(&item); }
  const Conversation* conversation() const { return std::get_if<Conversation>(&item); }
  const Person* person() const { return std::get_if<Person>(&item); }
  const Message* message() const { return std::get_if<Message>(&item); }
  const Reaction* reaction() const { return std::get_if<Reaction>(&item); }
  const Edit* edit() const { return std::get_if<Edit>(&item); }
  const Deletion* deletion() const { return std::get_if<Deletion>(&item); }

  // Item frames are message, reaction, edit and deletion; a frame with no case is no item.
  bool IsItem() const;

  friend bool operator==(const Frame&, const Frame&) = default;
};

// The statement of one organisation key version; its encoded bytes are what the chain signs.
struct KeyStatement {
  std::string workspace_id{};
  uint32_t version = 0;
  Bytes public_key{};  // 33 bytes: 0x05 and the X25519 key
  int64_t created_at_ms = 0;
  std::string created_by_user_id{};
  uint32_t created_by_device_id = 0;
  Bytes created_by_identity_key{};
  friend bool operator==(const KeyStatement&, const KeyStatement&) = default;
};

struct SealedBox {
  Bytes ephemeral_public{};  // 33 bytes: 0x05 and the X25519 key
  Bytes ciphertext{};        // AES-256-GCM with the 16-byte tag at the end
  friend bool operator==(const SealedBox&, const SealedBox&) = default;
};

struct SegmentKeys {
  struct Entry {
    std::string segment_id{};
    Bytes key{};  // 64 bytes
    friend bool operator==(const Entry&, const Entry&) = default;
  };
  std::vector<Entry> entries{};
  friend bool operator==(const SegmentKeys&, const SegmentKeys&) = default;
};

// Enum names ("KIND_DAY"), or the decimal digits of a number outside the table.
std::string Name(SegmentHeader::Kind kind);
std::string Name(Conversation::Kind kind);
std::optional<SegmentHeader::Kind> SegmentHeaderKindFromName(std::string_view name);
std::optional<Conversation::Kind> ConversationKindFromName(std::string_view name);

// Encoders. SegmentHeader, Frame and KeyStatement are hashed, signed or sealed into segments and
// are always written in the deterministic form (fields by ascending number, defaults left out,
// repeated elements in list order, no unknown fields); SealedBox and SegmentKeys come out the
// same way. A string field that is not valid UTF-8 is refused (no reader could decode the
// record): "backuppb: encode Frame: %w". A Frame with no case encodes to zero bytes.
Result<Bytes> Encode(const SegmentHeader& header);
Result<Bytes> Encode(const Frame& frame);
Result<Bytes> Encode(const KeyStatement& statement);
Result<Bytes> Encode(const SealedBox& box);
Result<Bytes> Encode(const SegmentKeys& keys);

// Decoders: the standard decoder, unknown fields accepted (and dropped). Bytes that are not a
// valid record fail with "backuppb: decode Frame: %w"; nothing is read past `data`.
Result<SegmentHeader> DecodeSegmentHeader(std::span<const uint8_t> data);
Result<Frame> DecodeFrame(std::span<const uint8_t> data);
Result<KeyStatement> DecodeKeyStatement(std::span<const uint8_t> data);
Result<SealedBox> DecodeSealedBox(std::span<const uint8_t> data);
Result<SegmentKeys> DecodeSegmentKeys(std::span<const uint8_t> data);

// The standard protocol-buffer JSON form of a Frame, as the member export writes it: lower camel
// case keys, the oneof case as the key of its message, enums by name, 64-bit integers as decimal
// text, bytes in Base64, default-valued fields left out.
Result<std::string> FrameToJson(const Frame& frame);

}  // namespace vostrel::backuppb
