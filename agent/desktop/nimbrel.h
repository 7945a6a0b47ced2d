#pragma once
// The Nimbrel cloud machine: on the user's own cloud account (NewNimbrel) or managed by Zav's
// agent API, which answers the platform's paths for the agent's own computer (NewManaged).
//
// The credential goes only over https or to a loopback host (ErrInsecureURL); error texts never
// carry it or a URL's query.

#include <memory>
#include <string>
#include <string_view>
#include <tuple>

#include "agent/desktop/computer.h"
#include "base/secret.h"
#include "cloud/client.h"
#include "cloud/computer.h"
#include "cloud/service.h"

namespace vostrel::agent::desktop {

inline const Error ErrInsecureURL = Error::Sentinel(
    "desktop: refusing to send the credential over plain http to a host that is not loopback");

struct NimbrelOptions {
  std::string BaseURL{};  // empty: the platform's public endpoint
  std::string Token{};
  std::string Workspace{};
  std::string Project{};
  std::string Env{};
  std::string Service{};
  std::string UserAgent{};  // empty: "vostrel-agent"
};

class Nimbrel : public Machine, public Power, public viewers {
 public:
  vostrel::Result<cloud::CommandResult> Bash(const Context& ctx, std::string_view command,
                                             Duration timeout) override;
  vostrel::Result<> Click(const Context& ctx, int64_t x, int64_t y,
                          const cloud::MouseButton& button) override;
  vostrel::Result<cloud::DisplaySize> Display(const Context& ctx) override;
  vostrel::Result<> DoubleClick(const Context& ctx, int64_t x, int64_t y) override;
  vostrel::Result<> Drag(const Context& ctx, int64_t start_x, int64_t start_y, int64_t end_x,
                         int64_t end_y) override;
  vostrel::Result<> Key(const Context& ctx, std::string_view key) override;
  vostrel::Result<> MouseMove(const Context& ctx, int64_t x, int64_t y) override;
  vostrel::Result<Bytes> Screenshot(const Context& ctx) override;
  vostrel::Result<> Scroll(const Context& ctx, int64_t x, int64_t y,
                           const cloud::ScrollDirection& direction, int64_t amount) override;
  vostrel::Result<> Type(const Context& ctx, std::string_view text) override;

  vostrel::Result<> Start(const Context& ctx) override;
  vostrel::Result<> Stop(const Context& ctx) override;

  vostrel::Result<desktop::Viewer> ViewerToken(const Context& ctx, bool control) override;

  // The API base without a trailing "/", and the service's path with each id escaped as the
  // cloud client escapes it (empty when an id cannot be a path segment).
  const std::string& baseURL() const { return baseURL_; }
  const std::string& svcPath() const { return svcPath_; }
  const std::string& userAgent() const { return userAgent_; }

 private:
  friend std::shared_ptr<Nimbrel> NewNimbrel(NimbrelOptions options);
  Nimbrel(cloud::ServicesClient services, std::string service);

  cloud::ComputerClient computer_;
  cloud::ServicesClient services_;
  std::string service_;
  std::string baseURL_;
  Secret token_;
  std::string svcPath_;
  std::optional<Error> svcPathErr_;
  std::string userAgent_;
};

std::shared_ptr<Nimbrel> NewNimbrel(NimbrelOptions options);
std::shared_ptr<Nimbrel> NewManaged(std::string_view base_url, std::string_view credential,
                                    std::string_view user_agent);

struct Availability {
  bool available = false;
  std::string reason{};
};
// Whether Zav's agent API offers this co-worker a managed computer.
vostrel::Result<Availability> CheckManaged(const Context& ctx, std::string_view base_url,
                                           std::string_view credential);

}  // namespace vostrel::agent::desktop
