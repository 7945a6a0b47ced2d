#pragma once
// A stand-in for the zav identity provider on loopback, and a "browser" that follows addresses
// with the program's own HTTP routine.
//
//   auto idp = testing::FakeProvider::Start({.client_id = "zav_test"}).value();
//   testing::Browser browser;
//   auto cfg = idp->ConfigFor("http://127.0.0.1:<port>/callback");
//   cfg.OpenBrowser = browser.Opener();
//   auto r = zavauth::SignIn(ctx, nullptr, cfg);
//
// The authorization endpoint checks the request and redirects to the redirect URI with a code and
// the state (SetRedirect changes what it sends); the token endpoint checks the code, the client,
// the redirect URI and the PKCE verifier and answers an identity token, or what ScriptToken says.
// Identity tokens are compact JWTs signed with HS256 under SigningKey(): iss (the issuer), aud
// (the client id), sub, email, nonce, iat and exp.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/encoding.h"
#include "base/result.h"
#include "desktop/internal/zavauth/zavauth.h"

namespace vostrel::httpserver {
class Server;
}

namespace vostrel::zavauth::testing {

// One authorization request the provider accepted.
struct Authorization {
  std::string client_id;
  std::string redirect_uri;
  std::string state;
  std::string nonce;
  std::string challenge;
  std::string scope;
  std::string code;  // the code it issued
};

using QueryList = std::vector<std::pair<std::string, std::string>>;

// One scripted token answer.
struct TokenAnswer {
  int status = 200;
  std::string body{};
  std::string content_type = "application/json";
};

class FakeProvider {
 public:
  struct Options {
    std::string client_id{};
    std::string email = "zed@example.com";  // whose identity the tokens carry
  };
  static vostrel::Result<std::unique_ptr<FakeProvider>> Start(Options options);
  ~FakeProvider();
  FakeProvider(const FakeProvider&) = delete;
  FakeProvider& operator=(const FakeProvider&) = delete;

  // The issuer: "http://127.0.0.1:<port>".
  std::string Issuer() const;
  const std::string& ClientID() const { return options_.client_id; }
  const Bytes& SigningKey() const { return key_; }
  // A sign-in configuration for this provider with that redirect URI.
  Config ConfigFor(std::string redirect_uri) const;

  // The query that the next redirects carry instead of code and state: the function gets the
  // accepted authorization and returns the parameters in order.
  void SetRedirect(std::function<QueryList(const Authorization&)> fn);
  // The next token request is answered so, whatever it holds.
  void ScriptToken(TokenAnswer answer);

  std::vector<Authorization> Authorizations() const;
  // The bodies of the token requests received (form-encoded).
  std::vector<std::string> TokenRequests() const;
  // A token for that e-mail as the token endpoint issues it.
  std::string MintToken(const std::string& email, const std::string& nonce) const;

 private:
  explicit FakeProvider(Options options);
  void Serve(const std::string& method, const std::string& target, const std::string& body,
             int* status, std::string* content_type, std::string* location, std::string* answer);

  const Options options_;
  const Bytes key_;
  std::unique_ptr<httpserver::Server> server_;

  mutable std::mutex mu_;  // guards every field below
  std::function<QueryList(const Authorization&)> redirect_;
  std::vector<TokenAnswer> scripted_;
  std::vector<Authorization> authorizations_;
  std::vector<std::string> token_requests_;
  std::vector<std::string> redeemed_;  // codes already used
};

// A page the browser ended on.
struct Page {
  int status = 0;
  std::string content_type;
  std::string body;
};

// A loopback port to name in a redirect URI: free a moment ago, and below the kernel's range of
// ports for outgoing connections, from which a port picked by binding to port 0 comes. A port from
// inside that range can go to one of the many loopback connections of tests running alongside
// before the sign-in listens on it.
uint16_t RedirectPort();

class Browser {
 public:
  // Follows the address (and its redirects) at once, on the caller's thread.
  vostrel::Result<Page> Follow(const std::string& url);
  // An opener that follows the address at once, on the sign-in's thread.
  BrowserOpener Opener();
  // An opener that only notes the address and reports the browser started; the test follows it
  // later with Follow(WaitAddress()).
  BrowserOpener HoldingOpener();
  // An opener that reports that no browser could be started.
  static BrowserOpener Broken();
  // The next address a holding opener noted, waiting up to 20 s; empty when none came.
  std::string WaitAddress();
  // Every page followed so far, in order.
  std::vector<Page> Pages() const;

 private:
  mutable std::mutex mu_;  // guards the fields below
  std::condition_variable cv_;
  std::vector<std::string> held_;
  std::vector<Page> pages_;
};

}  // namespace vostrel::zavauth::testing
