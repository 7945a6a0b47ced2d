#pragma once
// The co-worker's client of its own e-mail inbox at the agent API: lists the letters waiting for
// an answer and sends the co-worker's reply to one of them. Each call makes exactly one HTTP
// exchange and retries nothing; no redirect is followed.
//
// The credential is a secret: it is never put into an error text, and never sent over plain
// http except to a loopback address.

#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/result.h"
#include "base/secret.h"

namespace vostrel::bridge::mailbox {

// One earlier letter of a correspondence.
struct Turn {
  bool Sent = false;  // the co-worker wrote it
  std::string Subject{};
  std::string Body{};
  std::string At{};  // as the server wrote it
};

// One letter waiting for an answer.
struct Message {
  std::string ID{};
  std::string From{};
  std::string Subject{};
  std::string Body{};
  bool Truncated = false;      // the server cut the body short
  std::string ReceivedAt{};    // as the server wrote it
  std::vector<Turn> Thread{};  // earlier letters of the same correspondence
};

// The server keeps no mail for agents (it answered 404).
inline const Error ErrNoMail = Error::Sentinel("this deployment does not serve mail to agents");
// The letter was answered already (the server answered 409 to a reply).
inline const Error ErrAlreadyAnswered = Error::Sentinel("that message has already been answered");
// The base URL would carry the credential over plain http to another machine.
inline const Error ErrInsecureURL =
    Error::Sentinel("mailbox: the agent API must be reached over https");

class Client {
 public:
  // Trailing "/" characters of base_url are dropped.
  static Client New(std::string_view base_url, Secret credential);

  // The letters waiting for an answer: at most `limit` when it is 1 or more, else as many as
  // the server gives.
  Result<std::vector<Message>> Pending(const Context& ctx, int limit) const;
  // Sends the reply to one letter.
  Result<> Reply(const Context& ctx, std::string_view id, std::string_view body) const;

  // The time-out of a whole request.
  static constexpr Duration kTimeout = Seconds(30);
  // The most of an answer that is read.
  static constexpr int64_t kMaxAnswer = 8 << 20;

 private:
  std::string base_url_;
  Secret credential_;
};

// The letters of a list answer's body: {"mail": [...]}; a missing or null "mail" is no letters.
Result<std::vector<Message>> DecodeMail(std::string_view body);

// A letter id as one path segment: every byte but letters, digits and "-._~" is percent-encoded,
// and so are the whole ids "." and "..".
std::string EscapeID(std::string_view id);

}  // namespace vostrel::bridge::mailbox
