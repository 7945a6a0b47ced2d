/*
 * Checks a co-worker's settings, turns them into the responder's configuration and builds the
 * optional computer. Validate stops at the first bad setting and finally runs toConfig, so the
 * responder's own check sees the values with defaults filled in. newComputer branches on Managed:
 * an own computer is built straight from its settings, a managed one after the server has said
 * that it is available. Both branches return the computer twice, as the desk itself and wrapped in
 * a deskAdapter for the responder's tasks, and the two share ownership.
 */
#include "bridge/coworker/coworker.h"

#include <filesystem>
#include <system_error>
#include <utility>

#include "agent/desktop/nimbrel.h"
#include "base/format.h"
#include "base/http/url.h"
#include "base/text.h"
#include "bridge/coworker/internal.h"
#include "bridge/internal/respond/responder.h"

namespace vostrel::bridge::coworker {
namespace {

// The three turn, idle and approval defaults replace zero or negative settings in toConfig.
constexpr Duration kDefaultTurnTimeout = Seconds(600);
constexpr Duration kDefaultIdleTimeout = Seconds(1800);
constexpr Duration kDefaultApprovalTimeout = Seconds(600);
constexpr Duration kMailInterval = Seconds(60);
constexpr Duration kCallMaxDuration = Seconds(2 * 3600);
constexpr Duration kComputerIdleStop = Seconds(1800);
constexpr Duration kOwnReadyTimeout = Seconds(240);
// A managed computer gets ten minutes to become ready, against four for an own one.
constexpr Duration kManagedReadyTimeout = Seconds(600);
constexpr Duration kHoldWait = Seconds(90);
constexpr Duration kManagedTaskTimeout = Seconds(2400);
// Bounds the availability question, so a silent server delays the setup by about 20 s at most.
constexpr Duration kManagedCheckTimeout = Seconds(20);
constexpr std::string_view kUserAgent = "vostrel-coworker";

// The view borrows the secret's bytes without copying them, so it must not outlive the Secret.
std::string_view Text(const Secret& s) {
  return {reinterpret_cast<const char*>(s.data()), s.size()};
}

// Whitespace counts as nothing: " \t" is as blank as an empty string.
bool Blank(std::string_view s) { return text::TrimSpace(s).empty(); }

// Negative counts as unset too: -1 s gives the fallback, 5 s stays 5 s.
Duration OrDefault(Duration d, Duration fallback) { return d <= Duration::zero() ? fallback : d; }

// The computer as the responder's computer tasks use it.
class deskAdapter : public respond::Desk {
 public:
  explicit deskAdapter(std::shared_ptr<agent::desktop::Computer> c) : c_(std::move(c)) {}
  agent::desktop::Result Act(const Context& ctx, std::string_view name,
                             std::string_view input) override {
    return c_->Act(ctx, name, input);
  }
  void Idle() override { c_->Idle(); }
  Result<> Ready(const Context& ctx) override { return c_->Ready(ctx); }

