// Attachments and backup objects: presigned uploads and downloads, their limits, deadlines and
// refusals.
#include <gtest/gtest.h>

#include <limits>
#include <thread>

#include "base/format.h"
#include "client/chatapi/testing/fixture.h"

namespace vostrel::chatapi {
namespace {

using testing::ServerTest;

class ChatapiTransfersTest : public ServerTest {
 protected:
  void SetUp() override {
    // The base class must be set up first: the next line uses its `server` and `alice`.
    ServerTest::SetUp();
    ws = server->SeedWorkspace("Acme", "acme", {{alice, 1}});
  }
  std::string ws;
};

// Follows one attachment through form, PUT and GET and checks what the server saw at each step.
// Both address shapes run through the same client code, so TransferURL is tested with and without
// the base URL in front.
TEST_F(ChatapiTransfersTest, AttachmentRoundTrip) {
  const Bytes sealed = {9, 8, 7, 6, 5};
  for (bool relative : {false, true}) {
    SCOPED_TRACE(relative ? "server-relative upload address" : "absolute upload address");
    server->With([&](chatserver::State& s) { s.relative_upload_urls = relative; });
    auto form = client->RequestUploadForm(ctx, 5);
    ASSERT_TRUE(form.has_value()) << form.error();
    EXPECT_EQ(BodyOf(Last("POST /v1/attachments/form")), json::Json({{"upload_length", 5}}));
    EXPECT_FALSE(form->CDNKey.empty());
    EXPECT_EQ(form->CDNNumber, 3u);
    // rfind with position 0 can match only at the very start, so a result of 0 means "starts
    // with". The relative form must begin with "/objects/", the absolute one with the server's own
    // URL.
    EXPECT_EQ(form->UploadURL.rfind(relative ? "/objects/" : server->URL() + "/objects/", 0), 0u);
    EXPECT_EQ(form->Headers.at("X-Upload-Key"), form->CDNKey);

    ASSERT_TRUE(client->UploadAttachment(ctx, *form, sealed).has_value());
    auto put = Last("PUT /objects/{name}");
    EXPECT_EQ(put.Header("authorization"), "") << "presigned: no bearer token";
    // The form's headers have to arrive with the PUT as the server gave them.
    EXPECT_EQ(put.Header("x-upload-key"), form->CDNKey);
    EXPECT_EQ(put.Header("content-type"), "application/octet-stream");
    EXPECT_EQ(put.Header("content-length"), "5");
    EXPECT_EQ(put.body, std::string(AsString(sealed)));

    // The limit of 5 equals the length of `sealed`, so this also shows that a body of exactly the
    // largest size is accepted.
    auto got = client->DownloadAttachment(ctx, form->CDNKey, 5);
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_EQ(*got, sealed);
    // Unlike the presigned PUT, this request goes to an API route and must carry the token.
    EXPECT_EQ(Last("GET /v1/attachments/{key}").Header("authorization").rfind("Bearer ", 0), 0u);
  }
}

// Checks which refusals of the form request get a type of their own. The three error types are
// tested together in each case, so a refusal that matched two of them would fail.
TEST_F(ChatapiTransfersTest, UploadFormRefusals) {
  struct Case {
    const char* name;
    std::function<void()> script;
    std::string text;
    int unavailable = 0;  // ErrAttachmentsUnavailable status expected
    // The size ErrAttachmentTooLarge must report; 0 means that this type must not be found.
    int64_t too_large = 0;
    // True when the transport's own Error must still be there. The translated refusals replace it,
    // so for them it must be gone.
    bool plain_error = false;
  };
  const Case cases[] = {
      {"disabled on the server (501)",
       [&] { server->With([](chatserver::State& s) { s.attachments_enabled = false; }); },
       "chatapi: attachments are not available on this server (501)", 501},
      {"no such route (404)",
       [&] { server->FailNext("POST /v1/attachments/form", 1, 404, "404 page not found\n"); },
       "chatapi: attachments are not available on this server (404)", 404},
      {"too large (413)",
       [&] { server->FailNext("POST /v1/attachments/form", 1, 413, R"({"error":"big"})"); },
       "chatapi: the server will not store 12345 bytes", 0, 12345},
      {"other refusals stay the transport's",
       [&] { server->FailNext("POST /v1/attachments/form", 1, 500, R"({"error":"oops"})"); },
       "chatapi: POST /v1/attachments/form: 500 oops", 0, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The first case turns attachments off on the shared server. Without this line the later cases
    // would meet that 501 instead of their own scripted answer.
    server->With([](chatserver::State& s) { s.attachments_enabled = true; });
    c.script();
    // The server's 413 body says only "big"; the 12345 in the expected text and in Size comes from
    // this argument.
    auto form = client->RequestUploadForm(ctx, 12345);
    ASSERT_FALSE(form.has_value());
    EXPECT_EQ(form.error().Text(), c.text);
    const auto* unavailable = As<ErrAttachmentsUnavailable>(form.error());
    const auto* large = As<ErrAttachmentTooLarge>(form.error());
    // A type that is absent reads as 0, the default in the table, so one comparison covers both
    // presence and value.
    EXPECT_EQ(unavailable ? unavailable->Status : 0, c.unavailable);
    EXPECT_EQ(large ? large->Size : 0, c.too_large);
    EXPECT_EQ(As<Error>(form.error()) != nullptr, c.plain_error);
  }
}

TEST_F(ChatapiTransfersTest, UploadAddressesAreCheckedAndNeverPrinted) {
  auto form = client->RequestUploadForm(ctx, 3).value();
  // A storage refusal names the address without its query (the presigned credentials).
  UploadForm tampered = form;
  // One more character at the end of the address spoils its signature, so the storage itself
  // answers 403 and no scripted refusal is needed.
  tampered.UploadURL += "0";
  auto refused = client->UploadAttachment(ctx, tampered, Bytes{1, 2, 3});
  ASSERT_FALSE(refused.has_value());
  const Error* e = As<Error>(refused.error());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Status, 403);
  // Everything before the '?' may appear in an error; the query after it may not.
  std::string bare = form.UploadURL.substr(0, form.UploadURL.find('?'));
  EXPECT_EQ(e->Path, "PUT " + bare);
  EXPECT_EQ(refused.error().Text(),
            "chatapi: PUT " + bare + ": 403 <Error><Code>SignatureDoesNotMatch</Code></Error>");
  EXPECT_EQ(refused.error().Text().find("signature="), std::string::npos);

  struct Case {
    const char* name;
    std::string url;
    std::string error;
  };
  // The first two have a readable scheme that is not on the list. The third has no scheme to read,
  // so it fails in UrlScheme with another text. The ftp row also has a query, which the expected
  // text leaves out.
  const Case cases[] = {
      {"file", "file:///etc/passwd", R"(chatapi: transfer address scheme "file" is not allowed)"},
      {"ftp", "ftp://127.0.0.1/x?sig=secret",
       R"(chatapi: transfer address scheme "ftp" is not allowed)"},
      {"not a URL", "::nonsense", "chatapi: parse transfer address: Bad scheme"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UploadForm f = form;
    f.UploadURL = c.url;
    // Forgets the form request and earlier uploads, so the empty list below proves that the
    // address was refused before anything was sent.
    server->ClearRequests();
    auto r = client->UploadAttachment(ctx, f, Bytes{1, 2, 3});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Text(), c.error);
    EXPECT_TRUE(server->Requests().empty());
  }
}

// Covers the size limit on both sides, a sink that fails, and keys that need escaping or cannot be
// a path segment.
TEST_F(ChatapiTransfersTest, DownloadLimits) {
  struct Case {
    const char* name;
    size_t body;
    int64_t max;
    std::string error;
  };
  // 100 and 101 bytes sit on either side of the limit of 100. The last row passes the largest
  // int64_t, where a comparison that added to the limit or to the count carelessly could overflow.
  // An empty error text means success.
  const Case cases[] = {
      {"exactly the largest size", 100, 100, ""},
      {"one byte more", 101, 100,
       "chatapi: attachment is larger than the 100 bytes its pointer claimed"},
      {"far more", 100000, 100,
       "chatapi: attachment is larger than the 100 bytes its pointer claimed"},
      {"fewer bytes are fine", 40, 100, ""},
      {"the largest size a pointer can claim", 40, std::numeric_limits<int64_t>::max(), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // FailNext scripts any status, here a 200 with a body of the wanted length, so the key "k"
    // need not exist on the server.
    server->FailNext("GET /v1/attachments/{key}", 1, 200, std::string(c.body, 'z'));
    auto got = client->DownloadAttachment(ctx, "k", c.max);
    if (c.error.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error();
      EXPECT_EQ(got->size(), c.body);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Text(), c.error);
    }
  }
  // Streamed: the sink never sees a byte past the limit, however long the body.
  server->FailNext("GET /v1/attachments/{key}", 1, 200, std::string(1 << 20, 'z'));
  // Counts only what the sink was given. A chunk that would cross the limit is withheld whole, so
  // this may end anywhere from 0 to 1000, depending on how the body is cut into chunks.
  int64_t seen = 0;
  auto streamed = client->StreamAttachment(ctx, "k", 1000, [&](std::string_view chunk) {
    seen += static_cast<int64_t>(chunk.size());
    return Ok();
  });
  ASSERT_FALSE(streamed.has_value());
  const auto* too_large = As<chatapi::ErrDownloadTooLarge>(streamed.error());
  ASSERT_NE(too_large, nullptr) << streamed.error();
  EXPECT_EQ(too_large->Limit, 1000);
  EXPECT_LE(seen, 1000);
  // A sink that fails ends the transfer with its own error.
  const vostrel::Error full = vostrel::Error::Sentinel("disk full");
  server->FailNext("GET /v1/attachments/{key}", 1, 200, std::string(100, 'z'));
  streamed =
      client->StreamAttachment(ctx, "k", 1000, [&](std::string_view) -> Result<> { return full; });
  ASSERT_FALSE(streamed.has_value());
  EXPECT_TRUE(Is(streamed.error(), full)) << streamed.error();
  // The key is one escaped path segment; a refusal names it as given.
  auto missing = client->DownloadAttachment(ctx, "a/b?c", 10);
  ASSERT_FALSE(missing.has_value());
  // On the wire '/' becomes %2F and '?' becomes %3F, so the key cannot add a path level or start a
  // query.
  EXPECT_EQ(Last("GET /v1/attachments/{key}").target, "/v1/attachments/a%2Fb%3Fc");
  // The first 404 is the status, the second belongs to the server's own text.
  EXPECT_EQ(missing.error().Text(), "chatapi: GET /v1/attachments/a/b?c: 404 404 page not found");
  // Escaping leaves dots as they are, so ".." would still mean the parent level in a path; it is
  // refused instead.
  auto dots = client->DownloadAttachment(ctx, "..", 10);
  ASSERT_FALSE(dots.has_value());
  EXPECT_EQ(dots.error().Text(), "chatapi: attachment key is not a valid path segment");
}

// Holds each download at the server, moves a fake clock and looks at whether the call ends with an
// error. No case waits for real minutes.
TEST_F(ChatapiTransfersTest, AttachmentDeadlines) {
  auto form = client->RequestUploadForm(ctx, 1).value();
  ASSERT_TRUE(client->UploadAttachment(ctx, form, Bytes{1}).has_value());
  struct Case {
    const char* name;
    std::optional<Duration> caller_deadline;
    Duration advance;
    bool fails;
  };
  // The first two rows enclose the added deadline: 30:00 fails and 29:59 passes. The last row
  // moves 31 minutes into a two-hour deadline, which would fail if the 30 minutes were applied to
  // it as well.
  const Case cases[] = {
      {"no deadline: 30 minutes are added", std::nullopt, std::chrono::minutes(30), true},
      {"no deadline: not shorter than 30 minutes", std::nullopt,
       std::chrono::minutes(30) - Seconds(1), false},
      {"the caller's shorter deadline stays", Seconds(5), Seconds(5), true},
      {"the caller's longer deadline stays", std::chrono::hours(2), std::chrono::minutes(31),
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new clock for each case, so that earlier advances do not count towards this one.
    FakeClock clock;
    Context base = Context::Background(&clock);
    CancelFunc release = [] {};
    // Without a caller's deadline, `base` stays as it is and `release` stays the empty function,
    // so it can be called at the end in both cases.
    if (c.caller_deadline) std::tie(base, release) = WithTimeout(base, *c.caller_deadline);
    // Set up before the thread starts, or the request could pass before the hold is in place.
    auto gate = server->HoldNext("GET /v1/attachments/{key}");
    Result<Bytes> got = vostrel::Error("not run");
    std::thread t(
        [&, call_ctx = base] { got = client->DownloadAttachment(call_ctx, form.CDNKey, 1); });
    // The clock may move only once the request has arrived, because by then the deadline is set.
    // Were it moved 30 minutes earlier, the added deadline would count from the new time and the
    // first case would not fail.
    ASSERT_TRUE(gate->Arrived());
    clock.Advance(c.advance);
    gate->Open();
    // `got` is written by the other thread and may be read only after this join.
    t.join();
    release();
    if (c.fails) {
      ASSERT_FALSE(got.has_value());
      EXPECT_TRUE(Is(got.error(), ErrDeadlineExceeded)) << got.error();
      EXPECT_EQ(got.error().Text(), "chatapi: download attachment: context deadline exceeded");
    } else {
      ASSERT_TRUE(got.has_value()) << got.error();
    }
  }
}

// Checks the exact requests of both directions: announce, PUT and commit for the upload, lookup
// and object GET for the download.
TEST_F(ChatapiTransfersTest, SegmentRoundTrip) {
  ASSERT_TRUE(client->EnableBackups(ctx, ws, {30, false, {1, {1}, {2}, {3}, {4}, {}, 0}, {5}}));
  ASSERT_TRUE(client->ClaimBackupWriter(ctx, ws).has_value());
  const Bytes header = {0x0a, 0x01};
  const Bytes sealed(5000, 0x42);
  // Drops the setup requests, so that the count and the positions in `reqs` below belong to the
  // upload alone.
  server->ClearRequests();
  auto id = client->UploadBackupSegment(ctx, ws, header, sealed);
  ASSERT_TRUE(id.has_value()) << id.error();
  auto reqs = server->Requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].route, "POST /v1/workspaces/{ws}/backups/segments");
  // The two header bytes 0x0a 0x01 read "CgE=" in base64. The size and the digest describe the
  // sealed bytes, not the header.
  EXPECT_EQ(BodyOf(reqs[0]),
            json::Json({{"header", "CgE="},
                        {"size", 5000},
                        {"sha256", "Y7dUg47V9wMpKfYZvCq2D5QeqBiQpu6E/v6oFBVJrBQ="}}));
  EXPECT_EQ(reqs[1].route, "PUT /objects/{name}");
  EXPECT_EQ(reqs[1].Header("authorization"), "");
  EXPECT_EQ(reqs[1].body.size(), 5000u);
  EXPECT_EQ(reqs[2].target, "/v1/workspaces/" + ws + "/backups/segments/" + *id + "/commit");
  // The commit names the segment in its path and sends no body.
  EXPECT_EQ(reqs[2].body, "");

