#include "desktop/internal/uierr/uierr.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/context.h"
#include "client/chatapi/client.h"
#include "client/chatapi/records.h"
#include "client/store/db.h"
#include "desktop/internal/debuglog/debuglog.h"

namespace vostrel {
namespace {

Error Api(int status, std::string message) {
  return chatapi::Error{status, std::move(message), "POST /v1/things", ""}.ToError();
}

// Present writes to the process's debug log: keep it away from the user's configuration
// folder (the folder named here has no "chat" in it, so only standard error is written).
const bool kLogAside = [] {
  static std::string dir = ::testing::TempDir() + "uierr-test-config";
  return ::setenv("XDG_CONFIG_HOME", dir.c_str(), 1) == 0;
}();

// A loopback port with nothing listening on it.
int ClosedPort() {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  EXPECT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  EXPECT_EQ(::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len), 0);
  ::close(s);
  return ntohs(a.sin_port);
}

TEST(Sentences, NewWrapAndNewf) {
  Error plain = uierr::New("You are not signed in.");
  EXPECT_EQ(plain.Text(), "You are not signed in.");
  ASSERT_NE(uierr::Find(plain), nullptr);
  EXPECT_FALSE(uierr::Find(plain)->Err.has_value());

  Error cause = Wrap(store::ErrWrongPassphrase, "store: unlock: %w");
  Error wrapped = uierr::Wrap("Could not start the co-worker.", cause);
  EXPECT_EQ(wrapped.Text(), "Could not start the co-worker.");  // the cause is not in the text
  EXPECT_TRUE(Is(wrapped, store::ErrWrongPassphrase));          // but stays reachable
  ASSERT_TRUE(uierr::Find(wrapped)->Err.has_value());
  EXPECT_EQ(uierr::Find(wrapped)->Err->Text(), "store: unlock: store: wrong passphrase");

  EXPECT_EQ(uierr::Newf("%s is already added here.", "ann@example.com").Text(),
            "ann@example.com is already added here.");
}

TEST(Classify, PicksOneSentencePerKindOfFailure) {
  const std::string too_slow = "The server took too long to answer. Please try again.";
  const std::string unreachable = "Can't reach the server. Check your connection and try again.";
  const std::string generic = "Something went wrong. Please try again.";
  const std::string refused = "That request was refused.";
  const std::string msg200(200, 'x');
  const struct {
    std::string name;
    Error err;
    std::string want;
  } cases[] = {
      {"cancelled", Wrap(ErrCanceled, "chatapi: GET /v1/me: %w"), "That was cancelled."},
      {"cancellation beats a 404", Join({Api(404, "gone"), ErrCanceled}), "That was cancelled."},
      {"deadline", Wrap(ErrDeadlineExceeded, "messaging: send: %w"), too_slow},
      {"wrong passphrase", Wrap(store::ErrWrongPassphrase, "app: unlock: %w"),
       "That passphrase is not right."},
      {"no attachment store",
       Error::WithDetail(chatapi::ErrAttachmentsUnavailable{501}, "chatapi: attachments off"),
       "This server does not accept attachments."},
      {"attachment too large",
       Wrap(Error::WithDetail(chatapi::ErrAttachmentTooLarge{99}, "chatapi: too large"),
            "app: upload: %w"),
       "That file is too large for this server to accept."},
      {"404 of a server without the route", Api(404, "404 page not found"),
       "This version of the server doesn't support that yet. It may need updating."},
      {"404 without the route, any case", Api(404, "404 Page Not Found\n"),
       "This version of the server doesn't support that yet. It may need updating."},
      {"404 with a real message", Api(404, "channel not found"), "That's no longer available."},
      {"401", Api(401, "bad token"), "Your session has expired. Please sign in again."},
      {"403", Api(403, "no"), "You don't have access to that."},
      {"409", Api(409, "exists"), "That already exists."},
      {"413", Api(413, "big"), "That's too large for this server to accept."},
      {"429", Api(429, "slow down"), "Too many requests. Please wait a moment and try again."},
      {"500", Api(500, "boom"), "The server had a problem. Please try again shortly."},
      {"503", Api(503, "down"), "The server had a problem. Please try again shortly."},
      {"302", Api(302, "moved"), generic},
      {"400 with a 200-byte message", Api(400, msg200), msg200},
      {"400 message trimmed", Api(400, "  name is taken \t"), "name is taken"},
      {"400 with a 201-byte message", Api(400, msg200 + "x"), refused},
      {"400 with a line feed", Api(400, "first\nsecond"), refused},
      {"400 with an empty message", Api(400, "   "), refused},
      {"400 without a body shows the placeholder", Api(400, "(no body)"), "(no body)"},
      {"422", Api(422, "email is invalid"), "email is invalid"},
      {"api error wrapped twice", Wrap(Wrap(Api(403, "x"), "a: %w"), "b: %w"),
       "You don't have access to that."},
      {"client time-out",
       Wrap(Error::WithDetail(chatapi::TransportError{true}, "Operation timed out"),
            "chatapi: GET /v1/me: %w"),
       too_slow},
      {"other transport failure",
       Wrap(Error::WithDetail(chatapi::TransportError{false}, "Could not resolve host"),
            "chatapi: GET /v1/me: %w"),
       unreachable},
      {"anything else", Error("store: disk I/O error"), generic},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(uierr::classify(c.err), c.want);
  }
}

TEST(Classify, ARealRefusedConnection) {
  auto api = chatapi::Client::New("http://127.0.0.1:" + std::to_string(ClosedPort()));
  auto me = api->Me(Context::Background());
  ASSERT_FALSE(me);
  ASSERT_NE(As<chatapi::TransportError>(me.error()), nullptr) << me.error();
  EXPECT_EQ(uierr::classify(me.error()),
            "Can't reach the server. Check your connection and try again.");
}

class PresentTest : public ::testing::Test {
 protected:
  void SetUp() override { ::testing::internal::CaptureStderr(); }
  // The lines Present wrote to the process's log (its standard-error copy).
  std::string Logged() { return ::testing::internal::GetCapturedStderr(); }
};

TEST_F(PresentTest, AnInnerSentenceTwoLevelsDownWins) {
  Error inner = uierr::Wrap("You are not signed in.", Error("app: no session"));
  Error err = Wrap(Wrap(inner, "app: history: %w"), "chat: History: %w");
  Error shown = uierr::Present("History", err);
  std::string log = Logged();
  EXPECT_EQ(shown.Text(), "You are not signed in.");
  ASSERT_NE(uierr::Find(shown), nullptr);
  EXPECT_FALSE(uierr::Find(shown)->Err.has_value());  // the cause never reaches the front end
  EXPECT_FALSE(Is(shown, inner));
  EXPECT_NE(log.find("uierr: History failed: chat: History: app: history: You are not signed in."),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("shown"), std::string::npos) << log;
}

TEST_F(PresentTest, OtherErrorsAreClassifiedAndLoggedWithTheSentence) {
  Error shown = uierr::Present("Send", Wrap(Api(503, "maintenance"), "app: send: %w"));
  std::string log = Logged();
  EXPECT_EQ(shown.Text(), "The server had a problem. Please try again shortly.");
  EXPECT_EQ(As<chatapi::Error>(shown), nullptr);
  EXPECT_NE(log.find("uierr: Send failed, shown \"The server had a problem. Please try again "
                     "shortly.\": app: send: chatapi: POST /v1/things: 503 maintenance"),
            std::string::npos)
      << log;
}

TEST_F(PresentTest, SecretsAreCutFromTheLogLine) {
  Error cause(
      "chatapi: PUT https://store.example/obj/1?X-Amz-Signature=abc123&X-Amz-Credential=k: "
      "refused; Authorization: Bearer eyJhbGciOiJFUzI1NiJ9.eyJzdWIiOiJ4In0.c2ln; "
      "link secret=s3cr3t-value");
  Error shown = uierr::Present("Upload", cause);
  std::string log = Logged();
  EXPECT_EQ(shown.Text(), "Something went wrong. Please try again.");
  for (const char* secret :
       {"abc123", "X-Amz-Credential", "eyJhbGciOiJFUzI1NiJ9", "c2ln", "s3cr3t-value"}) {
    SCOPED_TRACE(secret);
    EXPECT_EQ(log.find(secret), std::string::npos) << log;
  }
  EXPECT_NE(log.find("https://store.example/obj/1?[redacted]"), std::string::npos) << log;
}

TEST_F(PresentTest, NoErrorPassesThroughAndWritesNothing) {
  Result<int> ok = 7;
  auto r = uierr::Present("Snapshot", ok);
  EXPECT_EQ(Logged(), "");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 7);
}

}  // namespace
}  // namespace vostrel