 private:
  // Shared with computerSetup::desk, so the computer stays alive while the responder still holds
  // the adapter.
  std::shared_ptr<agent::desktop::Computer> c_;
};

}  // namespace

Result<> Validate(const Config& c) {
  if (!c.ServerURL.starts_with("http://") && !c.ServerURL.starts_with("https://")) {
    return Error("coworker: the chat server must be an http(s) URL");
  }
  if (Blank(Text(c.Credential))) {
    return Error("coworker: paste the co-worker's credential from the admin console");
  }
  // An empty address gets its own message here; otherwise the https check below would report it.
  if (c.IdentityURL.empty()) return Error("coworker: no Zav address to redeem the credential at");
  // The credential goes to this address with every request.
  if (!http::SafeForSecrets(c.IdentityURL)) {
    return Error("coworker: the Zav address must be an https URL");
  }
  if (c.StorePath.empty() || c.Passphrase.empty()) {
    return Error("coworker: no store to keep the co-worker's keys in");
  }
  const Respond& r = c.Respond;
  if (Blank(r.Dir)) return Error("coworker: choose the folder the agent may work in");
  std::error_code ec;
  // The overload with an error code does not throw. A missing path, a plain file and a path that
  // can't be examined all end in the same message.
  if (!std::filesystem::is_directory(r.Dir, ec) || ec) {
    return Errorf("coworker: %s is not a folder on this computer", r.Dir);
  }
  if (r.Computer && !r.Computer->Managed) {
    // The order of the entries decides which missing field is named when several are. APIURL is
    // not listed because it may stay empty. The views point into the config, which outlives the
    // loop.
    const std::pair<std::string_view, std::string_view> fields[] = {
        {r.Computer->Workspace, "workspace"},   {r.Computer->Project, "project"},
        {r.Computer->Env, "environment"},       {r.Computer->Service, "service"},
        {Text(r.Computer->Token), "API token"},
    };
    for (const auto& [value, name] : fields) {
      if (Blank(value)) return Errorf("coworker: the computer needs its Nimbrel %s", name);
    }
  }
  if (r.PermissionMode == "bypassPermissions") {
    return Error(
        "coworker: bypassing permissions would let anybody who can message the co-worker run "
        "commands on this computer");
  }
  // Runs last, on the converted settings, so an error of the responder's configuration appears
  // only when all the checks above have passed.
  return toConfig(r).Validate();
}

bool CallsAvailable() { return respond::CallsAvailable(); }

// Copies the settings, replaces unset timeouts and turns the negative switches round: IgnoreMail
// false becomes Mail true, HideProgress false becomes Progress true.
config::Respond toConfig(const Respond& r) {
  config::Respond out{
      .Agent = "claude",
      .Suite = {.GarvelURL = r.Suite.GarvelURL,
                .Audience = "garvel",
                .BrevinURL = r.Suite.BrevinURL,
                .CorlaneURL = r.Suite.CorlaneURL,
                .DunmereURL = r.Suite.DunmereURL},
      .Bin = r.Bin,
      .Env = r.Env,
      .Dir = r.Dir,
      .Owners = r.Owners,
      .From = r.From,
      .Model = r.Model,
      .PermissionMode = r.PermissionMode,
      .AllowedTools = r.AllowedTools,
      .TurnTimeout = OrDefault(r.TurnTimeout, kDefaultTurnTimeout),
      .IdleTimeout = OrDefault(r.IdleTimeout, kDefaultIdleTimeout),
      .ApprovalTimeout = OrDefault(r.ApprovalTimeout, kDefaultApprovalTimeout),
      .Mail = !r.IgnoreMail,
      .MailInterval = kMailInterval,
      .Progress = !r.HideProgress,
  };
  // Call settings without a key are dropped whole, even when a voice or model is set, so out.Calls
  // stays unset.
  if (r.Calls && !r.Calls->ElevenLabsKey.empty()) {
    out.Calls = config::respondCalls{
        .ElevenLabsKey = r.Calls->ElevenLabsKey,
        .VoiceID = r.Calls->VoiceID,
        .Language = r.Calls->Language,
        .Model = r.Calls->Model.empty() ? std::string("haiku") : r.Calls->Model,
        .MaxDuration = kCallMaxDuration,
    };
  }
  return out;
}

// Has three outcomes: an empty setup when no computer is configured, a setup with just a reason
// when a managed one can't be had, and otherwise a desk with the responder's settings.
computerSetup newComputer(const Context& ctx, const std::optional<Computer>& computer,
                          std::string_view identity_url, const Secret& credential,
                          const log::Logger& log, Clock* clock) {
  if (!computer) return {};
  if (computer->Managed) {
    return newManagedComputer(ctx, *computer, identity_url, credential, log, clock);
  }
  // The order of the two adjustments matters: 0 first becomes 1800 s, and then a negative value
  // becomes 0, which turns the stop off. Swapped, -1 s would become 0 and then 1800 s.
  Duration idle_stop = computer->IdleStop;
  if (idle_stop == Duration::zero()) idle_stop = kComputerIdleStop;
  // The computer never stops for idleness when its idle stop is not positive.
  if (idle_stop < Duration::zero()) idle_stop = Duration::zero();
  // The token is trimmed because Validate refuses a blank one but lets " t " through. The same
  // machine object serves below as both the machine and its power switch.
  auto machine =
      agent::desktop::NewNimbrel({.BaseURL = computer->APIURL,
                                  .Token = std::string(text::TrimSpace(Text(computer->Token))),
                                  .Workspace = computer->Workspace,
                                  .Project = computer->Project,
                                  .Env = computer->Env,
                                  .Service = computer->Service,
                                  .UserAgent = std::string(kUserAgent)});
  std::shared_ptr<agent::desktop::Computer> desk =
      agent::desktop::Computer::New({.Machine = machine,
                                     .Power = machine,
                                     .IdleStop = idle_stop,
                                     .ReadyTimeout = kOwnReadyTimeout,
                                     .HoldWait = kHoldWait,
                                     .Log = log.Component("computer"),
                                     .Clock = clock});
  // The task timeout goes on unchanged; 0 leaves the choice to the responder.
  return {.desk = desk,
          .settings = respond::Computer{.Desk = std::make_shared<deskAdapter>(desk),
                                        .Timeout = computer->Timeout,
                                        .MaxSteps = computer->MaxSteps,
                                        .Model = computer->Model}};
}

// Takes the task limits and model from the computer's settings, but not the Nimbrel fields or
// IdleStop.
computerSetup newManagedComputer(const Context& ctx, const Computer& computer,
                                 std::string_view identity_url, const Secret& credential,
                                 const log::Logger& log, Clock* clock) {
  // The limit sits on a derived context, so its end leaves the caller's context usable. Cancelling
  // right after the call releases the timer.
  auto [check_ctx, cancel] = WithTimeout(ctx, kManagedCheckTimeout);
  auto availability = agent::desktop::CheckManaged(check_ctx, identity_url, Text(credential));
  cancel();
  // A failed check does not fail the start: the co-worker runs on without a computer, and the
  // reason tells this case apart from a refusal by the server.
  if (!availability) {
    log.Warn("could not ask Zav about the co-worker's computer; running without one",
             {{"error", availability.error()}});
    return {.reason = "unreachable"};
  }
  if (!availability->available) {
    log.Info("the co-worker has no computer", {{"reason", availability->reason}});
    return {.reason = availability->reason};
  }
  auto machine = agent::desktop::NewManaged(identity_url, Text(credential), kUserAgent);
  std::shared_ptr<agent::desktop::Computer> desk =
      agent::desktop::Computer::New({.Machine = machine,
                                     .Power = machine,
                                     .IdleStop = kComputerIdleStop,
                                     .ReadyTimeout = kManagedReadyTimeout,
                                     .HoldWait = kHoldWait,
                                     .Log = log.Component("computer"),
                                     .Clock = clock});
  // Unlike for an own computer, an unset or negative task timeout becomes 2400 s here.
  return {.desk = desk,
          .settings = respond::Computer{.Desk = std::make_shared<deskAdapter>(desk),
                                        .Timeout = OrDefault(computer.Timeout, kManagedTaskTimeout),
                                        .MaxSteps = computer.MaxSteps,
                                        .Model = computer.Model}};
}

}  // namespace vostrel::bridge::coworker
