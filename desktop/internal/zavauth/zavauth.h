#pragma once
// Single sign-on through the zav identity provider: an OAuth 2.0 authorization-code flow for a
// native application (PKCE with S256, a random state and nonce) whose redirect lands on a
// short-lived HTTP listener on this machine's loopback interface. The result is the provider's
// identity token, handed on unread; the chat server checks it when the session exchanges it.
//
//   auto r = zavauth::SignIn(ctx, nullptr, {.Issuer = "https://id.example",
//                                           .ClientID = "zav_...",
//                                           .RedirectURI = "http://127.0.0.1:8721/callback"});

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "base/secret.h"

namespace vostrel::zavauth {

// Opens an address in the person's browser; false when the browser could not be started.
using BrowserOpener = std::function<bool(const std::string& url)>;

struct Config {
  std::string Issuer{};        // the provider's base URL; required
  std::string AuthorizeURL{};  // empty: Issuer without trailing "/" + "/oauth/consent"
  std::string TokenURL{};      // empty: Issuer without trailing "/" + "/api/oauth/token"
  std::string ClientID{};      // required
  // Required; its host must be "127.0.0.1" or "localhost" and it must name a port, which the
  // sign-in listens on while it runs.
  std::string RedirectURI{};
  std::vector<std::string> Scopes{};  // empty: openid, email, profile, organization
  BrowserOpener OpenBrowser{};        // null: openBrowser (xdg-open)
};

// What a sign-in gives: the provider's identity token.
struct Result {
  Secret IdentityToken{};
};

// The errors of a sign-in, testable with Is(); the texts carry the details.
inline const Error ErrConfig =
    Error::Sentinel("zavauth: issuer, client id and redirect uri are required");
inline const Error ErrRedirectURI = Error::Sentinel("zavauth: bad redirect uri");
inline const Error ErrNotLoopback = Error::Sentinel("zavauth: redirect uri must be loopback");
inline const Error ErrListen = Error::Sentinel("zavauth: cannot listen for the sign-in redirect");
inline const Error ErrStateMismatch = Error::Sentinel("zavauth: state mismatch");
inline const Error ErrProvider = Error::Sentinel("zavauth: the provider reported an error");
inline const Error ErrNoCode = Error::Sentinel("zavauth: no code in the redirect");
inline const Error ErrTokenRequest = Error::Sentinel("zavauth: token request failed");
inline const Error ErrTokenResponse = Error::Sentinel("zavauth: token response unreadable");
inline const Error ErrTokenRefused = Error::Sentinel("zavauth: token request refused");
inline const Error ErrNoIDToken =
    Error::Sentinel("zavauth: no id_token in the response (is the openid scope granted?)");

// Runs the whole flow: listens on the redirect address, opens the authorization address in the
// browser (telling on_address, when given, if the browser could not be started), waits for the
// redirect or the end of ctx, and redeems the code. The listener is closed on every way out
// before SignIn returns.
vostrel::Result<Result> SignIn(const Context& ctx,
                               const std::function<void(const std::string& url)>& on_address,
                               Config cfg);

// The endpoint rules of Config.
std::string authorizeEndpoint(const Config& cfg);
std::string tokenEndpoint(const Config& cfg);

// The authorization endpoint, "?", and the request's parameters in key order.
std::string authorizeURL(const std::vector<std::string>& scopes, std::string_view state,
                         std::string_view nonce, std::string_view challenge, const Config& cfg);

// Redeems an authorization code at the token endpoint (20-second limit).
vostrel::Result<Result> redeem(const Context& ctx, std::string_view code, std::string_view verifier,
                               const Config& cfg);

struct PKCE {
  std::string verifier;   // 86 characters
  std::string challenge;  // base64url of SHA-256 of the verifier, 43 characters
};
PKCE pkce();

// n bytes of the secure random source as unpadded base64url.
std::string randomString(size_t n);

// Starts xdg-open with the address as its only argument (no shell) and does not wait for it.
bool openBrowser(const std::string& url);

// The small self-contained page the browser shows after the redirect.
std::string pageHTML(std::string_view title, std::string_view message);

}  // namespace vostrel::zavauth
