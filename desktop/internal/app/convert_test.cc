// The conversions into front-end records and the naming rules: control kinds and screen actions
// in and out of range, call media and outcomes, mentions, archive rows, the WebSocket address,
// initials (by character, not byte), handles and channel names.
#include "desktop/internal/app/convert.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "desktop/internal/app/app.h"

namespace vostrel::app {
namespace {

using Kind = payload::Control::Kind;
using Action = payload::Screen::Action;

// Runs each kind number through toShellControl. 0, 10 and -1 lie outside the known range 1 to 9
// and must give no control at all, not a control with an empty kind.
TEST(Convert, ControlKinds) {
  const std::vector<std::pair<int32_t, std::string>> cases = {
      {0, ""},
      {1, "member_joined"},
      {2, "history_sync_requested"},
      {3, "history_sync_delivered"},
      {4, "history_sync_declined"},
      {5, "reaction"},
      {6, "message_deleted"},
      {7, "call"},
      {8, "progress"},
      {9, "screen"},
      {10, ""},
      {-1, ""},
  };
  for (const auto& [number, want] : cases) {
    SCOPED_TRACE(number);
    payload::Control c;
    c.kind = static_cast<Kind>(number);
    auto got = toShellControl(c);
    if (want.empty()) {
      EXPECT_FALSE(got);
      continue;
    }
    // Fatal because got is dereferenced next; a failure ends the whole test, so the later numbers
    // are not tried.
    ASSERT_TRUE(got);
    EXPECT_EQ(got->Kind, want);
  }
  EXPECT_FALSE(toShellControl(std::nullopt));
}

// Call fields and the screen part travel in the same control record, so both are checked here:
// first a table of media and outcomes, then a table of screen actions, and last two controls that
// must give no screen.
TEST(Convert, ControlFieldsCallsAndScreens) {
  struct Case {
    std::string name;
    payload::CallMedia media;
    payload::CallOutcome outcome;
    std::string want_media, want_outcome;
  };
  // The last two rows hold the fallback: a medium other than video reads as "audio" and an outcome
  // other than answered as "missed", for the unset values as well as for the numbers 7 and 9.
  for (const auto& c :
       std::vector<Case>{{"video answered", payload::CallMedia::CALL_MEDIA_VIDEO,
                          payload::CallOutcome::CALL_OUTCOME_ANSWERED, "video", "answered"},
                         {"audio missed", payload::CallMedia::CALL_MEDIA_AUDIO,
                          payload::CallOutcome::CALL_OUTCOME_MISSED, "audio", "missed"},
                         {"unset", payload::CallMedia::CALL_MEDIA_UNSPECIFIED,
                          payload::CallOutcome::CALL_OUTCOME_UNSPECIFIED, "audio", "missed"},
                         {"unknown numbers", static_cast<payload::CallMedia>(7),
                          static_cast<payload::CallOutcome>(9), "audio", "missed"}}) {
    SCOPED_TRACE(c.name);
    payload::Control ctl;
    ctl.kind = Kind::KIND_CALL;
    ctl.call_media = c.media;
    ctl.call_outcome = c.outcome;
    ctl.call_duration_ms = 61000;
    auto got = toShellControl(ctl);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->CallMedia, c.want_media);
    EXPECT_EQ(got->CallOutcome, c.want_outcome);
    EXPECT_EQ(got->CallDurationMs, 61000);
    EXPECT_FALSE(got->Screen);
  }

