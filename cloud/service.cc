/*
 * Describes service and deployment records as field tables and sends the HTTP requests that manage
 * them. The FieldsOf overloads pair each wire key with a struct member, and the ServicesClient
 * methods pass those structs to the shared client as request bodies or as objects to fill from a
 * reply. A typical method builds a path from the workspace, project and environment held by the
 * client object, returns early if that fails, sends one request and hands back the result. The
 * deployment helpers build on these single requests: DeployImage chains an update, a deploy and
 * possibly a redeploy, while WaitForDeployment polls ListDeployments. Errors travel as Result
 * values, so a later step runs only after the earlier one has been checked.
 */
#include "cloud/service.h"

#include <algorithm>
#include <atomic>
#include <mutex>

#include "base/format.h"

namespace vostrel::cloud {

// --- Field tables -------------------------------------------------------------------------------

const FieldList<DockerConfig>& FieldsOf(const DockerConfig*) {
  // Registry access is represented by a username and a flag. The password has no entry here, so it
  // has to be supplied through UpdateServiceInput and cannot be filled in from this table.
  static const FieldList<DockerConfig> f{
      Req("image", &DockerConfig::Image),
      Req("tag", &DockerConfig::Tag),
      Opt("registry_username", &DockerConfig::RegistryUsername),
      Opt("has_registry_credentials", &DockerConfig::HasRegistryCredentials),
      Opt("start_command", &DockerConfig::StartCommand),
      Opt("start_command_args", &DockerConfig::StartCommandArgs),
  };
  return f;
}

const FieldList<RedisConfig>& FieldsOf(const RedisConfig*) {
  static const FieldList<RedisConfig> f{
      Req("mode", &RedisConfig::Mode),
      Req("replicas", &RedisConfig::Replicas),
      Opt("storage_gb", &RedisConfig::StorageGB),
  };
  return f;
}

const FieldList<KafkaConfig>& FieldsOf(const KafkaConfig*) {
  // Differs from KafkaInput, where every key is Opt: here only the storage size is. Keep the two
  // tables separate when adding a key, since a setting may be left to the caller on input yet be
  // Req in the configuration.
  static const FieldList<KafkaConfig> f{
      Opt("storage_gb", &KafkaConfig::StorageGB), Req("mode", &KafkaConfig::Mode),
      Req("brokers", &KafkaConfig::Brokers),      Req("controllers", &KafkaConfig::Controllers),
      Req("version", &KafkaConfig::Version),
  };
  return f;
}

const FieldList<ServiceProbe>& FieldsOf(const ServiceProbe*) {
  static const FieldList<ServiceProbe> f{
      Req("path", &ServiceProbe::Path),
      Req("port", &ServiceProbe::Port),
      Req("initial_delay_seconds", &ServiceProbe::InitialDelaySeconds),
      Req("period_seconds", &ServiceProbe::PeriodSeconds),
      Req("timeout_seconds", &ServiceProbe::TimeoutSeconds),
      Req("failure_threshold", &ServiceProbe::FailureThreshold),
      Req("success_threshold", &ServiceProbe::SuccessThreshold),
  };
  return f;
}

const FieldList<ChangesetEntry>& FieldsOf(const ChangesetEntry*) {
  static const FieldList<ChangesetEntry> f{
      Req("type", &ChangesetEntry::Type),
      Req("action", &ChangesetEntry::Action),
      Req("name", &ChangesetEntry::Name),
      Req("previous_value", &ChangesetEntry::PreviousValue),
      Req("new_value", &ChangesetEntry::NewValue),
  };
  return f;
}

const FieldList<Service>& FieldsOf(const Service*) {
  // Keys and members often differ in name, for example persistent_storages fills Volumes and
  // ingress_ports fills Ingress, so renaming a member must not change its string. The
  // type-specific blocks are Opt because one record type covers every kind of service, whereas
  // identity, size, status and creation time are Req.
  static const FieldList<Service> f{
      Req("slug", &Service::Slug),
      Req("name", &Service::Name),
      Req("type", &Service::Type),
      Req("vcpus", &Service::VCPUs),
      Req("memory", &Service::Memory),
      Req("replicas", &Service::Replicas),
      Req("region", &Service::Region),
      Req("status", &Service::Status),
      Opt("docker_image_svc", &Service::Docker),
      Opt("postgres_svc", &Service::Postgres),
      Opt("redis_svc", &Service::Redis),
      Opt("kafka_svc", &Service::Kafka),
      Opt("mysql_svc", &Service::MySQL),
      Opt("http_gateway_svc", &Service::HTTPGateway),
      Opt("ipsec_gateway_svc", &Service::IPsecGateway),
      Opt("email_svc", &Service::Email),
      Opt("kubevirt_vm_svc", &Service::VM),
      Opt("variables", &Service::Variables),
      Opt("ingress_ports", &Service::Ingress),
      Opt("configs", &Service::Configs),
      Opt("persistent_storages", &Service::Volumes),
      Opt("changeset", &Service::Changeset),
      Opt("private_hostname", &Service::PrivateHostname),
      Opt("private_access_grants", &Service::PrivateAccessGrants),
      Opt("liveness_probe", &Service::LivenessProbe),
      Opt("readiness_probe", &Service::ReadinessProbe),
      Opt("startup_probe", &Service::StartupProbe),
      Req("created_at", &Service::CreatedAt),
  };
  return f;
}

const FieldList<DockerInput>& FieldsOf(const DockerInput*) {
  static const FieldList<DockerInput> f{
      Req("image", &DockerInput::Image),
      Opt("tag", &DockerInput::Tag),
      Opt("readiness_probe", &DockerInput::ReadinessProbe),
  };
  return f;
}

const FieldList<RedisInput>& FieldsOf(const RedisInput*) {
  static const FieldList<RedisInput> f{
      Opt("storage_gb", &RedisInput::StorageGB),
      Opt("mode", &RedisInput::Mode),
      Opt("replicas", &RedisInput::Replicas),
  };
  return f;
}

const FieldList<S3BucketInput>& FieldsOf(const S3BucketInput*) {
  static const FieldList<S3BucketInput> f{
      Opt("name", &S3BucketInput::Name),
      Opt("region", &S3BucketInput::Region),
  };
  return f;
}

const FieldList<StaticSiteInput>& FieldsOf(const StaticSiteInput*) {
  static const FieldList<StaticSiteInput> f{
      Opt("name", &StaticSiteInput::Name),
      Opt("index_document", &StaticSiteInput::IndexDocument),
      Opt("error_document", &StaticSiteInput::ErrorDocument),
      Opt("spa_fallback", &StaticSiteInput::SPAFallback),
  };
  return f;
}

const FieldList<KafkaInput>& FieldsOf(const KafkaInput*) {
  static const FieldList<KafkaInput> f{
      Opt("storage_gb", &KafkaInput::StorageGB), Opt("mode", &KafkaInput::Mode),
      Opt("brokers", &KafkaInput::Brokers),      Opt("controllers", &KafkaInput::Controllers),
      Opt("version", &KafkaInput::Version),
  };
  return f;
}

const FieldList<IPsecGatewayInput>& FieldsOf(const IPsecGatewayInput*) {
  static const FieldList<IPsecGatewayInput> f{
      Opt("local_subnets", &IPsecGatewayInput::LocalSubnets),
  };
  return f;
}

const FieldList<VideoInput>& FieldsOf(const VideoInput*) {
  static const FieldList<VideoInput> f{
      Opt("name", &VideoInput::Name),
      Opt("max_height", &VideoInput::MaxHeight),
      Opt("keep_original", &VideoInput::KeepOriginal),
  };
  return f;
}

const FieldList<EmailInput>& FieldsOf(const EmailInput*) {
  static const FieldList<EmailInput> f{Opt("name", &EmailInput::Name)};
  return f;
}

const FieldList<VMInput>& FieldsOf(const VMInput*) {
  static const FieldList<VMInput> f{
      Req("image", &VMInput::Image),
      Req("storage_gb", &VMInput::StorageGB),
      Req("ssh_authorized_keys", &VMInput::SSHAuthorizedKeys),
  };
  return f;
}

const FieldList<CreateServiceInput>& FieldsOf(const CreateServiceInput*) {
  // Only name and type are Req; the caller adds the block that suits the type. These blocks do not
  // mirror the Service table exactly: s3_bucket_svc, static_site_svc and video_svc appear here but
  // not there, so a Service returned by Create has no entry for those settings.
  static const FieldList<CreateServiceInput> f{
      Req("name", &CreateServiceInput::Name),
      Req("type", &CreateServiceInput::Type),
      Opt("vcpus", &CreateServiceInput::VCPUs),
      Opt("memory", &CreateServiceInput::Memory),
      Opt("docker_image_svc", &CreateServiceInput::Docker),
      Opt("postgres_svc", &CreateServiceInput::Postgres),
      Opt("redis_svc", &CreateServiceInput::Redis),
      Opt("s3_bucket_svc", &CreateServiceInput::S3Bucket),
      Opt("static_site_svc", &CreateServiceInput::StaticSite),
      Opt("kafka_svc", &CreateServiceInput::Kafka),
      Opt("mysql_svc", &CreateServiceInput::MySQL),
      Opt("ipsec_gateway_svc", &CreateServiceInput::IPsecGateway),
      Opt("video_svc", &CreateServiceInput::Video),
      Opt("email_svc", &CreateServiceInput::Email),
      Opt("kubevirt_vm_svc", &CreateServiceInput::VM),
  };
  return f;
}

const FieldList<UpdateServiceInput>& FieldsOf(const UpdateServiceInput*) {
  // One flat structure serves several kinds of update, with action as the sole Req key.
  // DeployImage, for instance, sets Action to "image" and fills just Image and Tag.
  static const FieldList<UpdateServiceInput> f{
      Req("action", &UpdateServiceInput::Action),
      Opt("name", &UpdateServiceInput::Name),
      Opt("vcpus", &UpdateServiceInput::VCPUs),
      Opt("replicas", &UpdateServiceInput::Replicas),
      Opt("memory", &UpdateServiceInput::Memory),
      Opt("image", &UpdateServiceInput::Image),
      Opt("tag", &UpdateServiceInput::Tag),
      Opt("registry_username", &UpdateServiceInput::RegistryUsername),
      Opt("registry_password", &UpdateServiceInput::RegistryPassword),
      Opt("start_command", &UpdateServiceInput::StartCommand),
      Opt("start_command_args", &UpdateServiceInput::StartCommandArgs),
      Opt("probe", &UpdateServiceInput::Probe),
  };
  return f;
}

const FieldList<Deployment>& FieldsOf(const Deployment*) {
  // deployed_at is Opt while created_at is Req, so a record can exist before it has a deployment
  // time.
  static const FieldList<Deployment> f{
      Req("slug", &Deployment::Slug),
      Req("status", &Deployment::Status),
      Req("active", &Deployment::Active),
      Req("created_at", &Deployment::CreatedAt),
      Opt("deployed_at", &Deployment::DeployedAt),
  };
  return f;
}

const FieldList<DeploymentList>& FieldsOf(const DeploymentList*) {
  // The active deployment is held apart from the list. ListDeployments and ActiveDeployment both
  // treat an empty Slug in Active as meaning that nothing is active.
  static const FieldList<DeploymentList> f{
      Req("active", &DeploymentList::Active),
      Req("deployments", &DeploymentList::Deployments),
  };
  return f;
}

// --- Services -----------------------------------------------------------------------------------

namespace {

// Takes the path as a Result so that callers can pass a path builder's return value straight in; a
// failed build is returned here before any request is sent. T must be default constructible,
// because an empty value is created first and then filled by the client.
template <typename T>
Result<T> GetInto(const Client& client, const Context& ctx, const Result<std::string>& path) {
  if (!path) return path.error();
  T out{};
  VOSTREL_RETURN_IF_ERROR(client.get(ctx, *path, &out));
  return out;
}

}  // namespace

// This accessor and the five after it bind a more specific client to one service, reusing this
// object's workspace, project and environment. The name is turned into an owned std::string
// because the view may refer to a buffer that goes away before the returned client does.
SvcVariablesClient ServicesClient::Variables(std::string_view service) const {
  return SvcVariablesClient(client_, workspace_, project_, env_, std::string(service));
}
ConfigsClient ServicesClient::Configs(std::string_view service) const {
  return ConfigsClient(client_, workspace_, project_, env_, std::string(service));
}
VolumesClient ServicesClient::Volumes(std::string_view service) const {
  return VolumesClient(client_, workspace_, project_, env_, std::string(service));
}
IngressClient ServicesClient::Ingress(std::string_view service) const {
  return IngressClient(client_, workspace_, project_, env_, std::string(service));
}
GatewayRoutesClient ServicesClient::GatewayRoutes(std::string_view service) const {
  return GatewayRoutesClient(client_, workspace_, project_, env_, std::string(service));
}
IPsecClient ServicesClient::IPsec(std::string_view service) const {
  return IPsecClient(client_, workspace_, project_, env_, std::string(service));
}

Result<std::vector<Service>> ServicesClient::List(const Context& ctx) const {
  return GetInto<std::vector<Service>>(client_, ctx, collectionPath());
}

Result<Service> ServicesClient::Get(const Context& ctx, std::string_view service) const {
  return GetInto<Service>(client_, ctx, servicePath(service));
}

// Posts to the collection path because the service has no path of its own yet. The Service
// returned is whatever the reply filled in, not a copy of the input, so read the slug from it for
// later calls.
Result<Service> ServicesClient::Create(const Context& ctx, const CreateServiceInput& input) const {
  auto path = collectionPath();
  if (!path) return path.error();
  Service out;
  VOSTREL_RETURN_IF_ERROR(client_.post(ctx, *path, input, &out));
  return out;
}

// Sends a PATCH to the service's own path. The result comes from the reply, so it reflects the
// server's view of the service and not just the fields in the input.
Result<Service> ServicesClient::Update(const Context& ctx, std::string_view service,
                                       const UpdateServiceInput& input) const {
  auto path = servicePath(service);
  if (!path) return path.error();
  Service out;
  VOSTREL_RETURN_IF_ERROR(client_.patch(ctx, *path, input, &out));
  return out;
}

// The nullptr stands where other calls pass an object to fill, so success carries no data.
// Undeploy, DiscardChangeset and DeleteTCPProxy use the same form.
Result<> ServicesClient::Delete(const Context& ctx, std::string_view service) const {
  auto path = servicePath(service);
  if (!path) return path.error();
  return client_.delete_(ctx, *path, nullptr);
}

// --- Deployments --------------------------------------------------------------------------------

Result<Deployment> ServicesClient::deploy(const Context& ctx, std::string_view method,
                                          std::string_view service,
                                          const std::vector<DeployOptions>& options) const {
  // Shared body of Deploy and Redeploy, which differ only in the verb: "POST" takes the first
  // branch below and any other value is sent as PUT.
  auto path = servicePath(service);
  if (!path) return path.error();
  std::string target = *path + "/deployments";
  // Only the first element of options is consulted; later ones have no effect. With an empty
  // vector, or with the flag off, the query string is left out entirely.
  if (!options.empty() && options.front().AutoApproveChangeSets) {
    target += "?auto_approve_change_sets=true";
  }
  Deployment out;
  if (method == "POST") {
    VOSTREL_RETURN_IF_ERROR(client_.post(ctx, target, nullptr, &out));
  } else {
    VOSTREL_RETURN_IF_ERROR(client_.put(ctx, target, nullptr, &out));
  }
  // A successful reply may leave the record without a slug. In that case a second request looks up
  // the active deployment, so an error from that lookup, including ErrNoActiveDeployment, arises
  // after the deploy request itself was accepted.
  if (!out.Slug.empty()) return out;
  return ActiveDeployment(ctx, service);
}

Result<Deployment> ServicesClient::Deploy(const Context& ctx, std::string_view service,
                                          const std::vector<DeployOptions>& options) const {
  return deploy(ctx, "POST", service, options);
}

Result<Deployment> ServicesClient::Redeploy(const Context& ctx, std::string_view service,
                                            const std::vector<DeployOptions>& options) const {
  return deploy(ctx, "PUT", service, options);
}

// Deletes the deployments collection under the service without naming a deployment. The service
// itself stays, unlike with Delete, which targets the service path.
Result<> ServicesClient::Undeploy(const Context& ctx, std::string_view service) const {
  auto path = servicePath(service);
  if (!path) return path.error();
  return client_.delete_(ctx, *path + "/deployments", nullptr);
}

// Flattens the reply into one vector with the active deployment first. With an active one and
// three listed, the result has four entries; with none active it has three, and with nothing at
// all it is empty. Entries are not compared, so a deployment reported in both places would appear
// twice.
Result<std::vector<Deployment>> ServicesClient::ListDeployments(const Context& ctx,
                                                                std::string_view service) const {
  auto path = servicePath(service);
  if (!path) return path.error();
  DeploymentList listing;
  VOSTREL_RETURN_IF_ERROR(client_.get(ctx, *path + "/deployments", &listing));
  std::vector<Deployment> out;
  // The extra slot is for the active deployment, so the pushes below never reallocate.
  out.reserve(listing.Deployments.size() + 1);
  if (!listing.Active.Slug.empty()) out.push_back(std::move(listing.Active));
  for (auto& d : listing.Deployments) out.push_back(std::move(d));
  return out;
}

Result<Deployment> ServicesClient::ActiveDeployment(const Context& ctx,
                                                    std::string_view service) const {
  auto path = servicePath(service);
  if (!path) return path.error();
  DeploymentList listing;
  VOSTREL_RETURN_IF_ERROR(client_.get(ctx, *path + "/deployments", &listing));
  // Turns the empty slug into an error that wraps ErrNoActiveDeployment, letting callers tell
  // "nothing is running" from a failed request without matching the message text.
  if (listing.Active.Slug.empty()) {
    return Error::Wrapping(Sprintf("service %s has no active deployment", service),
                           {ErrNoActiveDeployment});
  }
  return listing.Active;
}

Result<Deployment> ServicesClient::GetDeployment(const Context& ctx, std::string_view service,
                                                 std::string_view deployment) const {
  // The placeholders are bare braces, so the pairs must stay in the same order as the path
  // segments. A failed build passes through GetInto as an error, without a request.
  return GetInto<Deployment>(
      client_, ctx,
      BuildPath("/v1/workspaces/{}/projects/{}/envs/{}/svcs/{}/deployments/{}",
                {{"workspace", workspace_},
                 {"project", project_},
                 {"environment", env_},
                 {"service", service},
                 {"deployment", deployment}}));
}

// Hands lines to fn as they arrive and does not store them. Each line is a string_view, so a
// callback that keeps one must copy it, as GetLogs does. If the path cannot be built, fn is never
// called.
Result<> ServicesClient::StreamLogs(const Context& ctx, std::string_view service,
                                    std::string_view deployment,
                                    const std::function<void(std::string_view)>& fn) const {
  auto path = BuildPath("/v1/workspaces/{}/projects/{}/envs/{}/svcs/{}/deployments/{}/logs",
                        {{"workspace", workspace_},
                         {"project", project_},
                         {"environment", env_},
                         {"service", service},
                         {"deployment", deployment}});
  if (!path) return path.error();
  return client_.streamLines(ctx, *path, fn);
}

// Collects lines from StreamLogs until the limit is reached or the stream ends, whichever is
// first. A stream that stays open with fewer lines than the limit keeps this call waiting until
// the caller's context ends it.
Result<std::vector<std::string>> ServicesClient::GetLogs(const Context& ctx,
                                                         std::string_view service,
                                                         std::string_view deployment,
                                                         int limit) const {
  // Zero and negative limits select the default. Testing the sign before the cast matters, because
  // a negative int converted to size_t would become a huge limit.
  const size_t want = limit <= 0 ? kDefaultLogLimit : static_cast<size_t>(limit);
  // A derived context lets this method stop its own stream without cancelling the context the
  // caller passed in.
  auto [sub, cancel_sub] = WithCancel(ctx);
  const CancelFunc cancel = cancel_sub;  // a named copy the callback can capture
  std::mutex mu;
  std::vector<std::string> lines;  // guarded by mu
  auto result = StreamLogs(sub, service, deployment, [&](std::string_view line) {
    // With a limit of 3, the third line makes the size equal to want and triggers the cancel; a
    // fourth line already on its way meets the size check and is dropped, so the result never
    // exceeds the limit. The flag carries the decision out of the locked block so that cancel runs
    // without holding mu.
    bool full = false;
    {
      std::lock_guard l(mu);
      if (lines.size() >= want) return;
      lines.emplace_back(line);
      full = lines.size() == want;
    }
    if (full) cancel();  // leaves the stream
  });
  // Needed for streams that end before the limit, where the callback has not cancelled the derived
  // context. After a full read this is a repeated call.
  cancel();
  std::lock_guard l(mu);
  if (!result) return result.error();
  return lines;
}

// Removes the service's pending changeset with a DELETE, whereas ApproveChangeset posts to a path
// below the same resource. A deploy can request approval in its own request instead, through
// AutoApproveChangeSets.
Result<> ServicesClient::DiscardChangeset(const Context& ctx, std::string_view service) const {
  auto path = servicePath(service);
  if (!path) return path.error();
  return client_.delete_(ctx, *path + "/changeset", nullptr);
}

Result<> ServicesClient::ApproveChangeset(const Context& ctx, std::string_view service) const {
  auto path = servicePath(service);
  if (!path) return path.error();
  return client_.post(ctx, *path + "/changeset/approve", nullptr, nullptr);
}

Result<OrderedJson> ServicesClient::AddTCPProxy(
    const Context& ctx, std::string_view service, uint64_t port,
    const std::vector<std::string>& allowed_source_ranges) const {
  auto path = servicePath(service);
  if (!path) return path.error();
  Json body = Json::object();
  body["port"] = port;
  // An empty list leaves the key out of the body instead of sending an empty array, so the server
  // sees no range setting at all.
  if (!allowed_source_ranges.empty()) body["allowed_source_ranges"] = allowed_source_ranges;
  // The reply is returned as ordered JSON instead of a typed struct, so its keys keep the order in
  // which they were received.
  OrderedJson out = OrderedJson::object();
  VOSTREL_RETURN_IF_ERROR(client_.post(ctx, *path + "/proxy", body, &out));
  return out;
}

// The proxy is identified by its port in the path: port 5432 gives a path ending in /proxy/5432.
// Pass the same port that was given to AddTCPProxy.
Result<> ServicesClient::DeleteTCPProxy(const Context& ctx, std::string_view service,
                                        uint64_t port) const {
  auto path = servicePath(service);
  if (!path) return path.error();
  return client_.delete_(ctx, *path + "/proxy/" + std::to_string(port), nullptr);
}

// Runs in two stages: change the image on the service, then deploy it. Nothing is rolled back, so
// after an error prefixed "deploying:" the service already has the new image and tag configured.
// The prefix "updating image:" means that the first stage failed and no deploy was attempted.
Result<Deployment> ServicesClient::DeployImage(const Context& ctx, std::string_view service,
                                               std::string_view image, std::string_view tag,
                                               const std::vector<DeployOptions>& options) const {
  UpdateServiceInput input;
  input.Action = "image";
  input.Image = std::string(image);
  input.Tag = std::string(tag);
  if (auto updated = Update(ctx, service, input); !updated) {
    return Wrap(updated.error(), "updating image: %w");
  }
  // The update may succeed just as the context ends; checking here avoids starting a deployment
  // that the caller has given up on.
  if (auto done = ctx.Err(); !done) return Wrap(done.error(), "deploying: %w");
  auto deployed = Deploy(ctx, service, options);
  if (deployed) return deployed;
  // Once the context has ended a second request could only fail the same way.
  if (ctx.Done()) return Wrap(deployed.error(), "deploying: %w");
  // Any deploy failure with a live context leads to one attempt with PUT in place of POST, using
  // the same options. If it succeeds, the first error is dropped.
  auto redeployed = Redeploy(ctx, service, options);
  if (redeployed) return redeployed;
  // The text names the redeployment's failure; both failures stay reachable.
  return Error::Wrapping("deploying: " + redeployed.error().Text(),
                         {redeployed.error(), deployed.error()});
}

// Polls until the named deployment reaches one of kSettledStatuses and returns that record.
// Reaching a settled status counts as success here whichever one it is, so callers must read
// Status to learn the outcome. There is no time limit of its own: a slug that never shows up in
// the listing is polled until the context ends or a request fails.
Result<Deployment> ServicesClient::WaitForDeployment(const Context& ctx, std::string_view service,
                                                     std::string_view deployment,
                                                     Duration interval) const {
  // Raises short, zero or negative intervals to the minimum. The same value is the divisor in the
  // tick calculation below, so it must not be zero.
  const Duration period = std::max(interval, kMinPollInterval);
  Clock& clock = ctx.clock();
  const TimePoint start = clock.Now();
  // Starting at 1 puts the first poll one full period after the start, not immediately.
  int64_t tick = 1;
  for (;;) {
    // Poll times are computed from the fixed start instead of the end of the last poll, so request
    // time does not add up as drift.
    const TimePoint next = start + period * tick;
    const TimePoint now = clock.Now();
    if (next > now) {
      VOSTREL_RETURN_IF_ERROR(SleepFor(ctx, next - now));
    } else {
      // When the poll time has already passed there is no sleep to notice a cancelled context, so
      // it is checked directly before the next request.
      VOSTREL_RETURN_IF_ERROR(ctx.Err());
    }
    auto listing = ListDeployments(ctx, service);
    // A single failed listing ends the wait; there is no retry at this level.
    if (!listing) return Wrap(listing.error(), "polling deployments: %w");
    for (const auto& d : *listing) {
      if (d.Slug != deployment) continue;
      if (std::find(std::begin(kSettledStatuses), std::end(kSettledStatuses), d.Status) !=
          std::end(kSettledStatuses)) {
        return d;
      }
    }
    // Ticks missed while the poll ran are dropped, not made up in a burst.
    tick = (clock.Now() - start) / period + 1;
  }
}

}  // namespace vostrel::cloud
