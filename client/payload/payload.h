#pragma once
// The message payload: what every chat message is before the Signal protocol seals it for each
// recipient device, and what the history stores as a message body.
//
//   offset 0  0x00  marker of a prefixed payload
//   offset 1  0x01  payload version (Encode always writes 1)
//   offset 2  ...   a chat.v1.Payload (proto/chat/v1/payload.proto), possibly empty
//
// A body shorter than two bytes or not starting with 0x00 is a legacy body: all of it is text.
//
// The plain records of chat.v1 live here, in the package that owns the codec (the schema itself
// is in proto/chat/v1/payload.proto; generated classes stay in .cc files). Field names of the
// nested messages are the schema's; Content's are the codec's own. Enums are open: a number
// outside the table survives Decode and Encode as that number.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/encoding.h"
#include "base/result.h"

namespace vostrel::payload {

enum class Format : int32_t { FORMAT_UNSPECIFIED = 0, FORMAT_MARKDOWN = 1 };

enum class CallMedia : int32_t {
  CALL_MEDIA_UNSPECIFIED = 0,
  CALL_MEDIA_AUDIO = 1,
  CALL_MEDIA_VIDEO = 2,
};

enum class CallOutcome : int32_t {
  CALL_OUTCOME_UNSPECIFIED = 0,
  CALL_OUTCOME_ANSWERED = 1,
  CALL_OUTCOME_MISSED = 2,
};

// A copy of the quoted message.
struct Quote {
  std::string message_id{};
  std::string author_user_id{};
  int64_t sent_at_unix_ms = 0;
  std::string text{};
  friend bool operator==(const Quote&, const Quote&) = default;
};

// The origin of a forwarded message.
struct Forward {
  std::string author_user_id{};
  int64_t sent_at_unix_ms = 0;
  friend bool operator==(const Forward&, const Forward&) = default;
};

// A mention in the text; offsets and lengths in UTF-16 code units.
struct Mention {
  uint32_t start = 0;
  uint32_t length = 0;
  std::string user_id{};
  friend bool operator==(const Mention&, const Mention&) = default;
};

// The screen-sharing part of a KIND_SCREEN control.
struct Screen {
  enum class Action : int32_t {
    ACTION_UNSPECIFIED = 0,
    ACTION_OFFER = 1,
    ACTION_END = 2,
    ACTION_WATCH = 3,
    ACTION_TAKE_CONTROL = 4,
    ACTION_HAND_BACK = 5,
    ACTION_LINK = 6,
    ACTION_REFUSED = 7,
  };
  Action action = Action::ACTION_UNSPECIFIED;
  std::string url{};
  int64_t expires_at_unix_ms = 0;
  bool control = false;
  std::string reason{};
  friend bool operator==(const Screen&, const Screen&) = default;
};

// A message that changes or annotates the conversation (reaction, deletion, call record, ...).
struct Control {
  enum class Kind : int32_t {
    KIND_UNSPECIFIED = 0,
    KIND_MEMBER_JOINED = 1,
    KIND_HISTORY_SYNC_REQUESTED = 2,
    KIND_HISTORY_SYNC_DELIVERED = 3,
    KIND_HISTORY_SYNC_DECLINED = 4,
    KIND_REACTION = 5,
    KIND_MESSAGE_DELETED = 6,
    KIND_CALL = 7,
    KIND_PROGRESS = 8,
    KIND_SCREEN = 9,
  };
  Kind kind = Kind::KIND_UNSPECIFIED;
  std::string request_id{};
  uint32_t message_count = 0;
  std::string target_message_id{};
  std::string emoji{};
  bool removed = false;
  CallMedia call_media = CallMedia::CALL_MEDIA_UNSPECIFIED;
  CallOutcome call_outcome = CallOutcome::CALL_OUTCOME_UNSPECIFIED;
  uint32_t call_duration_ms = 0;
  std::string status{};
  bool finished = false;
  std::optional<payload::Screen> screen{};  // absent or present (possibly empty)

  // The screen part, or an empty one when absent.
  const payload::Screen& screen_or_empty() const;

