#pragma once
// The local agent as the desktop sees it: the operations of its manager and the records they
// answer (State, Settings and Permission in their JSON form). A live run builds one over the
// co-worker's manager (agentmanager.h); without one the calls answer as for a build without the
// agent.

#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/secret.h"
#include "desktop/internal/webshell/dispatcher.h"

namespace vostrel::desktop {

using Json = webshell::Json;

// An operation's answer: the agent's State (given also when it fails) and its failure.
struct AgentReply {
  Json state{};
  std::optional<Error> error{};
};

// A request of the agent to use a tool, waiting for an owner's answer.
struct AgentPermission {
  std::string ID{};
  std::string ChannelID{};
  std::string Tool{};
  std::string Preview{};
  std::string Expires{};  // RFC 3339
};

class AgentManager {
 public:
  virtual ~AgentManager() = default;
  // The current State. Never fails.
  virtual Json State(const Context& ctx) = 0;
  // Whether the saved settings say enabled (not whether the agent runs).
  virtual bool Enabled() = 0;
  virtual AgentReply Setup(const Context& ctx, const Secret& credential, const std::string& folder,
                           const std::vector<std::string>& owners) = 0;
  virtual AgentReply Update(const Context& ctx, const Json& settings) = 0;
  virtual AgentReply SetEnabled(const Context& ctx, bool enabled) = 0;
  virtual AgentReply SetVoiceKey(const Context& ctx, const Secret& key) = 0;
  virtual AgentReply Remove(const Context& ctx) = 0;
  virtual AgentReply Decide(const Context& ctx, const std::string& id, bool allow) = 0;
};

}  // namespace vostrel::desktop
