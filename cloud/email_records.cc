/*
 * Ties each key of an e-mail service's settings to the struct member that holds it, one table per
 * record type. The records nest: a config holds domains, and a domain holds its DNS records. The
 * unnamed pointer parameter only picks the overload; each table is a function-local static, built
 * on the first call and then returned by reference.
 */
#include "cloud/email_records.h"

namespace vostrel::cloud {

const FieldList<EmailDNSRecord>& FieldsOf(const EmailDNSRecord*) {
  static const FieldList<EmailDNSRecord> f{
      Req("purpose", &EmailDNSRecord::Purpose),
      Req("type", &EmailDNSRecord::Type),
      Req("name", &EmailDNSRecord::Name),
      Req("value", &EmailDNSRecord::Value),
  };
  return f;
}

// A domain with no verification time may leave `verified_at` out; the member is a std::optional,
// so that case stays distinct from a default TimePoint.
const FieldList<EmailDomain>& FieldsOf(const EmailDomain*) {
  static const FieldList<EmailDomain> f{
      Req("id", &EmailDomain::ID),           Req("domain", &EmailDomain::Domain),
      Req("status", &EmailDomain::Status),   Opt("verified_at", &EmailDomain::VerifiedAt),
      Req("records", &EmailDomain::Records),
  };
  return f;
}

const FieldList<EmailConfig>& FieldsOf(const EmailConfig*) {
  static const FieldList<EmailConfig> f{
      Req("smtp_host", &EmailConfig::SMTPHost),
      Req("smtp_port", &EmailConfig::SMTPPort),
      Req("smtp_username", &EmailConfig::SMTPUsername),
      Req("api_url", &EmailConfig::APIURL),
      Req("api_key_prefix", &EmailConfig::APIKeyPrefix),
      Req("has_verified_domain", &EmailConfig::HasVerifiedDomain),
      Req("suspended", &EmailConfig::Suspended),
      Opt("domains", &EmailConfig::Domains),
  };
  return f;
}

}  // namespace vostrel::cloud
