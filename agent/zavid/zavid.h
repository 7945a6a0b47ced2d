#pragma once
// The agent identity client: trades the co-worker's credential for an identity token meant for
// one audience, at the agent API. Nothing is cached: every Token call makes one request.
//
// The credential is a secret: it is never put into an error text, and never sent over plain
// http except to a loopback address.

#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/result.h"
#include "base/secret.h"

namespace vostrel::agent::zavid {

// The credential was refused; found with As<ErrRefused>.
struct ErrRefused {
  int Status = 0;  // 401 or 403
};

// The agent API's address would carry the credential over plain http to another machine.
inline const Error ErrInsecureURL =
    Error::Sentinel("zavid: the agent API must be reached over https");

class Client {
 public:
  // Trailing "/" characters of base_url are dropped.
  static Client New(std::string_view base_url, Secret credential, std::string audience);

  // One POST to <base>/api/auth/agent/identity. Safe from several threads at once.
  Result<std::string> Token(const Context& ctx) const;

  // The time-out of a whole request.
  static constexpr Duration kTimeout = Seconds(15);

 private:
  std::string base_url_;
  Secret credential_;
  std::string audience_;
};

}  // namespace vostrel::agent::zavid
