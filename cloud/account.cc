/*
 * Maps the cloud service's JSON objects to C++ structs and sends the account, workspace, registry,
 * retention, grant and template requests that use them. FieldsOf overloads pair wire keys with
 * members, so a struct can be a request body, a reply or both. A client method builds its path,
 * fills a body where one is needed, makes one HTTP call through Client and returns the decoded
 * reply or the first error. Workspace clients pass their Client and workspace slug on to the
 * narrower clients they create. Methods are independent except in sign-in, where later calls need
 * tokens from earlier replies.
 */
#include "cloud/account.h"

#include <algorithm>

#include "base/http/url.h"
#include "cloud/project.h"

namespace vostrel::cloud {

namespace {

// Fills the slug into the fixed prefix through BuildPath, then appends rest unchanged. With
// workspace "acme" and rest "/members" the result is "/v1/workspaces/acme/members". Since rest
// gets no escaping here, callers must pass a literal suffix or text that is already valid in a
// URL.
Result<std::string> WorkspacePath(std::string_view workspace, std::string_view rest = "") {
  auto path = BuildPath("/v1/workspaces/{}", {{"workspace", workspace}});
  if (!path) return path.error();
  // The string_view is turned into a std::string because operator+ for strings does not take a
  // view.
  return *path + std::string(rest);
}

// Linear search with exact, case-sensitive comparison. An empty list gives false.
bool Contains(const std::vector<std::string>& list, std::string_view value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

// Envelope for the role reply. MyRole decodes into it and hands back just the string, so the
// wrapper stays private to this namespace.
struct roleReply {
  std::string Role{};
};
// The pointer parameter is unnamed and never read; its type alone selects the overload. The table
// is a function-local static, so it is built once, on first use, with thread-safe initialization,
// and the returned reference stays valid after the call. The other FieldsOf overloads follow the
// same pattern.
const FieldList<roleReply>& FieldsOf(const roleReply*) {
  static const FieldList<roleReply> f{Req("role", &roleReply::Role)};
  return f;
}

// Starting a push needs just the MFA token from the login reply. Polling needs a second token as
// well, hence the separate request struct below.
struct pushStartRequest {
  Secret MFAToken{};
};
const FieldList<pushStartRequest>& FieldsOf(const pushStartRequest*) {
  static const FieldList<pushStartRequest> f{Req("mfa_token", &pushStartRequest::MFAToken)};
  return f;
}

// Carries two tokens with different origins: MFAToken comes from the login reply and PollToken
// from the challenge that StartLoginPush returned. PollLoginPush fills both.
struct pushPollRequest {
  Secret MFAToken{};
  Secret PollToken{};
};
const FieldList<pushPollRequest>& FieldsOf(const pushPollRequest*) {
  static const FieldList<pushPollRequest> f{
      Req("mfa_token", &pushPollRequest::MFAToken),
      Req("poll_token", &pushPollRequest::PollToken),
  };
  return f;
}

// Wrapper around the repository array. ListRepos decodes into it and moves the array out, so a
// change of the wire envelope stays hidden from callers.
struct repoListing {
  std::vector<RegistryRepo> Repositories{};
  int64_t Total = 0;
};
const FieldList<repoListing>& FieldsOf(const repoListing*) {
  static const FieldList<repoListing> f{
      Req("repositories", &repoListing::Repositories),
      Req("total", &repoListing::Total),
  };
  return f;
}

struct artifactListing {
  std::vector<RegistryArtifact> Artifacts{};
  int64_t Total = 0;
};
const FieldList<artifactListing>& FieldsOf(const artifactListing*) {
  static const FieldList<artifactListing> f{
      Req("artifacts", &artifactListing::Artifacts),
      Req("total", &artifactListing::Total),
  };
  return f;
}

// Reply to the registry delete calls. Deleted is the text that DeleteTag and DeleteArtifact pass
// back to their callers.
struct deletionReply {
  bool Success = false;
  std::string Deleted{};
};
const FieldList<deletionReply>& FieldsOf(const deletionReply*) {
  static const FieldList<deletionReply> f{
      Req("success", &deletionReply::Success),
      Req("deleted", &deletionReply::Deleted),
  };
  return f;
}

struct runListing {
  std::vector<RetentionRun> Runs{};
  int64_t Total = 0;
};
const FieldList<runListing>& FieldsOf(const runListing*) {
  static const FieldList<runListing> f{
      Req("runs", &runListing::Runs),
      Req("total", &runListing::Total),
  };
  return f;
}

// The grant array sits under the "data" key here, unlike the other listings, whose array key names
// its content. GrantsClient::List unwraps it.
struct grantListing {
  bool Success = false;
  std::vector<OAuthGrant> Data{};
};
const FieldList<grantListing>& FieldsOf(const grantListing*) {
  static const FieldList<grantListing> f{
      Req("success", &grantListing::Success),
      Req("data", &grantListing::Data),
  };
  return f;
}

// Shared body of the plain GET methods. It takes the path as a Result so callers can pass the
// outcome of BuildPath or WorkspacePath without checking it first; a failed path is returned as
// the error and no request is sent.
template <typename T>
Result<T> Get(const Client& client, const Context& ctx, const Result<std::string>& path) {
  if (!path) return path.error();
  // Value-initialized, so scalar members without an initializer of their own start at zero instead
  // of an indeterminate value before decoding.
  T out{};
  VOSTREL_RETURN_IF_ERROR(client.get(ctx, *path, &out));
  return out;
}

}  // namespace

// --- Field tables -------------------------------------------------------------------------------

const FieldList<LoginResponse>& FieldsOf(const LoginResponse*) {
  // The wire key "jwt" fills Token. PollLoginPush tests that member to tell a finished sign-in
  // from a pending one, so the mapping affects control flow as well as data.
  static const FieldList<LoginResponse> f{
      Req("jwt", &LoginResponse::Token),
      Req("active_workspace", &LoginResponse::ActiveWorkspace),
      Req("active_project", &LoginResponse::ActiveProject),
      Req("active_env", &LoginResponse::ActiveEnv),
      Req("mfa_required", &LoginResponse::MFARequired),
      Req("mfa_token", &LoginResponse::MFAToken),
      Opt("mfa_methods", &LoginResponse::MFAMethods),
  };
  return f;
}

// Exact match against the decoded method list. If the list is empty, the answer is false for
// whatever method is asked about.
bool LoginResponse::HasMFAMethod(std::string_view method) const {
  return Contains(MFAMethods, method);
}

// ChallengeID and PollToken must be kept by the caller after StartLoginPush: PollLoginPush puts
// the first in its path and the second in its body.
const FieldList<PushChallenge>& FieldsOf(const PushChallenge*) {
  static const FieldList<PushChallenge> f{
      Req("challenge_id", &PushChallenge::ChallengeID),
      Req("poll_token", &PushChallenge::PollToken),
      Req("number", &PushChallenge::Number),
      Req("expires_at", &PushChallenge::ExpiresAt),
      Req("devices_notified", &PushChallenge::DevicesNotified),
  };
  return f;
}

// PollLoginPush does not decode its reply through this table. It decodes a LoginResponse and sets
// Status and Response itself.
const FieldList<PushPollResult>& FieldsOf(const PushPollResult*) {
  static const FieldList<PushPollResult> f{
      Req("status", &PushPollResult::Status),
      Opt("response", &PushPollResult::Response),
  };
  return f;
}

// The wire key "username" fills the Email member. WorkspaceMember uses the same pairing, so the
// key and the member name differ on purpose in both tables and must not be aligned by renaming the
// key.
const FieldList<User>& FieldsOf(const User*) {
  static const FieldList<User> f{
      Req("slug", &User::Slug),
      Req("username", &User::Email),
      Req("name", &User::Name),
      Req("verified", &User::Verified),
      Req("created_at", &User::CreatedAt),
  };
  return f;
}

const FieldList<TokenScope>& FieldsOf(const TokenScope*) {
  static const FieldList<TokenScope> f{
      Req("kind", &TokenScope::Kind),
      Req("workspace", &TokenScope::Workspace),
      Req("workspace_name", &TokenScope::WorkspaceName),
      Req("project", &TokenScope::Project),
      Req("env", &TokenScope::Env),
  };
  return f;
}

// Compares the decoded kind exactly; any other value, including an empty one, gives false.
bool TokenScope::IsProjectToken() const { return Kind == "project_token"; }

const FieldList<loginRequest>& FieldsOf(const loginRequest*) {
  static const FieldList<loginRequest> f{
      Req("username", &loginRequest::Username),
      Req("password", &loginRequest::Password),
  };
  return f;
}

// Second-step body: the token from the first login reply plus the code the user supplies.
const FieldList<loginMFARequest>& FieldsOf(const loginMFARequest*) {
  static const FieldList<loginMFARequest> f{
      Req("mfa_token", &loginMFARequest::MFAToken),
      Req("code", &loginMFARequest::Code),
  };
  return f;
}

const FieldList<Workspace>& FieldsOf(const Workspace*) {
  static const FieldList<Workspace> f{
      Req("slug", &Workspace::Slug),
      Req("name", &Workspace::Name),
      Req("wallet_balance", &Workspace::WalletBalance),
      Req("created_at", &Workspace::CreatedAt),
  };
  return f;
}

// One body serves three calls: CreateWorkspace, WorkspaceClient::Update and CreateProject. Adding
// a field here changes what all three send.
const FieldList<createNameRequest>& FieldsOf(const createNameRequest*) {
  static const FieldList<createNameRequest> f{Req("name", &createNameRequest::Name)};
  return f;
}

const FieldList<WorkspaceStats>& FieldsOf(const WorkspaceStats*) {
  static const FieldList<WorkspaceStats> f{
      Req("services", &WorkspaceStats::Services),
      Req("deployments", &WorkspaceStats::Deployments),
      Req("members", &WorkspaceStats::Members),
  };
  return f;
}

const FieldList<UsageCosts>& FieldsOf(const UsageCosts*) {
  static const FieldList<UsageCosts> f{
      Req("total_cpu_cost", &UsageCosts::TotalCPUCost),
      Req("total_memory_cost", &UsageCosts::TotalMemoryCost),
      Req("total_storage_cost", &UsageCosts::TotalStorageCost),
      Req("total_data_cost", &UsageCosts::TotalDataCost),
      Req("total_zerodata_cost", &UsageCosts::TotalZerodataCost),
      Req("total_network_cost", &UsageCosts::TotalNetworkCost),
      Req("total_cost", &UsageCosts::TotalCost),
  };
  return f;
}

const FieldList<WorkspaceUsage>& FieldsOf(const WorkspaceUsage*) {
  static const FieldList<WorkspaceUsage> f{
      Req("current_usage", &WorkspaceUsage::CurrentUsage),
      Req("estimated_usage", &WorkspaceUsage::EstimatedUsage),
      Req("estimated_monthly_burn", &WorkspaceUsage::EstimatedMonthlyBurn),
      Req("days_of_runway_left", &WorkspaceUsage::DaysOfRunwayLeft),
      Req("wallet_balance", &WorkspaceUsage::WalletBalance),
      Req("billing_suspended", &WorkspaceUsage::BillingSuspended),
      Req("billing_negative_balance_allowed", &WorkspaceUsage::BillingNegativeBalanceAllowed),
      Req("period", &WorkspaceUsage::Period),
  };
  return f;
}

const FieldList<Transaction>& FieldsOf(const Transaction*) {
  static const FieldList<Transaction> f{
      Req("slug", &Transaction::Slug),
      Req("reference", &Transaction::Reference),
      Req("provider_reference", &Transaction::ProviderReference),
      Req("status", &Transaction::Status),
      Req("type", &Transaction::Type),
      Req("amount", &Transaction::Amount),
      Req("currency", &Transaction::Currency),
      Req("processor", &Transaction::Processor),
      Req("created_at", &Transaction::CreatedAt),
  };
  return f;
}

const FieldList<fundWorkspaceRequest>& FieldsOf(const fundWorkspaceRequest*) {
  static const FieldList<fundWorkspaceRequest> f{
      Req("method", &fundWorkspaceRequest::Method),
      Req("amount", &fundWorkspaceRequest::Amount),
  };
  return f;
}

// As in User, Email is read from the wire key "username". The add request, by contrast, sends its
// addresses under "emails".
const FieldList<WorkspaceMember>& FieldsOf(const WorkspaceMember*) {
  static const FieldList<WorkspaceMember> f{
      Req("slug", &WorkspaceMember::Slug),
      Req("username", &WorkspaceMember::Email),
      Req("name", &WorkspaceMember::Name),
      Req("role", &WorkspaceMember::Role),
  };
  return f;
}

// Both Add and AddWithRole send this body through the private add helper; Add leaves the role as
// an empty string, which is why that field is listed with Opt.
const FieldList<addMembersRequest>& FieldsOf(const addMembersRequest*) {
  static const FieldList<addMembersRequest> f{
      Req("emails", &addMembersRequest::Emails),
      Opt("role", &addMembersRequest::Role),
  };
  return f;
}

const FieldList<updateMemberRoleRequest>& FieldsOf(const updateMemberRoleRequest*) {
  static const FieldList<updateMemberRoleRequest> f{Req("role", &updateMemberRoleRequest::Role)};
  return f;
}

const FieldList<Registry>& FieldsOf(const Registry*) {
  static const FieldList<Registry> f{
      Req("name", &Registry::Name),
      Req("harbor_project_id", &Registry::HarborProjectID),
      Req("registry_url", &Registry::RegistryURL),
  };
  return f;
}

const FieldList<RegistryCredentials>& FieldsOf(const RegistryCredentials*) {
  static const FieldList<RegistryCredentials> f{
      Req("registry_url", &RegistryCredentials::RegistryURL),
      Req("username", &RegistryCredentials::Username),
      Req("password", &RegistryCredentials::Password),
      Req("cred", &RegistryCredentials::Cred),
  };
  return f;
}

const FieldList<RegistryRepo>& FieldsOf(const RegistryRepo*) {
  static const FieldList<RegistryRepo> f{Req("name", &RegistryRepo::Name)};
  return f;
}

const FieldList<RegistryTag>& FieldsOf(const RegistryTag*) {
  static const FieldList<RegistryTag> f{
      Req("name", &RegistryTag::Name),
      Req("push_time", &RegistryTag::PushTime),
      Req("pull_time", &RegistryTag::PullTime),
      Req("immutable", &RegistryTag::Immutable),
  };
  return f;
}

// Tags holds nested RegistryTag objects, so one artifact can carry several tags. That is why
// deletion by tag and deletion by reference are separate calls in RegistryClient.
const FieldList<RegistryArtifact>& FieldsOf(const RegistryArtifact*) {
  static const FieldList<RegistryArtifact> f{
      Req("digest", &RegistryArtifact::Digest),      Req("size", &RegistryArtifact::Size),
      Req("type", &RegistryArtifact::Type),          Req("push_time", &RegistryArtifact::PushTime),
      Req("pull_time", &RegistryArtifact::PullTime), Req("tags", &RegistryArtifact::Tags),
  };
  return f;
}

const FieldList<RetentionRule>& FieldsOf(const RetentionRule*) {
  static const FieldList<RetentionRule> f{
      Req("repository_pattern", &RetentionRule::RepositoryPattern),
      Req("tag_pattern", &RetentionRule::TagPattern),
      Opt("tag_exclude", &RetentionRule::TagExclude),
      Req("policy_kind", &RetentionRule::PolicyKind),
      Req("threshold", &RetentionRule::Threshold),
  };
  return f;
}

// Used in both directions: Get and Set decode it, while Set and Preview send it. Changing a key
// here therefore alters requests and replies together.
const FieldList<RetentionPolicy>& FieldsOf(const RetentionPolicy*) {
  static const FieldList<RetentionPolicy> f{
      Req("enabled", &RetentionPolicy::Enabled),
      Req("protect_moving_tags", &RetentionPolicy::ProtectMovingTags),
      Req("rules", &RetentionPolicy::Rules),
  };
  return f;
}

const FieldList<RetentionRunItem>& FieldsOf(const RetentionRunItem*) {
  static const FieldList<RetentionRunItem> f{
      Req("repository", &RetentionRunItem::Repository),
      Req("tag", &RetentionRunItem::Tag),
      Req("digest", &RetentionRunItem::Digest),
      Req("size_bytes", &RetentionRunItem::SizeBytes),
      Req("action", &RetentionRunItem::Action),
      Req("reason", &RetentionRunItem::Reason),
  };
  return f;
}

// Common reply of Preview, Run and GetRun, and the element type of Runs. The "dry_run" field
// travels with the record, so a caller holding one can tell the kinds of run apart without knowing
// which method produced it.
const FieldList<RetentionRun>& FieldsOf(const RetentionRun*) {
  static const FieldList<RetentionRun> f{
      Req("slug", &RetentionRun::Slug),
      Req("trigger", &RetentionRun::Trigger),
      Req("dry_run", &RetentionRun::DryRun),
      Req("started_at", &RetentionRun::StartedAt),
      Opt("finished_at", &RetentionRun::FinishedAt),
      Req("status", &RetentionRun::Status),
      Opt("error", &RetentionRun::Error),
      Req("artifacts_deleted", &RetentionRun::ArtifactsDeleted),
      Req("tags_deleted", &RetentionRun::TagsDeleted),
      Req("bytes_freed_estimate", &RetentionRun::BytesFreedEstimate),
      Opt("items", &RetentionRun::Items),
  };
  return f;
}

const FieldList<VolumeAlert>& FieldsOf(const VolumeAlert*) {
  static const FieldList<VolumeAlert> f{
      Req("service", &VolumeAlert::Service),
      Req("service_name", &VolumeAlert::ServiceName),
      Req("service_type", &VolumeAlert::ServiceType),
      Req("project", &VolumeAlert::Project),
      Req("project_name", &VolumeAlert::ProjectName),
      Req("env", &VolumeAlert::Env),
      Req("env_name", &VolumeAlert::EnvName),
      Req("used_mib", &VolumeAlert::UsedMiB),
      Req("capacity_mib", &VolumeAlert::CapacityMiB),
      Req("used_percent", &VolumeAlert::UsedPercent),
      Req("band", &VolumeAlert::Band),
      Req("alerted_band", &VolumeAlert::AlertedBand),
      Opt("alerted_at", &VolumeAlert::AlertedAt),
      Req("measured_at", &VolumeAlert::MeasuredAt),
  };
  return f;
}

// Alerts returns this struct whole, including Success, whereas the grant and deletion replies are
// unwrapped before they reach the caller.
const FieldList<WorkspaceAlerts>& FieldsOf(const WorkspaceAlerts*) {
  static const FieldList<WorkspaceAlerts> f{
      Req("success", &WorkspaceAlerts::Success),
      Req("volumes", &WorkspaceAlerts::Volumes),
  };
  return f;
}

const FieldList<OAuthGrantWorkspace>& FieldsOf(const OAuthGrantWorkspace*) {
  static const FieldList<OAuthGrantWorkspace> f{
      Req("slug", &OAuthGrantWorkspace::Slug),
      Req("name", &OAuthGrantWorkspace::Name),
  };
  return f;
}

const FieldList<OAuthGrant>& FieldsOf(const OAuthGrant*) {
  static const FieldList<OAuthGrant> f{
      Req("slug", &OAuthGrant::Slug),
      Req("client_id", &OAuthGrant::ClientID),
      Req("client_name", &OAuthGrant::ClientName),
      Opt("client_uri", &OAuthGrant::ClientURI),
      Opt("logo_uri", &OAuthGrant::LogoURI),
      Req("scopes", &OAuthGrant::Scopes),
      Req("all_workspaces", &OAuthGrant::AllWorkspaces),
      Req("workspaces", &OAuthGrant::Workspaces),
      Req("created_at", &OAuthGrant::CreatedAt),
      Opt("last_used_at", &OAuthGrant::LastUsedAt),
  };
  return f;
}

// Exact, case-sensitive match. It looks at Scopes alone and does not consult AllWorkspaces or
// Workspaces.
bool OAuthGrant::HasScope(std::string_view scope) const { return Contains(Scopes, scope); }

const FieldList<TemplateDockerService>& FieldsOf(const TemplateDockerService*) {
  static const FieldList<TemplateDockerService> f{
      Req("image", &TemplateDockerService::Image),
      Opt("tag", &TemplateDockerService::Tag),
  };
  return f;
}

const FieldList<TemplatePostgresService>& FieldsOf(const TemplatePostgresService*) {
  static const FieldList<TemplatePostgresService> f{
      Req("storage_gb", &TemplatePostgresService::StorageGB)};
  return f;
}

const FieldList<TemplateServiceIngress>& FieldsOf(const TemplateServiceIngress*) {
  static const FieldList<TemplateServiceIngress> f{
      Req("port", &TemplateServiceIngress::Port),
      Req("protocol", &TemplateServiceIngress::Protocol),
  };
  return f;
}

const FieldList<TemplateServiceStorage>& FieldsOf(const TemplateServiceStorage*) {
  static const FieldList<TemplateServiceStorage> f{
      Req("name", &TemplateServiceStorage::Name),
      Req("mount_path", &TemplateServiceStorage::MountPath),
      Req("size_gb", &TemplateServiceStorage::SizeGB),
  };
  return f;
}

// Docker, Postgres, Ingress and PersistentStorages describe optional parts of a service. Public,
// Size and TakesInitSQL derive their answers from these decoded members without another request.
const FieldList<TemplateService>& FieldsOf(const TemplateService*) {
  static const FieldList<TemplateService> f{
      Req("key", &TemplateService::Key),
      Req("type", &TemplateService::Type),
      Opt("vcpus", &TemplateService::VCPUs),
      Opt("memory", &TemplateService::Memory),
      Opt("docker", &TemplateService::Docker),
      Opt("postgres", &TemplateService::Postgres),
      Opt("ingress", &TemplateService::Ingress),
      Opt("persistent_storages", &TemplateService::PersistentStorages),
      Opt("init_sql_path", &TemplateService::InitSQLPath),
  };
  return f;
}

// A service counts as public once it has at least one ingress entry, whatever that entry's port or
// protocol.
bool TemplateService::Public() const { return !Ingress.empty(); }

// Works out the resources of one service. CPU and memory fall back to defaults, while storage is a
// sum of volumes and database space: volumes of 10 and 5 plus a Postgres size of 20 add 35.
TemplateSize TemplateService::Size() const {
  TemplateSize s;
  // Zero stands for "not set", so an explicit zero in a template cannot be told apart from a
  // missing value and also gets the default. Memory on the next line follows the same rule.
  s.VCPUs = VCPUs != 0 ? VCPUs : kDefaultTemplateVCPUs;
  s.Memory = Memory != 0 ? Memory : kDefaultTemplateMemory;
  for (const auto& storage : PersistentStorages) s.Storage += storage.SizeGB;
  // Postgres storage is kept outside PersistentStorages, so it has to be added separately. The
  // test guards the dereference for services that have no Postgres part.
  if (Postgres) s.Storage += static_cast<int64_t>(Postgres->StorageGB);
  return s;
}

const FieldList<Template>& FieldsOf(const Template*) {
  static const FieldList<Template> f{
      Req("slug", &Template::Slug),
      Req("name", &Template::Name),
      Req("description", &Template::Description),
      Opt("icon", &Template::Icon),
      Req("visibility", &Template::Visibility),
      Req("status", &Template::Status),
      Req("services", &Template::Services),
      Req("created_at", &Template::CreatedAt),
      Req("updated_at", &Template::UpdatedAt),
  };
  return f;
}

// Sums the services' sizes after each has applied its own defaults. With one service that sets 4
// vCPUs and another that sets none, the total grows by 4 plus kDefaultTemplateVCPUs. Summing the
// raw fields instead would count the second service as zero.
TemplateSize Template::Size() const {
  TemplateSize total;
  for (const auto& service : Services) {
    TemplateSize s = service.Size();
    total.VCPUs += s.VCPUs;
    total.Memory += s.Memory;
    total.Storage += s.Storage;
  }
  return total;
}

// Returns the key of the first service, in template order, that has an init SQL path, and true.
// Later matches are ignored. The flag is what callers should test, as the key is an empty string
// when nothing matches.
std::pair<std::string, bool> Template::TakesInitSQL() const {
  for (const auto& service : Services) {
    if (!service.InitSQLPath.empty()) return {service.Key, true};
  }
  return {"", false};
}

// Deploy sends the caller's struct directly as the body, so these keys are the whole request. The
// template and workspace travel in the path instead.
const FieldList<DeployTemplateInput>& FieldsOf(const DeployTemplateInput*) {
  static const FieldList<DeployTemplateInput> f{
      Req("project", &DeployTemplateInput::Project),
      Req("env", &DeployTemplateInput::Env),
      Opt("init_sql", &DeployTemplateInput::InitSQL),
  };
  return f;
}

const FieldList<TemplateDeployOutput>& FieldsOf(const TemplateDeployOutput*) {
  static const FieldList<TemplateDeployOutput> f{
      Req("service", &TemplateDeployOutput::Service),
      Req("name", &TemplateDeployOutput::Name),
      Req("value", &TemplateDeployOutput::Value),
      Opt("description", &TemplateDeployOutput::Description),
  };
  return f;
}

const FieldList<TemplateDeployResult>& FieldsOf(const TemplateDeployResult*) {
  static const FieldList<TemplateDeployResult> f{
      Req("services", &TemplateDeployResult::Services),
      Opt("outputs", &TemplateDeployResult::Outputs),
  };
  return f;
}

// --- Sign-in and identity -----------------------------------------------------------------------

GrantsClient Client::Grants() const { return GrantsClient(*this); }
// Builds the client for the "/v1/templates" catalog. WorkspaceClient::Templates returns a
// different type whose paths lie under a workspace and which can also deploy.
CatalogTemplatesClient Client::Templates() const { return CatalogTemplatesClient(*this); }

// First step of sign-in. The reply carries MFARequired and MFAToken besides the session token, so
// success here does not by itself mean the user is signed in; the caller must look at those fields
// and continue with LoginMFA or StartLoginPush when a second factor is wanted.
Result<LoginResponse> Client::Login(const Context& ctx, std::string_view username,
                                    const Secret& password) const {
  loginRequest body{.Username = std::string(username), .Password = password};
  LoginResponse out;
  // On failure the macro returns the error at once, so a partly filled out never reaches the
  // caller.
  VOSTREL_RETURN_IF_ERROR(post(ctx, "/v1/auth/accounts/login", body, &out));
  return out;
}

// Completes sign-in with a typed code. mfa_token is the one from the Login reply, and the result
// has the same shape as that reply.
Result<LoginResponse> Client::LoginMFA(const Context& ctx, const Secret& mfa_token,
                                       std::string_view code) const {
  loginMFARequest body{.MFAToken = mfa_token, .Code = std::string(code)};
  LoginResponse out;
  VOSTREL_RETURN_IF_ERROR(post(ctx, "/v1/auth/accounts/login/mfa", body, &out));
  return out;
}

// Begins the push alternative to LoginMFA. Keep both the returned challenge and the original MFA
// token, because PollLoginPush takes the two together.
Result<PushChallenge> Client::StartLoginPush(const Context& ctx, const Secret& mfa_token) const {
  pushStartRequest body{.MFAToken = mfa_token};
  PushChallenge out;
  VOSTREL_RETURN_IF_ERROR(post(ctx, "/v1/auth/accounts/login/mfa/push", body, &out));
  return out;
}

// Makes a single poll and turns the HTTP outcome into a status; it neither waits nor loops, so the
// caller repeats it while the status is kPushPending. Denied, expired and pending results carry no
// login response from here. Only kPushApproved does.
Result<PushPollResult> Client::PollLoginPush(const Context& ctx, const PushChallenge& challenge,
                                             const Secret& mfa_token) const {
  auto path =
      BuildPath("/v1/auth/accounts/login/mfa/push/{}", {{"challenge", challenge.ChallengeID}});
  if (!path) return path.error();
  pushPollRequest body{.MFAToken = mfa_token, .PollToken = challenge.PollToken};
  LoginResponse reply;
  if (auto r = post(ctx, *path, body, &reply); !r) {
    // As yields something testable only when the error is an APIError. Other failures skip the
    // status mapping and reach the caller as errors.
    if (auto api = As<APIError>(r.error())) {
      // Codes 403 and 410 are expected ends of a challenge, so they become successful results with
      // a status rather than errors. A 500, for example, matches neither and falls through to the
      // plain error return.
      if (api->StatusCode == 403) return PushPollResult{.Status = std::string(kPushDenied)};
      if (api->StatusCode == 410) return PushPollResult{.Status = std::string(kPushExpired)};
    }
    return r.error();
  }
  // A successful reply with an empty token means the user has not answered yet. This test must
  // come before the approved return, which would otherwise report a sign-in without a session
  // token.
  if (reply.Token.empty()) return PushPollResult{.Status = std::string(kPushPending)};
  // The reply is moved into the result, so it must not be read after this point.
  return PushPollResult{.Status = std::string(kPushApproved), .Response = std::move(reply)};
}

// Wrapping the literal in std::string lets it convert to the Result parameter of the shared Get
// helper, even though a fixed path cannot fail to build.
Result<User> Client::Me(const Context& ctx) const {
  return cloud::Get<User>(*this, ctx, std::string("/v1/auth/me"));
}

// Inside Client the name TokenScope refers to this method, so the template argument has to be
// written as cloud::TokenScope to mean the struct.
Result<TokenScope> Client::TokenScope(const Context& ctx) const {
  return cloud::Get<cloud::TokenScope>(*this, ctx, std::string("/v1/auth/scope"));
}

Result<std::vector<Workspace>> Client::ListWorkspaces(const Context& ctx) const {
  return cloud::Get<std::vector<cloud::Workspace>>(*this, ctx, std::string("/v1/workspaces"));
}

Result<Workspace> Client::CreateWorkspace(const Context& ctx, std::string_view name) const {
  createNameRequest body{.Name = std::string(name)};
  cloud::Workspace out;
  VOSTREL_RETURN_IF_ERROR(post(ctx, "/v1/workspaces", body, &out));
  return out;
}

// --- Workspaces ---------------------------------------------------------------------------------

MembersClient WorkspaceClient::Members() const { return MembersClient(client_, slug_); }
RegistryClient WorkspaceClient::Registry() const { return RegistryClient(client_, slug_); }
TemplatesClient WorkspaceClient::Templates() const { return TemplatesClient(client_, slug_); }

// The cloud:: qualifier is needed: within this class a bare Get finds this member function and
// hides the free template. The other clients with a Get method rely on the same spelling.
Result<Workspace> WorkspaceClient::Get(const Context& ctx) const {
  return cloud::Get<Workspace>(client_, ctx, WorkspacePath(slug_));
}

// Sends a PUT whose body holds just the name. The returned value is the server's reply, not a
// local copy with the name changed.
Result<Workspace> WorkspaceClient::Update(const Context& ctx, std::string_view name) const {
  auto path = WorkspacePath(slug_);
  if (!path) return path.error();
  createNameRequest body{.Name = std::string(name)};
  Workspace out;
  VOSTREL_RETURN_IF_ERROR(client_.put(ctx, *path, body, &out));
  return out;
}

// Unwraps roleReply to a plain string. The role is passed on as received, with no check against a
// list of known roles.
Result<std::string> WorkspaceClient::MyRole(const Context& ctx) const {
  auto reply = cloud::Get<roleReply>(client_, ctx, WorkspacePath(slug_, "/my-role"));
  if (!reply) return reply.error();
  return reply->Role;
}

Result<WorkspaceStats> WorkspaceClient::GetStats(const Context& ctx) const {
  return cloud::Get<WorkspaceStats>(client_, ctx, WorkspacePath(slug_, "/usage"));
}

Result<WorkspaceUsage> WorkspaceClient::Usage(const Context& ctx) const {
  return cloud::Get<WorkspaceUsage>(client_, ctx, WorkspacePath(slug_, "/usage"));
}

Result<std::vector<Transaction>> WorkspaceClient::Transactions(const Context& ctx) const {
  return cloud::Get<std::vector<Transaction>>(client_, ctx, WorkspacePath(slug_, "/txns"));
}

// The reply is returned as raw JSON instead of a struct, so callers must inspect its keys
// themselves. Method and amount are sent unchanged, without a range check here.
Result<OrderedJson> WorkspaceClient::Fund(const Context& ctx, std::string_view method,
                                          int64_t amount) const {
  auto path = WorkspacePath(slug_, "/fund");
  if (!path) return path.error();
  fundWorkspaceRequest body{.Method = std::string(method), .Amount = amount};
  // Starts as an empty JSON object rather than a null value.
  OrderedJson out = OrderedJson::object();
  VOSTREL_RETURN_IF_ERROR(client_.post(ctx, *path, body, &out));
  return out;
}

Result<std::vector<Project>> WorkspaceClient::ListProjects(const Context& ctx) const {
  return cloud::Get<std::vector<cloud::Project>>(client_, ctx, WorkspacePath(slug_, "/projects"));
}

// Posts to the same "/projects" path that ListProjects reads, with the shared name-only body.
Result<Project> WorkspaceClient::CreateProject(const Context& ctx, std::string_view name) const {
  auto path = WorkspacePath(slug_, "/projects");
  if (!path) return path.error();
  createNameRequest body{.Name = std::string(name)};
  cloud::Project out;
  VOSTREL_RETURN_IF_ERROR(client_.post(ctx, *path, body, &out));
  return out;
}

Result<WorkspaceAlerts> WorkspaceClient::Alerts(const Context& ctx) const {
  return cloud::Get<WorkspaceAlerts>(client_, ctx, WorkspacePath(slug_, "/alerts"));
}

// --- Members ------------------------------------------------------------------------------------

Result<std::vector<WorkspaceMember>> MembersClient::List(const Context& ctx) const {
  return cloud::Get<std::vector<WorkspaceMember>>(client_, ctx,
                                                  WorkspacePath(workspace_, "/members"));
}

// Shared by Add and AddWithRole, so path building and the body stay the same for both. The call
// passes nullptr as the output because no reply is returned to the caller.
Result<> MembersClient::add(const Context& ctx, const std::vector<std::string>& emails,
                            std::string_view role) const {
  auto path = WorkspacePath(workspace_, "/members");
  if (!path) return path.error();
  addMembersRequest body{.Role = std::string(role)};
  // With no emails the field keeps its default and the request is still sent; an empty list is not
  // rejected here.
  if (!emails.empty()) body.Emails = emails;
  return client_.post(ctx, *path, body, nullptr);
}

// Passes an empty role to the helper, leaving the choice of role out of the request's explicit
// values.
Result<> MembersClient::Add(const Context& ctx, const std::vector<std::string>& emails) const {
  return add(ctx, emails, "");
}

Result<> MembersClient::AddWithRole(const Context& ctx, const std::vector<std::string>& emails,
                                    std::string_view role) const {
  return add(ctx, emails, role);
}

// Both identifiers go through BuildPath as named values instead of being appended to
// WorkspacePath, whose suffix receives no escaping.
Result<> MembersClient::Remove(const Context& ctx, std::string_view member) const {
  auto path =
      BuildPath("/v1/workspaces/{}/members/{}", {{"workspace", workspace_}, {"member", member}});
  if (!path) return path.error();
  return client_.delete_(ctx, *path, nullptr);
}

Result<> MembersClient::UpdateRole(const Context& ctx, std::string_view member,
                                   std::string_view role) const {
  auto path = BuildPath("/v1/workspaces/{}/members/{}/role",
                        {{"workspace", workspace_}, {"member", member}});
  if (!path) return path.error();
  updateMemberRoleRequest body{.Role = std::string(role)};
  return client_.patch(ctx, *path, body, nullptr);
}

// --- Registry -----------------------------------------------------------------------------------

RetentionClient RegistryClient::Retention() const { return RetentionClient(client_, workspace_); }

// Puts "/registry" in front of rest, so path("/repos") for workspace "acme" gives
// "/v1/workspaces/acme/registry/repos" and path("") gives the registry itself. The temporary
// string lives until WorkspacePath returns, which copies it, so the view passed in does not
// dangle.
Result<std::string> RegistryClient::path(std::string_view rest) const {
  return WorkspacePath(workspace_, "/registry" + std::string(rest));
}

Result<Registry> RegistryClient::Get(const Context& ctx) const {
  return cloud::Get<cloud::Registry>(client_, ctx, path(""));
}

Result<RegistryCredentials> RegistryClient::Credentials(const Context& ctx) const {
  return cloud::Get<RegistryCredentials>(client_, ctx, path("/credentials"));
}

Result<std::vector<RegistryRepo>> RegistryClient::ListRepos(const Context& ctx) const {
  auto reply = cloud::Get<repoListing>(client_, ctx, path("/repos"));
  if (!reply) return reply.error();
  // The explicit move is needed because a member reached through reply is not moved automatically
  // on return; without it the whole vector would be copied.
  return std::move(reply->Repositories);
}

// The repository goes into the query string, not the path. The base is checked before use because
// it has to be dereferenced to append the escaped name.
Result<std::vector<RegistryArtifact>> RegistryClient::ListArtifacts(
    const Context& ctx, std::string_view repository) const {
  auto base = path("/repos/artifacts?name=");
  if (!base) return base.error();
  // Only the value is escaped, since "?name=" is already part of the base. Unescaped, a character
  // such as "&" in a repository name would be read as the start of another parameter.
  auto reply = cloud::Get<artifactListing>(client_, ctx, *base + http::EscapeQuery(repository));
  if (!reply) return reply.error();
  return std::move(reply->Artifacts);
}

// Common path for deleting a tag or an artifact: both use the same endpoint and differ just in the
// query parameters. The pairs hold string views, so the caller's strings must stay alive for the
// duration of the call, which they do for the arguments passed below.
Result<std::string> RegistryClient::deleteArtifactPath(
    const Context& ctx,
    const std::vector<std::pair<std::string_view, std::string_view>>& query) const {
  auto target = path("/repos/artifacts?");
  if (!target) return target.error();
  // Sorts a copy, as the parameter is const. Pairs order by key first, so the URL does not depend
  // on how the caller listed them: tag, reference, name becomes name, reference, tag.
  auto sorted = query;
  std::sort(sorted.begin(), sorted.end());
  for (size_t i = 0; i < sorted.size(); ++i) {
    // The base already ends in "?", so the separator goes before each pair except the first and no
    // stray "&" is left at the end.
    if (i > 0) *target += "&";
    *target += http::EscapeQuery(sorted[i].first) + "=" + http::EscapeQuery(sorted[i].second);
  }
  deletionReply reply;
  VOSTREL_RETURN_IF_ERROR(client_.delete_(ctx, *target, &reply));
  return reply.Deleted;
}

// Differs from DeleteArtifact by the extra "tag" parameter alone. Dropping it would turn the
// request into the one that deletes by reference, so an empty tag is still sent as "tag=".
Result<std::string> RegistryClient::DeleteTag(const Context& ctx, std::string_view repository,
                                              std::string_view reference,
                                              std::string_view tag) const {
  return deleteArtifactPath(ctx, {{"tag", tag}, {"reference", reference}, {"name", repository}});
}

Result<std::string> RegistryClient::DeleteArtifact(const Context& ctx, std::string_view repository,
                                                   std::string_view reference) const {
  return deleteArtifactPath(ctx, {{"reference", reference}, {"name", repository}});
}

// --- Retention ----------------------------------------------------------------------------------

Result<std::string> RetentionClient::base() const {
  return WorkspacePath(workspace_, "/registry/retention");
}

Result<RetentionPolicy> RetentionClient::Get(const Context& ctx) const {
  return cloud::Get<RetentionPolicy>(client_, ctx, base());
}

// Sends the complete policy with PUT and returns the policy from the reply. To change one setting,
// start from the result of Get, so that the other fields and the rules are sent back too.
Result<RetentionPolicy> RetentionClient::Set(const Context& ctx,
                                             const RetentionPolicy& policy) const {
  auto path = base();
  if (!path) return path.error();
  RetentionPolicy out;
  VOSTREL_RETURN_IF_ERROR(client_.put(ctx, *path, policy, &out));
  return out;
}

// The policy is optional: pass a pointer to send a candidate with the request, or null to send
// none. The result has the same type as that of a real run.
Result<RetentionRun> RetentionClient::Preview(const Context& ctx,
                                              const RetentionPolicy* policy) const {
  auto path = base();
  if (!path) return path.error();
  RetentionRun out;
  // Both branches name Body explicitly because the conditional operator needs a common type, which
  // a policy and nullptr do not have.
  Body body = policy ? Body(*policy) : Body(nullptr);
  VOSTREL_RETURN_IF_ERROR(client_.post(ctx, *path + "/preview", body, &out));
  return out;
}

// Posts without a body, so a policy cannot be supplied here; one has to be stored through Set
// beforehand.
Result<RetentionRun> RetentionClient::Run(const Context& ctx) const {
  auto path = base();
  if (!path) return path.error();
  RetentionRun out;
  VOSTREL_RETURN_IF_ERROR(client_.post(ctx, *path + "/run", nullptr, &out));
  return out;
}

// The base is checked first because "/runs" is appended to the dereferenced string. The array is
// then moved out of its envelope as in ListRepos.
Result<std::vector<RetentionRun>> RetentionClient::Runs(const Context& ctx) const {
  auto path = base();
  if (!path) return path.error();
  auto reply = cloud::Get<runListing>(client_, ctx, *path + "/runs");
  if (!reply) return reply.error();
  return std::move(reply->Runs);
}

// The run identifier is filled in by BuildPath together with the workspace, so base() is not used.
// The unchecked path is fine to pass on, since the shared Get helper returns its error before
// sending.
Result<RetentionRun> RetentionClient::GetRun(const Context& ctx, std::string_view run) const {
  auto path = BuildPath("/v1/workspaces/{}/registry/retention/runs/{}",
                        {{"workspace", workspace_}, {"run", run}});
  return cloud::Get<RetentionRun>(client_, ctx, path);
}

// --- OAuth grants -------------------------------------------------------------------------------

Result<std::vector<OAuthGrant>> GrantsClient::List(const Context& ctx) const {
  auto reply = cloud::Get<grantListing>(client_, ctx, std::string("/v1/oauth/grants"));
  if (!reply) return reply.error();
  return std::move(reply->Data);
}

// Checks the slug, then builds the path, then deletes, so neither an empty slug nor a path error
// leads to a request.
Result<> GrantsClient::Revoke(const Context& ctx, std::string_view grant) const {
  if (grant.empty()) return ErrGrantSlugRequired;
  auto path = BuildPath("/v1/oauth/grants/{}", {{"grant", grant}});
  if (!path) return path.error();
  return client_.delete_(ctx, *path, nullptr);
}

// --- Templates ----------------------------------------------------------------------------------

Result<std::vector<Template>> CatalogTemplatesClient::List(const Context& ctx) const {
  return cloud::Get<std::vector<Template>>(client_, ctx, std::string("/v1/templates"));
}

// Reads from the shared catalog path. TemplatesClient::Get takes the same kind of slug but looks
// it up under its workspace.
Result<Template> CatalogTemplatesClient::Get(const Context& ctx, std::string_view slug) const {
  return cloud::Get<Template>(client_, ctx, BuildPath("/v1/templates/{}", {{"template", slug}}));
}

Result<std::vector<Template>> TemplatesClient::List(const Context& ctx) const {
  return cloud::Get<std::vector<Template>>(client_, ctx, WorkspacePath(workspace_, "/templates"));
}

Result<Template> TemplatesClient::Get(const Context& ctx, std::string_view slug) const {
  return cloud::Get<Template>(
      client_, ctx,
      BuildPath("/v1/workspaces/{}/templates/{}", {{"workspace", workspace_}, {"template", slug}}));
}

// Posts the input as given, without checking locally whether the template accepts init SQL.
// Template::TakesInitSQL answers that from a fetched template before this call is made.
Result<TemplateDeployResult> TemplatesClient::Deploy(const Context& ctx, std::string_view slug,
                                                     const DeployTemplateInput& input) const {
  auto path = BuildPath("/v1/workspaces/{}/templates/{}/deploy",
                        {{"workspace", workspace_}, {"template", slug}});
  if (!path) return path.error();
  TemplateDeployResult out;
  VOSTREL_RETURN_IF_ERROR(client_.post(ctx, *path, input, &out));
  return out;
}

}  // namespace vostrel::cloud
