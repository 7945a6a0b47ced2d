/*
 * Encodes, decodes and prints protobuf messages through reflection, with a UTF-8 check ahead of
 * writing. Encode runs CheckUtf8 and then EncodeCheckedStrings; ToJson starts with the same check.
 * The check has two passes: AllStringsValid gives a quick yes or no, and CheckListed walks again
 * to name the field only when the answer is no. Decode routes the library's log lines through
 * LibraryLog, which masks quoted text before it is logged. The one piece of shared state is the
 * process-wide log handler, installed once.
 */
#include "proto/proto_util.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/message.h>
#include <google/protobuf/stubs/common.h>
#include <google/protobuf/util/json_util.h>

#include <algorithm>
#include <climits>
#include <mutex>
#include <vector>

#include "base/format.h"
#include "base/log.h"

namespace vostrel::protoutil {
namespace {

namespace pb = google::protobuf;

// Declared ahead because CheckField and CheckListed call each other, one level of nesting at a
// time.
Result<> CheckListed(const pb::Message& msg);

Result<> CheckField(const pb::Message& msg, const pb::Reflection& refl,
                    const pb::FieldDescriptor& field) {
  const bool repeated = field.is_repeated();
  // A singular field counts as one element, so the loops below serve both kinds.
  const int n = repeated ? refl.FieldSize(msg, &field) : 1;
  // Tests type() and not cpp_type(), because bytes fields share the C++ string type and may hold
  // anything.
  if (field.type() == pb::FieldDescriptor::TYPE_STRING) {
    std::string scratch;
    for (int i = 0; i < n; ++i) {
      const std::string& s = repeated ? refl.GetRepeatedStringReference(msg, &field, i, &scratch)
                                      : refl.GetStringReference(msg, &field, &scratch);
      if (!IsValidUtf8(s)) {
        return Errorf("proto: string field %q contains invalid UTF-8", field.full_name());
      }
    }
  } else if (field.cpp_type() == pb::FieldDescriptor::CPPTYPE_MESSAGE) {
    for (int i = 0; i < n; ++i) {
      const pb::Message& sub =
          repeated ? refl.GetRepeatedMessage(msg, &field, i) : refl.GetMessage(msg, &field);
      VOSTREL_RETURN_IF_ERROR(CheckListed(sub));
    }
  }
  return Ok();
}

// The set fields in field-number order, so the error names the first bad one by number.
Result<> CheckListed(const pb::Message& msg) {
  const pb::Reflection* refl = msg.GetReflection();
  std::vector<const pb::FieldDescriptor*> fields;
  refl->ListFields(msg, &fields);  // set fields only, by field number
  // Only set fields get here, so CheckField can call GetMessage without asking HasField first.
  for (const pb::FieldDescriptor* f : fields) {
    VOSTREL_RETURN_IF_ERROR(CheckField(msg, *refl, *f));
  }
  return Ok();
}

// The common case, answered without listing the set fields (which allocates and sorts for every
// message): walks the declared fields, where an unset string reads as empty and only present
// messages are entered. Messages that can carry extensions take the listing instead.
bool AllStringsValid(const pb::Message& msg) {
  const pb::Descriptor* desc = msg.GetDescriptor();
  // desc->field() does not list extensions, so the loop below would pass over strings held in
  // them.
  if (desc->extension_range_count() > 0) return CheckListed(msg).has_value();
  const pb::Reflection* refl = msg.GetReflection();
  std::string scratch;
  for (int i = 0; i < desc->field_count(); ++i) {
    const pb::FieldDescriptor* f = desc->field(i);
    if (f->type() == pb::FieldDescriptor::TYPE_STRING) {
      if (!f->is_repeated()) {
        if (!IsValidUtf8(refl->GetStringReference(msg, f, &scratch))) return false;
        continue;
      }
      for (int j = 0, n = refl->FieldSize(msg, f); j < n; ++j) {
        if (!IsValidUtf8(refl->GetRepeatedStringReference(msg, f, j, &scratch))) return false;
      }
    } else if (f->cpp_type() == pb::FieldDescriptor::CPPTYPE_MESSAGE) {
      if (!f->is_repeated()) {
        // For an unset field GetMessage returns the default instance. Without HasField, a message
        // type that contains itself would be entered again and again without end.
        if (refl->HasField(msg, f) && !AllStringsValid(refl->GetMessage(msg, f))) return false;
        continue;
      }
      for (int j = 0, n = refl->FieldSize(msg, f); j < n; ++j) {
        if (!AllStringsValid(refl->GetRepeatedMessage(msg, f, j))) return false;
      }
    }
  }
  return true;
}

}  // namespace

bool IsValidUtf8(std::string_view s) {
  // protobuf's own test, the one its parser applies to proto3 string fields. It takes an int
  // length; check longer texts in pieces cut at character boundaries.
  constexpr size_t kChunk = size_t{1} << 30;
  // kChunk is 2^30, below INT_MAX (2^31 - 1), so the casts to int lose nothing. A text of up to
  // and including 2^30 bytes skips the loop.
  while (s.size() > kChunk) {
    size_t cut = kChunk;
    while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
    if (!pb::internal::IsStructurallyValidUTF8(s.data(), static_cast<int>(cut))) return false;
    s.remove_prefix(cut);
  }
  return pb::internal::IsStructurallyValidUTF8(s.data(), static_cast<int>(s.size()));
}

Result<> CheckUtf8(const pb::Message& msg) {
  if (AllStringsValid(msg)) return Ok();
  // The two passes must keep to the same rule: if this one found nothing where the quick one said
  // no, the message would be reported as valid.
  return CheckListed(msg);  // names the first bad field
}

Result<Bytes> Encode(const pb::Message& msg) {
  VOSTREL_RETURN_IF_ERROR(CheckUtf8(msg));
  return EncodeCheckedStrings(msg);
}

Result<Bytes> EncodeCheckedStrings(const pb::Message& msg) {
  // ByteSizeLong also caches the sizes of nested messages, which SerializeWithCachedSizes relies
  // on, so the message must not change between the two calls.
  const size_t size = msg.ByteSizeLong();
  if (size > static_cast<size_t>(INT_MAX)) {
    return Errorf("proto: %s is too large to encode (%d bytes)", msg.GetDescriptor()->full_name(),
                  size);
  }
  Bytes out(size);
  {
    pb::io::ArrayOutputStream stream(out.data(), static_cast<int>(size));
    pb::io::CodedOutputStream coded(&stream);
    // Map entries have no fixed order in memory; this sorts them by key, so that equal messages
    // give equal bytes.
    coded.SetSerializationDeterministic(true);
    msg.SerializeWithCachedSizes(&coded);
    if (coded.HadError() || static_cast<size_t>(coded.ByteCount()) != size) {
      return Errorf("proto: encode %s failed", msg.GetDescriptor()->full_name());
    }
  }
  return out;
}

namespace {

bool IsNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '.';
}

void LibraryLog(pb::LogLevel level, const char* filename, int line, const std::string& message) {
  log::Level ours = log::Level::kError;
  // Errors and fatal messages both fall to the default and keep kError.
  switch (level) {
    case pb::LOGLEVEL_INFO:
      ours = log::Level::kInfo;
      break;
    case pb::LOGLEVEL_WARNING:
      ours = log::Level::kWarn;
      break;
    default:
      break;
  }
  log::Logger()
      .Component("protobuf")
      .Log(ours, ScrubLibraryMessage(message),
           {{"source", Sprintf("%s:%d", filename ? filename : "?", line)}});
}

}  // namespace

