// The video library's resumable upload against the fake platform and its presigned storage:
// parts, URLs and completion on the main path; retries and back-off on a fake clock (503 every
// time, 403 once, 400, a reply without ETag); resuming; abandoning; many workers on real threads;
// waiting for encoding; the thin library calls.
#include "cloud/video.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include "base/clock.h"
#include "cloud/storage.h"
#include "cloud/testing/table.h"
#include "tests/cloudserver/server.h"

namespace vostrel::cloud {
namespace {

using cloudserver::Response;
using testing::Json200;

// The w, p, e and vid segments must match the names that ServicesClient and Video("vid") are
// given, since the fake server finds its replies by method and path. Change one side alone and no
// scripted route is hit.
const std::string kBase = "/v1/workspaces/w/projects/p/envs/e/svcs/vid/video";
const std::string kVideo = kBase + "/videos/v1";
// WaitUntilReady's test searches this text for the exact bytes "status":"ready", and the library
// table compares it whole with what the client gives back, so spacing and field order count here.
const std::string kVideoJSON =
    R"({"slug":"v1","title":"clip","description":"","status":"ready","duration_ms":0,"width":0,)"
    R"("height":0,"source_bytes":0,"hls_bytes":0,"progress_pct":100,"has_source":true,)"
    R"("created_at":"2026-01-02T03:04:05Z"})";

// The part number has to stay behind the last hyphen: the resume test reads it back from there out
// of the PUT path.
std::string PartKey(int64_t n) { return "v1/part-" + std::to_string(n); }

// The helpers read `server` and `services` at the time of the call instead of keeping copies. The
// retry test relies on that when it puts a fresh server and client in place for each row.
class VideoUploadTest : public testing::ServicesFixture {
 protected:
  // The base fixture goes first because it provides the server and client the helpers use. Process
  // id and test name in the file name keep tests that run at the same time in separate processes
  // off each other's file. The four characters of ".mp4" are what the title check later cuts off.
  void SetUp() override {
    ServicesFixture::SetUp();
    path_ = (std::filesystem::temp_directory_path() /
             ("vostrel-video-" + std::to_string(::getpid()) + "-" +
              ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".mp4"))
                .string();
  }
  // Removing a file that does not exist is no error for std::filesystem::remove, so tests that
  // never call WriteFile may leave path_ uncreated.
  void TearDown() override { std::filesystem::remove(path_); }

  // A file of `size` patterned bytes.
  void WriteFile(int64_t size) {
    content_.resize(static_cast<size_t>(size));
    // The period of 23 shares no factor with the part sizes 4 and 1000, so neighbouring parts
    // differ and a swap would show. With parts of 4 bytes, part 1 starts with 'A' and part 2 with
    // 'E'.
    for (size_t i = 0; i < content_.size(); ++i) content_[i] = static_cast<char>('A' + i % 23);
    int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // A failed ASSERT leaves only this helper, which is why it returns void; the calling test
    // itself carries on.
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, content_.data(), content_.size()), static_cast<ssize_t>(content_.size()));
    ::close(fd);
  }

  // Registration of video v1 with this plan, and presigned URLs of the fake's storage for the
  // parts asked for (at most part_count).
  void Plan(int64_t part_size, int64_t part_count) {
    server->Script(
        "POST " + kBase + "/videos",
        Json200(R"({"video_slug":"v1","upload_id":"u","key":"k","part_size":)" +
                std::to_string(part_size) + R"(,"part_count":)" + std::to_string(part_count) +
                R"(,"parts":[],"expires_at":"2026-01-02T03:04:05Z"})"));
    PresignParts(part_count);
    server->Handle("POST " + kVideo + "/complete",
                   [](const cloudserver::Call&) { return Json200(kVideoJSON); });
  }

