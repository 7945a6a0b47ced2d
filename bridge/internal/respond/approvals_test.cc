/*
 * Checks approvals from the inside out: id drawing and answer parsing first, then the registry
 * alone, the message text, and at last ask and the approve tool on a Responder with a fake hub,
 * desktop and clock. The registry tests script the random bytes, so ids such as aaaaa are known
 * beforehand. The responder tests run ask on a second thread and mostly wait until the desktop has
 * been shown the request before they act, because by then its id is known and its chat message, if
 * it has one, is out. Time-outs come from advancing the fake clock.
 */
#include "bridge/internal/respond/approvals.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/log.h"
#include "base/testing/eventually.h"
#include "base/testing/matchers.h"
#include "bridge/internal/respond/responder.h"
#include "bridge/internal/respond/testing/fakes.h"
#include "bridge/internal/respond/testing/tools.h"
#include "mcp/server.h"

namespace vostrel::bridge::respond {
namespace {

using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::kBob;
using testing::kOwner;
using testing::kSelf;
using ::testing::Not;
using testing::RecordingDesktop;
using testing::RecordingHub;
using testing::ScriptedAgent;
using ::testing::UnorderedElementsAreArray;
using testkit::IsError;

// Hands out the given bytes in turn, from the start again when they run out.
class ScriptedRandom : public SecureRandom {
 public:
  // The list must not be empty: Fill indexes into it and takes the remainder by its size.
  explicit ScriptedRandom(std::vector<uint8_t> bytes) : bytes_(std::move(bytes)) {}
  void Fill(std::span<uint8_t> out) override {
    // Lets several threads draw from one source without tearing next_.
    std::lock_guard lock(mu_);
    for (auto& b : out) {
      b = bytes_[next_];
      next_ = (next_ + 1) % bytes_.size();
    }
  }

 private:
  std::mutex mu_;
  const std::vector<uint8_t> bytes_;
  size_t next_ = 0;  // guarded by mu_
};

TEST(RequestID, DrawsEachLetterUniformly) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    std::string want;
  };
  // A byte picks the letter at its remainder by 25. 10 gives k and 11 gives m, since l is left
  // out, and 249 leaves 24, the z. In the last case 250 and 255 are skipped, then 25, 49, 50, 74
  // and 75 leave 0, 24, 0, 24, 0, which spells azaza.
  const std::vector<Case> cases = {
      {"first letters", {0, 1, 2, 3, 4}, "abcde"},
      {"no l", {10, 11, 12, 13, 14}, "kmnop"},
      {"last letter", {24, 49, 74, 99, 249}, "zzzzz"},
      // 250 to 255 would make a..f likelier; they are drawn again.
      {"high bytes rejected", {250, 255, 25, 49, 50, 74, 75}, "azaza"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedRandom random(c.bytes);
    auto id = requestID(random);
    ASSERT_TRUE(id.has_value());
    EXPECT_EQ(*id, c.want);
  }
  // 255 is rejected each time, so no letter is ever added and the limit on draws ends the loop
  // with the error.
  ScriptedRandom stuck({255});
  EXPECT_THAT(requestID(stuck), IsError(ErrRandomSource));
}

TEST(Registry, OpenRunsOutOfIdsAndClosesForGood) {
  ScriptedRandom same({0});  // every id is "aaaaa"
  approvals reg({kOwner.Email}, same);
  auto first = reg.open("c1");
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ((*first)->id, "aaaaa");
  // All ten attempts draw aaaaa again, which the first request still holds.
  EXPECT_THAT(reg.open("c1"), IsError(ErrNoRequestID));

  // Once the first is gone its id is free again; closeAll refuses it as a shutdown.
  reg.close(*first);
  auto again = reg.open("c2");
  // Shows that close frees the id; the channel plays no part in whether an id is taken.
  ASSERT_TRUE(again.has_value());
  reg.closeAll();
  // The verdict is readable although closeAll has emptied the map, because the test still holds a
  // share of the request.
  EXPECT_EQ((*again)->decided.TryPop(), verdict::kShutdown);
  // A desktop decision after the shutdown finds nothing to decide.
  EXPECT_FALSE(reg.decide("aaaaa", true));
  // Fails because the registry is closed, not for want of an id: aaaaa is free at this point.
  EXPECT_THAT(reg.open("c1"), IsError(ErrApprovalsClosed));
}

TEST(ParseAnswer, Words) {
  struct Case {
    std::string text;
    parsedAnswer want;
  };
  // Equality compares all three members, so a text that is no answer must also leave allow false
  // and the id empty.
  const parsedAnswer no{};
  // The accepted words form a fixed list: "approved" and "denied" are on it, "allowed" and
  // "rejected" are not. "yes please" parses as an answer with the id "please"; that it ends up as
  // an ordinary message is the registry's doing and is checked in ChatAnswers.
  const std::vector<Case> cases = {
      {"yes!", {.allow = true, .ok = true}},
      {"ALLOW", {.allow = true, .ok = true}},
      {"  Approved  ", {.allow = true, .ok = true}},
      {"approve", {.allow = true, .ok = true}},
      {"yes!!.", {.allow = true, .ok = true}},
      {"no.", {.allow = false, .ok = true}},
      {"denied", {.allow = false, .ok = true}},
      {"Reject", {.allow = false, .ok = true}},
      {"allow `abcde`", {.allow = true, .id = "abcde", .ok = true}},
      {"deny 'abcde'.", {.allow = false, .id = "abcde", .ok = true}},
      {"Yes \"ABCDE\"!", {.allow = true, .id = "abcde", .ok = true}},
      {"no\tabcde", {.allow = false, .id = "abcde", .ok = true}},
      {"yes\u00a0abcde", {.allow = true, .id = "abcde", .ok = true}},
      {"yes please", {.allow = true, .id = "please", .ok = true}},
      {"ok", no},
      {"sure", no},
      {"allowed", no},
      {"rejected", no},
      {"yes, sure", no},
      {"yes do it", no},
      {"", no},
      {" \n ", no},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parseAnswer(c.text), c.want);
  }
}

