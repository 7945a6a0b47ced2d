#pragma once
// The video library of a video service: the library's settings, the videos and their metadata,
// poster frames, re-encoding, caption tracks, waiting for encoding, and the resumable, parallel
// upload of a local file. The platform registers a video with a part size and count; parts go
// straight to object storage through presigned URLs (fetched 50 at a time, refreshed after an
// authorisation refusal) from several workers with retries and back-off on the context's clock;
// the platform is then told that the upload is complete. A failed upload is resumed by a later
// call from the platform's record of the parts stored, or discarded when the caller asks for it.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/encoding.h"
#include "base/result.h"
#include "cloud/record.h"
#include "cloud/service.h"

namespace vostrel::cloud {

// Each part upload's own time-out; the JSON requests keep the Client's.
inline constexpr Duration kPartUploadTimeout = std::chrono::seconds(600);
// Part URLs asked for at once.
inline constexpr int64_t kPartURLBatch = 50;
inline constexpr int kDefaultUploadWorkers = 4;
inline constexpr int kDefaultPartAttempts = 5;
// The longest wait between two attempts of a part.
inline constexpr Duration kMaxPartBackoff = std::chrono::seconds(30);
// How long discarding a failed upload may take, whatever the caller's context says.
inline constexpr Duration kAbandonTimeout = std::chrono::seconds(30);
inline constexpr Duration kDefaultReadyPoll = std::chrono::seconds(5);

struct VideoLibrary {
  std::string DisplayName{};
  std::string SourceBucket{};
  std::string HLSBucket{};
  std::string Status{};
  std::string PlaybackURL{};        // optional
  std::string PlaybackDomain{};     // optional
  std::string DomainStatus{};       // optional
  std::string DomainCNAMETarget{};  // optional
  std::string DNSZone{};            // optional
  std::string DNSError{};           // optional
  int64_t MaxHeight = 0;
  bool KeepOriginal = false;
  bool DatafreeBadge = false;
  int64_t VideoCount = 0;
  int64_t BytesUsed = 0;
  TimePoint CreatedAt{};
};
const FieldList<VideoLibrary>& FieldsOf(const VideoLibrary*);

struct VideoRendition {
  std::string Name{};
  int64_t Width = 0;
  int64_t Height = 0;
  int64_t VideoKbps = 0;
  int64_t AudioKbps = 0;
  int64_t Bytes = 0;
  int64_t MegabytesPerHour = 0;
};
const FieldList<VideoRendition>& FieldsOf(const VideoRendition*);

// A caption track.
struct VideoTrack {
  std::string Slug{};
  std::string Kind{};
  std::string Language{};
  std::string Label{};
  std::string URL{};  // optional
  bool IsDefault = false;
};
const FieldList<VideoTrack>& FieldsOf(const VideoTrack*);

struct Video {
  std::string Slug{};
  std::string Title{};
  std::string Description{};
  std::string Status{};         // "ready" and "failed" end WaitUntilReady
  std::string StatusMessage{};  // optional
  int64_t DurationMS = 0;
  int64_t Width = 0;
  int64_t Height = 0;
  int64_t SourceBytes = 0;
  int64_t HLSBytes = 0;
  std::string PosterURL{};                   // optional
  int64_t PosterOffsetMS = 0;                // optional
  std::string StoryboardURL{};               // optional
  std::string StoryboardVTTURL{};            // optional
  std::string PlaybackURL{};                 // optional
  std::string EmbedURL{};                    // optional
  std::string IframeSnippet{};               // optional
  std::string ScriptSnippet{};               // optional
  std::vector<VideoRendition> Renditions{};  // optional
  std::vector<VideoTrack> Tracks{};          // optional
  int64_t Progress = 0;
  bool HasSource = false;
  std::optional<TimePoint> PublishedAt{};  // optional
  TimePoint CreatedAt{};
};
const FieldList<Video>& FieldsOf(const Video*);

struct VideoList {
  std::vector<Video> Videos{};
  int64_t Total = 0;
  int64_t Limit = 0;
  int64_t Offset = 0;
};
const FieldList<VideoList>& FieldsOf(const VideoList*);

struct VideoUploadPart {
  int64_t PartNumber = 0;  // from 1
  std::string URL{};       // a presigned storage URL
};
const FieldList<VideoUploadPart>& FieldsOf(const VideoUploadPart*);

// The reply of Register; the upload uses the slug, part size and part count only.
struct VideoUploadPlan {
  std::string VideoSlug{};
  std::string UploadID{};
  std::string Key{};
  int64_t PartSize = 0;
  int64_t PartCount = 0;
  std::vector<VideoUploadPart> Parts{};
  TimePoint ExpiresAt{};
};
const FieldList<VideoUploadPlan>& FieldsOf(const VideoUploadPlan*);

struct VideoUploadedPart {
  int64_t PartNumber = 0;
  std::string ETag{};
  int64_t Size = 0;  // optional; the uploader never fills it
};
const FieldList<VideoUploadedPart>& FieldsOf(const VideoUploadedPart*);

// The platform's record of a registered upload.
struct VideoUploadState {
  std::string VideoSlug{};
  std::string Key{};
  int64_t Size = 0;
  int64_t PartSize = 0;
  int64_t PartCount = 0;
  std::vector<VideoUploadedPart> Uploaded{};
};
const FieldList<VideoUploadState>& FieldsOf(const VideoUploadState*);

// --- Analytics (the reply of Analytics and LibraryAnalytics) ---------------------------------

struct VideoAnalyticsTotals {
  int64_t Views = 0;
  int64_t UniqueViewers = 0;
  int64_t WatchSeconds = 0;
  int64_t Completions = 0;
  int64_t Stalls = 0;
  int64_t StallSeconds = 0;
  int64_t Errors = 0;
  int64_t EstimatedBytes = 0;
  int64_t ZeroRatedWatchSeconds = 0;
  double ZeroRatedSharePct = 0;
  double CompletionRatePct = 0;
  double StallRatePct = 0;
  double AverageWatchSeconds = 0;
};
const FieldList<VideoAnalyticsTotals>& FieldsOf(const VideoAnalyticsTotals*);

struct VideoDailyStat {
  std::string Day{};
  int64_t Views = 0;
  int64_t UniqueViewers = 0;
  int64_t WatchSeconds = 0;
  int64_t Completions = 0;
  int64_t Stalls = 0;
  int64_t StallSeconds = 0;
  int64_t Errors = 0;
  int64_t EstimatedBytes = 0;
  int64_t ZeroRatedWatchSeconds = 0;
};
const FieldList<VideoDailyStat>& FieldsOf(const VideoDailyStat*);

struct VideoRetentionPoint {
  int64_t Pct = 0;
  int64_t Viewers = 0;
  double Share = 0;  // "share_pct"
};
const FieldList<VideoRetentionPoint>& FieldsOf(const VideoRetentionPoint*);

struct VideoCarrierStat {
  std::string Tier{};
  std::string Name{};  // optional
  bool ZeroRated = false;
  int64_t Views = 0;
  int64_t UniqueViewers = 0;
  int64_t WatchSeconds = 0;
  int64_t Stalls = 0;
  int64_t StallSeconds = 0;
  double StallRatePct = 0;
  int64_t EstimatedBytes = 0;
  double SharePct = 0;
};
const FieldList<VideoCarrierStat>& FieldsOf(const VideoCarrierStat*);

struct VideoRungStat {
  std::string Rung{};
  int64_t WatchSeconds = 0;
  double SharePct = 0;
  int64_t MegabytesPerHour = 0;  // optional
};
const FieldList<VideoRungStat>& FieldsOf(const VideoRungStat*);

struct VideoReferrerStat {
  std::string Host{};
  int64_t Views = 0;
};
const FieldList<VideoReferrerStat>& FieldsOf(const VideoReferrerStat*);

struct VideoTopStat {
  std::string Slug{};
  std::string Title{};
  std::string PosterURL{};  // optional
  int64_t Views = 0;
  int64_t UniqueViewers = 0;
  int64_t WatchSeconds = 0;
};
const FieldList<VideoTopStat>& FieldsOf(const VideoTopStat*);

struct VideoAnalytics {
  std::string VideoSlug{};  // optional
  std::string From{};
  std::string To{};
  VideoAnalyticsTotals Totals{};
  std::vector<VideoDailyStat> Daily{};
  std::vector<VideoRetentionPoint> Retention{};  // optional, as are the lists below
  std::vector<VideoCarrierStat> Carriers{};
  std::vector<VideoRungStat> Rungs{};
  std::vector<VideoReferrerStat> Referrers{};
  std::vector<VideoTopStat> TopVideos{};
};
const FieldList<VideoAnalytics>& FieldsOf(const VideoAnalytics*);

struct UploadOptions {
  std::string Title{};  // empty: the file's base name less its extension
  int Concurrency = 0;  // 0 or less: kDefaultUploadWorkers
  int Retries = 0;      // attempts per part, the first included; below 1: kDefaultPartAttempts
  // Bytes stored so far and the total size; called under one lock from the workers, so calls
  // never overlap and the counts only grow.
  std::function<void(int64_t stored, int64_t total)> Progress{};
  std::string Resume{};  // a video slug; empty: a fresh upload
  bool AbandonOnFailure = false;
};

// Storing the parts failed. Found with As<UploadError>; its causes hold the cause.
struct UploadError {
  std::string VideoSlug{};
  int64_t StoredParts = 0;
  int64_t PartCount = 0;
  bool Abandoned = false;
  std::optional<vostrel::Error> Err{};

