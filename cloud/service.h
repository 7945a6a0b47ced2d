#pragma once
// The services of one environment: reading, creating, changing and deleting them, deploying and
// following a deployment, its logs, the pending changeset and TCP proxies; and ServicesClient,
// the entry to everything below one service (computer.h, resources.h, database.h).
//
// Every identifier is escaped as one path segment; an empty one, "." or ".." is
// ErrInvalidSegment before anything is sent.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/result.h"
#include "base/secret.h"
#include "cloud/client.h"
#include "cloud/computer.h"
#include "cloud/database.h"
#include "cloud/email_records.h"
#include "cloud/record.h"
#include "cloud/resources.h"
#include "cloud/shell.h"

namespace vostrel::cloud {

// Texts of the platform, passed through as they are.
using ServiceType = std::string;
using ServiceStatus = std::string;
using DeploymentStatus = std::string;

// --- Records ------------------------------------------------------------------------------------

struct DockerConfig {
  std::string Image{};
  std::string Tag{};
  std::string RegistryUsername{};                // optional, as are the rest
  std::optional<bool> HasRegistryCredentials{};  // sent when given
  std::string StartCommand{};
  std::vector<std::string> StartCommandArgs{};
};
const FieldList<DockerConfig>& FieldsOf(const DockerConfig*);

struct RedisConfig {
  std::string Mode{};
  int64_t Replicas = 0;
  uint64_t StorageGB = 0;  // optional
};
const FieldList<RedisConfig>& FieldsOf(const RedisConfig*);

struct KafkaConfig {
  uint64_t StorageGB = 0;  // optional
  std::string Mode{};
  int64_t Brokers = 0;
  int64_t Controllers = 0;
  std::string Version{};
};
const FieldList<KafkaConfig>& FieldsOf(const KafkaConfig*);

struct ServiceProbe {
  std::string Path{};
  uint64_t Port = 0;
  int32_t InitialDelaySeconds = 0;
  int32_t PeriodSeconds = 0;
  int32_t TimeoutSeconds = 0;
  int32_t FailureThreshold = 0;
  int32_t SuccessThreshold = 0;
};
const FieldList<ServiceProbe>& FieldsOf(const ServiceProbe*);

// One pending change awaiting approval.
struct ChangesetEntry {
  std::string Type{};
  std::string Action{};
  std::string Name{};
  std::string PreviousValue{};
  std::string NewValue{};
};
const FieldList<ChangesetEntry>& FieldsOf(const ChangesetEntry*);

struct Service {
  std::string Slug{};
  std::string Name{};
  ServiceType Type{};
  uint64_t VCPUs = 0;
  uint64_t Memory = 0;
  uint64_t Replicas = 0;
  std::string Region{};
  ServiceStatus Status{};
  // The record of the service's kind; the others are absent.
  std::optional<DockerConfig> Docker{};
  std::optional<PostgresConfig> Postgres{};
  std::optional<RedisConfig> Redis{};
  std::optional<KafkaConfig> Kafka{};
  std::optional<MySQLConfig> MySQL{};
  std::optional<HTTPGatewayConfig> HTTPGateway{};
  std::optional<IPsecGatewayConfig> IPsecGateway{};
  std::optional<EmailConfig> Email{};
  std::optional<VMConfig> VM{};
  std::vector<Variable> Variables{};        // optional, as are the fields up to StartupProbe
  std::vector<IngressPort> Ingress{};       // "ingress_ports"
  std::vector<ServiceConfig> Configs{};     // "configs"
  std::vector<ServiceVolume> Volumes{};     // "persistent_storages"
  std::vector<ChangesetEntry> Changeset{};  // "changeset"
  std::string PrivateHostname{};
  std::vector<PrivateAccessGrant> PrivateAccessGrants{};
  std::optional<ServiceProbe> LivenessProbe{};
  std::optional<ServiceProbe> ReadinessProbe{};
  std::optional<ServiceProbe> StartupProbe{};
  TimePoint CreatedAt{};
};
const FieldList<Service>& FieldsOf(const Service*);

// The creation records of each kind.
struct DockerInput {
  std::string Image{};
  std::string Tag{};                             // optional
  std::optional<ServiceProbe> ReadinessProbe{};  // optional
};
const FieldList<DockerInput>& FieldsOf(const DockerInput*);

struct RedisInput {
  uint64_t StorageGB = 0;  // optional, as are the rest
  std::string Mode{};
  int64_t Replicas = 0;
};
const FieldList<RedisInput>& FieldsOf(const RedisInput*);

struct S3BucketInput {
  std::string Name{};  // optional, as is Region
  std::string Region{};
};
const FieldList<S3BucketInput>& FieldsOf(const S3BucketInput*);

struct StaticSiteInput {
  std::string Name{};  // optional, as are the rest
  std::string IndexDocument{};
  std::string ErrorDocument{};
  bool SPAFallback = false;
};
const FieldList<StaticSiteInput>& FieldsOf(const StaticSiteInput*);

struct KafkaInput {
  uint64_t StorageGB = 0;  // optional, as are the rest
  std::string Mode{};
  int64_t Brokers = 0;
  int64_t Controllers = 0;
  std::string Version{};
};
const FieldList<KafkaInput>& FieldsOf(const KafkaInput*);

struct IPsecGatewayInput {
  std::vector<std::string> LocalSubnets{};  // optional
};
const FieldList<IPsecGatewayInput>& FieldsOf(const IPsecGatewayInput*);

struct VideoInput {
  std::string Name{};                  // optional
  int64_t MaxHeight = 0;               // optional
  std::optional<bool> KeepOriginal{};  // sent when given, false included
};
const FieldList<VideoInput>& FieldsOf(const VideoInput*);

struct EmailInput {
  std::string Name{};  // optional
};
const FieldList<EmailInput>& FieldsOf(const EmailInput*);

// Every key always sent; keys given as none are null.
struct VMInput {
  std::string Image{};
  uint64_t StorageGB = 0;
  std::optional<std::vector<std::string>> SSHAuthorizedKeys{};
};
const FieldList<VMInput>& FieldsOf(const VMInput*);

// Normally exactly one kind record is given, matching Type.
struct CreateServiceInput {
  std::string Name{};
  ServiceType Type{};
  uint64_t VCPUs = 0;  // optional, as are the rest
  uint64_t Memory = 0;
  std::optional<DockerInput> Docker{};
  std::optional<PostgresInput> Postgres{};
  std::optional<RedisInput> Redis{};
  std::optional<S3BucketInput> S3Bucket{};
  std::optional<StaticSiteInput> StaticSite{};
  std::optional<KafkaInput> Kafka{};
  std::optional<MySQLInput> MySQL{};
  std::optional<IPsecGatewayInput> IPsecGateway{};
  std::optional<VideoInput> Video{};
  std::optional<EmailInput> Email{};
  std::optional<VMInput> VM{};
};
const FieldList<CreateServiceInput>& FieldsOf(const CreateServiceInput*);

// `action` is always sent; every other field only when set.
struct UpdateServiceInput {
  std::string Action{};
  std::string Name{};
  uint64_t VCPUs = 0;
  uint64_t Replicas = 0;
  uint64_t Memory = 0;
  std::string Image{};
  std::string Tag{};
  std::string RegistryUsername{};
  Secret RegistryPassword{};
  std::string StartCommand{};
  std::vector<std::string> StartCommandArgs{};
  std::optional<ServiceProbe> Probe{};
};
const FieldList<UpdateServiceInput>& FieldsOf(const UpdateServiceInput*);

struct Deployment {
  std::string Slug{};
  DeploymentStatus Status{};
  bool Active = false;
  TimePoint CreatedAt{};
  std::optional<TimePoint> DeployedAt{};  // optional
};
const FieldList<Deployment>& FieldsOf(const Deployment*);

// The deployments listing: the active one (an empty slug means none) and the history.
struct DeploymentList {
  Deployment Active{};
  std::vector<Deployment> Deployments{};
};
const FieldList<DeploymentList>& FieldsOf(const DeploymentList*);

// Not sent as JSON: AutoApproveChangeSets adds "?auto_approve_change_sets=true".
struct DeployOptions {
  bool AutoApproveChangeSets = false;
};

// The statuses WaitForDeployment stops at.
inline constexpr std::string_view kSettledStatuses[] = {"failed", "running", "stopped", "sleeping"};
// The shortest period between two polls of WaitForDeployment.
inline constexpr Duration kMinPollInterval = std::chrono::seconds(2);
// The lines GetLogs collects when given a limit of zero or less.
inline constexpr int kDefaultLogLimit = 1000;

inline const Error ErrNoActiveDeployment = Error::Sentinel("no active deployment");
inline const Error ErrConsumerProjectRequired = Error::Sentinel("consumer project is required");
inline const Error ErrBadGrantProtocol = Error::Sentinel("protocol must be TCP or UDP");
inline const Error ErrBadGrantPort = Error::Sentinel("port must be between 1 and 65535");
inline const Error ErrGrantNotReturned =
    Error::Sentinel("private access grant was created but was not returned by the service API");
inline const Error ErrGrantSlugRequired = Error::Sentinel("grant slug is required");

// --- The client ---------------------------------------------------------------------------------

class StaticSitesClient;
class VideosClient;

class ServicesClient {
 public:
  ServicesClient(Client client, std::string workspace, std::string project, std::string env)
      : client_(std::move(client)),
        workspace_(std::move(workspace)),
        project_(std::move(project)),
        env_(std::move(env)) {}