  auto segs = client->MemberBackupSegments(ctx, ws, alice).value();
  ASSERT_EQ(segs.size(), 1u);
  EXPECT_EQ(segs[0].ID, *id);
  EXPECT_EQ(segs[0].Header, header);
  EXPECT_EQ(segs[0].Size, 5000);

  server->ClearRequests();
  auto back = client->DownloadBackupSegment(ctx, ws, *id);
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(*back, sealed);
  reqs = server->Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].route, "GET /objects/{name}");
  EXPECT_EQ(reqs[1].Header("authorization"), "");
}

// A failure at the PUT, from the storage or from the address check, must end the upload before the
// commit.
TEST_F(ChatapiTransfersTest, SegmentUploadFailuresLeaveItUncommitted) {
  ASSERT_TRUE(client->EnableBackups(ctx, ws, {30, false, {1, {1}, {2}, {3}, {4}, {}, 0}, {5}}));
  ASSERT_TRUE(client->ClaimBackupWriter(ctx, ws).has_value());
  server->FailNext("PUT /objects/{name}", 1, 403, "<Error>denied</Error>");
  server->ClearRequests();
  auto id = client->UploadBackupSegment(ctx, ws, Bytes{1}, Bytes{2, 3});
  ASSERT_FALSE(id.has_value());
  EXPECT_EQ(id.error().Text(), "chatapi: PUT backup segment: 403 <Error>denied</Error>");
  // The path of the refusal is a fixed name, so the presigned address of the segment does not show
  // in it.
  EXPECT_EQ(As<Error>(id.error())->Path, "PUT backup segment");
  // The requests were cleared just before the upload, so a commit found here could only come from
  // the failed attempt.
  EXPECT_FALSE(server->Last("POST /v1/workspaces/{ws}/backups/segments/{id}/commit").has_value());

  // The announcement is scripted to name a file address, which shows that addresses for segments
  // pass the same check as those of attachments.
  server->FailNext("POST /v1/workspaces/{ws}/backups/segments", 1, 200,
                   R"({"segment_id":"s","upload_url":"file:///tmp/x","headers":{}})");
  auto bad = client->UploadBackupSegment(ctx, ws, Bytes{1}, Bytes{2, 3});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Text(), R"(chatapi: transfer address scheme "file" is not allowed)");
}

