/*
 * Adapts localagent::Manager to the calls the window makes. `New` points the manager's two
 * callbacks at an Attention and then makes the manager: state changes are handed over directly,
 * permission requests through `post` when one is given. The operations that change something
 * forward to the manager and turn its outcome into an AgentReply, so the state travels back even
 * beside a failure.
 */
#include "desktop/agentmanager.h"

#include <string>
#include <utility>

#include "desktop/attention.h"

namespace vostrel::desktop {

namespace {

// A view of the secret's own bytes, not a copy: it must not outlive `s`.
std::string_view Text(const Secret& s) {
  return std::string_view(reinterpret_cast<const char*>(s.data()), s.size());
}

AgentReply Reply(localagent::Outcome o) {
  return AgentReply{.state = AgentStateJson(o.State), .error = std::move(o.Err)};
}

}  // namespace

Json AgentStateJson(const localagent::State& state) { return Json(localagent::ToJson(state)); }

AgentPermission ToAgentPermission(const localagent::Permission& p) {
  // The expiry in the very form the State's pending list gives it.
  auto expires = localagent::ToJson(p)["expires"];
  // An expiry that is not a string in the JSON form becomes empty text.
  return AgentPermission{.ID = p.ID,
                         .ChannelID = p.ChannelID,
                         .Tool = p.Tool,
                         .Preview = p.Preview,
                         .Expires = expires.is_string() ? expires.get<std::string>() : ""};
}

Result<std::unique_ptr<LocalAgent>> LocalAgent::New(LocalAgentConfig config) {
  if (config.attention == nullptr) return Error("desktop: the local agent needs an Attention");
  Attention* attention = config.attention;
  config.options.OnChange = [attention](const localagent::State& s) {
    attention->OnAgentChange(AgentStateJson(s));
  };
  // `config.post` is moved into the callback, since `config` is gone once `New` returns.
  config.options.OnPermission = [attention,
                                 post = std::move(config.post)](const localagent::Permission& p) {
    // The request is converted before it is handed over: a posted report may run after `p` has
    // ceased to exist.
    auto report = [attention, permission = ToAgentPermission(p)] {
      attention->OnAgentPermission(permission);
    };
    if (post) {
      post(std::move(report));
    } else {
      report();
    }
  };
  // Both callbacks must be set before this, as the options are moved into the manager here.
  auto manager = localagent::Manager::New(std::move(config.options));
  if (!manager) return manager.error();
  return std::unique_ptr<LocalAgent>(new LocalAgent(std::move(*manager)));
}

void LocalAgent::Resume(const Context& ctx) { manager_->Resume(ctx); }

void LocalAgent::Close() { manager_->Close(); }

Json LocalAgent::State(const Context& ctx) { return AgentStateJson(manager_->State(ctx)); }

bool LocalAgent::Enabled() { return manager_->Enabled(); }

AgentReply LocalAgent::Setup(const Context& ctx, const Secret& credential,
                             const std::string& folder, const std::vector<std::string>& owners) {
  return Reply(manager_->Setup(ctx, Text(credential), folder, owners));
}

AgentReply LocalAgent::Update(const Context& ctx, const Json& settings) {
  auto parsed = localagent::SettingsFromJson(settings);
  // Settings that cannot be parsed never reach the manager; the answer pairs the current state
  // with the parse error.
  if (!parsed) return AgentReply{.state = State(ctx), .error = parsed.error()};
  return Reply(manager_->Update(ctx, std::move(*parsed)));
}

AgentReply LocalAgent::SetEnabled(const Context& ctx, bool enabled) {
  return Reply(manager_->SetEnabled(ctx, enabled));
}

AgentReply LocalAgent::SetVoiceKey(const Context& ctx, const Secret& key) {
  return Reply(manager_->SetVoiceKey(ctx, Text(key)));
}

AgentReply LocalAgent::Remove(const Context& ctx) { return Reply(manager_->Remove(ctx)); }

AgentReply LocalAgent::Decide(const Context& ctx, const std::string& id, bool allow) {
  return Reply(manager_->Decide(ctx, id, allow));
}

}  // namespace vostrel::desktop
