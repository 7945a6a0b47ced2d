#pragma once
// The live chat core behind the ChatService: the account and sign-in calls of the multi-account
// App, the active account's channel, direct-message and member calls, its State as the JSON the
// front end reads, and its Close.

#include <memory>
#include <string>
#include <string_view>

#include "desktop/chatservice.h"

namespace vostrel::app {
class App;
struct State;
}  // namespace vostrel::app

namespace vostrel::desktop {

// The App's State with the front end's keys ("accounts", "activeId", "stage", "email",
// "serverUrl", "connected", "preview", "hasAccount"); every key is always written.
Json StateJson(const app::State& state);

// The sentence of a call the live core does not offer in this build.
inline constexpr std::string_view kNotAvailableSentence =
    "That is not available in this version yet.";

class LiveCore : public Core {
 public:
  // `app` must outlive the core; `zav_client_id` is the one the App was configured with.
  LiveCore(app::App* app, std::string zav_client_id);

  Json State() override;
  std::string ZavClientID() override { return zav_client_id_; }
  // The account, sign-in, channel and member calls; any other method answers
  // kNotAvailableSentence.
  Result<Json> Call(const Context& ctx, std::string_view method, const Json& args) override;
  Result<> Close() override;

 private:
  app::App* const app_;
  const std::string zav_client_id_;
};

}  // namespace vostrel::desktop
