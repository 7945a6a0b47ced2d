/*
 * Runs the mailbox client against a fake agent API and checks both sides of the exchange: what the
 * client returns and what the server saw. The fixture seeds letters m1 and m2, and Mail() builds a
 * client for them with the right credential. Table tests go through the answers to listing and
 * replying, switching mail off or scripting an answer per case; the cases share one server, so in
 * the reply table their order matters. The remaining tests cover id escaping, keeping the
 * credential out of errors, refusing insecure addresses and lenient decoding.
 */
#include "bridge/internal/mailbox/mailbox.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/format.h"
#include "base/json.h"
#include "tests/agentfakes/agentfakes.h"

namespace vostrel::bridge::mailbox {
namespace {

using agentfakes::AgentAPI;
using agentfakes::Answer;

Context bg = Context::Background();
constexpr std::string_view kCredential = "agent-cred-do-not-leak";

// Secret is built from bytes, so the text is viewed as a byte span without its length depending on
// a terminator.
Secret Cred(std::string_view text = kCredential) {
  return Secret(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

// The agent API with two letters, the second with an earlier correspondence.
class MailboxTest : public ::testing::Test {
 protected:
  // The two letters differ on purpose in what they leave out: m1 has no "thread" key, and the
  // second turn of m2 has no "subject". That lets the decoding test see the defaults for missing
  // fields next to filled ones.
  MailboxTest() : api_({.credential = std::string(kCredential)}) {
    api_.AddLetter("m1", {{"from", "ann@example.com"},
                          {"subject", "Hello"},
                          {"body", "Are you there?"},
                          {"truncated", false},
                          {"received_at", "2026-12-16T10:00:00Z"}});
    api_.AddLetter("m2", {{"from", "bob@example.com"},
                          {"subject", "Re: plan"},
                          {"body", "long text"},
                          {"truncated", true},
                          {"received_at", "2026-12-16T11:00:00+01:00"},
                          {"thread",
                           {{{"sent", true}, {"subject", "plan"}, {"body", "first"}, {"at", "t1"}},
                            {{"sent", false}, {"body", "second"}, {"at", "t2"}}}}});
  }
  // The added "//" makes every test that uses this client also check that New drops trailing
  // slashes: the targets compared below have a single one.
  Client Mail() const { return Client::New(api_.URL() + "//", Cred()); }

  AgentAPI api_;
};

// Checks each field that differs between the letters, then the request itself. The times are
// compared as text, so "+01:00" has to survive without being converted to UTC.
TEST_F(MailboxTest, PendingDecodesLettersAndThreads) {
  auto mail = Mail().Pending(bg, 0);
  ASSERT_TRUE(mail.has_value()) << mail.error();
  ASSERT_EQ(mail->size(), 2u);
  const Message& a = (*mail)[0];
  EXPECT_EQ(a.ID, "m1");
  EXPECT_EQ(a.From, "ann@example.com");
  EXPECT_EQ(a.Subject, "Hello");
  EXPECT_EQ(a.Body, "Are you there?");
  EXPECT_FALSE(a.Truncated);
  EXPECT_EQ(a.ReceivedAt, "2026-12-16T10:00:00Z");
  EXPECT_TRUE(a.Thread.empty());
  const Message& b = (*mail)[1];
  EXPECT_TRUE(b.Truncated);
  EXPECT_EQ(b.ReceivedAt, "2026-12-16T11:00:00+01:00");
  ASSERT_EQ(b.Thread.size(), 2u);
  EXPECT_TRUE(b.Thread[0].Sent);
  EXPECT_EQ(b.Thread[0].Subject, "plan");
  EXPECT_EQ(b.Thread[0].Body, "first");
  EXPECT_EQ(b.Thread[0].At, "t1");
  EXPECT_FALSE(b.Thread[1].Sent);
  EXPECT_EQ(b.Thread[1].Subject, "");  // a turn without a subject
  EXPECT_EQ(b.Thread[1].Body, "second");

  // The last recorded request is the one Pending just made. The target has no "?limit=" because
  // the limit was 0.
  auto seen = api_.Requests().back();
  EXPECT_EQ(seen.method, "GET");
  EXPECT_EQ(seen.target, "/api/agents/me/mail");
  EXPECT_EQ(seen.headers["authorization"], "Bearer " + std::string(kCredential));
  EXPECT_EQ(seen.body, "");
}

// One listing per case. A case with neither err nor err_text expects success with the given number
// of letters; otherwise the call has to fail and whichever of the two is set is checked.
TEST_F(MailboxTest, PendingTable) {
  struct Case {
    std::string name;
    int limit = 0;
    std::optional<Answer> answer{};  // nothing: the stand-in's own letters
    bool mail_off = false;
    std::string target = "/api/agents/me/mail";
    size_t letters = 0;
    std::optional<Error> err{};  // a sentinel, when the error is one
    std::string err_text{};      // the error's text, or its beginning when it ends in "..."
  };
  std::vector<Case> cases = {
      {.name = "limit 0 leaves the count to the server", .limit = 0, .letters = 2},
      {.name = "negative limit", .limit = -3, .letters = 2},
      {.name = "limit 20", .limit = 20, .target = "/api/agents/me/mail?limit=20", .letters = 2},
      {.name = "limit 1", .limit = 1, .target = "/api/agents/me/mail?limit=1", .letters = 1},
      {.name = "empty object", .answer = Answer{.body = "{}"}},
      {.name = "null mail", .answer = Answer{.body = R"({"mail":null,"next":1})"}},
      {.name = "no mail served", .mail_off = true, .err = ErrNoMail},
      {.name = "404 scripted", .answer = Answer{.status = 404, .body = "{}"}, .err = ErrNoMail},
      {.name = "500",
       .answer = Answer{.status = 500, .body = "{}"},
       .err_text = "mailbox: list: status 500"},
      {.name = "a redirect is not followed",
       .answer = Answer{.status = 307, .headers = {{"Location", "/api/agents/me/mail"}}},
       .err_text = "mailbox: list: status 307"},
      {.name = "not JSON", .answer = Answer{.body = "<html>"}, .err_text = "mailbox: decode: ..."},
      {.name = "mail not a list",
       .answer = Answer{.body = R"({"mail":{"id":"x"}})"},
       .err_text = "mailbox: decode: ..."},
      {.name = "a letter's field of the wrong type",
       .answer = Answer{.body = R"({"mail":[{"id":7}]})"},
       .err_text = "mailbox: decode: ..."},
      {.name = "body not an object",
       .answer = Answer{.body = "[]"},
       .err_text = "mailbox: decode: ..."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Set on every round, not only when mail is off, because the server is shared and a case that
    // turned mail off would otherwise affect the next ones.
    api_.ServeMail(!c.mail_off);
    if (c.answer) api_.ScriptMail({*c.answer});
    // The fixture's server keeps its requests across cases, so the count is taken as a difference
    // from this point.
    size_t before = api_.Requests().size();
    auto got = Mail().Pending(bg, c.limit);
    auto seen = api_.Requests();
    // For the 307 case this is what proves that the redirect was not followed: a second request
    // would make the difference 2. ASSERT is used because seen.back() below needs at least one
    // request.
    ASSERT_EQ(seen.size(), before + 1);  // exactly one exchange
    EXPECT_EQ(seen.back().target, c.target);
    if (!c.err && c.err_text.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error();
      EXPECT_EQ(got->size(), c.letters);
      continue;
    }
    ASSERT_FALSE(got.has_value());
    if (c.err) {
      EXPECT_TRUE(Is(got.error(), *c.err)) << got.error();
    }
    // The three dots are cut off and the rest is compared as a prefix: "mailbox: decode: ..."
    // checks for "mailbox: decode: ". What follows is the parser's own wording, which the test
    // does not pin.
    if (c.err_text.ends_with("...")) {
      EXPECT_TRUE(got.error().Text().starts_with(c.err_text.substr(0, c.err_text.size() - 3)))
          << got.error();
    } else if (!c.err_text.empty()) {
      EXPECT_EQ(got.error().Text(), c.err_text);
    }
  }
}

// Sends one reply to each awkward id and checks the raw target as well as the letter that received
// it. The target shows the escaping; the recorded reply shows that the server decodes it back to
// the same id.
TEST_F(MailboxTest, ReplyReachesExactlyItsLettersPath) {
  struct Case {
    std::string id, escaped;
  };
  // "%41" guards against double meaning: unescaped it would be read as "A", so its percent sign
  // has to become "%25". The last id is two bytes in UTF-8, 0xC3 and 0xBC, and each is escaped by
  // itself.
  std::vector<Case> cases = {
      {"plain-id_1.x~", "plain-id_1.x~"},
      {"a/b", "a%2Fb"},
      {"a?b", "a%3Fb"},
      {".", "%2E"},
      {"..", "%2E%2E"},
      {"%41", "%2541"},
      {"a b#c", "a%20b%23c"},
      {"ü", "%C3%BC"},
  };
  // All letters are added before the first reply, so a reply that went to the wrong id would find
  // a letter there and show up in the final checks.
  for (const auto& c : cases) api_.AddLetter(c.id, {{"body", "x"}});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    auto r = Mail().Reply(bg, c.id, "answer to " + c.id);
    EXPECT_TRUE(r.has_value()) << r.error();
    auto seen = api_.Requests().back();
    EXPECT_EQ(seen.method, "POST");
    EXPECT_EQ(seen.target, "/api/agents/me/mail/" + c.escaped + "/reply");
    EXPECT_EQ(seen.headers["authorization"], "Bearer " + std::string(kCredential));
    EXPECT_EQ(seen.headers["content-type"], "application/json");
    EXPECT_EQ(json::Parse(seen.body).value(), json::Json({{"body", "answer to " + c.id}}));
    EXPECT_EQ(api_.Replies()[c.id], "answer to " + c.id);
  }
  // Each reply landed on its own letter and on no other.
  EXPECT_EQ(api_.Replies().size(), cases.size());
  // m1 comes from the fixture and was never answered here, so a reply recorded under it would have
  // gone astray.
  EXPECT_FALSE(api_.Replies().contains("m1"));
}

// The cases run in order against one server and depend on it. The first answers m1, which is why
// the second, with the same default id, is told that the letter is already answered. The failing
// cases for m2 leave it unanswered, so the last case can still succeed.
TEST_F(MailboxTest, ReplyTable) {
  struct Case {
    std::string name;
    std::string id = "m1";
    std::optional<Answer> answer{};
    bool mail_off = false;
    std::optional<Error> err{};
    std::string err_text{};
  };
  std::vector<Case> cases = {
      {.name = "200"},
      {.name = "answered already", .err = ErrAlreadyAnswered},
      {.name = "unknown letter", .id = "nope", .err = ErrNoMail},
      {.name = "no mail served", .id = "m2", .mail_off = true, .err = ErrNoMail},
      {.name = "409 scripted",
       .id = "m2",
       .answer = Answer{.status = 409, .body = "{}"},
       .err = ErrAlreadyAnswered},
      {.name = "500",
       .id = "m2",
       .answer = Answer{.status = 500, .body = "{}"},
       .err_text = "mailbox: reply: status 500"},
      {.name = "201 is not a success",
       .id = "m2",
       .answer = Answer{.status = 201, .body = "{}"},
       .err_text = "mailbox: reply: status 201"},
      {.name = "204 is not a success",
       .id = "m2",
       .answer = Answer{.status = 204},
       .err_text = "mailbox: reply: status 204"},
      {.name = "a redirect is not followed",
       .id = "m2",
       .answer = Answer{.status = 308, .headers = {{"Location", "/api/agents/me/mail/m1/reply"}}},
       .err_text = "mailbox: reply: status 308"},
      {.name = "200 for the other letter", .id = "m2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    api_.ServeMail(!c.mail_off);
    if (c.answer) api_.ScriptMail({*c.answer});
    size_t before = api_.Requests().size();
    auto r = Mail().Reply(bg, c.id, "thanks");
    // Failures also have to make exactly one exchange; a repeated POST could deliver a reply
    // twice.
    EXPECT_EQ(api_.Requests().size(), before + 1);
    if (!c.err && c.err_text.empty()) {
      EXPECT_TRUE(r.has_value()) << r.error();
      continue;
    }
    ASSERT_FALSE(r.has_value());
    if (c.err) {
      EXPECT_TRUE(Is(r.error(), *c.err)) << r.error();
    }
    if (!c.err_text.empty()) {
      EXPECT_EQ(r.error().Text(), c.err_text);
    }
  }
  // After the whole table just the two successful replies are on record, so no failing case left
  // one behind.
  EXPECT_EQ(api_.Replies(),
            (std::map<std::string, std::string>{{"m1", "thanks"}, {"m2", "thanks"}}));
}

// Two parts: a refused credential, then failures without an answer. In both the error text has to
// stay free of the credential.
TEST_F(MailboxTest, CredentialRefusedAndNeverInErrors) {
  auto wrong = Client::New(api_.URL(), Cred("someone-elses-cred"));
  auto list = wrong.Pending(bg, 0);
  ASSERT_FALSE(list.has_value());
  // The text is compared in full, so nothing from the server's answer or from the request can slip
  // into it.
  EXPECT_EQ(list.error().Text(), "mailbox: list: status 401");
  auto reply = wrong.Reply(bg, "m1", "hi");
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error().Text(), "mailbox: reply: status 401");
  EXPECT_TRUE(api_.Replies().empty());
  // Shows that the refused calls did carry the client's own credential, so the 401 came from its
  // value and not from a missing header.
  for (const auto& seen : api_.Requests()) {
    EXPECT_EQ(seen.headers.at("authorization"), "Bearer someone-elses-cred");
  }

  // Transport failures and a cancelled context name neither the credential nor the address's
  // secrets.
  std::string closed_url;
  {
    // The server lives only for this block; its URL is copied out so that the calls below go to an
    // address whose server is gone.
    AgentAPI gone;
    closed_url = gone.URL();
  }
  // Cancelled before any call, so the requests start with a context that is already done.
  auto [ctx, cancel] = WithCancel(bg);
  cancel();
  struct Case {
    std::string name;
    Client client;
    // Held by reference, so bg and ctx have to outlive the table; both are declared before it.
    const Context& ctx;
    std::string list_prefix, reply_prefix;
    std::optional<Error> err{};
  };
  std::vector<Case> cases = {
      {"server gone", Client::New(closed_url, Cred()), bg, "mailbox: list: ", "mailbox: reply: "},
      {"cancelled", Mail(), ctx, "mailbox: list: ", "mailbox: reply: ", ErrCanceled},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto l = c.client.Pending(c.ctx, 5);
    ASSERT_FALSE(l.has_value());
    EXPECT_TRUE(l.error().Text().starts_with(c.list_prefix)) << l.error();
    EXPECT_EQ(l.error().Text().find(kCredential), std::string::npos) << l.error();
    auto r = c.client.Reply(c.ctx, "m1", "x");
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().Text().starts_with(c.reply_prefix)) << r.error();
    EXPECT_EQ(r.error().Text().find(kCredential), std::string::npos) << r.error();
    // Only the cancelled case names a sentinel. ErrCanceled has to stay recognisable through the
    // "mailbox: ..." wrapping, so that callers can tell a cancelled call from a failed one.
    if (c.err) {
      EXPECT_TRUE(Is(l.error(), *c.err)) << l.error();
      EXPECT_TRUE(Is(r.error(), *c.err)) << r.error();
    }
  }
}

TEST_F(MailboxTest, PlainHttpToAnotherMachineIsRefusedBeforeConnecting) {
  // 0.0.0.0 reaches this machine's loopback listener when connected to, so a request that went
  // out would show up at the stand-in.
  std::string port = api_.URL().substr(api_.URL().rfind(':'));
  // Covers an address that is not loopback, a host name, another scheme on a loopback address, and
  // text that is no URL at all. All four have to give the same sentinel.
  std::vector<std::string> bases = {"http://0.0.0.0" + port, "http://agent.example.com",
                                    "ftp://127.0.0.1" + port, "nonsense"};
  for (const auto& base : bases) {
    SCOPED_TRACE(base);
    auto c = Client::New(base, Cred());
    auto l = c.Pending(bg, 0);
    ASSERT_FALSE(l.has_value());
    EXPECT_TRUE(Is(l.error(), ErrInsecureURL)) << l.error();
    EXPECT_TRUE(l.error().Text().starts_with("mailbox: list: ")) << l.error();
    auto r = c.Reply(bg, "m1", "x");
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(Is(r.error(), ErrInsecureURL)) << r.error();
    EXPECT_TRUE(r.error().Text().starts_with("mailbox: reply: ")) << r.error();
  }
  // This has to stay before the localhost call below, which does reach the server and adds a
  // request.
  EXPECT_TRUE(api_.Requests().empty());
  // "localhost" is loopback and is allowed.
  auto ok = Client::New("http://localhost" + port, Cred()).Pending(bg, 0);
  EXPECT_TRUE(ok.has_value()) << ok.error();
}

// Needs no server: DecodeMail is called directly. Extra keys in a letter or beside "mail" do no
// harm, and a null "thread" reads as no earlier letters.
TEST(DecodeMail, UnknownKeysAreIgnored) {
  auto m = DecodeMail(R"({"mail":[{"id":"1","extra":{"x":1},"thread":null}],"cursor":"c"})");
  ASSERT_TRUE(m.has_value()) << m.error();
  ASSERT_EQ(m->size(), 1u);
  EXPECT_EQ((*m)[0].ID, "1");
  EXPECT_TRUE((*m)[0].Thread.empty());
}

}  // namespace
}  // namespace vostrel::bridge::mailbox
