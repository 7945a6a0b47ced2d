// Answers of the chat server are outside input: JSON bodies decoded into records, refused bodies
// read for their message, link times and PEM keys from a link. Input layout: one selector byte,
// then the answer's bytes.
#include <cstdlib>

#include "client/chatapi/internal.h"

namespace {

using namespace vostrel;
using namespace vostrel::chatapi;
using namespace vostrel::chatapi::internal;

template <typename F>
void ReadAll(const Json& j, F read) {
  json::Reader r(j);
  (void)read(r);
  (void)r.Err();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t selector = data[0];
  std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);

  switch (selector % 6) {
    case 0: {
      auto [message, reason] = errorBody(text, false);
      if (message.size() > 8192) std::abort();
      break;
    }
    case 1:
      (void)parseLinkTime(text);
      break;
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
