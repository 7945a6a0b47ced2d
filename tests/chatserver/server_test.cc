// The test chat server's own behaviour: routing, refusals, scripting and stopping. Its API
// routes are exercised through the chat API client's tests.
#include "tests/chatserver/server.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>
#include <utility>
#include <vector>

#include "base/json.h"

namespace vostrel::chatserver {
namespace {

// The status stays 0 when the transfer itself fails, so a test expecting a real HTTP status then
// fails too.
struct Answer {
  long status = 0;
  std::string body;
  std::string content_type;
};

// libcurl may deliver a body in several pieces, hence the append. Returning anything but the full
// byte count would make it abort the transfer.
size_t Collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// Performs one blocking request on a fresh handle. CURLOPT_CUSTOMREQUEST sets the verb even when a
// body is given, which would otherwise imply POST.
Answer Send(const std::string& method, const std::string& url, const std::string& body = "",
            std::vector<std::string> headers = {}) {
  Answer a;
  CURL* curl = curl_easy_init();
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  if (!body.empty()) {
    // libcurl keeps this pointer without copying the data, so body must outlive curl_easy_perform.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
    // Replaces libcurl's form-encoded default; the server parses a body as JSON only under this
    // type.
    headers.push_back("Content-Type: application/json");
  }
  curl_slist* list = nullptr;
  for (const auto& h : headers) list = curl_slist_append(list, h.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &a.body);
  if (curl_easy_perform(curl) == CURLE_OK) {
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &a.status);
    // The string belongs to the handle, so it is copied before curl_easy_cleanup. It is null when
    // the response had no Content-Type.
    char* ct = nullptr;
    curl_easy_getinfo(curl, CURLINFO_CONTENT_TYPE, &ct);
    if (ct) a.content_type = ct;
  }
  curl_slist_free_all(list);
  curl_easy_cleanup(curl);
  return a;
}

TEST(ChatServer, AnswersRoutesRefusalsAndScripts) {
  auto server = Server::Start().value();
  struct Case {
    const char* name;
    std::function<void()> script;
    std::string method, path, body;
    std::vector<std::string> headers;
    long status;
    std::string want_body;  // exact body, or a JSON error text when it starts with "error:"
  };
  // The WebSocket case expects 401 because the server checks the token before it looks for a
  // handler.
  std::vector<Case> cases = {
      {"unknown route", nullptr, "GET", "/v1/nowhere", "", {}, 404, "404 page not found\n"},
      {"wrong method", nullptr, "PUT", "/v1/me", "", {}, 404, "404 page not found\n"},
      {"no token", nullptr, "GET", "/v1/me", "", {}, 401, "error:missing bearer token"},
      {"garbage token",
       nullptr,
       "GET",
       "/v1/me",
       "",
       {"Authorization: Bearer x.y.z"},
       401,
       "error:invalid token"},
      {"scripted failure",
       [&] { server->FailNext("POST /v1/auth/email/start", 1, 503, R"({"error":"busy"})"); },
       "POST",
       "/v1/auth/email/start",
       R"({"email":"a@example.com"})",
       {},
       503,
       R"({"error":"busy"})"},
      {"websocket without a handler",
       nullptr,
       "GET",
       "/v1/ws",
       "",
       {"Upgrade: websocket", "Connection: Upgrade", "Sec-WebSocket-Version: 13",
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ=="},
       401,
       "error:missing bearer token"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Runs just before the request, since a scripted answer goes to the next request on its route.
    if (c.script) c.script();
    Answer a = Send(c.method, server->URL() + c.path, c.body, c.headers);
    EXPECT_EQ(a.status, c.status);
    if (c.want_body.rfind("error:", 0) == 0) {
      auto j = json::Parse(a.body);
      ASSERT_TRUE(j.has_value()) << a.body;
      // Skips the 6 characters of "error:", so "error:invalid token" is compared as "invalid
      // token".
      EXPECT_EQ((*j)["error"], c.want_body.substr(6));
    } else {
      EXPECT_EQ(a.body, c.want_body);
    }
  }
  // The scripted 503 never reached the route's handler, yet the request is logged, because
  // recording comes before scripts.
  auto rec = server->Last("POST /v1/auth/email/start");
  ASSERT_TRUE(rec.has_value());
  EXPECT_EQ(rec->Header("Content-Type"), "application/json");
}

// The code is told to whoever watches the server (the standalone program prints it), once per
// request, with the state no longer locked: the watcher may read the state itself.
TEST(ChatServer, MailedCodesAreToldOutsideTheStateLock) {
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> told;  // guarded by mu
  // The callback needs the server, but Start returns it only after taking the callback; the
  // pointer is filled in before the first request is sent.
  Server* self = nullptr;
  auto server = Server::Start({.on_mailed = [&](const std::string& email, const std::string& code) {
                  // With locks the state mutex, so this would deadlock if the callback ran while
                  // the server still held it. The count of 1 shows that the verification is
                  // already stored.
                  size_t pending = self->With([](State& s) { return s.verifications.size(); });
                  EXPECT_EQ(pending, 1u);
                  std::lock_guard l(mu);
                  told.emplace_back(email, code);
                }}).value();
  self = server.get();
  Answer start =
      Send("POST", server->URL() + "/v1/auth/email/start", R"({"email":"c@example.com"})");
  ASSERT_EQ(start.status, 200);
  // An empty address is refused and must mail nothing, which keeps told at one entry below.
  Answer refused = Send("POST", server->URL() + "/v1/auth/email/start", R"({"email":""})");
  ASSERT_EQ(refused.status, 400);
  std::lock_guard l(mu);
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0].first, "c@example.com");
  EXPECT_EQ(told[0].second, server->MailedCode("c@example.com"));
}

TEST(ChatServer, SignInMailsACodeAndIssuesABootstrapToken) {
  auto server = Server::Start().value();
  Answer start =
      Send("POST", server->URL() + "/v1/auth/email/start", R"({"email":"b@example.com"})");
  ASSERT_EQ(start.status, 200);
  std::string vid = (*json::Parse(start.body))["verification_id"];
  std::string code = server->MailedCode("b@example.com");
  // With six characters required here, the one-character "x" sent next cannot be the right code by
  // chance.
  ASSERT_EQ(code.size(), 6u);
  Answer wrong = Send("POST", server->URL() + "/v1/auth/email/complete",
                      json::Dump(json::Json{{"verification_id", vid}, {"code", "x"}}));
  // A wrong code must not use up the verification: the same id is completed with the right code
  // next.
  EXPECT_EQ(wrong.status, 401);
  Answer done = Send("POST", server->URL() + "/v1/auth/email/complete",
                     json::Dump(json::Json{{"verification_id", vid}, {"code", code}}));
  ASSERT_EQ(done.status, 200);
  auto j = *json::Parse(done.body);
  std::string token = j["jwt"];
  // A bootstrap token may register a device but is not a device token.
  Answer me = Send("GET", server->URL() + "/v1/me", "", {"Authorization: Bearer " + token});
  EXPECT_EQ(me.status, 401);
  // The token that /v1/me just refused passes here, so the refusal came from the route's
  // device-only rule and not from a bad token.
  auto caller = server->VerifyBearer("Bearer " + token, /*allow_bootstrap=*/true);
  ASSERT_TRUE(caller.has_value());
  EXPECT_EQ(caller->user_id, j["user_id"]);
  EXPECT_TRUE(caller->bootstrap);
}

TEST(ChatServer, StopReleasesHeldRequestsAndIsIdempotent) {
  auto server = Server::Start().value();
  auto gate = server->HoldNext("POST /v1/auth/email/start");
  std::thread client([&] {
    Send("POST", server->URL() + "/v1/auth/email/start", R"({"email":"c@example.com"})");
  });
  // Makes sure the request is really waiting at the gate; otherwise Stop could run before it
  // arrived and the release would go untested.
  ASSERT_TRUE(gate->Arrived());
  // Nobody opens the gate, so this returns only if Stop does so itself before it waits for the
  // serving threads.
  server->Stop();
  // The client's answer is ignored, as its connection may be shut down before a reply gets
  // through.
  client.join();
  server->Stop();
}

}  // namespace
}  // namespace vostrel::chatserver
