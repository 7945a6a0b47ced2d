#pragma once
// The script that gives the page its native interface, before any page script runs:
//
//   window.vostrel.call(name, ...args) -> Promise  resolves with the call's JSON result, rejects
//                                                  with an Error whose message is the error text
//   window.vostrel.on(eventName, handler) -> unsubscribe function; handler(payload)
//
// In the window it talks to the script message handler kMessageHandler (the reply comes back as
// the answer envelope below) and receives events through window.__vostrelEmit(name, payload),
// which the native side evaluates. Served by the loopback bridge, it posts calls to kCallPath
// and reads events from the WebSocket at kEventsPath, with the bridge's cookie.
//
// Answer envelope (both transports): {"result": <value>} or {"error": "<sentence>"}.

#include <string>
#include <string_view>

#include "base/result.h"
#include "desktop/internal/webshell/dispatcher.h"

namespace vostrel::webshell {

inline constexpr std::string_view kMessageHandler = "vostrel";
inline constexpr std::string_view kRuntimePath = "/__vostrel/runtime.js";
inline constexpr std::string_view kCallPath = "/__vostrel/call";
inline constexpr std::string_view kEventsPath = "/__vostrel/events";

std::string_view RuntimeScript();

// A call request as the runtime sends it: {"name": "...", "args": [...]}.
struct CallRequest {
  std::string name;
  Json args;
};
// Reads a call request; ErrBadArguments when the text is not one.
Result<CallRequest> ParseCallRequest(std::string_view text);

// The answer envelope for a call's outcome.
std::string AnswerEnvelope(const Result<Json>& outcome);

// The script the window evaluates to deliver one event to the page.
std::string EventScript(const Event& event);
// The text of one event on the bridge's WebSocket: {"name": "...", "payload": ...}.
std::string EventMessage(const Event& event);

}  // namespace vostrel::webshell
