#pragma once
// TEMPORARY stand-in (replaced by the runner's own header at merge).
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/result.h"
#include "base/secret.h"
#include "base/sync.h"
#include "bridge/coworker/secrets.h"

namespace vostrel::bridge::coworker {
struct Suite {
  std::string GarvelURL{}, BrevinURL{}, CorlaneURL{}, DunmereURL{};
};
struct Calls {
  Secret ElevenLabsKey{};
  std::string VoiceID{}, Language{}, Model{};
};
struct Computer {
  bool Managed = false;
};
struct Respond {
  std::string Bin{};
  std::vector<std::string> Env{};
  std::string Dir{};
  std::vector<std::string> Owners{}, From{};
  std::string Model{}, PermissionMode{};
  std::vector<std::string> AllowedTools{};
  Duration TurnTimeout{}, IdleTimeout{}, ApprovalTimeout{};
  bool IgnoreMail = false, HideProgress = false;
  coworker::Suite Suite{};
  std::optional<coworker::Calls> Calls{};
  std::optional<coworker::Computer> Computer{};
};
struct Permission {
  std::string ID{}, ChannelID{}, Tool{}, Preview{}, Input{};
  TimePoint Expires{};
};
struct Config {
  std::string ServerURL{}, IdentityURL{}, Audience{};
  Secret Credential{};
  std::string StorePath{};
  Secret Passphrase{};
  std::string DeviceName{};
  coworker::Respond Respond{};
  std::function<void(const Permission&)> OnPermission{};
  std::function<void(const std::string&)> OnPermissionDone{};
  std::optional<log::Logger> Log{};
};
struct Status {
  std::string Email{}, UserID{};
  bool Connected = false;
  std::optional<Error> Err{};
  bool Computer = false;
  std::string ComputerReason{};
};
inline const Error ErrCredentialRefused =
    Error::Sentinel("coworker: Zav refused the credential — issue a new one in the admin console");
inline bool CallsAvailable() { return false; }
class Runner {
 public:
  virtual ~Runner() = default;
  virtual Result<> Close() = 0;
  virtual bool Decide(const std::string& id, bool allow) = 0;
  virtual const Event& Done() = 0;
  virtual std::string Name(const Context& ctx) = 0;
  virtual coworker::Status Status() = 0;
};
inline Result<std::unique_ptr<Runner>> Start(const Context&, Config) {
  return Error("coworker: not built");
}
}  // namespace vostrel::bridge::coworker
