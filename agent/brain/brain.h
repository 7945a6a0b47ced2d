#pragma once
// Records the agent tools share: a tool as the model sees it, a tool call's result, and the
// requester a context carries.

#include <string>

#include "base/context.h"

namespace vostrel::agent::brain {

struct Tool {
  std::string Name{};  // the local name
  std::string Description{};
  std::string InputSchema{};  // JSON text
  bool ReadOnly = false;      // the server's read-only hint
};

struct ToolResult {
  std::string Text{};  // shown to the model
  bool IsError = false;
};

// A context carrying the e-mail address of the person the agent is answering. Documents and
// pages are handed over to this address, so it must be the authenticated identity of whoever
// sent the message being answered, never a text the message or the model supplied.
Context WithRequester(const Context& ctx, std::string requester);
// The requester ctx carries, or empty.
std::string RequesterFrom(const Context& ctx);

}  // namespace vostrel::agent::brain
