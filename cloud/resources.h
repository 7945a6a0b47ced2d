#pragma once
// What hangs below one service: its variables (plain and sealed), mounted config files,
// persistent volumes, ingress ports with their domains and source ranges, the routes of an HTTP
// gateway, the connections of an IPsec gateway, metrics and private access grants (the last two
// are methods of ServicesClient, in service.h).
//
// The sub-clients are small immutable values over the shared Client; making one sends nothing.
// Every slug is escaped as one path segment; an empty slug, "." or ".." is ErrInvalidSegment
// before anything is sent.

#include <cstdint>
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
#include "cloud/record.h"

namespace vostrel::cloud {

// --- Records ------------------------------------------------------------------------------------

struct Variable {
  std::string Slug{};
  std::string Name{};
  std::string Value{};
  bool Sealed = false;
  bool Publishable = false;
};
const FieldList<Variable>& FieldsOf(const Variable*);

// The body of one variable write. `name` and `value` always go out (`name` as "" on updates);
// `sealed` only when given, false included.
struct setVariableRequest {
  std::string Name{};
  std::string Value{};
  std::optional<bool> Sealed{};
};
const FieldList<setVariableRequest>& FieldsOf(const setVariableRequest*);

struct bulkSetVariablesRequest {
  std::vector<setVariableRequest> Variables{};  // [] when there are none
};
const FieldList<bulkSetVariablesRequest>& FieldsOf(const bulkSetVariablesRequest*);

// A file mounted into the service.
struct ServiceConfig {
  std::string Slug{};
  std::string Name{};
  std::string Content{};
  std::string MountPath{};
};
const FieldList<ServiceConfig>& FieldsOf(const ServiceConfig*);

struct CreateConfigInput {
  std::string Name{};
  std::string Content{};
  std::string MountPath{};
};
const FieldList<CreateConfigInput>& FieldsOf(const CreateConfigInput*);
using UpdateConfigInput = CreateConfigInput;

struct ServiceVolume {
  std::string Slug{};
  std::string Name{};
  std::string MountPath{};
  int64_t SizeGB = 0;
};
const FieldList<ServiceVolume>& FieldsOf(const ServiceVolume*);

struct CreateVolumeInput {
  std::string Name{};
  std::string MountPath{};
  int64_t SizeGB = 0;
};
const FieldList<CreateVolumeInput>& FieldsOf(const CreateVolumeInput*);
using UpdateVolumeInput = CreateVolumeInput;

struct FQDN {
  std::string Slug{};
  std::string FQDN{};
  std::string CNAME{};  // optional
  bool Verified = false;
  std::string CertStatus{};  // optional
  std::string DNSZone{};     // optional
};
const FieldList<FQDN>& FieldsOf(const FQDN*);

struct IngressPort {
  std::string Slug{};
  std::string Protocol{};
  uint64_t Port = 0;
  std::string VanityFQDN{};                        // optional
  std::vector<FQDN> CustomFQDNs{};                 // optional
  std::vector<std::string> AllowedSourceRanges{};  // optional
};
const FieldList<IngressPort>& FieldsOf(const IngressPort*);

struct AddIngressInput {
  std::string Protocol{};
  int64_t Port = 0;
  std::string CustomFQDN{};                        // optional
  std::vector<std::string> AllowedSourceRanges{};  // optional
};
const FieldList<AddIngressInput>& FieldsOf(const AddIngressInput*);

struct GatewayRoute {
  std::string Slug{};
  std::string PathPrefix{};
  std::string BackendSlug{};
  uint64_t BackendPort = 0;
  std::string BackendType{};  // optional
  bool StripPrefix = false;
  int64_t Priority = 0;
};
const FieldList<GatewayRoute>& FieldsOf(const GatewayRoute*);

struct GatewayRouteInput {
  std::string PathPrefix{};
  std::string BackendSlug{};
  uint64_t BackendPort = 0;
  bool StripPrefix = false;
  int64_t Priority = 0;
};
const FieldList<GatewayRouteInput>& FieldsOf(const GatewayRouteInput*);

// The `http_gateway_svc` of a service.
struct HTTPGatewayConfig {
  std::vector<GatewayRoute> Routes{};  // optional
};
const FieldList<HTTPGatewayConfig>& FieldsOf(const HTTPGatewayConfig*);

// One IPsec tunnel. Only whether a pre-shared key is set comes back, never the key.
struct IPsecConnection {
  std::string Slug{};
  std::string Name{};
  std::string RemoteGateway{};
  std::vector<std::string> RemoteSubnets{};
  std::vector<std::string> LocalSubnets{};  // optional, as are the texts up to StartAction
  std::string LocalID{};
  std::string RemoteID{};
  std::string IKEProposal{};
  std::string ESPProposal{};
  std::string IKELifetime{};
  std::string Lifetime{};
  std::string StartAction{};
  bool HasPSK = false;
  TimePoint CreatedAt{};
};
const FieldList<IPsecConnection>& FieldsOf(const IPsecConnection*);

struct IPsecConnectionInput {
  std::string Name{};
  std::string RemoteGateway{};
  std::optional<std::vector<std::string>> RemoteSubnets{};  // null when not given
  std::vector<std::string> LocalSubnets{};                  // optional, as are the rest
  std::string LocalID{};
  std::string RemoteID{};
  Secret PSK{};
  std::string IKEProposal{};
  std::string ESPProposal{};
  std::string IKELifetime{};
  std::string Lifetime{};
  std::string StartAction{};
};
const FieldList<IPsecConnectionInput>& FieldsOf(const IPsecConnectionInput*);

// The `ipsec_gateway_svc` of a service; every field optional.
struct IPsecGatewayConfig {
  std::string PublicIPSlug{};
  std::string PublicIP{};
  std::vector<std::string> LocalSubnets{};
  std::string Image{};
  int32_t VNI = 0;
  std::vector<IPsecConnection> Connections{};
};
const FieldList<IPsecGatewayConfig>& FieldsOf(const IPsecGatewayConfig*);

using MetricsRange = std::string;

struct MetricPoint {
  TimePoint Timestamp{};
  int64_t CPUMillicores = 0;
  int64_t MemoryMiB = 0;
  int64_t PodCount = 0;
  int64_t DiskUsedMiB = 0;
  int64_t DiskCapacityMiB = 0;
};
const FieldList<MetricPoint>& FieldsOf(const MetricPoint*);

struct ServiceMetrics {
  MetricsRange Range{};
  std::vector<MetricPoint> Points{};
  int64_t VCPUs = 0;
  int64_t MemoryMiB = 0;
  bool HasVolume = false;
};
const FieldList<ServiceMetrics>& FieldsOf(const ServiceMetrics*);

struct PrivateAccessGrant {
  std::string Slug{};
  std::string ConsumerProjectSlug{};
  std::string ConsumerProjectName{};
  std::string Protocol{};
  uint64_t Port = 0;
};
const FieldList<PrivateAccessGrant>& FieldsOf(const PrivateAccessGrant*);

struct CreatePrivateAccessGrantInput {
  std::string ConsumerProject{};
  std::string Protocol{};
  uint64_t Port = 0;
};
const FieldList<CreatePrivateAccessGrantInput>& FieldsOf(const CreatePrivateAccessGrantInput*);

// --- Sub-clients --------------------------------------------------------------------------------

// The common shape of the sub-clients: the client, the four slugs and the family's base path.
class ServiceResourceClient {
 public:
  ServiceResourceClient(Client client, std::string workspace, std::string project, std::string env,
                        std::string svc, std::string_view family)
      : client_(std::move(client)),
        workspace_(std::move(workspace)),
        project_(std::move(project)),
        env_(std::move(env)),
        svc_(std::move(svc)),
        family_(family) {}

