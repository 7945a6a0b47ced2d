/*
 * Maps the static-site records to their JSON names and carries out the client's calls. The
 * FieldsOf tables pair wire names with members. A JSON call builds its path from the stored
 * service slug, stops there if that fails, and otherwise decodes the reply into a local record
 * that is returned only on success. Publishing an archive chains three steps that must run in
 * order: presign a fresh key, PUT the bytes to the returned URL, then publish by that same key.
 * The client keeps no state between calls, so the key is the only link between staging and
 * publishing.
 */
#include "cloud/static_site.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include "base/encoding.h"
#include "base/format.h"
#include "base/http/url.h"
#include "base/random.h"
#include "base/scope_guard.h"
#include "base/text.h"
#include "cloud/storage.h"

namespace vostrel::cloud {

namespace {

struct presignUploadRequest {
  std::string Key{};
};
// The pointer parameter is unnamed and never read; its type alone selects the overload, so a null
// pointer of the right type is enough.
const FieldList<presignUploadRequest>& FieldsOf(const presignUploadRequest*) {
  // A function-local static is built once, on the first call, and C++ makes that initialisation
  // thread-safe. The returned reference therefore stays valid for later callers.
  static const FieldList<presignUploadRequest> f{Req("key", &presignUploadRequest::Key)};
  return f;
}

// The system's error for a call on a path, as the operating system words it.
Error SystemError(std::string_view op, std::string_view path, int err) {
  return Error(Sprintf("%s %s: %s", op, path, std::strerror(err)));
}

// Only the last path component counts, and only its last dot. "v1.2/site.ZIP" gives the base
// "site.ZIP" and the suffix ".ZIP", which passes; "old.zip/site" gives "site", which has no dot
// and fails; "site.zip.bak" fails on ".bak".
bool HasZipExtension(std::string_view path) {
  const size_t slash = path.rfind('/');
  const std::string_view base = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const size_t dot = base.rfind('.');
  // The npos test must come first, because substr with npos as its start throws out_of_range.
  return dot != std::string_view::npos && EqualFold(base.substr(dot), ".zip");
}

}  // namespace

const FieldList<StaticSiteDomain>& FieldsOf(const StaticSiteDomain*) {
  static const FieldList<StaticSiteDomain> f{
      Req("slug", &StaticSiteDomain::Slug),
      Req("domain", &StaticSiteDomain::Domain),
      Req("status", &StaticSiteDomain::Status),
      Opt("dns_zone", &StaticSiteDomain::DNSZone),
      Opt("dns_error", &StaticSiteDomain::DNSError),
      Req("created_at", &StaticSiteDomain::CreatedAt),
  };
  return f;
}

// The custom_domains list and the single custom_domain with its domain_status are separate fields,
// and nothing here derives one from the other. The last publish time is a std::optional, so a site
// without one differs from a site published at the epoch.
const FieldList<StaticSite>& FieldsOf(const StaticSite*) {
  static const FieldList<StaticSite> f{
      Req("display_name", &StaticSite::DisplayName),
      Req("bucket_name", &StaticSite::BucketName),
      Req("status", &StaticSite::Status),
      Req("index_document", &StaticSite::IndexDocument),
      Req("error_document", &StaticSite::ErrorDocument),
      Req("spa_fallback", &StaticSite::SPAFallback),
      Opt("default_url", &StaticSite::DefaultURL),
      Opt("custom_domains", &StaticSite::CustomDomains),
      Opt("domain_cname_target", &StaticSite::DomainCNAMETarget),
      Opt("custom_domain", &StaticSite::CustomDomain),
      Opt("domain_status", &StaticSite::DomainStatus),
      Opt("dns_zone", &StaticSite::DNSZone),
      Opt("dns_error", &StaticSite::DNSError),
      Req("bytes_used", &StaticSite::BytesUsed),
      Req("file_count", &StaticSite::FileCount),
      Opt("last_published_at", &StaticSite::LastPublishedAt),
  };
  return f;
}

// This table serves both directions: Publish sends these records and Fetch receives them, so
// renaming a field here changes the request and the reply together.
const FieldList<StaticSiteFile>& FieldsOf(const StaticSiteFile*) {
  static const FieldList<StaticSiteFile> f{
      Req("path", &StaticSiteFile::Path),
      Req("content", &StaticSiteFile::Content),
      Opt("encoding", &StaticSiteFile::Encoding),
      Opt("content_type", &StaticSiteFile::ContentType),
  };
  return f;
}

const FieldList<StaticSiteObject>& FieldsOf(const StaticSiteObject*) {
  static const FieldList<StaticSiteObject> f{
      Req("path", &StaticSiteObject::Path),
      Req("size", &StaticSiteObject::Size),
      Opt("content_type", &StaticSiteObject::ContentType),
      Req("last_modified", &StaticSiteObject::LastModified),
  };
  return f;
}

// ListFiles makes one request and does not ask for the remainder, so a caller that needs the full
// set has to check Truncated.
const FieldList<StaticSiteFileList>& FieldsOf(const StaticSiteFileList*) {
  static const FieldList<StaticSiteFileList> f{
      Req("files", &StaticSiteFileList::Files),
      Req("total_bytes", &StaticSiteFileList::TotalBytes),
      Req("truncated", &StaticSiteFileList::Truncated),
  };
  return f;
}

const FieldList<StaticSiteFetchResult>& FieldsOf(const StaticSiteFetchResult*) {
  static const FieldList<StaticSiteFetchResult> f{Req("files", &StaticSiteFetchResult::Files)};
  return f;
}

const FieldList<FetchStaticSiteFilesInput>& FieldsOf(const FetchStaticSiteFilesInput*) {
  static const FieldList<FetchStaticSiteFilesInput> f{
      Req("paths", &FetchStaticSiteFilesInput::Paths)};
  return f;
}

// Prune has three states: unset, false and true. Keeping it a std::optional lets an explicit false
// be told from no choice at all.
const FieldList<PublishStaticSiteInput>& FieldsOf(const PublishStaticSiteInput*) {
  static const FieldList<PublishStaticSiteInput> f{
      Req("files", &PublishStaticSiteInput::Files),
      Opt("prune", &PublishStaticSiteInput::Prune),
  };
  return f;
}

const FieldList<PublishStaticSiteArchiveInput>& FieldsOf(const PublishStaticSiteArchiveInput*) {
  static const FieldList<PublishStaticSiteArchiveInput> f{
      Req("key", &PublishStaticSiteArchiveInput::Key),
      Opt("prune", &PublishStaticSiteArchiveInput::Prune),
  };
  return f;
}

const FieldList<StaticSitePublishResult>& FieldsOf(const StaticSitePublishResult*) {
  static const FieldList<StaticSitePublishResult> f{
      Req("files_uploaded", &StaticSitePublishResult::FilesUploaded),
      Req("files_deleted", &StaticSitePublishResult::FilesDeleted),
      Req("bytes_uploaded", &StaticSitePublishResult::BytesUploaded),
      Opt("url", &StaticSitePublishResult::URL),
      Opt("paths", &StaticSitePublishResult::Paths),
      Opt("files_skipped", &StaticSitePublishResult::FilesSkipped),
      Opt("stripped_prefix", &StaticSitePublishResult::StrippedPrefix),
  };
  return f;
}

// The two document names are plain strings, so an empty one cannot be told from one never set,
// whereas the fallback flag can carry an explicit false.
const FieldList<UpdateStaticSiteDocumentsInput>& FieldsOf(const UpdateStaticSiteDocumentsInput*) {
  static const FieldList<UpdateStaticSiteDocumentsInput> f{
      Opt("index_document", &UpdateStaticSiteDocumentsInput::IndexDocument),
      Opt("error_document", &UpdateStaticSiteDocumentsInput::ErrorDocument),
      Opt("spa_fallback", &UpdateStaticSiteDocumentsInput::SPAFallback),
  };
  return f;
}

const FieldList<AddStaticSiteDomainInput>& FieldsOf(const AddStaticSiteDomainInput*) {
  static const FieldList<AddStaticSiteDomainInput> f{
      Req("domain", &AddStaticSiteDomainInput::Domain)};
  return f;
}

const FieldList<SetStaticSiteDomainInput>& FieldsOf(const SetStaticSiteDomainInput*) {
  static const FieldList<SetStaticSiteDomainInput> f{
      Req("custom_domain", &SetStaticSiteDomainInput::CustomDomain)};
  return f;
}

const FieldList<PresignedUpload>& FieldsOf(const PresignedUpload*) {
  static const FieldList<PresignedUpload> f{
      Req("url", &PresignedUpload::URL),
      Req("expires_at", &PresignedUpload::ExpiresAt),
  };
  return f;
}

// " Shop.Test. " becomes "shop.test". Trimming has to come before the dot check, or a trailing
// space would hide the dot. Stored names are not normalised, so an entry stored with capitals is
// never found.
std::optional<StaticSiteDomain> StaticSite::Domain(std::string_view name) const {
  std::string want(text::TrimSpace(name));
  // The cast to unsigned char is needed because std::tolower is undefined for negative values,
  // which a plain char above 127 may hold.
  for (auto& c : want) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (!want.empty() && want.back() == '.') want.pop_back();
  for (const auto& d : CustomDomains) {
    // Returns a copy, so the result stays usable after the site record changes or goes away.
    if (d.Domain == want) return d;
  }
  return std::nullopt;
}

// 16 random bytes become 32 hex digits, making a key of 9 + 32 + 4 = 45 characters. The local file
// name plays no part, so two uploads of the same archive get different keys.
std::string stagedArchiveKey() {
  auto bytes = SystemRandom().Bytes(16);
  return ".uploads/" + HexEncode(bytes) + ".zip";
}

// Sends nothing. The returned client holds its own copy of this one and of the slug, and an error
// from building the service path shows up only when one of its methods runs.
StaticSitesClient ServicesClient::StaticSite(std::string_view service) const {
  return StaticSitesClient(*this, std::string(service));
}

Result<std::string> StaticSitesClient::sitePath() const {
  auto svc = services_.servicePath(svcSlug_);
  if (!svc) return svc.error();
  return *svc + "/site";
}

// Presigning sits beside "/site" under the service path, not below it, so this cannot be built
// from sitePath.
Result<std::string> StaticSitesClient::presignPath() const {
  auto svc = services_.servicePath(svcSlug_);
  if (!svc) return svc.error();
  return *svc + "/s3/objects/presign-upload";
}

Result<StaticSite> StaticSitesClient::Get(const Context& ctx) const {
  auto site = sitePath();
  if (!site) return site.error();
  StaticSite out;
  // The macro returns early on failure, so a partly filled record never reaches the caller.
  VOSTREL_RETURN_IF_ERROR(services_.client().get(ctx, *site, &out));
  return out;
}

Result<StaticSitePublishResult> StaticSitesClient::Publish(const Context& ctx,
                                                           const std::vector<StaticSiteFile>& files,
                                                           std::optional<bool> prune) const {
  auto site = sitePath();
  if (!site) return site.error();
  // Copies all the files, contents included, into the request body, so memory use grows with the
  // size of the site; PublishArchive sends from a file descriptor instead.
  PublishStaticSiteInput body{.Files = files, .Prune = prune};
  StaticSitePublishResult out;
  VOSTREL_RETURN_IF_ERROR(services_.client().post(ctx, *site + "/publish", body, &out));
  return out;
}

Result<PresignedUpload> StaticSitesClient::presignUpload(const Context& ctx,
                                                         std::string_view key) const {
  auto path = presignPath();
  if (!path) return path.error();
  presignUploadRequest body{.Key = std::string(key)};
  PresignedUpload out;
  VOSTREL_RETURN_IF_ERROR(services_.client().post(ctx, *path, body, &out));
  return out;
}

// The key is chosen here, not taken from the reply, and is returned with the URL because
// PublishStagedArchive needs it once the upload is done.
Result<StagedArchiveUpload> StaticSitesClient::StageArchiveUpload(const Context& ctx) const {
  std::string key = stagedArchiveKey();
  auto presigned = presignUpload(ctx, key);
  if (!presigned) return presigned.error();
  return StagedArchiveUpload{
      .Key = std::move(key), .URL = std::move(presigned->URL), .ExpiresAt = presigned->ExpiresAt};
}

// Also serves callers that did their own upload after StageArchiveUpload. The upload must be
// finished first; the key is passed on without a check.
Result<StaticSitePublishResult> StaticSitesClient::PublishStagedArchive(
    const Context& ctx, std::string_view key, std::optional<bool> prune) const {
  auto site = sitePath();
  if (!site) return site.error();
  PublishStaticSiteArchiveInput body{.Key = std::string(key), .Prune = prune};
  StaticSitePublishResult out;
  VOSTREL_RETURN_IF_ERROR(services_.client().post(ctx, *site + "/publish-archive", body, &out));
  return out;
}

// Sends size bytes from offset 0 of the descriptor, which still belongs to the caller and must
// stay open until this returns. Of the storage reply only failure matters; its contents are
// dropped.
Result<> StaticSitesClient::putArchive(
    const Context& ctx, std::string_view url, int fd, int64_t size,
    const std::function<void(int64_t, int64_t)>& progress) const {
  auto resp =
      PutPresigned(ctx, {.url = url,
                         .body = {.fd = fd, .offset = 0, .length = size, .progress = progress},
                         .content_type = "application/zip",
                         .timeout = kArchiveUploadTimeout});
  if (!resp) return resp.error();
  return Ok();
}

Result<StaticSitePublishResult> StaticSitesClient::PublishArchive(
    const Context& ctx, std::string_view path, const ArchivePublishOptions& options) const {
  if (!HasZipExtension(path)) return Error(Sprintf("%s is not a .zip archive", path));
  // A string_view need not end in a NUL, which open requires, hence the copy.
  const std::string file(path);
  int fd;
  // A signal can interrupt open before it finishes; that case is tried again, while other failures
  // fall through to the check below.
  do {
    fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return SystemError("open", path, errno);
  // Set up only once the descriptor is known to be valid, and it covers every later return, so the
  // file stays open through the upload and is closed exactly once.
  ScopeGuard close_file([fd] { ::close(fd); });
  struct stat st {};
  // Checking the descriptor and not the path means the type and size belong to the very file that
  // is sent, even if the path is replaced meanwhile. The error text is built before the guard
  // closes the file, so close cannot disturb errno.
  if (::fstat(fd, &st) != 0) return SystemError("stat", path, errno);
  // Opening a directory read-only succeeds, so one named "site.zip" gets this far and has to be
  // refused here.
  if (S_ISDIR(st.st_mode)) return Error(Sprintf("%s is a directory", path));
  if (st.st_size == 0) return Error(Sprintf("%s is empty", path));

  auto staged = StageArchiveUpload(ctx);
  if (!staged) return staged.error();
  // Returning on a failed upload keeps the publish request from naming an object that was not
  // fully stored.
  VOSTREL_RETURN_IF_ERROR(putArchive(ctx, staged->URL, fd, st.st_size, options.Progress));
  return PublishStagedArchive(ctx, staged->Key, options.Prune);
}

Result<StaticSiteFileList> StaticSitesClient::ListFiles(const Context& ctx,
                                                        std::string_view prefix) const {
  auto site = sitePath();
  if (!site) return site.error();
  std::string target = *site + "/files";
  // Escaping keeps characters such as "&" or "#" in a prefix from ending the parameter early.
  if (!prefix.empty()) target += "?prefix=" + http::EscapeQuery(prefix);
  StaticSiteFileList out;
  VOSTREL_RETURN_IF_ERROR(services_.client().get(ctx, target, &out));
  return out;
}

// A read sent as a POST: the paths travel in the JSON body, so they need no URL escaping and do
// not lengthen the URL.
Result<StaticSiteFetchResult> StaticSitesClient::Fetch(
    const Context& ctx, const std::vector<std::string>& paths) const {
  auto site = sitePath();
  if (!site) return site.error();
  FetchStaticSiteFilesInput body{.Paths = paths};
  StaticSiteFetchResult out;
  VOSTREL_RETURN_IF_ERROR(services_.client().post(ctx, *site + "/files/fetch", body, &out));
  return out;
}

Result<StaticSite> StaticSitesClient::SetDocuments(
    const Context& ctx, const UpdateStaticSiteDocumentsInput& input) const {
  auto site = sitePath();
  if (!site) return site.error();
  StaticSite out;
  VOSTREL_RETURN_IF_ERROR(services_.client().put(ctx, *site + "/documents", input, &out));
  return out;
}

// The name is sent as given, without the trimming and lowering that StaticSite::Domain applies.
// The reply is the whole site, in which that method can look up the entry.
Result<StaticSite> StaticSitesClient::AddDomain(const Context& ctx, std::string_view domain) const {
  auto site = sitePath();
  if (!site) return site.error();
  AddStaticSiteDomainInput body{.Domain = std::string(domain)};
  StaticSite out;
  VOSTREL_RETURN_IF_ERROR(services_.client().post(ctx, *site + "/domains", body, &out));
  return out;
}

Result<StaticSite> StaticSitesClient::RemoveDomain(const Context& ctx,
                                                   std::string_view domain) const {
  auto site = sitePath();
  if (!site) return site.error();
  // Here the name becomes a path segment instead of a body field, and if BuildPath refuses it the
  // error returns before any request.
  auto segment = BuildPath("/{}", {{"domain", domain}});
  if (!segment) return segment.error();
  StaticSite out;
  VOSTREL_RETURN_IF_ERROR(services_.client().delete_(ctx, *site + "/domains" + *segment, &out));
  return out;
}

// Uses the singular "/domain" path and the custom_domain field, distinct from the "/domains"
// collection that AddDomain and RemoveDomain work on.
Result<StaticSite> StaticSitesClient::SetCustomDomain(const Context& ctx,
                                                      std::string_view domain) const {
  auto site = sitePath();
  if (!site) return site.error();
  SetStaticSiteDomainInput body{.CustomDomain = std::string(domain)};
  StaticSite out;
  VOSTREL_RETURN_IF_ERROR(services_.client().put(ctx, *site + "/domain", body, &out));
  return out;
}

}  // namespace vostrel::cloud