std::string ScrubLibraryMessage(std::string_view message) {
  constexpr size_t kMax = 300;
  std::string out;
  size_t i = 0;
  while (i < message.size() && out.size() < kMax) {
    char c = message[i];
    if (c == '\'' || c == '"') {
      // A span ends at the same kind of quote that opened it, so a double quote inside single
      // quotes is part of the text.
      size_t end = message.find(c, i + 1);
      if (end == std::string_view::npos) end = message.size();
      std::string_view inner = message.substr(i + 1, end - i - 1);
      bool name = !inner.empty() && inner.size() <= 128 &&
                  std::all_of(inner.begin(), inner.end(), IsNameChar);
      out += c;
      out += name ? std::string(inner) : std::string("[redacted]");
      if (end < message.size()) out += c;
      // An unterminated span has end == message.size(), so this steps past the end and the loop
      // stops, with no closing quote added.
      i = end + 1;
      continue;
    }
    auto u = static_cast<unsigned char>(c);
    out += (u >= 0x20 && u < 0x7f) ? c : '?';
    ++i;
  }
  // The loop tests the length before adding a whole span. At 299 bytes, a name of 128 with its two
  // quotes brings the text to 429, which is cut here.
  if (out.size() > kMax) out.resize(kMax);
  return out;
}

void InstallLogHandler() {
  static std::once_flag once;
  std::call_once(once, [] { pb::SetLogHandler(&LibraryLog); });
}

Result<> Decode(std::span<const uint8_t> data, pb::Message* msg) {
  // Comes before the parse, since the parse itself may log.
  InstallLogHandler();
  if (data.size() > static_cast<size_t>(INT_MAX) ||
      !msg->ParseFromArray(data.data(), static_cast<int>(data.size()))) {
    // A failed parse can leave fields half filled, and oversized data never reaches the parser, so
    // old contents would otherwise remain.
    msg->Clear();
    return Errorf("proto: invalid %s", msg->GetDescriptor()->full_name());
  }
  return Ok();
}

Result<std::string> ToJson(const pb::Message& msg) {
  VOSTREL_RETURN_IF_ERROR(CheckUtf8(msg));
  pb::util::JsonPrintOptions options;
  options.always_print_primitive_fields = false;
  options.preserve_proto_field_names = false;
  std::string out;
  auto status = pb::util::MessageToJsonString(msg, &out, options);
  if (!status.ok()) {
    return Errorf("proto: %s to JSON: %s", msg.GetDescriptor()->full_name(),
                  std::string(status.message()));
  }
  return out;
}

}  // namespace vostrel::protoutil
