#pragma once
// Brings one local co-worker up and down: checks its settings, opens or registers its own chat
// device, listens on a loopback port for the agents' MCP endpoint, builds the suite connector,
// the optional computer and the mailbox client, lets the node wire the hub, the messaging engine
// and the responder, and runs it in the background until Close.
//
// The credential and the store passphrase are kept as Secret values: no log line, error text or
// printed setting shows them. The credential is sent only over https (or plain http to a
// loopback host, for local tests).

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/result.h"
#include "base/secret.h"
#include "base/sync.h"
#include "bridge/coworker/secrets.h"

namespace vostrel::httpserver {
class Server;
}  // namespace vostrel::httpserver
namespace vostrel::agent::desktop {
class Computer;
}  // namespace vostrel::agent::desktop
namespace vostrel::bridge::device {
class Device;
}  // namespace vostrel::bridge::device
namespace vostrel::bridge::node {
class Node;
}  // namespace vostrel::bridge::node

namespace vostrel::bridge::coworker {

// The document suite: the gateway and the three suite applications' links. An empty GarvelURL
// means no suite tools.
struct Suite {
  std::string GarvelURL{};
  std::string BrevinURL{};
  std::string CorlaneURL{};
  std::string DunmereURL{};
};

// Voice calls; without an ElevenLabsKey there are no call settings at all.
struct Calls {
  Secret ElevenLabsKey{};
  std::string VoiceID{};
  std::string Language{};
  std::string Model{};  // empty: "haiku"
};

// The agent's computer.
struct Computer {
  // The maker's server manages the computer; the Nimbrel fields and IdleStop are then ignored.
  bool Managed = false;
  // Where an own computer lives on the Nimbrel cloud platform, and the platform's API token and
  // base URL (empty: the cloud client's default).
  std::string Workspace{};
  std::string Project{};
  std::string Env{};
  std::string Service{};
  Secret Token{};
  std::string APIURL{};
  // The longest computer task (0: the responder's default for an own computer, 40 minutes for a
  // managed one), the most actions in a task, and the model of computer tasks.
  Duration Timeout{};
  int MaxSteps = 0;
  std::string Model{};
  // Idle time after which an own computer is stopped: 0 means 30 minutes, negative never.
  Duration IdleStop{};
};

// The responder's settings.
struct Respond {
  std::string Bin{};               // the Claude Code program; empty: the responder's default
  std::vector<std::string> Env{};  // extra environment entries, "NAME=value"
  std::string Dir{};               // the folder the agent may work in; required
  std::vector<std::string> Owners{};
  std::vector<std::string> From{};
  std::string Model{};
  std::string PermissionMode{};  // "bypassPermissions" is refused
  std::vector<std::string> AllowedTools{};
  // Zero or negative take the defaults: 10 minutes, 30 minutes, 10 minutes.
  Duration TurnTimeout{};
  Duration IdleTimeout{};
  Duration ApprovalTimeout{};
  bool IgnoreMail = false;    // true turns mail answering off
  bool HideProgress = false;  // true turns progress lines off
  coworker::Suite Suite{};
  std::optional<coworker::Calls> Calls{};
  std::optional<coworker::Computer> Computer{};
};

// A permission request as the desktop sees it.
struct Permission {
  std::string ID{};
  std::string ChannelID{};
  std::string Tool{};
  std::string Preview{};  // the input, cut short
  std::string Input{};    // the whole input, as JSON text
  TimePoint Expires{};
};

// One co-worker to start.
struct Config {
  std::string ServerURL{};    // the chat server; "http://" or "https://"; trailing "/" dropped
  std::string IdentityURL{};  // the maker's agent API; https (or http to a loopback host)
  std::string Audience{};     // of the identity token that registers a device; empty: "vostrel"
  Secret Credential{};        // issued in the admin console; required
  std::string StorePath{};    // the co-worker's database file; required
  Secret Passphrase{};        // the database's passphrase; required
  std::string DeviceName{};   // the name a new device is registered under
  coworker::Respond Respond{};
  // Receives each permission request of the responder; must not block.
  std::function<void(const Permission&)> OnPermission{};
  // Told, with its id, when a request leaves by any path (decided, expired, withdrawn, shut
  // down), so the desktop drops it; must not block.
  std::function<void(const std::string& id)> OnPermissionDone{};
  std::optional<log::Logger> Log{};  // none: everything is discarded
  // The computer's timers and the waits of Close run on it (null: the real clock).
  vostrel::Clock* Clock = nullptr;
};

// How a running co-worker is doing.
struct Status {
  std::string Email{};
  std::string UserID{};
  bool Connected = false;        // the messaging connection is up
  std::optional<Error> Err{};    // what ended the run
  bool Computer = false;         // a computer was set up
  std::string ComputerReason{};  // why there is none, when known
};

inline const Error ErrCredentialRefused =
    Error::Sentinel("coworker: Zav refused the credential — issue a new one in the admin console");

// Checks the settings in a fixed order and returns the first failure; nothing is touched.
Result<> Validate(const Config& config);

// One running co-worker, from a successful Start until Close. Every method may be called from
// any thread.
class Runner {
 public:
  // Closes the co-worker when Close has not.
  ~Runner();
  Runner(const Runner&) = delete;
  Runner& operator=(const Runner&) = delete;

  coworker::Status Status() const;
  // The co-worker's display name in the directory, or its e-mail when it has none.
  std::string Name(const Context& ctx) const;
  // Set when the run has ended (by Close or by a failure, which Status().Err then holds).
  const Event& Done() const { return done_; }
  // Answers a pending approval; false when none with that id was pending.
  bool Decide(const std::string& id, bool allow);
  // Ends the run, closes the responder, the endpoint, the computer (waiting at most 30 s) and
  // the device, whose error is the result. Later calls do nothing and return no error.
  Result<> Close();

  // The endpoint's address ("127.0.0.1:" and the port), for tests.
  const std::string& addr() const { return addr_; }

  struct state;

 private:
  friend Result<std::unique_ptr<Runner>> Start(const Context& ctx, const Config& config);
  Runner() = default;
  void run(const Context& ctx);

  std::unique_ptr<device::Device> dev_;
  std::unique_ptr<node::Node> node_;
  std::unique_ptr<httpserver::Server> srv_;
  std::shared_ptr<agent::desktop::Computer> desk_;
  std::string deskReason_;
  std::string dir_;
  std::string addr_;
  log::Logger log_;
  vostrel::Clock* clock_ = nullptr;
  CancelFunc cancel_;
  Event done_;
  // The connection and the run's error, shared with the engine's state callback.
  std::shared_ptr<state> state_;
  std::once_flag closeOnce_;
  std::thread runner_;  // the run; joined by Close
};

// Brings the co-worker up. The context bounds only the device's opening or registration and the
// managed-computer check; the co-worker keeps running after it ends. On failure nothing is left
// running and the store is closed. A refused credential is ErrCredentialRefused.
Result<std::unique_ptr<Runner>> Start(const Context& ctx, const Config& config);

// Whether this build can join calls.
bool CallsAvailable();

}  // namespace vostrel::bridge::coworker
