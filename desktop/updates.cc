/*
 * Exposes an update service to the front end: named calls run on the service and return JSON,
 * while its state changes go out as events, both through the same encoding so the shape matches.
 */
#include "desktop/updates.h"

#include <nlohmann/json.hpp>

#include "base/json.h"

namespace vostrel::desktop {

namespace {

webshell::Json Encode(const updater::UpdateState& s) {
  // State text that does not parse becomes an empty object, so callers see no error.
  auto j = json::Parse(updater::StateJson(s));
  return j ? *j : webshell::Json::object();
}

Result<webshell::Json> Answer(const updater::StateReply& r) {
  // An error wins; the state beside it is dropped.
  if (r.error) return *r.error;
  return Encode(r.state);
}

}  // namespace

Result<std::unique_ptr<updater::UpdateService>> StartUpdates(UpdatesConfig config) {
  webshell::Dispatcher* d = config.dispatcher;
  auto svc = updater::UpdateService::NewUpdateService({
      .manifest_url = config.manifest_url,
      .executable = config.executable,
      .args = config.args,
      .emit = [d](const updater::UpdateState& s) { d->Emit("update:state", Encode(s)); },
      .quit = config.quit,
  });
  // The handlers keep this raw pointer; returning svc moves the ownership, not the service, so it
  // stays valid.
  updater::UpdateService* s = svc.get();
  const std::string name = updater::UpdateService::ServiceName();
  VOSTREL_RETURN_IF_ERROR(d->Bind<>(name + ".State", [s](const Context&) -> Result<webshell::Json> {
    return Encode(s->State());
  }));
  VOSTREL_RETURN_IF_ERROR(
      d->Bind<>(name + ".Check", [s](const Context&) { return Answer(s->Check()); }));
  VOSTREL_RETURN_IF_ERROR(
      d->Bind<>(name + ".Install", [s](const Context&) { return Answer(s->Install()); }));
  VOSTREL_RETURN_IF_ERROR(d->Bind<>(name + ".MoveToApplications", [s](const Context&) {
    return Answer(s->MoveToApplications());
  }));
  return svc;
}

}  // namespace vostrel::desktop
