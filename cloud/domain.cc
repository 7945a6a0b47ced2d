/*
 * Turns calls about a workspace's DNS zones, its domain names and a service's e-mail domains into
 * HTTP requests, and unpacks the JSON replies. A call first builds its path, and a path error is
 * returned before anything is sent. Bodies and replies are described by FieldsOf tables that pair
 * a JSON key with a member, and the small reply structs stand for the one-key object wrapped
 * around a result. Reads go through Fetch, while writes call the client directly. Register and
 * RenewWithOptions also pass a failure through priceConfirmation, so that a price refusal reaches
 * the caller as its own error type.
 */
#include "cloud/domain.h"

#include <algorithm>

#include "base/http/url.h"

namespace vostrel::cloud {

namespace {

// Stands for the outer object of a zone reply: {"zone":{"slug":"z1"}} decodes into this struct,
// and the methods then move Zone out, so callers never see the wrapper.
template <typename T>
struct zoneReply {
  T Zone{};
};
// The pointer parameter is unnamed because it is never read; its type alone selects the overload.
// The other tables are chosen the same way, so a new wire struct needs its own overload.
template <typename T>
const FieldList<zoneReply<T>>& FieldsOf(const zoneReply<T>*) {
  // A function-local static is built once, on the first call, even with several threads, so the
  // returned reference stays valid for later callers and the table is not rebuilt per request.
  static const FieldList<zoneReply<T>> f{Req("zone", &zoneReply<T>::Zone)};
  return f;
}

struct recordReply {
  DNSRecord Record{};
};
const FieldList<recordReply>& FieldsOf(const recordReply*) {
  static const FieldList<recordReply> f{Req("record", &recordReply::Record)};
  return f;
}

struct recordsReply {
  std::vector<DNSRecord> Records{};
};
const FieldList<recordsReply>& FieldsOf(const recordsReply*) {
  static const FieldList<recordsReply> f{Req("records", &recordsReply::Records)};
  return f;
}

// Body of CreateZone. It owns its string because the method receives only a view and the field
// table needs a real member to point at.
struct nameRequest {
  std::string Name{};
};
const FieldList<nameRequest>& FieldsOf(const nameRequest*) {
  static const FieldList<nameRequest> f{Req("name", &nameRequest::Name)};
  return f;
}

struct resultsReply {
  std::vector<DomainQuote> Results{};
};
const FieldList<resultsReply>& FieldsOf(const resultsReply*) {
  static const FieldList<resultsReply> f{Req("results", &resultsReply::Results)};
  return f;
}

struct quoteReply {
  DomainQuote Quote{};
};
const FieldList<quoteReply>& FieldsOf(const quoteReply*) {
  static const FieldList<quoteReply> f{Req("quote", &quoteReply::Quote)};
  return f;
}

// A template because the key "domain" wraps three different shapes: a Domain after a purchase, a
// DomainDetail from Get and Update, and an EmailDomain from the e-mail calls.
template <typename T>
struct domainReply {
  T Domain{};
};
template <typename T>
const FieldList<domainReply<T>>& FieldsOf(const domainReply<T>*) {
  static const FieldList<domainReply<T>> f{Req("domain", &domainReply<T>::Domain)};
  return f;
}

// The contact is optional so that "no contact" differs from a contact with empty fields. Both {}
// and {"registrant":null} leave it empty, without an error.
struct registrantReply {
  std::optional<DomainContact> Registrant{};
};
const FieldList<registrantReply>& FieldsOf(const registrantReply*) {
  static const FieldList<registrantReply> f{Req("registrant", &registrantReply::Registrant)};
  return f;
}

// The code is decoded straight into a Secret and never sits in a plain string member here. When
// the value has the wrong JSON type, the error names the field but does not quote the value.
struct authCodeReply {
  Secret AuthCode{};
};
const FieldList<authCodeReply>& FieldsOf(const authCodeReply*) {
  static const FieldList<authCodeReply> f{Req("auth_code", &authCodeReply::AuthCode)};
  return f;
}

struct emailDomainsReply {
  std::vector<EmailDomain> Domains{};
};
const FieldList<emailDomainsReply>& FieldsOf(const emailDomainsReply*) {
  static const FieldList<emailDomainsReply> f{Req("domains", &emailDomainsReply::Domains)};
  return f;
}

// Under "domain" this request carries the bare name, {"domain":"a.com"}, whereas domainReply reads
// an object under the same key. The two cannot share a struct.
struct addEmailDomainRequest {
  std::string Domain{};
};
const FieldList<addEmailDomainRequest>& FieldsOf(const addEmailDomainRequest*) {
  static const FieldList<addEmailDomainRequest> f{Req("domain", &addEmailDomainRequest::Domain)};
  return f;
}

struct emailServiceReply {
  EmailConfig EmailSvc{};
};
const FieldList<emailServiceReply>& FieldsOf(const emailServiceReply*) {
  static const FieldList<emailServiceReply> f{Req("email_svc", &emailServiceReply::EmailSvc)};
  return f;
}

// The shared GET. It takes the path still wrapped in its Result, so a caller can hand over the
// outcome of a path builder unchecked. Callers that append a suffix must check first, because they
// need the string itself.
template <typename T>
Result<T> Fetch(const Client& client, const Context& ctx, const Result<std::string>& path) {
  // A path that could not be built ends the call here, so no request goes out for it.
  if (!path) return path.error();
  T out{};
  VOSTREL_RETURN_IF_ERROR(client.get(ctx, *path, &out));
  return out;
}

}  // namespace

// --- Field tables -------------------------------------------------------------------------------

const FieldList<DNSZone>& FieldsOf(const DNSZone*) {
  // Req keys are written even when the member is empty, while Opt keys are left out when there is
  // no value. A zone that was never activated therefore writes no "activated_at". Keys are written
  // in the order of the table, so moving a line changes the text produced.
  static const FieldList<DNSZone> f{
      Req("slug", &DNSZone::Slug),
      Req("name", &DNSZone::Name),
      Req("status", &DNSZone::Status),
      Req("nameservers", &DNSZone::Nameservers),
      Opt("activated_at", &DNSZone::ActivatedAt),
      Opt("last_checked_at", &DNSZone::LastCheckedAt),
      Req("created_at", &DNSZone::CreatedAt),
  };
  return f;
}

const FieldList<DNSZoneList>& FieldsOf(const DNSZoneList*) {
  static const FieldList<DNSZoneList> f{
      Req("zones", &DNSZoneList::Zones),
      Req("nameservers", &DNSZoneList::Nameservers),
  };
  return f;
}

// Priority is a plain number under Opt here, so a record whose priority is 0 is written without
// the key, just like one that has none. DNSRecordInput keeps the two apart with an optional.
const FieldList<DNSRecord>& FieldsOf(const DNSRecord*) {
  static const FieldList<DNSRecord> f{
      Req("slug", &DNSRecord::Slug),
      Req("name", &DNSRecord::Name),
      Req("type", &DNSRecord::Type),
      Req("ttl", &DNSRecord::TTL),
      Req("value", &DNSRecord::Value),
      Opt("priority", &DNSRecord::Priority),
      Req("owner", &DNSRecord::Owner),
      Opt("managed_by", &DNSRecord::ManagedBy),
      Req("created_at", &DNSRecord::CreatedAt),
      Req("updated_at", &DNSRecord::UpdatedAt),
  };
  return f;
}

// A TTL of 0 means "not given" and is omitted. Priority is optional, so 0 can be sent: Name "@",
// Type "MX", Value "mx.a.com" and Priority 0 give
// {"name":"@","type":"MX","value":"mx.a.com","priority":0}.
const FieldList<DNSRecordInput>& FieldsOf(const DNSRecordInput*) {
  static const FieldList<DNSRecordInput> f{
      Req("name", &DNSRecordInput::Name),         Req("type", &DNSRecordInput::Type),
      Req("value", &DNSRecordInput::Value),       Opt("ttl", &DNSRecordInput::TTL),
      Opt("priority", &DNSRecordInput::Priority),
  };
  return f;
}

// Used in both directions: as the body of SetRegistrant and inside replies. Only the company name
// and the second address line are dropped when empty; the other keys are sent even as "".
const FieldList<DomainContact>& FieldsOf(const DomainContact*) {
  static const FieldList<DomainContact> f{
      Req("first_name", &DomainContact::FirstName),
      Req("last_name", &DomainContact::LastName),
      Opt("company_name", &DomainContact::CompanyName),
      Req("address1", &DomainContact::Address1),
      Opt("address2", &DomainContact::Address2),
      Req("city", &DomainContact::City),
      Req("state", &DomainContact::State),
      Req("zip", &DomainContact::Zip),
      Req("country", &DomainContact::Country),
      Req("email", &DomainContact::Email),
      Req("phone", &DomainContact::Phone),
  };
  return f;
}

namespace {

// The keys of Domain, for Domain and for the records that carry its keys at their top level.
template <typename T>
FieldList<T> DomainFields() {
  // The template arguments are spelled out because of DomainDetail. Its Slug is inherited, so
  // &DomainDetail::Slug has the type of a pointer to a member of Domain, and deduction would yield
  // a field of Domain. Naming T makes the pointer convert to a member of the derived type.
  return FieldList<T>{
      Req<T, std::string>("slug", &T::Slug),
      Req<T, std::string>("name", &T::Name),
      Req<T, std::string>("status", &T::Status),
      Opt<T, std::optional<TimePoint>>("expires_at", &T::ExpiresAt),
      Req<T, bool>("auto_renew", &T::AutoRenew),
      Req<T, DomainContact>("registrant", &T::Registrant),
      Opt<T, std::string>("renewal_error", &T::RenewalError),
      Opt<T, std::optional<TimePoint>>("renewal_error_at", &T::RenewalErrorAt),
      Req<T, std::string>("created_at", &T::CreatedAt),
  };
}

}  // namespace

const FieldList<Domain>& FieldsOf(const Domain*) {
  static const FieldList<Domain> f = DomainFields<Domain>();
  return f;
}

const FieldList<DomainOrder>& FieldsOf(const DomainOrder*) {
  static const FieldList<DomainOrder> f{
      Req("slug", &DomainOrder::Slug),       Req("kind", &DomainOrder::Kind),
      Req("years", &DomainOrder::Years),     Req("amount", &DomainOrder::Amount),
      Req("vat", &DomainOrder::VAT),         Req("status", &DomainOrder::Status),
      Opt("failure", &DomainOrder::Failure), Req("created_at", &DomainOrder::CreatedAt),
  };
  return f;
}

const FieldList<DomainDetail>& FieldsOf(const DomainDetail*) {
  // The lambda runs once, to initialise the static. It lets the table start from the shared Domain
  // keys and grow, yet be const afterwards. A key added in DomainFields thus appears in both
  // types.
  static const FieldList<DomainDetail> f = [] {
    FieldList<DomainDetail> fields = DomainFields<DomainDetail>();
    // Locked and the members after it are declared in DomainDetail itself, so the type is deduced
    // correctly and needs no explicit arguments.
    fields.push_back(Req("locked", &DomainDetail::Locked));
    // An empty list of nameservers is left out, while empty orders are still written as
    // "orders":[].
    fields.push_back(Opt("nameservers", &DomainDetail::Nameservers));
    fields.push_back(Opt("transfer_locked_until", &DomainDetail::TransferLockedUntil));
    fields.push_back(Req("orders", &DomainDetail::Orders));
    return fields;
  }();
  return f;
}

const FieldList<DomainQuote>& FieldsOf(const DomainQuote*) {
  static const FieldList<DomainQuote> f{
      Req("name", &DomainQuote::Name),     Req("available", &DomainQuote::Available),
      Opt("reason", &DomainQuote::Reason), Req("years", &DomainQuote::Years),
      Req("price", &DomainQuote::Price),   Req("vat", &DomainQuote::VAT),
      Req("total", &DomainQuote::Total),   Req("renewal_price", &DomainQuote::RenewalPrice),
  };
  return f;
}

const FieldList<DomainList>& FieldsOf(const DomainList*) {
  static const FieldList<DomainList> f{
      Req("domains", &DomainList::Domains),
      Req("sales_enabled", &DomainList::SalesEnabled),
  };
  return f;
}

// Only the name is always sent. Years is omitted at 0, while the optionals are omitted only when
// absent, so an auto_renew of false and a confirm_total of 0 both reach the platform.
const FieldList<RegisterDomainInput>& FieldsOf(const RegisterDomainInput*) {
  static const FieldList<RegisterDomainInput> f{
      Req("name", &RegisterDomainInput::Name),
      Opt("years", &RegisterDomainInput::Years),
      Opt("auto_renew", &RegisterDomainInput::AutoRenew),
      Opt("registrant", &RegisterDomainInput::Registrant),
      Opt("confirm_total", &RegisterDomainInput::ConfirmTotal),
  };
  return f;
}

const FieldList<RenewDomainOptions>& FieldsOf(const RenewDomainOptions*) {
  static const FieldList<RenewDomainOptions> f{
      Opt("years", &RenewDomainOptions::Years),
      Opt("confirm_total", &RenewDomainOptions::ConfirmTotal),
  };
  return f;
}

// Both settings are optional so that a PATCH can say "set to false" as well as "leave alone":
// Locked = false alone gives {"locked":false}, with no auto_renew key.
const FieldList<UpdateDomainInput>& FieldsOf(const UpdateDomainInput*) {
  static const FieldList<UpdateDomainInput> f{
      Opt("auto_renew", &UpdateDomainInput::AutoRenew),
      Opt("locked", &UpdateDomainInput::Locked),
  };
  return f;
}

// An exact, case-sensitive comparison: "Verified", "verified " with a trailing space and an empty
// status all count as not verified.
bool EmailDomain::Verified() const { return Status == "verified"; }

// --- DNS ----------------------------------------------------------------------------------------

DNSClient WorkspaceClient::DNS() const { return DNSClient(client_, slug_); }
// The new client receives copies of the client and the slug, so it may outlive the workspace
// handle, as in client.Workspace("w").Domains(). DNS() works the same way.
DomainsClient WorkspaceClient::Domains() const { return DomainsClient(client_, slug_); }

// Base for every call on one zone. Zone "z1" in workspace "w" gives /v1/workspaces/w/dns/zones/z1,
// and CheckZone and Records append a fixed suffix to the result.
Result<std::string> DNSClient::zonePath(std::string_view zone) const {
  return BuildPath("/v1/workspaces/{}/dns/zones/{}", {{"workspace", workspace_}, {"zone", zone}});
}

// The values are listed in the order of their placeholders, so workspace, zone and record must
// keep this order. Each value carries a label beside it.
Result<std::string> DNSClient::recordPath(std::string_view zone, std::string_view record) const {
  return BuildPath("/v1/workspaces/{}/dns/zones/{}/records/{}",
                   {{"workspace", workspace_}, {"zone", zone}, {"record", record}});
}

Result<DNSZoneList> DNSClient::Zones(const Context& ctx) const {
  return Fetch<DNSZoneList>(client_, ctx,
                            BuildPath("/v1/workspaces/{}/dns/zones", {{"workspace", workspace_}}));
}

Result<DNSZone> DNSClient::CreateZone(const Context& ctx, std::string_view name) const {
  auto path = BuildPath("/v1/workspaces/{}/dns/zones", {{"workspace", workspace_}});
  if (!path) return path.error();
  nameRequest body{.Name = std::string(name)};
  zoneReply<DNSZone> reply;
  VOSTREL_RETURN_IF_ERROR(client_.post(ctx, *path, body, &reply));
  // The explicit move is needed because Zone is a member of a local, not the local itself; a plain
  // return would copy it. The other methods that unwrap a reply do likewise.
  return std::move(reply.Zone);
}

Result<DNSZone> DNSClient::Zone(const Context& ctx, std::string_view zone) const {
  auto reply = Fetch<zoneReply<DNSZone>>(client_, ctx, zonePath(zone));
  if (!reply) return reply.error();
  return std::move(reply->Zone);
}

Result<> DNSClient::DeleteZone(const Context& ctx, std::string_view zone) const {
  auto path = zonePath(zone);
  if (!path) return path.error();
  // Passing nullptr in place of a reply means there is nothing to unpack, so success carries no
  // value. The other deletes do the same.
  return client_.delete_(ctx, *path, nullptr);
}

Result<DNSZone> DNSClient::CheckZone(const Context& ctx, std::string_view zone) const {
  auto path = zonePath(zone);
  if (!path) return path.error();
  zoneReply<DNSZone> reply;
  // The action is a suffix on the zone's path, and nullptr stands in for a body because the path
  // already says everything. The reply is the zone itself, so a caller sees its state without a
  // further read.
  VOSTREL_RETURN_IF_ERROR(client_.post(ctx, *path + "/check", nullptr, &reply));
  return std::move(reply.Zone);
}

Result<std::vector<DNSRecord>> DNSClient::Records(const Context& ctx, std::string_view zone) const {
  auto path = zonePath(zone);
  if (!path) return path.error();
  // The path was checked just above because the suffix needs the plain string. Fetch takes a
  // Result, so the joined string is wrapped again and its own check passes at once.
  auto reply = Fetch<recordsReply>(client_, ctx, *path + "/records");
  if (!reply) return reply.error();
  return std::move(reply->Records);
}

Result<DNSRecord> DNSClient::CreateRecord(const Context& ctx, std::string_view zone,
                                          const DNSRecordInput& input) const {
  auto path = zonePath(zone);
  if (!path) return path.error();
  recordReply reply;
  VOSTREL_RETURN_IF_ERROR(client_.post(ctx, *path + "/records", input, &reply));
  return std::move(reply.Record);
}

// The input goes out with PUT and is not merged here with the stored record: a TTL of 0 or an
// absent priority is simply missing from the body. A caller changing one field still has to fill
// in name, type and value.
Result<DNSRecord> DNSClient::UpdateRecord(const Context& ctx, std::string_view zone,
                                          std::string_view record,
                                          const DNSRecordInput& input) const {
  auto path = recordPath(zone, record);
  if (!path) return path.error();
  recordReply reply;
  VOSTREL_RETURN_IF_ERROR(client_.put(ctx, *path, input, &reply));
  return std::move(reply.Record);
}

Result<> DNSClient::DeleteRecord(const Context& ctx, std::string_view zone,
                                 std::string_view record) const {
  auto path = recordPath(zone, record);
  if (!path) return path.error();
  return client_.delete_(ctx, *path, nullptr);
}

// --- Domains ------------------------------------------------------------------------------------

Result<std::string> DomainsClient::path(std::string_view rest) const {
  // The argument is appended as it stands, without escaping, so only fixed text belongs in it;
  // caller-supplied values are added afterwards through EscapeQuery. With the default empty
  // argument the result is the collection's own path.
  auto base = BuildPath("/v1/workspaces/{}/domains", {{"workspace", workspace_}});
  if (!base) return base.error();
  return *base + std::string(rest);
}

Result<std::string> DomainsClient::domainPath(std::string_view domain) const {
  return BuildPath("/v1/workspaces/{}/domains/{}", {{"workspace", workspace_}, {"domain", domain}});
}

Result<std::vector<DomainQuote>> DomainsClient::Search(const Context& ctx,
                                                       std::string_view query) const {
  auto target = path("/search?q=");
  if (!target) return target.error();
  // Only the query is escaped, not the "?q=" before it. Searching for "a b&c" sends q=a+b%26c;
  // unescaped, the "&" would start a second parameter.
  auto reply = Fetch<resultsReply>(client_, ctx, *target + http::EscapeQuery(query));
  if (!reply) return reply.error();
  return std::move(reply->Results);
}

Result<DomainQuote> DomainsClient::Quote(const Context& ctx, std::string_view name,
                                         int64_t years) const {
  auto target = path("/quote?name=");
  if (!target) return target.error();
  *target += http::EscapeQuery(name);
  // Zero and negative counts add nothing, leaving the term to the platform. Quoting "a.com" for 3
  // years gives ?name=a.com&years=3, and for 0 years just ?name=a.com.
  if (years > 0) *target += "&years=" + std::to_string(years);
  auto reply = Fetch<quoteReply>(client_, ctx, *target);
  if (!reply) return reply.error();
  return std::move(reply->Quote);
}

Result<DomainList> DomainsClient::List(const Context& ctx) const {
  return Fetch<DomainList>(client_, ctx, path());
}

// There are three outcomes: an error, a contact, or success holding an empty optional. Callers
// must test the Result first and then the optional inside it.
Result<std::optional<DomainContact>> DomainsClient::Registrant(const Context& ctx) const {
  auto reply = Fetch<registrantReply>(client_, ctx, path("/registrant"));
  if (!reply) return reply.error();
  return std::move(reply->Registrant);
}

Result<DomainContact> DomainsClient::SetRegistrant(const Context& ctx,
                                                   const DomainContact& contact) const {
  auto target = path("/registrant");
  if (!target) return target.error();
  registrantReply reply;
  VOSTREL_RETURN_IF_ERROR(client_.put(ctx, *target, contact, &reply));
  // A successful reply without a contact becomes an empty DomainContact instead of an error, so
  // callers need not handle an optional as they do with Registrant.
  return reply.Registrant.value_or(DomainContact{});
}

Result<Domain> DomainsClient::Register(const Context& ctx, const RegisterDomainInput& input) const {
  auto target = path();
  if (!target) return target.error();
  domainReply<Domain> reply;
  // Failures do not use the usual macro here, because they must pass through priceConfirmation
  // before being returned. The post is made once, with no loop around it, so the decision to buy
  // again stays with the caller.
  if (auto r = client_.post(ctx, *target, input, &reply); !r) return priceConfirmation(r.error());
  return std::move(reply.Domain);
}

Result<Domain> DomainsClient::Renew(const Context& ctx, std::string_view domain,
                                    int64_t years) const {
  // ConfirmTotal stays absent, so this form can never confirm a price. After a refusal the caller
  // repeats the purchase through RenewWithOptions with the total from the error.
  return RenewWithOptions(ctx, domain, {.Years = years});
}

Result<Domain> DomainsClient::RenewWithOptions(const Context& ctx, std::string_view domain,
                                               const RenewDomainOptions& options) const {
  auto target = domainPath(domain);
  if (!target) return target.error();
  domainReply<Domain> reply;
  // The purchase is posted once, and its failure takes the same route as in Register. Renew ends
  // up here too, so both ways of renewing report a price refusal alike.
  if (auto r = client_.post(ctx, *target + "/renew", options, &reply); !r) {
    return priceConfirmation(r.error());
  }
  return std::move(reply.Domain);
}

Result<DomainDetail> DomainsClient::Get(const Context& ctx, std::string_view domain) const {
  auto reply = Fetch<domainReply<DomainDetail>>(client_, ctx, domainPath(domain));
  if (!reply) return reply.error();
  return std::move(reply->Domain);
}

// Sends only the settings present in the input, but returns the full detail, orders included, as
// Get does.
Result<DomainDetail> DomainsClient::Update(const Context& ctx, std::string_view domain,
                                           const UpdateDomainInput& input) const {
  auto target = domainPath(domain);
  if (!target) return target.error();
  domainReply<DomainDetail> reply;
  VOSTREL_RETURN_IF_ERROR(client_.patch(ctx, *target, input, &reply));
  return std::move(reply.Domain);
}

Result<Secret> DomainsClient::AuthCode(const Context& ctx, std::string_view domain) const {
  auto target = domainPath(domain);
  if (!target) return target.error();
  auto reply = Fetch<authCodeReply>(client_, ctx, *target + "/auth-code");
  if (!reply) return reply.error();
  return std::move(reply->AuthCode);
}

// --- E-mail domains -----------------------------------------------------------------------------

EmailClient ServicesClient::Email(std::string_view service) const {
  // Passes a copy of this handle and an owned copy of the name, so the view given by the caller
  // need not outlive this call.
  return EmailClient(*this, std::string(service));
}

// Adds "/email" to the service's path, and every call of this class starts from it. An error in
// the service's path is passed on unchanged.
Result<std::string> EmailClient::basePath() const {
  auto svc = services_.servicePath(service_);
  if (!svc) return svc.error();
  return *svc + "/email";
}

Result<std::string> EmailClient::domainPath(std::string_view domain) const {
  auto base = basePath();
  if (!base) return base.error();
  // The domain is a caller's value, so it goes through BuildPath as a single segment instead of
  // being pasted in. The base is already a finished path and is only joined: ".../email" +
  // "/domains" + "/ed1".
  auto segment = BuildPath("/{}", {{"domain", domain}});
  if (!segment) return segment.error();
  return *base + "/domains" + *segment;
}

Result<std::vector<EmailDomain>> EmailClient::Domains(const Context& ctx) const {
  auto base = basePath();
  if (!base) return base.error();
  auto reply = Fetch<emailDomainsReply>(services_.client(), ctx, *base + "/domains");
  if (!reply) return reply.error();
  return std::move(reply->Domains);
}

// The name travels in the body, because the domain has no address of its own yet. VerifyDomain and
// DeleteDomain take the value that addresses an existing one, such as the id "ed1", and put it in
// the path.
Result<EmailDomain> EmailClient::AddDomain(const Context& ctx, std::string_view domain) const {
  auto base = basePath();
  if (!base) return base.error();
  addEmailDomainRequest body{.Domain = std::string(domain)};
  domainReply<EmailDomain> reply;
  VOSTREL_RETURN_IF_ERROR(services_.client().post(ctx, *base + "/domains", body, &reply));
  return std::move(reply.Domain);
}

Result<EmailDomain> EmailClient::VerifyDomain(const Context& ctx, std::string_view domain) const {
  auto target = domainPath(domain);
  if (!target) return target.error();
  domainReply<EmailDomain> reply;
  VOSTREL_RETURN_IF_ERROR(services_.client().post(ctx, *target + "/verify", nullptr, &reply));
  return std::move(reply.Domain);
}

Result<> EmailClient::DeleteDomain(const Context& ctx, std::string_view domain) const {
  auto target = domainPath(domain);
  if (!target) return target.error();
  return services_.client().delete_(ctx, *target, nullptr);
}

// Nothing selects a key: the path ends in /key/rotate directly below the service's e-mail path.
// Each call posts a new rotation, so it should not be repeated as if it were a read.
Result<EmailConfig> EmailClient::RotateKey(const Context& ctx) const {
  auto base = basePath();
  if (!base) return base.error();
  emailServiceReply reply;
  VOSTREL_RETURN_IF_ERROR(services_.client().post(ctx, *base + "/key/rotate", nullptr, &reply));
  return std::move(reply.EmailSvc);
}

}  // namespace vostrel::cloud
