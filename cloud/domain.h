#pragma once
// Domain names (search, price, register, renew, lock, transfer), the DNS zones the platform
// serves for a workspace with their records, and the sending domains of an e-mail service.
//
// Register, Renew and RenewWithOptions move money. The client sends each purchase once and never
// repeats it, not even after a transport failure: a refusal asking for a price confirmation comes
// back as a PriceConfirmationError carrying the total; the caller confirms it and repeats the
// purchase with that total. The transfer code is a Secret.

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
#include "cloud/email_records.h"
#include "cloud/record.h"
#include "cloud/service.h"

namespace vostrel::cloud {

// --- DNS ----------------------------------------------------------------------------------------

struct DNSZone {
  std::string Slug{};
  std::string Name{};
  std::string Status{};
  std::vector<std::string> Nameservers{};
  std::optional<TimePoint> ActivatedAt{};
  std::optional<TimePoint> LastCheckedAt{};
  TimePoint CreatedAt{};
};
const FieldList<DNSZone>& FieldsOf(const DNSZone*);

struct DNSZoneList {
  std::vector<DNSZone> Zones{};
  std::vector<std::string> Nameservers{};
};
const FieldList<DNSZoneList>& FieldsOf(const DNSZoneList*);

struct DNSRecord {
  std::string Slug{};
  std::string Name{};
  std::string Type{};
  uint32_t TTL = 0;
  std::string Value{};
  uint16_t Priority = 0;
  std::string Owner{};
  std::string ManagedBy{};
  std::string CreatedAt{};
  std::string UpdatedAt{};
};
const FieldList<DNSRecord>& FieldsOf(const DNSRecord*);

// A TTL of 0 is left out; a priority is sent whenever given, 0 included.
struct DNSRecordInput {
  std::string Name{};
  std::string Type{};
  std::string Value{};
  uint32_t TTL = 0;
  std::optional<uint16_t> Priority{};
};
const FieldList<DNSRecordInput>& FieldsOf(const DNSRecordInput*);

class DNSClient {
 public:
  DNSClient(Client client, std::string workspace)
      : client_(std::move(client)), workspace_(std::move(workspace)) {}

  Result<DNSZoneList> Zones(const Context& ctx) const;
  Result<DNSZone> CreateZone(const Context& ctx, std::string_view name) const;
  Result<DNSZone> Zone(const Context& ctx, std::string_view zone) const;
  Result<> DeleteZone(const Context& ctx, std::string_view zone) const;
  Result<DNSZone> CheckZone(const Context& ctx, std::string_view zone) const;
  Result<std::vector<DNSRecord>> Records(const Context& ctx, std::string_view zone) const;
  Result<DNSRecord> CreateRecord(const Context& ctx, std::string_view zone,
                                 const DNSRecordInput& input) const;
  Result<DNSRecord> UpdateRecord(const Context& ctx, std::string_view zone, std::string_view record,
                                 const DNSRecordInput& input) const;
  Result<> DeleteRecord(const Context& ctx, std::string_view zone, std::string_view record) const;

