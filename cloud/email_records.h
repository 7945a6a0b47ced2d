#pragma once
// The e-mail service's settings as a service record carries them (`email_svc`).

#include <cstdint>
#include <string>
#include <vector>

#include "base/clock.h"
#include "cloud/record.h"

namespace vostrel::cloud {

// A DNS record the e-mail domain needs.
struct EmailDNSRecord {
  std::string Purpose{};
  std::string Type{};
  std::string Name{};
  std::string Value{};
};
const FieldList<EmailDNSRecord>& FieldsOf(const EmailDNSRecord*);

struct EmailDomain {
  std::string ID{};
  std::string Domain{};
  std::string Status{};
  std::optional<TimePoint> VerifiedAt{};  // optional
  std::vector<EmailDNSRecord> Records{};

  // True exactly when Status is "verified" (exact text).
  bool Verified() const;
};
const FieldList<EmailDomain>& FieldsOf(const EmailDomain*);

struct EmailConfig {
  std::string SMTPHost{};
  int64_t SMTPPort = 0;
  std::string SMTPUsername{};
  std::string APIURL{};
  std::string APIKeyPrefix{};  // only the prefix of the service's API key
  bool HasVerifiedDomain = false;
  bool Suspended = false;
  std::vector<EmailDomain> Domains{};  // optional
};
const FieldList<EmailConfig>& FieldsOf(const EmailConfig*);

}  // namespace vostrel::cloud