// Chat replies against a registry holding aaaaa in c1, bbbbb in c1 (two open) or in c2, and
// ccccc in c2, each posted after arrival 10 unless said otherwise.
TEST(Registry, ChatAnswers) {
  // kOrdinary stands for answer returning false. kSwallowed stands for true with no verdict, and
  // the other three for true with a verdict on aaaaa or bbbbb.
  enum Want { kOrdinary, kSwallowed, kAllowA, kDenyA, kAllowB };
  enum Who { kOwnerWrote, kOwnerInOtherCase, kNonOwner, kUnknown };
  // The defaults describe the plain situation: an owner writes in time about a posted request that
  // the chat may decide. A case sets just what departs from that, and a case without want expects
  // an ordinary message.
  struct Case {
    const char* name;
    std::string channel;
    std::string text;
    Who who = kOwnerWrote;
    bool two = false;           // bbbbb is in c1 too
    uint64_t arrival = 11;      // 10 or less: came in before aaaaa was out
    bool posted = true;         // aaaaa's message is out
    bool desktop_only = false;  // aaaaa is decided only on the desktop
    Want want = kOrdinary;
  };
  // By default c1 has one open request and c2 has two, so a bare word is clear in c1. The id cases
  // differ in one point: an id open elsewhere or not at all gives an ordinary message, while one
  // open in this channel is consumed whoever wrote it.
  const std::vector<Case> cases = {
      {.name = "bare yes", .channel = "c1", .text = "yes!", .want = kAllowA},
      {.name = "capitals", .channel = "c1", .text = "ALLOW", .want = kAllowA},
      {.name = "no", .channel = "c1", .text = "no.", .want = kDenyA},
      {.name = "address in other case",
       .channel = "c1",
       .text = "yes",
       .who = kOwnerInOtherCase,
       .want = kAllowA},
      {.name = "ok", .channel = "c1", .text = "ok"},
      {.name = "three words", .channel = "c1", .text = "yes do it"},
      {.name = "with id", .channel = "c1", .text = "allow `aaaaa`", .want = kAllowA},
      {.name = "deny with id", .channel = "c1", .text = "deny 'aaaaa'.", .want = kDenyA},
      {.name = "id of another channel", .channel = "c2", .text = "allow aaaaa"},
      {.name = "id of another channel's request", .channel = "c1", .text = "allow ccccc"},
      {.name = "id not open", .channel = "c1", .text = "allow zzzzz"},
      {.name = "yes please", .channel = "c1", .text = "yes please"},
      {.name = "two open, bare", .channel = "c1", .text = "yes", .two = true, .want = kSwallowed},
      {.name = "two open, with id",
       .channel = "c1",
       .text = "allow bbbbb",
       .two = true,
       .want = kAllowB},
      {.name = "non-owner", .channel = "c1", .text = "yes", .who = kNonOwner, .want = kSwallowed},
      {.name = "non-owner with id",
       .channel = "c1",
       .text = "allow aaaaa",
       .who = kNonOwner,
       .want = kSwallowed},
      {.name = "unknown author",
       .channel = "c1",
       .text = "yes",
       .who = kUnknown,
       .want = kSwallowed},
      {.name = "no request in channel", .channel = "c3", .text = "yes", .who = kNonOwner},
      {.name = "bare reply that came in before the request was out",
       .channel = "c1",
       .text = "yes",
       .arrival = 10,
       .want = kSwallowed},
      {.name = "bare reply while the request is being posted",
       .channel = "c1",
       .text = "yes",
       .posted = false,
       .want = kSwallowed},
      {.name = "reply with id that came in before",
       .channel = "c1",
       .text = "allow aaaaa",
       .arrival = 10,
       .want = kAllowA},
      {.name = "desktop only, bare",
       .channel = "c1",
       .text = "yes",
       .desktop_only = true,
       .want = kSwallowed},
      {.name = "desktop only, with id",
       .channel = "c1",
       .text = "allow aaaaa",
       .desktop_only = true,
       .want = kSwallowed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Five equal bytes make one id, so the opens below must keep their order to get aaaaa, bbbbb
    // and ccccc.
    ScriptedRandom random({0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 2, 2, 2, 2, 2});
    // The first owner is written with leading spaces and capitals, so the cases that allow or deny
    // also show that the address comparison ignores both.
    approvals reg({"  Olga@Example.com", "x@example.com"}, random);
    auto a = reg.open("c1").value();
    auto b = reg.open(c.two ? "c1" : "c2").value();
    auto cc = reg.open("c2").value();
    ASSERT_EQ(a->id + b->id + cc->id, "aaaaabbbbbccccc");
    // Left out for the case in which the post is still under way: the request is open then, but
    // not marked as out.
    if (c.posted) reg.posted(a, 10, c.desktop_only);
    reg.posted(b, 10, false);
    reg.posted(cc, 10, false);
    hub::Person author = c.who == kNonOwner ? kBob : kOwner;
    // Differs from the registered address in case and has a space at the end.
    if (c.who == kOwnerInOtherCase) author.Email = "OLGA@example.COM ";
    // An unknown author is passed as known = false with an empty person.
    const bool consumed = reg.answer(c.channel, c.who != kUnknown, c.text,
                                     c.who == kUnknown ? hub::Person{} : author, c.arrival);
    EXPECT_EQ(consumed, c.want != kOrdinary);
    // TryPop takes the verdict out, so it is kept for the checks below. It also has to come before
    // the decide calls, which put in verdicts of their own.
    const auto va = a->decided.TryPop();
    const auto vb = b->decided.TryPop();
    EXPECT_EQ(va, c.want == kAllowA  ? std::optional(verdict::kAllow)
                  : c.want == kDenyA ? std::optional(verdict::kDeny)
                                     : std::nullopt);
    EXPECT_EQ(vb, c.want == kAllowB ? std::optional(verdict::kAllow) : std::nullopt);
    // No case may touch ccccc, not even those that name it from the wrong channel.
    EXPECT_FALSE(cc->decided.TryPop().has_value());
    // A decided request has left the registry; the others are still open.
    EXPECT_EQ(reg.decide("aaaaa", true), !va.has_value());
    EXPECT_EQ(reg.decide("bbbbb", true), !vb.has_value());
  }
}

TEST(PermissionMessage, Texts) {
  // "nobody" has no @ and yields no mention; the capitals of the other address are kept.
  const std::string mentions = ownerMentions({"olga@example.com", "nobody", "Bob.Smith@x.org"});
  EXPECT_EQ(mentions, "@olga @Bob.Smith");
  const std::string ask = "@olga @Bob.Smith — reply `allow abcde` or `deny abcde`.";
  const std::string head = "**Permission needed** — I'd like to use `Bash`";
  // 799 bytes, a two-byte character, then more up to 2,000 bytes.
  const std::string long_command = std::string(799, 'a') + "é" + std::string(1199, 'b');
  // 799 letters, two bytes of "é" and 1,199 more letters. The limit of 800 falls between the two
  // bytes of "é", so the preview has to end after the 799 letters.
  ASSERT_EQ(long_command.size(), 2000u);
  struct Case {
    const char* name;
    json input;
    std::string want;
    bool desktop_only = false;
  };
  // The limit for the whole input is hit from both sides. Written out with indentation, everything
  // but the command's own text takes 41 bytes, the "d" included: 3,959 + 41 = 4,000 is still
  // shown, 3,960 + 41 = 4,001 is not. The numeric command and the file path are shown complete by
  // their preview, so no second block follows.
  const std::vector<Case> cases = {
      {"empty input", json::object(), head + ".\n" + ask},
      {"numeric command", {{"command", 42}}, head + ":\n```\n{\"command\":42}\n```\n" + ask},
      {"file path", {{"file_path", "/tmp/a.txt"}}, head + ":\n```\n/tmp/a.txt\n```\n" + ask},
      {"extra members",
       {{"command", "  ls -la  "}, {"description", "list files"}},
       head +
           ":\n```\nls -la\n```\nThe whole input:\n```\n{\n  \"command\": \"  ls -la  \",\n  "
           "\"description\": \"list files\"\n}\n```\n" +
           ask},
      {"backticks",
       {{"command", "echo ```x```"}},
       head +
           ":\n```\necho '''x'''\n```\nThe whole input:\n```\n{\n  \"command\": \"echo "
           "\\u0060\\u0060\\u0060x\\u0060\\u0060\\u0060\"\n}\n```\n" +
           ask},
      {"2,000 bytes, cut before the character at byte 800",
       {{"command", long_command}},
       head + ":\n```\n" + std::string(799, 'a') + "…\n```\nThe whole input:\n```\n{\n  " +
           "\"command\": \"" + long_command + "\"\n}\n```\n" + ask},
      {"whole input of exactly 4,000 bytes",
       {{"command", std::string(3959, 'x')}, {"description", "d"}},
       head + ":\n```\n" + std::string(800, 'x') + "…\n```\nThe whole input:\n```\n{\n  " +
           "\"command\": \"" + std::string(3959, 'x') + "\",\n  \"description\": \"d\"\n}\n```\n" +
           ask},
      {"too long",
       {{"command", std::string(3960, 'x')}, {"description", "d"}},
       head + ":\n```\n" + std::string(800, 'x') +
           "…\n```\nThe whole input is too long to show here (4001 bytes), so this can be "
           "decided only on the desktop.\n@olga @Bob.Smith — decide `abcde` on the desktop.",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(permissionMessage("abcde", "Bash", c.input, mentions), c.want);
    // permissionMessage and desktopOnly each apply the size limit themselves; checking both on the
    // same input shows that the text and the rule for chat replies agree.
    EXPECT_EQ(desktopOnly(c.input), c.desktop_only);
  }
  // Without mentions the last line starts right at "reply", with no dash before it.
  EXPECT_EQ(
      permissionMessage("abcde", "Read", json::object(), ""),
      "**Permission needed** — I'd like to use `Read`.\nreply `allow abcde` or `deny abcde`.");
}

// The approval procedure of a responder, on a fake clock.
class AskTest : public ::testing::Test {
 public:
  void SetUp() override {
    for (const auto& p : {kSelf, kOwner, kBob}) hub_.AddPerson(p);
    // Several channels let asks run side by side without making a bare reply ambiguous.
    for (const char* id : {"dm-1", "dm-2", "dm-3", "dm-4", "dm-5", "dm-6"}) {
      hub_.AddChannel({.ID = id, .Kind = "dm"});
    }
  }
  void TearDown() override {
    // Some tests have closed the responder by then, so the tests count on Close being callable
    // more than once.
    if (r_) r_->Close();
  }

  // Timers run on the fake clock, and the approval time-out of 600 seconds is the "10m0s" in the
  // refusal texts.
  Options Defaults() {
    return {.Hub = &hub_,
            .Agent = &agent_,
            .Owners = {kOwner.Email},
            .From = {kOwner.Email, kBob.Email},
            .TurnTimeout = Seconds(600),
            .IdleTimeout = Seconds(1800),
            .ApprovalTimeout = Seconds(600),
            .Log = log::Logger(sink_),
            .OnPermission = desktop_.OnPermission(),
            .OnPermissionDone = desktop_.OnPermissionDone(),
            .clock = &clock_};
  }
  Responder& Start(Options o) {
    // Destroys the responder of an earlier Start, so a reference obtained from that one must not
    // be used afterwards.
    r_ = Responder::New(std::move(o));
    return *r_;
  }
  Responder& Start() { return Start(Defaults()); }

  // The conversation, made of this kind when it is new (its kind is fixed from then on).
  std::shared_ptr<Responder::conversation> Conversation(const std::string& key, Kind kind) {
    auto c = r_->conversationFor(key);
    // Writes only on a difference: a second ask in the same conversation must not write kind while
    // the first one's thread may be reading it.
    if (c->kind != kind) c->kind = kind;
    return c;
  }
  std::future<std::pair<bool, std::string>> Ask(const Context& ctx, const std::string& key,
                                                Kind kind = Kind::kChat) {
    auto c = Conversation(key, kind);
    // ask blocks until it is decided, so it needs a thread of its own. The future waits for that
    // thread when it is destroyed, which means an ask that does not end hangs the test instead of
    // failing it.
    return std::async(std::launch::async, [this, ctx, c] {
      // The second member makes the preview incomplete, so the post also carries the whole input.
      return r_->ask(ctx, c, "Bash", json{{"command", "ls -la"}, {"description", "list"}}, "t1");
    });
  }

  FakeClock clock_;
  std::shared_ptr<log::RecordingSink> sink_ = std::make_shared<log::RecordingSink>();
  RecordingHub hub_{kSelf.UserID, kSelf.Email};
  ScriptedAgent agent_;
  RecordingDesktop desktop_;
  // Declared last and so destroyed first, while the clock, hub, agent and desktop it points to
  // still exist.
  std::unique_ptr<Responder> r_;
};

// Every way a wait ends; the request leaves the registry and the desktop hears of it once.
TEST_F(AskTest, EveryWayTheWaitEnds) {
  // act runs once the request has been shown and has to bring the wait to its end; allowed and
  // refusal are what ask must then return.
  struct Case {
    const char* name;
    std::function<void(AskTest& t, const std::string& id, const CancelFunc& cancel)> act;
    bool allowed;
    std::string refusal;
  };
  const std::vector<Case> cases = {
      {"desktop allows",
       [](AskTest& t, const std::string& id, const CancelFunc&) {
         EXPECT_TRUE(t.r_->Decide(id, true));
       },
       true, ""},
      {"desktop denies",
       [](AskTest& t, const std::string& id, const CancelFunc&) {
         EXPECT_TRUE(t.r_->Decide(id, false));
       },
       false, std::string(kOwnerDenied)},
      {"owner allows in the chat",
       [](AskTest& t, const std::string& id, const CancelFunc&) {
         // The answer goes in as an ordinary chat message, so the responder itself has to route it
         // to the registry.
         t.r_->Observe(
             {.ChannelID = "dm-1", .AuthorID = kOwner.UserID, .Text = "allow `" + id + "`"});
       },
       true, ""},
      {"time-out",
       [](AskTest& t, const std::string&, const CancelFunc&) {
         // ask shows the request before it starts the timer, so having seen the request is not
         // enough. If the clock moved first, the timer would count its 600 seconds from the later
         // time and not fire.
         ASSERT_TRUE(t.clock_.WaitForTimers(1));
         t.clock_.Advance(Seconds(600));
       },
       false,
       "Nobody approved this within 10m0s. Do not retry it; say what you would have done "
       "instead."},
      {"abandoned", [](AskTest&, const std::string&, const CancelFunc& cancel) { cancel(); }, false,
       std::string(kAbandoned)},
      {"shutdown",
       [](AskTest& t, const std::string& id, const CancelFunc&) {
         t.r_->Close();
         // Heard of before Close returned.
         EXPECT_THAT(t.desktop_.Done(), ElementsAre(id));
       },
       false, std::string(kShuttingDown)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    desktop_.Clear();
    // The hub collects posts over all cases, so what matters is the growth from here.
    const size_t posted = hub_.Posts().size();
    Responder& r = Start();
    auto [ctx, cancel] = WithCancel(Context::Background(&clock_));
    auto asked = Ask(ctx, "dm-1");
    // The desktop is told after the chat post has been marked as out, so a reply sent from here on
    // can decide the request.
    const auto req = desktop_.AwaitRequest(1);
    ASSERT_TRUE(req.has_value());
    EXPECT_EQ(req->ChannelID, "dm-1");
    EXPECT_EQ(req->Tool, "Bash");
    EXPECT_EQ(req->Preview, "ls -la");
    EXPECT_EQ(req->Input, R"({"command":"ls -la","description":"list"})");
    // Exact because the fake clock has not moved since the request was made.
    EXPECT_EQ(req->Expires, clock_.Now() + Seconds(600));
    const auto posts = hub_.Posts();
    ASSERT_EQ(posts.size(), posted + 1);
    EXPECT_EQ(posts.back().channel, "dm-1");
    EXPECT_THAT(posts.back().text,
                HasSubstr("@olga — reply `allow " + req->ID + "` or `deny " + req->ID + "`."));
    c.act(*this, req->ID, cancel);
    // get returns after ask has left and its scope guards have run, so the checks on Done and on
    // the registry below need no waiting.
    const auto [allowed, refusal] = asked.get();
    EXPECT_EQ(allowed, c.allowed);
    EXPECT_EQ(refusal, c.refusal);
    EXPECT_THAT(desktop_.Done(), ElementsAre(req->ID));
    // Whatever ended the wait, the id must be out of the registry by now.
    EXPECT_FALSE(r.Decide(req->ID, true));
    // The input is in nobody's log.
    for (const auto& rec : sink_->Records()) {
      for (const auto& a : rec.attrs) EXPECT_THAT(a.value, Not(HasSubstr("ls -la")));
    }
    r.Close();
    EXPECT_EQ(hub_.Posts().size(), posted + 1);  // the answer started no turn
  }
}

// The paths that end before any wait, and a mail conversation, which asks only the desktop.
TEST_F(AskTest, RefusedAtOnceOrAskedOnlyOnTheDesktop) {
  const Error down = Error::Sentinel("fake: chat down");
  // hook says whether the desktop is connected, and an empty refusal marks a case that is allowed
  // in the end. opens is separate from the outcome because a failed post is refused although its
  // request did enter the registry.
  struct Case {
    const char* name;
    Kind kind = Kind::kChat;
    bool hook = true;
    bool fail_post = false;
    bool closed = false;
    bool opens = true;  // a request enters the registry
    std::string refusal;
  };
  const std::vector<Case> cases = {
      {.name = "post fails", .fail_post = true, .refusal = std::string(kCouldNotPost)},
      {.name = "mail without the desktop",
       .kind = Kind::kMail,
       .hook = false,
       .opens = false,
       .refusal = std::string(kNobodyOffChannel)},
      {.name = "comment without the desktop",
       .kind = Kind::kComment,
       .hook = false,
       .opens = false,
       .refusal = std::string(kNobodyOffChannel)},
      {.name = "after close",
       .closed = true,
       .opens = false,
       .refusal = std::string(kShuttingDown)},
      {.name = "mail with the desktop", .kind = Kind::kMail, .refusal = ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    desktop_.Clear();
    sink_->Clear();
    const size_t posted = hub_.Posts().size();
    Options o = Defaults();
    if (!c.hook) o.OnPermission = nullptr;
    Responder& r = Start(o);
    // Set anew for each case, so a failure does not carry over to the next one.
    hub_.FailPosts(c.fail_post ? std::optional(down) : std::nullopt);
    const std::string key = c.kind == Kind::kChat ? "dm-2" : "mail:bob@example.com";
    auto conv = Conversation(key, c.kind);
    if (c.closed) r.Close();
    auto asked = Ask(Context::Background(&clock_), key, c.kind);
    if (c.refusal.empty()) {
      // Only the desktop can answer: decide there.
      const auto req = desktop_.AwaitRequest(1);
      ASSERT_TRUE(req.has_value());
      // A request from a mail conversation names no channel on the desktop.
      EXPECT_EQ(req->ChannelID, "");
      EXPECT_TRUE(r.Decide(req->ID, true));
    }
    const auto [allowed, refusal] = asked.get();
    EXPECT_EQ(allowed, c.refusal.empty());
    EXPECT_EQ(refusal, c.refusal);
    EXPECT_EQ(hub_.Posts().size(), posted);  // nothing reached the chat
    // The desktop hears that a request is done whenever one was opened, even after a failed post,
    // when it was not shown the request at all.
    EXPECT_EQ(desktop_.Done().size(), c.opens ? 1u : 0u);
    if (c.fail_post) {
      EXPECT_THAT(desktop_.Requests(), IsEmpty());
      const auto lines = sink_->Matching("could not ask for permission");
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0].level, log::Level::kError);
      EXPECT_EQ(lines[0].Get("channel_id"), "dm-2");
      EXPECT_THAT(lines[0].Get("error"), HasSubstr("chat down"));
    }
    if (!c.opens) {
      EXPECT_THAT(desktop_.Requests(), IsEmpty());
      // Written after the post and before the wait, so a call refused at the start must not leave
      // this line.
      EXPECT_THAT(sink_->Matching("asked for permission"), IsEmpty());
    }
    r.Close();
  }
  hub_.FailPosts(std::nullopt);
}

// Asks ending in every way at the same time, some in one channel, decided from the desktop, the
// chat and the clock, then the rest by the shutdown. Run under TSan too.
TEST_F(AskTest, ManyAtOnce) {
  Responder& r = Start();
  struct Asking {
    std::string key;
    Kind kind;
    Context ctx;
    CancelFunc cancel;
    std::future<std::pair<bool, std::string>> result;
  };
  // dm-2 has one request and can be answered with a bare word. dm-4 has two, so there a reply must
  // carry an id.
  const std::vector<std::pair<std::string, Kind>> first = {
      {"dm-1", Kind::kChat}, {"dm-2", Kind::kChat}, {"dm-3", Kind::kChat},
      {"dm-4", Kind::kChat}, {"dm-4", Kind::kChat}, {"mail:bob@example.com", Kind::kMail},
  };
  std::vector<Asking> asks;
  for (const auto& [key, kind] : first) {
    auto [ctx, cancel] = WithCancel(Context::Background(&clock_));
    asks.push_back({key, kind, ctx, cancel, Ask(ctx, key, kind)});
  }
  // Once six requests have been shown, the chat ones among them are posted too and can be
  // answered.
  ASSERT_TRUE(desktop_.AwaitRequest(first.size()).has_value());
  std::map<std::string, std::string> id_of;  // key of the first request per conversation
  std::vector<std::string> dm4;
  for (const auto& req : desktop_.Requests()) {
    const std::string key = req.ChannelID.empty() ? "mail:bob@example.com" : req.ChannelID;
    // emplace keeps the first id for a key, so the second request of dm-4 does not replace it; dm4
    // collects both.
    id_of.emplace(key, req.ID);
    if (key == "dm-4") dm4.push_back(req.ID);
  }
  ASSERT_EQ(dm4.size(), 2u);
  // dm-1 allowed on the desktop, dm-2 denied in the chat, dm-3 abandoned, the mail denied on
  // the desktop, the second of dm-4 allowed in the chat by its id; all at once.
  std::vector<std::thread> deciders;
  deciders.emplace_back([&] { EXPECT_TRUE(r.Decide(id_of["dm-1"], true)); });
  deciders.emplace_back(
      [&] { r.Observe({.ChannelID = "dm-2", .AuthorID = kOwner.UserID, .Text = "no"}); });
  // Index 2 is the ask in dm-3.
  deciders.emplace_back([&] { asks[2].cancel(); });
  deciders.emplace_back([&] { EXPECT_TRUE(r.Decide(id_of["mail:bob@example.com"], false)); });
  deciders.emplace_back([&] {
    r.Observe({.ChannelID = "dm-4", .AuthorID = kOwner.UserID, .Text = "yes " + dm4[1]});
  });
  for (auto& t : deciders) t.join();
  const std::string timed_out =
      "Nobody approved this within 10m0s. Do not retry it; say what you would have done instead.";
  // The two places for dm-4 stay empty. The requests may reach the desktop in either order, so it
  // is not known which of the two futures belongs to the id allowed in the chat.
  const std::vector<std::pair<bool, std::string>> want = {
      {true, ""}, {false, std::string(kOwnerDenied)}, {false, std::string(kAbandoned)}, {},
      {},         {false, std::string(kOwnerDenied)},
  };
  // These four are ended by the deciders without the clock, so they can be awaited now.
  for (size_t i : {0, 1, 2, 5}) {
    SCOPED_TRACE(i);
    EXPECT_EQ(asks[i].result.get(), want[i]);
  }
  // The chat's answers are read by the responder's own thread: the allowed one of dm-4 ends
  // before the clock moves, and the other of dm-4 times out.
  const auto ready = [](std::future<std::pair<bool, std::string>>& f) {
    return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  };
  ASSERT_TRUE(testkit::Eventually([&] { return ready(asks[3].result) || ready(asks[4].result); }));
  // The remaining ask must have its timer running before the clock moves, or it would not time
  // out.
  ASSERT_TRUE(clock_.WaitForTimers(1));
  clock_.Advance(Seconds(600));
  // Compared without order for the same reason: one of the two is allowed and the other times out,
  // whichever is which.
  EXPECT_THAT((std::vector{asks[3].result.get(), asks[4].result.get()}),
              ::testing::UnorderedElementsAre(std::pair<bool, std::string>{true, ""},
                                              std::pair<bool, std::string>{false, timed_out}));
  // Two more end with the shutdown, and one asked while it happens is refused alike.
  auto late1 = Ask(Context::Background(&clock_), "dm-5");
  auto late2 = Ask(Context::Background(&clock_), "dm-6");
  // The count runs from the start of the test, so it is the first six and these two; both are then
  // open when the shutdown comes.
  ASSERT_TRUE(desktop_.AwaitRequest(first.size() + 2).has_value());
  std::thread closer([&] { r.Close(); });
  // Races with Close on purpose. Closed before the request opens, during its post or during its
  // wait, ask returns the same text, so the check holds for any timing.
  auto after = Ask(Context::Background(&clock_), "dm-1");
  closer.join();
  EXPECT_EQ(late1.get().second, kShuttingDown);
  EXPECT_EQ(late2.get().second, kShuttingDown);
  EXPECT_EQ(after.get(), (std::pair<bool, std::string>{false, std::string(kShuttingDown)}));

  std::vector<std::string> ids;
  for (const auto& req : desktop_.Requests()) ids.push_back(req.ID);
  // Each id shown on the desktop must be reported as done exactly once, in whatever order the
  // waits ended.
  EXPECT_THAT(desktop_.Done(), UnorderedElementsAreArray(ids));
}

// The permission-prompt tool: absent without owners, its arguments checked, refused in a
// write-up without asking anybody.
TEST_F(AskTest, ApproveTool) {
  Options o = Defaults();
  o.Owners = {};
  Responder& none = Start(o);
  auto server = std::make_shared<mcp::Server>(mcp::ServerConfig{});
  // With no owners the call returns before it registers anything, which also leaves the server
  // empty for the second half.
  none.addApproveTool(server, Conversation("dm-1", Kind::kChat));
  EXPECT_THAT(server->Tools(), IsEmpty());
  none.Close();

  // Replaces the first responder, so none must not be used from here on, and the conversation has
  // to be fetched from the new one.
  Responder& r = Start();
  auto conv = Conversation("dm-1", Kind::kChat);
  r.addApproveTool(server, conv);
  ASSERT_EQ(server->Tools().size(), 1u);
  EXPECT_EQ(server->Tools()[0].name, "approve");
  const Context ctx = Context::Background(&clock_);

  // Fails on the missing input, which the schema requires; the text must name the member, so the
  // caller can tell what to add.
  auto bad = testing::CallTool(*server, ctx, "approve", R"({"tool_name":"Bash"})");
  EXPECT_TRUE(bad.is_error);
  EXPECT_THAT(bad.JoinedText(), HasSubstr("validating \"arguments\": "));
  EXPECT_THAT(bad.JoinedText(), HasSubstr("input"));
  // The arguments are complete, but the schema allows no members beyond its three.
  auto extra =
      testing::CallTool(*server, ctx, "approve", R"({"tool_name":"Bash","input":{},"other":1})");
  EXPECT_TRUE(extra.is_error);
  EXPECT_THAT(extra.JoinedText(), HasSubstr("validating \"arguments\": "));

  // Puts the conversation into a write-up although the author is an owner: the standing decides
  // here, not the person.
  r.setAnswering(conv, kOwner.UserID, kOwner.Email, Standing::kWriteUp);
  auto refused = testing::CallTool(*server, ctx, "approve",
                                   R"({"tool_name":"Bash","input":{"command":"ls"},)"
                                   R"("tool_use_id":"t1"})");
  // The call itself succeeded; the denial is in the JSON it returns.
  EXPECT_FALSE(refused.is_error);
  EXPECT_EQ(json::parse(refused.JoinedText()),
            (json{{"behavior", "deny"}, {"message", std::string(kWriteUpRefused)}}));
  // The refusal comes before ask, so neither the chat nor the desktop may have seen a request.
  EXPECT_THAT(hub_.Posts(), IsEmpty());
  EXPECT_THAT(desktop_.Requests(), IsEmpty());
}

}  // namespace
}  // namespace vostrel::bridge::respond
