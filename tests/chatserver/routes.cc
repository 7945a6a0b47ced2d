/*
 * Gathers the route lists of every area into one table, supplies the helpers with which handlers
 * read a call and build answers, and keeps uploaded bytes behind signed addresses. A handler
 * elsewhere records a StoredObject in the state and hands out a PresignedURL for it. The client
 * then PUTs or GETs that address without a token, and the handlers at the end of the code
 * recompute the signature to decide. Signing and checking share one random key and one message
 * layout, so the two must change together. A download finds bytes only after an upload has marked
 * the object uploaded.
 */
#include "tests/chatserver/routes.h"

#include <openssl/hmac.h>

#include <ctime>

#include "base/format.h"
#include "base/random.h"

namespace vostrel::chatserver {

std::vector<Route> AllRoutes() {
  std::vector<Route> routes;
  AddAuthRoutes(routes);
  AddKeyRoutes(routes);
  AddWorkspaceRoutes(routes);
  AddChannelRoutes(routes);
  AddAttachmentRoutes(routes);
  AddBackupRoutes(routes);
  AddDeviceLinkRoutes(routes);
  AddObjectRoutes(routes);
  return routes;
}

const std::string& Call::Param(const std::string& name) const {
  // The result is a reference, so a missing name needs a string that outlives the call; a local
  // one would dangle.
  static const std::string kEmpty;
  auto it = params.find(name);
  return it == params.end() ? kEmpty : it->second;
}

std::string Call::Query(const std::string& name) const {
  auto it = query.find(name);
  return it == query.end() ? std::string() : it->second;
}

int64_t Call::NowMs() const { return UnixMillis(server.clock().Now()); }

std::string Call::NowText() const {
  // Whole seconds only: 1999 ms gives second 1. The text takes 20 characters, which fits the
  // buffer with its terminator.
  std::time_t t = static_cast<std::time_t>(NowMs() / 1000);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

Response JsonResponse(int status, const Json& body) {
  Response r;
  r.status = status;
  r.body = json::Dump(body);
  return r;
}

Response Reply(const Json& body) { return JsonResponse(200, body); }

Response NoContent() {
  Response r;
  r.status = 204;
  return r;
}

Response Refuse(int status, std::string message, std::string reason) {
  Json body = Json::object();
  // Both fields are written even when the reason is empty, so a client can read "reason" without
  // checking that it exists.
  body["error"] = std::move(message);
  body["reason"] = std::move(reason);
  return JsonResponse(status, body);
}

Response BadRequest(std::string message) { return Refuse(400, std::move(message), "bad_request"); }

// Plain text, unlike the JSON of Refuse, so there is no reason field for the caller to read.
Response NotFound() {
  Response r;
  r.status = 404;
  r.content_type = "text/plain; charset=utf-8";
  r.body = "404 page not found\n";
  return r;
}

std::string NewId() { return Uuid::New().String(); }

std::string NewSecret() { return Base64UrlEncode(SystemRandom().Bytes(32)); }

namespace {

// The per-process key that signs presigned addresses.
const Bytes& PresignKey() {
  // Made once, on first use, and kept until the process ends; addresses signed by an earlier run
  // therefore fail the check.
  static const Bytes key = SystemRandom().Bytes(32);
  return key;
}

// The method, name and expiry are all signed, so an address made for GET does not pass for PUT,
// and a changed expiry breaks the signature.
std::string PresignSignature(const std::string& method, const std::string& name, int64_t expires) {
  std::string msg = Sprintf("%s\n%s\n%d", method, name, expires);
  unsigned char mac[32];
  unsigned int len = 0;
  HMAC(EVP_sha256(), PresignKey().data(), static_cast<int>(PresignKey().size()),
       reinterpret_cast<const unsigned char*>(msg.data()), msg.size(), mac, &len);
  // SHA-256 fills all 32 bytes, which gives 64 hex characters.
  return HexEncode(std::span<const uint8_t>(mac, len));
}

}  // namespace

std::string PresignedURL(Server& server, const std::string& method, const std::string& name) {
  // The clock gives milliseconds and the address carries seconds, so the lifetime is one hour:
  // signed at second 1000, it expires at 4600.
  int64_t expires = UnixMillis(server.clock().Now()) / 1000 + 3600;
  return Sprintf("%s/objects/%s?expires=%d&signature=%s", server.URL(), name, expires,
                 PresignSignature(method, name, expires));
}

// Presigned object storage: PUT and GET of /objects/{name} with a valid signature, no bearer.
void AddObjectRoutes(std::vector<Route>& routes) {
  // Returns the refusal to send, or nullopt when the handler may go on. The signature is checked
  // before the time, so the expiry compared below is one this server signed.
  auto check = [](Call& call, const std::string& method) -> std::optional<Response> {
    const std::string& name = call.Param("name");
    std::string expires_text = call.Query("expires");
    // A missing expiry counts as 0, and 0 then goes into the signed text, so dropping the
    // parameter from an issued address breaks its signature.
    int64_t expires = expires_text.empty() ? 0 : std::atoll(expires_text.c_str());
    if (call.Query("signature") != PresignSignature(method, name, expires)) {
      Response r;
      r.status = 403;
      r.content_type = "application/xml";
      r.body = "<Error><Code>SignatureDoesNotMatch</Code></Error>";
      return r;
    }
    // The expiry second itself still passes: with expires 4600, a call at 4600 is served and one
    // at 4601 is refused.
    if (call.NowMs() / 1000 > expires) {
      Response r;
      r.status = 403;
      r.content_type = "application/xml";
      r.body = "<Error><Code>AccessDenied</Code><Message>Request has expired</Message></Error>";
      return r;
    }
    return std::nullopt;
  };
  routes.push_back({"PUT", "/objects/{name}", Auth::kNone, [check](Call& call) -> Response {
                      if (auto refused = check(call, "PUT")) return *refused;
                      StoredObject& obj = call.state.objects[call.Param("name")];
                      // These are the headers the form or segment handler told the client to send.
                      // A different value is refused with the same message as an absent one.
                      for (const auto& [k, v] : obj.headers) {
                        if (call.Header(k) != v) {
                          return Refuse(400, Sprintf("header %s missing", k), "bad_request");
                        }
                      }
                      if (!call.Header("authorization").empty()) {
                        return Refuse(400, "unexpected authorization", "bad_request");
                      }
                      // A negative expected size means that any length is accepted.
                      if (obj.expected_size >= 0 &&
                          static_cast<int64_t>(call.request.body.size()) != obj.expected_size) {
                        return Refuse(400, "size mismatch", "bad_request");
                      }
                      // Reached only after every check has passed, so a refused upload leaves the
                      // stored bytes as they were.
                      obj.data = ToBytes(call.request.body);
                      obj.uploaded = true;
                      Response r;
                      r.status = 200;
                      r.content_type = "text/plain";
                      return r;
                    }});
  routes.push_back({"GET", "/objects/{name}", Auth::kNone, [check](Call& call) -> Response {
                      if (auto refused = check(call, "GET")) return *refused;
                      auto it = call.state.objects.find(call.Param("name"));
                      // The entry exists from the moment an upload address is handed out, so its
                      // presence alone does not mean there are bytes.
                      if (it == call.state.objects.end() || !it->second.uploaded) {
                        return NotFound();
                      }
                      Response r;
                      r.content_type = "application/octet-stream";
                      r.body = std::string(AsString(it->second.data));
                      return r;
                    }});
}

}  // namespace vostrel::chatserver