TEST_F(ChatapiTransfersTest, ObjectDownloadsAreCheckedBySizeAndDigest) {
  const Bytes hundred(100, 'x');
  // The base64 digest that goes with `hundred`; the first row succeeds only when the two agree.
  const std::string digest_of_hundred = "Cey268i878cz9vLsRPeRq+7WqZ7fDMMVGWN4mK69Utg=";
  struct Case {
    const char* name;
    std::string segment;  // the segment record of the answer
    std::string url;
    int object_status;
    std::string object;
    std::string error;
  };
  // Builds the segment record as the server would send it, with size and digest free to disagree
  // with the object.
  auto seg = [](int64_t size, const std::string& sha) {
    return Sprintf(R"({"id":"s1","size":%d,"sha256":"%s"})", size, sha);
  };
  const std::string url = "/objects/anything";
  // The order of checks shows in the texts: address, status, length, digest. For a body of 150 the
  // error says 101 bytes, because reading stops one past the expected 100. The last row has an
  // empty digest too, but fails on its length first.
  const Case cases[] = {
      {"exact size and digest", seg(100, digest_of_hundred), url, 200, std::string(100, 'x'), ""},
      {"one byte short", seg(100, digest_of_hundred), url, 200, std::string(99, 'x'),
       "chatapi: backup object is 99 bytes, want 100"},
      {"longer is read only to size + 1", seg(100, digest_of_hundred), url, 200,
       std::string(150, 'x'), "chatapi: backup object is 101 bytes, want 100"},
      {"recorded digest empty", seg(100, ""), url, 200, std::string(100, 'x'),
       "chatapi: backup segment s1 is not the bytes that were uploaded"},
      {"digest differs", seg(100, "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="), url, 200,
       std::string(100, 'x'), "chatapi: backup segment s1 is not the bytes that were uploaded"},
      {"storage refuses", seg(100, digest_of_hundred), url, 404, "NoSuchKey",
       "chatapi: GET backup object: 404 NoSuchKey"},
      {"not http", seg(100, digest_of_hundred), "file:///etc/passwd", 200, "",
       R"(chatapi: transfer address scheme "file" is not allowed)"},
      {"the largest size a server can name", seg(std::numeric_limits<int64_t>::max(), ""), url, 200,
       std::string(100, 'x'), "chatapi: backup object is 100 bytes, want 9223372036854775807"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Two answers are scripted for each case: the lookup that names address and record, then the
    // object itself.
    server->FailNext("GET /v1/workspaces/{ws}/backups/segments/{id}", 1, 200,
                     Sprintf(R"({"url":"%s","segment":%s})", c.url, c.segment));
    server->FailNext("GET /objects/{name}", 1, c.object_status, c.object);
    auto got = client->DownloadBackupSegment(ctx, ws, "s1");
    if (c.error.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error();
      EXPECT_EQ(*got, hundred);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Text(), c.error);
    }
    // A scripted object answer that was not used must not reach the next case.
    server->ClearScripts();
  }
}

// Uploads an attachment, names it to BackupFiles and fetches it by the same key through the backup
// route. No size is passed to the download; it comes from the lookup.
TEST_F(ChatapiTransfersTest, BackupFileDownload) {
  ASSERT_TRUE(client->EnableBackups(ctx, ws, {30, true, {1, {1}, {2}, {3}, {4}, {}, 0}, {5}}));
  auto form = client->RequestUploadForm(ctx, 4).value();
  ASSERT_TRUE(client->UploadAttachment(ctx, form, Bytes{1, 2, 3, 4}));
  ASSERT_TRUE(client->BackupFiles(ctx, ws, {form.CDNKey}).has_value());
  auto got = client->DownloadBackupFile(ctx, ws, form.CDNKey);
  ASSERT_TRUE(got.has_value()) << got.error();
  EXPECT_EQ(*got, (Bytes{1, 2, 3, 4}));
  EXPECT_EQ(Last("GET /v1/workspaces/{ws}/backups/files/{key}").target,
            "/v1/workspaces/" + ws + "/backups/files/" + form.CDNKey);
}

}  // namespace
}  // namespace vostrel::chatapi
