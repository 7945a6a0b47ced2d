/*
 * Pins the exact JSON text of the front-end records and checks how the inputs are read back.
 * Records are encoded with EncodeJson and compared through Check with golden texts, so key order,
 * left-out keys and null lists all count. Many cases pair an empty record, which shows the keys
 * that are always written, with a filled one, which shows the optional keys and their places. The
 * readers run on encoded records and on handwritten JSON, both good and bad. The tests share no
 * state and can run in any order.
 */
#include "desktop/internal/shell/json.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace vostrel::shell {
namespace {

// One comparison of two finished texts. The encoding happens while the list of cases is being
// built, so an exception from an encoder ends the test before Check compares anything.
struct Golden {
  std::string name;
  std::string got;
  std::string want;
};

void Check(const std::vector<Golden>& cases) {
  for (const auto& c : cases) {
    // Every comparison fails on the same source line, so the trace is what names the case.
    // EXPECT_EQ lets the loop go on, and one run shows all the cases that differ.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got, c.want);
  }
}

// Covers the snapshot and the records nested in it. A new field in one of them needs a value in
// the filled record and its key in the golden text at the place where ToJson adds it.
TEST(RecordJson, SnapshotFamily) {
  // Each optional field gets a non-empty value, since one left at its default would drop out of
  // the text and go untested. Designated initializers must follow the order in which the struct
  // declares its members.
  User full_user{.Picture = "data:image/png;base64,AA==",
                 .ID = "u-1",
                 .Name = "Mira",
                 .Handle = "mira",
                 .Initials = "MI",
                 .Presence = "away",
                 .Email = "mira@example.com",
                 .Title = "Engineer",
                 .Phone = "+1 555",
                 .Agent = true,
                 .Outsider = true,
                 .CustomerID = "cu-1",
                 .Company = "Acme"};
  // SinceMs does not fit in 32 bits, so a narrowing on the way to the text would show up as a
  // different number.
  BackupNotice full_notice{.OrgName = "Org",
                           .SinceMs = 1700000000123,
                           .RetentionDays = 30,
                           .IncludeFiles = true,
                           .Fingerprint = "ab12",
                           .KeyProblem = "Check the key.",
                           .Restores = {{.AtMs = 5, .GrantedBy = "Ann"}},
                           .Admin = true,
                           .KeyHolder = true,
                           .HasBackup = true};
  // Customers is filled by position: the outer braces are the list and the inner ones a single
  // customer, id first and then name. Backups holds the filled notice, so the workspace's golden
  // text contains that one whole.
  Workspace full_ws{.ID = "w-1",
                    .Name = "Work",
                    .Initials = "WO",
                    .Outsider = true,
                    .Customer = "Acme",
                    .Customers = {{"cu-1", "Acme"}},
                    .Admin = true,
                    .Backups = full_notice};
  // The three counters have different values (4, 2 and 1), so two keys swapped in ToJson would
  // change the text.
  Channel full_channel{.ID = "c-1",
                       .WorkspaceID = "w-1",
                       .Name = "general",
                       .Kind = "public",
                       .Topic = "t",
                       .MemberCount = 4,
                       .Unread = 2,
                       .Mentions = 1,
                       .Muted = true,
                       .Open = true,
                       .CustomerID = "cu-1",
                       .Customer = "Acme"};
  // Built from the records above, with one element in each list, so its expected text can be put
  // together from their encodings without commas between elements.
  Snapshot full{.Me = full_user,
                .Workspaces = {full_ws},
                .Channels = {full_channel},
                .Members = {full_user},
                .ActiveChannelID = "c-1"};
  // The raw string pieces join into one text without spaces or line breaks, matching the compact
  // output; a comma between two keys therefore has to stand at the end of a piece. The full
  // snapshot case is joined from encoded parts, so by itself it proves only the outer keys and the
  // nesting.
  Check(std::vector<Golden>{
      Golden{"empty user", EncodeJson(User{}),
             R"({"id":"","name":"","handle":"","initials":"","presence":""})"},
      Golden{
          "full user", EncodeJson(full_user),
          R"({"picture":"data:image/png;base64,AA==","id":"u-1","name":"Mira","handle":"mira",)"
          R"("initials":"MI","presence":"away","email":"mira@example.com","title":"Engineer",)"
          R"("phone":"+1 555","agent":true,"outsider":true,"customerId":"cu-1","company":"Acme"})"},
      Golden{"empty workspace", EncodeJson(Workspace{}), R"({"id":"","name":"","initials":""})"},
      Golden{
          "empty backup notice", EncodeJson(BackupNotice{}),
          R"({"orgName":"","sinceMs":0,"retentionDays":0,"includeFiles":false,"fingerprint":""})"},
      Golden{
          "full workspace", EncodeJson(full_ws),
          R"({"id":"w-1","name":"Work","initials":"WO","outsider":true,"customer":"Acme",)"
          R"("customers":[{"id":"cu-1","name":"Acme"}],"admin":true,"backups":{"orgName":"Org",)"
          R"("sinceMs":1700000000123,"retentionDays":30,"includeFiles":true,"fingerprint":"ab12",)"
          R"("keyProblem":"Check the key.","restores":[{"atMs":5,"grantedBy":"Ann"}],)"
          R"("admin":true,"keyHolder":true,"hasBackup":true}})"},
      Golden{"closed channel leaves out open", EncodeJson(Channel{}),
             R"({"id":"","workspaceId":"","name":"","kind":"","topic":"","memberCount":0,)"
             R"("unread":0,"mentions":0,"muted":false})"},
      Golden{"full channel", EncodeJson(full_channel),
             R"({"id":"c-1","workspaceId":"w-1","name":"general","kind":"public","topic":"t",)"
             R"("memberCount":4,"unread":2,"mentions":1,"muted":true,"open":true,)"
             R"("customerId":"cu-1","customer":"Acme"})"},
      Golden{"empty snapshot writes null lists", EncodeJson(Snapshot{}),
             R"({"me":{"id":"","name":"","handle":"","initials":"","presence":""},)"
             R"("workspaces":null,"channels":null,"members":null,"activeChannelId":""})"},
      Golden{"full snapshot is made of its parts",
             R"({"me":)" + EncodeJson(full_user) + R"(,"workspaces":[)" + EncodeJson(full_ws) +
                 R"(],"channels":[)" + EncodeJson(full_channel) + R"(],"members":[)" +
                 EncodeJson(full_user) + R"(],"activeChannelId":"c-1"})",
             EncodeJson(full)},
  });
  // The full snapshot's parts in place (the golden texts above pin each part).
  EXPECT_EQ(ToJson(full)["workspaces"][0]["backups"]["restores"][0]["grantedBy"], "Ann");
}

// Covers a message with everything that can hang from it, then each nested record on its own in
// its empty form.
TEST(RecordJson, MessageFamily) {
  // Pending and Failed stay unset yet appear as false in the text, while the unset SentAtMs and
  // PartialDelivery leave no key and have cases of their own below. The mention fits the body: in
  // "hi @mira" the "@" stands at 3, and 5 units reach the end at 8. The control has every field
  // set, although no real kind needs to use them all at once, because the encoder writes them
  // without looking at the kind.
  Message full{.ID = "r-1",
               .AccountID = "a-1",
               .ChannelID = "c-1",
               .AuthorID = "u-1",
               .Body = "hi @mira",
               .SentAt = "2026-12-16T10:00:00Z",
               .Attachments = {{.ID = "k-1",
                                .Kind = "image",
                                .Name = "a.png",
                                .Mime = "image/png",
                                .Size = 3,
                                .Preview = "data:image/png;base64,AA==",
                                .Width = 10,
                                .Height = 20}},
               .Control = MessageControl{.Kind = "screen",
                                         .RequestID = "q-1",
                                         .MessageCount = 7,
                                         .TargetMessageID = "m-0",
                                         .Emoji = "+1",
                                         .Removed = true,
                                         .CallMedia = "video",
                                         .CallOutcome = "answered",
                                         .CallDurationMs = 61000,
                                         .Status = "working",
                                         .Finished = true,
                                         .Screen = ScreenControl{.Action = "link",
                                                                 .URL = "https://view.example/x",
                                                                 .ExpiresAtMs = 1700000000000,
                                                                 .Control = true,
                                                                 .Reason = "busy"}},
               .ClientID = "m-1",
               .ThreadParentID = "m-0",
               .Quote = shell::Quote{.MessageID = "m-0",
                                     .AuthorID = "u-2",
                                     .SentAt = "2026-12-16T09:00:00Z",
                                     .Text = "earlier"},
               .Forward = shell::Forward{.AuthorID = "u-3", .SentAt = "2026-12-15T09:00:00Z"},
               .Reactions = {{.Emoji = "+1", .UserIDs = {"u-1", "u-2"}}},
               .Deleted = true,
               .Mentions = {{.Start = 3, .Length = 5, .UserID = "u-2"}},
               .Format = "markdown"};
  // The first and the "empty control" cases belong together: a message without a control has no
  // such key, while a control that exists but is empty is an object with its kind. In the case
  // with milliseconds, SentAtMs is the same instant as SentAt plus 250 ms, a part that the text in
  // whole seconds cannot carry.
  Check(std::vector<Golden>{
      Golden{"ordinary message: no control key, pending and failed false", EncodeJson(Message{}),
             R"({"id":"","accountId":"","channelId":"","authorId":"","body":"","sentAt":"",)"
             R"("pending":false,"failed":false})"},
      Golden{
          "full message", EncodeJson(full),
          R"({"id":"r-1","accountId":"a-1","channelId":"c-1","authorId":"u-1","body":"hi @mira",)"
          R"("sentAt":"2026-12-16T10:00:00Z","pending":false,"failed":false,)"
          R"("attachments":[{"id":"k-1","kind":"image","name":"a.png","mime":"image/png",)"
          R"("size":3,"preview":"data:image/png;base64,AA==","width":10,"height":20}],)"
          R"("control":{"kind":"screen","requestId":"q-1","messageCount":7,)"
          R"("targetMessageId":"m-0","emoji":"+1","removed":true,"callMedia":"video",)"
          R"("callOutcome":"answered","callDurationMs":61000,"status":"working","finished":true,)"
          R"("screen":{"action":"link","url":"https://view.example/x",)"
          R"("expiresAtMs":1700000000000,"control":true,"reason":"busy"}},)"
          R"("clientId":"m-1","threadParentId":"m-0","quote":{"messageId":"m-0",)"
          R"("authorId":"u-2","sentAt":"2026-12-16T09:00:00Z","text":"earlier"},)"
          R"("forward":{"authorId":"u-3","sentAt":"2026-12-15T09:00:00Z"},)"
          R"("reactions":[{"emoji":"+1","userIds":["u-1","u-2"]}],"deleted":true,)"
          R"("mentions":[{"start":3,"length":5,"userId":"u-2"}],"format":"markdown"})"},
      Golden{"time with its milliseconds",
             EncodeJson(Message{.SentAt = "2026-12-16T10:00:00Z", .SentAtMs = 1797415200250}),
             R"({"id":"","accountId":"","channelId":"","authorId":"","body":"",)"
             R"("sentAt":"2026-12-16T10:00:00Z","pending":false,"failed":false,)"
             R"("sentAtMs":1797415200250})"},
      Golden{"a send that missed some devices",
             EncodeJson(Message{.SentAtMs = 1797415200250, .PartialDelivery = true}),
             R"({"id":"","accountId":"","channelId":"","authorId":"","body":"","sentAt":"",)"
             R"("pending":false,"failed":false,"sentAtMs":1797415200250,"partialDelivery":true})"},
      Golden{"empty control", EncodeJson(MessageControl{}), R"({"kind":""})"},
      Golden{"empty screen control", EncodeJson(ScreenControl{}), R"({"action":""})"},
      Golden{"empty attachment", EncodeJson(Attachment{}),
             R"({"id":"","kind":"","name":"","mime":"","size":0})"},
      Golden{"quote without message id", EncodeJson(Quote{}),
             R"({"authorId":"","sentAt":"","text":""})"},
      Golden{"reaction without users", EncodeJson(Reaction{.Emoji = "x"}),
             R"({"emoji":"x","userIds":null})"},
      Golden{"zero mention", EncodeJson(Mention{}), R"({"start":0,"length":0,"userId":""})"},
  });
}

// Checks the writers and readers of inputs against each other and against fixed texts. The fixed
// texts are needed as well: a wrong key name used on both sides would still survive a round trip.
TEST(RecordJson, InputsWriteAndReadBytesAsPaddedBase64) {
  // The bytes ff 00 encode as "/wA=", which has a character that URL-safe base64 writes
  // differently, one "=" of padding because two bytes do not fill a group of three, and a zero
  // byte that would end a C string early.
  OutgoingFile full_file{.Name = "a.bin",
                         .Mime = "application/octet-stream",
                         .Data = {0xff, 0x00},
                         .Width = 1,
                         .Height = 2,
                         .Preview = {'a', 'b'},
                         .PreviewMime = "image/png"};
  SendOptions full_opts{.QuoteMessageID = "m-1",
                        .ThreadParentID = "m-0",
                        .Mentions = {{.Start = 1, .Length = 2, .UserID = "u-1"}},
                        .Format = "markdown"};
  // Empty send options give just {} because all four keys are optional there. An empty file still
  // shows "data":null, the form its reader takes back as no bytes.
  Check(std::vector<Golden>{
      Golden{"empty outgoing file", EncodeJson(OutgoingFile{}),
             R"({"name":"","mime":"","data":null})"},
      Golden{"full outgoing file", EncodeJson(full_file),
             R"({"name":"a.bin","mime":"application/octet-stream","data":"/wA=","width":1,)"
             R"("height":2,"preview":"YWI=","previewMime":"image/png"})"},
      Golden{"empty send options", EncodeJson(SendOptions{}), "{}"},
      Golden{"full send options", EncodeJson(full_opts),
             R"({"quoteMessageId":"m-1","threadParentId":"m-0",)"
             R"("mentions":[{"start":1,"length":2,"userId":"u-1"}],"format":"markdown"})"},
      Golden{"empty file", EncodeJson(File{}), R"({"name":"","mime":"","data":null})"},
      Golden{"file", EncodeJson(File{.Name = "n", .Mime = "m", .Data = {'a', 'b', 'c'}}),
             R"({"name":"n","mime":"m","data":"YWJj"})"},
      Golden{"call record", EncodeJson(CallRecord{}),
             R"({"media":"","outcome":"","durationMs":0})"},
  });

  // Each input reads back to what was written.
  auto file = OutgoingFileFromJson(json::Json::parse(EncodeJson(full_file)));
  // ASSERT stops the test here on failure, since the next line reads the value of a result that
  // would then hold only an error.
  ASSERT_TRUE(file) << file.error();
  EXPECT_EQ(*file, full_file);
  auto opts = SendOptionsFromJson(json::Json::parse(EncodeJson(full_opts)));
  ASSERT_TRUE(opts) << opts.error();
  EXPECT_EQ(*opts, full_opts);
  // The key "x" is one the reader never asks for, so it must not make the reading fail.
  auto call = CallRecordFromJson(
      json::Json::parse(R"({"media":"video","outcome":"missed","durationMs":5,"x":1})"));
  ASSERT_TRUE(call) << call.error();
  // The extra parentheses keep the commas inside the braces from being taken as separators of
  // macro arguments.
  EXPECT_EQ(*call, (CallRecord{"video", "missed", 5}));
  // The text has no "mime" key, so this also shows that a missing field is not an error. "YWJj" is
  // a full group of four characters, three bytes without padding.
  auto f = FileFromJson(json::Json::parse(R"({"name":"n","data":"YWJj"})"));
  ASSERT_TRUE(f) << f.error();
  EXPECT_EQ(f->Data, Bytes({'a', 'b', 'c'}));
}

// Each text spoils a single thing and leaves the other keys out, so the error can come only from
// that spot.
TEST(RecordJson, BadInputsAreRefused) {
  // "YWI" lacks the "=" that two bytes need. "_-8=" has the right length and padding, but "_" and
  // "-" are not in the standard alphabet.
  const struct {
    const char* name;
    const char* text;
    const char* want;
  } cases[] = {
      {"unpadded base64", R"({"data":"YWI"})", "illegal base64 data at input byte"},
      {"url-safe base64", R"({"data":"_-8="})", "illegal base64 data at input byte"},
      {"bytes as a number", R"({"data":5})", "cannot unmarshal number into field data"},
      {"width as text", R"({"width":"5"})", "cannot unmarshal string into field width"},
      {"not an object", R"([1])", "cannot unmarshal array into object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = OutgoingFileFromJson(json::Json::parse(c.text));
    ASSERT_FALSE(r);
    // Only a part of the message is looked for, so text around it, such as a position after "input
    // byte", does not matter. On a mismatch the whole error is printed.
    EXPECT_NE(r.error().Text().find(c.want), std::string::npos) << r.error();
  }
  // The bad value sits one level down, in the start of a mention. Finding "field mentions" in the
  // text shows that ReadList added the outer key and that the error reached the caller through its
  // reader.
  auto opts = SendOptionsFromJson(json::Json::parse(R"({"mentions":[{"start":"x"}]})"));
  ASSERT_FALSE(opts);
  EXPECT_NE(opts.error().Text().find("field mentions"), std::string::npos) << opts.error();
}

// Covers presence and huddle records. The presence map is given with u-2 first and expected with
// u-1 first, which pins the sorted order. Empty maps and lists come out as null, and false flags
// are written.
TEST(RecordJson, EventFamily) {
  Check(std::vector<Golden>{
      Golden{"empty presence update", EncodeJson(PresenceUpdate{}),
             R"({"accountId":"","presence":null})"},
      Golden{"presence update",
             EncodeJson(PresenceUpdate{"a-1", {{"u-2", "away"}, {"u-1", "active"}}}),
             R"({"accountId":"a-1","presence":{"u-1":"active","u-2":"away"}})"},
      Golden{"empty huddle update", EncodeJson(HuddleUpdate{}),
             R"({"accountId":"","channelId":"","active":false,"userIds":null})"},
      Golden{"huddle update", EncodeJson(HuddleUpdate{"a-1", "c-1", true, {"u-1"}}),
             R"({"accountId":"a-1","channelId":"c-1","active":true,"userIds":["u-1"]})"},
      Golden{"empty huddle grant", EncodeJson(HuddleGrant{}),
             R"({"token":"","url":"","room":"","e2ee":false})"},
      Golden{"huddle grant", EncodeJson(HuddleGrant{"t", "wss://x", "r", true}),
             R"({"token":"t","url":"wss://x","room":"r","e2ee":true})"},
  });
}

// By default nlohmann's dump throws on text that is not UTF-8, so one bad byte in a name would
// cost the whole record; this pins that EncodeJson puts U+FFFD in its place.
TEST(RecordJson, InvalidUtf8IsReplacedNotThrown) {
  // The expected text is an ordinary literal because a raw one would not turn \xEF and the like
  // into bytes. A hex escape takes in every hex digit that follows, so the letter after it must
  // not be one of a to f; "z" ends it.
  EXPECT_EQ(EncodeJson(Customer{"c", "a\xFFz"}), "{\"id\":\"c\",\"name\":\"a\xEF\xBF\xBDz\"}");
}

}  // namespace
}  // namespace vostrel::shell
