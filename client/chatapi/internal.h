#pragma once
// Shared pieces of the chat API client's implementation. Not part of its interface.

#include <cstdint>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/encoding.h"
#include "base/error.h"
#include "base/format.h"
#include "base/http/http.h"
#include "base/http/url.h"
#include "base/json.h"
#include "base/result.h"
#include "client/chatapi/client.h"
#include "client/chatapi/records.h"
#include "client/crypto/crypto.h"

namespace vostrel::chatapi::internal {

using json::Json;
using json::OrderedJson;
using Err = vostrel::Error;

// --- HTTP ---------------------------------------------------------------------------------------

using HttpRequest = http::Request;
using HttpResponse = http::Response;
using http::EscapeSegment;
using http::Perform;
using http::RedactURL;

// The largest JSON answer read; a longer one is refused, never decoded in part.
inline constexpr int64_t kMaxAnswerBytes = 32 << 20;

// http::CheckHeaders with the "chatapi: " prefix.
Result<> CheckHeaders(const http::HeaderList& headers);

// The scheme of an absolute URL ("http", "https", ...), or an error when it does not parse.
Result<std::string> UrlScheme(std::string_view url);

// --- Shared routines --------------------------------------------------------------------------

// Message and reason of a refused answer's body (at most 8192 bytes are looked at).
std::pair<std::string, std::string> errorBody(std::string_view body, bool read_failed);

// The bytes of standard base64 text, or "chatapi: invalid base64 in <field>: <cause>".
Result<Bytes> dec(std::string_view text, std::string_view field);

OrderedJson oneTimeDTOs(const std::vector<crypto::PreKey>& keys);
OrderedJson kyberDTOs(const std::vector<crypto::KyberPreKey>& keys);

// EscapeSegment of an identifier; empty, "." and ".." are refused ("chatapi: <what> ...").
Result<std::string> Segment(std::string_view value, std::string_view what);

// A path from a pattern whose "{}" placeholders are filled, in order, with Segment(value, what)
// of each (what, value) pair.
Result<std::string> BuildPath(
    std::string_view pattern,
    std::initializer_list<std::pair<std::string_view, std::string_view>> args);

// Decodes one JSON value from the start of `text` (trailing bytes ignored).
Result<Json> DecodeOne(std::string_view text);

// Standard base64 text, or null for empty bytes.
OrderedJson OB64(std::span<const uint8_t> b);

// --- Record readers ---------------------------------------------------------------------------
// Each reads one record leniently from a JSON object (null gives the zero record); a value of the
// wrong type fails the reader.

Account ReadAccount(json::Reader& r);
Customer ReadCustomer(json::Reader& r);
Workspace ReadWorkspace(json::Reader& r);
Member ReadMember(json::Reader& r);
Presence ReadPresence(json::Reader& r);
Invite ReadInvite(json::Reader& r);
JoinLink ReadJoinLink(json::Reader& r);
JoinLinkPreview ReadJoinLinkPreview(json::Reader& r);
Channel ReadChannel(json::Reader& r);
MemberDevice ReadMemberDevice(json::Reader& r);
HuddleGrant ReadHuddleGrant(json::Reader& r);
HistorySyncRequest ReadHistorySyncRequest(json::Reader& r);
OwnHistorySyncRequest ReadOwnHistorySyncRequest(json::Reader& r);
UploadForm ReadUploadForm(json::Reader& r);
BackupKey ReadBackupKey(json::Reader& r);
BackupRestore ReadBackupRestore(json::Reader& r);
BackupStatus ReadBackupStatus(json::Reader& r);
BackupWrap ReadBackupWrap(json::Reader& r);
DeviceKeys ReadDeviceKeys(json::Reader& r);
BackupWriter ReadBackupWriter(json::Reader& r);
BackupMember ReadBackupMember(json::Reader& r);
BackupSegment ReadBackupSegment(json::Reader& r);
BackupFilesResult ReadBackupFilesResult(json::Reader& r);
KeyHolder ReadKeyHolder(json::Reader& r);
KeyHolderRequest ReadKeyHolderRequest(json::Reader& r);
RestoreRequest ReadRestoreRequest(json::Reader& r);
RestoreGrant ReadRestoreGrant(json::Reader& r);

// A nested record: reads the object under `key` with `read`.
template <typename T, typename F>
T ReadNested(json::Reader& r, std::string_view key, F read) {
  json::Reader nested(r.Raw(key));
  T out = read(nested);
  if (auto e = nested.Err(); !e) r.Fail(e.error());
  return out;
}

// A list of records under `key`.
template <typename T, typename F>
std::vector<T> ReadList(json::Reader& r, std::string_view key, F read) {
  std::vector<T> out;
  for (const Json& item : r.Array(key)) {
    json::Reader nested(item);
    out.push_back(read(nested));
    if (auto e = nested.Err(); !e) {
      r.Fail(e.error());
      break;
    }
  }
  return out;
}

std::vector<std::string> ReadStrings(json::Reader& r, std::string_view key);

// Reads the answer with `read`; a type mismatch is "chatapi: decode <method> <path>: <cause>".
template <typename F>
auto ReadAnswer(const Json& answer, std::string_view method, std::string_view path, F read)
    -> Result<decltype(read(std::declval<json::Reader&>()))> {
  json::Reader r(answer);
  auto out = read(r);
  if (auto e = r.Err(); !e) return Wrap(e.error(), "chatapi: decode %s %s: %w", method, path);
  return out;
}

// One JSON call whose answer is read with `read`.
template <typename F>
auto Fetch(const Client& c, const Context& ctx, std::string_view method, std::string_view path,
           const OrderedJson* body, F read)
    -> Result<decltype(read(std::declval<json::Reader&>()))> {
  Json answer;
  VOSTREL_RETURN_IF_ERROR(c.Do(ctx, method, path, body, &answer));
  return ReadAnswer(answer, method, path, read);
}

// Device links: RFC 3339 text to a point in time (the zero TimePoint when it does not parse), and
// the DER inside a PEM public key.
TimePoint parseLinkTime(std::string_view text);
Result<Bytes> decodeAuthPubKeyPEM(std::string_view pem);

// Writers of the records that are sent.
OrderedJson WriteBackupKey(const BackupKey& k);
OrderedJson WriteBackupWrap(const BackupWrap& w);
OrderedJson WriteRotationWrap(const RotationWrap& w);

}  // namespace vostrel::chatapi::internal