  const Client& client() const { return client_; }
  const std::string& workspace() const { return workspace_; }
  const std::string& project() const { return project_; }
  const std::string& env() const { return env_; }

  // "/v1/workspaces/{w}/projects/{p}/envs/{e}/svcs".
  Result<std::string> collectionPath() const;
  // The collection path, "/" and the service slug.
  Result<std::string> servicePath(std::string_view service) const;

  // --- Sub-clients (nothing is sent) ------------------------------------------------------------
  ComputerClient Computer(std::string_view service) const;
  EmailClient Email(std::string_view service) const;
  // Static sites (cloud/static_site.h).
  StaticSitesClient StaticSite(std::string_view service) const;
  // The video library (cloud/video.h).
  VideosClient Video(std::string_view service) const;
  SvcVariablesClient Variables(std::string_view service) const;
  ConfigsClient Configs(std::string_view service) const;
  VolumesClient Volumes(std::string_view service) const;
  IngressClient Ingress(std::string_view service) const;
  GatewayRoutesClient GatewayRoutes(std::string_view service) const;
  IPsecClient IPsec(std::string_view service) const;

  // --- The service shell (shell.cc) -------------------------------------------------------------
  // One shell session, with a terminal when the input is one (readerIsTerminal). Copies input
  // to the platform and output back until the session ends: the caller's context ends (no
  // error), the platform closes (no error for 1000 and 1001, else the close error carrying its
  // code), input ends without the platform's readiness within kShellReadyWait (no error), the
  // size stream is closed (no error), or a read, write or send fails (that error). `sizes` may
  // be null. Every thread it starts has ended when it returns.
  Result<> ConnectShell(const Context& ctx, std::string_view service, ShellInput& input,
                        ShellOutput& output, TerminalSizes* sizes) const;
  Result<> ConnectShellWithOptions(const Context& ctx, std::string_view service, ShellInput& input,
                                   ShellOutput& output, TerminalSizes* sizes,
                                   ShellOptions options) const;
  // The session URL: the base with its scheme changed (https -> wss, http -> ws, wss:// put in
  // front of anything else), the service path, "/shell", and the query with `jwt` (the token,
  // also when empty) and `tty` set, keys in sorted order.
  Result<std::string> shellWSURL(std::string_view service, bool tty) const;

