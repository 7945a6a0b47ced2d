// Device linking: the link endpoints, the new device's wait, and the binding of the attestation
// statement to a link.
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdio>

#include "base/format.h"
#include "client/chatapi/internal.h"
#include "client/crypto/attestation.h"

namespace vostrel::chatapi {

using namespace internal;  // NOLINT

namespace {

// The link secret travels in this header, not in the path or the body.
constexpr std::string_view kSecretHeader = "X-Device-Link-Secret";

// Callers build the path before anything else goes out, so a link id that BuildPath refuses causes
// no request.
Result<std::string> LinkPath(std::string_view pattern, std::string_view link_id) {
  return BuildPath(pattern, {{"link id", link_id}});
}

Headers SecretHeader(std::string_view secret) {
  return Headers{{std::string(kSecretHeader), std::string(secret)}};
}

// The material body of an offer or claim; refused material sends nothing.
Result<OrderedJson> materialBody(const DeviceMaterial& m) {
  if (m.RegistrationID == 0) return Err("chatapi: registration id required");
  if (m.AuthPubKeyPEM.empty()) return Err("chatapi: auth public key required");
  if (m.IdentityKey.empty()) return Err("chatapi: identity key required");
  // Platform, name and app version are sent as given, even when zero or empty; only the three
  // fields checked above are required.
  OrderedJson body = OrderedJson::object();
  body["registration_id"] = m.RegistrationID;
  body["platform"] = m.Platform;
  body["name"] = m.Name;
  body["app_version"] = m.AppVersion;
  body["auth_pub_key"] = m.AuthPubKeyPEM;
  body["identity_key"] = OB64(m.IdentityKey);
  return body;
}

// Reads exactly n decimal digits starting at `at`. A failure clears *ok and gives 0, but success
// never sets it, so a caller starts with true and can test once after several calls.
int Digits(std::string_view s, size_t at, size_t n, bool* ok) {
  int v = 0;
  for (size_t i = 0; i < n; ++i) {
    // Positions past the end read as 'x', so text that is too short takes the same path as a wrong
    // character.
    char c = at + i < s.size() ? s[at + i] : 'x';
    if (c < '0' || c > '9') {
      *ok = false;
      return 0;
    }
    v = v * 10 + (c - '0');
  }
  return v;
}

// Counts days from 1970-01-01, negative before it, in the Gregorian calendar. Years are taken to
// start in March, which puts the leap day last. For 2000-03-01, era is 5 and doe is 0, so the
// result is 5 * 146097 - 719468 = 11017. The date must already be valid, as nothing is checked
// here.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // January and February count towards the previous year: 2024-02-29 becomes day 365, counted from
  // 0, of the year that began in March 2023.
  y -= m <= 2;
  // Division truncates toward zero, so negative years are shifted to round down. January of year 0
  // gives y = -1, era -1 and yoe 399, which keeps yoe within 0 to 399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

}  // namespace

namespace internal {

// RFC 3339 text ("2006-01-02T15:04:05.999999999Z07:00") as a point in time; anything else gives
// the zero TimePoint, never an error. Times beyond what a TimePoint holds are clamped to its ends.
TimePoint parseLinkTime(std::string_view s) {
  bool ok = true;
  // The shortest accepted text, such as 2024-01-02T03:04:05Z, has 20 characters. The size test
  // must come first because the others index into the text.
  if (s.size() < 20 || s[4] != '-' || s[7] != '-' || s[10] != 'T' || s[13] != ':' || s[16] != ':') {
    return TimePoint{};
  }
  int year = Digits(s, 0, 4, &ok), month = Digits(s, 5, 2, &ok), day = Digits(s, 8, 2, &ok);
  int hour = Digits(s, 11, 2, &ok), minute = Digits(s, 14, 2, &ok), second = Digits(s, 17, 2, &ok);
  // Second 60 is refused, so a leap second gives the zero TimePoint. The month must be known to be
  // 1 to 12 before it indexes kDays below.
  if (!ok || month < 1 || month > 12 || day < 1 || hour > 23 || minute > 59 || second > 59) {
    return TimePoint{};
  }
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  if (day > kDays[month - 1] + (month == 2 && leap ? 1 : 0)) return TimePoint{};
  size_t i = 19;
  int64_t nanos = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    size_t start = i;
    int64_t scale = 100000000;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      // ".5" adds 5 * 100000000 ns. Digits after the ninth are read but dropped, by which time
      // scale has reached 0.
      if (i - start < 9) nanos += (s[i] - '0') * scale;
      scale /= 10;
      ++i;
    }
    if (i == start) return TimePoint{};
  }
  int64_t offset = 0;
  if (i < s.size() && s[i] == 'Z') {
    ++i;
  } else if (i + 6 == s.size() && (s[i] == '+' || s[i] == '-') && s[i + 3] == ':') {
    int oh = Digits(s, i + 1, 2, &ok), om = Digits(s, i + 4, 2, &ok);
    if (!ok || oh > 23 || om > 59) return TimePoint{};
    // Local time is ahead of UTC for a positive offset, so it is subtracted below: 12:00:00+02:00
    // gives 7200 and becomes 10:00:00 UTC.
    offset = (oh * 60 + om) * 60 * (s[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return TimePoint{};
  }
  if (i != s.size()) return TimePoint{};
  int64_t secs =
      DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 +
      hour * 3600 + minute * 60 + second - offset;
  // A TimePoint counts nanoseconds in 64 bits (years 1677 to 2262); RFC 3339 reaches years 0000
  // to 9999. Times outside that range are held at its ends: an expiry past 2262 is the latest
  // representable time, never an overflow.
  int64_t total = 0;
  // The fraction counts forward even before 1970: 1969-12-31T23:59:59.5Z has secs -1 and nanos
  // 500000000, giving a total of -500000000.
  if (__builtin_mul_overflow(secs, int64_t{1'000'000'000}, &total) ||
      __builtin_add_overflow(total, nanos, &total)) {
    return secs > 0 ? TimePoint::max() : TimePoint::min();
  }
  return TimePoint(Duration(total));
}

// The DER of the first PEM block in `pem` (its type is not compared), which must be a public key.
Result<Bytes> decodeAuthPubKeyPEM(std::string_view pem) {
  // The BIO reads straight from pem's memory without copying it, so pem must stay valid until
  // BIO_free.
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (!bio) return Err("chatapi: auth public key is not PEM");
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  int ok = PEM_read_bio(bio, &name, &header, &data, &len);
  BIO_free(bio);
  // PEM_read_bio allocates the name and header too. They are not needed, and both are still null
  // after a failure, so one release here serves both outcomes.
  OPENSSL_free(name);
  OPENSSL_free(header);
  if (ok != 1) {
    OPENSSL_free(data);
    return Err("chatapi: auth public key is not PEM");
  }
  Bytes der(data, data + len);
  OPENSSL_free(data);
  const unsigned char* p = der.data();
  EVP_PKEY* key = d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size()));
  // The key is parsed only as a check, and bytes left over after it count as failure. What is
  // returned is the DER from the PEM block, not a new encoding.
  bool whole = key && p == der.data() + der.size();
  EVP_PKEY_free(key);
  if (!whole) {
    return Wrap(Err("not a PKIX public key"), "chatapi: auth public key: %w");
  }
  return der;
}

}  // namespace internal

// Builds the statement from the user id and the material in the link state. A null state and every
// status other than kLinkClaimed give the same error.
Result<Bytes> AttestationFor(std::string_view user_id, const LinkState* state) {
  if (!state || state->Status != kLinkClaimed) {
    return Err("chatapi: nothing has claimed this link yet");
  }
  // The statement takes the key as DER, so line breaks or text around the PEM block do not change
  // it.
  auto der = decodeAuthPubKeyPEM(state->DeviceMaterial.AuthPubKeyPEM);
  if (!der) return der.error();
  return crypto::DeviceAttestation(user_id, state->DeviceMaterial.RegistrationID,
                                   state->DeviceMaterial.IdentityKey, *der);
}

// Recomputes the fingerprint from the material and compares it with the one the server sent. The
// comparison is of exact text, so a difference in letter case is a mismatch.
Result<> VerifyLinkFingerprint(std::string_view user_id, const LinkState* state) {
  auto statement = AttestationFor(user_id, state);
  if (!statement) return statement.error();
  std::string computed = crypto::AttestationFingerprint(*statement);
  // AttestationFor has already refused a null state, so state can be dereferenced from here on.
  if (computed != state->Fingerprint) {
    return Err(Sprintf("chatapi: link fingerprint mismatch: server says %s, material hashes to %s",
                       state->Fingerprint, computed));
  }
  return Ok();
}

// The common request behind opening and offering a link; a null body means none is sent. An
// expires_at that cannot be read leaves the zero TimePoint in ExpiresAt and does not fail the
// call.
Result<DeviceLink> Client::openLink(const Context& ctx, std::string_view path,
                                    const OrderedJson* body) const {
  return Fetch(*this, ctx, "POST", path, body, [](json::Reader& r) {
    DeviceLink l;
    l.LinkID = r.String("link_id");
    l.Secret = r.String("secret");
    l.ExpiresAt = parseLinkTime(r.String("expires_at"));
    l.URI = r.String("uri");
    return l;
  });
}

Result<DeviceLink> Client::OpenDeviceLink(const Context& ctx) const {
  return openLink(ctx, "/v1/device-links", nullptr);
}

// Unlike OpenDeviceLink, this sends the device's material along with the request that opens the
// link.
Result<DeviceLink> Client::OfferDeviceLink(const Context& ctx,
                                           const DeviceMaterial& material) const {
  auto body = materialBody(material);
  if (!body) return body.error();
  return openLink(ctx, "/v1/device-links/offer", &*body);
}

Result<> Client::ClaimDeviceLink(const Context& ctx, std::string_view link_id,
                                 std::string_view secret, const DeviceMaterial& material) const {
  auto path = LinkPath("/v1/device-links/{}/claim", link_id);
  if (!path) return path.error();
  auto body = materialBody(material);
  if (!body) return body.error();
  Headers headers = SecretHeader(secret);
  // The null stands for the answer, which is not wanted here: the caller learns only whether the
  // claim succeeded.
  return doWithHeaders(ctx, "POST", *path, &*body, nullptr, &headers);
}

Result<LinkState> Client::GetDeviceLink(const Context& ctx, std::string_view link_id,
                                        std::string_view secret) const {
  auto path = LinkPath("/v1/device-links/{}", link_id);
  if (!path) return path.error();
  Headers headers = SecretHeader(secret);
  Json answer;
  VOSTREL_RETURN_IF_ERROR(doWithHeaders(ctx, "GET", *path, nullptr, &answer, &headers));
  // The callback can only return a LinkState, so the base64 text is carried out of it and decoded
  // afterwards, where a bad key can be reported as an error of its own.
  std::string identity_text;
  auto state = ReadAnswer(answer, "GET", *path, [&](json::Reader& r) {
    LinkState s;
    s.LinkID = r.String("link_id");
    s.Status = r.Int16("status");
    s.DeviceMaterial.RegistrationID = r.Uint32("registration_id");
    s.DeviceMaterial.Platform = r.Int16("platform");
    s.DeviceMaterial.Name = r.String("name");
    s.DeviceMaterial.AppVersion = r.String("app_version");
    s.DeviceMaterial.AuthPubKeyPEM = r.String("auth_pub_key");
    identity_text = r.String("identity_key");
    s.Fingerprint = r.String("fingerprint");
    s.ExpiresAt = parseLinkTime(r.String("expires_at"));
    return s;
  });
  if (!state) return state.error();
  auto identity = Base64Decode(identity_text);
  if (!identity) return Wrap(identity.error(), "chatapi: link identity key: %w");
  state->DeviceMaterial.IdentityKey = std::move(*identity);
  return state;
}

Result<uint32_t> Client::ApproveDeviceLink(const Context& ctx, std::string_view link_id,
                                           std::string_view secret, const LinkState& state,
                                           std::span<const uint8_t> signature,
                                           std::string_view device_name) const {
  // Only emptiness is checked; the signature is not verified against the statement here.
  if (signature.empty()) return Err("chatapi: an approval needs a signature");
  auto path = LinkPath("/v1/device-links/{}/approve", link_id);
  if (!path) return path.error();
  OrderedJson body = OrderedJson::object();
  // Sent as it stands in state, without being recomputed. A caller that wants it checked against
  // the material runs VerifyLinkFingerprint first.
  body["fingerprint"] = state.Fingerprint;
  body["device_signature"] = OB64(signature);
  // With an empty device_name the field is left out altogether, not sent as an empty string.
  if (!device_name.empty()) body["name"] = std::string(device_name);
  Headers headers = SecretHeader(secret);
  Json answer;
  VOSTREL_RETURN_IF_ERROR(doWithHeaders(ctx, "POST", *path, &body, &answer, &headers));
  return ReadAnswer(answer, "POST", *path, [](json::Reader& r) { return r.Uint32("device_id"); });
}

Result<> Client::RejectDeviceLink(const Context& ctx, std::string_view link_id,
                                  std::string_view secret) const {
  auto path = LinkPath("/v1/device-links/{}/reject", link_id);
  if (!path) return path.error();
  Headers headers = SecretHeader(secret);
  return doWithHeaders(ctx, "POST", *path, nullptr, nullptr, &headers);
}

Result<LinkStatus> Client::DeviceLinkStatus(const Context& ctx, std::string_view link_id,
                                            std::string_view secret) const {
  auto path = LinkPath("/v1/device-links/{}/status", link_id);
  if (!path) return path.error();
  Headers headers = SecretHeader(secret);
  Json answer;
  VOSTREL_RETURN_IF_ERROR(doWithHeaders(ctx, "GET", *path, nullptr, &answer, &headers));
  // Carried out of the callback and decoded below, as GetDeviceLink does with the identity key.
  std::string signature_text;
  auto status = ReadAnswer(answer, "GET", *path, [&](json::Reader& r) {
    LinkStatus s;
    s.Status = r.Int16("status");
    s.UserID = r.String("user_id");
    s.DeviceID = r.Uint32("device_id");
    s.ApproverDeviceID = r.Uint32("approver_device_id");
    signature_text = r.String("device_signature");
    s.ExpiresAt = parseLinkTime(r.String("expires_at"));
    return s;
  });
  if (!status) return status.error();
  auto signature = Base64Decode(signature_text);
  if (!signature) return Wrap(signature.error(), "chatapi: link signature: %w");
  status->DeviceSignature = std::move(*signature);
  return status;
}

// Polls at once, then on a fixed schedule, until the link is approved or refused or a call fails.
// It sets no limit on the number of polls.
Result<LinkStatus> Client::WaitForLink(const Context& ctx, std::string_view link_id,
                                       std::string_view secret, Duration interval) const {
  // A zero or negative interval would keep the catch-up loop below from ever moving next_tick past
  // now.
  if (interval <= Duration::zero()) interval = std::chrono::seconds(1);
  Clock& clock = ctx.clock();
  TimePoint next_tick = clock.Now() + interval;
  while (true) {
    auto status = DeviceLinkStatus(ctx, link_id, secret);
    if (!status) {
      const Error* refused = As<Error>(status.error());
      // Status 410 is reported like a refused link. Other errors end the wait at once; a failed
      // poll is not retried.
      if (refused && refused->Status == 410) return ErrLinkNotApproved;
      return status.error();
    }
    if (status->Status == kLinkApproved) return status;
    // Any status besides these two means the link is still undecided, and polling goes on.
    if (status->Status == kLinkRefused) return ErrLinkNotApproved;
    TimePoint now = clock.Now();
    if (now >= next_tick) {
      // A tick came during the poll: poll again at once; later ticks keep their schedule.
      while (next_tick <= now) next_tick += interval;
      continue;
    }
    // Sleeps only for what is left of the interval: after a poll of 0.3 s with a 1 s interval that
    // is 0.7 s. An error from SleepFor ends the wait.
    VOSTREL_RETURN_IF_ERROR(SleepFor(ctx, next_tick - now));
    next_tick += interval;
  }
}

}  // namespace vostrel::chatapi
