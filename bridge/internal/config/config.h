#pragma once
// The co-worker's settings in the form the node takes them: the responder's settings (Respond)
// with their check, and the chat server's address with the WebSocket address derived from it.

#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/result.h"
#include "base/secret.h"

namespace vostrel::bridge::config {

// The document suite's tools: the gateway and the links of the three suite applications.
struct Suite {
  std::string GarvelURL{};
  // The audience of the gateway's token.
  std::string Audience{};
  std::string BrevinURL{};
  std::string CorlaneURL{};
  std::string DunmereURL{};

  // Suite tools are on when there is a gateway to reach them through.
  bool Enabled() const { return !GarvelURL.empty(); }
};

// Voice-call settings of the responder.
struct respondCalls {
  Secret ElevenLabsKey{};
  std::string VoiceID{};
  std::string Language{};
  std::string Model{};
  // The longest a call may last.
  Duration MaxDuration{};
};

// The responder's settings.
struct Respond {
  // The agent program that answers ("claude"); empty means no responder at all.
  std::string Agent{};
  config::Suite Suite{};
  // No value: the co-worker takes no calls.
  std::optional<respondCalls> Calls{};
  // The agent program's path (empty: the responder's default) and extra environment entries
  // ("NAME=value").
  std::string Bin{};
  std::vector<std::string> Env{};
  // The folder the agent may work in.
  std::string Dir{};
  // Who may approve the agent's tool use, and (when not empty) the only senders answered.
  std::vector<std::string> Owners{};
  std::vector<std::string> From{};
  std::string Model{};
  std::string PermissionMode{};
  std::vector<std::string> AllowedTools{};
  Duration TurnTimeout{};
  Duration IdleTimeout{};
  Duration ApprovalTimeout{};
  // Whether the agent's mail is answered, and how often the mailbox is looked at.
  bool Mail = false;
  Duration MailInterval{};
  // Whether a turn shows a progress line.
  bool Progress = false;

  bool Enabled() const { return !Agent.empty(); }

  // Checks the settings, in this order: the agent is "claude"; Dir is given, exists and is a
  // directory; the permission mode is not "bypassPermissions". Nothing is changed.
  Result<> Validate() const;
};

// Where the chat server is.
struct Config {
  // The chat server's base URL ("https://host" or "http://host:port").
  std::string ServerURL{};

  // The WebSocket endpoint: https becomes wss and http becomes ws (any other scheme is kept),
  // trailing "/" characters are dropped and "/v1/ws" is appended.
  std::string WSURL() const;
};

}  // namespace vostrel::bridge::config
