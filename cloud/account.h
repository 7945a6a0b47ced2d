#pragma once
// Signing in, the signed-in user and the token's scope; workspaces with their billing views,
// members, container registry and its retention, storage alerts; the OAuth grants the user gave;
// and service templates (the platform's catalogue and a workspace's own).
//
// Every call is one request. The password, the bearer token (`jwt`), the MFA and poll tokens and
// the registry credentials are Secrets: they never reach a log or an error text. Funding moves
// money and is never sent twice by the client, not even after a transport failure.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/result.h"
#include "base/secret.h"
#include "cloud/client.h"
#include "cloud/record.h"
#include "cloud/service.h"

namespace vostrel::cloud {

// --- Sign-in and identity -----------------------------------------------------------------------

struct LoginResponse {
  Secret Token{};  // "jwt": the bearer token for WithToken
  std::string ActiveWorkspace{};
  std::string ActiveProject{};
  std::string ActiveEnv{};
  bool MFARequired = false;
  Secret MFAToken{};  // names the pending sign-in in the second-factor calls
  std::vector<std::string> MFAMethods{};

  // True when `method` is one of MFAMethods (exact text).
  bool HasMFAMethod(std::string_view method) const;
};
const FieldList<LoginResponse>& FieldsOf(const LoginResponse*);

struct PushChallenge {
  std::string ChallengeID{};
  Secret PollToken{};
  int64_t Number = 0;
  TimePoint ExpiresAt{};
  int64_t DevicesNotified = 0;
};
const FieldList<PushChallenge>& FieldsOf(const PushChallenge*);

// The outcome of one poll of a push challenge.
inline constexpr std::string_view kPushApproved = "approved";
inline constexpr std::string_view kPushPending = "pending";
inline constexpr std::string_view kPushDenied = "denied";
inline constexpr std::string_view kPushExpired = "expired";

struct PushPollResult {
  std::string Status{};                     // one of the kPush* texts
  std::optional<LoginResponse> Response{};  // set when approved
};
const FieldList<PushPollResult>& FieldsOf(const PushPollResult*);

struct User {
  std::string Slug{};
  std::string Email{};  // travels as "username"
  std::string Name{};
  bool Verified = false;
  std::string CreatedAt{};
};
const FieldList<User>& FieldsOf(const User*);

struct TokenScope {
  std::string Kind{};
  std::string Workspace{};
  std::string WorkspaceName{};
  std::string Project{};
  std::string Env{};