  // --- Machine power: POST with no body ---------------------------------------------------------
  Result<> StartVM(const Context& ctx, std::string_view service) const;
  Result<> StopVM(const Context& ctx, std::string_view service) const;

  // --- Services, deployments and logs (service.cc) ----------------------------------------------
  Result<std::vector<Service>> List(const Context& ctx) const;
  Result<Service> Get(const Context& ctx, std::string_view service) const;
  Result<Service> Create(const Context& ctx, const CreateServiceInput& input) const;
  Result<Service> Update(const Context& ctx, std::string_view service,
                         const UpdateServiceInput& input) const;
  Result<> Delete(const Context& ctx, std::string_view service) const;
  // POST (Deploy) or PUT (Redeploy) of the deployments. Only the first option is read. A reply
  // without a slug is followed by ActiveDeployment.
  Result<Deployment> Deploy(const Context& ctx, std::string_view service,
                            const std::vector<DeployOptions>& options = {}) const;
  Result<Deployment> Redeploy(const Context& ctx, std::string_view service,
                              const std::vector<DeployOptions>& options = {}) const;
  Result<> Undeploy(const Context& ctx, std::string_view service) const;
  // The active deployment first (when there is one), then the history as received.
  Result<std::vector<Deployment>> ListDeployments(const Context& ctx,
                                                  std::string_view service) const;
  // ErrNoActiveDeployment ("service %s has no active deployment") when there is none.
  Result<Deployment> ActiveDeployment(const Context& ctx, std::string_view service) const;
  Result<Deployment> GetDeployment(const Context& ctx, std::string_view service,
                                   std::string_view deployment) const;
  // Passes every log line to fn, in order, on the calling thread, until the stream ends or the
  // context ends (no error then).
  Result<> StreamLogs(const Context& ctx, std::string_view service, std::string_view deployment,
                      const std::function<void(std::string_view)>& fn) const;
  // At most `limit` lines (kDefaultLogLimit for zero or less); the stream is left as soon as the
  // limit is reached.
  Result<std::vector<std::string>> GetLogs(const Context& ctx, std::string_view service,
                                           std::string_view deployment, int limit) const;
  Result<> DiscardChangeset(const Context& ctx, std::string_view service) const;
  Result<> ApproveChangeset(const Context& ctx, std::string_view service) const;
  // The reply is the platform's own object, uninterpreted.
  Result<OrderedJson> AddTCPProxy(const Context& ctx, std::string_view service, uint64_t port,
                                  const std::vector<std::string>& allowed_source_ranges) const;
  Result<> DeleteTCPProxy(const Context& ctx, std::string_view service, uint64_t port) const;
  // Update with action "image", then Deploy; when Deploy fails, Redeploy, unless the context
  // has ended. A failed Redeploy is "deploying: %w" with both errors reachable.
  Result<Deployment> DeployImage(const Context& ctx, std::string_view service,
                                 std::string_view image, std::string_view tag,
                                 const std::vector<DeployOptions>& options = {}) const;
  // Polls ListDeployments every max(interval, kMinPollInterval) on the context's clock, the
  // first poll one period after the call, until the deployment is in a settled status ("failed"
  // included, returned without error). No time-out of its own: the context bounds it.
  Result<Deployment> WaitForDeployment(const Context& ctx, std::string_view service,
                                       std::string_view deployment, Duration interval) const;

