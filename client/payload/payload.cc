/*
 * Converts message bodies and history bundles between plain records and protobuf bytes. For
 * message content, ToPb copies a record into a generated message and FromPb copies it back, so a
 * new field needs a line in both. Encode puts two prefix bytes before the serialized message, and
 * Decode looks at them to choose between legacy text, the full record and the text alone. History
 * bundles are serialized without that prefix. The name helpers at the end translate enum values
 * through the generated tables.
 */
#include "client/payload/payload.h"

#include "base/format.h"
#include "chat/v1/payload.pb.h"
#include "proto/proto_util.h"

namespace pb = ::chat::v1;

namespace vostrel::payload {
namespace {

using protoutil::Bin;
using protoutil::Str;

// Tells a prefixed payload from a legacy text body, so changing it would make Decode read stored
// payloads as text.
constexpr uint8_t kMarker = 0x00;
constexpr uint8_t kVersion = 0x01;

// ---- plain record -> generated message

void ToPb(const Attachment& in, pb::Attachment* out) {
  out->set_cdn_key(in.cdn_key);
  out->set_cdn_number(in.cdn_number);
  // The cast keeps the number as it is, with no check against the known kinds; the other enum
  // fields are copied the same way.
  out->set_kind(static_cast<pb::Attachment_Kind>(in.kind));
  out->set_mime_type(in.mime_type);
  out->set_filename(in.filename);
  out->set_size_bytes(in.size_bytes);
  out->set_key(Str(in.key));
  out->set_nonce(Str(in.nonce));
  out->set_digest(Str(in.digest));
  out->set_preview(Str(in.preview));
  out->set_preview_mime_type(in.preview_mime_type);
  out->set_width(in.width);
  out->set_height(in.height);
  out->set_duration_ms(in.duration_ms);
  out->set_waveform(Str(in.waveform));
}

// Copies every field whatever the kind is; which fields mean something for a kind is left to the
// reader of the record.
void ToPb(const Control& in, pb::Control* out) {
  out->set_kind(static_cast<pb::Control_Kind>(in.kind));
  out->set_request_id(in.request_id);
  out->set_message_count(in.message_count);
  out->set_target_message_id(in.target_message_id);
  out->set_emoji(in.emoji);
  out->set_removed(in.removed);
  out->set_call_media(static_cast<pb::CallMedia>(in.call_media));
  out->set_call_outcome(static_cast<pb::CallOutcome>(in.call_outcome));
  out->set_call_duration_ms(in.call_duration_ms);
  out->set_status(in.status);
  out->set_finished(in.finished);
  if (in.screen) {
    // mutable_screen marks the part as present even if every field below is at its default, so a
    // present but empty screen does not come back as absent.
    auto* s = out->mutable_screen();
    s->set_action(static_cast<pb::Screen_Action>(in.screen->action));
    s->set_url(in.screen->url);
    s->set_expires_at_unix_ms(in.screen->expires_at_unix_ms);
    s->set_control(in.screen->control);
    s->set_reason(in.screen->reason);
  }
}

void ToPb(const Content& in, pb::Payload* out) {
  out->set_text(in.Text);
  // Attachments are appended one by one, which keeps their order; mentions below work the same
  // way.
  for (const auto& a : in.Attachments) ToPb(a, out->add_attachments());
  if (in.Control) ToPb(*in.Control, out->mutable_control());
  out->set_format(static_cast<pb::Format>(in.Format));
  out->set_client_msg_id(in.ClientMsgID);
  if (in.Quote) {
    auto* q = out->mutable_quote();
    q->set_message_id(in.Quote->message_id);
    q->set_author_user_id(in.Quote->author_user_id);
    q->set_sent_at_unix_ms(in.Quote->sent_at_unix_ms);
    q->set_text(in.Quote->text);
  }
  for (const auto& m : in.Mentions) {
    auto* pm = out->add_mentions();
    pm->set_start(m.start);
    pm->set_length(m.length);
    pm->set_user_id(m.user_id);
  }
  out->set_thread_parent_id(in.ThreadParentID);
  if (in.Forward) {
    auto* f = out->mutable_forward();
    f->set_author_user_id(in.Forward->author_user_id);
    f->set_sent_at_unix_ms(in.Forward->sent_at_unix_ms);
  }
}

// ---- generated message -> plain record

Attachment FromPb(const pb::Attachment& m) {
  // Designated initializers have to follow the declaration order in payload.h. A field left out
  // here would silently keep its default value.
  return Attachment{
      .cdn_key = m.cdn_key(),
      .cdn_number = m.cdn_number(),
      .kind = static_cast<Attachment::Kind>(m.kind()),
      .mime_type = m.mime_type(),
      .filename = m.filename(),
      .size_bytes = m.size_bytes(),
      .key = Bin(m.key()),
      .nonce = Bin(m.nonce()),
      .digest = Bin(m.digest()),
      .preview = Bin(m.preview()),
      .preview_mime_type = m.preview_mime_type(),
      .width = m.width(),
      .height = m.height(),
      .duration_ms = m.duration_ms(),
      .waveform = Bin(m.waveform()),
  };
}

Control FromPb(const pb::Control& m) {
  Control c{
      .kind = static_cast<Control::Kind>(m.kind()),
      .request_id = m.request_id(),
      .message_count = m.message_count(),
      .target_message_id = m.target_message_id(),
      .emoji = m.emoji(),
      .removed = m.removed(),
      .call_media = static_cast<CallMedia>(m.call_media()),
      .call_outcome = static_cast<CallOutcome>(m.call_outcome()),
      .call_duration_ms = m.call_duration_ms(),
      .status = m.status(),
      .finished = m.finished(),
      .screen = std::nullopt,
  };
  // Presence is tested rather than content: without a screen part the optional stays empty, while
  // an empty part still gives a Screen.
  if (m.has_screen()) {
    const auto& s = m.screen();
    // Filled by position, so this list depends on the order of the members of Screen.
    c.screen = Screen{static_cast<Screen::Action>(s.action()), s.url(), s.expires_at_unix_ms(),
                      s.control(), s.reason()};
  }
  return c;
}

// Rebuilds the record so that absent and empty optional parts stay distinct, which the defaulted
// operator== on Content also tells apart.
Content FromPb(const pb::Payload& m) {
  Content c;
  c.Text = m.text();
  c.Attachments.reserve(m.attachments_size());
  for (const auto& a : m.attachments()) c.Attachments.push_back(FromPb(a));
  if (m.has_control()) c.Control = FromPb(m.control());
  c.ClientMsgID = m.client_msg_id();
  if (m.has_quote()) {
    const auto& q = m.quote();
    c.Quote = Quote{q.message_id(), q.author_user_id(), q.sent_at_unix_ms(), q.text()};
  }
  c.ThreadParentID = m.thread_parent_id();
  if (m.has_forward()) {
    c.Forward = Forward{m.forward().author_user_id(), m.forward().sent_at_unix_ms()};
  }
  c.Mentions.reserve(m.mentions_size());
  for (const auto& mm : m.mentions()) {
    // Also by position: start and length have the same type, so the compiler would not notice if
    // they were swapped.
    c.Mentions.push_back(Mention{mm.start(), mm.length(), mm.user_id()});
  }
  c.Format = static_cast<Format>(m.format());
  return c;
}

// E is the record's enum and P the generated one, joined only by their number. is_valid is asked
// first because the generated name function has no name for an unknown number; such a number is
// written in decimal instead. A Control::Kind of 5 gives "KIND_REACTION".
template <typename E, typename P>
std::string EnumName(E v, bool (*is_valid)(int), const std::string& (*name)(P)) {
  const auto n = static_cast<int32_t>(v);
  if (is_valid(n)) return name(static_cast<P>(n));
  return std::to_string(n);
}

// Only names are parsed, so the digits that EnumName writes for an unknown number give nullopt
// here. P is deduced from the parse function, while E has to be named by the caller.
template <typename E, typename P>
std::optional<E> EnumFromName(std::string_view s, bool (*parse)(const std::string&, P*)) {
  P v;
  // v has no value until parse succeeds, so it must not be read on the failure path.
  if (!parse(std::string(s), &v)) return std::nullopt;
  return static_cast<E>(v);
}

}  // namespace

const Screen& Control::screen_or_empty() const {
  // One shared constant that lives until the program ends, so the returned reference is valid even
  // when there is no screen. When there is one, the reference points into this Control and lasts
  // only as long as that part does.
  static const Screen kEmpty;
  return screen ? *screen : kEmpty;
}

const Control& Content::control_or_empty() const {
  // The type needs its namespace here because the member named Control hides it inside Content.
  static const payload::Control kEmpty;
  return Control ? *Control : kEmpty;
}

const Quote& Content::quote_or_empty() const {
  static const payload::Quote kEmpty;
  return Quote ? *Quote : kEmpty;
}

const Forward& Content::forward_or_empty() const {
  static const payload::Forward kEmpty;
  return Forward ? *Forward : kEmpty;
}

Result<Bytes> Encode(const Content& content) {
  pb::Payload msg;
  ToPb(content, &msg);
  auto body = protoutil::Encode(msg);
  if (!body) return Wrap(body.error(), "payload: encode: %w");
  // The output is built only after serialization has succeeded. A 10-byte message gives 12 bytes:
  // marker, version, then the message.
  Bytes out;
  out.reserve(body->size() + 2);
  out.push_back(kMarker);
  out.push_back(kVersion);
  out.insert(out.end(), body->begin(), body->end());
  return out;
}

Content Decode(std::span<const uint8_t> body) {
  // The size is tested first, so body[0] is not read from an empty body. The two bytes of "hi"
  // start with 0x68 and are legacy text; a lone 0x00 is too short for a prefix and becomes a text
  // of one NUL character.
  if (body.size() < 2 || body[0] != kMarker) {
    Content legacy;
    // The explicit length keeps NUL bytes inside the text.
    legacy.Text.assign(reinterpret_cast<const char*>(body.data()), body.size());
    return legacy;
  }
  pb::Payload msg;
  // Parsing comes before the version test, so a body of another version that does not parse also
  // ends as an empty record. For the two bytes 0x00 0x01 the rest is empty, which parses as a
  // message with no fields set.
  if (!protoutil::Decode(body.subspan(2), &msg)) return Content{};
  if (body[1] == kVersion) return FromPb(msg);
  // A later version: only the text is understood.
  Content c;
  c.Text = msg.text();
  return c;
}

bool Notifies(const Content& content) {
  // Presence of a Control is enough to keep the message quiet, even if it is empty or comes with
  // text. The empty record that Decode returns for an unparsable body does not notify either.
  return !content.Control && (!content.Text.empty() || !content.Attachments.empty());
}

Result<Bytes> EncodeHistoryBundle(const HistoryBundle& bundle) {
  pb::HistoryBundle msg;
  for (const auto& m : bundle.messages) {
    auto* pm = msg.add_messages();
    pm->set_author_user_id(m.author_user_id);
    pm->set_sent_at_unix_ms(m.sent_at_unix_ms);
    // The body is copied as opaque bytes and not decoded, so an encoded payload keeps its own
    // prefix inside the bundle.
    pm->set_body(Str(m.body));
  }
  for (const auto& r : bundle.reactions) {
    auto* pr = msg.add_reactions();
    pr->set_message_id(r.message_id);
    pr->set_user_id(r.user_id);
    pr->set_emoji(r.emoji);
  }
  auto out = protoutil::Encode(msg);
  if (!out) return Wrap(out.error(), "payload: encode history bundle: %w");
  return out;
}

Result<HistoryBundle> DecodeHistoryBundle(std::span<const uint8_t> data) {
  pb::HistoryBundle msg;
  // Unlike Decode for message bodies, a bundle that does not parse is reported as an error instead
  // of becoming an empty record.
  if (auto r = protoutil::Decode(data, &msg); !r) {
    return Wrap(r.error(), "payload: decode history bundle: %w");
  }
  HistoryBundle out;
  out.messages.reserve(msg.messages_size());
  for (const auto& m : msg.messages()) {
    // Bodies come out still encoded; a caller that wants the content passes each one to Decode.
    out.messages.push_back(ArchivedMessage{m.author_user_id(), m.sent_at_unix_ms(), Bin(m.body())});
  }
  out.reactions.reserve(msg.reactions_size());
  for (const auto& r : msg.reactions()) {
    out.reactions.push_back(ArchivedReaction{r.message_id(), r.user_id(), r.emoji()});
  }
  return out;
}

// In each overload both generated functions must belong to the same enum as the parameter. The
// helper casts through a plain number, so a mismatched pair would compile and return wrong names.
std::string Name(Format v) { return EnumName(v, pb::Format_IsValid, pb::Format_Name<pb::Format>); }
std::string Name(CallMedia v) {
  return EnumName(v, pb::CallMedia_IsValid, pb::CallMedia_Name<pb::CallMedia>);
}
std::string Name(CallOutcome v) {
  return EnumName(v, pb::CallOutcome_IsValid, pb::CallOutcome_Name<pb::CallOutcome>);
}
std::string Name(Control::Kind v) {
  return EnumName(v, pb::Control_Kind_IsValid, pb::Control_Kind_Name<pb::Control_Kind>);
}
std::string Name(Screen::Action v) {
  return EnumName(v, pb::Screen_Action_IsValid, pb::Screen_Action_Name<pb::Screen_Action>);
}
std::string Name(Attachment::Kind v) {
  return EnumName(v, pb::Attachment_Kind_IsValid, pb::Attachment_Kind_Name<pb::Attachment_Kind>);
}

// These need separate function names because C++ cannot overload on the return type alone.
std::optional<Format> FormatFromName(std::string_view name) {
  return EnumFromName<Format>(name, pb::Format_Parse);
}
std::optional<CallMedia> CallMediaFromName(std::string_view name) {
  return EnumFromName<CallMedia>(name, pb::CallMedia_Parse);
}
std::optional<CallOutcome> CallOutcomeFromName(std::string_view name) {
  return EnumFromName<CallOutcome>(name, pb::CallOutcome_Parse);
}
std::optional<Control::Kind> ControlKindFromName(std::string_view name) {
  return EnumFromName<Control::Kind>(name, pb::Control_Kind_Parse);
}
std::optional<Screen::Action> ScreenActionFromName(std::string_view name) {
  return EnumFromName<Screen::Action>(name, pb::Screen_Action_Parse);
}
std::optional<Attachment::Kind> AttachmentKindFromName(std::string_view name) {
  return EnumFromName<Attachment::Kind>(name, pb::Attachment_Kind_Parse);
}

}  // namespace vostrel::payload
