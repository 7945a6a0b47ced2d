#include "desktop/internal/shell/sample.h"

#include <gtest/gtest.h>

#include "base/timefmt.h"
#include "desktop/internal/uierr/uierr.h"

namespace vostrel::shell {
namespace {

// 2026-12-16T10:30:45Z: seeding truncates six hours earlier to 04:30:00.
const TimePoint kNow = FromUnixMillis(1'797'417'045'000);

std::string Sentence(const Error& e) {
  const auto* u = uierr::Find(e);
  return u ? u->Msg : "(not a sentence: " + e.Text() + ")";
}

std::vector<std::string> Ids(const std::vector<Message>& list) {
  std::vector<std::string> out;
  for (const auto& m : list) out.push_back(m.ID);
  return out;
}

class SampleTest : public ::testing::Test {
 protected:
  FakeClock clock_{kNow};
  std::unique_ptr<Source> src_ = Sample(&clock_);
  Context ctx_;
};

TEST_F(SampleTest, SeededModel) {
  auto snap = src_->Snapshot(ctx_);
  ASSERT_TRUE(snap);
  EXPECT_EQ(snap->Me.ID, "u-me");
  EXPECT_EQ(snap->Me.Initials, "YO");
  EXPECT_EQ(snap->ActiveChannelID, "c-eng");
  ASSERT_EQ(snap->Members.size(), 5u);
  std::vector<std::string> presence;
  for (const auto& u : snap->Members) presence.push_back(u.Presence);
  EXPECT_EQ(presence, (std::vector<std::string>{"active", "active", "away", "active", "offline"}));
  ASSERT_EQ(snap->Workspaces.size(), 2u);
  ASSERT_EQ(snap->Channels.size(), 6u);
  const std::string dm1 = "c-dm-" + snap->Members[1].Handle;
  const std::string dm2 = "c-dm-" + snap->Members[2].Handle;
  EXPECT_EQ(snap->Channels[4].ID, dm1);
  EXPECT_EQ(snap->Channels[4].Name, snap->Members[1].Name);
  EXPECT_EQ(snap->Channels[5].Unread, 2);
  EXPECT_TRUE(snap->Channels[3].Muted);

  // 23 messages: counts per channel, ids in order, times from the truncated base.
  const std::pair<std::string, size_t> counts[] = {{"c-general", 5}, {"c-eng", 8}, {"c-crypto", 3},
                                                   {"c-design", 2},  {dm1, 3},     {dm2, 2}};
  int next = 1;
  for (const auto& [channel, n] : counts) {
    SCOPED_TRACE(channel);
    auto page = src_->History(ctx_, channel, "", 0);
    ASSERT_TRUE(page);
    ASSERT_EQ(page->size(), n);
    for (const auto& m : *page) {
      EXPECT_EQ(m.ID, "m-" + std::to_string(next++));
      EXPECT_EQ(m.ClientID, m.ID);
      EXPECT_FALSE(m.Control.has_value());
    }
  }
  auto eng = src_->History(ctx_, "c-eng", "", 0);
  EXPECT_EQ(eng->front().SentAt, "2026-12-16T04:42:00Z");  // base + 12 minutes
  EXPECT_EQ(eng->back().SentAt, "2026-12-16T06:14:00Z");   // base + 104 minutes
  EXPECT_EQ(eng->front().AuthorID, snap->Members[2].ID);
}

TEST_F(SampleTest, HistoryPages) {
  const struct {
    std::string name, channel, before;
    int64_t limit;
    std::vector<std::string> want;
  } cases[] = {
      {"newest, default limit",
       "c-eng",
       "",
       0,
       {"m-6", "m-7", "m-8", "m-9", "m-10", "m-11", "m-12", "m-13"}},
      {"limit 3 gives the newest three, oldest first", "c-eng", "", 3, {"m-11", "m-12", "m-13"}},
      {"before a message's own time leaves it out",
       "c-eng",
       "2026-12-16T04:52:00Z",
       0,
       {"m-6", "m-7", "m-8"}},  // m-9 was sent at base + 22 minutes
      {"before with a limit", "c-eng", "2026-12-16T06:11:00Z", 2, {"m-10", "m-11"}},
      {"before between two messages", "c-eng", "2026-12-16T04:42:30Z", 0, {"m-6"}},
      {"before the first message", "c-eng", "2026-12-16T04:00:00Z", 0, {}},
      {"offset time zone", "c-eng", "2026-12-16T06:52:00+02:00", 0, {"m-6", "m-7", "m-8"}},
      {"negative limit means 50", "c-general", "", -4, {"m-1", "m-2", "m-3", "m-4", "m-5"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto page = src_->History(ctx_, c.channel, c.before, c.limit);
    ASSERT_TRUE(page) << page.error();
    EXPECT_EQ(Ids(*page), c.want);
  }
  auto unknown = src_->History(ctx_, "w-2", "", 0);  // a workspace, not a channel
  ASSERT_FALSE(unknown);
  EXPECT_EQ(Sentence(unknown.error()), "That channel is not available.");
  auto bad = src_->History(ctx_, "c-eng", "yesterday", 0);
  ASSERT_FALSE(bad);
  EXPECT_EQ(uierr::Find(bad.error()), nullptr);  // the parse error itself, not a sentence
  EXPECT_NE(bad.error().Text().find("yesterday"), std::string::npos);
}

TEST_F(SampleTest, SendTrimsShiftsMentionsAndNumbersLocally) {
  SendOptions opts;
  opts.Mentions = {{2, 5, "u-mira"}, {4, 4, "u-past"}, {0, 1, "u-blank"}};
  opts.Format = "markdown";
  opts.ThreadParentID = "m-6";
  opts.QuoteMessageID = "m-7";
  auto first = src_->Send(ctx_, "c-eng", "  hello\n", {}, opts);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->ID, "local-1");
  EXPECT_EQ(first->ClientID, "local-1");
  EXPECT_EQ(first->Body, "hello");
  EXPECT_EQ(first->AuthorID, "u-me");
  EXPECT_EQ(first->SentAt, "2026-12-16T10:30:45Z");
  EXPECT_EQ(first->Mentions, (std::vector<Mention>{{0, 5, "u-mira"}}));
  EXPECT_EQ(first->Format, "markdown");
  EXPECT_EQ(first->ThreadParentID, "m-6");
  ASSERT_TRUE(first->Quote.has_value());
  EXPECT_EQ(first->Quote->MessageID, "m-7");
  EXPECT_EQ(first->Quote->SentAt, "2026-12-16T04:43:00Z");

  // The shift counts UTF-16 units of what was trimmed, including an emoji-free wide blank.
  SendOptions wide;
  wide.Mentions = {{2, 2, "u-jonas"}};
  auto second = src_->Send(ctx_, "c-eng", "\xE3\x80\x80 hi", {}, wide);  // ideographic space
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(second->ID, "local-2");
  EXPECT_EQ(second->Mentions, (std::vector<Mention>{{0, 2, "u-jonas"}}));

  ASSERT_TRUE(src_->LogCall(ctx_, "c-eng", {"video", "answered", 61000}));
  auto page = src_->History(ctx_, "c-eng", "", 3);
  ASSERT_TRUE(page);
  EXPECT_EQ(Ids(*page), (std::vector<std::string>{"local-1", "local-2", "local-3"}));
  const Message& call = page->back();
  EXPECT_EQ(call.Body, "");
  ASSERT_TRUE(call.Control.has_value());
  EXPECT_EQ(call.Control->Kind, "call");
  EXPECT_EQ(call.Control->CallMedia, "video");
  EXPECT_EQ(call.Control->CallOutcome, "answered");
  EXPECT_EQ(call.Control->CallDurationMs, 61000);
}

TEST_F(SampleTest, SendStoresFilesAndRefuses) {
  OutgoingFile pic{.Name = "a.png",
                   .Mime = "Image/PNG",
                   .Data = {1, 2, 3},
                   .Width = 4,
                   .Height = 5,
                   .Preview = {'a', 'b', 'c'},
                   .PreviewMime = ""};
  OutgoingFile doc{.Name = "n.txt", .Mime = "text/plain", .Data = {'x'}};
  auto sent = src_->Send(ctx_, "c-general", "   ", {pic, doc}, {});
  ASSERT_TRUE(sent) << sent.error();
  ASSERT_EQ(sent->Attachments.size(), 2u);
  EXPECT_EQ(sent->Attachments[0], (Attachment{"local-1-0", "image", "a.png", "Image/PNG", 3,
                                              "data:application/octet-stream;base64,YWJj", 4, 5}));
  EXPECT_EQ(sent->Attachments[1].ID, "local-1-1");
  EXPECT_EQ(sent->Attachments[1].Kind, "file");
  EXPECT_EQ(sent->Attachments[1].Preview, "");
  auto file = src_->Attachment(ctx_, "ignored", "local-1-0");
  ASSERT_TRUE(file);
  EXPECT_EQ(*file, (File{"a.png", "Image/PNG", {1, 2, 3}}));

  const struct {
    std::string name, channel, text;
    std::string want;
  } refusals[] = {
      {"blank text, no files", "c-eng", " \n\t", "There is nothing to send."},
      {"nothing beats an unknown channel", "c-nope", "", "There is nothing to send."},
      {"unknown channel", "c-nope", "hi", "That channel is not available."},
  };
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.name);
    auto r = src_->Send(ctx_, c.channel, c.text, {}, {});
    ASSERT_FALSE(r);
    EXPECT_EQ(Sentence(r.error()), c.want);
  }
  // A call record needs a channel too (it would otherwise be kept where nothing shows it).
  auto call = src_->LogCall(ctx_, "c-nope", {"audio", "missed", 0});
  ASSERT_FALSE(call);
  EXPECT_EQ(Sentence(call.error()), "That channel is not available.");
  auto missing = src_->Attachment(ctx_, "local-1", "local-9-0");
  ASSERT_FALSE(missing);
  EXPECT_EQ(Sentence(missing.error()), "That attachment is not available.");
  // A refused send takes no id.
  auto next = src_->Send(ctx_, "c-eng", "x", {}, {});
  ASSERT_TRUE(next);
  EXPECT_EQ(next->ID, "local-2");
}

TEST_F(SampleTest, Reactions) {
  auto reactions = [&](const std::string& id) {
    auto page = src_->History(ctx_, "c-eng", "", 0);
    for (const auto& m : *page) {
      if (m.ClientID == id) return m.Reactions;
    }
    return std::vector<Reaction>{};
  };
  ASSERT_TRUE(src_->React(ctx_, "c-eng", "m-8", "+1", true));
  ASSERT_TRUE(src_->React(ctx_, "c-eng", "m-8", "eyes", true));
  ASSERT_TRUE(src_->React(ctx_, "c-eng", "m-8", "+1", true));  // again: still once
  EXPECT_EQ(reactions("m-8"), (std::vector<Reaction>{{"+1", {"u-me"}}, {"eyes", {"u-me"}}}));
  ASSERT_TRUE(src_->React(ctx_, "c-eng", "m-8", "+1", false));
  EXPECT_EQ(reactions("m-8"), (std::vector<Reaction>{{"eyes", {"u-me"}}}));
  ASSERT_TRUE(src_->React(ctx_, "c-eng", "m-8", "party", false));  // nothing to take back
  EXPECT_EQ(reactions("m-8"), (std::vector<Reaction>{{"eyes", {"u-me"}}}));
  ASSERT_TRUE(src_->React(ctx_, "c-eng", "m-404", "+1", true));  // no such message: no change

  const struct {
    std::string channel, client, emoji, want;
  } refusals[] = {
      {"c-eng", "", "+1", "That message cannot be reacted to."},
      {"c-eng", "m-8", "", "That message cannot be reacted to."},
      {"c-nope", "m-8", "+1", "That channel is not available."},
  };
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.want);
    auto r = src_->React(ctx_, c.channel, c.client, c.emoji, true);
    ASSERT_FALSE(r);
    EXPECT_EQ(Sentence(r.error()), c.want);
  }
}

