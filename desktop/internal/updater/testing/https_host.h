#pragma once
// A fake update host: HTTPS on 127.0.0.1 with a test-time certificate, serving whatever a test
// sets per path (manifests, signatures, zips, redirects, and generated bodies of any size, sent
// as they are made). One request per connection, each on its own thread.

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "desktop/internal/updater/testing/keys.h"

namespace vostrel::updatertest {

struct HostReply {
  int status = 200;
  std::string body{};
  std::string location{};  // sent as Location when not empty
  int64_t generated = -1;  // when 0 or more: a body of this many GeneratedBytes instead
};

// The generated body's bytes from `offset`, and the SHA-256 (hex) of the first `size` of them.
std::string GeneratedBytes(int64_t offset, size_t n);
std::string GeneratedSha256(int64_t size);

class HttpsHost {
 public:
  explicit HttpsHost(const TlsFiles& tls);
  ~HttpsHost();
  HttpsHost(const HttpsHost&) = delete;
  HttpsHost& operator=(const HttpsHost&) = delete;

  void Set(const std::string& path, HostReply reply);
  void Remove(const std::string& path);
  // "https://127.0.0.1:<port><path>".
  std::string URL(const std::string& path) const;
  // Requests for the path so far, and the headers of the last one (names in lower case).
  int Hits(const std::string& path) const;
  std::map<std::string, std::string> LastHeaders(const std::string& path) const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace vostrel::updatertest
