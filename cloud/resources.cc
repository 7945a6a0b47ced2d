/*
 * Calls the platform's endpoints for what belongs to one service, such as its variables, volumes,
 * ingress ports and access grants, and lists the JSON keys of the records sent and received. The
 * resource clients share path helpers that extend the service path by a family name and an item
 * slug; where a method builds a path, a failure there returns before that path is requested. Some
 * lists, and the lookups after adding an ingress port or a grant, come from reading the whole
 * service record again. The methods are const and keep no results between calls.
 */
#include "cloud/resources.h"

#include <cctype>

#include "base/format.h"
#include "base/http/url.h"
#include "cloud/service.h"

namespace vostrel::cloud {

// --- Field tables -------------------------------------------------------------------------------

const FieldList<Variable>& FieldsOf(const Variable*) {
  // Built on the first call and shared by later ones. A Field keeps its key as a string_view, so
  // keys have to be literals or other text that outlives the table.
  static const FieldList<Variable> f{
      Req("slug", &Variable::Slug),
      Req("name", &Variable::Name),
      Req("value", &Variable::Value),
      Req("sealed", &Variable::Sealed),
      Req("publishable", &Variable::Publishable),
  };
  return f;
}

const FieldList<setVariableRequest>& FieldsOf(const setVariableRequest*) {
  // Sealed has three states: not given is left out, while a given true or false is sent. Name is
  // always written, so a body without a name carries "name":"".
  static const FieldList<setVariableRequest> f{
      Req("name", &setVariableRequest::Name),
      Req("value", &setVariableRequest::Value),
      Opt("sealed", &setVariableRequest::Sealed),
  };
  return f;
}

const FieldList<bulkSetVariablesRequest>& FieldsOf(const bulkSetVariablesRequest*) {
  // Always written, so a request with no variables still carries the key.
  static const FieldList<bulkSetVariablesRequest> f{
      Req("variables", &bulkSetVariablesRequest::Variables)};
  return f;
}

const FieldList<ServiceConfig>& FieldsOf(const ServiceConfig*) {
  static const FieldList<ServiceConfig> f{
      Req("slug", &ServiceConfig::Slug),
      Req("name", &ServiceConfig::Name),
      Req("content", &ServiceConfig::Content),
      Req("mount_path", &ServiceConfig::MountPath),
  };
  return f;
}

const FieldList<CreateConfigInput>& FieldsOf(const CreateConfigInput*) {
  // A blank text here is sent as "" and not dropped, so the platform sees every one of these keys.
  static const FieldList<CreateConfigInput> f{
      Req("name", &CreateConfigInput::Name),
      Req("content", &CreateConfigInput::Content),
      Req("mount_path", &CreateConfigInput::MountPath),
  };
  return f;
}

const FieldList<ServiceVolume>& FieldsOf(const ServiceVolume*) {
  static const FieldList<ServiceVolume> f{
      Req("slug", &ServiceVolume::Slug),
      Req("name", &ServiceVolume::Name),
      Req("mount_path", &ServiceVolume::MountPath),
      Req("size_gb", &ServiceVolume::SizeGB),
  };
  return f;
}

const FieldList<CreateVolumeInput>& FieldsOf(const CreateVolumeInput*) {
  // As Req fields these go out even at zero: a size of 0 is sent as "size_gb":0.
  static const FieldList<CreateVolumeInput> f{
      Req("name", &CreateVolumeInput::Name),
      Req("mount_path", &CreateVolumeInput::MountPath),
      Req("size_gb", &CreateVolumeInput::SizeGB),
  };
  return f;
}

const FieldList<FQDN>& FieldsOf(const FQDN*) {
  // Opt matters only for writing. On decoding, a missing key leaves its member as it was, whether
  // the field is Req or Opt.
  static const FieldList<FQDN> f{
      Req("slug", &FQDN::Slug),
      Req("fqdn", &FQDN::FQDN),
      Opt("cname", &FQDN::CNAME),
      Req("verified", &FQDN::Verified),
      Opt("cert_status", &FQDN::CertStatus),
      Opt("dns_zone", &FQDN::DNSZone),
  };
  return f;
}

const FieldList<IngressPort>& FieldsOf(const IngressPort*) {
  // IngressClient::Add relies on slug and vanity_fqdn staying empty when a reply does not carry
  // them; that is how it notices an incomplete answer.
  static const FieldList<IngressPort> f{
      Req("slug", &IngressPort::Slug),
      Req("protocol", &IngressPort::Protocol),
      Req("port", &IngressPort::Port),
      Opt("vanity_fqdn", &IngressPort::VanityFQDN),
      Opt("custom_fqdns", &IngressPort::CustomFQDNs),
      Opt("allowed_source_ranges", &IngressPort::AllowedSourceRanges),
  };
  return f;
}

const FieldList<AddIngressInput>& FieldsOf(const AddIngressInput*) {
  // Protocol and port are always sent; the other two are dropped when their codec calls them
  // empty.
  static const FieldList<AddIngressInput> f{
      Req("protocol", &AddIngressInput::Protocol),
      Req("port", &AddIngressInput::Port),
      Opt("custom_fqdn", &AddIngressInput::CustomFQDN),
      Opt("allowed_source_ranges", &AddIngressInput::AllowedSourceRanges),
  };
  return f;
}

const FieldList<GatewayRoute>& FieldsOf(const GatewayRoute*) {
  static const FieldList<GatewayRoute> f{
      Req("slug", &GatewayRoute::Slug),
      Req("path_prefix", &GatewayRoute::PathPrefix),
      Req("backend_slug", &GatewayRoute::BackendSlug),
      Req("backend_port", &GatewayRoute::BackendPort),
      Opt("backend_type", &GatewayRoute::BackendType),
      Req("strip_prefix", &GatewayRoute::StripPrefix),
      Req("priority", &GatewayRoute::Priority),
  };
  return f;
}

const FieldList<GatewayRouteInput>& FieldsOf(const GatewayRouteInput*) {
  // All Req, because false for strip_prefix and 0 for priority are real choices that must reach
  // the platform; Opt would drop them silently.
  static const FieldList<GatewayRouteInput> f{
      Req("path_prefix", &GatewayRouteInput::PathPrefix),
      Req("backend_slug", &GatewayRouteInput::BackendSlug),
      Req("backend_port", &GatewayRouteInput::BackendPort),
      Req("strip_prefix", &GatewayRouteInput::StripPrefix),
      Req("priority", &GatewayRouteInput::Priority),
  };
  return f;
}

const FieldList<HTTPGatewayConfig>& FieldsOf(const HTTPGatewayConfig*) {
  // A gateway without this key decodes to one with no routes, which GatewayRoutesClient::List
  // returns as an empty list.
  static const FieldList<HTTPGatewayConfig> f{Opt("routes", &HTTPGatewayConfig::Routes)};
  return f;
}

const FieldList<IPsecConnection>& FieldsOf(const IPsecConnection*) {
  // There is no key for the shared key itself, only has_psk. If a reply did contain "psk", it
  // would be skipped as an unknown key.
  static const FieldList<IPsecConnection> f{
      Req("slug", &IPsecConnection::Slug),
      Req("name", &IPsecConnection::Name),
      Req("remote_gateway", &IPsecConnection::RemoteGateway),
      Req("remote_subnets", &IPsecConnection::RemoteSubnets),
      Opt("local_subnets", &IPsecConnection::LocalSubnets),
      Opt("local_id", &IPsecConnection::LocalID),
      Opt("remote_id", &IPsecConnection::RemoteID),
      Opt("ike_proposal", &IPsecConnection::IKEProposal),
      Opt("esp_proposal", &IPsecConnection::ESPProposal),
      Opt("ike_lifetime", &IPsecConnection::IKELifetime),
      Opt("lifetime", &IPsecConnection::Lifetime),
      Opt("start_action", &IPsecConnection::StartAction),
      Req("has_psk", &IPsecConnection::HasPSK),
      Req("created_at", &IPsecConnection::CreatedAt),
  };
  return f;
}

const FieldList<IPsecConnectionInput>& FieldsOf(const IPsecConnectionInput*) {
  // Unlike the body of RotatePSK, psk is left out here when empty, so a connection can be sent
  // without one. The three Req fields are sent even when blank.
  static const FieldList<IPsecConnectionInput> f{
      Req("name", &IPsecConnectionInput::Name),
      Req("remote_gateway", &IPsecConnectionInput::RemoteGateway),
      Req("remote_subnets", &IPsecConnectionInput::RemoteSubnets),
      Opt("local_subnets", &IPsecConnectionInput::LocalSubnets),
      Opt("local_id", &IPsecConnectionInput::LocalID),
      Opt("remote_id", &IPsecConnectionInput::RemoteID),
      Opt("psk", &IPsecConnectionInput::PSK),
      Opt("ike_proposal", &IPsecConnectionInput::IKEProposal),
      Opt("esp_proposal", &IPsecConnectionInput::ESPProposal),
      Opt("ike_lifetime", &IPsecConnectionInput::IKELifetime),
      Opt("lifetime", &IPsecConnectionInput::Lifetime),
      Opt("start_action", &IPsecConnectionInput::StartAction),
  };
  return f;
}

const FieldList<IPsecGatewayConfig>& FieldsOf(const IPsecGatewayConfig*) {
  // The connections listed here are what IPsecClient::List returns.
  static const FieldList<IPsecGatewayConfig> f{
      Opt("public_ip_slug", &IPsecGatewayConfig::PublicIPSlug),
      Opt("public_ip", &IPsecGatewayConfig::PublicIP),
      Opt("local_subnets", &IPsecGatewayConfig::LocalSubnets),
      Opt("image", &IPsecGatewayConfig::Image),
      Opt("vni", &IPsecGatewayConfig::VNI),
      Opt("connections", &IPsecGatewayConfig::Connections),
  };
  return f;
}

const FieldList<MetricPoint>& FieldsOf(const MetricPoint*) {
  // The list codec decodes each point into a fresh MetricPoint, so a key missing from one point
  // does not take over the value of the point before it.
  static const FieldList<MetricPoint> f{
      Req("timestamp", &MetricPoint::Timestamp),
      Req("cpu_millicores", &MetricPoint::CPUMillicores),
      Req("memory_mib", &MetricPoint::MemoryMiB),
      Req("pod_count", &MetricPoint::PodCount),
      Req("disk_used_mib", &MetricPoint::DiskUsedMiB),
      Req("disk_capacity_mib", &MetricPoint::DiskCapacityMiB),
  };
  return f;
}

const FieldList<ServiceMetrics>& FieldsOf(const ServiceMetrics*) {
  // memory_mib also occurs in each point. The two do not clash, because every JSON object is
  // matched against the table of its own record.
  static const FieldList<ServiceMetrics> f{
      Req("range", &ServiceMetrics::Range),          Req("points", &ServiceMetrics::Points),
      Req("vcpus", &ServiceMetrics::VCPUs),          Req("memory_mib", &ServiceMetrics::MemoryMiB),
      Req("has_volume", &ServiceMetrics::HasVolume),
  };
  return f;
}

const FieldList<PrivateAccessGrant>& FieldsOf(const PrivateAccessGrant*) {
  // CreatePrivateAccessGrant finds its new grant by consumer_project_slug, protocol and port, so
  // these three keys must keep matching the reply.
  static const FieldList<PrivateAccessGrant> f{
      Req("slug", &PrivateAccessGrant::Slug),
      Req("consumer_project_slug", &PrivateAccessGrant::ConsumerProjectSlug),
      Req("consumer_project_name", &PrivateAccessGrant::ConsumerProjectName),
      Req("protocol", &PrivateAccessGrant::Protocol),
      Req("port", &PrivateAccessGrant::Port),
  };
  return f;
}

const FieldList<CreatePrivateAccessGrantInput>& FieldsOf(const CreatePrivateAccessGrantInput*) {
  // The request key is consumer_project, while the reply names the same project under
  // consumer_project_slug.
  static const FieldList<CreatePrivateAccessGrantInput> f{
      Req("consumer_project", &CreatePrivateAccessGrantInput::ConsumerProject),
      Req("protocol", &CreatePrivateAccessGrantInput::Protocol),
      Req("port", &CreatePrivateAccessGrantInput::Port),
  };
  return f;
}

// --- Common -------------------------------------------------------------------------------------

Result<std::string> ServiceResourceClient::servicePath() const {
  // The pairs stand in the order of the placeholders; moving one without the other would address a
  // different resource.
  return BuildPath(
      "/v1/workspaces/{}/projects/{}/envs/{}/svcs/{}",
      {{"workspace", workspace_}, {"project", project_}, {"environment", env_}, {"service", svc_}});
}

Result<std::string> ServiceResourceClient::basePath() const {
  auto svc = servicePath();
  if (!svc) return svc.error();
  // The family name is appended as it is, without BuildPath, so family_ must already be fit for a
  // path. No slash is added at the end; itemPath brings its own.
  return *svc + "/" + std::string(family_);
}

Result<std::string> ServiceResourceClient::itemPath(std::string_view slug) const {
  auto base = basePath();
  if (!base) return base.error();
  // Only the slug goes through BuildPath here; the base has had its values filled in already and
  // is joined as finished text.
  auto item = BuildPath("/{}", {{"slug", slug}});
  if (!item) return item.error();
  return *base + *item;
}

namespace {

// Gives a services client with the same connection and the same workspace, project and
// environment. The service is not part of it, so callers pass svc_ to Get themselves.
ServicesClient ServicesOf(const ServiceResourceClient& c) {
  return ServicesClient(c.client(), c.workspace(), c.project(), c.env());
}

}  // namespace

// --- Variables ----------------------------------------------------------------------------------

Result<std::vector<Variable>> SvcVariablesClient::List(const Context& ctx) const {
  auto path = basePath();
  if (!path) return path.error();
  std::vector<Variable> out;
  VOSTREL_RETURN_IF_ERROR(client_.get(ctx, *path, &out));
  return out;
}

// The shared end of the four single-variable writers. An empty slug selects the collection path,
// which is right for a POST that creates; a caller that updates must therefore check the slug
// before it comes here. Any method other than "POST" is sent as a PUT.
Result<Variable> SvcVariablesClient::write(const Context& ctx, std::string_view method,
                                           std::string_view slug,
                                           const setVariableRequest& body) const {
  auto path = slug.empty() ? basePath() : itemPath(slug);
  if (!path) return path.error();
  Variable out;
  if (method == "POST") {
    VOSTREL_RETURN_IF_ERROR(client_.post(ctx, *path, body, &out));
  } else {
    VOSTREL_RETURN_IF_ERROR(client_.put(ctx, *path, body, &out));
  }
  return out;
}

Result<Variable> SvcVariablesClient::Set(const Context& ctx, std::string_view name,
                                         std::string_view value) const {
  // With nullopt the sealed key is absent: Set("A", "1") sends {"name":"A","value":"1"} and states
  // no choice about sealing.
  return write(ctx, "POST", "", {std::string(name), std::string(value), std::nullopt});
}

Result<Variable> SvcVariablesClient::SetSealed(const Context& ctx, std::string_view name,
                                               std::string_view value, bool sealed) const {
  // Here the choice is always stated: passing false sends "sealed":false, which differs from Set,
  // where the key is missing.
  return write(ctx, "POST", "", {std::string(name), std::string(value), sealed});
}

Result<Variable> SvcVariablesClient::Update(const Context& ctx, std::string_view slug,
                                            std::string_view value) const {
  auto path = itemPath(slug);  // an empty slug is refused here, never sent to the base path
  // The path serves only as a check; write builds it again from the slug. Without this step an
  // empty slug would turn the update into a PUT on the whole collection.
  if (!path) return path.error();
  // The slug in the path names the variable, so the name in the body stays blank and is sent as
  // "name":"".
  return write(ctx, "PUT", slug, {"", std::string(value), std::nullopt});
}

Result<Variable> SvcVariablesClient::UpdateSealed(const Context& ctx, std::string_view slug,
                                                  std::string_view value, bool sealed) const {
  // The same guard as in Update, needed because write takes an empty slug to mean the collection.
  auto path = itemPath(slug);
  if (!path) return path.error();
  return write(ctx, "PUT", slug, {"", std::string(value), sealed});
}

namespace {
// Decodes the value straight into a Secret, whose codec reports a value of the wrong type without
// quoting it.
struct RevealReply {
  Secret Value;
};
const FieldList<RevealReply>& FieldsOf(const RevealReply*) {
  static const FieldList<RevealReply> f{Req("value", &RevealReply::Value)};
  return f;
}
}  // namespace

Result<Secret> SvcVariablesClient::Reveal(const Context& ctx, std::string_view slug) const {
  auto path = itemPath(slug);
  if (!path) return path.error();
  RevealReply out;
  // A POST without a body, on the item path plus a suffix. The suffix is added after BuildPath has
  // handled the slug, so its slash remains a separator.
  VOSTREL_RETURN_IF_ERROR(client_.post(ctx, *path + "/reveal", nullptr, &out));
  // A member of a local is not moved by a plain return; without std::move the secret bytes would
  // be copied once more.
  return std::move(out.Value);
}

Result<> SvcVariablesClient::Seal(const Context& ctx, std::string_view slug) const {
  auto path = itemPath(slug);
  if (!path) return path.error();
  // No output is passed, so the caller learns only whether the call succeeded; the variable has to
  // be listed again to see its new state.
  return client_.post(ctx, *path + "/seal", nullptr, nullptr);
}

Result<> SvcVariablesClient::BulkSet(const Context& ctx,
                                     const std::map<std::string, std::string>& values) const {
  auto path = basePath();
  if (!path) return path.error();
  bulkSetVariablesRequest body;
  // The map gives each name once and in ascending order, so the body is the same for the same
  // values. An empty map is not a special case: the request is still sent, with no variables in
  // it. No choice about sealing is stated for any entry.
  for (const auto& [name, value] : values) body.Variables.push_back({name, value, std::nullopt});
  return client_.put(ctx, *path, body, nullptr);
}

Result<> SvcVariablesClient::Delete(const Context& ctx, std::string_view slug) const {
  auto path = itemPath(slug);
  if (!path) return path.error();
  return client_.delete_(ctx, *path, nullptr);
}

Result<> SvcVariablesClient::AddShared(const Context& ctx, std::string_view shared_id) const {
  // Built in full because shared-variables is a sibling of this client's own family, so itemPath
  // would lead to the wrong place.
  auto path = BuildPath("/v1/workspaces/{}/projects/{}/envs/{}/svcs/{}/shared-variables/{}",
                        {{"workspace", workspace_},
                         {"project", project_},
                         {"environment", env_},
                         {"service", svc_},
                         {"shared variable", shared_id}});
  if (!path) return path.error();
  return client_.post(ctx, *path, nullptr, nullptr);
}

// --- Configs and volumes ------------------------------------------------------------------------

Result<ServiceConfig> ConfigsClient::Create(const Context& ctx, std::string_view name,
                                            std::string_view content,
                                            std::string_view mount_path) const {
  auto path = basePath();
  if (!path) return path.error();
  // Filled by position: name, content, mount path. All three are text, so a swapped pair would
  // compile and send the wrong values.
  CreateConfigInput body{std::string(name), std::string(content), std::string(mount_path)};
  ServiceConfig out;
  VOSTREL_RETURN_IF_ERROR(client_.post(ctx, *path, body, &out));
  return out;
}

Result<ServiceConfig> ConfigsClient::Update(const Context& ctx, std::string_view slug,
                                            std::string_view name, std::string_view content,
                                            std::string_view mount_path) const {
  auto path = itemPath(slug);
  if (!path) return path.error();
  // Takes the complete set of values, not just the changed one; a caller that wants to rename a
  // config also passes its present content and mount path.
  UpdateConfigInput body{std::string(name), std::string(content), std::string(mount_path)};
  ServiceConfig out;
  VOSTREL_RETURN_IF_ERROR(client_.put(ctx, *path, body, &out));
  return out;
}

Result<> ConfigsClient::Delete(const Context& ctx, std::string_view slug) const {
  auto path = itemPath(slug);
  if (!path) return path.error();
  return client_.delete_(ctx, *path, nullptr);
}

Result<ServiceVolume> VolumesClient::Create(const Context& ctx, std::string_view name,
                                            std::string_view mount_path, int64_t size_gb) const {
  auto path = basePath();
  if (!path) return path.error();
  // The size is passed on as given, with no range check on this side.
  CreateVolumeInput body{std::string(name), std::string(mount_path), size_gb};
  ServiceVolume out;
  VOSTREL_RETURN_IF_ERROR(client_.post(ctx, *path, body, &out));
  return out;
}

Result<ServiceVolume> VolumesClient::Update(const Context& ctx, std::string_view slug,
                                            std::string_view name, std::string_view mount_path,
                                            int64_t size_gb) const {
  auto path = itemPath(slug);
  if (!path) return path.error();
  UpdateVolumeInput body{std::string(name), std::string(mount_path), size_gb};
  ServiceVolume out;
  // Volumes are updated with PATCH where configs use PUT, though the caller gives every value in
  // both cases.
  VOSTREL_RETURN_IF_ERROR(client_.patch(ctx, *path, body, &out));
  return out;
}

Result<> VolumesClient::Delete(const Context& ctx, std::string_view slug) const {
  auto path = itemPath(slug);
  if (!path) return path.error();
  return client_.delete_(ctx, *path, nullptr);
}

// --- Ingress ------------------------------------------------------------------------------------

Result<IngressPort> IngressClient::Add(
    const Context& ctx, std::string_view protocol, int64_t port, std::string_view custom_fqdn,
    const std::vector<std::string>& allowed_source_ranges) const {
  auto path = basePath();
  if (!path) return path.error();
  AddIngressInput body{std::string(protocol), port, std::string(custom_fqdn),
                       allowed_source_ranges};
  IngressPort created;
  VOSTREL_RETURN_IF_ERROR(client_.post(ctx, *path, body, &created));
  // Either a slug or a vanity name is enough to accept the reply as the new port. If both are
  // blank, the port is looked up in the service record instead.
  if (!created.Slug.empty() || !created.VanityFQDN.empty()) return created;
  auto service = ServicesOf(*this).Get(ctx, svc_);
  // By now the POST has succeeded, so an error from here on does not mean that the port was not
  // added; a caller that simply retries sends a second POST.
  if (!service) return Wrap(service.error(), "getting service after adding ingress: %w");
  // Only the port asked for will do: another port handed back in its place would be changed or
  // deleted by a caller that believes it is the new one.
  for (const auto& p : service->Ingress) {
    // The sign check has to come before the cast: -1 would become 18446744073709551615. The
    // protocol is compared exactly, letter case included, and the first port that fits is
    // returned.
    if (p.Protocol == protocol && port >= 0 && p.Port == static_cast<uint64_t>(port)) return p;
  }
  // Tells the caller that the request was accepted but the port could not be found again; nothing
  // is rolled back.
  return ErrIngressNotReturned;
}

Result<> IngressClient::SetSourceRanges(const Context& ctx, std::string_view ingress_slug,
                                        const std::vector<std::string>& ranges) const {
  auto path = itemPath(ingress_slug);
  if (!path) return path.error();
  Json body = Json::object();
  body["allowed_source_ranges"] = ranges.empty() ? Json(nullptr) : Json(ranges);
  return client_.put(ctx, *path + "/source-ranges", body, nullptr);
}

Result<> IngressClient::Delete(const Context& ctx, std::string_view ingress_slug) const {
  auto path = itemPath(ingress_slug);
  if (!path) return path.error();
  return client_.delete_(ctx, *path, nullptr);
}

Result<> IngressClient::DeleteFQDN(const Context& ctx, std::string_view fqdn_slug) const {
  auto path = itemPath(fqdn_slug);
  if (!path) return path.error();
  return client_.delete_(ctx, *path, nullptr);
}

// --- Gateway routes -----------------------------------------------------------------------------

Result<std::vector<GatewayRoute>> GatewayRoutesClient::List(const Context& ctx) const {
  // Routes are read from the service record, so listing them fetches the whole service.
  auto service = ServicesOf(*this).Get(ctx, svc_);
  if (!service) return service.error();
  // A service without an HTTP gateway gives an empty list and no error, so the caller cannot tell
  // it from a gateway that has no routes.
  if (!service->HTTPGateway) return std::vector<GatewayRoute>{};
  return std::move(service->HTTPGateway->Routes);
}

Result<GatewayRoute> GatewayRoutesClient::Add(const Context& ctx, std::string_view path_prefix,
                                              std::string_view backend_slug, uint64_t backend_port,
                                              bool strip_prefix, int64_t priority) const {
  auto path = basePath();
  if (!path) return path.error();
  // The backend port and the priority are both numbers and convert to each other in a plain call,
  // so keep the argument order in mind when changing this.
  GatewayRouteInput body{std::string(path_prefix), std::string(backend_slug), backend_port,
                         strip_prefix, priority};
  GatewayRoute out;
  VOSTREL_RETURN_IF_ERROR(client_.post(ctx, *path, body, &out));
  return out;
}

Result<GatewayRoute> GatewayRoutesClient::Update(const Context& ctx, std::string_view slug,
                                                 std::string_view path_prefix,
                                                 std::string_view backend_slug,
                                                 uint64_t backend_port, bool strip_prefix,
                                                 int64_t priority) const {
  auto path = itemPath(slug);
  if (!path) return path.error();
  // Replaces the full set of route values. False and 0 are sent like any other value and do not
  // mean "leave unchanged"; a caller changing only the prefix must repeat the rest.
  GatewayRouteInput body{std::string(path_prefix), std::string(backend_slug), backend_port,
                         strip_prefix, priority};
  GatewayRoute out;
  VOSTREL_RETURN_IF_ERROR(client_.put(ctx, *path, body, &out));
  return out;
}

Result<> GatewayRoutesClient::Delete(const Context& ctx, std::string_view slug) const {
  auto path = itemPath(slug);
  if (!path) return path.error();
  return client_.delete_(ctx, *path, nullptr);
}

// --- IPsec --------------------------------------------------------------------------------------

Result<std::vector<IPsecConnection>> IPsecClient::List(const Context& ctx) const {
  auto service = ServicesOf(*this).Get(ctx, svc_);
  if (!service) return service.error();
  // As with the gateway routes, a service that has no IPsec gateway yields an empty list, while a
  // failed read of the service is still an error.
  if (!service->IPsecGateway) return std::vector<IPsecConnection>{};
  return std::move(service->IPsecGateway->Connections);
}

// The input may carry a shared key, but the connection returned tells only whether one is set,
// through has_psk.
Result<IPsecConnection> IPsecClient::Add(const Context& ctx,
                                         const IPsecConnectionInput& input) const {
  auto path = basePath();
  if (!path) return path.error();
  IPsecConnection out;
  VOSTREL_RETURN_IF_ERROR(client_.post(ctx, *path, input, &out));
  return out;
}

// Optional inputs that are empty are missing from the body, not sent as blank, so this call does
// not explicitly clear them.
Result<IPsecConnection> IPsecClient::Update(const Context& ctx, std::string_view slug,
                                            const IPsecConnectionInput& input) const {
  auto path = itemPath(slug);
  if (!path) return path.error();
  IPsecConnection out;
  VOSTREL_RETURN_IF_ERROR(client_.put(ctx, *path, input, &out));
  return out;
}

namespace {
struct RotatePSKRequest {
  Secret PSK;
};
const FieldList<RotatePSKRequest>& FieldsOf(const RotatePSKRequest*) {
  // Req, so the key is always in the body; an empty secret would be sent as "psk":"" and not left
  // out.
  static const FieldList<RotatePSKRequest> f{Req("psk", &RotatePSKRequest::PSK)};
  return f;
}
}  // namespace

Result<> IPsecClient::RotatePSK(const Context& ctx, std::string_view slug,
                                const Secret& psk) const {
  auto path = itemPath(slug);
  if (!path) return path.error();
  // Takes a copy of the secret for the length of the request; the caller's own stays as it was.
  RotatePSKRequest body{psk};
  return client_.put(ctx, *path + "/psk", body, nullptr);
}

Result<> IPsecClient::Delete(const Context& ctx, std::string_view slug) const {
  auto path = itemPath(slug);
  if (!path) return path.error();
  return client_.delete_(ctx, *path, nullptr);
}

// --- Metrics and private access grants ----------------------------------------------------------

Result<ServiceMetrics> ServicesClient::Metrics(const Context& ctx, std::string_view service,
                                               std::string_view range) const {
  auto path = servicePath(service);
  if (!path) return path.error();
  std::string target = *path + "/metrics";
  // With an empty range the parameter is left out altogether. Otherwise the value is escaped, so
  // that a character such as "&" stays part of it and does not start another parameter.
  if (!range.empty()) target += "?range=" + http::EscapeQuery(range);
  ServiceMetrics out;
  VOSTREL_RETURN_IF_ERROR(client_.get(ctx, target, &out));
  return out;
}

// Reads the whole service and moves its grants out; the rest of that local record is dropped.
Result<std::vector<PrivateAccessGrant>> ServicesClient::ListPrivateAccessGrants(
    const Context& ctx, std::string_view service) const {
  auto svc = Get(ctx, service);
  if (!svc) return svc.error();
  return std::move(svc->PrivateAccessGrants);
}

Result<PrivateAccessGrant> ServicesClient::CreatePrivateAccessGrant(
    const Context& ctx, std::string_view service, std::string_view consumer_project,
    std::string_view protocol, uint64_t port) const {
  std::string proto(protocol);
  // Done before the checks because the capital form is used three times: to validate, in the body,
  // and to find the grant afterwards. Thus "tcp" is accepted and sent as "TCP".
  for (char& c : proto) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (consumer_project.empty()) return ErrConsumerProjectRequired;
  if (proto != "TCP" && proto != "UDP") return ErrBadGrantProtocol;
  // The port is unsigned, so only zero and the upper bound need a test: 65535 passes, 65536 is
  // refused. Like the two checks above, this runs before anything is sent.
  if (port == 0 || port > 65535) return ErrBadGrantPort;
  auto path = servicePath(service);
  if (!path) return path.error();
  CreatePrivateAccessGrantInput body{std::string(consumer_project), proto, port};
  // The reply is not decoded; the new grant is picked out of the service record read next. If that
  // read fails, the grant may exist although the caller gets an error.
  VOSTREL_RETURN_IF_ERROR(client_.post(ctx, *path + "/private-access-grants", body, nullptr));
  auto svc = Get(ctx, service);
  if (!svc) return svc.error();
  for (auto& g : svc->PrivateAccessGrants) {
    // Matches the project by slug, so consumer_project has to be the slug for the grant to be
    // found. If several grants fit, the first is returned.
    if (g.ConsumerProjectSlug == consumer_project && g.Protocol == proto && g.Port == port) {
      return std::move(g);
    }
  }
  return ErrGrantNotReturned;
}

Result<> ServicesClient::DeletePrivateAccessGrant(const Context& ctx, std::string_view service,
                                                  std::string_view grant) const {
  // Checked first so that a missing grant gets its own error, ahead of those BuildPath may give
  // for the other parts.
  if (grant.empty()) return ErrGrantSlugRequired;
  auto path = BuildPath("/v1/workspaces/{}/projects/{}/envs/{}/svcs/{}/private-access-grants/{}",
                        {{"workspace", workspace_},
                         {"project", project_},
                         {"environment", env_},
                         {"service", service},
                         {"grant", grant}});
  if (!path) return path.error();
  return client_.delete_(ctx, *path, nullptr);
}

}  // namespace vostrel::cloud