  // Kept apart from Plan because a resumed upload registers nothing and still needs URLs. The
  // handler builds its reply for each request, so it can serve repeated and partial ranges.
  void PresignParts(int64_t part_count) {
    server->Handle("POST " + kVideo + "/parts", [this, part_count](const cloudserver::Call& c) {
      auto body = ParseJSON(c.request.body).value();
      std::string parts;
      // The requested range is cut at part_count: with three parts, a request for 1 to 50 yields
      // URLs for 1, 2 and 3. A `from` past the end yields an empty list.
      for (int64_t n = body["from"].get<int64_t>();
           n <= std::min(body["to"].get<int64_t>(), part_count); ++n) {
        if (!parts.empty()) parts += ",";
        parts += R"({"part_number":)" + std::to_string(n) + R"(,"url":")" +
                 server->PresignedURL(PartKey(n)) + R"("})";
      }
      return Json200(R"({"parts":[)" + parts + "]}");
    });
  }

  // Returns copies in the order the server lists them. All storage PUTs share one route, so
  // callers tell the parts apart by the request's path.
  std::vector<httpkit::RecordedRequest> Sent(const std::string& route) const {
    std::vector<httpkit::RecordedRequest> out;
    for (auto& r : server->Requests()) {
      if (r.route == route) out.push_back(r);
    }
    return out;
  }

  VideosClient videos() const { return services.Video("vid"); }

  std::string path_;
  std::string content_;
};

// Ten bytes in parts of four give 4, 4 and 2, so the short last part is covered. With two workers
// the parts may finish in any order, yet the completion request must list them ascending.
TEST_F(VideoUploadTest, StoresEveryPartThenCompletesInPartOrder) {
  WriteFile(10);
  Plan(4, 3);
  std::mutex mu;
  std::vector<std::pair<int64_t, int64_t>> progress;
  auto got =
      videos().UploadFile(ctx, path_, {.Concurrency = 2, .Progress = [&](int64_t s, int64_t t) {
                                         // With two workers the callback may run on more than one
                                         // thread, so the vector needs the lock.
                                         std::lock_guard l(mu);
                                         progress.emplace_back(s, t);
                                       }});
  ASSERT_TRUE(got.has_value()) << got.error();
  EXPECT_EQ(got->Slug, "v1");

  auto reg = server->Last("POST " + kBase + "/videos");
  ASSERT_TRUE(reg.has_value());
  const std::string base_name = std::filesystem::path(path_).filename().string();
  const std::string title = base_name.substr(0, base_name.size() - 4);
  // The whole body is compared as text, which also pins the field order, the size as a bare number
  // and the absence of other fields.
  EXPECT_EQ(reg->body,
            R"({"title":")" + title + R"(","filename":")" + base_name + R"(","size":10})");

  EXPECT_EQ(server->Object(PartKey(1)), content_.substr(0, 4));
  EXPECT_EQ(server->Object(PartKey(2)), content_.substr(4, 4));
  EXPECT_EQ(server->Object(PartKey(3)), content_.substr(8, 2));
  // A presigned URL carries its own authorization. The platform client's headers, the bearer token
  // above all, must not travel to storage with the part.
  for (const auto& put : Sent(cloudserver::kStorageRoute)) {
    for (const char* name : {"authorization", "accept", "user-agent", "content-type"}) {
      EXPECT_FALSE(put.headers.contains(name)) << name;
    }
  }
  // One batch of URLs serves every part.
  auto presigns = Sent("POST " + kVideo + "/parts");
  ASSERT_EQ(presigns.size(), 1u);
  // The upload asks for a full batch of 50 although the plan has three parts; the fake answers
  // with those that exist.
  EXPECT_EQ(presigns[0].body, R"({"from":1,"to":50})");

  auto complete = server->Last("POST " + kVideo + "/complete");
  ASSERT_TRUE(complete.has_value());
  auto parts = ParseJSON(complete->body).value()["parts"];
  ASSERT_EQ(parts.size(), 3u);
  // Index i must hold part i + 1, whichever worker finished first. The ETag comes from the storage
  // reply, and the size is left out here although the resume state lists it for each part.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(parts[i]["part_number"], i + 1);
    EXPECT_FALSE(parts[i]["etag"].get<std::string>().empty());
    EXPECT_FALSE(parts[i].contains("size"));
  }
  // Only the number of calls and the last value are fixed. The values between depend on which part
  // ends first: 4, 8, 10 in file order, but 4, 6, 10 if part 3 overtakes part 2.
  ASSERT_EQ(progress.size(), 3u);
  EXPECT_EQ(progress.back(), std::make_pair(int64_t{10}, int64_t{10}));
}

