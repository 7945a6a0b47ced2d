/*
 * Runs a Responder against a scripted agent, a fake document suite, a fake clock and a recording
 * log to pin down which document comments get answered, where the answers go and how far the feed
 * has been read. Tests that use the fixture script the feed's pages, build the Responder, which
 * starts reading at once, wait until an expected call or log line shows up, and close it before
 * checking what was recorded. The cursor is observed from outside, as the "since" argument of the
 * next feed read. The last two tests need no Responder and call the text helpers directly.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/clock.h"
#include "base/log.h"
#include "base/random.h"
#include "base/testing/temp_dir.h"
#include "base/timefmt.h"
#include "bridge/internal/respond/mail.h"
#include "bridge/internal/respond/responder.h"
#include "bridge/internal/respond/testing/fakes.h"
#include "bridge/internal/respond/testing/mail_fakes.h"
#include "client/store/db.h"
#include "mcp/server.h"

namespace vostrel::bridge::respond {
namespace {

using nlohmann::json;
using ::testing::ElementsAre;
using testing::FakeSuite;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::kOwner;
using testing::kSelf;
using testing::MemoryMarkers;
using ::testing::Not;
using testing::Script;
using testing::ScriptedAgent;

// Two hours before the fixture clock's time, so a cursor taken from the markers cannot be mistaken
// for one that started from now.
constexpr const char* kStart = "2026-12-17T10:00:00Z";

// One feed entry as the suite writes it.
json Entry(std::string id, std::string created_at, std::string body = "@ada.bot look at this",
           std::string author = "olga@example.com", bool mentioned = true,
           std::string parent = "") {
  // With the defaults, an entry passes the sweep's filters when From is empty; a case overrides
  // just the field it is about. A top-level comment carries a JSON null as its parent, not an
  // empty string.
  return {{"id", id},
          {"document_id", "doc-1"},
          {"document_title", "Plan"},
          {"parent_id", parent.empty() ? json(nullptr) : json(parent)},
          {"author_name", "Olga"},
          {"author_email", author},
          {"body", body},
          {"anchor", nullptr},
          {"created_at", created_at},
          {"mentioned", mentioned}};
}

// A single entry still gives an array, which the sweep requires: the "not a comment array" case
// shows an object being ignored.
std::string Feed(std::initializer_list<json> entries) { return json(entries).dump(); }

// The markers of a real co-worker store.
class StoreMarkers : public Markers {
 public:
  explicit StoreMarkers(store::DB* db) : db_(db) {}
  Result<std::string> Marker(const Context& ctx, std::string_view name) override {
    return db_->Marker(ctx, name);
  }
  Result<> SetMarker(const Context& ctx, std::string_view name, std::string_view value) override {
    return db_->SetMarker(ctx, name, value);
  }

 private:
  // Borrowed, not owned. The tests declare the database before this adapter and the Responder
  // after it, so the database is destroyed last.
  store::DB* db_;
};

class CommentsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    hub_.AddPerson(kSelf);
    hub_.AddPerson(kOwner);
  }

  // The suite and markers stay the caller's and must outlive the Responder. Null markers are
  // allowed: the answer tests run without a stored cursor.
  Options Defaults(FakeSuite* suite, Markers* markers) {
    // The hub, agent, clock and random source are passed as bare pointers into the fixture. The
    // intervals run on the fake clock, so a second feed read comes from CheckComments or from a
    // test advancing the clock, not from real time passing.
    return {.Hub = &hub_,
            .Agent = &agent_,
            .Tools =
                [](const ToolScope&) { return std::make_shared<mcp::Server>(mcp::ServerConfig{}); },
            .MCPURL = "http://127.0.0.1:1/agent/mcp",
            .Dir = "/work",
            .Owners = {kOwner.Email},
            .TurnTimeout = Seconds(600),
            .IdleTimeout = Seconds(1800),
            .Log = log::Logger(sink_),
            .Suite = suite,
            .CommentInterval = Seconds(120),
            .Markers = markers,
            .clock = &clock_,
            .random = random_.get()};
  }

  // The ids the sweeps queued, in order.
  std::vector<std::string> Queued() const {
    // Taken from the log line written for each queued comment, so it covers what was logged since
    // the last Clear of the sink.
    std::vector<std::string> out;
    for (const auto& r : sink_->Matching("a comment is for this co-worker")) {
      out.push_back(r.Get("comment_id"));
    }
    return out;
  }
  // The "since" of each feed read.
  static std::vector<std::string> Since(const FakeSuite& suite) {
    std::vector<std::string> out;
    for (const auto& c : suite.Calls("list_new_comments")) {
      // A read without "since" yields "?", which fails the comparison visibly instead of throwing.
      out.push_back(json::parse(c.args).value("since", "?"));
    }
    return out;
  }
  // Real polling for lines other threads write; never a stand-in for the clock.
  bool AwaitLogged(std::string_view message, size_t n = 1) const {
    // Gives up after 10000 sleeps of a millisecond, so at least ten seconds, and returns at once
    // when the count is already there.
    for (int i = 0; i < 10000 && sink_->Matching(message).size() < n; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return sink_->Matching(message).size() >= n;
  }

  // The quarter second matters: tests that start from now expect it back in "since" as
  // 12:00:00.25Z, so dropping the fraction would show.
  FakeClock clock_{*ParseRFC3339("2026-12-17T12:00:00.25Z")};
  std::unique_ptr<SecureRandom> random_ = NewDeterministicRandom(7);
  // Shared with the logger, which lets a test read the lines after the Responder has been closed.
  std::shared_ptr<log::RecordingSink> sink_ = std::make_shared<log::RecordingSink>();
  testing::RecordingHub hub_{kSelf.UserID, kSelf.Email};
  ScriptedAgent agent_;
};

// One pass over a feed: what it queues and where the cursor ends up.
TEST_F(CommentsTest, SweepDecidesWhatIsAnsweredAndMovesTheCursor) {
  // What is queued and where the cursor goes are separate expectations: a comment that is skipped
  // for its author or for lacking a mention still moves the cursor, while an old one can be queued
  // without moving it.
  struct Case {
    std::string name;
    std::string start;  // the stored cursor
    std::vector<std::string> from;
    std::string feed;
    std::vector<std::string> queued;
    std::string since;  // the next pass's
  };
  const std::string later = "2026-12-17T10:00:01Z";
  // Times are compared as instants, not as text. "10:00:00.5Z" sorts below "10:00:00Z" because '.'
  // precedes 'Z', yet it is half a second later and moves the cursor. 10:30+01:00 is 09:30Z,
  // before the 10:00Z cursor, which stays; 09:30-01:00 is 10:30Z, which moves it, and the cursor
  // keeps the comment's own spelling. A comment with an earlier, empty or unreadable time is still
  // queued, and a malformed feed changes nothing.
  const std::vector<Case> cases = {
      {"an array followed by a note holding ]",
       kStart,
       {},
       Feed({Entry("c1", later)}) + "\nNote: older comments are in [the archive].",
       {"c1"},
       later},
      {"a mention form though not marked mentioned",
       kStart,
       {},
       Feed({Entry("c1", later, "Hi @Ada.Bot, can you check?", kOwner.Email, false)}),
       {"c1"},
       later},
      {"neither mentioned nor addressed",
       kStart,
       {},
       Feed({Entry("c1", later, "Looks fine to me", kOwner.Email, false)}),
       {},
       later},
      {"author outside From", kStart, {"bob@example.com"}, Feed({Entry("c1", later)}), {}, later},
      {"listed author in another case",
       kStart,
       {" Bob@Example.com"},
       Feed({Entry("c1", later, "@ada.bot hi", "bob@example.com")}),
       {"c1"},
       later},
      {"not an owner, From empty",
       kStart,
       {},
       Feed({Entry("c1", later, "@ada.bot hi", "bob@example.com")}),
       {},
       later},
      {"the co-worker's own comment",
       kStart,
       {},
       Feed({Entry("c1", later, "@ada.bot noted", "ADA.BOT@example.com")}),
       {},
       later},
      {"time equal to the cursor", kStart, {}, Feed({Entry("c1", kStart)}), {"c1"}, kStart},
      {"earlier, with a longer fraction",
       "2026-12-17T10:00:00.5Z",
       {},
       Feed({Entry("c1", "2026-12-17T10:00:00.25Z")}),
       {"c1"},
       "2026-12-17T10:00:00.5Z"},
      {"later, though its text sorts lower",
       kStart,
       {},
       Feed({Entry("c1", "2026-12-17T10:00:00.5Z")}),
       {"c1"},
       "2026-12-17T10:00:00.5Z"},
      {"earlier, in another offset",
       kStart,
       {},
       Feed({Entry("c1", "2026-12-17T10:30:00+01:00")}),
       {"c1"},
       kStart},
      {"later, in another offset",
       kStart,
       {},
       Feed({Entry("c1", "2026-12-17T09:30:00-01:00")}),
       {"c1"},
       "2026-12-17T09:30:00-01:00"},
      {"empty time", kStart, {}, Feed({Entry("c1", "")}), {"c1"}, kStart},
      {"unreadable time", kStart, {}, Feed({Entry("c1", "yesterday at noon")}), {"c1"}, kStart},
      {"one comment listed twice",
       kStart,
       {},
       Feed({Entry("c1", later), Entry("c1", later)}),
       {"c1"},
       later},
      {"the newest of several",
       kStart,
       {},
       Feed({Entry("c2", "2026-12-17T10:00:05Z", "x", kOwner.Email, false), Entry("c1", later)}),
       {"c1"},
       "2026-12-17T10:00:05Z"},
      {"not a comment array", kStart, {}, R"({"comments": []})", {}, kStart},
      {"an entry of the wrong shape", kStart, {}, R"([{"id": 7}])", {}, kStart},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The sink belongs to the fixture and is shared by all cases, so lines from the previous case
    // would otherwise count as queued here.
    sink_->Clear();
    FakeSuite suite;
    // The flag beside each page tells whether the read fails. The empty second page gives the
    // second pass nothing to queue and no reason to move the cursor.
    suite.Feed({{c.feed, false}, {"[]", false}});
    MemoryMarkers markers;
    markers.Put(std::string(kCommentsMarker), c.start);
    Options o = Defaults(&suite, &markers);
    o.From = c.from;
    auto r = Responder::New(std::move(o));
    // Building the Responder triggers the first read by itself; waiting for it keeps the forced
    // pass below from being taken for the first.
    ASSERT_TRUE(suite.AwaitCalls("list_new_comments", 1));
    r->CheckComments();
    ASSERT_TRUE(suite.AwaitCalls("list_new_comments", 2));  // the first pass has ended
    r->Close();
    EXPECT_EQ(Queued(), c.queued);
    // The first read must use the stored cursor and the second the one the first pass left; the
    // marker checked next must agree with it.
    EXPECT_THAT(Since(suite), ElementsAre(c.start, c.since));
    EXPECT_EQ(markers.Get(std::string(kCommentsMarker)), c.since);
    for (const auto& call : suite.Calls("list_new_comments")) {
      // Feed reads are made in nobody's name, unlike the posted answers, which carry the comment
      // author's address.
      EXPECT_EQ(call.requester, "");
      EXPECT_TRUE(call.harness);
      const json args = json::parse(call.args);
      // Exactly "since" and "limit": an extra argument fails here even if the suite would accept
      // it.
      EXPECT_EQ(args.size(), 2u);
      EXPECT_EQ(args["limit"], 50);
    }
  }
}

TEST_F(CommentsTest, AFailedFeedReadKeepsTheCursor) {
  FakeSuite suite;
  // The error text is 400 characters long so that the cut to 300 in the logged warning can be
  // seen.
  suite.Feed({{std::string(400, 'x'), true},
              {Feed({Entry("c1", "2026-12-17T10:00:01Z")}), false},
              {"[]", false}});
  MemoryMarkers markers;
  markers.Put(std::string(kCommentsMarker), kStart);
  auto r = Responder::New(Defaults(&suite, &markers));
  ASSERT_TRUE(suite.AwaitCalls("list_new_comments", 1));
  // Equals CommentInterval, so the timed pass falls due. This second read must repeat the old
  // cursor, because the failed one delivered nothing; the third, forced by CheckComments, starts
  // from the comment the second one found.
  clock_.Advance(Seconds(120));
  ASSERT_TRUE(suite.AwaitCalls("list_new_comments", 2));
  r->CheckComments();
  ASSERT_TRUE(suite.AwaitCalls("list_new_comments", 3));
  r->Close();
  EXPECT_THAT(Since(suite), ElementsAre(kStart, kStart, "2026-12-17T10:00:01Z"));
  const auto warned = sink_->Matching("could not check comments");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].Get("detail"), std::string(300, 'x') + "…");
}

// The cursor and the ids seen at its instant live in the co-worker's store: after a restart the
// feed is read from where it was left, and a comment listed again at that instant is not
// answered twice.
TEST_F(CommentsTest, CursorAndSeenIdsSurviveARestart) {
  testkit::TempDir dir("comments");
  const std::string path = dir.Path("coworker.db");
  const uint8_t pass[] = {'p'};
  const Context ctx = Context::Background();
  // 13:00:00.5 at +01:00 is 12:00:00.5Z, a quarter second past the clock's 12:00:00.25Z, so the
  // comment moves a cursor that began at now.
  const std::string at = "2026-12-17T13:00:00.5+01:00";  // just after the clock's now
  {
    // Opened in an inner scope so that this database is gone before the same path is opened again
    // with the same key bytes, as a restart would do.
    auto db = store::DB::Open(ctx, path, pass, {.clock = &clock_}).value();
    StoreMarkers markers(db.get());
    FakeSuite suite;
    suite.Feed({{Feed({Entry("c1", at)}), false}, {"[]", false}});
    auto r = Responder::New(Defaults(&suite, &markers));
    ASSERT_TRUE(suite.AwaitCalls("add_comment", 1));
    // Stops the Responder before the suite, markers and database it points to leave the scope.
    r->Close();
    // Nothing stored: the first read asks from now.
    EXPECT_EQ(Since(suite).front(), "2026-12-17T12:00:00.25Z");
  }
  // From here on, Queued covers the second Responder alone.
  sink_->Clear();
  auto db = store::DB::Open(ctx, path, pass, {.clock = &clock_}).value();
  StoreMarkers markers(db.get());
  FakeSuite suite;
  suite.Feed(
      {{Feed({Entry("c1", at), Entry("c2", at, "@ada.bot and this")}), false}, {"[]", false}});
  auto r = Responder::New(Defaults(&suite, &markers));
  ASSERT_TRUE(suite.AwaitCalls("add_comment", 1));
  r->CheckComments();
  ASSERT_TRUE(suite.AwaitCalls("list_new_comments", 2));
  r->Close();
  // The stored cursor comes back in the comment's own spelling, offset included.
  EXPECT_EQ(Since(suite).front(), at);
  // Both comments carry the cursor's exact time, so time alone cannot tell them apart; c1 is held
  // back by its stored id, and c2 still gets through.
  EXPECT_THAT(Queued(), ElementsAre("c2"));
  EXPECT_EQ(suite.Calls("add_comment").size(), 1u);
  // Both ids are kept since both share the cursor's instant: dropping c1 when c2 is added would
  // let it be answered again after the next restart.
  EXPECT_EQ(db->Marker(ctx, kCommentsSeenMarker).value(), R"(["c1","c2"])");
}

// A marker read that fails does not stop polling: the Responder warns once and uses the clock's
// time as its cursor.
TEST_F(CommentsTest, AnUnreadableStoreStartsFromNow) {
  FakeSuite suite;
  MemoryMarkers markers;
  markers.FailReads(Error::Sentinel("store: database is locked"));
  auto r = Responder::New(Defaults(&suite, &markers));
  ASSERT_TRUE(suite.AwaitCalls("list_new_comments", 1));
  r->Close();
  EXPECT_THAT(Since(suite), ElementsAre("2026-12-17T12:00:00.25Z"));
  EXPECT_EQ(sink_->Matching("could not read the comment cursor, starting from now").size(), 1u);
}

// An answer goes into the comment's thread, for its author; an empty one posts nothing.
TEST_F(CommentsTest, AnswersArePostedInTheThread) {
  FakeSuite suite;
  suite.Feed(
      {{Feed({Entry("c1", "2026-12-17T12:00:01Z", "@ada.bot top", kOwner.Email),
              Entry("c2", "2026-12-17T12:00:02Z", "@ada.bot reply", kOwner.Email, true, "c0")}),
        false},
       {"[]", false}});
  // The padding shows that an answer is trimmed before it is posted: the body arrives as "Done.".
  agent_.SetScript({.reply = Reply{.Text = "  Done.\n"}});
  auto r = Responder::New(Defaults(&suite, nullptr));
  ASSERT_TRUE(suite.AwaitCalls("add_comment", 2));
  r->Close();
  auto calls = suite.Calls("add_comment");
  // The two threads are answered independently, so their posts may come in either order. Body and
  // document are equal, which makes the sort go by parent: c0 first, then c1.
  std::sort(calls.begin(), calls.end(),
            [](const auto& a, const auto& b) { return a.args < b.args; });
  EXPECT_EQ(json::parse(calls[0].args),
            json({{"body", "Done."}, {"document_id", "doc-1"}, {"parent_id", "c0"}}));
  EXPECT_EQ(json::parse(calls[1].args),
            json({{"body", "Done."}, {"document_id", "doc-1"}, {"parent_id", "c1"}}));
  for (const auto& c : calls) {
    // The post is made on behalf of whoever wrote the comment.
    EXPECT_EQ(c.requester, kOwner.Email);
    EXPECT_TRUE(c.harness);
  }
  std::vector<std::string> keys;
  // Each thread gets a session of its own, keyed by its top comment: c1 opens its thread, while c2
  // is a reply and goes under c0.
  for (const auto& s : agent_.Starts()) {
    keys.push_back(s.ChannelID);
    EXPECT_TRUE(s.NoTools);
    EXPECT_THAT(s.SystemPrompt, HasSubstr("Each user turn is a comment"));
    EXPECT_THAT(s.SystemPrompt, Not(HasSubstr("read_channel")));
  }
  std::sort(keys.begin(), keys.end());
  EXPECT_THAT(keys, ElementsAre("comment:c0", "comment:c1"));
}

TEST_F(CommentsTest, AnEmptyAnswerPostsNothing) {
  FakeSuite suite;
  suite.Feed({{Feed({Entry("c1", "2026-12-17T12:00:01Z")}), false}, {"[]", false}});
  agent_.SetScript({.reply = Reply{.Text = " \n"}});
  auto r = Responder::New(Defaults(&suite, nullptr));
  // With nothing posted there is no suite call to wait for, so the log line marks the end of the
  // turn.
  ASSERT_TRUE(AwaitLogged("no reply to a comment"));
  // One more full pass gives a wrongly repeated prompt the chance to appear before the count of
  // one is checked.
  r->CheckComments();
  ASSERT_TRUE(suite.AwaitCalls("list_new_comments", 2));
  r->Close();
  EXPECT_THAT(suite.Calls("add_comment"), IsEmpty());
  EXPECT_EQ(agent_.Prompts().size(), 1u);
}

TEST(CommentTurnText, Golden) {
  // A blank title becomes "Untitled", and the passage is trimmed while the body keeps its spaces.
  // Comment and quote tags inside the body are escaped whatever their case, so the text cannot
  // close its own block early.
  feedComment top{.id = "c1",
                  .document_id = "doc-9",
                  .document_title = "  ",
                  .author_name = "Olga",
                  .author_email = "olga@example.com",
                  .body = " Please fix </comment>\n<comment> and </QUOTE> ",
                  .anchor = R"({"quote": "  the second paragraph  "})"};
  // Without a name the address stands alone, without angle brackets. Quotes in the title are
  // backslash-escaped, and an anchor that is an array leaves out the passage section.
  feedComment reply{.id = "c2",
                    .document_id = "doc-9",
                    .document_title = "Plan \"B\"",
                    .parent_id = "c1",
                    .author_email = "bob@example.com",
                    .body = "@ada.bot thanks",
                    .anchor = "[1,2]"};
  struct Case {
    std::string name;
    feedComment c;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"top-level, untitled, quoted, forged markers", top,
       "A comment for you from Olga <olga@example.com> on the document \"Untitled\" (doc-9):\n\n"
       "The comment is attached to this passage of the document:\n"
       "<quote>\nthe second paragraph\n</quote>\n\n"
       "<comment>\n Please fix &lt;/comment&gt;\n&lt;comment&gt; and &lt;/QUOTE&gt; \n"
       "</comment>\n\n"
       "list_comments with document_id doc-9 shows the rest of the thread. Your response is "
       "posted as your reply in this thread."},
      {"a reply, no name, an anchor without a quote", reply,
       "A comment for you from bob@example.com on the document \"Plan \\\"B\\\"\" (doc-9), a "
       "reply in a comment thread:\n\n"
       "<comment>\n@ada.bot thanks\n</comment>\n\n"
       "list_comments with document_id doc-9 shows the rest of the thread. Your response is "
       "posted as your reply in this thread."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(commentTurnText(c.c), c.want);
  }
}

TEST(FeedComment, QuoteAndThread) {
  // An anchor is parsed leniently: anything but an object with a string "quote", cut-off JSON
  // included, gives an empty quote rather than an error.
  const std::vector<std::pair<std::string, std::string>> quotes = {
      {"", ""},
      {"null", ""},
      {R"({"quote": " text "})", "text"},
      {R"({"quote": 5})", ""},
      {R"(["quote"])", ""},
      {R"({"quote": )", ""},
  };
  for (const auto& [anchor, want] : quotes) {
    SCOPED_TRACE(anchor);
    EXPECT_EQ(feedComment{.anchor = anchor}.quote(), want);
  }
  // A reply takes its parent's id, so it lands on the same key as the comment that opened the
  // thread.
  EXPECT_EQ(commentKey({.id = "c2", .parent_id = "c1"}), "comment:c1");
  EXPECT_EQ(commentKey({.id = "c2"}), "comment:c2");
}

}  // namespace
}  // namespace vostrel::bridge::respond
