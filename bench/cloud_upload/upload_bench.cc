// Uploading a 16 MiB file to the fake platform's loopback storage: UploadFile with 1 MiB parts
// (registration, one batch of part URLs, the parts from four workers, completion) beside one
// plain PUT of the whole file to a presigned URL of the same storage. Both report bytes per
// second; the gap is what the part bookkeeping and the extra requests cost.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/testing/temp_dir.h"
#include "cloud/storage.h"
#include "cloud/video.h"
#include "tests/cloudserver/server.h"

namespace {

using namespace vostrel;

// 16 << 20 is 16,777,216 bytes. It has to stay a multiple of kPartSize, because the part count
// comes from an integer division that would drop a shorter last part: here 16 MiB / 1 MiB gives
// 16.
constexpr int64_t kFileSize = int64_t{16} << 20;
constexpr int64_t kPartSize = int64_t{1} << 20;
// The slug v1 at the end must match the video_slug in the registration answer, and w, p, e and vid
// the arguments the client is built with, or the requests miss the handlers.
const std::string kVideo = "/v1/workspaces/w/projects/p/envs/e/svcs/vid/video/videos/v1";

// Member order matters: path is built from dir, and destruction runs in reverse, so the server
// goes before the directory is removed.
struct Setup {
  testkit::TempDir dir{"upload-bench"};
  std::string path = dir.Path("clip.mp4");
  std::unique_ptr<cloudserver::Server> server = cloudserver::Server::Start().value();

  Setup() {
    std::string content(static_cast<size_t>(kFileSize), '\0');
    // 131 is odd, so the bytes run through all 256 values before repeating: 7, 138, then 269 - 256
    // = 13.
    for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 131 + 7);
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0 || ::write(fd, content.data(), content.size()) != kFileSize) std::abort();
    ::close(fd);
  }
};

void BM_MultipartUpload(benchmark::State& state) {
  Setup s;
  const int64_t parts = kFileSize / kPartSize;
  // The handlers hold s and parts by reference, so they may only be called while this function
  // runs.
  s.server->Handle("POST /v1/workspaces/w/projects/p/envs/e/svcs/vid/video/videos",
                   [&](const cloudserver::Call&) {
                     return cloudserver::Response{
                         .body = R"({"video_slug":"v1","upload_id":"u","key":"k","part_size":)" +
                                 std::to_string(kPartSize) + R"(,"part_count":)" +
                                 std::to_string(parts) +
                                 R"(,"parts":[],"expires_at":"2026-01-02T03:04:05Z"})"};
                   });
  // Answers with all 16 parts, numbered from 1, whatever the request asked for; each part gets a
  // URL of its own.
  s.server->Handle("POST " + kVideo + "/parts", [&](const cloudserver::Call&) {
    std::string list;
    for (int64_t n = 1; n <= parts; ++n) {
      if (!list.empty()) list += ",";
      list += R"({"part_number":)" + std::to_string(n) + R"(,"url":")" +
              s.server->PresignedURL("v1/part-" + std::to_string(n)) + R"("})";
    }
    return cloudserver::Response{.body = R"({"parts":[)" + list + "]}"};
  });
  s.server->Handle("POST " + kVideo + "/complete", [](const cloudserver::Call&) {
    return cloudserver::Response{
        .body = R"({"slug":"v1","title":"clip","description":"","status":"processing",)"
                R"("duration_ms":0,"width":0,"height":0,"source_bytes":0,"hls_bytes":0,)"
                R"("progress_pct":0,"has_source":true,"created_at":"2026-01-02T03:04:05Z"})"};
  });
  auto client = cloud::NewClient({cloud::WithBaseURL(s.server->URL()), cloud::WithToken("t")});
  auto videos = cloud::ServicesClient(client, "w", "p", "e").Video("vid");
  const Context ctx = Context::Background();
  for (auto _ : state) {
    auto got = videos.UploadFile(ctx, s.path, {.Concurrency = 4});
    if (!got) state.SkipWithError(got.error().Text().c_str());
    // Clearing the server's requests between uploads is kept out of the measured time.
    state.PauseTiming();
    s.server->ClearRequests();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * kFileSize);
}

void BM_PlainPut(benchmark::State& state) {
  Setup s;
  // Signed once, before the loop, so making the URL is not measured.
  const std::string url = s.server->PresignedURL("whole");
  int fd = ::open(s.path.c_str(), O_RDONLY | O_CLOEXEC);
  const Context ctx = Context::Background();
  for (auto _ : state) {
    // The descriptor is shared by all iterations and not rewound here, so each PUT has to read
    // from the start of the file by itself.
    auto got = cloud::PutPresigned(ctx, {.url = url, .body = {.fd = fd, .length = kFileSize}});
    if (!got) state.SkipWithError(got.error().Text().c_str());
    state.PauseTiming();
    s.server->ClearRequests();
    state.ResumeTiming();
  }
  ::close(fd);
  state.SetBytesProcessed(state.iterations() * kFileSize);
}

// Wall-clock time sets the rate, since the calling thread's CPU time would miss work done on other
// threads.
BENCHMARK(BM_MultipartUpload)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainPut)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