// Retries on a fake clock: each row scripts part 1's storage replies and states the waits the
// upload must make, in order, and how it ends.
TEST_F(VideoUploadTest, RetriesWithBackOffOnTheContextClock) {
  // `retries` goes straight into the options. Zero selects the default, which the first row shows
  // to be five attempts, so the number counts attempts and not repeats after the first. `waits`
  // also has an entry for the wait that follows the last failed attempt.
  struct Row {
    std::string name;
    Response reply;
    int times;  // < 0: every attempt
    int retries;
    std::vector<int> waits;  // seconds
    size_t presigns, puts;
    int fail_status;  // 0: the upload succeeds
    std::string want_text;
  };
  const Response busy{.status = 503, .content_type = "text/plain", .body = "busy"};
  const Response forbidden{.status = 403, .content_type = "text/plain", .body = "expired"};
  // The blanks and newline around the text are deliberate: the expected message has "bad part"
  // trimmed.
  const Response bad{.status = 400, .content_type = "text/plain", .body = " bad part \n"};
  // Completion needs an ETag for each part, so a 200 without one counts as a failed attempt and
  // not as a stored part.
  const Response no_etag{.status = 200, .content_type = "", .body = ""};
  // Waits double from 1 s and stop at 30 s: after 16 the next would be 32, so the seven-attempt
  // row expects 30 twice. A 503 or a missing ETag reuses the URL already fetched, hence one
  // presign; a 403 means the URL itself is no longer accepted, hence a second presign before the
  // second PUT. A 400 ends the upload at once, with no wait.
  const Row rows[] = {
      {"503 every time",
       busy,
       -1,
       0,
       {1, 2, 4, 8, 16},
       1,
       5,
       503,
       "upload failed after 0 of 1 parts: uploading part 1 of 1: after 5 attempts: storage "
       "returned 503: busy (resume it with video v1)"},
      {"503 with seven attempts waits at most 30 s",
       busy,
       -1,
       7,
       {1, 2, 4, 8, 16, 30, 30},
       1,
       7,
       503,
       ""},
      {"403 once fetches a new batch from that part", forbidden, 1, 0, {1}, 2, 2, 0, ""},
      {"400 is not retried",
       bad,
       1,
       0,
       {},
       1,
       1,
       400,
       "upload failed after 0 of 1 parts: uploading part 1 of 1: storage returned 400: bad part "
       "(resume it with video v1)"},
      {"success without ETag is retried", no_etag, 1, 0, {1}, 1, 2, 0, ""},
  };
  WriteFile(5);
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // Each row gets its own server, so a reply scripted for every attempt and the recorded
    // requests cannot leak into the next row. The order matters: the client needs the new URL, the
    // services need the new client, and Plan writes to the new server.
    server = cloudserver::Server::Start().value();
    client = NewClient({WithBaseURL(server->URL()), WithToken("tok")});
    services = ServicesClient(client, "w", "p", "e");
    // Five bytes in parts of up to eight make a single part, so at most one back-off timer is
    // pending and the timer counts below are exact.
    Plan(8, 1);
    server->ScriptStorage(PartKey(1), r.reply, r.times);
    FakeClock clock;
    const TimePoint start = clock.Now();
    Context fake_ctx = Context::Background(&clock);
    Result<Video> got = Error("not run");
    // The upload blocks on the fake clock, so it needs its own thread while this one moves time
    // forward. `got` is written over there and may be read only after the join.
    std::thread upload([&] { got = videos().UploadFile(fake_ctx, path_, {.Retries = r.retries}); });
    for (int wait : r.waits) {
      // Time may move only once the upload is asleep. If the clock advanced before the timer was
      // set, the timer would count from the later moment and the steps would no longer match.
      ASSERT_TRUE(clock.WaitForTimers(1));
      // Stops one millisecond short to prove the lower bound: for a 4 s wait the timer must still
      // be pending at 3.999 s. The last millisecond then fires it.
      clock.Advance(Seconds(wait) - Milliseconds(1));
      EXPECT_EQ(clock.PendingTimers(), 1u) << "waited less than " << wait << " s";
      clock.Advance(Milliseconds(1));
    }
    upload.join();
    EXPECT_EQ(clock.Now() - start, [&] {
      Duration total{};
      for (int w : r.waits) total += Seconds(w);
      return total;
    }());
    EXPECT_EQ(Sent("POST " + kVideo + "/parts").size(), r.presigns);
    EXPECT_EQ(Sent(cloudserver::kStorageRoute).size(), r.puts);
    if (r.fail_status == 0) {
      ASSERT_TRUE(got.has_value()) << got.error();
      // After a 403 or a reply without ETag, the retry must have sent the part from its first byte
      // again, so the stored object equals the whole file.
      EXPECT_EQ(server->Object(PartKey(1)), content_);
      continue;
    }
    ASSERT_FALSE(got.has_value());
    // UploadError and storeError are both found in the same error: the outer one tells how the
    // upload ended, the inner one keeps the storage status for callers to test.
    const auto* upload_err = As<UploadError>(got.error());
    ASSERT_NE(upload_err, nullptr) << got.error();
    EXPECT_FALSE(upload_err->Abandoned);
    const auto* store = As<storeError>(got.error());
    ASSERT_NE(store, nullptr) << got.error();
    EXPECT_EQ(store->status, r.fail_status);
    // An empty want_text leaves the message unchecked; the status and the number of PUTs still are
    // checked.
    if (!r.want_text.empty()) {
      EXPECT_EQ(got.error().Text(), r.want_text);
    }
    EXPECT_FALSE(server->Last("POST " + kVideo + "/complete").has_value());
  }
}