  const std::vector<std::pair<int32_t, std::string>> actions = {
      {0, ""},          {1, "offer"}, {2, "end"},     {3, "watch"}, {4, "take_control"},
      {5, "hand_back"}, {6, "link"},  {7, "refused"}, {8, ""},
  };
  for (const auto& [number, want] : actions) {
    SCOPED_TRACE(number);
    payload::Control ctl;
    ctl.kind = Kind::KIND_SCREEN;
    ctl.request_id = "q-1";
    ctl.screen = payload::Screen{.action = static_cast<Action>(number),
                                 .url = "https://view.example/x",
                                 .expires_at_unix_ms = 1'800'000'000'123,
                                 .control = true,
                                 .reason = "busy"};
    auto got = toShellControl(ctl);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->Kind, "screen");
    EXPECT_EQ(got->RequestID, "q-1");
    // An unknown action, here 0 or 8, removes only the screen part: the control survives, and its
    // kind and request id were checked above.
    if (want.empty()) {
      EXPECT_FALSE(got->Screen);
      continue;
    }
    // The extra parentheses keep the commas inside the braces from being read as further macro
    // arguments.
    EXPECT_EQ(got->Screen, (shell::ScreenControl{.Action = want,
                                                 .URL = "https://view.example/x",
                                                 .ExpiresAtMs = 1'800'000'000'123,
                                                 .Control = true,
                                                 .Reason = "busy"}));
  }
  // A screen part on another kind, or a screen control without one, gives no screen.
  payload::Control offer_on_call;
  // Calls toShellScreen directly to test its own check of the kind: the action is a known one, so
  // only the kind rules it out.
  offer_on_call.kind = Kind::KIND_CALL;
  offer_on_call.screen = payload::Screen{.action = Action::ACTION_OFFER};
  EXPECT_FALSE(toShellScreen(offer_on_call));
  payload::Control bare;
  bare.kind = Kind::KIND_SCREEN;
  EXPECT_FALSE(toShellScreen(bare));
}

// The second mention has length 0 and the third no user id, so two of the four survive. The first
// starts at 0, which shows that a zero start is valid and only a zero length drops a mention.
TEST(Convert, MentionsSkipEmptyOnes) {
  EXPECT_TRUE(toShellMentions({}).empty());
  EXPECT_EQ(toShellMentions({{.start = 0, .length = 5, .user_id = "u-1"},
                             {.start = 6, .length = 0, .user_id = "u-2"},
                             {.start = 8, .length = 3, .user_id = ""},
                             {.start = 12, .length = 4, .user_id = "u-3"}}),
            (std::vector<shell::Mention>{{.Start = 0, .Length = 5, .UserID = "u-1"},
                                         {.Start = 12, .Length = 4, .UserID = "u-3"}}));
}

