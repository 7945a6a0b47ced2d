#pragma once
// The client of a static-site service: the site's settings and custom domains, publishing files
// sent inline or a whole .zip archive, and listing and fetching the stored files. Every JSON call
// is one request through the service's Client; the archive goes straight to the platform's object
// storage through a presigned URL (cloud/storage.h) and is then published from there.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/result.h"
#include "cloud/record.h"
#include "cloud/service.h"

namespace vostrel::cloud {

// The archive upload's own time-out; the JSON requests keep the Client's.
inline constexpr Duration kArchiveUploadTimeout = std::chrono::minutes(30);

struct StaticSiteDomain {
  std::string Slug{};
  std::string Domain{};
  std::string Status{};
  std::string DNSZone{};   // optional
  std::string DNSError{};  // optional
  TimePoint CreatedAt{};
};
const FieldList<StaticSiteDomain>& FieldsOf(const StaticSiteDomain*);

struct StaticSite {
  std::string DisplayName{};
  std::string BucketName{};
  std::string Status{};
  std::string IndexDocument{};
  std::string ErrorDocument{};
  bool SPAFallback = false;
  std::string DefaultURL{};                       // optional
  std::vector<StaticSiteDomain> CustomDomains{};  // optional
  std::string DomainCNAMETarget{};                // optional
  std::string CustomDomain{};                     // optional
  std::string DomainStatus{};                     // optional
  std::string DNSZone{};                          // optional
  std::string DNSError{};                         // optional
  int64_t BytesUsed = 0;
  int64_t FileCount = 0;
  std::optional<TimePoint> LastPublishedAt{};  // optional

  // The custom-domain entry for a name (trimmed, lowered, one trailing dot dropped), compared
  // exactly with the stored names in list order; nothing when none matches.
  std::optional<StaticSiteDomain> Domain(std::string_view name) const;
};
const FieldList<StaticSite>& FieldsOf(const StaticSite*);

// A file sent or fetched inline.
struct StaticSiteFile {
  std::string Path{};
  std::string Content{};
  std::string Encoding{};     // optional: how Content is encoded
  std::string ContentType{};  // optional
};
const FieldList<StaticSiteFile>& FieldsOf(const StaticSiteFile*);

// A stored file in a listing.
struct StaticSiteObject {
  std::string Path{};
  int64_t Size = 0;
  std::string ContentType{};  // optional
  TimePoint LastModified{};
};
const FieldList<StaticSiteObject>& FieldsOf(const StaticSiteObject*);

struct StaticSiteFileList {
  std::vector<StaticSiteObject> Files{};
  int64_t TotalBytes = 0;
  bool Truncated = false;  // the listing was cut short
};
const FieldList<StaticSiteFileList>& FieldsOf(const StaticSiteFileList*);

struct StaticSiteFetchResult {
  std::vector<StaticSiteFile> Files{};
};
const FieldList<StaticSiteFetchResult>& FieldsOf(const StaticSiteFetchResult*);

struct FetchStaticSiteFilesInput {
  std::vector<std::string> Paths{};
};
const FieldList<FetchStaticSiteFilesInput>& FieldsOf(const FetchStaticSiteFilesInput*);

struct PublishStaticSiteInput {
  std::vector<StaticSiteFile> Files{};
  std::optional<bool> Prune{};  // sent when given
};
const FieldList<PublishStaticSiteInput>& FieldsOf(const PublishStaticSiteInput*);

struct PublishStaticSiteArchiveInput {
  std::string Key{};            // the staged archive's object key
  std::optional<bool> Prune{};  // sent when given
};
const FieldList<PublishStaticSiteArchiveInput>& FieldsOf(const PublishStaticSiteArchiveInput*);

struct StaticSitePublishResult {
  int64_t FilesUploaded = 0;
  int64_t FilesDeleted = 0;
  int64_t BytesUploaded = 0;
  std::string URL{};                 // optional
  std::vector<std::string> Paths{};  // optional
  int64_t FilesSkipped = 0;          // optional
  std::string StrippedPrefix{};      // optional
};
const FieldList<StaticSitePublishResult>& FieldsOf(const StaticSitePublishResult*);

struct UpdateStaticSiteDocumentsInput {
  std::string IndexDocument{};        // optional
  std::string ErrorDocument{};        // optional
  std::optional<bool> SPAFallback{};  // sent when given
};
const FieldList<UpdateStaticSiteDocumentsInput>& FieldsOf(const UpdateStaticSiteDocumentsInput*);

struct AddStaticSiteDomainInput {
  std::string Domain{};
};
const FieldList<AddStaticSiteDomainInput>& FieldsOf(const AddStaticSiteDomainInput*);

struct SetStaticSiteDomainInput {
  std::string CustomDomain{};
};
const FieldList<SetStaticSiteDomainInput>& FieldsOf(const SetStaticSiteDomainInput*);

// The presign reply.
struct PresignedUpload {
  std::string URL{};
  TimePoint ExpiresAt{};
};
const FieldList<PresignedUpload>& FieldsOf(const PresignedUpload*);

struct StagedArchiveUpload {
  std::string Key{};
  std::string URL{};
  TimePoint ExpiresAt{};
};

// Not sent.
struct ArchivePublishOptions {
  std::optional<bool> Prune{};
  // Called with the bytes read so far and the archive's size, after every read, on the thread
  // that sends the body; the upload waits for each call.
  std::function<void(int64_t sent, int64_t total)> Progress{};
};

class StaticSitesClient {
 public:
  StaticSitesClient(ServicesClient services, std::string service)
      : services_(std::move(services)), svcSlug_(std::move(service)) {}