// Every row describes the same 10-byte file in parts of 4, 4 and 2. A stored part counts only if
// its size equals the size its number calls for; otherwise it is sent again.
TEST_F(VideoUploadTest, ResumesFromTheStoredParts) {
  WriteFile(10);
  struct Row {
    std::string name;
    std::string uploaded;       // the state's `uploaded` list
    std::vector<int64_t> sent;  // parts stored now
    std::vector<std::pair<int64_t, int64_t>> progress;
  };
  // In the first row part 2 is stored with 3 bytes instead of 4, so 2 and 3 are sent, and progress
  // opens at 4 for the part already there. In the second row the later entry of 9 bytes displaces
  // the correct one of 2, so nothing counts as stored and no opening report is made. In the third
  // row, number 9 lies beyond the three parts and adds nothing: 4 + 4 + 2 = 10, reported once.
  const Row rows[] = {
      {"a part of the wrong size is sent again",
       R"([{"part_number":1,"etag":"e1","size":4},{"part_number":2,"etag":"e2","size":3}])",
       {2, 3},
       {{4, 10}, {8, 10}, {10, 10}}},
      {"a later entry replaces an earlier one",
       R"([{"part_number":3,"etag":"e3","size":2},{"part_number":3,"etag":"x","size":9}])",
       {1, 2, 3},
       {{4, 10}, {8, 10}, {10, 10}}},
      {"all stored: nothing sent, progress once",
       R"([{"part_number":1,"etag":"e1","size":4},{"part_number":2,"etag":"e2","size":4},)"
       R"({"part_number":3,"etag":"e3","size":2},{"part_number":9,"etag":"e9","size":4}])",
       {},
       {{10, 10}}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // The server is shared by the rows, so old requests must go or Sent would count the parts of
    // the row before.
    server->ClearRequests();
    server->Script("GET " + kVideo + "/parts",
                   Json200(R"({"video_slug":"v1","key":"k","size":10,"part_size":4,)"
                           R"("part_count":3,"uploaded":)" +
                           r.uploaded + "}"));
    PresignParts(3);
    server->Handle("POST " + kVideo + "/complete",
                   [](const cloudserver::Call&) { return Json200(kVideoJSON); });
    std::vector<std::pair<int64_t, int64_t>> progress;
    // A single worker makes the order of PUTs and progress calls predictable. That allows
    // comparing whole lists and does without a lock.
    auto got =
        videos().UploadFile(ctx, path_,
                            {.Concurrency = 1,
                             .Progress = [&](int64_t s, int64_t t) { progress.emplace_back(s, t); },
                             .Resume = "v1"});
    ASSERT_TRUE(got.has_value()) << got.error();
    std::vector<int64_t> sent;
    for (const auto& put : Sent(cloudserver::kStorageRoute)) {
      // For a path that ends in "part-2", the text after the last hyphen is "2". Searching from
      // the end keeps hyphens earlier in the path harmless.
      sent.push_back(std::stoll(put.Path().substr(put.Path().rfind('-') + 1)));
    }
    EXPECT_EQ(sent, r.sent);
    EXPECT_EQ(progress, r.progress);
    auto parts = ParseJSON(server->Last("POST " + kVideo + "/complete")->body).value()["parts"];
    // Completion must name all three parts, those stored earlier included, even when this run sent
    // none.
    ASSERT_EQ(parts.size(), 3u);
  }
}

// Eleven bytes in parts of four also make three parts, so the part count alone would not reveal
// the wrong file; the total size has to be compared.
TEST_F(VideoUploadTest, ResumeWithAnotherFileSizeSendsNothingMore) {
  WriteFile(10);
  server->Script("GET " + kVideo + "/parts",
                 Json200(R"({"video_slug":"v1","key":"k","size":11,"part_size":4,)"
                         R"("part_count":3,"uploaded":[]})"));
  auto got = videos().UploadFile(ctx, path_, {.Resume = "v1"});
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Text(),
            "video v1 was registered for a 11-byte file and " +
                std::filesystem::path(path_).filename().string() +
                " is 10 bytes; resume the upload with the same file, or upload this one fresh");
  // The single request is the one for the stored state. The mismatch must be found before any URL
  // is fetched, or parts of two different files could end up in one video.
  EXPECT_EQ(server->Requests().size(), 1u);
}

