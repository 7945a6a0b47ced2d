/*
 * Talks to the agent mail API: Pending fetches the waiting letters and Reply posts an answer to
 * one of them. Both build a URL, refuse it if it is unfit for secrets, wrap the credential in a
 * Bearer, make one exchange and then turn the status into a value, a sentinel or an error text.
 * Pending hands the body to DecodeMail, which goes through DecodeMessage and DecodeTurn; Reply
 * passes the letter's id through EscapeID first. The client holds only the base URL and the
 * credential, and neither call changes them.
 */
#include "bridge/internal/mailbox/mailbox.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "base/format.h"
#include "base/http/http.h"
#include "base/http/url.h"
#include "base/json.h"

namespace vostrel::bridge::mailbox {

namespace {

// "Bearer <credential>", wiped when it goes out of scope.
class Bearer {
 public:
  explicit Bearer(const Secret& credential) : text_("Bearer ") {
    text_.append(reinterpret_cast<const char*>(credential.data()), credential.size());
  }
  ~Bearer() { std::fill(text_.begin(), text_.end(), '\0'); }
  Bearer(const Bearer&) = delete;
  Bearer& operator=(const Bearer&) = delete;
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

// The fields are read in a row and the reader's error is asked for once at the end, so t must not
// be used before Err() has been checked.
Result<Turn> DecodeTurn(const json::Json& j) {
  json::Reader r(j);
  Turn t;
  t.Sent = r.Bool("sent");
  t.Subject = r.String("subject");
  t.Body = r.String("body");
  t.At = r.String("at");
  if (auto e = r.Err(); !e) return e.error();
  return t;
}

Result<Message> DecodeMessage(const json::Json& j) {
  json::Reader r(j);
  Message m;
  m.ID = r.String("id");
  m.From = r.String("from");
  m.Subject = r.String("subject");
  m.Body = r.String("body");
  m.Truncated = r.Bool("truncated");
  m.ReceivedAt = r.String("received_at");
  // One bad turn fails the letter, and through DecodeMail the whole list; nothing is skipped
  // silently.
  for (const auto& t : r.Array("thread")) {
    auto turn = DecodeTurn(t);
    if (!turn) return turn.error();
    m.Thread.push_back(std::move(*turn));
  }
  if (auto e = r.Err(); !e) return e.error();
  return m;
}

}  // namespace

std::string EscapeID(std::string_view id) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : id) {
    // A bare "." or ".." is a dot segment that path resolution removes, so the dot is escaped only
    // when it makes up the whole id: ".." becomes "%2E%2E", while "a.b" stays as it is.
    bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                c == '-' || c == '_' || c == '~' || (c == '.' && id != "." && id != "..");
    if (keep) {
      out.push_back(static_cast<char>(c));
    } else {
      // High four bits first, then the low four: "/" is 0x2F and gives "%2F". Because c is
      // unsigned, bytes from 0x80 up also index within kHex.
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

Result<std::vector<Message>> DecodeMail(std::string_view body) {
  auto parsed = json::Parse(body);
  if (!parsed) return parsed.error();
  // A top-level "[]" is an error here, not an empty list; only an object can hold "mail".
  if (!parsed->is_object()) {
    return Errorf("json: cannot unmarshal %s into a mail list", json::KindName(*parsed));
  }
  json::Reader r(*parsed);
  std::vector<Message> out;
  for (const auto& m : r.Array("mail")) {
    auto msg = DecodeMessage(m);
    if (!msg) return msg.error();
    out.push_back(std::move(*msg));
  }
  if (auto e = r.Err(); !e) return e.error();
  return out;
}

// The request paths start with "/", so a slash left on the base would be doubled in every URL.
Client Client::New(std::string_view base_url, Secret credential) {
  while (base_url.ends_with('/')) base_url.remove_suffix(1);
  Client c;
  c.base_url_ = std::string(base_url);
  c.credential_ = std::move(credential);
  return c;
}

Result<std::vector<Message>> Client::Pending(const Context& ctx, int limit) const {
  std::string url = base_url_ + "/api/agents/me/mail";
  if (limit >= 1) url += Sprintf("?limit=%d", limit);
  // This has to come before the exchange, since the Authorization header goes out with it.
  if (!http::SafeForSecrets(url)) return Wrap(ErrInsecureURL, "mailbox: list: %w");
  Bearer bearer(credential_);
  auto resp = http::Perform(ctx, {.method = "GET",
                                  .url = url,
                                  .headers = {{"Authorization", bearer.text()}},
                                  .timeout = kTimeout,
                                  .success_min = 200,
                                  .success_max = 200,
                                  .success_limit = kMaxAnswer,
                                  .error_limit = 0,
                                  .no_redirects = true});
  if (!resp) return Wrap(resp.error(), "mailbox: list: %w");
  // The status is judged before the body, so a 404 or 500 is reported as such even if its body
  // could not be read.
  if (resp->status == 404) return ErrNoMail;
  if (resp->status != 200) return Errorf("mailbox: list: status %d", resp->status);
  if (resp->body_error) return Wrap(*resp->body_error, "mailbox: list: %w");
  // An answer over 8 << 20 = 8388608 bytes is refused instead of being parsed from the part that
  // was read.
  if (resp->over_limit) return Wrap(http::BodyTooLarge(kMaxAnswer), "mailbox: decode: %w");
  auto mail = DecodeMail(resp->body);
  if (!mail) return Wrap(mail.error(), "mailbox: decode: %w");
  return mail;
}

Result<> Client::Reply(const Context& ctx, std::string_view id, std::string_view body) const {
  std::string url = base_url_ + "/api/agents/me/mail/" + EscapeID(id) + "/reply";
  if (!http::SafeForSecrets(url)) return Wrap(ErrInsecureURL, "mailbox: reply: %w");
  std::string payload = json::Dump(json::Json{{"body", std::string(body)}});
  Bearer bearer(credential_);
  auto resp = http::Perform(
      ctx, {.method = "POST",
            .url = url,
            .headers = {{"Authorization", bearer.text()}, {"Content-Type", "application/json"}},
            .body = std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(payload.data()),
                                             payload.size()),
            .timeout = kTimeout,
            .success_min = 200,
            .success_max = 200,
            .success_limit = 0,
            .error_limit = 0,
            .no_redirects = true});
  if (!resp) return Wrap(resp.error(), "mailbox: reply: %w");
  // Only 200 counts as sent; 201 and 204 end in the default branch as errors that carry their
  // number.
  switch (resp->status) {
    case 200:
      return Ok();
    case 404:
      return ErrNoMail;
    case 409:
      return ErrAlreadyAnswered;
    default:
      return Errorf("mailbox: reply: status %d", resp->status);
  }
}

}  // namespace vostrel::bridge::mailbox
