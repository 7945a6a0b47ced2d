// Attachments: the naming and kind rules, the record that an upload builds (preview limit, MIME
// default, kinds), upload refusals, an image sent with its preview that the peer downloads and
// opens, look-ups of unknown messages and attachments, and downloads bounded by the record and by
// the configured cap, streamed and checked against their digest.
#include "desktop/internal/app/attachments.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "base/format.h"
#include "client/attachment/attachment.h"
#include "client/chatapi/client.h"
#include "desktop/internal/app/app.h"
#include "desktop/internal/app/convert.h"
#include "desktop/internal/app/two_accounts_fixture.h"
#include "tests/chatserver/server.h"

namespace vostrel::app {
namespace {

using testing::Account;
using testing::Sentence;

// Byte i is seed + 7i modulo 256, so Filled(3, 1) gives 1, 8, 15. As 7 is odd, the pattern repeats
// only after 256 bytes, and two different seeds differ at every index, which lets a mixed-up file
// or preview show as a mismatch.
Bytes Filled(size_t n, uint8_t seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 7);
  return b;
}

// Each row pins one step of the name rule or the order of two steps. Control characters go first,
// so "x/\n../evil" becomes "x/../evil" and the part after the last slash is "evil". Leading dots
// are stripped after the folder part, which is why "../../etc/passwd" ends as "passwd" and ".."
// falls back to "attachment".
TEST(AttachmentNames, SanitizeFilename) {
  struct Case {
    std::string name, in, want;
  };
  // Two bytes, 0xc3 and the continuation byte 0xa9. It is joined to other text at run time because
  // a "b" written straight after \xa9 in one literal would be read as a further hex digit.
  const std::string e_acute = "\xc3\xa9";
  // The NUL row passes the length 10, since a plain literal would end at its second byte. The long
  // rows look at the byte at index 255: after 254 letters it is the second byte of the accented
  // letter, so the cut moves back to 254. After 253 letters and a four-byte character it is that
  // character's third byte, so the cut moves back twice to 253.
  const std::vector<Case> cases = {
      {"plain", "report.pdf", "report.pdf"},
      {"trimmed", "  report.pdf \t", "report.pdf"},
      {"folder, backslash and name", "folder/sub\\report.pdf", "report.pdf"},
      {"climbing out", "../../etc/passwd", "passwd"},
      {"Windows path", "C:\\Users\\x\\..\\boot.ini", "boot.ini"},
      {"leading dots", "...hidden", "hidden"},
      {"only dots", "..", "attachment"},
      {"empty", "", "attachment"},
      {"ends in a folder", "folder/", "attachment"},
      {"NUL and controls removed", std::string("a\0b\x01\x1f\x7f.txt", 10), "ab.txt"},
      {"a newline cannot hide a folder", "x/\n../evil", "evil"},
      {"C1 control removed", "bell\xc2\x85.txt", "bell.txt"},
      {"other characters kept", "f\xc2\xa0\xc3\xa9\xe6\x97\xa5.txt",
       "f\xc2\xa0\xc3\xa9\xe6\x97\xa5.txt"},
      {"300 bytes cut to 255", std::string(300, 'a'), std::string(255, 'a')},
      {"cut before a character that would be split", std::string(254, 'a') + e_acute,
       std::string(254, 'a')},
      {"a character that ends at 255 stays", std::string(253, 'a') + e_acute + "b",
       std::string(253, 'a') + e_acute},
      {"a four-byte character at the cut", std::string(253, 'a') + "\xf0\x9f\x98\x80",
       std::string(253, 'a')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(sanitizeFilename(c.in), c.want);
  }
}

// Runs one MIME table through both directions: protoKind, which sets the kind on upload, and
// toShellAttachments, which names it for display. The rows also fix that letter case and
// parameters such as "; codecs=opus" do not change the kind, and that an empty type is a file.
TEST(AttachmentNames, KindsFromTheTypeAndForTheFrontEnd) {
  using K = payload::Attachment::Kind;
  struct Case {
    std::string mime;
    K sent;
    std::string shown_for_kind_0;
  };
  const std::vector<Case> cases = {
      {"image/png", K::KIND_IMAGE, "image"},
      {"VIDEO/mp4", K::KIND_VIDEO, "video"},
      {"audio/ogg; codecs=opus", K::KIND_VOICE_NOTE, "voice_note"},
      {"application/pdf", K::KIND_FILE, "file"},
      {"", K::KIND_FILE, "file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mime);
    EXPECT_EQ(protoKind(c.mime), c.sent);
    // A record of kind 0 (another client's) is shown with the kind that its type gives; a record
    // with a kind is shown with that kind whatever its type.
    auto shown = toShellAttachments({{.cdn_key = "k", .mime_type = c.mime},
                                     {.cdn_key = "k2", .kind = c.sent, .mime_type = "text/plain"}});
    // Must stop the test on failure, since both elements are indexed next.
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_EQ(shown[0].Kind, c.shown_for_kind_0);
    // The second record says text/plain, which by type alone would be "file". For the image, video
    // and audio rows a match therefore proves that the recorded kind wins over the type.
    EXPECT_EQ(shown[1].Kind, c.shown_for_kind_0);
  }
  EXPECT_TRUE(toShellAttachments({}).empty());
}

// The limit is size + 4096 while that stays under the cap: 1000 gives 5096. At (1 << 20) - 4096
// the room left is exactly the slack, so the cap itself is returned. In the last row only 10 bytes
// of room remain, and the cap is returned before any addition could overflow int64_t.
TEST(AttachmentNames, DownloadLimitIsTheRecordPlusSlackWithinTheCap) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  struct Case {
    std::string name;
    uint64_t size;
    int64_t cap, want;
  };
  const std::vector<Case> cases = {
      {"small file", 1000, 1 << 20, 5096},
      {"empty file", 0, 1 << 20, 4096},
      {"slack reaches the cap", (1 << 20) - 4096, 1 << 20, 1 << 20},
      {"slack would pass the cap", (1 << 20) - 100, 1 << 20, 1 << 20},
      {"claims more than the cap", 5u << 20, 1 << 20, 1 << 20},
      {"claims the most a record can", std::numeric_limits<uint64_t>::max(), 1 << 20, 1 << 20},
      {"no overflow near the top", static_cast<uint64_t>(kMax) - 10, kMax, kMax},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(downloadLimit(c.size, c.cap), c.want);
  }
}

// The helpers reach around the client on both sides: they read or replace what the server stores,
// and send records that the normal send path would not build.
class Attachments : public testing::TwoAccounts {
 protected:
  // Goes from the record's key to the stored object in two look-ups and returns a copy, so a test
  // can alter the result without touching the server.
  Bytes Object(const std::string& cdn_key) {
    return server_->With(
        [&](chatserver::State& s) { return s.objects[s.attachments[cdn_key]].data; });
  }
  // Swaps the stored bytes behind an existing key. Records already delivered keep their old size,
  // key, nonce and digest, so the next download meets an object that no longer fits its record.
  void SetObject(const std::string& cdn_key, Bytes data) {
    server_->With([&](chatserver::State& s) {
      s.objects[s.attachments[cdn_key]].data = std::move(data);
      return 0;
    });
  }
  size_t ObjectCount() {
    return server_->With([](chatserver::State& s) { return s.attachments.size(); });
  }
  // Uploads without sending a message, so the caller can inspect or change the record first. It
  // uses EXPECT because a fatal ASSERT cannot be used in a function that returns a value; after a
  // failure the caller goes on with an empty record.
  payload::Attachment MustUpload(Account& from, const shell::OutgoingFile& f) {
    auto a = from.client->upload(ctx_, *from.client->API(), f);
    EXPECT_TRUE(a) << a.error();
    return a ? *a : payload::Attachment{};
  }
  // Sends records of the sender's choosing and waits until `to` has the message.
  shell::Message SendRecords(Account& from, Account& to, const std::string& channel,
                             std::vector<payload::Attachment> records) {
    // This id travels inside the encoded body and is what the receiver's wait matches on, so
    // messages from earlier steps cannot be taken for this one.
    const std::string id = Uuid::New().String();
    auto body = payload::Encode({.Attachments = std::move(records), .ClientMsgID = id});
    EXPECT_TRUE(body);
    EXPECT_TRUE(from.client->Messaging()->SendToChannel(ctx_, *Uuid::Parse(channel), *body));
    auto heard = to.heard.WaitClientID(id);
    EXPECT_TRUE(heard);
    return heard ? *heard : shell::Message{};
  }
  // Gives the bound that the download was refused at, or -1 for any other error. One comparison
  // thus checks both the error's type and its limit; -1 cannot clash with a real bound because
  // downloadLimit never goes below 0.
  static int64_t DownloadLimit(const Error& err) {
    const auto* e = As<chatapi::ErrDownloadTooLarge>(err);
    return e ? e->Limit : -1;
  }
};

TEST_F(Attachments, RecordCarriesTheSealedFileAndAPreviewUpToTheLimit) {
  using K = payload::Attachment::Kind;
  struct Case {
    std::string name;
    shell::OutgoingFile file;
    std::string mime;
    K kind;
    // Also true for rows without a preview: an empty one passes the size check and is copied as
    // empty, so the same comparison holds.
    bool preview_kept;
    uint32_t width, height;
  };
  const std::vector<Case> cases = {
      {"preview of exactly 24 KiB is kept",
       {.Name = "photo.png",
        .Mime = "image/png",
        .Data = Filled(3000, 1),
        .Width = 640,
        .Height = 480,
        .Preview = Filled(24576, 2),
        .PreviewMime = "image/jpeg"},
       "image/png",
       K::KIND_IMAGE,
       true,
       640,
       480},
      {"one byte more drops the preview and its type",
       {.Name = "photo.png",
        .Mime = "image/png",
        .Data = Filled(3000, 3),
        .Preview = Filled(24577, 4),
        .PreviewMime = "image/jpeg"},
       "image/png",
       K::KIND_IMAGE,
       false,
       0,
       0},
      {"no type",
       {.Name = "blob", .Data = Filled(10, 5)},
       "application/octet-stream",
       K::KIND_FILE,
       true,
       0,
       0},
      {"audio is a voice note",
       {.Name = "memo.ogg", .Mime = "audio/ogg", .Data = Filled(99, 6)},
       "audio/ogg",
       K::KIND_VOICE_NOTE,
       true,
       0,
       0},
      {"sizes out of range are clamped",
       {.Name = "clip.mp4",
        .Mime = "video/mp4",
        .Data = Filled(1, 7),
        .Width = -5,
        .Height = int64_t{1} << 40},
       "video/mp4",
       K::KIND_VIDEO,
       true,
       0,
       std::numeric_limits<uint32_t>::max()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    payload::Attachment a = MustUpload(*alice_, c.file);
    EXPECT_EQ(a.mime_type, c.mime);
    EXPECT_EQ(a.kind, c.kind);
    EXPECT_EQ(a.filename, c.file.Name);
    EXPECT_EQ(a.size_bytes, c.file.Data.size());
    EXPECT_EQ(a.cdn_number, 3u);
    EXPECT_EQ(a.preview, c.preview_kept ? c.file.Preview : Bytes{});
    EXPECT_EQ(a.preview_mime_type, c.preview_kept ? c.file.PreviewMime : "");
    EXPECT_EQ(a.width, c.width);
    EXPECT_EQ(a.height, c.height);
    // An upload leaves duration and waveform unset, even for the audio row that is marked as a
    // voice note.
    EXPECT_EQ(a.duration_ms, 0u);
    EXPECT_TRUE(a.waveform.empty());
    // What the server stores is the sealed file that the record's key, nonce and digest open.
    Bytes stored = Object(a.cdn_key);
    // Sealing adds exactly one tag to the plaintext, while size_bytes in the record stays the
    // plaintext size.
    EXPECT_EQ(stored.size(), c.file.Data.size() + attachment::kTagSize);
    auto opened = attachment::Open(stored, a.key, a.nonce, a.digest);
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_EQ(*opened, c.file.Data);
  }
}

// Each row makes one file of a send fail and checks that the error names that file, keeps its
// cause and leaves no message behind, even where an earlier file had already been uploaded.
TEST_F(Attachments, RefusedUploadsEndTheSend) {
  const shell::OutgoingFile good{.Name = "a.txt", .Mime = "text/plain", .Data = Filled(10, 1)};
  struct Case {
    std::string name;
    // Setups change the one server that all rows share and are not undone, so row order matters:
    // the third row has to switch storage back on after the second turned it off.
    std::function<void()> setup;
    std::vector<shell::OutgoingFile> files;
    std::string file_name, sentence;
    std::function<bool(const Error&)> cause;
  };
  const std::vector<Case> cases = {
      {"an empty file after a good one",
       [] {},
       {good, {.Name = "empty \"x\".txt", .Mime = "text/plain"}},
       "empty \"x\".txt",
       "\"empty \\\"x\\\".txt\" is empty.",
       [](const Error&) { return true; }},
      {"no attachment storage",
       [&] {
         server_->With([](chatserver::State& s) {
           s.attachments_enabled = false;
           return 0;
         });
       },
       {good},
       "a.txt",
       "This server does not accept attachments.",
       [](const Error& e) {
         const auto* u = As<chatapi::ErrAttachmentsUnavailable>(e);
         return u && u->Status == 501;
       }},
      {"too large for the server",
       [&] {
         server_->With([](chatserver::State& s) {
           s.attachments_enabled = true;
           s.attachment_limit = 30;
           return 0;
         });
       },
       {good, {.Name = "big.bin", .Data = Filled(100, 2)}},
       "big.bin",
       "",
       [](const Error& e) {
         const auto* t = As<chatapi::ErrAttachmentTooLarge>(e);
         // 116 is the sealed size, 100 bytes plus a 16-byte tag. The good file before it seals to
         // 26 bytes and fits the limit of 30, so the refusal falls on big.bin.
         return t && t->Size == 116;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.setup();
    auto sent = alice_->app->Send(ctx_, channel_, "with files", c.files, {});
    ASSERT_FALSE(sent);
    // Searching backwards from position 0 can only match at the start, so this is a prefix test.
    // The name is quoted with %q, which escapes the quotes inside it.
    EXPECT_EQ(sent.error().Text().rfind("app: attach " + Sprintf("%q", c.file_name) + ": ", 0), 0u)
        << sent.error();
    // An empty sentence means that the row does not check the user-facing text.
    if (!c.sentence.empty()) {
      EXPECT_EQ(Sentence(sent.error()), c.sentence);
    }
    EXPECT_TRUE(c.cause(sent.error())) << sent.error();
  }
  // Nothing was sent or archived.
  auto page = alice_->app->History(ctx_, channel_, "", 10);
  ASSERT_TRUE(page) << page.error();
  EXPECT_TRUE(page->empty());
}

TEST_F(Attachments, ImageWithPreviewIsSentDownloadedAndOpenedByThePeer) {
  const Bytes image = Filled(200000, 9);
  const Bytes preview = Filled(1200, 11);
  // The name mixes both slash styles and a control character. It travels in the record unchanged
  // and is shown that way to the peer; only the download reduces it, first to
  // "shots\holiday/photo.png" and then to "photo.png".
  const shell::OutgoingFile photo{.Name = "shots\\holiday/\x01photo.png",
                                  .Mime = "image/png",
                                  .Data = image,
                                  .Width = 1920,
                                  .Height = 1080,
                                  .Preview = preview,
                                  .PreviewMime = "image/webp"};
  const shell::OutgoingFile notes{.Name = "notes.txt", .Data = Filled(50, 12)};
  // White space alone with files sends the files with empty text.
  auto sent = alice_->app->Send(ctx_, channel_, " \n ", {photo, notes}, {});
  ASSERT_TRUE(sent) << sent.error();
  EXPECT_EQ(sent->Body, "");
  ASSERT_EQ(sent->Attachments.size(), 2u);

  auto heard = bob_->heard.WaitClientID(sent->ClientID);
  ASSERT_TRUE(heard);
  ASSERT_EQ(heard->Attachments.size(), 2u);
  const shell::Attachment& shown = heard->Attachments[0];
  EXPECT_EQ(shown, sent->Attachments[0]);
  EXPECT_EQ(shown.Kind, "image");
  EXPECT_EQ(shown.Name, photo.Name);
  EXPECT_EQ(shown.Mime, "image/png");
  EXPECT_EQ(shown.Size, 200000);
  EXPECT_EQ(shown.Width, 1920);
  EXPECT_EQ(shown.Height, 1080);
  // The preview comes with the message itself as a data URL, so it can be shown before the file is
  // downloaded.
  EXPECT_EQ(shown.Preview, "data:image/webp;base64," + Base64Encode(preview));
  EXPECT_EQ(heard->Attachments[1].Kind, "file");
  EXPECT_EQ(heard->Attachments[1].Mime, "application/octet-stream");

  // The attachment ID shown to the front end is the record's cdn_key, which the look-up compares
  // within that one message.
  auto file = bob_->app->Attachment(ctx_, heard->ID, shown.ID);
  ASSERT_TRUE(file) << file.error();
  EXPECT_EQ(file->Name, "photo.png");
  EXPECT_EQ(file->Mime, "image/png");
  EXPECT_EQ(file->Data, image);
  auto second = bob_->app->Attachment(ctx_, heard->ID, heard->Attachments[1].ID);
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(second->Name, "notes.txt");
  EXPECT_EQ(second->Data, notes.Data);
  // The sender opens it from her own archive as well.
  auto own = alice_->app->Attachment(ctx_, sent->ID, shown.ID);
  ASSERT_TRUE(own) << own.error();
  EXPECT_EQ(own->Data, image);
}

// All these misses end in the same sentence, so the caller is not told whether the message or the
// attachment was missing.
TEST_F(Attachments, UnknownMessageOrAttachmentIsNotAvailable) {
  auto sent =
      alice_->app->Send(ctx_, channel_, "one file",
                        {{.Name = "a.txt", .Mime = "text/plain", .Data = Filled(5, 1)}}, {});
  ASSERT_TRUE(sent) << sent.error();
  shell::Message text = MustSend(*alice_, channel_, "no files");
  const std::string key = sent->Attachments.at(0).ID;
  struct Case {
    std::string name, message, attachment;
  };
  const std::vector<Case> cases = {
      {"message not archived", Uuid::New().String(), key},
      {"message without attachments", text.ID, key},
      {"attachment the message does not carry", sent->ID, "other-key"},
      {"no attachment id", sent->ID, ""},
      {"the message's client id is not its id", sent->ClientID, key},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = alice_->app->Attachment(ctx_, c.message, c.attachment);
    ASSERT_FALSE(r);
    EXPECT_EQ(Sentence(r.error()), "That attachment is not available.");
  }
}

TEST_F(Attachments, DownloadIsBoundedByTheRecordAndTheCapAndChecked) {
  // Carol accepts at most 64 KiB per attachment.
  auto carol = SignIn("carol", "", 64 << 10);
  ASSERT_TRUE(carol);
  server_->With([&](chatserver::State& s) {
    s.workspaces[ws_].members[carol->user] = chatserver::WorkspaceMember{};
    return 0;
  });
  const std::string trio =
      server_->SeedChannel(ws_, 1, "files", {alice_->user, bob_->user, carol->user});

  payload::Attachment big = MustUpload(*alice_, {.Name = "big.bin", .Data = Filled(100 << 10, 1)});
  payload::Attachment liar = MustUpload(*alice_, {.Name = "liar.bin", .Data = Filled(70 << 10, 2)});
  // Changes only the record; the stored object stays at 70 KiB. Size plus slack would overflow
  // here, so the limit has to come from the cap.
  liar.size_bytes = std::numeric_limits<uint64_t>::max();
  payload::Attachment padded = MustUpload(*alice_, {.Name = "pad.bin", .Data = Filled(1000, 3)});
  payload::Attachment swapped = MustUpload(*alice_, {.Name = "swap.bin", .Data = Filled(1000, 4)});
  shell::Message at_bob = SendRecords(*alice_, *bob_, trio, {big, liar, padded, swapped});
  ASSERT_TRUE(carol->heard.WaitClientID(at_bob.ClientID));
  // Carol's look-up runs against her own archive, so the id is taken from the message she heard.
  const std::string at_carol = carol->heard.WaitClientID(at_bob.ClientID)->ID;

  // Within Bob's default cap the large file opens; past Carol's it is refused, also when its
  // record claims the largest size there is.
  auto opened = bob_->app->Attachment(ctx_, at_bob.ID, big.cdn_key);
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(opened->Data.size(), size_t{100} << 10);
  for (const auto* a : {&big, &liar}) {
    SCOPED_TRACE(a->filename);
    auto r = carol->app->Attachment(ctx_, at_carol, a->cdn_key);
    ASSERT_FALSE(r);
    // 64 << 10 is 65536, Carol's cap. Had the record's size decided, the limit for big.bin would
    // be 102400 + 4096 = 106496.
    EXPECT_EQ(DownloadLimit(r.error()), 64 << 10) << r.error();
  }

  // The record's size plus 4,096 bytes is the most that is read; the digest is checked on what
  // was read before anything is decrypted.
  const int64_t bound = 1000 + 4096;
  struct Case {
    std::string name;
    std::string key;
    Bytes object;
    int64_t limit;  // -1: the digest check refuses it
  };
  Bytes flipped = Object(swapped.cdn_key);
  flipped[0] ^= 1;
  // At 5097 bytes the stream is refused with limit 5096. At 5096 the whole object is read and then
  // fails the digest, which shows that the bound is inclusive. The flipped object keeps its sealed
  // length, so only the digest can catch it.
  const std::vector<Case> cases = {
      {"one byte over the bound", padded.cdn_key, Filled(bound + 1, 5), bound},
      {"exactly the bound", padded.cdn_key, Filled(bound, 5), -1},
      {"same length, one bit changed", swapped.cdn_key, flipped, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Replaces the object just before its download; the two rows that share the padded key each
    // need their own bytes in place.
    SetObject(c.key, c.object);
    auto r = bob_->app->Attachment(ctx_, at_bob.ID, c.key);
    ASSERT_FALSE(r);
    if (c.limit >= 0) {
      EXPECT_EQ(DownloadLimit(r.error()), c.limit) << r.error();
    } else {
      EXPECT_TRUE(Is(r.error(), attachment::ErrDigestMismatch)) << r.error();
    }
  }
}

}  // namespace
}  // namespace vostrel::app
