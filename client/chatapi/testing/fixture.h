#pragma once
// A signed-in chat API client against the test chat server, for the tests of this package.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "base/json.h"
#include "client/chatapi/client.h"
#include "tests/chatserver/server.h"

namespace vostrel::chatapi::testing {

// The Result failed with a chat API error (chatapi::Error) of this HTTP status.
MATCHER_P(HasStatus, status, "fails with HTTP status " + ::testing::PrintToString(status)) {
  if (arg.has_value()) {
    *result_listener << "which holds a value";
    return false;
  }
  const Error* e = As<Error>(arg.error());
  if (e == nullptr) {
    *result_listener << "whose error \"" << arg.error().Text() << "\" is no chat API error";
    return false;
  }
  *result_listener << "whose error is \"" << e->Text() << "\"";
  return e->Status == status;
}

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server = chatserver::Server::Start().value();
    alice_key = DeviceKey::Generate().value();
    alice = server->SeedUser("alice@example.com", "Alice");
    alice_device = server->SeedDevice(alice, alice_key.PublicKeyPEM().value(), 111);
    client = Client::New(server->URL());
    client->Authenticate(alice_key, alice, alice_device);
  }

  // A second user with one device and her own client.
  void AddBob() {
    bob_key = DeviceKey::Generate().value();
    bob = server->SeedUser("bob@example.com", "Bob");
    bob_device = server->SeedDevice(bob, bob_key->PublicKeyPEM().value(), 222);
    bob_client = Client::New(server->URL());
    bob_client->Authenticate(*bob_key, bob, bob_device);
  }

  // The last request of a route; fails the test when there is none.
  chatserver::RecordedRequest Last(const std::string& route) {
    auto r = server->Last(route);
    EXPECT_TRUE(r.has_value()) << "no request for " << route;
    return r.value_or(chatserver::RecordedRequest{});
  }

  // The request body as JSON (null when empty or unparsable).
  static json::Json BodyOf(const chatserver::RecordedRequest& r) {
    if (r.body.empty()) return nullptr;
    auto j = json::Parse(r.body);
    return j ? *j : json::Json("<unparsable: " + r.body + ">");
  }

  Context ctx = Context::Background();
  std::unique_ptr<chatserver::Server> server;
  std::unique_ptr<Client> client;
  DeviceKey alice_key = DeviceKey::Generate().value();
  std::string alice;
  uint32_t alice_device = 0;
  std::optional<DeviceKey> bob_key;
  std::string bob;
  uint32_t bob_device = 0;
  std::unique_ptr<Client> bob_client;
};

// One endpoint call in a table: the route the server should match, the request target and JSON
// body it should see, and the call itself, which checks its decoded record when it succeeds.
struct EndpointCase {
  std::string name;
  std::string route;   // "POST /v1/workspaces/{ws}/channels"
  std::string target;  // the exact request target, e.g. "/v1/workspaces/<id>/channels"
  std::string body;    // the expected JSON body; empty: no body at all
  std::function<Result<>()> call;
  std::map<std::string, std::string> headers = {};  // further headers the request must carry
  std::string shown = "";  // the path error texts show, when the target holds a secret
};

// Runs each case twice: served (the request and the record are checked) and refused with a
// scripted 503 (the error is the transport's Error with the exact text and reason).
inline void RunEndpointCases(ServerTest& t, chatserver::Server& server,
                             const std::vector<EndpointCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.ClearRequests();
    Result<> ok = c.call();
    ASSERT_TRUE(ok.has_value()) << ok.error();
    auto req = server.Last(c.route);
    ASSERT_TRUE(req.has_value()) << "no request for " << c.route;
    EXPECT_EQ(req->target, c.target);
    EXPECT_EQ(server.Requests().size(), 1u) << "one call, one request";
    EXPECT_EQ(req->Header("authorization").rfind("Bearer ", 0), 0u);
    for (const auto& [name, value] : c.headers) EXPECT_EQ(req->Header(name), value) << name;
    if (c.body.empty()) {
      EXPECT_EQ(req->body, "");
      EXPECT_EQ(req->Header("content-type"), "");
    } else {
      EXPECT_EQ(req->Header("content-type"), "application/json");
      auto got = json::Parse(req->body);
      auto want = json::Parse(c.body);
      ASSERT_TRUE(got.has_value()) << req->body;
      ASSERT_TRUE(want.has_value()) << c.body;
      EXPECT_EQ(*got, *want) << req->body;
    }
    server.FailNext(c.route, 1, 503, R"({"error":"try later","reason":"overloaded"})");
    Result<> refused = c.call();
    ASSERT_FALSE(refused.has_value());
    const Error* e = As<Error>(refused.error());
    ASSERT_NE(e, nullptr) << refused.error();
    std::string method = c.route.substr(0, c.route.find(' '));
    std::string shown = c.shown.empty() ? c.target : c.shown;
    EXPECT_EQ(refused.error().Text(), "chatapi: " + method + " " + shown + ": 503 try later");
    EXPECT_EQ(e->Status, 503);
    EXPECT_EQ(e->Reason, "overloaded");
    EXPECT_EQ(e->Path, method + " " + shown);
  }
  (void)t;
}

// Turns a Result<T> into Result<> after running `check` on the value.
template <typename T, typename F>
Result<> Check(Result<T> r, F check) {
  if (!r) return r.error();
  check(*r);
  return Ok();
}

}  // namespace vostrel::chatapi::testing
