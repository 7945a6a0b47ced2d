#pragma once
// Table-driven checks of platform calls against the fake platform server: each case scripts the
// replies it needs, makes one call, and states the exact requests it must send (method, raw
// target, body bytes) and the result (its JSON text) or the error (its text and sentinel).

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "cloud/record.h"
#include "cloud/service.h"
#include "tests/cloudserver/server.h"

namespace vostrel::cloud::testing {

// A reply scripted for one request of a route ("METHOD /path").
struct Reply {
  std::string route;
  httpkit::Response response{};
};

// One request the call must send. `body` is compared byte for byte; "" means no body at all.
struct Sent {
  std::string method;
  std::string target;
  std::string body = "";
};

struct Case {
  std::string name;
  std::vector<Reply> replies;
  std::function<Result<std::string>()> call;
  std::vector<Sent> sent;
  std::string want;                 // the result's text, or the error's text
  std::optional<Error> error = {};  // set when the call must fail with this sentinel
  bool fails = false;               // set when the call must fail (with `error` if given)
};

// The text of a result: "" for none, a secret's bytes, the JSON of anything else.
inline Result<std::string> Text(const Result<>& r) {
  if (!r) return r.error();
  return std::string();
}
template <typename T>
Result<std::string> Text(const Result<T>& r) {
  if (!r) return r.error();
  if constexpr (std::is_same_v<T, Secret>) {
    return std::string(SecretText(*r));
  } else {
    return EncodeJSON(*r);
  }
}

inline void RunTable(cloudserver::Server& server, std::span<const Case> cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.ClearRequests();
    for (const auto& r : c.replies) server.Script(r.route, r.response);
    auto got = c.call();
    if (c.fails || c.error) {
      ASSERT_FALSE(got.has_value()) << *got;
      EXPECT_EQ(got.error().Text(), c.want);
      if (c.error) {
        EXPECT_TRUE(Is(got.error(), *c.error)) << got.error();
      }
    } else {
      ASSERT_TRUE(got.has_value()) << got.error();
      EXPECT_EQ(*got, c.want);
    }
    auto reqs = server.Requests();
    ASSERT_EQ(reqs.size(), c.sent.size());
    for (size_t i = 0; i < reqs.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(reqs[i].method, c.sent[i].method);
      EXPECT_EQ(reqs[i].target, c.sent[i].target);
      EXPECT_EQ(reqs[i].body, c.sent[i].body);
      EXPECT_EQ(reqs[i].Header("content-type"), c.sent[i].body.empty() ? "" : "application/json");
    }
  }
}

// A 200 answer with this JSON body.
inline cloudserver::Response Json200(std::string body) {
  return cloudserver::Response{.body = std::move(body)};
}

// A refusal carrying the platform's {"message": ...} body.
inline cloudserver::Response Refused(int status, std::string message) {
  return cloudserver::Response{.status = status, .body = R"({"message":")" + message + R"("})"};
}

// A fake platform server and a client of it with a token.
class PlatformFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    server = cloudserver::Server::Start().value();
    client = NewClient({WithBaseURL(server->URL()), WithToken("tok")});
  }

  Context ctx = Context::Background();
  std::unique_ptr<cloudserver::Server> server;
  Client client;
};

// The same with a services client for workspace "w", project "p", environment "e".
class ServicesFixture : public PlatformFixture {
 protected:
  void SetUp() override {
    PlatformFixture::SetUp();
    services = ServicesClient(client, "w", "p", "e");
  }

  ServicesClient services{Client(), "", "", ""};
};

}  // namespace vostrel::cloud::testing