 private:
  Result<std::string> zonePath(std::string_view zone) const;
  Result<std::string> recordPath(std::string_view zone, std::string_view record) const;
  Client client_;
  std::string workspace_;
};

// --- Domains ------------------------------------------------------------------------------------

struct DomainContact {
  std::string FirstName{};
  std::string LastName{};
  std::string CompanyName{};
  std::string Address1{};
  std::string Address2{};
  std::string City{};
  std::string State{};
  std::string Zip{};
  std::string Country{};
  std::string Email{};
  std::string Phone{};
};
const FieldList<DomainContact>& FieldsOf(const DomainContact*);

struct Domain {
  std::string Slug{};
  std::string Name{};
  std::string Status{};
  std::optional<TimePoint> ExpiresAt{};
  bool AutoRenew = false;
  DomainContact Registrant{};
  std::string RenewalError{};
  std::optional<TimePoint> RenewalErrorAt{};
  std::string CreatedAt{};
};
const FieldList<Domain>& FieldsOf(const Domain*);

struct DomainOrder {
  std::string Slug{};
  std::string Kind{};
  int64_t Years = 0;
  int64_t Amount = 0;
  int64_t VAT = 0;
  std::string Status{};
  std::string Failure{};
  std::string CreatedAt{};
};
const FieldList<DomainOrder>& FieldsOf(const DomainOrder*);

// A Domain's keys at the top level, then the detail.
struct DomainDetail : Domain {
  bool Locked = false;
  std::vector<std::string> Nameservers{};
  std::optional<TimePoint> TransferLockedUntil{};
  std::vector<DomainOrder> Orders{};
};
const FieldList<DomainDetail>& FieldsOf(const DomainDetail*);

struct DomainQuote {
  std::string Name{};
  bool Available = false;
  std::string Reason{};
  int64_t Years = 0;
  int64_t Price = 0;
  int64_t VAT = 0;
  int64_t Total = 0;
  int64_t RenewalPrice = 0;
};
const FieldList<DomainQuote>& FieldsOf(const DomainQuote*);

struct DomainList {
  std::vector<Domain> Domains{};
  bool SalesEnabled = false;
};
const FieldList<DomainList>& FieldsOf(const DomainList*);

struct RegisterDomainInput {
  std::string Name{};
  int64_t Years = 0;                          // left out when 0
  std::optional<bool> AutoRenew{};            // sent when given
  std::optional<DomainContact> Registrant{};  // left out when absent
  std::optional<int64_t> ConfirmTotal{};      // sent whenever given, 0 included
};
const FieldList<RegisterDomainInput>& FieldsOf(const RegisterDomainInput*);

struct RenewDomainOptions {
  int64_t Years = 0;
  std::optional<int64_t> ConfirmTotal{};
};
const FieldList<RenewDomainOptions>& FieldsOf(const RenewDomainOptions*);

struct UpdateDomainInput {
  std::optional<bool> AutoRenew{};
  std::optional<bool> Locked{};
};
const FieldList<UpdateDomainInput>& FieldsOf(const UpdateDomainInput*);

class DomainsClient {
 public:
  DomainsClient(Client client, std::string workspace)
      : client_(std::move(client)), workspace_(std::move(workspace)) {}

  Result<std::vector<DomainQuote>> Search(const Context& ctx, std::string_view query) const;
  // `years` is sent only above 0.
  Result<DomainQuote> Quote(const Context& ctx, std::string_view name, int64_t years) const;
  Result<DomainList> List(const Context& ctx) const;
  // None, without error, when the platform holds no contact.
  Result<std::optional<DomainContact>> Registrant(const Context& ctx) const;
  Result<DomainContact> SetRegistrant(const Context& ctx, const DomainContact& contact) const;
  // Purchases: a price refusal is a PriceConfirmationError; nothing is repeated.
  Result<Domain> Register(const Context& ctx, const RegisterDomainInput& input) const;
  Result<Domain> Renew(const Context& ctx, std::string_view domain, int64_t years) const;
  Result<Domain> RenewWithOptions(const Context& ctx, std::string_view domain,
                                  const RenewDomainOptions& options) const;
  Result<DomainDetail> Get(const Context& ctx, std::string_view domain) const;
  Result<DomainDetail> Update(const Context& ctx, std::string_view domain,
                              const UpdateDomainInput& input) const;
  Result<Secret> AuthCode(const Context& ctx, std::string_view domain) const;

 private:
  Result<std::string> path(std::string_view rest = "") const;
  Result<std::string> domainPath(std::string_view domain) const;
  Client client_;
  std::string workspace_;
};

// --- E-mail domains -----------------------------------------------------------------------------

class EmailClient {
 public:
  EmailClient(ServicesClient services, std::string service)
      : services_(std::move(services)), service_(std::move(service)) {}

  // The service's path followed by "/email".
  Result<std::string> basePath() const;

  Result<std::vector<EmailDomain>> Domains(const Context& ctx) const;
  Result<EmailDomain> AddDomain(const Context& ctx, std::string_view domain) const;
  Result<EmailDomain> VerifyDomain(const Context& ctx, std::string_view domain) const;
  Result<> DeleteDomain(const Context& ctx, std::string_view domain) const;
  Result<EmailConfig> RotateKey(const Context& ctx) const;

 private:
  Result<std::string> domainPath(std::string_view domain) const;
  ServicesClient services_;
  std::string service_;
};

}  // namespace vostrel::cloud
