#pragma once
// The gateway token session: trades an identity token (from the identity client) for a Garvel
// gateway access token with the OAuth 2.0 JWT-bearer grant, and keeps it until 120 seconds
// before it expires. One lock covers the cached token and every exchange, so at most one
// exchange runs per session.
//
// The assertion and the access token are secrets: never in error texts, and never sent over
// plain http except to a loopback address.

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/result.h"
#include "base/secret.h"

namespace vostrel::agent::garvel {

inline const Error ErrConnectionOff =
    Error::Sentinel("garvel: this co-worker's connection is turned off in Garvel");
// The gateway's address would carry secrets over plain http to another machine.
inline const Error ErrInsecureURL =
    Error::Sentinel("garvel: the gateway must be reached over https");

// Gives a fresh identity token for each exchange (zavid::Client::Token).
using Minter = std::function<Result<std::string>(const Context& ctx)>;

// The gateway's MCP endpoint: the base URL without trailing "/", then "/mcp".
std::string MCPURL(std::string_view base_url);

class Session {
 public:
  // clock: when tokens expire (null: the real clock).
  static std::unique_ptr<Session> New(std::string_view base_url, Minter minter,
                                      Clock* clock = nullptr);

  // The held token while it has more than 120 s left; else a new one from an exchange. A
  // failure leaves the held token as it was.
  Result<std::string> Token(const Context& ctx);
  // Drops the held token (waits for a running exchange).
  void Forget();

  static constexpr Duration kMargin = Seconds(120);
  static constexpr Duration kShortLifetime = Seconds(180);
  // The longest lifetime believed, whatever the gateway says.
  static constexpr Duration kMaxLifetime = Seconds(24 * 3600);
  static constexpr Duration kTimeout = Seconds(45);

 private:
  Session() = default;
  struct Grant {
    std::string token;
    Duration lifetime{};
  };
  Result<Grant> SignIn(const Context& ctx, const std::string& assertion);

  std::string token_url_;
  Minter minter_;
  Clock* clock_ = nullptr;
  std::mutex mu_;  // guards token_ and expires_, and is held through every exchange
  Secret token_;
  TimePoint expires_{};
};

}  // namespace vostrel::agent::garvel
