/*
 * Turns desktop-control and machine-power calls into HTTP requests on one service's URL, and maps
 * the JSON replies to records. ServicesClient holds the workspace, project and environment, and
 * Computer adds a service name to make a ComputerClient. Each remote call builds its escaped path
 * first and returns that error without sending anything if an identifier is unusable. Input
 * gestures go through action, which drops the reply, while Bash and Exec go through command, which
 * decodes it.
 */
#include "cloud/computer.h"

#include "base/format.h"
#include "cloud/service.h"

namespace vostrel::cloud {

namespace {

// Shared by servicePath and ComputerClient::path, so both clients address a service in the same
// way.
constexpr std::string_view kServicePattern = "/v1/workspaces/{}/projects/{}/envs/{}/svcs/{}";

// The time-out in whole seconds, half a second rounding away from zero.
int64_t RoundSeconds(Duration d) {
  int64_t ns = d.count();
  int64_t secs = ns / 1'000'000'000;
  // Integer division truncates toward zero, so the remainder has the sign of ns and at most one
  // adjustment below applies. For 2.5 s, secs is 2 and rem is 500,000,000, giving 3; for -1.5 s,
  // secs is -1 and rem is -500,000,000, giving -2.
  int64_t rem = ns % 1'000'000'000;
  if (rem >= 500'000'000) ++secs;
  if (rem <= -500'000'000) --secs;
  return secs;
}

}  // namespace

// The pointer argument only selects the overload and is not read. The table is built once, on the
// first call, and the returned reference stays valid afterwards.
const FieldList<VMConfig>& FieldsOf(const VMConfig*) {
  static const FieldList<VMConfig> f{
      Req("image", &VMConfig::Image),
      Opt("storage_gb", &VMConfig::StorageGB),
      Opt("ssh_authorized_keys", &VMConfig::SSHAuthorizedKeys),
  };
  return f;
}

bool HasDesktop(const VMConfig* config) { return config && config->Image == kDesktopImage; }

const FieldList<DisplaySize>& FieldsOf(const DisplaySize*) {
  static const FieldList<DisplaySize> f{
      Req("width", &DisplaySize::Width),
      Req("height", &DisplaySize::Height),
  };
  return f;
}

const FieldList<CommandResult>& FieldsOf(const CommandResult*) {
  static const FieldList<CommandResult> f{
      Req("output", &CommandResult::Output),
      Req("exit_code", &CommandResult::ExitCode),
      Req("timed_out", &CommandResult::TimedOut),
      Req("truncated", &CommandResult::Truncated),
  };
  return f;
}

// --- ServicesClient -----------------------------------------------------------------------------

Result<std::string> ServicesClient::collectionPath() const {
  return BuildPath("/v1/workspaces/{}/projects/{}/envs/{}/svcs",
                   {{"workspace", workspace_}, {"project", project_}, {"environment", env_}});
}

Result<std::string> ServicesClient::servicePath(std::string_view service) const {
  return BuildPath(kServicePattern, {{"workspace", workspace_},
                                     {"project", project_},
                                     {"environment", env_},
                                     {"service", service}});
}

// Nothing is checked here: an unusable service name shows up as an error from the first call that
// builds a path. The name is copied, so the caller's text may go away.
ComputerClient ServicesClient::Computer(std::string_view service) const {
  return ComputerClient(client_, workspace_, project_, env_, std::string(service));
}

// Success means that the platform accepted the request; this does not wait for the machine to come
// up.
Result<> ServicesClient::StartVM(const Context& ctx, std::string_view service) const {
  auto path = servicePath(service);
  if (!path) return path.error();
  return client_.post(ctx, *path + "/vm/start", nullptr, nullptr);
}

Result<> ServicesClient::StopVM(const Context& ctx, std::string_view service) const {
  auto path = servicePath(service);
  if (!path) return path.error();
  return client_.post(ctx, *path + "/vm/stop", nullptr, nullptr);
}

// --- ComputerClient -----------------------------------------------------------------------------

ComputerClient::ComputerClient(Client client, std::string workspace, std::string project,
                               std::string env, std::string service)
    : client_(std::move(client)),
      workspace_(std::move(workspace)),
      project_(std::move(project)),
      env_(std::move(env)),
      service_(std::move(service)) {}

Result<std::string> ComputerClient::path() const {
  auto svc = BuildPath(kServicePattern, {{"workspace", workspace_},
                                         {"project", project_},
                                         {"environment", env_},
                                         {"service", service_}});
  if (!svc) return svc.error();
  return *svc + "/computer";
}

Result<> ComputerClient::action(const Context& ctx, std::string_view name, const Json& body) const {
  auto base = path();
  if (!base) return base.error();
  return client_.post(ctx, *base + "/" + std::string(name), body, nullptr);
}

// Returns the reply's bytes as they came, without JSON decoding.
Result<Bytes> ComputerClient::Screenshot(const Context& ctx) const {
  auto base = path();
  if (!base) return base.error();
  return client_.getRaw(ctx, *base + "/screenshot");
}

Result<DisplaySize> ComputerClient::Display(const Context& ctx) const {
  auto base = path();
  if (!base) return base.error();
  DisplaySize out;
  VOSTREL_RETURN_IF_ERROR(client_.get(ctx, *base + "/display", &out));
  return out;
}

Result<> ComputerClient::Click(const Context& ctx, int64_t x, int64_t y,
                               const MouseButton& button) const {
  return action(ctx, "click", Json{{"x", x}, {"y", y}, {"button", button}});
}

Result<> ComputerClient::DoubleClick(const Context& ctx, int64_t x, int64_t y) const {
  // There is no separate double-click route: the "double" flag on "click" marks it, and the button
  // is fixed to left.
  return action(ctx, "click", Json{{"x", x}, {"y", y}, {"button", "left"}, {"double", true}});
}

Result<> ComputerClient::MouseMove(const Context& ctx, int64_t x, int64_t y) const {
  return action(ctx, "mouse-move", Json{{"x", x}, {"y", y}});
}

Result<> ComputerClient::Drag(const Context& ctx, int64_t start_x, int64_t start_y, int64_t end_x,
                              int64_t end_y) const {
  return action(
      ctx, "drag",
      Json{{"start_x", start_x}, {"start_y", start_y}, {"end_x", end_x}, {"end_y", end_y}});
}

Result<> ComputerClient::Type(const Context& ctx, std::string_view text) const {
  return action(ctx, "type", Json{{"text", std::string(text)}});
}

Result<> ComputerClient::Key(const Context& ctx, std::string_view key) const {
  return action(ctx, "key", Json{{"key", std::string(key)}});
}

Result<> ComputerClient::Scroll(const Context& ctx, int64_t x, int64_t y,
                                const ScrollDirection& direction, int64_t amount) const {
  return action(ctx, "scroll",
                Json{{"x", x}, {"y", y}, {"direction", direction}, {"amount", amount}});
}

Result<> ComputerClient::Wait(const Context& ctx, Duration duration) const {
  int64_t ns = duration.count();
  // Whole seconds and the remainder are converted separately, so a long duration does not lose
  // precision by turning its full nanosecond count into a double. 1.5 s gives 1 + 0.5, and 250 ms
  // gives 0 + 0.25.
  double seconds =
      static_cast<double>(ns / 1'000'000'000) + static_cast<double>(ns % 1'000'000'000) / 1e9;
  auto value = Encode(seconds);
  if (!value) return Wrap(value.error(), "marshaling request body: %w");
  Json body = Json::object();
  // The number goes through Encode and its text is parsed back, so the body carries Encode's
  // spelling: 2 s is sent as 2, not 2.0.
  body["seconds"] = Json::parse(DumpJSON(*value));
  return action(ctx, "wait", body);
}

Result<CommandResult> ComputerClient::command(const Context& ctx, std::string_view name, Json body,
                                              Duration timeout) const {
  // The test is on the unrounded value. Zero or a negative time-out leaves the key out, while 0.4
  // s passes the test and is sent as 0.
  if (timeout > Duration::zero()) body["timeout"] = RoundSeconds(timeout);
  auto base = path();
  if (!base) return base.error();
  // Keys missing from the reply keep these defaults, so "{}" reads as empty output and exit code
  // 0.
  CommandResult out;
  VOSTREL_RETURN_IF_ERROR(client_.post(ctx, *base + "/" + std::string(name), body, &out));
  return out;
}

Result<CommandResult> ComputerClient::Bash(const Context& ctx, std::string_view command,
                                           Duration timeout) const {
  // The parameter named command hides the method, hence the explicit this.
  return this->command(ctx, "bash", Json{{"command", std::string(command)}}, timeout);
}

Result<CommandResult> ComputerClient::Exec(const Context& ctx, std::string_view code,
                                           Duration timeout) const {
  return command(ctx, "exec", Json{{"code", std::string(code)}}, timeout);
}

}  // namespace vostrel::cloud