  // --- Metrics and private access grants (resources.cc) -----------------------------------------
  // GET svc + "/metrics", "?range=" and the range query-escaped when it is not empty.
  Result<ServiceMetrics> Metrics(const Context& ctx, std::string_view service,
                                 std::string_view range) const;
  Result<std::vector<PrivateAccessGrant>> ListPrivateAccessGrants(const Context& ctx,
                                                                  std::string_view service) const;
  // The protocol is upper-cased; the consumer project, the protocol and the port are checked
  // (in that order) before any request. After the creation the service is read and the grant
  // found there is the result (ErrGrantNotReturned when it is not).
  Result<PrivateAccessGrant> CreatePrivateAccessGrant(const Context& ctx, std::string_view service,
                                                      std::string_view consumer_project,
                                                      std::string_view protocol,
                                                      uint64_t port) const;
  Result<> DeletePrivateAccessGrant(const Context& ctx, std::string_view service,
                                    std::string_view grant) const;

  // --- Managed databases and clusters (database.cc) ---------------------------------------------
  Result<BackupRun> CreatePostgresBackup(const Context& ctx, std::string_view service) const;
  Result<PostgresParameters> GetPostgresParameters(const Context& ctx,
                                                   std::string_view service) const;
  Result<PostgresParameters> UpdatePostgresParameters(
      const Context& ctx, std::string_view service,
      const std::map<std::string, std::string>& parameters) const;
  Result<std::vector<PostgresDatabase>> ListPostgresDatabases(const Context& ctx,
                                                              std::string_view service) const;
  Result<PostgresDatabase> CreatePostgresDatabase(const Context& ctx, std::string_view service,
                                                  std::string_view name,
                                                  std::string_view owner) const;
  Result<> DeletePostgresDatabase(const Context& ctx, std::string_view service,
                                  std::string_view database) const;
  Result<PostgresExtensions> ListPostgresExtensions(const Context& ctx, std::string_view service,
                                                    std::string_view database) const;
  Result<PostgresExtensions> SetPostgresExtensions(const Context& ctx, std::string_view service,
                                                   std::string_view database,
                                                   const std::vector<std::string>& names) const;
  // Read the list, then send the whole list with the change (nothing when it is already so).
  // Calls on one service and database are serialised within this process; a client elsewhere
  // that changes the list between the two requests is not seen, and its change may be undone.
  Result<PostgresExtensions> EnablePostgresExtension(const Context& ctx, std::string_view service,
                                                     std::string_view database,
                                                     std::string_view extension) const;
  Result<PostgresExtensions> DisablePostgresExtension(const Context& ctx, std::string_view service,
                                                      std::string_view database,
                                                      std::string_view extension) const;
  Result<std::vector<PostgresUser>> ListPostgresUsers(const Context& ctx,
                                                      std::string_view service) const;
  Result<PostgresUser> CreatePostgresUser(const Context& ctx, std::string_view service,
                                          std::string_view username, bool replication,
                                          const std::vector<std::string>& roles) const;
  // No roles send "in_roles":null.
  Result<PostgresUser> UpdatePostgresUserRoles(const Context& ctx, std::string_view service,
                                               std::string_view username,
                                               const std::vector<std::string>& roles) const;
  Result<PostgresUser> RotatePostgresUserPassword(const Context& ctx, std::string_view service,
                                                  std::string_view username) const;
  Result<> DeletePostgresUser(const Context& ctx, std::string_view service,
                              std::string_view username) const;
  Result<> ConfigureMySQLBackup(const Context& ctx, std::string_view service,
                                const MySQLBackupInput& input) const;
  Result<ExecCredential> CreateClusterToken(const Context& ctx, std::string_view service) const;
  // The kubeconfig file as it came (it carries credentials).
  Result<Secret> GetClusterKubeconfig(const Context& ctx, std::string_view service) const;

 private:
  Result<Deployment> deploy(const Context& ctx, std::string_view method, std::string_view service,
                            const std::vector<DeployOptions>& options) const;
  Result<std::string> postgresPath(std::string_view service, std::string_view suffix) const;
  Result<PostgresExtensions> changeExtension(const Context& ctx, std::string_view service,
                                             std::string_view database, std::string_view extension,
                                             bool enable) const;

  Client client_{};
  std::string workspace_, project_, env_{};
};

}  // namespace vostrel::cloud
