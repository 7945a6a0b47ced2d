// Sending between accounts signed in on the test chat server: the message as sent (trimming,
// mention shift, quotes, thread roots, formats), what the other account receives, reactions and
// deletions folded in both histories, client ids looked up within their channel and author,
// partial deliveries, controls that could not be sent, call records and screen requests.
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/testing/temp_dir.h"
#include "client/messaging/messaging.h"
#include "client/payload/payload.h"
#include "desktop/internal/app/app.h"
#include "desktop/internal/app/two_accounts_fixture.h"
#include "desktop/internal/uierr/uierr.h"
#include "tests/chatserver/server.h"
#include "tests/chatserver/ws_server.h"

namespace vostrel::app {
namespace {

using Code = parleyd::ServerError::Code;
using testing::Account;
using testing::Sentence;

class Sending : public testing::TwoAccounts {};

// Each case is checked twice, on the message that Send returns and on the one Bob receives, so a
// difference between the local row and the wire would show.
TEST_F(Sending, TheSentMessageAsBothSidesSeeIt) {
  // "é" takes two bytes in UTF-8, so a limit counted in bytes would give a shorter excerpt than
  // the one expected below.
  std::string long_text;
  for (int i = 0; i < 300; ++i) long_text += "é";
  shell::Message long_msg = MustSend(*alice_, channel_, long_text);
  shell::Message root = MustSend(*alice_, channel_, "root");
  shell::Message reply = MustSend(*alice_, channel_, "reply", {.ThreadParentID = root.ClientID});
  // The case that replies to this reply is only meaningful if the reply already carries the root.
  ASSERT_EQ(reply.ThreadParentID, root.ClientID);

  std::string want_excerpt;
  for (int i = 0; i < 240; ++i) want_excerpt += "é";
  want_excerpt += "…";
  const std::string bob = bob_->user;

  // Fields left out at the end of a case are empty, which means no mentions, plain format, no
  // quote and no thread.
  struct Case {
    std::string name{};
    std::string text{};
    shell::SendOptions options{};
    std::string want_body{};
    std::vector<shell::Mention> want_mentions{};
    std::string want_format{};
    std::string want_quote_text{};  // "" = no quote
    std::string want_thread{};
  };
  // In the first case two leading spaces are cut and 7 units remain. {5, 4} moves to {3, 4}; {0,
  // 3} begins in the cut part, {5, 9} would end at 12, {5, 0} is empty and the last has no user.
  // In the second, the emoji takes units 1 and 2, so "@" stands at 4 and moves to 3 once the
  // single space is gone.
  const std::vector<Case> cases = {
      {"leading spaces shift mentions; outside, empty and unnamed ones drop",
       "  hi @bob  \n",
       {.Mentions = {{5, 4, bob}, {0, 3, bob}, {5, 9, bob}, {5, 0, bob}, {5, 4, ""}}},
       "hi @bob",
       {{3, 4, bob}}},
      {"an astral character counts two units",
       " \U0001F600 @bob",
       {.Mentions = {{4, 4, bob}}},
       "\U0001F600 @bob",
       {{3, 4, bob}}},
      {"markdown", "*bold*", {.Format = "markdown"}, "*bold*", {}, "markdown"},
      {"a capital M is plain", "*bold*", {.Format = "Markdown"}, "*bold*", {}, ""},
      {"a quote of 300 code points is cut to 240",
       "quoting",
       {.QuoteMessageID = long_msg.ClientID},
       "quoting",
       {},
       "",
       want_excerpt},
      {"an unknown quote sends without one",
       "no quote",
       {.QuoteMessageID = "no-such-id"},
       "no quote"},
      {"a reply to a reply joins the first thread",
       "deeper",
       {.ThreadParentID = reply.ClientID},
       "deeper",
       {},
       "",
       "",
       root.ClientID},
      {"an unknown parent is kept",
       "orphan",
       {.ThreadParentID = "parent-x"},
       "orphan",
       {},
       "",
       "",
       "parent-x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    shell::Message sent = MustSend(*alice_, channel_, c.text, c.options);
    // The wait below looks for this id, so an empty one would make it meaningless.
    ASSERT_FALSE(sent.ClientID.empty());
    EXPECT_FALSE(sent.PartialDelivery);
    auto got = bob_->heard.WaitClientID(sent.ClientID);
    ASSERT_TRUE(got);
    // The same expectations apply to both copies; `got` may be dereferenced because of the
    // assertion above.
    for (const shell::Message* m : {&sent, &*got}) {
      EXPECT_EQ(m->ChannelID, channel_);
      EXPECT_EQ(m->AuthorID, alice_->user);
      EXPECT_EQ(m->Body, c.want_body);
      EXPECT_EQ(m->Mentions, c.want_mentions);
      EXPECT_EQ(m->Format, c.want_format);
      EXPECT_EQ(m->ThreadParentID, c.want_thread);
      EXPECT_EQ(m->Quote.has_value(), !c.want_quote_text.empty());
      // The presence check above does not end the test, so this condition keeps an unexpected
      // missing quote from being dereferenced.
      if (m->Quote && !c.want_quote_text.empty()) {
        EXPECT_EQ(m->Quote->Text, c.want_quote_text);
        EXPECT_EQ(m->Quote->MessageID, long_msg.ClientID);
        EXPECT_EQ(m->Quote->AuthorID, alice_->user);
      }
    }
  }
}

// Covers a refusal meant for the user, and two internal errors that have no sentence and are
// recognised by their text.
TEST_F(Sending, RefusedSendsNameTheirReason) {
  struct Case {
    std::string name;
    std::string channel;
    std::string text;
    std::string want;  // the sentence, or the start of the internal error's text
  };
  // The upper-cased id still parses as a UUID, so it gets past the parser and is stopped by the
  // comparison with the canonical form.
  std::string upper = channel_;
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  const std::vector<Case> cases = {
      {"only white space", channel_, " \t\n ", "There is nothing to send."},
      {"not a UUID", "general", "hi", "(no sentence) app: channel id \"general\": "},
      {"not canonical", upper, "hi",
       "(no sentence) app: channel id \"" + upper + "\": not a canonical UUID"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = alice_->app->Send(ctx_, c.channel, c.text, {}, {});
    ASSERT_FALSE(r);
    // Only as many characters as `want` has are compared, so the parser's own wording after
    // "general" is left open.
    EXPECT_EQ(Sentence(r.error()).substr(0, c.want.size()), c.want);
  }
}

// Bob reacts and Alice deletes, so one control travels in each direction and both histories must
// end up the same.
TEST_F(Sending, ReactionsAndDeletionsFoldInBothHistories) {
  shell::Message keep = MustSend(*alice_, channel_, "react to me");
  shell::Message gone = MustSend(*alice_, channel_, "delete me");
  // Waits for the later of the two messages before Bob acts on the earlier one.
  ASSERT_TRUE(bob_->heard.WaitClientID(gone.ClientID));

  ASSERT_TRUE(bob_->app->React(ctx_, channel_, keep.ClientID, "👍", true));
  ASSERT_TRUE(alice_->app->DeleteMessage(ctx_, channel_, gone.ClientID));
  // Histories are read only after each side has heard the other's control; reading sooner would
  // race with its arrival.
  auto reaction_heard = alice_->heard.WaitFor([&](const shell::Message& m) {
    return m.Control && m.Control->Kind == "reaction" && m.AuthorID == bob_->user;
  });
  ASSERT_TRUE(reaction_heard);
  auto deletion_heard = bob_->heard.WaitFor(
      [&](const shell::Message& m) { return m.Control && m.Control->Kind == "message_deleted"; });
  ASSERT_TRUE(deletion_heard);
  EXPECT_EQ(deletion_heard->Control->TargetMessageID, gone.ClientID);

  // For each account one side of this is its own operation applied locally and the other is a
  // control received from the other account.
  for (Account* acct : {alice_.get(), bob_.get()}) {
    SCOPED_TRACE(acct->user == alice_->user ? "alice" : "bob");
    auto kept = InHistory(*acct, channel_, keep.ClientID);
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->Reactions,
              (std::vector<shell::Reaction>{{.Emoji = "👍", .UserIDs = {bob_->user}}}));
    auto deleted = InHistory(*acct, channel_, gone.ClientID);
    ASSERT_TRUE(deleted);
    // A deleted message keeps its row and its client id; it is marked and its text is emptied.
    EXPECT_TRUE(deleted->Deleted);
    EXPECT_EQ(deleted->Body, "");
  }

  // Taking the reaction back empties it on both sides.
  ASSERT_TRUE(bob_->app->React(ctx_, channel_, keep.ClientID, "👍", false));
  // Asking for Removed matters: the reaction added earlier has the same kind and would satisfy the
  // wait without it.
  ASSERT_TRUE(alice_->heard.WaitFor([&](const shell::Message& m) {
    return m.Control && m.Control->Kind == "reaction" && m.Control->Removed;
  }));
  EXPECT_TRUE(InHistory(*alice_, channel_, keep.ClientID)->Reactions.empty());
  EXPECT_TRUE(InHistory(*bob_, channel_, keep.ClientID)->Reactions.empty());
}

// Every operation here must be refused with its exact sentence, and the refused deletion must
// leave the message alone.
TEST_F(Sending, MessageOperationsCheckTheirArguments) {
  shell::Message mine = MustSend(*alice_, channel_, "mine");
  const std::string other_channel =
      server_->SeedChannel(ws_, 1, "other", {alice_->user, bob_->user});
  // Sending raw lets the test choose the client ids, so the cases can name Bob's messages
  // directly.
  BobSendsRaw(channel_, "bobs-id", "bob's message");
  BobSendsRaw(other_channel, "elsewhere-id", "in the other channel");

  struct Case {
    std::string name;
    std::function<Result<>()> op;
    std::string want;
  };
  // "elsewhere-id" exists, but in the other channel, so both lookups of DeleteMessage find
  // nothing. "bobs-id" is missed by the lookup for the own user and found by the one for any
  // author, which gives the other sentence.
  const std::vector<Case> cases = {
      {"react without a client id",
       [&] { return alice_->app->React(ctx_, channel_, "", "👍", true); },
       "That message is too old to react to."},
      {"react without an emoji",
       [&] { return alice_->app->React(ctx_, channel_, mine.ClientID, "", true); },
       "Pick an emoji first."},
      {"delete without a client id", [&] { return alice_->app->DeleteMessage(ctx_, channel_, ""); },
       "That message is too old to delete."},
      {"delete a message of another channel",
       [&] { return alice_->app->DeleteMessage(ctx_, channel_, "elsewhere-id"); },
       "That message is no longer available."},
      {"delete another person's message",
       [&] { return alice_->app->DeleteMessage(ctx_, channel_, "bobs-id"); },
       "Only the person who wrote a message can delete it."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = c.op();
    ASSERT_FALSE(r);
    EXPECT_EQ(Sentence(r.error()), c.want);
  }
  // A deletion that was refused must not have been applied locally.
  EXPECT_FALSE(InHistory(*alice_, channel_, "bobs-id")->Deleted);
}

// Three messages share one client id: Alice's original, Bob's in the same channel and Bob's in
// another. Channel and author together have to tell them apart.
TEST_F(Sending, ACollidingClientIDNeverNamesAnotherPersonsMessage) {
  shell::Message mine = MustSend(*alice_, channel_, "the original");
  ASSERT_TRUE(bob_->heard.WaitClientID(mine.ClientID));
  // Bob reuses Alice's client id in the same channel and, with another text, in another one.
  const std::string other_channel =
      server_->SeedChannel(ws_, 1, "other", {alice_->user, bob_->user});
  // The different texts show which of the two copies a lookup returned.
  BobSendsRaw(other_channel, mine.ClientID, "impostor elsewhere");
  BobSendsRaw(channel_, mine.ClientID, "impostor here");

  // A quote in the other channel names Bob's message there, never Alice's.
  shell::Message quoting =
      MustSend(*alice_, other_channel, "quoting", {.QuoteMessageID = mine.ClientID});
  ASSERT_TRUE(quoting.Quote);
  EXPECT_EQ(quoting.Quote->AuthorID, bob_->user);
  EXPECT_EQ(quoting.Quote->Text, "impostor elsewhere");

  // Deleting deletes Alice's own message; Bob's copies stay.
  ASSERT_TRUE(alice_->app->DeleteMessage(ctx_, channel_, mine.ClientID));
  // Reads the page itself, because two rows in this channel carry the same client id and both have
  // to be looked at.
  auto page = alice_->app->History(ctx_, channel_, "", 100);
  ASSERT_TRUE(page) << page.error();
  int seen = 0;
  for (const auto& m : *page) {
    if (m.ClientID != mine.ClientID) continue;
    ++seen;
    if (m.AuthorID == alice_->user) {
      EXPECT_TRUE(m.Deleted);
    } else {
      EXPECT_FALSE(m.Deleted);
      EXPECT_EQ(m.Body, "impostor here");
    }
  }
  // Alice's emptied row and Bob's message are both there, so neither replaced the other and the
  // deletion removed no row.
  EXPECT_EQ(seen, 2);
  EXPECT_EQ(InHistory(*alice_, other_channel, mine.ClientID)->Body, "impostor elsewhere");
}

// Goes through three states: everyone is reached, one member of three is refused, and nobody is
// reached.
TEST_F(Sending, PartialDeliveryIsMarkedAndFailedControlsChangeNothingLocally) {
  // A third member is needed so that one recipient can be refused while another still gets the
  // message.
  auto carol = SignIn("carol");
  ASSERT_TRUE(carol);
  const std::string three =
      server_->SeedChannel(ws_, 1, "three", {alice_->user, bob_->user, carol->user});
  shell::Message before = MustSend(*alice_, three, "everyone gets this");
  ASSERT_TRUE(carol->heard.WaitClientID(before.ClientID));

  auto& hub = chatserver::WebSocketHub(*server_);
  Bytes refused_user = Uuid::Parse(carol->user)->ToBytes();
  // The hook reads `refused_user` by reference, so changing the variable changes whom it refuses.
  hub.SetSendHook(
      [&](const chatserver::Caller&,
          const parleyd::SendMessage& s) -> std::optional<std::vector<parleyd::ServerFrame>> {
        // Returning nothing lets the frame through. While Carol's id is set, frames to others pass
        // and hers get an error. Once the id is empty the first condition is false, so every frame
        // is refused.
        if (!refused_user.empty() && s.to_user_id != refused_user) return std::nullopt;
        parleyd::ServerFrame f;
        // The error repeats the client message id of the refused frame, which ties the answer to
        // that send.
        f.payload = parleyd::ServerError{Code::CODE_INTERNAL, "refused", s.client_msg_id};
        return std::vector<parleyd::ServerFrame>{f};
      });

  shell::Message partial = MustSend(*alice_, three, "only bob gets this");
  EXPECT_TRUE(partial.PartialDelivery);
  EXPECT_TRUE(bob_->heard.WaitClientID(partial.ClientID));
  // A partly delivered message is archived like any other.
  EXPECT_TRUE(InHistory(*alice_, three, partial.ClientID));

  // Now nobody is reached: the reaction and the deletion fail and leave no trace here.
  refused_user.clear();
  // Both operations target the message sent before the hook was set, so a refusal can only come
  // from the delivery and not from a missing message.
  auto reacted = alice_->app->React(ctx_, three, before.ClientID, "🎉", true);
  ASSERT_FALSE(reacted);
  // Reaching nobody is a different error from a partial delivery; Delivered would have turned the
  // latter into success.
  EXPECT_EQ(As<messaging::PartialDeliveryError>(reacted.error()), nullptr);
  auto deleted = alice_->app->DeleteMessage(ctx_, three, before.ClientID);
  ASSERT_FALSE(deleted);
  // React and DeleteMessage send before they write, so the failed sends must leave the message
  // without a reaction and with its text.
  auto kept = InHistory(*alice_, three, before.ClientID);
  ASSERT_TRUE(kept);
  EXPECT_TRUE(kept->Reactions.empty());
  EXPECT_FALSE(kept->Deleted);
  EXPECT_EQ(kept->Body, "everyone gets this");
  auto failed_send = alice_->app->Send(ctx_, three, "nobody gets this", {}, {});
  ASSERT_FALSE(failed_send);
  // The hook refers to a local variable of this test, so it is taken off before that variable goes
  // away.
  hub.SetSendHook(nullptr);
}

// The message goes from Alice to the other channel through Bob and back through Alice, so the
// second forward has a forward as its source.
TEST_F(Sending, ForwardKeepsTheFirstAuthorAndTime) {
  const std::string other = server_->SeedChannel(ws_, 1, "other", {alice_->user, bob_->user});
  // The source has a mention and a format so that their absence from the forwards means something.
  shell::Message first = MustSend(*alice_, channel_, "  worth sharing @bob",
                                  {.Mentions = {{7, 4, bob_->user}}, .Format = "markdown"});
  ASSERT_TRUE(bob_->heard.WaitClientID(first.ClientID));

  auto once = bob_->app->ForwardMessage(ctx_, channel_, first.ClientID, other);
  ASSERT_TRUE(once) << once.error();
  ASSERT_TRUE(alice_->heard.WaitClientID(once->ClientID));
  auto twice = alice_->app->ForwardMessage(ctx_, other, once->ClientID, channel_);
  ASSERT_TRUE(twice) << twice.error();
  // Both forwards must name the first author and time; the second would name Bob if it took them
  // from the message it copied.
  for (const shell::Message* m : {&*once, &*twice}) {
    EXPECT_EQ(m->Body, "worth sharing @bob");
    ASSERT_TRUE(m->Forward);
    EXPECT_EQ(m->Forward->AuthorID, alice_->user);
    EXPECT_EQ(m->Forward->SentAt, first.SentAt);
    EXPECT_FALSE(m->Quote);
    EXPECT_TRUE(m->Mentions.empty());
    EXPECT_EQ(m->Format, "");
    EXPECT_EQ(m->ThreadParentID, "");
  }

  // Puts a control message into the channel for the last refusal below.
  ASSERT_TRUE(alice_->app->LogCall(ctx_, channel_, {"audio", "missed", 0}));
  // LogCall returns no message, so the client id is taken from what Alice's own side hears, as
  // sendControlMessage publishes the record there.
  auto call = alice_->heard.WaitFor([&](const shell::Message& m) {
    return m.Control && m.Control->Kind == "call" && m.AuthorID == alice_->user;
  });
  ASSERT_TRUE(call);
  struct Case {
    std::string name, channel, client_id, want;
  };
  // The third case uses a real client id with a channel that does not hold that message, so the
  // lookup must not look beyond the channel it is given.
  const std::vector<Case> cases = {
      {"no client id", channel_, "", "That message is too old to forward."},
      {"unknown", channel_, "no-such-id", "That message is no longer available."},
      {"from the wrong channel", other, first.ClientID, "That message is no longer available."},
      {"a control message", channel_, call->ClientID, "That is not a message you can forward."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = alice_->app->ForwardMessage(ctx_, c.channel, c.client_id, other);
    ASSERT_FALSE(r);
    EXPECT_EQ(Sentence(r.error()), c.want);
  }
}

// Call records accept any words and fall back to defaults, while screen requests refuse an unknown
// action.
TEST_F(Sending, CallRecordsAndScreenRequests) {
  struct Call {
    std::string name;
    shell::CallRecord record;
    std::string want_media, want_outcome;
    int64_t want_ms;
  };
  // Each wanted duration follows from the outcome first: 30'000 is kept for an answered call and
  // becomes 0 for a missed one, and -5 is raised to 0.
  const std::vector<Call> calls = {
      {"answered video", {"video", "answered", 30'000}, "video", "answered", 30'000},
      {"missed keeps no duration", {"audio", "missed", 30'000}, "audio", "missed", 0},
      {"unknown words", {"fax", "busy", 30'000}, "audio", "missed", 0},
      {"a negative duration is 0", {"audio", "answered", -5}, "audio", "answered", 0},
  };
  for (const auto& c : calls) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(alice_->app->LogCall(ctx_, channel_, c.record));
    auto heard = bob_->heard.WaitFor([&](const shell::Message& m) {
      return m.Control && m.Control->Kind == "call" && m.Control->CallMedia == c.want_media &&
             m.Control->CallOutcome == c.want_outcome && m.Control->CallDurationMs == c.want_ms;
    });
    EXPECT_TRUE(heard);
  }

  // "Watch" differs from a valid action only in its first letter, which shows that case counts;
  // the empty string has no default either.
  for (std::string action : {"offer", "Watch", ""}) {
    SCOPED_TRACE(action);
    auto r = alice_->app->Screen(ctx_, channel_, action);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), Sprintf("app: unknown screen action %q", action));
  }
  auto request = alice_->app->Screen(ctx_, channel_, "take_control");
  ASSERT_TRUE(request) << request.error();
  // Matching on the returned id shows that the caller and the receiver hold the same request id.
  auto heard = bob_->heard.WaitFor([&](const shell::Message& m) {
    return m.Control && m.Control->Kind == "screen" && m.Control->RequestID == *request;
  });
  ASSERT_TRUE(heard);
  ASSERT_TRUE(heard->Control->Screen);
}

}  // namespace
}  // namespace vostrel::app
