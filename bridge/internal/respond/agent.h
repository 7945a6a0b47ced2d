#pragma once
// The agent abstraction the responder and its features talk to: an Agent starts Sessions, each a
// long-lived agent conversation that answers one prompt at a time.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"

namespace vostrel::bridge::respond {

// What a session is started with.
struct Spec {
  std::string ChannelID = {};     // the conversation key; labels the session's log lines
  std::string SystemPrompt = {};  // appended to the agent's own system prompt
  std::string MCPURL = {};        // the co-worker's MCP endpoint
  std::string MCPToken = {};      // the bearer token of this session at the endpoint
  bool Approvals = false;         // tools outside the allowed list go to the owners to approve
  std::string SessionID = {};     // id for a new agent session
  std::string Resume = {};        // id of an earlier session to resume; wins over SessionID
  std::string Model = {};         // empty: the agent's default
  bool NoTools = false;           // none of the agent's built-in tools
  bool Restricted = false;        // no built-in tools, restricted mode, only our MCP tools
  std::string Dir = {};           // working folder; empty: the agent's default
};

// A turn's outcome.
struct Reply {
  std::string Text = {};                 // the agent's final text, trimmed
  bool Failed = false;                   // the agent ended the turn with an error
  std::string Detail = {};               // the result's subtype, for the log
  std::vector<std::string> Denied = {};  // tools refused during the turn

  bool operator==(const Reply&) const = default;
};

// Called with one short status text per tool the agent starts using.
using StepFunc = std::function<void(const std::string& status)>;

// One running agent conversation. Prompts run one at a time.
class Session {
 public:
  virtual ~Session() = default;
  // Ends the agent; always succeeds and may be called more than once.
  virtual void Close() = 0;
  // The agent's current session id.
  virtual std::string ID() const = 0;
  // Sends one turn and waits for its reply. on_step may be empty; it is never called after
  // Prompt has returned.
  virtual Result<Reply> Prompt(const Context& ctx, const std::string& text,
                               const StepFunc& on_step) = 0;
};

class Agent {
 public:
  virtual ~Agent() = default;
  virtual Result<std::unique_ptr<Session>> Start(const Context& ctx, const Spec& spec) = 0;
};

}  // namespace vostrel::bridge::respond
