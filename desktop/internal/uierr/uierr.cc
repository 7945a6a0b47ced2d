#include "desktop/internal/uierr/uierr.h"

#include <cctype>

#include "base/context.h"
#include "base/text.h"
#include "client/chatapi/client.h"
#include "client/chatapi/records.h"
#include "client/store/db.h"
#include "desktop/internal/debuglog/debuglog.h"

namespace vostrel::uierr {

namespace {

constexpr const char* kCancelled = "That was cancelled.";
constexpr const char* kTooSlow = "The server took too long to answer. Please try again.";
constexpr const char* kWrongPassphrase = "That passphrase is not right.";
constexpr const char* kNoAttachments = "This server does not accept attachments.";
constexpr const char* kFileTooLarge = "That file is too large for this server to accept.";
constexpr const char* kUnreachable = "Can't reach the server. Check your connection and try again.";
constexpr const char* kGeneric = "Something went wrong. Please try again.";

vostrel::Error Make(std::string sentence, std::optional<vostrel::Error> cause) {
  std::vector<vostrel::Error> causes;
  if (cause) causes.push_back(*cause);
  std::string text = sentence;
  return vostrel::Error::WithDetail(Error{std::move(sentence), std::move(cause)}, std::move(text),
                                    std::move(causes));
}

}  // namespace

vostrel::Error New(std::string sentence) { return Make(std::move(sentence), std::nullopt); }

vostrel::Error Wrap(std::string sentence, vostrel::Error cause) {
  return Make(std::move(sentence), std::move(cause));
}

const Error* Find(const vostrel::Error& err) { return As<Error>(err); }

vostrel::Error Present(std::string_view op, const vostrel::Error& err) {
  if (const Error* inner = Find(err)) {
    debuglog::Default().Print(debuglog::Redact(Sprintf("uierr: %s failed: %v", op, err)));
    return New(inner->Msg);
  }
  std::string sentence = classify(err);
  debuglog::Default().Print(
      debuglog::Redact(Sprintf("uierr: %s failed, shown %q: %v", op, sentence, err)));
  return New(std::move(sentence));
}

bool isUnroutedPath(std::string_view message) {
  std::string lower(message);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower.find("404 page not found") != std::string::npos;
}

std::string fromStatus(const chatapi::Error& e) {
  const int s = e.Status;
  if (s == 404) {
    return isUnroutedPath(e.Message)
               ? "This version of the server doesn't support that yet. It may need updating."
               : "That's no longer available.";
  }
  if (s == 401) return "Your session has expired. Please sign in again.";
  if (s == 403) return "You don't have access to that.";
  if (s == 409) return "That already exists.";
  if (s == 413) return "That's too large for this server to accept.";
  if (s == 429) return "Too many requests. Please wait a moment and try again.";
  if (s >= 500) return "The server had a problem. Please try again shortly.";
  if (s < 400) return kGeneric;
  std::string_view msg = text::TrimSpace(e.Message);
  if (!msg.empty() && msg.size() <= 200 && msg.find('\n') == std::string_view::npos) {
    return std::string(msg);
  }
  return "That request was refused.";
}

std::string classify(const vostrel::Error& err) {
  if (Is(err, ErrCanceled)) return kCancelled;
  if (Is(err, ErrDeadlineExceeded)) return kTooSlow;
  if (Is(err, store::ErrWrongPassphrase)) return kWrongPassphrase;
  if (As<chatapi::ErrAttachmentsUnavailable>(err)) return kNoAttachments;
  if (As<chatapi::ErrAttachmentTooLarge>(err)) return kFileTooLarge;
  if (const auto* api = As<chatapi::Error>(err)) return fromStatus(*api);
  if (const auto* t = As<chatapi::TransportError>(err)) return t->Timeout ? kTooSlow : kUnreachable;
  return kGeneric;
}

}  // namespace vostrel::uierr