  friend bool operator==(const Control&, const Control&) = default;
};

// One file of a message; the file itself is stored sealed (client/attachment).
struct Attachment {
  enum class Kind : int32_t {
    KIND_UNSPECIFIED = 0,
    KIND_IMAGE = 1,
    KIND_VIDEO = 2,
    KIND_VOICE_NOTE = 3,
    KIND_FILE = 4,
  };
  std::string cdn_key{};
  uint32_t cdn_number = 0;
  Kind kind = Kind::KIND_UNSPECIFIED;
  std::string mime_type{};
  std::string filename{};
  uint64_t size_bytes = 0;  // of the plaintext; the sealed file is 16 bytes longer
  Bytes key{};              // 32-byte sealing key
  Bytes nonce{};            // 12 bytes
  Bytes digest{};           // SHA-256 of the sealed file
  Bytes preview{};
  std::string preview_mime_type{};
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t duration_ms = 0;
  Bytes waveform{};
  friend bool operator==(const Attachment&, const Attachment&) = default;
};

// The plain record that Encode takes and Decode returns.
struct Content {
  std::string Text{};
  std::vector<payload::Attachment> Attachments{};
  std::optional<payload::Control> Control{};
  std::string ClientMsgID{};
  std::optional<payload::Quote> Quote{};
  std::string ThreadParentID{};
  std::optional<payload::Forward> Forward{};
  std::vector<payload::Mention> Mentions{};
  payload::Format Format = payload::Format::FORMAT_UNSPECIFIED;

  // The optional parts, or empty ones when absent.
  const payload::Control& control_or_empty() const;
  const payload::Quote& quote_or_empty() const;
  const payload::Forward& forward_or_empty() const;

  friend bool operator==(const Content&, const Content&) = default;
};

// Encodes `content` as 0x00 0x01 followed by its Payload, fields in ascending number order. An
// empty record encodes to exactly 0x00 0x01. Fails with "payload: encode: %w" when a text field
// is not valid UTF-8 (for instance the text of a legacy body of invalid UTF-8), with no bytes.
Result<Bytes> Encode(const Content& content);

// Decodes a message body; never fails. A legacy body (shorter than two bytes or not starting with
// 0x00) is all text, bytes unchanged and unchecked. A prefixed body that does not parse (also for
// invalid UTF-8 in a text field) is an empty record. Version 0x01 gives every field; any other
// version gives the text alone.
Content Decode(std::span<const uint8_t> body);

// Whether the message should notify its recipients: no Control, and text or an attachment.
bool Notifies(const Content& content);

// One chunk of a channel's history, handed from one of a user's devices to another. Travels as
// a plain HistoryBundle, without the payload prefix.
struct ArchivedMessage {
  std::string author_user_id{};
  int64_t sent_at_unix_ms = 0;
  Bytes body{};  // the stored body unchanged (an encoded payload or a legacy text body)
  friend bool operator==(const ArchivedMessage&, const ArchivedMessage&) = default;
};

struct ArchivedReaction {
  std::string message_id{};
  std::string user_id{};
  std::string emoji{};
  friend bool operator==(const ArchivedReaction&, const ArchivedReaction&) = default;
};

struct HistoryBundle {
  std::vector<ArchivedMessage> messages{};  // oldest first
  std::vector<ArchivedReaction> reactions{};
  friend bool operator==(const HistoryBundle&, const HistoryBundle&) = default;
};

// "payload: encode history bundle: %w" / "payload: decode history bundle: %w".
Result<Bytes> EncodeHistoryBundle(const HistoryBundle& bundle);
Result<HistoryBundle> DecodeHistoryBundle(std::span<const uint8_t> data);

// Enum names ("KIND_REACTION"), or the decimal digits of a number outside the table ("10").
std::string Name(Format v);
std::string Name(CallMedia v);
std::string Name(CallOutcome v);
std::string Name(Control::Kind v);
std::string Name(Screen::Action v);
std::string Name(Attachment::Kind v);

// The enum value with this name, if any.
std::optional<Format> FormatFromName(std::string_view name);
std::optional<CallMedia> CallMediaFromName(std::string_view name);
std::optional<CallOutcome> CallOutcomeFromName(std::string_view name);
std::optional<Control::Kind> ControlKindFromName(std::string_view name);
std::optional<Screen::Action> ScreenActionFromName(std::string_view name);
std::optional<Attachment::Kind> AttachmentKindFromName(std::string_view name);

}  // namespace vostrel::payload