TEST_F(SampleTest, DeletionOfOwnAndOthersMessages) {
  ASSERT_TRUE(src_->React(ctx_, "c-eng", "m-9", "+1", true));
  const struct {
    std::string name, channel, client, want;
  } cases[] = {
      {"a colleague's message", "c-eng", "m-8",
       "Only the person who wrote a message can delete it."},
      {"unknown channel", "c-nope", "m-9", "That channel is not available."},
      {"own message", "c-eng", "m-9", ""},
      {"no such message", "c-eng", "m-404", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = src_->DeleteMessage(ctx_, c.channel, c.client);
    if (c.want.empty()) {
      EXPECT_TRUE(r) << r.error();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(Sentence(r.error()), c.want);
    }
  }
  auto page = src_->History(ctx_, "c-eng", "", 0);
  ASSERT_EQ(page->size(), 8u);  // the deleted message stays in the list
  const Message& own = (*page)[3];
  EXPECT_EQ(own.ID, "m-9");
  EXPECT_TRUE(own.Deleted);
  EXPECT_EQ(own.Body, "");
  EXPECT_TRUE(own.Reactions.empty());
  const Message& other = (*page)[2];
  EXPECT_FALSE(other.Deleted);
  EXPECT_NE(other.Body, "");
}

TEST_F(SampleTest, Forwarding) {
  auto fwd = src_->ForwardMessage(ctx_, "c-eng", "m-8", "c-general");
  ASSERT_TRUE(fwd) << fwd.error();
  auto orig = src_->History(ctx_, "c-eng", "", 0);
  const Message& m8 = (*orig)[2];
  EXPECT_EQ(fwd->ID, "local-1");
  EXPECT_EQ(fwd->ChannelID, "c-general");
  EXPECT_EQ(fwd->Body, m8.Body);
  EXPECT_EQ(fwd->AuthorID, "u-me");
  ASSERT_TRUE(fwd->Forward.has_value());
  EXPECT_EQ(*fwd->Forward, (Forward{m8.AuthorID, m8.SentAt}));
  auto general = src_->History(ctx_, "c-general", "", 1);
  ASSERT_EQ(general->size(), 1u);
  EXPECT_EQ(general->front(), *fwd);  // the note is kept with the stored copy

  ASSERT_TRUE(src_->LogCall(ctx_, "c-eng", {"audio", "missed", 0}));
  ASSERT_TRUE(src_->DeleteMessage(ctx_, "c-eng", "m-12"));
  const struct {
    std::string name, from, client, to, want;
  } refusals[] = {
      {"a call record has no body", "c-eng", "local-2", "c-general", "There is nothing to send."},
      {"a deleted message has no body", "c-eng", "m-12", "c-general", "There is nothing to send."},
      {"unknown message", "c-eng", "m-404", "c-general", "That message is no longer available."},
      {"unknown source channel", "c-nope", "m-8", "c-general",
       "That message is no longer available."},
      {"unknown target channel", "c-eng", "m-8", "c-nope", "That channel is not available."},
  };
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.name);
    auto r = src_->ForwardMessage(ctx_, c.from, c.client, c.to);
    ASSERT_FALSE(r);
    EXPECT_EQ(Sentence(r.error()), c.want);
  }
}

