#pragma once
// The local AI co-worker's manager behind the window's agent calls: the answers of
// localagent::Manager in the window's JSON form, and its reports (every change of state, every
// permission request) handed to the Attention that shows them.

#include <functional>
#include <memory>
#include <string_view>

#include "base/context.h"
#include "base/result.h"
#include "desktop/agentcalls.h"
#include "desktop/internal/localagent/localagent.h"

namespace vostrel::desktop {

class Attention;

// The document suite's applications, reached through the gateway: the maker's own addresses.
inline constexpr std::string_view kBrevinURL = "https://brevin.zav.app";
inline constexpr std::string_view kCorlaneURL = "https://corlane.zav.app";
inline constexpr std::string_view kDunmereURL = "https://dunmere.zav.app";

// The State as the window receives it.
Json AgentStateJson(const localagent::State& state);
// A permission request as the window shows it.
AgentPermission ToAgentPermission(const localagent::Permission& p);

struct LocalAgentConfig {
  // What the manager is made from. Its OnChange and OnPermission are set here: they report to
  // `attention`.
  localagent::Options options{};
  Attention* attention = nullptr;  // required; outlives the LocalAgent
  // Runs a permission request's report where the window shows it (the main thread, so that the
  // co-worker's own thread never waits for the window). Null: at once, on the reporting thread.
  std::function<void(std::function<void()>)> post{};
};

class LocalAgent : public AgentManager {
 public:
  // Makes the manager (it starts nothing); fails as localagent::Manager::New does.
  static Result<std::unique_ptr<LocalAgent>> New(LocalAgentConfig config);

  // Starts the co-worker when its settings say enabled; a failure is only logged.
  void Resume(const Context& ctx);
  // Stops the co-worker; settings and keychain stay. Safe to call more than once.
  void Close();

  Json State(const Context& ctx) override;
  bool Enabled() override;
  AgentReply Setup(const Context& ctx, const Secret& credential, const std::string& folder,
                   const std::vector<std::string>& owners) override;
  AgentReply Update(const Context& ctx, const Json& settings) override;
  AgentReply SetEnabled(const Context& ctx, bool enabled) override;
  AgentReply SetVoiceKey(const Context& ctx, const Secret& key) override;
  AgentReply Remove(const Context& ctx) override;
  AgentReply Decide(const Context& ctx, const std::string& id, bool allow) override;

 private:
  explicit LocalAgent(std::unique_ptr<localagent::Manager> manager)
      : manager_(std::move(manager)) {}

  std::unique_ptr<localagent::Manager> manager_;
};

}  // namespace vostrel::desktop