// Encodes a content with most parts set, puts it in an archive row and compares the complete
// front-end record. Fields left to the caller, such as reactions, are not named in want and so
// stay at their defaults there.
TEST(Convert, ArchiveRowBecomesAMessage) {
  payload::Content c;
  c.Text = "**hi** @mira";
  c.ClientMsgID = "c-1";
  c.ThreadParentID = "t-1";
  c.Format = payload::Format::FORMAT_MARKDOWN;
  // The quote's time ends in 999 ms and still reads 10:00:00Z in want: the text drops the fraction
  // instead of rounding up.
  c.Quote = payload::Quote{.message_id = "c-0",
                           .author_user_id = "u-2",
                           .sent_at_unix_ms = 1'765'879'200'999,
                           .text = "before"};
  c.Forward = payload::Forward{.author_user_id = "u-3", .sent_at_unix_ms = 1'765'879'201'000};
  c.Mentions = {{.start = 7, .length = 5, .user_id = "u-4"}};
  // The unspecified kind makes the converter derive "image" from the MIME type. The single zero
  // byte of the preview is "AA==" in base64, hence the data URL expected below.
  c.Attachments = {payload::Attachment{.cdn_key = "k-1",
                                       .kind = payload::Attachment::Kind::KIND_UNSPECIFIED,
                                       .mime_type = "image/png",
                                       .filename = "a.png",
                                       .size_bytes = 3,
                                       .preview = {0},
                                       .preview_mime_type = "image/png",
                                       .width = 10,
                                       .height = 20}};
  auto body = payload::Encode(c);
  ASSERT_TRUE(body) << body.error();
  // The row's time is 62.75 seconds after 10:00:00, so the text becomes 10:01:02Z while SentAtMs
  // keeps the 750 ms.
  store::StoredMessage row{.ID = "r-1",
                           .ChannelID = "dm:u-1",
                           .Author = {"u-1", 2},
                           .Body = *body,
                           .SentAt = FromUnixMillis(1'765'879'262'750),
                           .ClientMsgID = "c-1"};
  // Designated initializers must follow the declaration order of shell::Message, which is why
  // SentAtMs stands last, apart from SentAt.
  shell::Message want{
      .ID = "r-1",
      .ChannelID = "dm:u-1",
      .AuthorID = "u-1",
      .Body = "**hi** @mira",
      .SentAt = "2025-12-16T10:01:02Z",
      .Attachments = {{.ID = "k-1",
                       .Kind = "image",
                       .Name = "a.png",
                       .Mime = "image/png",
                       .Size = 3,
                       .Preview = "data:image/png;base64,AA==",
                       .Width = 10,
                       .Height = 20}},
      .ClientID = "c-1",
      .ThreadParentID = "t-1",
      .Quote = shell::Quote{.MessageID = "c-0",
                            .AuthorID = "u-2",
                            .SentAt = "2025-12-16T10:00:00Z",
                            .Text = "before"},
      .Forward = shell::Forward{.AuthorID = "u-3", .SentAt = "2025-12-16T10:00:01Z"},
      .Mentions = {{.Start = 7, .Length = 5, .UserID = "u-4"}},
      .Format = "markdown",
      .SentAtMs = 1'765'879'262'750};
  EXPECT_EQ(toShellMessage(row), want);
}

// One or several trailing slashes go, but a base path stays in front of "/v1/ws". The upper-case
// scheme passes through unchanged because the prefix test is case-sensitive.
TEST(Convert, WebSocketAddress) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"https://chat.example.com/", "wss://chat.example.com/v1/ws"},
      {"http://127.0.0.1:8080//", "ws://127.0.0.1:8080/v1/ws"},
      {"https://chat.example.com/base", "wss://chat.example.com/base/v1/ws"},
      {"chat.example.com", "chat.example.com/v1/ws"},
      {"HTTPS://chat.example.com", "HTTPS://chat.example.com/v1/ws"},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(wsURL(in), want);
  }
}

TEST(Convert, NamingRules) {
  struct Case {
    std::string in, want;
  };
  // Names that yield no character give "?". "first.second_third" stops after two words, and "ß"
  // stays as it is while the "ö" in the same name becomes "Ö".
  for (const auto& c : std::vector<Case>{{"ada lovelace", "AL"},
                                         {"jean-luc", "JL"},
                                         {"", "?"},
                                         {" ._- ", "?"},
                                         {"first.second_third", "FS"},
                                         {"émile zola", "ÉZ"},
                                         {"ßtraße öl", "ßÖ"},
                                         {"Łukasz Ćwik", "ŁĆ"},
                                         {"олег петров", "ОП"},
                                         {"山田 太郎", "山太"},
                                         {"😀 smile", "😀S"}}) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(initials(c.in), c.want);
  }
  // Only the first "@" counts, so "a@b@c" gives "a"; an "@" at the front keeps the whole text.
  for (const auto& c : std::vector<Case>{{"ada@example.com", "ada"},
                                         {"@example.com", "@example.com"},
                                         {"no-at-sign", "no-at-sign"},
                                         {"a@b@c", "a"},
                                         {"", ""}}) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(handleOf(c.in), c.want);
  }
  for (const auto& c : std::vector<Case>{{"  ##Team  Updates ", "team-updates"},
                                         {"general", "general"},
                                         {"#", ""},
                                         {" # # ", "#"},
                                         {"   ", ""},
                                         {"Ünïcode\tNAME", "ünïcode-name"},
                                         {"a\u00a0b", "a-b"}}) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(normalizeChannelName(c.in), c.want);
  }
}