TEST_F(SampleTest, ScreenControlIsRefusedAndMutingSticks) {
  for (const char* action : {"watch", "take_control", "hand_back", ""}) {
    SCOPED_TRACE(action);
    auto r = src_->Screen(ctx_, "c-eng", action);
    ASSERT_FALSE(r);
    EXPECT_EQ(Sentence(r.error()), "There is no computer to watch in the preview.");
  }
  auto muted = src_->SetMuted(ctx_, "c-eng", true);
  ASSERT_TRUE(muted);
  EXPECT_TRUE(muted->Muted);
  EXPECT_TRUE(src_->Snapshot(ctx_)->Channels[1].Muted);
  auto bad = src_->SetMuted(ctx_, "c-nope", true);
  ASSERT_FALSE(bad);
  EXPECT_EQ(Sentence(bad.error()), "That channel is not available.");
}

TEST_F(SampleTest, ListenersAreNeverCalledAndCancelTwiceIsHarmless) {
  int calls = 0;
  auto cancel = src_->Subscribe([&](const Message&) { ++calls; });
  auto cancel_p = src_->SubscribePresence([&](const PresenceUpdate&) { ++calls; });
  auto cancel_h = src_->SubscribeHuddles([&](const HuddleUpdate&) { ++calls; });
  ASSERT_TRUE(src_->Send(ctx_, "c-eng", "hi", {}, {}));
  EXPECT_EQ(calls, 0);
  cancel();
  cancel();
  cancel_p();
  cancel_h();
}

}  // namespace
}  // namespace vostrel::shell
