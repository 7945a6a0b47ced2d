#pragma once
// The client of one remote MCP tool server: lists its tools once (through an allowlist and the
// server's read-only hints, with a fixed prefix taken off the remote names), calls them on
// behalf of a requester and turns each answer into plain text for the model. A Policy may admit
// tools, change a call's arguments, make follow-up calls of its own and add lines to a result.

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/brain/brain.h"
#include "base/context.h"
#include "base/json.h"
#include "base/log.h"
#include "base/result.h"

namespace vostrel::mcp {
class Client;
}

namespace vostrel::agent::toolbox {

using brain::Tool;
using brain::ToolResult;

class TokenSource {
 public:
  virtual ~TokenSource() = default;
  virtual void Forget() = 0;
  virtual Result<std::string> Token(const Context& ctx) = 0;
};

// A TokenSource over any object with Token(ctx) and Forget(), such as garvel::Session, which
// must outlive it.
template <typename T>
class TokensOf : public TokenSource {
 public:
  explicit TokensOf(T& source) : source_(source) {}
  void Forget() override { source_.Forget(); }
  Result<std::string> Token(const Context& ctx) override { return source_.Token(ctx); }

 private:
  T& source_;
};

class Caller {
 public:
  virtual ~Caller() = default;
  virtual ToolResult Call(const Context& ctx, std::string_view tool, std::string_view args) = 0;
};

class Policy {
 public:
  virtual ~Policy() = default;
  // After every call the server answered, before Decorate; may call through caller.
  virtual void AfterCall(const Context& ctx, Caller& caller, std::string_view tool,
                         const ToolResult& result) = 0;
  // Local names admitted; empty: only read-only tools.
  virtual std::vector<std::string> Allowed() const = 0;
  // The arguments to send (args may be null: none), and a reason when they were changed.
  virtual std::pair<json::Json, std::string> BeforeCall(std::string_view tool,
                                                        const json::Json& args) = 0;
  virtual ToolResult Decorate(std::string_view tool, const ToolResult& result) = 0;
  // Names only the harness calls: callable under WithHarnessCall, never by the model, and
  // never listed.
  virtual std::vector<std::string> HarnessOnly() const = 0;
};

// Marks a context as the harness's own call (a policy's follow-up, the comment loop): only
// under it are HarnessOnly names callable. The mark keeps the ids that ctx's mark carries and
// adds looked_up: the documents this chain of calls has already asked the server about, so that
// a follow-up's own AfterCall does not ask again.
Context WithHarnessCall(const Context& ctx, std::vector<std::string> looked_up = {});
bool IsHarnessCall(const Context& ctx);
// Whether the chain of calls ctx belongs to has already looked id up.
bool LookedUp(const Context& ctx, std::string_view id);

struct Options {
  std::string Name{};
  std::string Endpoint{};
  TokenSource* Tokens = nullptr;  // must outlive the client
  std::shared_ptr<Policy> policy{};
  std::vector<std::string> Allowed{};
  bool ReadOnly = false;
  // Requesters on whose behalf calls may be made; empty means anybody.
  std::vector<std::string> TriggerableBy{};
  std::string Header{};  // empty: "Authorization" with "Bearer "
  std::string Prefix{};
  std::string RemotePrefix{};
  std::optional<log::Logger> Log{};
};

class Client : public Caller {
 public:
  static std::unique_ptr<Client> New(Options options);
  ~Client() override;

  const std::string& Name() const { return name_; }
  bool Permits(const Context& ctx) const;
  Result<std::vector<Tool>> Tools(const Context& ctx);
  ToolResult Call(const Context& ctx, std::string_view tool, std::string_view args) override;
  Result<> Close();

 private:
  Client() = default;
  Result<mcp::Client*> Connect(const Context& ctx);  // mu_ held
  bool Callable(const Context& ctx, const std::string& name);
  bool Offers(const std::string& name);

  std::string name_, endpoint_;
  TokenSource* tokens_ = nullptr;
  std::shared_ptr<Policy> policy_;
  bool read_only_ = false;
  std::vector<std::string> triggerable_by_;
  std::string header_, prefix_, remote_prefix_;
  log::Logger log_;
  std::mutex mu_;
  std::shared_ptr<mcp::Client> session_;    // guarded by mu_
  std::optional<std::vector<Tool>> tools_;  // guarded by mu_
};

}  // namespace vostrel::agent::toolbox