// Checks a user, channels and workspaces in turn. The member starts without a display name, so
// name, handle and initials all derive from the e-mail address: "jo", "jo" and "J".
TEST(Convert, ServerRecords) {
  chatapi::Member m;
  m.Picture = "p.png";
  m.UserID = "u-1";
  m.Email = "jo@example.com";
  m.Kind = "agent";
  m.Title = "Bot";
  m.Affiliation = 2;
  m.CustomerID = "cu-1";
  m.CustomerName = "Acme";
  EXPECT_EQ(toShellUser(false, m), (shell::User{.Picture = "p.png",
                                                .ID = "u-1",
                                                .Name = "jo",
                                                .Handle = "jo",
                                                .Initials = "J",
                                                .Presence = "unknown",
                                                .Email = "jo@example.com",
                                                .Title = "Bot",
                                                .Agent = true,
                                                .Outsider = true,
                                                .CustomerID = "cu-1",
                                                .Company = "Acme"}));
  // The same member now has a display name, which replaces the handle as the source of name and
  // initials; the own flag turns presence into "active".
  m.DisplayName = "Jo March";
  m.Kind = "Agent";  // only the exact word marks an agent
  shell::User own = toShellUser(true, m);
  EXPECT_EQ(own.Name, "Jo March");
  EXPECT_EQ(own.Initials, "JM");
  EXPECT_EQ(own.Presence, "active");
  EXPECT_FALSE(own.Agent);

  struct Case {
    int16_t kind, audience;
    std::string want_kind;
    bool want_open;
  };
  // Kind 9 is unknown and falls back to "public". In these rows only audience 2 gives an open
  // channel.
  for (const auto& c : std::vector<Case>{{1, 0, "public", false},
                                         {2, 2, "private", true},
                                         {3, 1, "dm", false},
                                         {9, 0, "public", false}}) {
    SCOPED_TRACE(c.want_kind);
    chatapi::Channel ch;
    ch.ID = "c";
    ch.Kind = c.kind;
    ch.Audience = c.audience;
    auto got = toShellChannel(ch);
    EXPECT_EQ(got.Kind, c.want_kind);
    EXPECT_EQ(got.Open, c.want_open);
  }

  chatapi::Workspace outsider;
  outsider.ID = "w";
  outsider.Name = "Blue sky";
  outsider.Role = 1;
  outsider.Affiliation = 2;
  // Customer needs a value before its fields can be set. toShellWorkspace copies only the name, so
  // the id does not appear in the result.
  outsider.Customer = chatapi::Customer();
  outsider.Customer->ID = "cu-1";
  outsider.Customer->Name = "Acme";
  EXPECT_EQ(
      toShellWorkspace(outsider),
      (shell::Workspace{
          .ID = "w", .Name = "Blue sky", .Initials = "BS", .Outsider = true, .Customer = "Acme"}));
  chatapi::Workspace member;
  member.Role = 2;
  member.Affiliation = 1;
  EXPECT_TRUE(toShellWorkspace(member).Admin);
}

// The rows of u-2 and u-3 share an emoji and form one group although u-1's row lies between them.
// That group comes first because its first row does; user ids play no part in the order.
TEST(Convert, ReactionGroupsFollowFirstUse) {
  EXPECT_TRUE(groupReactions({}).empty());
  EXPECT_EQ(groupReactions({{.MessageClientID = "m", .UserID = "u-2", .Emoji = "🎉"},
                            {.MessageClientID = "m", .UserID = "u-1", .Emoji = "👍"},
                            {.MessageClientID = "m", .UserID = "u-3", .Emoji = "🎉"}}),
            (std::vector<shell::Reaction>{{.Emoji = "🎉", .UserIDs = {"u-2", "u-3"}},
                                          {.Emoji = "👍", .UserIDs = {"u-1"}}}));
}

}  // namespace
}  // namespace vostrel::app