  // True when Kind is exactly "project_token".
  bool IsProjectToken() const;
};
const FieldList<TokenScope>& FieldsOf(const TokenScope*);

struct loginRequest {
  std::string Username{};
  Secret Password{};
};
const FieldList<loginRequest>& FieldsOf(const loginRequest*);

struct loginMFARequest {
  Secret MFAToken{};
  std::string Code{};
};
const FieldList<loginMFARequest>& FieldsOf(const loginMFARequest*);

// --- Workspaces and billing ---------------------------------------------------------------------

struct Workspace {
  std::string Slug{};
  std::string Name{};
  int64_t WalletBalance = 0;
  std::string CreatedAt{};
};
const FieldList<Workspace>& FieldsOf(const Workspace*);

struct createNameRequest {
  std::string Name{};
};
const FieldList<createNameRequest>& FieldsOf(const createNameRequest*);

struct WorkspaceStats {
  int64_t Services = 0;
  int64_t Deployments = 0;
  int64_t Members = 0;
};
const FieldList<WorkspaceStats>& FieldsOf(const WorkspaceStats*);

struct UsageCosts {
  int64_t TotalCPUCost = 0;
  int64_t TotalMemoryCost = 0;
  int64_t TotalStorageCost = 0;
  int64_t TotalDataCost = 0;
  int64_t TotalZerodataCost = 0;
  int64_t TotalNetworkCost = 0;
  int64_t TotalCost = 0;
};
const FieldList<UsageCosts>& FieldsOf(const UsageCosts*);

struct WorkspaceUsage {
  UsageCosts CurrentUsage{};
  UsageCosts EstimatedUsage{};
  int64_t EstimatedMonthlyBurn = 0;
  int64_t DaysOfRunwayLeft = 0;
  int64_t WalletBalance = 0;
  bool BillingSuspended = false;
  bool BillingNegativeBalanceAllowed = false;
  std::string Period{};
};
const FieldList<WorkspaceUsage>& FieldsOf(const WorkspaceUsage*);

struct Transaction {
  std::string Slug{};
  std::string Reference{};
  std::string ProviderReference{};
  std::string Status{};
  std::string Type{};
  int64_t Amount = 0;
  std::string Currency{};
  std::string Processor{};
  TimePoint CreatedAt{};
};
const FieldList<Transaction>& FieldsOf(const Transaction*);

struct fundWorkspaceRequest {
  std::string Method{};
  int64_t Amount = 0;
};
const FieldList<fundWorkspaceRequest>& FieldsOf(const fundWorkspaceRequest*);

// --- Members ------------------------------------------------------------------------------------

struct WorkspaceMember {
  std::string Slug{};
  std::string Email{};  // travels as "username"
  std::string Name{};
  std::string Role{};
};
const FieldList<WorkspaceMember>& FieldsOf(const WorkspaceMember*);

// `emails` is null when no addresses are given; `role` is left out when empty.
struct addMembersRequest {
  std::optional<std::vector<std::string>> Emails{};
  std::string Role{};
};
const FieldList<addMembersRequest>& FieldsOf(const addMembersRequest*);

struct updateMemberRoleRequest {
  std::string Role{};
};
const FieldList<updateMemberRoleRequest>& FieldsOf(const updateMemberRoleRequest*);

// --- Registry -----------------------------------------------------------------------------------

struct Registry {
  std::string Name{};
  int64_t HarborProjectID = 0;
  std::string RegistryURL{};
};
const FieldList<Registry>& FieldsOf(const Registry*);

struct RegistryCredentials {
  std::string RegistryURL{};
  std::string Username{};
  Secret Password{};
  Secret Cred{};
};
const FieldList<RegistryCredentials>& FieldsOf(const RegistryCredentials*);

struct RegistryRepo {
  std::string Name{};
};
const FieldList<RegistryRepo>& FieldsOf(const RegistryRepo*);

struct RegistryTag {
  std::string Name{};
  std::string PushTime{};
  std::string PullTime{};
  bool Immutable = false;
};
const FieldList<RegistryTag>& FieldsOf(const RegistryTag*);

struct RegistryArtifact {
  std::string Digest{};
  int64_t Size = 0;
  std::string Type{};
  std::string PushTime{};
  std::string PullTime{};
  std::vector<RegistryTag> Tags{};
};
const FieldList<RegistryArtifact>& FieldsOf(const RegistryArtifact*);

struct RetentionRule {
  std::string RepositoryPattern{};
  std::string TagPattern{};
  std::vector<std::string> TagExclude{};
  std::string PolicyKind{};
  int64_t Threshold = 0;
};
const FieldList<RetentionRule>& FieldsOf(const RetentionRule*);

struct RetentionPolicy {
  bool Enabled = false;
  bool ProtectMovingTags = false;
  std::vector<RetentionRule> Rules{};
};
const FieldList<RetentionPolicy>& FieldsOf(const RetentionPolicy*);

struct RetentionRunItem {
  std::string Repository{};
  std::string Tag{};
  std::string Digest{};
  int64_t SizeBytes = 0;
  std::string Action{};
  std::string Reason{};
};
const FieldList<RetentionRunItem>& FieldsOf(const RetentionRunItem*);

struct RetentionRun {
  std::string Slug{};
  std::string Trigger{};
  bool DryRun = false;
  TimePoint StartedAt{};
  std::optional<TimePoint> FinishedAt{};
  std::string Status{};
  std::string Error{};
  int64_t ArtifactsDeleted = 0;
  int64_t TagsDeleted = 0;
  int64_t BytesFreedEstimate = 0;
  std::vector<RetentionRunItem> Items{};
};
const FieldList<RetentionRun>& FieldsOf(const RetentionRun*);

// --- Alerts -------------------------------------------------------------------------------------

struct VolumeAlert {
  std::string Service{};
  std::string ServiceName{};
  std::string ServiceType{};
  std::string Project{};
  std::string ProjectName{};
  std::string Env{};
  std::string EnvName{};
  int32_t UsedMiB = 0;
  int32_t CapacityMiB = 0;
  double UsedPercent = 0;
  int16_t Band = 0;
  int16_t AlertedBand = 0;
  std::optional<TimePoint> AlertedAt{};
  TimePoint MeasuredAt{};
};
const FieldList<VolumeAlert>& FieldsOf(const VolumeAlert*);

struct WorkspaceAlerts {
  bool Success = false;
  std::vector<VolumeAlert> Volumes{};
};
const FieldList<WorkspaceAlerts>& FieldsOf(const WorkspaceAlerts*);

// --- OAuth grants -------------------------------------------------------------------------------

struct OAuthGrantWorkspace {
  std::string Slug{};
  std::string Name{};
};
const FieldList<OAuthGrantWorkspace>& FieldsOf(const OAuthGrantWorkspace*);

struct OAuthGrant {
  std::string Slug{};
  std::string ClientID{};
  std::string ClientName{};
  std::string ClientURI{};
  std::string LogoURI{};
  std::vector<std::string> Scopes{};
  bool AllWorkspaces = false;
  std::vector<OAuthGrantWorkspace> Workspaces{};
  TimePoint CreatedAt{};
  std::optional<TimePoint> LastUsedAt{};

