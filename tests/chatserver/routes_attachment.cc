// Attachment upload forms and downloads. The bytes themselves go to the presigned object
// storage (routes.cc).
#include "base/format.h"
#include "tests/chatserver/routes.h"

namespace vostrel::chatserver {

namespace {

// Reserves an attachment before its bytes exist: it picks the key, records what the upload must
// look like, and answers with a presigned PUT address. The upload itself goes to the object routes
// in routes.cc.
Response Form(Call& call) {
  if (!call.state.attachments_enabled) {
    return Refuse(501, "attachments are not enabled", "attachments_disabled");
  }
  json::Reader r(call.body);
  int64_t length = r.Int("upload_length");
  if (!r.Err() || length <= 0) return BadRequest("upload_length required");
  if (length > call.state.attachment_limit) return Refuse(413, "too large", "too_large");
  std::string key = NewSecret();
  std::string object = "att-" + key;
  StoredObject& obj = call.state.objects[object];
  // The PUT handler compares the body with this length and these headers, so they must agree with
  // the headers sent in the reply below.
  obj.expected_size = length;
  obj.headers = {{"content-type", "application/octet-stream"}, {"x-upload-key", key}};
  call.state.attachments[key] = object;
  std::string url = PresignedURL(call.server, "PUT", object);
  // PresignedURL starts with the server's own URL, so cutting that many characters leaves
  // "/objects/att-...".
  if (call.state.relative_upload_urls) url = url.substr(call.server.URL().size());
  Json out = {{"cdn_key", key},
              {"cdn_number", 3},
              {"upload_url", url},
              {"headers", {{"Content-Type", "application/octet-stream"}, {"X-Upload-Key", key}}},
              {"expires_at", call.NowText()}};
  return Reply(out);
}

// An unknown key and a form whose upload has not arrived get the same 404. Form creates the
// attachment and object entries together, so the object lookup finds its record.
Response Download(Call& call) {
  auto it = call.state.attachments.find(call.Param("key"));
  if (it == call.state.attachments.end()) return NotFound();
  const StoredObject& obj = call.state.objects[it->second];
  if (!obj.uploaded) return NotFound();
  Response r;
  r.content_type = "application/octet-stream";
  r.body = std::string(AsString(obj.data));
  return r;
}

}  // namespace

void AddAttachmentRoutes(std::vector<Route>& routes) {
  routes.push_back({"POST", "/v1/attachments/form", Auth::kDevice, Form});
  routes.push_back({"GET", "/v1/attachments/{key}", Auth::kDevice, Download});
}

}  // namespace vostrel::chatserver
