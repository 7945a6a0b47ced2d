/*
 * Calls the video routes of one service and uploads local files in parts. The client methods build
 * a path, stop if that fails, and send one JSON request whose keys come from the FieldsOf lists.
 * UploadFile registers a new video or reads the state of an interrupted one, then hands the
 * missing parts to uploadParts. Its workers share the file descriptor, a cache of part URLs and a
 * table with one record per part. Complete is called once all parts have an ETag; otherwise an
 * UploadError says how much was stored.
 */
#include "cloud/video.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>

#include "base/format.h"
#include "base/http/url.h"
#include "base/scope_guard.h"
#include "base/sync.h"
#include "cloud/storage.h"

namespace vostrel::cloud {

namespace {

// DatafreeBadge is optional so that "not given" stays different from false; the other two have no
// such state.
struct updateLibraryRequest {
  int64_t MaxHeight = 0;
  bool KeepOriginal = false;
  std::optional<bool> DatafreeBadge{};
};
// The unnamed pointer serves just to pick the overload by type and is not read. The list is built
// on first use, which C++ makes safe across threads, and then lives until the program ends, so
// returning a reference is fine. The other FieldsOf functions follow the same pattern.
const FieldList<updateLibraryRequest>& FieldsOf(const updateLibraryRequest*) {
  static const FieldList<updateLibraryRequest> f{
      Req("max_height", &updateLibraryRequest::MaxHeight),
      Req("keep_original", &updateLibraryRequest::KeepOriginal),
      Opt("datafree_badge", &updateLibraryRequest::DatafreeBadge),
  };
  return f;
}

struct playbackDomainRequest {
  std::string PlaybackDomain{};
};
const FieldList<playbackDomainRequest>& FieldsOf(const playbackDomainRequest*) {
  static const FieldList<playbackDomainRequest> f{
      Req("playback_domain", &playbackDomainRequest::PlaybackDomain)};
  return f;
}

struct registerRequest {
  std::string Title{};
  std::string Filename{};
  int64_t Size = 0;
};
const FieldList<registerRequest>& FieldsOf(const registerRequest*) {
  static const FieldList<registerRequest> f{
      Req("title", &registerRequest::Title),
      Req("filename", &registerRequest::Filename),
      Req("size", &registerRequest::Size),
  };
  return f;
}

struct presignPartsRequest {
  int64_t From = 0;
  int64_t To = 0;
};
const FieldList<presignPartsRequest>& FieldsOf(const presignPartsRequest*) {
  static const FieldList<presignPartsRequest> f{
      Req("from", &presignPartsRequest::From),
      Req("to", &presignPartsRequest::To),
  };
  return f;
}

// Wraps the list because the reply is an object with a "parts" key; PresignParts returns the bare
// list.
struct presignPartsReply {
  std::vector<VideoUploadPart> Parts{};
};
const FieldList<presignPartsReply>& FieldsOf(const presignPartsReply*) {
  static const FieldList<presignPartsReply> f{Req("parts", &presignPartsReply::Parts)};
  return f;
}

struct completeRequest {
  std::vector<VideoUploadedPart> Parts{};
};
const FieldList<completeRequest>& FieldsOf(const completeRequest*) {
  static const FieldList<completeRequest> f{Req("parts", &completeRequest::Parts)};
  return f;
}

struct updateVideoRequest {
  std::string Title{};
  std::string Description{};
};
const FieldList<updateVideoRequest>& FieldsOf(const updateVideoRequest*) {
  static const FieldList<updateVideoRequest> f{
      Req("title", &updateVideoRequest::Title),
      Req("description", &updateVideoRequest::Description),
  };
  return f;
}

struct posterRequest {
  int64_t PosterOffsetMS = 0;
};
const FieldList<posterRequest>& FieldsOf(const posterRequest*) {
  static const FieldList<posterRequest> f{Req("poster_offset_ms", &posterRequest::PosterOffsetMS)};
  return f;
}

struct addTrackRequest {
  std::string Language{};
  std::string Label{};
  std::string Content{};
};
const FieldList<addTrackRequest>& FieldsOf(const addTrackRequest*) {
  static const FieldList<addTrackRequest> f{
      Req("language", &addTrackRequest::Language),
      Req("label", &addTrackRequest::Label),
      Req("content", &addTrackRequest::Content),
  };
  return f;
}

// Takes the error number as an argument so that errno is read before formatting can change it. A
// text looks like "open /tmp/a.mp4: Permission denied".
Error SystemError(std::string_view op, std::string_view path, int err) {
  return Error(Sprintf("%s %s: %s", op, path, std::strerror(err)));
}

// The result is a view into `path` and must not outlive it. A path that ends in a slash gives an
// empty name.
std::string_view BaseName(std::string_view path) {
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The base name less its extension (the text from the last dot after the last slash).
std::string DefaultTitle(std::string_view path) {
  std::string_view base = BaseName(path);
  size_t dot = base.rfind('.');
  // "/tmp/talk.final.mp4" gives "talk.final" and "README" stays whole. A name whose only dot comes
  // first, such as ".mp4", gives an empty title.
  return std::string(dot == std::string_view::npos ? base : base.substr(0, dot));
}

// Part numbers start at 1. For 25 bytes in parts of 10, parts 1 and 2 have 10 bytes and part 3 has
// 5. A number past the end gives zero or less (part 4 gives -5), so callers keep n within the part
// count.
int64_t ExpectedPartSize(int64_t part_size, int64_t size, int64_t n) {
  return std::min(part_size, size - part_size * (n - 1));
}

const storeError* AsStoreError(const Error& err) { return As<storeError>(err); }

// These two statuses are what makes putPartWithRetry ask for a fresh URL.
bool isAuthError(const Error& err) {
  const auto* s = AsStoreError(err);
  return s != nullptr && (s->status == 401 || s->status == 403);
}

// An error that is not a storage refusal, such as a lost connection or a missing ETag, counts as
// worth another try. Among refusals, 503 is retried and 400 is not. The authorisation errors are
// included because a new URL may cure them.
bool isRetryable(const Error& err) {
  const auto* s = AsStoreError(err);
  if (s == nullptr) return true;
  return s->status == 408 || s->status == 429 || s->status >= 500 || isAuthError(err);
}

// The per-upload cache of part URLs. Its lock is held across the presign request, so workers that
// need URLs wait for one another.
class partURLs {
 public:
  partURLs(const VideosClient& client, std::string slug)
      : client_(client), slug_(std::move(slug)) {}

  // Returns a copy of the URL, not a reference, because another worker may replace the map entry
  // as soon as the lock is released.
  Result<std::string> get(const Context& ctx, int64_t n, bool refresh) {
    // A worker that waited here may find that the one before it has already fetched its URL, which
    // saves a request.
    std::lock_guard l(mu_);
    if (!refresh) {
      auto it = urls_.find(n);
      if (it != urls_.end()) return it->second;
    }
    // Asks for a run of parts beginning with the wanted one: with a batch of 10, part 3 asks for 3
    // to 12. The range is not cut to the part count, which this class does not know.
    auto parts = client_.PresignParts(ctx, slug_, n, n + kPartURLBatch - 1);
    if (!parts) return parts.error();
    // Entries already present are overwritten, so a refresh for one part renews its neighbours in
    // the batch as well.
    for (auto& p : *parts) urls_[p.PartNumber] = std::move(p.URL);
    auto it = urls_.find(n);
    // The reply need not contain the part asked for, so the map is searched again instead of
    // assuming that it does.
    if (it == urls_.end()) return Error(Sprintf("no upload URL was issued for part %d", n));
    return it->second;
  }

 private:
  // Held by reference, so the client must outlive the cache. In uploadParts the cache is a local
  // and the client belongs to the caller.
  const VideosClient& client_;
  const std::string slug_;
  std::mutex mu_;
  std::map<int64_t, std::string> urls_;  // guarded by mu_
};

// The offset travels with the request and the descriptor is not moved here, because several
// workers send from the same one at once.
Result<std::string> putPart(const Context& ctx, std::string_view url, int fd, int64_t offset,
                            int64_t length) {
  auto resp = PutPresigned(ctx, {.url = url,
                                 .body = {.fd = fd, .offset = offset, .length = length},
                                 .timeout = kPartUploadTimeout});
  if (!resp) return resp.error();
  std::string etag = resp->Header("etag");
  // Strips the quotation marks around the header value: for "abc" in quotes, b is 1, the last
  // other character is at 3, and three characters remain. A value of nothing but quotation marks
  // becomes empty.
  size_t b = etag.find_first_not_of('"');
  etag =
      b == std::string::npos ? std::string() : etag.substr(b, etag.find_last_not_of('"') - b + 1);
  // An empty ETag is how uploadParts marks a part that is not stored, so it can't be returned as a
  // success.
  if (etag.empty()) return Error("storage accepted the part but returned no ETag");
  return etag;
}

// Needs at least one attempt, since the end of the function reads the last error. uploadParts
// replaces a smaller number by the default.
Result<std::string> putPartWithRetry(const Context& ctx, partURLs& urls, int64_t n, int fd,
                                     int64_t offset, int64_t length, int attempts) {
  std::optional<Error> last;
  for (int i = 1; i <= attempts; ++i) {
    // A new URL is requested just after a 401 or 403. After a 500, say, the cached one is used
    // again.
    const bool refresh = i > 1 && last && isAuthError(*last);
    auto url = urls.get(ctx, n, refresh);
    // Failing to get a URL ends the part at once; the retries here cover the PUT alone.
    if (!url) return url.error();
    auto etag = putPart(ctx, *url, fd, offset, length);
    if (etag) return etag;
    last = etag.error();
    // The context is checked first because an upload cut short by cancellation may look like a
    // retryable failure.
    if (ctx.Done() || !isRetryable(*last)) return *last;
    // 1, 2, 4, 8, 16 s, then 30 s for every later attempt.
    const Duration wait =
        std::min<Duration>(Seconds(int64_t{1} << std::min(i - 1, 5)), kMaxPartBackoff);
    // The wait watches the context, so a cancelled upload does not sit out the rest of a 30-second
    // pause.
    VOSTREL_RETURN_IF_ERROR(SleepFor(ctx, wait));
  }
  // The text reads like "after 5 attempts: storage returned 503: busy", with the latest failure as
  // the cause.
  return Wrap(*last, "after %d attempts: %w", attempts);
}

// `stored` is filled on failure too, because UploadFile reports how many parts got through. With
// no error it holds all the parts.
struct partsOutcome {
  std::vector<VideoUploadedPart> stored;  // the records with an ETag, in part order
  std::optional<Error> err;
};

// Sends the parts that `already` lacks. Workers take numbers from a shared list until it is used
// up, one of them fails or the context ends; the outcome is then put together from the records.
partsOutcome uploadParts(const Context& ctx, const VideosClient& client, int fd,
                         const std::string& slug, int64_t size, int64_t part_size,
                         int64_t part_count, const std::vector<VideoUploadedPart>& already,
                         const UploadOptions& options) {
  // Part n has its record at index n - 1, and an empty ETag means not stored. The lower bound of
  // zero keeps a negative count from turning into a huge size.
  std::vector<VideoUploadedPart> records(static_cast<size_t>(std::max<int64_t>(part_count, 0)));
  int64_t bytes_stored = 0;
  for (const auto& p : already) {
    // A number outside the range would index past the records.
    if (p.PartNumber < 1 || p.PartNumber > part_count) continue;
    auto& rec = records[static_cast<size_t>(p.PartNumber - 1)];
    // Counted just while the slot is still empty, so a part listed twice adds its bytes once.
    if (rec.ETag.empty()) bytes_stored += ExpectedPartSize(part_size, size, p.PartNumber);
    rec = {.PartNumber = p.PartNumber, .ETag = p.ETag};
  }
  partURLs urls(client, slug);
  // A resumed upload reports at once what it already has. No worker runs yet, so this needs no
  // lock.
  if (options.Progress && bytes_stored > 0) options.Progress(bytes_stored, size);

  std::vector<int64_t> missing;
  for (int64_t n = 1; n <= part_count; ++n) {
    if (records[static_cast<size_t>(n - 1)].ETag.empty()) missing.push_back(n);
  }
  const int attempts = options.Retries < 1 ? kDefaultPartAttempts : options.Retries;
  const int64_t wanted = options.Concurrency <= 0 ? kDefaultUploadWorkers : options.Concurrency;
  // More workers than parts would have nothing to do: with 8 wanted and 3 parts missing, 3 start.
  // With nothing missing none start, and the code goes straight on to build the outcome.
  const int64_t workers = std::min<int64_t>(wanted, static_cast<int64_t>(missing.size()));

  std::mutex mu;
  size_t next = 0;            // guarded by mu: the next index of `missing` to hand out
  std::optional<Error> kept;  // guarded by mu: the first error offered
  // A lock of its own, so that a slow progress callback does not hold up the handing out of parts.
  std::mutex progress_mu;     // guards bytes_stored and the progress callback
  {
    TaskGroup group(ctx);
    for (int64_t w = 0; w < workers; ++w) {
      // The lambda refers to locals of this function, which is why the group is waited for before
      // they go away. Its context `up` ends with the caller's context or when the group is
      // cancelled.
      group.Go([&](const Context& up) {
        for (;;) {
          int64_t n;
          {
            std::lock_guard l(mu);
            // Checking and advancing under one lock gives each index to a single worker and stops
            // new parts once the group is cancelled.
            if (up.Done() || next >= missing.size()) return;
            n = missing[next++];
          }
          // With parts of 10 bytes, part 3 starts at byte 20.
          const int64_t offset = part_size * (n - 1);
          const int64_t length = ExpectedPartSize(part_size, size, n);
          auto etag = putPartWithRetry(up, urls, n, fd, offset, length, attempts);
          if (!etag) {
            // Once the context is done, this failure is most likely a result of the cancellation,
            // so it is not offered as the cause.
            if (up.Done()) return;
            bool first = false;
            {
              std::lock_guard l(mu);
              // Two workers can fail at nearly the same time; the first to get here sets the error
              // and the other leaves it alone.
              if (!kept) {
                kept = Wrap(etag.error(), "uploading part %d of %d: %w", n, part_count);
                first = true;
              }
            }
            if (first) group.Cancel();  // the other workers stop; their failures are not offered
            return;
          }
          // Needs no lock: each worker writes the slot of its own part, the vector is not resized
          // meanwhile, and the slots are read again after the wait.
          records[static_cast<size_t>(n - 1)] = {.PartNumber = n, .ETag = std::move(*etag)};
          // Held during the callback as well, so reports come one at a time and with rising
          // totals, even when parts finish out of order.
          std::lock_guard l(progress_mu);
          bytes_stored += length;
          if (options.Progress) options.Progress(bytes_stored, size);
        }
      });
    }
    // After this no worker is running, so the code below reads the error and the records without
    // locks.
    group.Wait();
  }
  partsOutcome out;
  // The records lie in part order whatever order the uploads finished in, so the result needs no
  // sorting.
  for (const auto& r : records) {
    if (!r.ETag.empty()) out.stored.push_back(r);
  }
  // A worker's own error comes first because it names the part. Next comes the caller's context,
  // whose Err() is false when it holds an error. The search for gaps is the last resort.
  if (kept) {
    out.err = std::move(kept);
  } else if (auto e = ctx.Err(); !e) {
    out.err = e.error();
  } else {
    // Makes sure that success is not reported with a hole in the file; index 0 is reported as part
    // 1.
    for (size_t i = 0; i < records.size(); ++i) {
      if (records[i].ETag.empty()) {
        out.err = Error(Sprintf("part %d was never stored", i + 1));
        break;
      }
    }
  }
  if (!out.err) out.stored = std::move(records);
  return out;
}

}  // namespace

// There are two texts because a discarded upload can't be resumed. The other one names the video,
// as in "upload failed after 2 of 5 parts: storage returned 403: denied (resume it with video
// v1)".
std::string UploadError::Text() const {
  const std::string cause = Err ? Err->Text() : std::string();
  if (Abandoned) {
    return Sprintf("upload failed after %d of %d parts and was discarded: %s", StoredParts,
                   PartCount, cause);
  }
  return Sprintf("upload failed after %d of %d parts: %s (resume it with video %s)", StoredParts,
                 PartCount, cause, VideoSlug);
}

// Attaches the struct itself as the detail and the underlying error as a cause, so a caller can
// reach the fields without parsing the text.
vostrel::Error UploadError::ToError() const {
  std::vector<vostrel::Error> causes;
  if (Err) causes.push_back(*Err);
  return vostrel::Error::WithDetail(*this, Text(), std::move(causes));
}

const FieldList<VideoLibrary>& FieldsOf(const VideoLibrary*) {
  static const FieldList<VideoLibrary> f{
      Req("display_name", &VideoLibrary::DisplayName),
      Req("source_bucket", &VideoLibrary::SourceBucket),
      Req("hls_bucket", &VideoLibrary::HLSBucket),
      Req("status", &VideoLibrary::Status),
      Opt("playback_url", &VideoLibrary::PlaybackURL),
      Opt("playback_domain", &VideoLibrary::PlaybackDomain),
      Opt("domain_status", &VideoLibrary::DomainStatus),
      Opt("domain_cname_target", &VideoLibrary::DomainCNAMETarget),
      Opt("dns_zone", &VideoLibrary::DNSZone),
      Opt("dns_error", &VideoLibrary::DNSError),
      Req("max_height", &VideoLibrary::MaxHeight),
      Req("keep_original", &VideoLibrary::KeepOriginal),
      Req("datafree_badge", &VideoLibrary::DatafreeBadge),
      Req("video_count", &VideoLibrary::VideoCount),
      Req("bytes_used", &VideoLibrary::BytesUsed),
      Req("created_at", &VideoLibrary::CreatedAt),
  };
  return f;
}

const FieldList<VideoRendition>& FieldsOf(const VideoRendition*) {
  static const FieldList<VideoRendition> f{
      Req("name", &VideoRendition::Name),
      Req("width", &VideoRendition::Width),
      Req("height", &VideoRendition::Height),
      Req("video_kbps", &VideoRendition::VideoKbps),
      Req("audio_kbps", &VideoRendition::AudioKbps),
      Req("bytes", &VideoRendition::Bytes),
      Req("megabytes_per_hour", &VideoRendition::MegabytesPerHour),
  };
  return f;
}

const FieldList<VideoAnalyticsTotals>& FieldsOf(const VideoAnalyticsTotals*) {
  using T = VideoAnalyticsTotals;
  static const FieldList<T> f{
      Req("views", &T::Views),
      Req("unique_viewers", &T::UniqueViewers),
      Req("watch_seconds", &T::WatchSeconds),
      Req("completions", &T::Completions),
      Req("stalls", &T::Stalls),
      Req("stall_seconds", &T::StallSeconds),
      Req("errors", &T::Errors),
      Req("estimated_bytes", &T::EstimatedBytes),
      Req("zero_rated_watch_seconds", &T::ZeroRatedWatchSeconds),
      Req("zero_rated_share_pct", &T::ZeroRatedSharePct),
      Req("completion_rate_pct", &T::CompletionRatePct),
      Req("stall_rate_pct", &T::StallRatePct),
      Req("average_watch_seconds", &T::AverageWatchSeconds),
  };
  return f;
}

const FieldList<VideoDailyStat>& FieldsOf(const VideoDailyStat*) {
  using T = VideoDailyStat;
  static const FieldList<T> f{
      Req("day", &T::Day),
      Req("views", &T::Views),
      Req("unique_viewers", &T::UniqueViewers),
      Req("watch_seconds", &T::WatchSeconds),
      Req("completions", &T::Completions),
      Req("stalls", &T::Stalls),
      Req("stall_seconds", &T::StallSeconds),
      Req("errors", &T::Errors),
      Req("estimated_bytes", &T::EstimatedBytes),
      Req("zero_rated_watch_seconds", &T::ZeroRatedWatchSeconds),
  };
  return f;
}

// The member Share is written as share_pct, the key that the carrier and rung types use for
// SharePct.
const FieldList<VideoRetentionPoint>& FieldsOf(const VideoRetentionPoint*) {
  using T = VideoRetentionPoint;
  static const FieldList<T> f{
      Req("pct", &T::Pct),
      Req("viewers", &T::Viewers),
      Req("share_pct", &T::Share),
  };
  return f;
}

const FieldList<VideoCarrierStat>& FieldsOf(const VideoCarrierStat*) {
  using T = VideoCarrierStat;
  static const FieldList<T> f{
      Req("tier", &T::Tier),
      Opt("name", &T::Name),
      Req("zero_rated", &T::ZeroRated),
      Req("views", &T::Views),
      Req("unique_viewers", &T::UniqueViewers),
      Req("watch_seconds", &T::WatchSeconds),
      Req("stalls", &T::Stalls),
      Req("stall_seconds", &T::StallSeconds),
      Req("stall_rate_pct", &T::StallRatePct),
      Req("estimated_bytes", &T::EstimatedBytes),
      Req("share_pct", &T::SharePct),
  };
  return f;
}

const FieldList<VideoRungStat>& FieldsOf(const VideoRungStat*) {
  using T = VideoRungStat;
  static const FieldList<T> f{
      Req("rung", &T::Rung),
      Req("watch_seconds", &T::WatchSeconds),
      Req("share_pct", &T::SharePct),
      Opt("megabytes_per_hour", &T::MegabytesPerHour),
  };
  return f;
}

const FieldList<VideoReferrerStat>& FieldsOf(const VideoReferrerStat*) {
  using T = VideoReferrerStat;
  static const FieldList<T> f{Req("host", &T::Host), Req("views", &T::Views)};
  return f;
}

const FieldList<VideoTopStat>& FieldsOf(const VideoTopStat*) {
  using T = VideoTopStat;
  static const FieldList<T> f{
      Req("slug", &T::Slug),
      Req("title", &T::Title),
      Opt("poster_url", &T::PosterURL),
      Req("views", &T::Views),
      Req("unique_viewers", &T::UniqueViewers),
      Req("watch_seconds", &T::WatchSeconds),
  };
  return f;
}

const FieldList<VideoAnalytics>& FieldsOf(const VideoAnalytics*) {
  using T = VideoAnalytics;
  static const FieldList<T> f{
      Opt("video_slug", &T::VideoSlug), Req("from", &T::From),   Req("to", &T::To),
      Req("totals", &T::Totals),        Req("daily", &T::Daily), Opt("retention", &T::Retention),
      Opt("carriers", &T::Carriers),    Opt("rungs", &T::Rungs), Opt("referrers", &T::Referrers),
      Opt("top_videos", &T::TopVideos),
  };
  return f;
}

const FieldList<VideoTrack>& FieldsOf(const VideoTrack*) {
  static const FieldList<VideoTrack> f{
      Req("slug", &VideoTrack::Slug),         Req("kind", &VideoTrack::Kind),
      Req("language", &VideoTrack::Language), Req("label", &VideoTrack::Label),
      Opt("url", &VideoTrack::URL),           Req("is_default", &VideoTrack::IsDefault),
  };
  return f;
}

// Progress goes by the key progress_pct. WaitUntilReady reads the status and, for a failed video,
// the optional status message.
const FieldList<Video>& FieldsOf(const Video*) {
  static const FieldList<Video> f{
      Req("slug", &Video::Slug),
      Req("title", &Video::Title),
      Req("description", &Video::Description),
      Req("status", &Video::Status),
      Opt("status_message", &Video::StatusMessage),
      Req("duration_ms", &Video::DurationMS),
      Req("width", &Video::Width),
      Req("height", &Video::Height),
      Req("source_bytes", &Video::SourceBytes),
      Req("hls_bytes", &Video::HLSBytes),
      Opt("poster_url", &Video::PosterURL),
      Opt("poster_offset_ms", &Video::PosterOffsetMS),
      Opt("storyboard_url", &Video::StoryboardURL),
      Opt("storyboard_vtt_url", &Video::StoryboardVTTURL),
      Opt("playback_url", &Video::PlaybackURL),
      Opt("embed_url", &Video::EmbedURL),
      Opt("iframe_snippet", &Video::IframeSnippet),
      Opt("script_snippet", &Video::ScriptSnippet),
      Opt("renditions", &Video::Renditions),
      Opt("tracks", &Video::Tracks),
      Req("progress_pct", &Video::Progress),
      Req("has_source", &Video::HasSource),
      Opt("published_at", &Video::PublishedAt),
      Req("created_at", &Video::CreatedAt),
  };
  return f;
}

const FieldList<VideoList>& FieldsOf(const VideoList*) {
  static const FieldList<VideoList> f{
      Req("videos", &VideoList::Videos),
      Req("total", &VideoList::Total),
      Req("limit", &VideoList::Limit),
      Req("offset", &VideoList::Offset),
  };
  return f;
}

const FieldList<VideoUploadPart>& FieldsOf(const VideoUploadPart*) {
  static const FieldList<VideoUploadPart> f{
      Req("part_number", &VideoUploadPart::PartNumber),
      Req("url", &VideoUploadPart::URL),
  };
  return f;
}

// UploadFile takes the slug, the part size and the part count from the plan, and gets its part
// URLs through the cache in uploadParts.
const FieldList<VideoUploadPlan>& FieldsOf(const VideoUploadPlan*) {
  static const FieldList<VideoUploadPlan> f{
      Req("video_slug", &VideoUploadPlan::VideoSlug),
      Req("upload_id", &VideoUploadPlan::UploadID),
      Req("key", &VideoUploadPlan::Key),
      Req("part_size", &VideoUploadPlan::PartSize),
      Req("part_count", &VideoUploadPlan::PartCount),
      Req("parts", &VideoUploadPlan::Parts),
      Req("expires_at", &VideoUploadPlan::ExpiresAt),
  };
  return f;
}

// Used in both directions: the platform lists stored parts with their size, and Complete sends
// number and ETag with no size set. That is why the size is optional.
const FieldList<VideoUploadedPart>& FieldsOf(const VideoUploadedPart*) {
  static const FieldList<VideoUploadedPart> f{
      Req("part_number", &VideoUploadedPart::PartNumber),
      Req("etag", &VideoUploadedPart::ETag),
      Opt("size", &VideoUploadedPart::Size),
  };
  return f;
}

// A resumed upload takes its part size and count from here, so that its offsets match those of the
// parts already stored.
const FieldList<VideoUploadState>& FieldsOf(const VideoUploadState*) {
  static const FieldList<VideoUploadState> f{
      Req("video_slug", &VideoUploadState::VideoSlug),
      Req("key", &VideoUploadState::Key),
      Req("size", &VideoUploadState::Size),
      Req("part_size", &VideoUploadState::PartSize),
      Req("part_count", &VideoUploadState::PartCount),
      Req("uploaded", &VideoUploadState::Uploaded),
  };
  return f;
}

// Sends nothing and checks nothing. A service name that can't go into a path shows up as an error
// from the first call that builds one.
VideosClient ServicesClient::Video(std::string_view service) const {
  return VideosClient(*this, std::string(service));
}

Result<std::string> VideosClient::basePath() const {
  auto svc = services_.servicePath(svcSlug_);
  if (!svc) return svc.error();
  return *svc + "/video";
}

// Gives the service path followed by "/video/videos/" and the slug. BuildPath may refuse the slug,
// so callers test the result before they send.
Result<std::string> VideosClient::videoPath(std::string_view video) const {
  auto base = basePath();
  if (!base) return base.error();
  auto segment = BuildPath("/videos/{}", {{"video", video}});
  if (!segment) return segment.error();
  return *base + *segment;
}

namespace {

// Takes the path as a Result so that callers can pass basePath() or videoPath() straight in; a
// failed path is returned before any request. `rest` is appended as it stands, so it must already
// be escaped.
template <typename T>
Result<T> GetAt(const Client& c, const Context& ctx, const Result<std::string>& path,
                std::string_view rest = "") {
  if (!path) return path.error();
  T out;
  VOSTREL_RETURN_IF_ERROR(c.get(ctx, *path + std::string(rest), &out));
  return out;
}

// The analytics range: "?" and `from` and `to` (sorted keys, values query-escaped), each only
// when not empty; nothing at all when both are.
std::string withRange(std::string_view from, std::string_view to) {
  std::string q;
  if (!from.empty()) q += "from=" + http::EscapeQuery(from);
  // With "a" and "b" the result is "?from=a&to=b"; with just the second it is "?to=b". The inner
  // brackets make a string first, since two literals can't be added.
  if (!to.empty()) q += (q.empty() ? "" : "&") + ("to=" + http::EscapeQuery(to));
  return q.empty() ? q : "?" + q;
}

}  // namespace

Result<VideoAnalytics> VideosClient::Analytics(const Context& ctx, std::string_view video,
                                               std::string_view from, std::string_view to) const {
  return GetAt<VideoAnalytics>(services_.client(), ctx, videoPath(video),
                               "/analytics" + withRange(from, to));
}

Result<VideoAnalytics> VideosClient::LibraryAnalytics(const Context& ctx, std::string_view from,
                                                      std::string_view to) const {
  return GetAt<VideoAnalytics>(services_.client(), ctx, basePath(),
                               "/analytics" + withRange(from, to));
}

Result<VideoLibrary> VideosClient::Get(const Context& ctx) const {
  return GetAt<VideoLibrary>(services_.client(), ctx, basePath());
}

// Height and keep-original go out together in one call, so a caller who wants to change one must
// pass the present value of the other.
Result<VideoLibrary> VideosClient::Update(const Context& ctx, int64_t max_height,
                                          bool keep_original,
                                          std::optional<bool> datafree_badge) const {
  auto base = basePath();
  if (!base) return base.error();
  updateLibraryRequest body{
      .MaxHeight = max_height, .KeepOriginal = keep_original, .DatafreeBadge = datafree_badge};
  VideoLibrary out;
  VOSTREL_RETURN_IF_ERROR(services_.client().put(ctx, *base, body, &out));
  return out;
}

// The domain is sent as given; an empty one is not refused here.
Result<VideoLibrary> VideosClient::SetPlaybackDomain(const Context& ctx,
                                                     std::string_view domain) const {
  auto base = basePath();
  if (!base) return base.error();
  playbackDomainRequest body{.PlaybackDomain = std::string(domain)};
  VideoLibrary out;
  VOSTREL_RETURN_IF_ERROR(services_.client().put(ctx, *base + "/domain", body, &out));
  return out;
}

Result<VideoList> VideosClient::List(const Context& ctx, int64_t limit, int64_t offset) const {
  std::vector<std::string> query;  // keys in sorted order
  // Zero or less means "not given" and is left out. A limit of 20 and an offset of 40 give
  // "/videos?limit=20&offset=40", and an offset alone starts with the question mark.
  if (limit > 0) query.push_back("limit=" + std::to_string(limit));
  if (offset > 0) query.push_back("offset=" + std::to_string(offset));
  std::string rest = "/videos";
  for (size_t i = 0; i < query.size(); ++i) rest += (i == 0 ? "?" : "&") + query[i];
  return GetAt<VideoList>(services_.client(), ctx, basePath(), rest);
}

Result<Video> VideosClient::GetVideo(const Context& ctx, std::string_view video) const {
  return GetAt<::vostrel::cloud::Video>(services_.client(), ctx, videoPath(video));
}

// Sends no file data. The size declared here is the one UploadFile later compares with the local
// file when it resumes.
Result<VideoUploadPlan> VideosClient::Register(const Context& ctx, std::string_view title,
                                               std::string_view filename, int64_t size) const {
  auto base = basePath();
  if (!base) return base.error();
  registerRequest body{
      .Title = std::string(title), .Filename = std::string(filename), .Size = size};
  VideoUploadPlan out;
  VOSTREL_RETURN_IF_ERROR(services_.client().post(ctx, *base + "/videos", body, &out));
  return out;
}

// Both ends are part numbers and both are included, which is how partURLs computes its range.
Result<std::vector<VideoUploadPart>> VideosClient::PresignParts(const Context& ctx,
                                                                std::string_view video,
                                                                int64_t from, int64_t to) const {
  auto path = videoPath(video);
  if (!path) return path.error();
  presignPartsRequest body{.From = from, .To = to};
  presignPartsReply out;
  VOSTREL_RETURN_IF_ERROR(services_.client().post(ctx, *path + "/parts", body, &out));
  // The list is a member of a local, which is not moved on return by itself; without the std::move
  // it would be copied.
  return std::move(out.Parts);
}

// Reads the same path that PresignParts posts to; the method alone tells the two apart.
Result<VideoUploadState> VideosClient::UploadState(const Context& ctx,
                                                   std::string_view video) const {
  return GetAt<VideoUploadState>(services_.client(), ctx, videoPath(video), "/parts");
}

// Sends the list unchanged and does not look for gaps. UploadFile passes it the full list in part
// order from uploadParts.
Result<Video> VideosClient::Complete(const Context& ctx, std::string_view video,
                                     const std::vector<VideoUploadedPart>& parts) const {
  auto path = videoPath(video);
  if (!path) return path.error();
  completeRequest body{.Parts = parts};
  ::vostrel::cloud::Video out;
  VOSTREL_RETURN_IF_ERROR(services_.client().post(ctx, *path + "/complete", body, &out));
  return out;
}

// Title and description travel together and neither can be marked as left out, so pass the present
// text of the one that should stay.
Result<Video> VideosClient::UpdateVideo(const Context& ctx, std::string_view video,
                                        std::string_view title,
                                        std::string_view description) const {
  auto path = videoPath(video);
  if (!path) return path.error();
  updateVideoRequest body{.Title = std::string(title), .Description = std::string(description)};
  ::vostrel::cloud::Video out;
  VOSTREL_RETURN_IF_ERROR(services_.client().patch(ctx, *path, body, &out));
  return out;
}

// The offset is in milliseconds, so 1500 is a second and a half into the video. It is not checked
// against the duration here.
Result<Video> VideosClient::SetPoster(const Context& ctx, std::string_view video,
                                      int64_t offset_ms) const {
  auto path = videoPath(video);
  if (!path) return path.error();
  posterRequest body{.PosterOffsetMS = offset_ms};
  ::vostrel::cloud::Video out;
  VOSTREL_RETURN_IF_ERROR(services_.client().put(ctx, *path + "/poster", body, &out));
  return out;
}

Result<Video> VideosClient::Reprocess(const Context& ctx, std::string_view video) const {
  auto path = videoPath(video);
  if (!path) return path.error();
  ::vostrel::cloud::Video out;
  // The path says it all, so no body is passed.
  VOSTREL_RETURN_IF_ERROR(services_.client().post(ctx, *path + "/reprocess", nullptr, &out));
  return out;
}

// Passes no target for a reply body. UploadFile also calls this to discard a failed upload, with a
// context of its own.
Result<> VideosClient::Delete(const Context& ctx, std::string_view video) const {
  auto path = videoPath(video);
  if (!path) return path.error();
  return services_.client().delete_(ctx, *path, nullptr);
}

Result<VideoTrack> VideosClient::AddCaptions(const Context& ctx, std::string_view video,
                                             std::string_view language, std::string_view label,
                                             std::span<const uint8_t> content) const {
  auto path = videoPath(video);
  if (!path) return path.error();
  // Base64 lets any bytes travel in a JSON string, at the cost of a third more length: 300 bytes
  // become 400 characters.
  addTrackRequest body{.Language = std::string(language),
                       .Label = std::string(label),
                       .Content = Base64Encode(content)};
  VideoTrack out;
  VOSTREL_RETURN_IF_ERROR(services_.client().post(ctx, *path + "/tracks", body, &out));
  return out;
}

Result<> VideosClient::DeleteCaptions(const Context& ctx, std::string_view video,
                                      std::string_view track) const {
  auto path = videoPath(video);
  if (!path) return path.error();
  // The track goes through BuildPath like the video, so a bad value in either place ends the call
  // before the DELETE.
  auto segment = BuildPath("/tracks/{}", {{"track", track}});
  if (!segment) return segment.error();
  return services_.client().delete_(ctx, *path + *segment, nullptr);
}

// The short form of UploadFile, with the other options at their defaults. An empty title falls
// back to the file's name there.
Result<Video> VideosClient::Upload(const Context& ctx, std::string_view path,
                                   std::string_view title,
                                   std::function<void(int64_t, int64_t)> progress) const {
  return UploadFile(ctx, path, {.Title = std::string(title), .Progress = std::move(progress)});
}

// Opens the file, finds out which parts are needed, uploads them and completes the video. A new
// upload and a resumed one differ just in where the slug, the part layout and the stored parts
// come from.
Result<Video> VideosClient::UploadFile(const Context& ctx, std::string_view path,
                                       const UploadOptions& options) const {
  // open() needs a terminated string, which a string_view does not promise.
  const std::string file(path);
  int fd;
  // A signal can interrupt open() before it has done anything, so that case is tried again and not
  // reported.
  do {
    fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return SystemError("open", path, errno);
  // Closes the file on each way out. uploadParts waits for its workers before it returns, so none
  // of them still reads from the descriptor by then.
  ScopeGuard close_file([fd] { ::close(fd); });
  struct stat st {};
  if (::fstat(fd, &st) != 0) return SystemError("stat", path, errno);
  // Opening a directory for reading succeeds, so it has to be caught here.
  if (S_ISDIR(st.st_mode)) return Error(Sprintf("%s is a directory", path));
  const int64_t size = st.st_size;

  // beginOrResume
  std::string slug;
  int64_t part_size = 0, part_count = 0;
  std::vector<VideoUploadedPart> stored;
  if (!options.Resume.empty()) {
    auto state = UploadState(ctx, options.Resume);
    if (!state) return Wrap(state.error(), "reading what has already been uploaded: %w");
    // The part layout rests on the registered size. A file of another size would be cut
    // differently and would not fit the parts already stored.
    if (state->Size != size) {
      return Error(Sprintf(
          "video %s was registered for a %d-byte file and %s is %d bytes; resume the upload "
          "with the same file, or upload this one fresh",
          options.Resume, state->Size, BaseName(path), size));
    }
    // The map gives one entry per part in rising order, even if the platform lists a part twice or
    // out of order.
    std::map<int64_t, std::string> by_part;
    for (const auto& p : state->Uploaded) {
      if (p.PartNumber >= 1 && p.PartNumber <= state->PartCount &&
          p.Size == ExpectedPartSize(state->PartSize, size, p.PartNumber)) {
        // A part counts as stored just when its size is right. For 25 bytes in parts of 10, part 3
        // must be listed with 5 bytes; with 4 it is sent again.
        by_part[p.PartNumber] = p.ETag;
      } else {
        // The last entry for a part decides, so a wrong size also removes an earlier good one and
        // the part is uploaded anew.
        by_part.erase(p.PartNumber);
      }
    }
    for (auto& [n, etag] : by_part) stored.push_back({.PartNumber = n, .ETag = std::move(etag)});
    slug = state->VideoSlug;
    part_size = state->PartSize;
    part_count = state->PartCount;
  } else {
    std::string title = options.Title.empty() ? DefaultTitle(path) : options.Title;
    // Registers the bare file name, so the local directories are not sent to the platform.
    auto plan = Register(ctx, title, BaseName(path), size);
    if (!plan) return plan.error();
    slug = plan->VideoSlug;
    part_size = plan->PartSize;
    part_count = plan->PartCount;
  }

  auto outcome = uploadParts(ctx, *this, fd, slug, size, part_size, part_count, stored, options);
  if (outcome.err) {
    bool abandoned = false;
    if (options.AbandonOnFailure) {
      // The failure may be due to the caller's context being cancelled, and a request with that
      // context would fail too. The clean-up therefore drops the cancellation and gets a time
      // limit of its own.
      auto [cleanup, cancel] = WithTimeout(WithoutCancel(ctx), kAbandonTimeout);
      // If the deletion fails, the flag stays false and the error text still tells how to resume
      // the video.
      abandoned = Delete(cleanup, slug).has_value();
      cancel();
    }
    // The stored count includes parts from earlier runs: 3 found on resuming and 2 sent now give
    // 5.
    return UploadError{.VideoSlug = slug,
                       .StoredParts = static_cast<int64_t>(outcome.stored.size()),
                       .PartCount = part_count,
                       .Abandoned = abandoned,
                       .Err = std::move(outcome.err)}
        .ToError();
  }
  // An error from this last call is returned as it is, not as an UploadError, and the option to
  // abandon does not apply to it.
  return Complete(ctx, slug, outcome.stored);
}

// Has no time limit of its own. It ends when the video is ready or has failed, when a request
// fails, or when the context ends, so a caller who wants a limit sets it on the context.
Result<Video> VideosClient::WaitUntilReady(const Context& ctx, std::string_view video,
                                           Duration interval) const {
  // Without the default, a zero or negative interval would poll without any pause.
  const Duration period = interval.count() > 0 ? interval : kDefaultReadyPoll;
  for (;;) {
    // The first look comes before any wait, so a video that is already ready returns at once.
    auto v = GetVideo(ctx, video);
    if (!v) return v.error();
    if (v->Status == "ready") return v;
    if (v->Status == "failed") {
      // The error carries the whole video as its detail, so a caller can read more than the
      // message.
      return Error::WithDetail(EncodingFailed{*v},
                               Sprintf("encoding failed: %s", v->StatusMessage));
    }
    VOSTREL_RETURN_IF_ERROR(SleepFor(ctx, period));
  }
}

}  // namespace vostrel::cloud