  std::string Text() const;
  vostrel::Error ToError() const;
};

class VideosClient {
 public:
  VideosClient(ServicesClient services, std::string service)
      : services_(std::move(services)), svcSlug_(std::move(service)) {}

  // The service path followed by "/video".
  Result<std::string> basePath() const;

  Result<VideoLibrary> Get(const Context& ctx) const;
  Result<VideoLibrary> Update(const Context& ctx, int64_t max_height, bool keep_original,
                              std::optional<bool> datafree_badge = std::nullopt) const;
  Result<VideoLibrary> SetPlaybackDomain(const Context& ctx, std::string_view domain) const;
  // A query only for a limit or offset above 0.
  Result<VideoList> List(const Context& ctx, int64_t limit, int64_t offset) const;
  Result<Video> GetVideo(const Context& ctx, std::string_view video) const;
  Result<VideoUploadPlan> Register(const Context& ctx, std::string_view title,
                                   std::string_view filename, int64_t size) const;
  Result<std::vector<VideoUploadPart>> PresignParts(const Context& ctx, std::string_view video,
                                                    int64_t from, int64_t to) const;
  Result<VideoUploadState> UploadState(const Context& ctx, std::string_view video) const;
  Result<Video> Complete(const Context& ctx, std::string_view video,
                         const std::vector<VideoUploadedPart>& parts) const;
  Result<Video> UpdateVideo(const Context& ctx, std::string_view video, std::string_view title,
                            std::string_view description) const;
  Result<Video> SetPoster(const Context& ctx, std::string_view video, int64_t offset_ms) const;
  Result<Video> Reprocess(const Context& ctx, std::string_view video) const;
  Result<> Delete(const Context& ctx, std::string_view video) const;
  Result<VideoTrack> AddCaptions(const Context& ctx, std::string_view video,
                                 std::string_view language, std::string_view label,
                                 std::span<const uint8_t> content) const;
  Result<> DeleteCaptions(const Context& ctx, std::string_view video, std::string_view track) const;
  // The viewing figures of one video, or of the whole library, between `from` and `to` (either
  // may be empty: the platform's default). The range goes into the query only where given.
  Result<VideoAnalytics> Analytics(const Context& ctx, std::string_view video,
                                   std::string_view from, std::string_view to) const;
  Result<VideoAnalytics> LibraryAnalytics(const Context& ctx, std::string_view from,
                                          std::string_view to) const;

  // UploadFile with the title and progress callback and every other option at its default.
  Result<Video> Upload(const Context& ctx, std::string_view path, std::string_view title,
                       std::function<void(int64_t, int64_t)> progress = {}) const;
  // Registers (or resumes) and uploads a local file, then completes it. Failures while storing
  // the parts are an UploadError; every thread the upload starts has ended when it returns.
  Result<Video> UploadFile(const Context& ctx, std::string_view path,
                           const UploadOptions& options) const;
  // Polls the video every interval (5 s when not positive) on the context's clock until its
  // status is "ready" or "failed" ("encoding failed: %s", with the video).
  Result<Video> WaitUntilReady(const Context& ctx, std::string_view video, Duration interval) const;

  // For WaitUntilReady: the last video read when encoding failed.
  struct EncodingFailed {
    Video video;
  };

 private:
  Result<std::string> videoPath(std::string_view video) const;

  ServicesClient services_;
  std::string svcSlug_;
};

}  // namespace vostrel::cloud
