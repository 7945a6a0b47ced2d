#pragma once
// A self-signed certificate, made fresh by OpenSSL, for the loopback TLS servers of tests: it is
// also the authority the client under test is told to trust.

#include <string>

namespace vostrel::testkit {

struct TestCert {
  std::string cert_pem;
  std::string key_pem;
};

// A P-256 certificate valid from an hour ago for a day, a certificate authority itself, with the
// given subject alternative names ("IP:127.0.0.1", "DNS:localhost", ...).
TestCert SelfSignedCert(const std::string& san);

}  // namespace vostrel::testkit
