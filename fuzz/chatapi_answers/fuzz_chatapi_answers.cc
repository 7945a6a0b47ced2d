// Answers of the chat server are outside input: JSON bodies decoded into records, refused bodies
// read for their message, link times and PEM keys from a link. Input layout: one selector byte,
// then the answer's bytes. Besides not crashing, the checks are: a decoded answer is never
// nested deeper than the bound and holds only valid UTF-8 text; it survives a write and a
// second read unchanged; records that the client also writes read back to what was written;
// a list reader returns at most one record per element; link times are the zero time or lie
// within what a time point holds.
#include <cstdlib>
#include <functional>

#include "client/chatapi/internal.h"

namespace {

using namespace vostrel;
using namespace vostrel::chatapi;
using namespace vostrel::chatapi::internal;

void Require(bool ok) {
  if (!ok) std::abort();
}

template <typename F>
void ReadAll(const Json& j, F read) {
  json::Reader r(j);
  (void)read(r);
  (void)r.Err();
}

// Depth of nesting (iteratively, so that the check itself cannot overflow) and UTF-8 validity
// of every string and key.
void CheckShape(const Json& root) {
  std::vector<std::pair<const Json*, int>> stack{{&root, 0}};
  auto valid = [](const std::string& t) { return json::ReplaceInvalidUtf8(t) == t; };
  while (!stack.empty()) {
    auto [v, depth] = stack.back();
    stack.pop_back();
    if (v->is_string()) Require(valid(v->get_ref<const std::string&>()));
    if (!v->is_structured()) continue;
    Require(depth < json::kMaxDepth);
    for (auto it = v->begin(); it != v->end(); ++it) {
      if (v->is_object()) Require(valid(it.key()));
      stack.push_back({&*it, depth + 1});
    }
  }
}

// A record the client writes as well as reads: what it read, written and read again, is the same.
template <typename T>
void RoundTrip(const Json& j, T (*read)(json::Reader&), OrderedJson (*write)(const T&)) {
  json::Reader r(j);
  T first = read(r);
  if (!r.Err()) return;
  auto again = json::Parse(json::Dump(write(first)));
  Require(again.has_value());
  json::Reader r2(*again);
  T second = read(r2);
  Require(r2.Err().has_value());
  Require(first == second);
}

template <typename T>
void ListAtMostOnePerElement(const Json& j, std::string_view key, T (*read)(json::Reader&)) {
  json::Reader r(j);
  auto list = ReadList<T>(r, key, read);
  const Json& raw = r.Raw(key);
  Require(list.size() <= (raw.is_array() ? raw.size() : 0));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t selector = data[0];
  std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);

  switch (selector % 8) {
    case 0: {
      auto [message, reason] = errorBody(text, false);
      if (message.size() > 8192) std::abort();
      break;
    }
    case 1: {
      TimePoint t = parseLinkTime(text);
      // Zero (not a time), or a time that came from at least "YYYY-MM-DDTHH:MM:SSZ".
      Require(t == TimePoint{} || text.size() >= 20);
      break;
    }
    case 6: {
      // The readers the other cases do not reach, on a whole answer.
      auto j = DecodeOne(text);
      if (!j) break;
      CheckShape(*j);
      ReadAll(*j, ReadCustomer);
      ReadAll(*j, ReadPresence);
      ReadAll(*j, ReadJoinLinkPreview);
      ReadAll(*j, ReadMemberDevice);
      ReadAll(*j, ReadHuddleGrant);
      ReadAll(*j, ReadHistorySyncRequest);
      ReadAll(*j, ReadOwnHistorySyncRequest);
      ReadAll(*j, ReadBackupRestore);
      ReadAll(*j, ReadBackupWriter);
      ReadAll(*j, ReadBackupMember);
      ReadAll(*j, ReadKeyHolder);
      ReadAll(*j, ReadDeviceKeys);
      ReadAll(*j, [](json::Reader& r) { return ReadStrings(r, "ids"); });
      RoundTrip<BackupKey>(*j, ReadBackupKey, WriteBackupKey);
      RoundTrip<BackupWrap>(*j, ReadBackupWrap, WriteBackupWrap);
      ListAtMostOnePerElement<Member>(*j, "members", ReadMember);
      ListAtMostOnePerElement<Channel>(*j, "channels", ReadChannel);
      ListAtMostOnePerElement<MemberDevice>(*j, "devices", ReadMemberDevice);
      break;
    }
    case 7: {
      // A decoded answer written out and read again is the same value.
      auto j = DecodeOne(text);
      if (!j) break;
      CheckShape(*j);
      auto again = json::Parse(json::Dump(*j));
      Require(again.has_value() && *again == *j);
      break;
    }
    case 2:
      (void)decodeAuthPubKeyPEM(text);
      break;
    case 3: {
      std::string escaped = EscapeSegment(text);
      for (char c : escaped) {
        if (c == '/' || c == '?' || c == '#' || c == ' ' || static_cast<unsigned char>(c) >= 0x80) {
          std::abort();
        }
      }
      break;
    }
    default: {
      auto j = DecodeOne(text);
      if (!j) break;
      CheckShape(*j);
      ReadAll(*j, ReadAccount);
      ReadAll(*j, ReadWorkspace);
      ReadAll(*j, ReadMember);
      ReadAll(*j, ReadInvite);
      ReadAll(*j, ReadJoinLink);
      ReadAll(*j, ReadChannel);
      ReadAll(*j, ReadUploadForm);
      ReadAll(*j, ReadBackupStatus);
      ReadAll(*j, ReadBackupSegment);
      ReadAll(*j, ReadBackupFilesResult);
      ReadAll(*j, ReadKeyHolderRequest);
      ReadAll(*j, ReadRestoreRequest);
      ReadAll(*j, ReadRestoreGrant);
      ReadAll(*j, [](json::Reader& r) { return ReadList<Member>(r, "members", ReadMember); });
      ReadAll(*j,
              [](json::Reader& r) { return ReadNested<DeviceKeys>(r, "keys", ReadDeviceKeys); });
      break;
    }
  }
  return 0;
}
