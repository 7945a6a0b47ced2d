// Attachments and the object transfers of backups. Presigned addresses carry their own
// authorisation: they are fetched without the bearer token, over http or https only, and their
// query never appears in an error.
#include <limits>

#include "base/format.h"
#include "base/primitives/primitives.h"
#include "base/scope_guard.h"
#include "client/chatapi/internal.h"

namespace vostrel::chatapi {

using namespace internal;  // NOLINT

namespace {

// Attachments without a deadline of the caller's get this one.
constexpr Duration kAttachmentDeadline = std::chrono::minutes(30);

Bytes Sha256(std::span<const uint8_t> data) {
  const auto digest = primitives::Sha256(data);
  return Bytes(digest.begin(), digest.end());
}

// The caller's context, or one with a 30-minute deadline when it has none.
std::pair<Context, CancelFunc> AttachmentContext(const Context& ctx) {
  // The empty cancel function lets callers cancel without asking which case they got. A deadline
  // of the caller's stays even when it is longer than 30 minutes.
  if (ctx.Deadline()) return {ctx, [] {}};
  return WithTimeout(ctx, kAttachmentDeadline);
}

}  // namespace

std::string Client::TransferURL(std::string_view address) const {
  if (!address.empty() && address[0] == '/') return base_url_ + std::string(address);
  return std::string(address);
}

namespace {

// The limit that shows a body longer than `size` (sizes come from peers; the largest stays put).
int64_t OneMore(int64_t size) {
  return size < std::numeric_limits<int64_t>::max() ? size + 1 : size;
}

// Refuses transfer addresses that are not http or https (a file:// address among them).
Result<> CheckTransferURL(const std::string& url) {
  auto scheme = UrlScheme(url);
  if (!scheme) return scheme.error();
  if (*scheme != "http" && *scheme != "https") {
    return Err(Sprintf("chatapi: transfer address scheme %q is not allowed", *scheme));
  }
  return Ok();
}

}  // namespace

// 404 and 501 become ErrAttachmentsUnavailable and 413 becomes ErrAttachmentTooLarge with the
// length asked for, so callers can tell them apart by type. Other refusals, and failures that
// never got a status, pass through unchanged.
Result<UploadForm> Client::RequestUploadForm(const Context& ctx, int64_t upload_length) const {
  OrderedJson body = OrderedJson::object();
  body["upload_length"] = upload_length;
  auto form = Fetch(*this, ctx, "POST", "/v1/attachments/form", &body, ReadUploadForm);
  if (!form) {
    if (const Error* refused = As<Error>(form.error())) {
      if (refused->Status == 404 || refused->Status == 501) {
        ErrAttachmentsUnavailable e{refused->Status};
        return vostrel::Error::WithDetail(e, e.Text());
      }
      if (refused->Status == 413) {
        ErrAttachmentTooLarge e{upload_length};
        return vostrel::Error::WithDetail(e, e.Text());
      }
    }
  }
  return form;
}

Result<> Client::UploadAttachment(const Context& parent, const UploadForm& form,
                                  std::span<const uint8_t> sealed) const {
  // The context must outlive the PUT, so cancel runs only after putObject has returned, whether it
  // succeeded or not.
  auto [ctx, cancel] = AttachmentContext(parent);
  Result<> out = putObject(ctx, form.UploadURL, form.Headers, sealed,
                           "PUT " + RedactURL(form.UploadURL), "chatapi: upload attachment: %w");
  cancel();
  return out;
}

// Shared by attachments and backup segments. Address and headers are checked before Perform, so a
// bad one sends nothing. `what` names the request in a refusal and no_answer_format wraps a
// failure without an answer; both reach error texts, so they must not hold the address's query.
Result<> Client::putObject(const Context& ctx, std::string_view address, const Headers& headers,
                           std::span<const uint8_t> data, std::string_view what,
                           std::string_view no_answer_format) const {
  HttpRequest req;
  req.method = "PUT";
  req.url = TransferURL(address);
  VOSTREL_RETURN_IF_ERROR(CheckTransferURL(req.url));
  req.body = data;
  req.stall_timeout = transfer_stall_;
  for (const auto& [name, value] : headers) req.headers.emplace_back(name, value);
  VOSTREL_RETURN_IF_ERROR(CheckHeaders(req.headers));
  req.success_limit = 8192;  // the body of a stored object's answer is not used
  auto resp = Perform(ctx, req);
  if (!resp) return Wrap(resp.error(), no_answer_format);
  if (resp->status >= 200 && resp->status < 300) return Ok();
  // errorBody is told when the read broke off, so that half a message is not quoted. The reason is
  // dropped.
  auto [message, reason] = errorBody(resp->body, resp->body_error.has_value());
  return Error{resp->status, message, std::string(what), ""}.ToError();
}

// `out` grows with the bytes that arrive and is not reserved from max_size, which may be as large
// as int64_t allows. After a failure the bytes collected so far are dropped.
Result<Bytes> Client::DownloadAttachment(const Context& ctx, std::string_view cdn_key,
                                         int64_t max_size) const {
  Bytes out;
  auto n = StreamAttachment(ctx, cdn_key, max_size, [&](std::string_view chunk) -> Result<> {
    out.insert(out.end(), chunk.begin(), chunk.end());
    return Ok();
  });
  if (!n) return std::move(n).error();
  return out;
}

// Hands the body to `sink` in order as it arrives and returns the byte count. The sink may have
// taken bytes before a failure shows, so its owner must discard them on an error. The request goes
// to the API server itself, so it carries the bearer token when there is one.
Result<int64_t> Client::StreamAttachment(
    const Context& parent, std::string_view cdn_key, int64_t max_size,
    const std::function<Result<>(std::string_view)>& sink) const {
  auto segment = Segment(cdn_key, "attachment key");
  if (!segment) return segment.error();
  auto [ctx, cancel] = AttachmentContext(parent);
  ScopeGuard release(cancel);
  // A negative limit counts as 0: an empty body passes, a single byte is too many. This also keeps
  // max_size - received from going below zero, which the unsigned comparison in the sink relies
  // on.
  if (max_size < 0) max_size = 0;
  HttpRequest req;
  req.method = "GET";
  req.url = base_url_ + "/v1/attachments/" + *segment;
  auto token = Token(ctx);
  if (!token) return token.error();
  if (*token) req.headers.emplace_back("Authorization", "Bearer " + **token);
  req.stall_timeout = transfer_stall_;
  int64_t received = 0;
  bool too_large = false;
  bool sink_failed = false;
  req.sink = [&](std::string_view chunk) -> Result<> {
    // Compares with the room left instead of adding to `received`, which could overflow for a huge
    // limit. With a limit of 1000 and 600 received, a chunk of 500 exceeds the 400 left and is
    // refused whole.
    if (static_cast<uint64_t>(chunk.size()) > static_cast<uint64_t>(max_size - received)) {
      too_large = true;
      return Err("too large");
    }
    received += static_cast<int64_t>(chunk.size());
    auto r = sink(chunk);
    // The sink's error comes back through body_error like a broken read; this flag tells the two
    // apart.
    if (!r) sink_failed = true;
    return r;
  };
  auto resp = Perform(ctx, req);
  if (!resp) return Wrap(resp.error(), "chatapi: download attachment: %w");
  if (resp->status < 200 || resp->status >= 300) {
    auto [message, reason] = errorBody(resp->body, resp->body_error.has_value());
    return Error{resp->status, message, "GET /v1/attachments/" + std::string(cdn_key), ""}
        .ToError();
  }
  // Must come before the body_error check: stopping the transfer sets body_error as well, and the
  // typed error would be lost.
  if (too_large) {
    ErrDownloadTooLarge e{max_size};
    return vostrel::Error::WithDetail(e, e.Text());
  }
  if (resp->body_error) {
    if (sink_failed) return *resp->body_error;
    return Wrap(*resp->body_error, "chatapi: read attachment: %w");
  }
  return received;
}

Result<Bytes> Client::getObject(const Context& ctx, std::string_view address, int64_t size) const {
  HttpRequest req;
  req.method = "GET";
  req.url = TransferURL(address);
  VOSTREL_RETURN_IF_ERROR(CheckTransferURL(req.url));
  // One byte over the expected size is enough to notice a longer body: for size 100, a body of 150
  // is cut at 101 and fails the comparison below, while a limit of 100 would make it look right. A
  // negative size matches no body.
  req.success_limit = OneMore(size < 0 ? 0 : size);
  req.stall_timeout = transfer_stall_;
  auto resp = Perform(ctx, req);
  if (!resp) return Wrap(resp.error(), "chatapi: download backup: %w");
  if (resp->status < 200 || resp->status >= 300) {
    auto [message, reason] = errorBody(resp->body, resp->body_error.has_value());
    return Error{resp->status, message, "GET backup object", ""}.ToError();
  }
  if (resp->body_error) return *resp->body_error;
  if (static_cast<int64_t>(resp->body.size()) != size) {
    return Err(Sprintf("chatapi: backup object is %d bytes, want %d", resp->body.size(), size));
  }
  return ToBytes(resp->body);
}

// Announces the segment with its size and digest, stores the sealed bytes at the address the
// server names, then commits. The commit comes last, so a failed upload returns early and leaves
// the segment uncommitted. The id is returned only after the commit succeeded.
Result<std::string> Client::UploadBackupSegment(const Context& ctx, std::string_view workspace_id,
                                                std::span<const uint8_t> header,
                                                std::span<const uint8_t> sealed) const {
  auto path = BuildPath("/v1/workspaces/{}/backups/segments", {{"workspace id", workspace_id}});
  if (!path) return path.error();
  OrderedJson body = OrderedJson::object();
  body["header"] = OB64(header);
  body["size"] = sealed.size();
  body["sha256"] = OB64(Sha256(sealed));
  struct Announced {
    std::string id, url;
    Headers headers;
  };
  auto announced = Fetch(*this, ctx, "POST", *path, &body, [](json::Reader& r) {
    UploadForm f = ReadUploadForm(r);  // upload_url and headers read alike
    return Announced{r.String("segment_id"), f.UploadURL, f.Headers};
  });
  if (!announced) return announced.error();
  VOSTREL_RETURN_IF_ERROR(putObject(ctx, announced->url, announced->headers, sealed,
                                    "PUT backup segment", "chatapi: upload backup segment: %w"));
  auto commit = BuildPath("/v1/workspaces/{}/backups/segments/{}/commit",
                          {{"workspace id", workspace_id}, {"segment id", announced->id}});
  if (!commit) return commit.error();
  VOSTREL_RETURN_IF_ERROR(Do(ctx, "POST", *commit, nullptr, nullptr));
  return announced->id;
}

Result<Bytes> Client::DownloadBackupSegment(const Context& ctx, std::string_view workspace_id,
                                            std::string_view segment_id) const {
  auto path = BuildPath("/v1/workspaces/{}/backups/segments/{}",
                        {{"workspace id", workspace_id}, {"segment id", segment_id}});
  if (!path) return path.error();
  auto answer = Fetch(*this, ctx, "GET", *path, nullptr, [](json::Reader& r) {
    return std::make_pair(r.String("url"),
                          ReadNested<BackupSegment>(r, "segment", ReadBackupSegment));
  });
  if (!answer) return answer.error();
  const auto& [url, segment] = *answer;
  auto bytes = getObject(ctx, url, segment.Size);
  if (!bytes) return bytes.error();
  // A recorded digest that is not 32 bytes long, an empty one included, is refused without
  // hashing. The bytes are returned only when their length and digest both match the server's
  // record.
  if (segment.SHA256.size() != 32 || Sha256(*bytes) != segment.SHA256) {
    return Err(
        Sprintf("chatapi: backup segment %s is not the bytes that were uploaded", segment_id));
  }
  return bytes;
}

// The expected length comes from the server's answer, not from the caller, and getObject accepts
// only a body of exactly that length.
Result<Bytes> Client::DownloadBackupFile(const Context& ctx, std::string_view workspace_id,
                                         std::string_view cdn_key) const {
  auto path = BuildPath("/v1/workspaces/{}/backups/files/{}",
                        {{"workspace id", workspace_id}, {"attachment key", cdn_key}});
  if (!path) return path.error();
  auto answer = Fetch(*this, ctx, "GET", *path, nullptr, [](json::Reader& r) {
    return std::make_pair(r.String("url"), r.Int("size"));
  });
  if (!answer) return answer.error();
  return getObject(ctx, answer->first, answer->second);
}

}  // namespace vostrel::chatapi