  // True when `scope` is one of Scopes (exact text).
  bool HasScope(std::string_view scope) const;
};
const FieldList<OAuthGrant>& FieldsOf(const OAuthGrant*);

// --- Templates ----------------------------------------------------------------------------------

struct TemplateDockerService {
  std::string Image{};
  std::string Tag{};
};
const FieldList<TemplateDockerService>& FieldsOf(const TemplateDockerService*);

struct TemplatePostgresService {
  uint64_t StorageGB = 0;
};
const FieldList<TemplatePostgresService>& FieldsOf(const TemplatePostgresService*);

struct TemplateServiceIngress {
  uint64_t Port = 0;
  std::string Protocol{};
};
const FieldList<TemplateServiceIngress>& FieldsOf(const TemplateServiceIngress*);

struct TemplateServiceStorage {
  std::string Name{};
  std::string MountPath{};
  int64_t SizeGB = 0;
};
const FieldList<TemplateServiceStorage>& FieldsOf(const TemplateServiceStorage*);

// A template's size: vCPUs, memory and storage (gigabytes).
struct TemplateSize {
  uint64_t VCPUs = 0;
  uint64_t Memory = 0;
  int64_t Storage = 0;
  bool operator==(const TemplateSize&) const = default;
};

// Figures a service without its own counts.
inline constexpr uint64_t kDefaultTemplateVCPUs = 2;
inline constexpr uint64_t kDefaultTemplateMemory = 4096;

struct TemplateService {
  std::string Key{};
  ServiceType Type{};
  uint64_t VCPUs = 0;
  uint64_t Memory = 0;
  std::optional<TemplateDockerService> Docker{};
  std::optional<TemplatePostgresService> Postgres{};
  std::vector<TemplateServiceIngress> Ingress{};
  std::vector<TemplateServiceStorage> PersistentStorages{};
  std::string InitSQLPath{};

  // True when the service has at least one ingress entry.
  bool Public() const;
  // VCPUs (2 when 0), Memory (4096 when 0), and the storages' sizes plus the Postgres storage.
  TemplateSize Size() const;
};
const FieldList<TemplateService>& FieldsOf(const TemplateService*);

struct Template {
  std::string Slug{};
  std::string Name{};
  std::string Description{};
  std::string Icon{};
  std::string Visibility{};
  std::string Status{};
  std::vector<TemplateService> Services{};
  std::string CreatedAt{};
  std::string UpdatedAt{};

  // The sums of every service's Size.
  TemplateSize Size() const;
  // The key of the first service with an init SQL path, and true; or "" and false.
  std::pair<std::string, bool> TakesInitSQL() const;
};
const FieldList<Template>& FieldsOf(const Template*);

struct DeployTemplateInput {
  std::string Project{};
  std::string Env{};
  std::string InitSQL{};
};
const FieldList<DeployTemplateInput>& FieldsOf(const DeployTemplateInput*);

struct TemplateDeployOutput {
  std::string Service{};
  std::string Name{};
  std::string Value{};
  std::string Description{};
};
const FieldList<TemplateDeployOutput>& FieldsOf(const TemplateDeployOutput*);

struct TemplateDeployResult {
  std::vector<Service> Services{};
  std::vector<TemplateDeployOutput> Outputs{};
};
const FieldList<TemplateDeployResult>& FieldsOf(const TemplateDeployResult*);

// --- Scoped clients -----------------------------------------------------------------------------

class MembersClient {
 public:
  MembersClient(Client client, std::string workspace)
      : client_(std::move(client)), workspace_(std::move(workspace)) {}

