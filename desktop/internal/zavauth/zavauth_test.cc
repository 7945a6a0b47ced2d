// Single sign-on against a fake identity provider on loopback, with a browser that follows the
// addresses for real: the whole flow, every way a redirect or a token answer can go wrong, the
// redirect listener's limits, and the pieces of the request.
#include "desktop/internal/zavauth/zavauth.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/encoding.h"
#include "base/json.h"
#include "base/primitives/primitives.h"
#include "base/testing/matchers.h"
#include "desktop/internal/zavauth/redirect_listener.h"
#include "desktop/internal/zavauth/testing/fake_provider.h"

namespace vostrel::zavauth {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testkit::HasErrorText;
using testkit::IsError;

constexpr char kClientID[] = "zav_00112233445566778899aabbccddeeff";

// The claims part of a compact JWT, the text between its first and second dot, decoded without
// checking the signature. Undecodable text gives an empty string, which then fails to parse in the
// calling test.
std::string Claims(const Secret& token) {
  std::string t(AsString(token.view()));
  size_t a = t.find('.'), b = t.find('.', a + 1);
  auto bytes = Base64UrlDecode(t.substr(a + 1, b - a - 1));
  return bytes ? std::string(AsString(*bytes)) : "";
}

// A raw connection to the listener, for what a browser would not send.
class RawConn {
 public:
  explicit RawConn(uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The result is kept, not asserted, because one test expects the connection to be refused.
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    // Limits each recv, so a server that never closes makes a test fail instead of hang.
    timeval tv{.tv_sec = 20, .tv_usec = 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~RawConn() { ::close(fd_); }
  bool connected() const { return connected_; }
  void Send(std::string_view s) {
    // A fatal assertion in a helper leaves only Send, not the test that called it.
    ASSERT_EQ(::send(fd_, s.data(), s.size(), 0), ssize_t(s.size()));
  }
  // Everything until the server closes (or 20 s pass).
  std::string ReadAll() {
    std::string out;
    char buf[4096];
    while (true) {
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      // Zero is an orderly close and a negative value a timeout or a reset. Either way the text
      // read so far is returned, so callers cannot tell them apart.
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }

 private:
  int fd_;
  bool connected_ = false;
};

// Gives each test its own provider, browser and redirect port, with a configuration that signs in
// successfully unless the test changes it.
class ZavSignIn : public ::testing::Test {
 protected:
  void SetUp() override {
    auto p = testing::FakeProvider::Start({.client_id = kClientID});
    ASSERT_TRUE(p) << p.error();
    idp_ = std::move(*p);
    // Nothing listens on this port until SignIn does, so tests can also occupy it or check that it
    // was released.
    port_ = testing::RedirectPort();
    ASSERT_NE(port_, 0);
    redirect_ = "http://127.0.0.1:" + std::to_string(port_) + "/callback";
    cfg_ = idp_->ConfigFor(redirect_);
    // This opener follows the address inside the OpenBrowser call, so the redirect is already
    // answered when SignIn starts to wait. That lets most tests run on one thread.
    cfg_.OpenBrowser = browser_.Opener();
  }

  std::unique_ptr<testing::FakeProvider> idp_;
  testing::Browser browser_;
  uint16_t port_ = 0;
  std::string redirect_;
  Config cfg_;
  Context ctx_;
};

TEST_F(ZavSignIn, SucceedsAndHandsOnTheProvidersToken) {
  auto r = SignIn(ctx_, nullptr, cfg_);
  ASSERT_TRUE(r) << r.error();

  auto auths = idp_->Authorizations();
  ASSERT_EQ(auths.size(), 1u);
  const auto& a = auths[0];
  EXPECT_EQ(a.redirect_uri, redirect_);
  EXPECT_EQ(a.scope, "openid email profile organization");
  // 32 random bytes as unpadded base64url. State and nonce are drawn separately, hence the check
  // below that they differ.
  EXPECT_EQ(a.state.size(), 43u);
  EXPECT_EQ(a.nonce.size(), 43u);
  EXPECT_NE(a.state, a.nonce);
  // The token carries the nonce sent with the authorization, unread by the sign-in.
  auto claims = json::Parse(Claims(r->IdentityToken));
  ASSERT_TRUE(claims);
  EXPECT_EQ((*claims)["nonce"], a.nonce);
  EXPECT_EQ((*claims)["aud"], kClientID);
  EXPECT_EQ((*claims)["email"], "zed@example.com");

  // The code went back with the verifier (the provider checked it against the challenge), with
  // the parameters in key order.
  auto bodies = idp_->TokenRequests();
  ASSERT_EQ(bodies.size(), 1u);
  // Fixes the order and the escaping of the form body as well as its content; 86 is the length of
  // the verifier.
  EXPECT_THAT(bodies[0],
              ::testing::MatchesRegex(
                  "client_id=zav_[0-9a-f]+&code=[A-Za-z0-9_-]+&code_verifier=[A-Za-z0-9_-]"
                  "{86}&grant_type=authorization_code&redirect_uri=http%3A%2F%2F127.0.0."
                  "1%3A[0-9]+%2Fcallback"));

  auto pages = browser_.Pages();
  // Provider and listener are both visited, but only the page at the end of the redirects is
  // recorded.
  ASSERT_EQ(pages.size(), 1u);
  EXPECT_EQ(pages[0].status, 200);
  EXPECT_EQ(pages[0].content_type, "text/html; charset=utf-8");
  // The apostrophe of "You're" appears as a character reference because titles are escaped.
  EXPECT_THAT(pages[0].body, HasSubstr("<title>You&#39;re signed in</title>"));
}

// How the redirect or the token answer goes, and what the person and the caller see.
struct Case {
  const char* name;
  // Null leaves the provider's normal redirect with code and state, which the token cases need to
  // get as far as the token endpoint.
  std::function<testing::QueryList(const testing::Authorization&)> redirect;
  // Empty when the sign-in should end before any token request.
  std::optional<testing::TokenAnswer> token;
  Error want;
  // The exact error text; empty when it is not compared.
  std::string text;
  int page_status;
  // Text the page must contain; an empty string matches any page.
  std::string page_has;
  // Shows whether a code was sent to the token endpoint. A rejected redirect must not lead there.
  bool token_requested;
};

TEST_F(ZavSignIn, RedirectAndTokenFailures) {
  const Case cases[] = {
      {"wrong state",
       [](const testing::Authorization& a) {
         // The code is genuine, so only the state check can stop this one.
         return testing::QueryList{{"code", a.code}, {"state", a.state + "x"}};
       },
       std::nullopt, ErrStateMismatch, "zavauth: state mismatch", 400,
       "<h1>Sign-in could not be verified</h1>", false},
      {"no state",
       [](const testing::Authorization& a) {
         return testing::QueryList{{"code", a.code}};
       },
       std::nullopt, ErrStateMismatch, "zavauth: state mismatch", 400,
       "<h1>Sign-in could not be verified</h1>", false},
      {"error with a code is cancelled",
       [](const testing::Authorization& a) {
         // All that a successful redirect needs is present, which proves that the error is looked
         // at before the code.
         return testing::QueryList{{"error", "access_denied"},
                                   {"error_description", "The user said no"},
                                   {"code", a.code},
                                   {"state", a.state}};
       },
       std::nullopt, ErrProvider, "zavauth: access_denied: The user said no", 200,
       "<h1>Sign-in cancelled</h1>\n<p>The user said no</p>", false},
      {"error without a description",
       [](const testing::Authorization& a) {
         return testing::QueryList{{"error", "access_denied"}, {"state", a.state}};
       },
       std::nullopt, ErrProvider, "zavauth: access_denied: access_denied", 200,
       "<p>access_denied</p>", false},
      {"markup in the description is shown as text",
       [](const testing::Authorization& a) {
         // The same text must reach the caller unescaped in the error and the person escaped in
         // the page.
         return testing::QueryList{{"error", "x"},
                                   {"error_description", "<script>alert(\"hi\")</script> & co"},
                                   {"state", a.state}};
       },
       std::nullopt, ErrProvider, "zavauth: x: <script>alert(\"hi\")</script> & co", 200,
       "<p>&lt;script&gt;alert(&#34;hi&#34;)&lt;/script&gt; &amp; co</p>", false},
      {"no code",
       [](const testing::Authorization& a) {
         return testing::QueryList{{"state", a.state}};
       },
       std::nullopt, ErrNoCode, "zavauth: no code in the redirect", 400, "<h1>Sign-in failed</h1>",
       false},
      {"token 400 with only an error code", nullptr,
       testing::TokenAnswer{.status = 400, .body = R"({"error":"invalid_grant"})"}, ErrTokenRefused,
       "zavauth: token request refused: invalid_grant", 200, "", true},
      {"token 400 with a description", nullptr,
       testing::TokenAnswer{.status = 400,
                            .body = R"({"error":"invalid_grant","error_description":"Expired"})"},
       ErrTokenRefused, "zavauth: token request refused: Expired", 200, "", true},
      {"token 500 with an empty object", nullptr, testing::TokenAnswer{.status = 500, .body = "{}"},
       ErrTokenRefused, "zavauth: token request refused: 500 Internal Server Error", 200, "", true},
      {"token 200 carrying an error", nullptr,
       testing::TokenAnswer{.status = 200, .body = R"({"error":"server_error","id_token":"t"})"},
       ErrTokenRefused, "zavauth: token request refused: server_error", 200, "", true},
      {"token answer not JSON", nullptr,
       testing::TokenAnswer{
           .status = 502, .body = "<html>bad gateway</html>", .content_type = "text/html"},
       ErrTokenResponse, "", 200, "", true},
      {"token answer of the wrong shape", nullptr,
       testing::TokenAnswer{.status = 200, .body = R"({"id_token":42})"}, ErrTokenResponse, "", 200,
       "", true},
      {"no id token", nullptr, testing::TokenAnswer{.status = 200, .body = R"({"ok":true})"},
       ErrNoIDToken, "zavauth: no id_token in the response (is the openid scope granted?)", 200, "",
       true},
  };
  // The token cases expect page status 200 although the sign-in fails: the page answers the
  // redirect, and the code is redeemed only afterwards.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new browser for each case, so that exactly one page is expected every time.
    testing::Browser browser;
    cfg_.OpenBrowser = browser.Opener();
    idp_->SetRedirect(c.redirect);
    // The provider is shared by all cases and its request list keeps growing, so only the
    // difference counts.
    size_t tokens_before = idp_->TokenRequests().size();
    // A scripted answer serves the next token request. Every case that sets one does reach the
    // token endpoint, so none is left over for a later case.
    if (c.token) idp_->ScriptToken(*c.token);

    auto r = SignIn(ctx_, nullptr, cfg_);
    EXPECT_THAT(r, IsError(c.want));
    if (!c.text.empty()) {
      EXPECT_THAT(r, HasErrorText(c.text));
    }
    // The rest of this text comes from the JSON code, so only the prefix is fixed.
    if (c.want.SameAs(ErrTokenResponse)) {
      EXPECT_THAT(r, HasErrorText(::testing::StartsWith("zavauth: token response: ")));
    }
    EXPECT_EQ(idp_->TokenRequests().size() > tokens_before, c.token_requested);

    auto pages = browser.Pages();
    ASSERT_EQ(pages.size(), 1u);
    EXPECT_EQ(pages[0].status, c.page_status);
    EXPECT_THAT(pages[0].body, HasSubstr(c.page_has));
    // Holds for all cases, though it matters for the one whose description contains markup.
    EXPECT_THAT(pages[0].body, Not(HasSubstr("<script>")));
  }
}

// Each case breaks one setting of a working configuration. The counter and the provider's empty
// list together show that SignIn returned before it opened the authorization address.
TEST_F(ZavSignIn, BadSettingsAreRefusedBeforeAnyBrowserOpens) {
  struct Bad {
    const char* name;
    std::string redirect;
    std::string issuer;
    Error want;
    std::string text;
  };
  std::string port = std::to_string(port_);
  const Bad cases[] = {
      {"IPv6 loopback", "http://[::1]:" + port + "/callback", idp_->Issuer(), ErrNotLoopback,
       "zavauth: redirect uri must be loopback, got \"::1\""},
      {"another host", "http://192.168.1.20:" + port + "/callback", idp_->Issuer(), ErrNotLoopback,
       "zavauth: redirect uri must be loopback, got \"192.168.1.20\""},
      {"a name that is not localhost", "http://example.com:" + port + "/callback", idp_->Issuer(),
       ErrNotLoopback, ""},
      {"another loopback address", "http://127.0.0.2:" + port + "/callback", idp_->Issuer(),
       ErrNotLoopback, ""},
      {"not a URI", "::", idp_->Issuer(), ErrRedirectURI, ""},
      {"no redirect", "", idp_->Issuer(), ErrConfig,
       "zavauth: issuer, client id and redirect uri are required"},
      {"no issuer", redirect_, "", ErrConfig, ""},
      {"no port", "http://127.0.0.1/callback", idp_->Issuer(), ErrListen,
       "zavauth: cannot listen on 127.0.0.1: for the sign-in redirect (is another copy of the "
       "app running?): missing port in address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int opened = 0;
    // A fresh copy, so a change made for one case does not carry over to the next.
    Config cfg = cfg_;
    cfg.RedirectURI = c.redirect;
    cfg.Issuer = c.issuer;
    // Counts the call and reports success; the comma expression returns true.
    cfg.OpenBrowser = [&](const std::string&) { return ++opened, true; };
    auto r = SignIn(ctx_, nullptr, cfg);
    EXPECT_THAT(r, IsError(c.want));
    if (!c.text.empty()) {
      EXPECT_THAT(r, HasErrorText(c.text));
    }
    EXPECT_EQ(opened, 0);
  }
  EXPECT_TRUE(idp_->Authorizations().empty());
}

TEST_F(ZavSignIn, APortInUseFailsAtOnceWithoutABrowser) {
  // The variable has to live to the end of the test, since it holds the port. The path differs
  // from the sign-in's because the clash is over the port alone.
  auto taken = RedirectListener::Listen({.host = "127.0.0.1", .port = port_, .path = "/"});
  ASSERT_TRUE(taken) << taken.error();
  int opened = 0;
  cfg_.OpenBrowser = [&](const std::string&) { return ++opened, true; };
  auto r = SignIn(ctx_, nullptr, cfg_);
  EXPECT_THAT(r, IsError(ErrListen));
  // The text after the last colon is the reason from the failed bind and is not compared.
  EXPECT_THAT(r, HasErrorText(HasSubstr("cannot listen on 127.0.0.1:" + std::to_string(port_) +
                                        " for the sign-in redirect (is another copy of the app "
                                        "running?): ")));
  EXPECT_EQ(opened, 0);
}

TEST_F(ZavSignIn, LocalhostIsServedOnTheIPv4Loopback) {
  cfg_ = idp_->ConfigFor("http://localhost:" + std::to_string(port_) + "/callback");
  // The whole configuration was replaced, so the opener from SetUp has to be set again.
  cfg_.OpenBrowser = browser_.Opener();
  auto r = SignIn(ctx_, nullptr, cfg_);
  ASSERT_TRUE(r) << r.error();
  EXPECT_FALSE(r->IdentityToken.empty());
}

TEST_F(ZavSignIn, BrowserThatCannotStartHandsTheAddressToTheCaller) {
  cfg_.OpenBrowser = testing::Browser::Broken();
  std::optional<Result> got;
  std::string told;
  auto r = SignIn(
      ctx_,
      [&](const std::string& url) {
        // Runs on SignIn's own thread before it begins to wait. The redirect's outcome stays in
        // the slot until SignIn takes it.
        told = url;
        // The person opens it by hand; the sign-in is already listening.
        EXPECT_TRUE(browser_.Follow(url));
      },
      cfg_);
  ASSERT_TRUE(r) << r.error();
  EXPECT_THAT(told, ::testing::StartsWith(idp_->Issuer() + "/oauth/consent?client_id="));
}

TEST_F(ZavSignIn, CancellingEndsTheWaitAndClosesTheListener) {
  // Returns without following the address, which leaves SignIn waiting for a redirect that has not
  // come.
  cfg_.OpenBrowser = browser_.HoldingOpener();
  auto [ctx, cancel] = WithCancel(ctx_);
  std::optional<vostrel::Result<Result>> r;
  // The context is copied into the lambda under a new name because a structured binding cannot be
  // captured by reference before C++20.
  std::thread t([&, c = ctx] { r = SignIn(c, nullptr, cfg_); });
  // An address here means that the listener is already up, because SignIn listens before it opens
  // the browser.
  std::string url = browser_.WaitAddress();
  ASSERT_FALSE(url.empty());
  cancel();
  // The thread writes r, so it may be read only after the join.
  t.join();
  ASSERT_TRUE(r);
  EXPECT_THAT(*r, IsError(ErrCanceled));
  // The port must be free as soon as SignIn has returned, not some time later.
  EXPECT_FALSE(RawConn(port_).connected());
  // The provider's redirect now finds nobody listening.
  EXPECT_FALSE(browser_.Follow(url));
}

TEST_F(ZavSignIn, ListenerAnswersOnlyAGetOnTheRedirectPath) {
  cfg_.OpenBrowser = browser_.HoldingOpener();
  std::optional<vostrel::Result<Result>> r;
  std::thread t([&] { r = SignIn(ctx_, nullptr, cfg_); });
  std::string url = browser_.WaitAddress();
  ASSERT_FALSE(url.empty());

  struct Probe {
    std::string request;
    std::string status_line;
  };
  // If one of these reached the handler, it would use up the single answer and the real redirect
  // below would get a 409. The last one has a request line of over 20,000 characters, too long for
  // the listener.
  const Probe probes[] = {
      {"POST /callback?code=x&state=y HTTP/1.1\r\nHost: a\r\nContent-Length: 0\r\n\r\n",
       "HTTP/1.1 405 Method Not Allowed"},
      {"HEAD /callback?code=x HTTP/1.1\r\nHost: a\r\n\r\n", "HTTP/1.1 405 Method Not Allowed"},
      {"GET /favicon.ico HTTP/1.1\r\nHost: a\r\n\r\n", "HTTP/1.1 404 Not Found"},
      {"GET /callback/x?code=x HTTP/1.1\r\nHost: a\r\n\r\n", "HTTP/1.1 404 Not Found"},
      {"GET /callback?x=" + std::string(20000, 'a') + " HTTP/1.1\r\nHost: a\r\n\r\n",
       "HTTP/1.1 431"},
  };
  for (const auto& p : probes) {
    // Cut to 40 characters because one of the requests is over 20,000 long.
    SCOPED_TRACE(p.request.substr(0, 40));
    // One connection per probe, as ReadAll reads until the server closes it.
    RawConn conn(port_);
    ASSERT_TRUE(conn.connected());
    conn.Send(p.request);
    EXPECT_THAT(conn.ReadAll(), ::testing::StartsWith(p.status_line));
  }
  // None of them counted as the redirect: the real one still signs in.
  ASSERT_TRUE(browser_.Follow(url));
  t.join();
  ASSERT_TRUE(r);
  EXPECT_TRUE(*r) << r->error();
}

TEST(RedirectListener, AHeadThatNeverEndsIsCutOffWhileOthersAreServed) {
  // Port 0 lets the system choose, and Port() then tells which one it was. The short header
  // timeout keeps the test quick.
  auto l = RedirectListener::Listen({.host = "127.0.0.1",
                                     .port = 0,
                                     .path = "/cb",
                                     .header_timeout = std::chrono::milliseconds(200)});
  ASSERT_TRUE(l) << l.error();
  // Atomic because the handler runs on the listener's thread while the test reads the count on its
  // own.
  std::atomic<int> served = 0;
  (*l)->Serve([&](std::string_view) {
    ++served;
    return RedirectAnswer{.status = 200, .title = "ok", .message = "ok"};
  });
  RawConn slow((*l)->Port());
  ASSERT_TRUE(slow.connected());
  slow.Send("GET /cb?code=");  // and nothing more

  RawConn quick((*l)->Port());
  quick.Send("GET /cb?code=1 HTTP/1.1\r\nHost: a\r\n\r\n");
  // The unfinished request is still open at this point, so an answer here shows that one
  // connection does not block another.
  EXPECT_THAT(quick.ReadAll(), ::testing::StartsWith("HTTP/1.1 200 OK"));

  // The slow one is closed without an answer once its time is up.
  EXPECT_EQ(slow.ReadAll(), "");
  // Only the complete request got to the handler; the one cut off was never passed on.
  EXPECT_EQ(served.load(), 1);
  (*l)->Close();
}

// Calls the handler directly, with no listener. The test therefore has to run "after" itself, as
// nothing is delivered until someone does.
TEST(RedirectHandler, OnlyTheFirstRedirectCounts) {
  std::vector<Callback> delivered;
  auto handler = RedirectHandler("s1", [&](Callback cb) { delivered.push_back(std::move(cb)); });

  RedirectAnswer first = handler("/cb?code=c1&state=s1");
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.title, "You're signed in");
  ASSERT_TRUE(first.after);
  first.after();

  // A second callback, even a well-formed one, is answered and goes nowhere.
  RedirectAnswer second = handler("/cb?code=c2&state=s1");
  EXPECT_EQ(second.status, 409);
  // With no "after" there is nothing to run, so the second code cannot reach the sign-in.
  EXPECT_FALSE(second.after);

  ASSERT_EQ(delivered.size(), 1u);
  ASSERT_TRUE(std::holds_alternative<std::string>(delivered[0]));
  EXPECT_EQ(std::get<std::string>(delivered[0]), "c1");
}

TEST(RedirectHandler, ReadsTheFirstValueOfEachParameterDecoded) {
  std::vector<Callback> delivered;
  auto handler = RedirectHandler("a b+/", [&](Callback cb) { delivered.push_back(std::move(cb)); });
  // "a+b%2B%2F" decodes to "a b+/": the plain plus becomes a space and the escaped one stays a
  // plus. "x%26y" becomes "x&y", which works only if the query is split at "&" before decoding.
  // The second state and code are ignored.
  RedirectAnswer a = handler("/cb?state=a+b%2B%2F&state=other&code=x%26y&code=z");
  a.after();
  ASSERT_EQ(delivered.size(), 1u);
  ASSERT_TRUE(std::holds_alternative<std::string>(delivered[0]));
  EXPECT_EQ(std::get<std::string>(delivered[0]), "x&y");
}

TEST(ZavPieces, EndpointsAndAuthorizeAddress) {
  struct E {
    Config cfg;
    std::string authorize, token;
  };
  // The first case has two trailing slashes to remove; in the second both endpoints are given and
  // the issuer plays no part.
  const E cases[] = {
      {{.Issuer = "https://id.example//"},
       "https://id.example/oauth/consent",
       "https://id.example/api/oauth/token"},
      {{.Issuer = "https://id.example",
        .AuthorizeURL = "https://a.example/c",
        .TokenURL = "https://t.example/t"},
       "https://a.example/c",
       "https://t.example/t"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cfg.Issuer);
    EXPECT_EQ(authorizeEndpoint(c.cfg), c.authorize);
    EXPECT_EQ(tokenEndpoint(c.cfg), c.token);
  }
  Config cfg{.Issuer = "https://id.example/",
             .ClientID = "zav_1",
             .RedirectURI = "http://127.0.0.1:8721/callback"};
  // The space in "no nce" and the one between the scopes become "+", while the colons and slashes
  // of the redirect URI are percent-encoded.
  EXPECT_EQ(authorizeURL({"openid", "email"}, "st", "no nce", "ch", cfg),
            "https://id.example/oauth/consent?client_id=zav_1&code_challenge=ch&code_challenge_"
            "method=S256&nonce=no+nce&redirect_uri=http%3A%2F%2F127.0.0.1%3A8721%2Fcallback&"
            "response_type=code&scope=openid+email&state=st");
}

TEST(ZavPieces, PkceAndRandomStrings) {
  PKCE p = pkce();
  EXPECT_EQ(p.verifier.size(), 86u);
  EXPECT_EQ(p.challenge.size(), 43u);
  // Worked out again from the verifier's text, as a provider would do to check it.
  std::string want = Base64UrlEncode(primitives::Sha256(AsBytes(p.verifier)));
  while (!want.empty() && want.back() == '=') want.pop_back();
  EXPECT_EQ(p.challenge, want);
  EXPECT_THAT(p.verifier, ::testing::MatchesRegex("[A-Za-z0-9_-]+"));
  EXPECT_EQ(randomString(32).size(), 43u);
  // Two calls must differ, which a fixed or reseeded source would fail.
  EXPECT_NE(randomString(32), randomString(32));
  EXPECT_NE(pkce().verifier, p.verifier);
}

TEST(ZavPieces, PagesEscapeTheirTexts) {
  std::string page = pageHTML("<b>T</b>", "\"m\" & <i>");
  EXPECT_THAT(page, HasSubstr("<title>&lt;b&gt;T&lt;/b&gt;</title>"));
  EXPECT_THAT(page, HasSubstr("<h1>&lt;b&gt;T&lt;/b&gt;</h1>"));
  EXPECT_THAT(page, HasSubstr("<p>&#34;m&#34; &amp; &lt;i&gt;</p>"));
  // The page template has no "<b>" of its own, so finding one would mean the title got in
  // unescaped.
  EXPECT_THAT(page, Not(HasSubstr("<b>")));
}

}  // namespace
}  // namespace vostrel::zavauth