TEST_F(VideoUploadTest, AbandonOnFailureDeletesTheVideo) {
  WriteFile(5);
  struct Row {
    std::string name;
    Response delete_reply;
    bool abandoned;
    std::string want;
  };
  // A 404 ends the part at its first attempt, so the text has no "after N attempts". When the
  // deletion is refused as well, the caller still gets the upload's own error, and the resume hint
  // stays because the video still exists.
  const Row rows[] = {
      {"deleted", Json200(""), true,
       "upload failed after 0 of 1 parts and was discarded: uploading part 1 of 1: storage "
       "returned 404: gone"},
      {"deletion refused", testing::Refused(500, "down"), false,
       "upload failed after 0 of 1 parts: uploading part 1 of 1: storage returned 404: gone "
       "(resume it with video v1)"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    server->ClearRequests();
    Plan(8, 1);
    server->ScriptStorage(PartKey(1),
                          {.status = 404, .content_type = "text/plain", .body = "gone"});
    server->Script("DELETE " + kVideo, r.delete_reply);
    auto got = videos().UploadFile(ctx, path_, {.AbandonOnFailure = true});
    ASSERT_FALSE(got.has_value());
    const auto* upload_err = As<UploadError>(got.error());
    ASSERT_NE(upload_err, nullptr) << got.error();
    EXPECT_EQ(upload_err->Abandoned, r.abandoned);
    EXPECT_EQ(got.error().Text(), r.want);
    // The deletion must have been tried in both rows; `Abandoned` tells whether it succeeded.
    EXPECT_TRUE(server->Last("DELETE " + kVideo).has_value());
  }
}

// The deletion must not run on the caller's context: that one is already cancelled, and the
// request would fail before it deleted anything.
TEST_F(VideoUploadTest, CancelledCallerStillAbandons) {
  WriteFile(5);
  Plan(8, 1);
  auto [cctx, cancel] = WithCancel(ctx);
  server->Script("DELETE " + kVideo, Json200(""));
  // The presign reply cancels the caller's context before any part is sent.
  server->Handle("POST " + kVideo + "/parts", [&](const cloudserver::Call&) {
    cancel();
    return Json200(R"({"parts":[]})");
  });
  auto got = videos().UploadFile(cctx, path_, {.AbandonOnFailure = true});
  ASSERT_FALSE(got.has_value());
  // The cancellation must stay recognisable through the UploadError around it, so that callers can
  // tell it from a storage failure.
  EXPECT_TRUE(Is(got.error(), ErrCanceled)) << got.error();
  const auto* upload_err = As<UploadError>(got.error());
  ASSERT_NE(upload_err, nullptr);
  EXPECT_TRUE(upload_err->Abandoned);
}

TEST_F(VideoUploadTest, EightWorkersStoreFortyPartsOnceEach) {
  // This gives 39993 bytes, so the last of the 40 parts has 993 while the others have 1000. All 40
  // fit into one batch of 50 URLs.
  WriteFile(40 * 1000 - 7);
  Plan(1000, 40);
  std::mutex mu;
  int64_t last = 0;
  bool grew = true;
  int calls = 0;
  auto got =
      videos().UploadFile(ctx, path_, {.Concurrency = 8, .Progress = [&](int64_t s, int64_t t) {
                                         std::lock_guard l(mu);
                                         // Strict growth is the point: workers finish in any
                                         // order, but their totals must be reported in order. If
                                         // one worker added its bytes and another reported a
                                         // larger total first, `s` would fall back and `grew`
                                         // would stay false.
                                         grew = grew && s > last && t == 39993;
                                         last = s;
                                         ++calls;
                                       }});
  ASSERT_TRUE(got.has_value()) << got.error();
  // Counting by path separates the two possible faults: fewer than 40 keys means a part was
  // skipped, a count above 1 means two workers took the same part.
  std::map<std::string, int> puts;
  for (const auto& put : Sent(cloudserver::kStorageRoute)) ++puts[put.Path()];
  ASSERT_EQ(puts.size(), 40u);
  for (const auto& [p, count] : puts) EXPECT_EQ(count, 1) << p;
  for (int64_t n = 1; n <= 40; ++n) {
    EXPECT_EQ(server->Object(PartKey(n)),
              content_.substr(static_cast<size_t>((n - 1) * 1000), 1000));
  }
  EXPECT_TRUE(grew);
  EXPECT_EQ(last, 39993);
  EXPECT_EQ(calls, 40);
}

TEST_F(VideoUploadTest, WaitUntilReadyPollsOnTheClock) {
  auto video = [](const std::string& status, const std::string& message) {
    std::string j = kVideoJSON;
    // 16 is the length of "status":"ready" with its quotes and colon. The replacement puts
    // status_message right behind the status, in valid JSON.
    j.replace(j.find(R"("status":"ready")"), 16,
              R"("status":")" + status + R"(","status_message":")" + message + R"(")");
    return Json200(j);
  };
  struct Row {
    std::string name;
    std::vector<Response> replies;
    Duration interval;
    Duration want_elapsed;
    std::string want_error;
  };
  // The first poll goes out at once and a wait lies only between polls, so n replies take n - 1
  // intervals: three replies at 3 s make 6 s. A failed status ends the wait immediately, with no
  // time passed.
  const Row rows[] = {
      {"ready after two polls",
       {video("encoding", ""), video("encoding", ""), video("ready", "")},
       Seconds(3),
       Seconds(6),
       ""},
      {"zero interval polls every 5 s",
       {video("encoding", ""), video("ready", "")},
       Duration::zero(),
       Seconds(5),
       ""},
      {"failed",
       {video("failed", "bad codec")},
       Seconds(1),
       Duration::zero(),
       "encoding failed: bad codec"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    for (const auto& reply : r.replies) server->Script("GET " + kVideo, reply);
    FakeClock clock;
    const TimePoint start = clock.Now();
    Context fake_ctx = Context::Background(&clock);
    Result<Video> got = Error("not run");
    std::thread wait([&] { got = videos().WaitUntilReady(fake_ctx, "v1", r.interval); });
    // Repeats the library's default for a zero interval, so the clock moves exactly as far as the
    // poll waits.
    const Duration period = r.interval.count() > 0 ? r.interval : Seconds(5);
    // Starts at 1 because the first request is not preceded by a wait.
    for (size_t i = 1; i < r.replies.size(); ++i) {
      ASSERT_TRUE(clock.WaitForTimers(1));
      clock.Advance(period);
    }
    wait.join();
    EXPECT_EQ(clock.Now() - start, r.want_elapsed);
    if (r.want_error.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error();
      EXPECT_EQ(got->Status, "ready");
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Text(), r.want_error);
      // The error carries the whole video, so a caller can read the status message without
      // fetching it again.
      const auto* failed = As<VideosClient::EncodingFailed>(got.error());
      ASSERT_NE(failed, nullptr);
      EXPECT_EQ(failed->video.StatusMessage, "bad codec");
    }
  }
}

TEST_F(VideoUploadTest, LibraryCallsSendTheirExactRequests) {
  const auto v = videos();
  // This text is both the reply and the expected result, so a field the client fails to read or
  // write back shows up as a difference.
  const std::string lib =
      R"({"display_name":"L","source_bucket":"s","hls_bucket":"h","status":"active",)"
      R"("max_height":720,"keep_original":false,"datafree_badge":true,"video_count":1,)"
      R"("bytes_used":5,"created_at":"2026-01-02T03:04:05Z"})";
  const std::string list = R"({"videos":[],"total":0,"limit":5,"offset":0})";
  const std::string track =
      R"({"slug":"t1","kind":"captions","language":"en","label":"English","is_default":false})";
  // Three bytes become exactly four Base64 characters, "V0VC", with no padding.
  const uint8_t caption[] = {'W', 'E', 'B'};
  using testing::Text;
  // Each case lists the replies to script, the call, the exact requests it must cause and the
  // resulting text. Optional values follow two rules. An omitted badge is left out of the body
  // while an explicit false is sent. A limit or offset of zero or less is left out of the query,
  // so List(-1, 3) asks for ?offset=3 alone. An empty description is sent as it is, since it is a
  // value like any other.
  const testing::Case cases[] = {
      {"library",
       {{"GET " + kBase, Json200(lib)}},
       [&] { return Text(v.Get(ctx)); },
       {{"GET", kBase}},
       lib},
      {"update sends the badge only when given, false included",
       {{"PUT " + kBase, Json200(lib)}},
       [&] { return Text(v.Update(ctx, 720, false, false)); },
       {{"PUT", kBase, R"({"max_height":720,"keep_original":false,"datafree_badge":false})"}},
       lib},
      {"update without badge",
       {{"PUT " + kBase, Json200(lib)}},
       [&] { return Text(v.Update(ctx, 0, true)); },
       {{"PUT", kBase, R"({"max_height":0,"keep_original":true})"}},
       lib},
      {"playback domain",
       {{"PUT " + kBase + "/domain", Json200(lib)}},
       [&] { return Text(v.SetPlaybackDomain(ctx, "v.a.com")); },
       {{"PUT", kBase + "/domain", R"({"playback_domain":"v.a.com"})"}},
       lib},
      {"list without query",
       {{"GET " + kBase + "/videos", Json200(list)}},
       [&] { return Text(v.List(ctx, 0, 0)); },
       {{"GET", kBase + "/videos"}},
       list},
      {"list with limit and offset",
       {{"GET " + kBase + "/videos", Json200(list)}},
       [&] { return Text(v.List(ctx, 5, 10)); },
       {{"GET", kBase + "/videos?limit=5&offset=10"}},
       list},
      {"list with offset only",
       {{"GET " + kBase + "/videos", Json200(list)}},
       [&] { return Text(v.List(ctx, -1, 3)); },
       {{"GET", kBase + "/videos?offset=3"}},
       list},
      {"update video",
       {{"PATCH " + kVideo, Json200(kVideoJSON)}},
       [&] { return Text(v.UpdateVideo(ctx, "v1", "t", "")); },
       {{"PATCH", kVideo, R"({"title":"t","description":""})"}},
       kVideoJSON},
      {"poster",
       {{"PUT " + kVideo + "/poster", Json200(kVideoJSON)}},
       [&] { return Text(v.SetPoster(ctx, "v1", 1500)); },
       {{"PUT", kVideo + "/poster", R"({"poster_offset_ms":1500})"}},
       kVideoJSON},
      {"reprocess",
       {{"POST " + kVideo + "/reprocess", Json200(kVideoJSON)}},
       [&] { return Text(v.Reprocess(ctx, "v1")); },
       {{"POST", kVideo + "/reprocess"}},
       kVideoJSON},
      {"captions in Base64",
       {{"POST " + kVideo + "/tracks", Json200(track)}},
       [&] { return Text(v.AddCaptions(ctx, "v1", "en", "English", caption)); },
       {{"POST", kVideo + "/tracks", R"({"language":"en","label":"English","content":"V0VC"})"}},
       track},
      {"delete captions",
       {{"DELETE " + kVideo + "/tracks/t1", Json200("")}},
       [&] { return Text(v.DeleteCaptions(ctx, "v1", "t1")); },
       {{"DELETE", kVideo + "/tracks/t1"}},
       ""},
  };
  testing::RunTable(*server, cases);
}

TEST_F(VideoUploadTest, AnalyticsAskForTheirRangeAndReadEveryList) {
  const auto v = videos();
  // estimated_bytes is larger than 32 bits can hold, so a narrower field in the client would
  // change the number and fail the comparison.
  const std::string totals =
      R"("totals":{"views":10,"unique_viewers":7,"watch_seconds":3600,"completions":4,)"
      R"("stalls":2,"stall_seconds":9,"errors":1,"estimated_bytes":123456789012,)"
      R"("zero_rated_watch_seconds":600,"zero_rated_share_pct":16.5,"completion_rate_pct":40.5,)"
      R"("stall_rate_pct":20.25,"average_watch_seconds":360.5})";
  const std::string daily =
      R"("daily":[{"day":"2026-01-01","views":10,"unique_viewers":7,"watch_seconds":3600,)"
      R"("completions":4,"stalls":2,"stall_seconds":9,"errors":1,"estimated_bytes":1000,)"
      R"("zero_rated_watch_seconds":600}])";
  // The second carrier has no name and the second rung no megabytes_per_hour. Both must be
  // accepted when absent and must stay absent when the result is written out again.
  const std::string one =
      R"({"video_slug":"v1","from":"2026-01-01","to":"2026-01-31",)" + totals + "," + daily +
      R"(,"retention":[{"pct":0,"viewers":7,"share_pct":100},{"pct":50,"viewers":3,)"
      R"("share_pct":42.5}],"carriers":[{"tier":"mobile","name":"Tel","zero_rated":true,)"
      R"("views":5,"unique_viewers":4,"watch_seconds":100,"stalls":1,"stall_seconds":2,)"
      R"("stall_rate_pct":12.5,"estimated_bytes":1000,"share_pct":50.5},{"tier":"fixed",)"
      R"("zero_rated":false,"views":5,"unique_viewers":3,"watch_seconds":50,"stalls":0,)"
      R"("stall_seconds":0,"stall_rate_pct":0,"estimated_bytes":10,"share_pct":49.5}],)"
      R"("rungs":[{"rung":"720p","watch_seconds":300,"share_pct":75.5,"megabytes_per_hour":900},)"
      R"({"rung":"source","watch_seconds":100,"share_pct":24.5}],)"
      R"("referrers":[{"host":"example.com","views":3}],)"
      R"("top_videos":[{"slug":"v1","title":"clip","poster_url":"https://p.example/x.jpg",)"
      R"("views":10,"unique_viewers":7,"watch_seconds":3600}]})";
  // The library's figures: no video, none of the optional lists.
  const std::string library = R"({"from":"","to":"",)" + totals + "," + daily + "}";
  using testing::Text;
  // An empty bound is left out of the query. Others are escaped as query values: ':' becomes %3A,
  // '+' becomes %2B, a space becomes '+' and '&' becomes %26, so a time zone's plus sign is not
  // read as a space. The slug ".." would change the path, so it is refused with ErrInvalidSegment
  // and no request may go out.
  const testing::Case cases[] = {
      {"one video, every list",
       {{"GET " + kVideo + "/analytics", Json200(one)}},
       [&] { return Text(v.Analytics(ctx, "v1", "", "")); },
       {{"GET", kVideo + "/analytics"}},
       one},
      {"from only",
       {{"GET " + kVideo + "/analytics", Json200(one)}},
       [&] { return Text(v.Analytics(ctx, "v1", "2026-01-01", "")); },
       {{"GET", kVideo + "/analytics?from=2026-01-01"}},
       one},
      {"to only",
       {{"GET " + kVideo + "/analytics", Json200(one)}},
       [&] { return Text(v.Analytics(ctx, "v1", "", "2026-01-31")); },
       {{"GET", kVideo + "/analytics?to=2026-01-31"}},
       one},
      {"both, escaped as query values",
       {{"GET " + kVideo + "/analytics", Json200(one)}},
       [&] { return Text(v.Analytics(ctx, "v1", "2026-01-01T00:00:00+01:00", "a b&c")); },
       {{"GET", kVideo + "/analytics?from=2026-01-01T00%3A00%3A00%2B01%3A00&to=a+b%26c"}},
       one},
      {"the video slug is one segment",
       {},
       [&] { return Text(v.Analytics(ctx, "..", "", "")); },
       {},
       R"(cloud: invalid path segment: video "..")",
       ErrInvalidSegment},
      {"library without range",
       {{"GET " + kBase + "/analytics", Json200(library)}},
       [&] { return Text(v.LibraryAnalytics(ctx, "", "")); },
       {{"GET", kBase + "/analytics"}},
       library},
      {"library with range",
       {{"GET " + kBase + "/analytics", Json200(library)}},
       [&] { return Text(v.LibraryAnalytics(ctx, "2026-01-01", "2026-01-31")); },
       {{"GET", kBase + "/analytics?from=2026-01-01&to=2026-01-31"}},
       library},
      {"refused",
       {{"GET " + kBase + "/analytics", testing::Refused(404, "no such library")}},
       [&] { return Text(v.LibraryAnalytics(ctx, "", "")); },
       {{"GET", kBase + "/analytics"}},
       "no such library",
       std::nullopt,
       true},
  };
  testing::RunTable(*server, cases);
}

}  // namespace
}  // namespace vostrel::cloud