  Result<std::vector<WorkspaceMember>> List(const Context& ctx) const;
  // Sends no role; with no addresses, `emails` goes out as null.
  Result<> Add(const Context& ctx, const std::vector<std::string>& emails) const;
  // An empty role is left out, as by Add.
  Result<> AddWithRole(const Context& ctx, const std::vector<std::string>& emails,
                       std::string_view role) const;
  Result<> Remove(const Context& ctx, std::string_view member) const;
  Result<> UpdateRole(const Context& ctx, std::string_view member, std::string_view role) const;

 private:
  Result<> add(const Context& ctx, const std::vector<std::string>& emails,
               std::string_view role) const;
  Client client_;
  std::string workspace_;
};

class RetentionClient {
 public:
  RetentionClient(Client client, std::string workspace)
      : client_(std::move(client)), workspace_(std::move(workspace)) {}
  // "/v1/workspaces/{workspace}/registry/retention".
  Result<std::string> base() const;

  Result<RetentionPolicy> Get(const Context& ctx) const;
  Result<RetentionPolicy> Set(const Context& ctx, const RetentionPolicy& policy) const;
  // Without a policy the request carries no body and no content type.
  Result<RetentionRun> Preview(const Context& ctx, const RetentionPolicy* policy) const;
  Result<RetentionRun> Run(const Context& ctx) const;
  Result<std::vector<RetentionRun>> Runs(const Context& ctx) const;
  Result<RetentionRun> GetRun(const Context& ctx, std::string_view run) const;

 private:
  Client client_;
  std::string workspace_;
};

class RegistryClient {
 public:
  RegistryClient(Client client, std::string workspace)
      : client_(std::move(client)), workspace_(std::move(workspace)) {}

  RetentionClient Retention() const;

  Result<Registry> Get(const Context& ctx) const;
  Result<RegistryCredentials> Credentials(const Context& ctx) const;
  Result<std::vector<RegistryRepo>> ListRepos(const Context& ctx) const;
  Result<std::vector<RegistryArtifact>> ListArtifacts(const Context& ctx,
                                                      std::string_view repository) const;
  // The reply's `deleted` text.
  Result<std::string> DeleteTag(const Context& ctx, std::string_view repository,
                                std::string_view reference, std::string_view tag) const;
  Result<std::string> DeleteArtifact(const Context& ctx, std::string_view repository,
                                     std::string_view reference) const;

 private:
  Result<std::string> path(std::string_view rest) const;
  // The reply's `deleted` text for a DELETE of the artifacts path with this query (its keys
  // in ascending order).
  Result<std::string> deleteArtifactPath(
      const Context& ctx,
      const std::vector<std::pair<std::string_view, std::string_view>>& query) const;
  Client client_;
  std::string workspace_;
};

class GrantsClient {
 public:
  explicit GrantsClient(Client client) : client_(std::move(client)) {}

  // The listing's `data`; an envelope with `success` false is returned all the same.
  Result<std::vector<OAuthGrant>> List(const Context& ctx) const;
  // ErrGrantSlugRequired (service.h) for an empty slug, before anything is sent.
  Result<> Revoke(const Context& ctx, std::string_view grant) const;

 private:
  Client client_;
};

class CatalogTemplatesClient {
 public:
  explicit CatalogTemplatesClient(Client client) : client_(std::move(client)) {}

  Result<std::vector<Template>> List(const Context& ctx) const;
  Result<Template> Get(const Context& ctx, std::string_view slug) const;

 private:
  Client client_;
};

class TemplatesClient {
 public:
  TemplatesClient(Client client, std::string workspace)
      : client_(std::move(client)), workspace_(std::move(workspace)) {}

  Result<std::vector<Template>> List(const Context& ctx) const;
  Result<Template> Get(const Context& ctx, std::string_view slug) const;
  Result<TemplateDeployResult> Deploy(const Context& ctx, std::string_view slug,
                                      const DeployTemplateInput& input) const;

 private:
  Client client_;
  std::string workspace_;
};

}  // namespace vostrel::cloud