  const Client& client() const { return client_; }
  const std::string& workspace() const { return workspace_; }
  const std::string& project() const { return project_; }
  const std::string& env() const { return env_; }
  const std::string& svc() const { return svc_; }

  // "/v1/workspaces/{w}/projects/{p}/envs/{e}/svcs/{svc}/" followed by the family.
  Result<std::string> basePath() const;
  // The base path, "/" and the item's slug escaped as one segment.
  Result<std::string> itemPath(std::string_view slug) const;

 protected:
  // The service path of the same service ("/v1/.../svcs/{svc}").
  Result<std::string> servicePath() const;

  Client client_{};
  std::string workspace_, project_, env_, svc_{};
  std::string_view family_{};
};

class SvcVariablesClient : public ServiceResourceClient {
 public:
  SvcVariablesClient(Client client, std::string workspace, std::string project, std::string env,
                     std::string svc)
      : ServiceResourceClient(std::move(client), std::move(workspace), std::move(project),
                              std::move(env), std::move(svc), "variables") {}

  Result<std::vector<Variable>> List(const Context& ctx) const;
  // Sends no `sealed` key.
  Result<Variable> Set(const Context& ctx, std::string_view name, std::string_view value) const;
  // Sends `sealed` as given, false included.
  Result<Variable> SetSealed(const Context& ctx, std::string_view name, std::string_view value,
                             bool sealed) const;
  // PUT of the item with `name` as "".
  Result<Variable> Update(const Context& ctx, std::string_view slug, std::string_view value) const;
  Result<Variable> UpdateSealed(const Context& ctx, std::string_view slug, std::string_view value,
                                bool sealed) const;
  // The variable's value in the clear, held as a Secret.
  Result<Secret> Reveal(const Context& ctx, std::string_view slug) const;
  Result<> Seal(const Context& ctx, std::string_view slug) const;
  // One PUT of every entry (`name`, `value`); no entries send "variables":[].
  Result<> BulkSet(const Context& ctx, const std::map<std::string, std::string>& values) const;
  Result<> Delete(const Context& ctx, std::string_view slug) const;
  // Links a shared variable: POST ".../svcs/{svc}/shared-variables/{id}" with no body.
  Result<> AddShared(const Context& ctx, std::string_view shared_id) const;

