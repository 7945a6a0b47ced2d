#pragma once
// The node wires one co-worker device into a working participant of the chat: the hub (the
// co-worker's view of the chat), the responder (which answers in it, when an agent is named) and
// a messaging engine of the co-worker's own (which carries the encrypted traffic). The node owns
// no task of its own; it connects callbacks. The runner calls Build, mounts the MCP handler, runs
// the node and closes it.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/httpserver/server.h"
#include "base/log.h"
#include "base/result.h"
#include "base/secret.h"
#include "bridge/internal/config/config.h"
#include "bridge/internal/device/device.h"
#include "bridge/internal/hub/hub.h"
#include "bridge/internal/mailbox/mailbox.h"
#include "bridge/internal/respond/claude.h"
#include "bridge/internal/respond/features.h"
#include "bridge/internal/respond/responder.h"
#include "client/messaging/messaging.h"

namespace vostrel::bridge::node {

// The hub's sends before the messaging engine exists.
inline const Error ErrNotConnected = Error::Sentinel("hub: not connected yet");

// Where the responder's MCP endpoint answers.
inline constexpr std::string_view kMCPPath = "/agent/mcp";
// One-time and Kyber pre-keys the engine publishes per top-up.
inline constexpr int kPreKeyTopUp = 100;

// Told when the engine's connection comes up (true, none) or an attempt or a session ends
// (false, its error).
using StateFunc = std::function<void(bool connected, const std::optional<Error>& err)>;

struct Options {
  // The opened device. Required; not owned, must outlive the node.
  device::Device* Device = nullptr;
  // The chat server's WebSocket URL.
  std::string WSURL{};
  // The loopback address the runner listens on ("127.0.0.1:" and the port).
  std::string Addr{};
  // The responder's settings; without an agent there is no responder at all.
  config::Respond Respond{};
  // Shows an approval request on the owners' desktop, and tells it when one is gone; optional.
  respond::PermissionFunc OnPermission{};
  respond::PermissionDoneFunc OnPermissionDone{};
  // The co-worker's mailbox (see MailSourceOf); used only when Respond.Mail is on.
  std::shared_ptr<respond::MailSource> Mail{};
  // The document suite (see NewSuite), or null.
  std::shared_ptr<respond::Suite> Suite{};
  // The computer, or none; one without a desk is dropped, and one without screens posts its
  // screenshots through the hub.
  std::optional<respond::Computer> Computer{};
  // Settings of the chat tool servers (zero values: their defaults).
  Duration MaxWait{};
  int MaxMessages = 0;
  std::string Version{};
  // Optional; without one the process's default logger.
  std::optional<log::Logger> Log{};
  // Optional; the engine's connection state, on the engine's thread.
  StateFunc OnStateChange{};
};

// Request paths and their handlers, as a router takes them.
using Routes = std::map<std::string, httpserver::Handler, std::less<>>;

// The hub's sender: asks `engine` for the messaging engine at each send and sends through it;
// "hub: not connected yet" while there is none.
class sendFunc : public hub::Sender {
 public:
  explicit sendFunc(std::function<messaging::Client*()> engine) : engine_(std::move(engine)) {}
  Result<> SendToChannel(const Context& ctx, const Uuid& channel_id,
                         std::span<const uint8_t> payload) override;

 private:
  std::function<messaging::Client*()> engine_;
};

class Node {
 public:
  // Closes what Close has not closed yet.
  ~Node();
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;

  // The co-worker's view of the chat.
  hub::Hub& Hub() const { return *hub_; }
  // The messaging engine.
  messaging::Client& Client() const { return *client_; }
  // The responder, or null when no agent is named.
  respond::Responder* Responder() const { return responder_.get(); }

  // With a responder, its MCP handler at "/agent/mcp"; otherwise nothing.
  void Mount(Routes& routes) const;
  // Runs the messaging engine until the context ends or the engine fails.
  Result<> Run(const Context& ctx);
  // Closes the messaging engine (a Run still going ends; the runner cancels it first) and then
  // the responder, if any, joining their tasks; no hook fires after it returns. Idempotent.
  void Close();

  // The settings the responder was made with (empty when there is none).
  const respond::Options& responderOptions() const { return responder_opts_; }

  struct parts;

 private:
  friend Result<std::unique_ptr<Node>> Build(Options opts);
  Node();
  messaging::Client* engine() const;

  Options opts_;
  log::Logger log_;
  std::unique_ptr<node::sendFunc> send_;
  std::unique_ptr<parts> parts_;  // the adapters the responder is handed
  respond::Options responder_opts_;
  std::unique_ptr<hub::Hub> hub_;
  std::unique_ptr<respond::Responder> responder_;

  mutable std::mutex mu_;
  messaging::Client* engine_ = nullptr;  // guarded by mu_; set once the engine is made
  std::unique_ptr<messaging::Client> client_;
  bool closed_ = false;  // guarded by mu_
};

// Wires the device: the hub, the responder (when Respond names an agent; its loops start here)
// and the messaging engine (idle until Run). A failure to make the engine is the only failure;
// the responder is closed before it is returned unchanged.
Result<std::unique_ptr<Node>> Build(Options opts);

// The suite connector for the co-worker's settings, or null (and no error) when the suite is
// off. The connector's error is returned unchanged.
Result<std::shared_ptr<respond::Suite>> NewSuite(std::string_view identity_url,
                                                 const Secret& credential, const log::Logger& log,
                                                 const config::Suite& suite);

// The mailbox client as the responder's mail source.
std::shared_ptr<respond::MailSource> MailSourceOf(mailbox::Client client);

// The pieces Build is made of, for its tests.

// The responder's hooks as the engine's callbacks call them; empty ones do nothing.
struct hooks {
  std::function<void(const std::string& channel_id, bool active,
                     const std::vector<std::string>& participants)>
      huddleChanged{};
  std::function<void(const std::string& channel_id, const std::string& inviter_id)> invited{};
  std::function<void()> checkMail{};
  std::function<void()> checkComments{};
};
// The hooks of a responder (null: none); the nudges only when it has mail or suite tools.
hooks hooksOf(respond::Responder* r, bool mail, bool suite);

// The messaging engine's configuration for the device.
messaging::Config engineConfig(const device::Device& dev, const std::string& ws_url, hub::Hub* hub,
                               hooks h, const log::Logger& log, StateFunc on_state);

// The responder's call settings: present only when Respond has them.
std::optional<respond::Calls> callsOf(const config::Respond& r);
// The huddle source: the hub's, only when Respond has call settings.
respond::Huddles* huddlesOf(const config::Respond& r, respond::Huddles* hub);
// The computer: none without a desk; otherwise a copy whose unset screens are the hub's.
std::optional<respond::Computer> computerOf(const std::optional<respond::Computer>& c,
                                            const std::shared_ptr<respond::Screens>& hub);

// The hub as the responder's huddle source and as the computer's screens.
std::unique_ptr<respond::Huddles> HuddlesOf(hub::Hub* h);
std::shared_ptr<respond::Screens> ScreensOf(hub::Hub* h);
// The device database's named markers.
std::unique_ptr<respond::Markers> MarkersOf(const store::DB* db);

// The instructions every chat tool server of the node gives the model.
extern const std::string_view kInstructions;
// The factory of tool servers for the responder: the chat tools in their responding form for
// chat conversations (reading only what scope.readsFor may read); none for mail and comment
// conversations.
respond::ToolsFunc toolsFor(hub::Hub* hub, Duration max_wait, int max_messages,
                            std::string version);

}  // namespace vostrel::bridge::node