  // The service path followed by "/site".
  Result<std::string> sitePath() const;
  // The service path followed by "/s3/objects/presign-upload".
  Result<std::string> presignPath() const;

  Result<StaticSite> Get(const Context& ctx) const;
  Result<StaticSitePublishResult> Publish(const Context& ctx,
                                          const std::vector<StaticSiteFile>& files,
                                          std::optional<bool> prune = std::nullopt) const;
  // Uploads a local .zip archive to storage and publishes it. The extension is checked before
  // the file is opened; a directory or an empty file is refused before any request. A failure
  // after staging leaves the uploaded object for the platform to clean up; nothing is retried.
  Result<StaticSitePublishResult> PublishArchive(const Context& ctx, std::string_view path,
                                                 const ArchivePublishOptions& options = {}) const;
  Result<StagedArchiveUpload> StageArchiveUpload(const Context& ctx) const;
  Result<StaticSitePublishResult> PublishStagedArchive(
      const Context& ctx, std::string_view key, std::optional<bool> prune = std::nullopt) const;
  // An empty prefix sends no query.
  Result<StaticSiteFileList> ListFiles(const Context& ctx, std::string_view prefix) const;
  Result<StaticSiteFetchResult> Fetch(const Context& ctx,
                                      const std::vector<std::string>& paths) const;
  Result<StaticSite> SetDocuments(const Context& ctx,
                                  const UpdateStaticSiteDocumentsInput& input) const;
  Result<StaticSite> AddDomain(const Context& ctx, std::string_view domain) const;
  Result<StaticSite> RemoveDomain(const Context& ctx, std::string_view domain) const;
  Result<StaticSite> SetCustomDomain(const Context& ctx, std::string_view domain) const;

 private:
  Result<PresignedUpload> presignUpload(const Context& ctx, std::string_view key) const;
  Result<> putArchive(const Context& ctx, std::string_view url, int fd, int64_t size,
                      const std::function<void(int64_t, int64_t)>& progress) const;

  ServicesClient services_;
  std::string svcSlug_;
};

// A new staged object key: ".uploads/" + 32 lower-case hex digits from the secure random source
// + ".zip".
std::string stagedArchiveKey();

}  // namespace vostrel::cloud