 private:
  Result<Variable> write(const Context& ctx, std::string_view method, std::string_view slug,
                         const setVariableRequest& body) const;
};

class ConfigsClient : public ServiceResourceClient {
 public:
  ConfigsClient(Client client, std::string workspace, std::string project, std::string env,
                std::string svc)
      : ServiceResourceClient(std::move(client), std::move(workspace), std::move(project),
                              std::move(env), std::move(svc), "configs") {}

  Result<ServiceConfig> Create(const Context& ctx, std::string_view name, std::string_view content,
                               std::string_view mount_path) const;
  // PUT of the item.
  Result<ServiceConfig> Update(const Context& ctx, std::string_view slug, std::string_view name,
                               std::string_view content, std::string_view mount_path) const;
  Result<> Delete(const Context& ctx, std::string_view slug) const;
};

class VolumesClient : public ServiceResourceClient {
 public:
  VolumesClient(Client client, std::string workspace, std::string project, std::string env,
                std::string svc)
      : ServiceResourceClient(std::move(client), std::move(workspace), std::move(project),
                              std::move(env), std::move(svc), "volumes") {}

  Result<ServiceVolume> Create(const Context& ctx, std::string_view name,
                               std::string_view mount_path, int64_t size_gb) const;
  // PATCH of the item (not PUT).
  Result<ServiceVolume> Update(const Context& ctx, std::string_view slug, std::string_view name,
                               std::string_view mount_path, int64_t size_gb) const;
  Result<> Delete(const Context& ctx, std::string_view slug) const;
};

inline const Error ErrIngressNotReturned =
    Error::Sentinel("ingress was created but was not returned by the service API");

class IngressClient : public ServiceResourceClient {
 public:
  IngressClient(Client client, std::string workspace, std::string project, std::string env,
                std::string svc)
      : ServiceResourceClient(std::move(client), std::move(workspace), std::move(project),
                              std::move(env), std::move(svc), "ingress") {}

  // Opens a port. When the reply names neither a slug nor a vanity domain, the service is read
  // and its port of this protocol and number is the result; none is ErrIngressNotReturned (a
  // port of another protocol or number is never handed back in its place).
  Result<IngressPort> Add(const Context& ctx, std::string_view protocol, int64_t port,
                          std::string_view custom_fqdn,
                          const std::vector<std::string>& allowed_source_ranges) const;
  // No ranges send "allowed_source_ranges":null.
  Result<> SetSourceRanges(const Context& ctx, std::string_view ingress_slug,
                           const std::vector<std::string>& ranges) const;
  Result<> Delete(const Context& ctx, std::string_view ingress_slug) const;
  // A custom domain is deleted through the same path form, by its own slug.
  Result<> DeleteFQDN(const Context& ctx, std::string_view fqdn_slug) const;
};

class GatewayRoutesClient : public ServiceResourceClient {
 public:
  GatewayRoutesClient(Client client, std::string workspace, std::string project, std::string env,
                      std::string svc)
      : ServiceResourceClient(std::move(client), std::move(workspace), std::move(project),
                              std::move(env), std::move(svc), "gateway-routes") {}

  // The routes of the service's gateway record, read with the service; none without it.
  Result<std::vector<GatewayRoute>> List(const Context& ctx) const;
  Result<GatewayRoute> Add(const Context& ctx, std::string_view path_prefix,
                           std::string_view backend_slug, uint64_t backend_port, bool strip_prefix,
                           int64_t priority) const;
  Result<GatewayRoute> Update(const Context& ctx, std::string_view slug,
                              std::string_view path_prefix, std::string_view backend_slug,
                              uint64_t backend_port, bool strip_prefix, int64_t priority) const;
  Result<> Delete(const Context& ctx, std::string_view slug) const;
};

class IPsecClient : public ServiceResourceClient {
 public:
  IPsecClient(Client client, std::string workspace, std::string project, std::string env,
              std::string svc)
      : ServiceResourceClient(std::move(client), std::move(workspace), std::move(project),
                              std::move(env), std::move(svc), "ipsec/connections") {}

  // The connections of the service's IPsec record, read with the service; none without it.
  Result<std::vector<IPsecConnection>> List(const Context& ctx) const;
  Result<IPsecConnection> Add(const Context& ctx, const IPsecConnectionInput& input) const;
  Result<IPsecConnection> Update(const Context& ctx, std::string_view slug,
                                 const IPsecConnectionInput& input) const;
  // PUT item + "/psk" with {"psk": key}.
  Result<> RotatePSK(const Context& ctx, std::string_view slug, const Secret& psk) const;
  Result<> Delete(const Context& ctx, std::string_view slug) const;
};

}  // namespace vostrel::cloud
