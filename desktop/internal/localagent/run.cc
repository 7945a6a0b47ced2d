// Running the co-worker: bringing one up from the saved settings and the keychain, noticing its
// end, stopping it, and finding Claude Code for it.

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <utility>

#include "base/format.h"
#include "base/text.h"
#include "bridge/internal/secret/secret.h"
#include "desktop/internal/localagent/localagent.h"
#include "desktop/internal/uierr/uierr.h"

namespace vostrel::localagent {

namespace {

// How long the name refresh may take.
constexpr Duration kNameLimit = Seconds(30);

}  // namespace

// Records the reason for the window and returns it as an error for the caller. It takes mu_, so it
// must be called without it.
Error Manager::failStart(std::string_view text, std::optional<Error> cause) {
  {
    std::lock_guard lock(mu_);
    last_err_ = std::string(text);
  }
  return cause ? uierr::Wrap(std::string(text), *cause) : uierr::New(std::string(text));
}

Error Manager::failStart(const Error& err) { return failStart(sentence(err), err); }

// Callers hold op_mu_, so two starts cannot overlap. Settings are copied under mu_ and the slow
// work is done without it. Each error return goes through failStart, which keeps last_err_ in
// step.
Result<> Manager::start(const Context& ctx) {
  Settings s;
  {
    std::lock_guard lock(mu_);
    if (runner_) return Ok();
    s = settings_;
  }
  auto cred = opts_.Keyring->Load("credential");
  if (!cred) {
    if (Is(cred.error(), bridge::secret::ErrNothingStored)) {
      return failStart(kNoCredential, cred.error());
    }
    return failStart(kKeyringUnreachable, cred.error());
  }
  auto [claude, path] = findClaude(ctx);
  if (claude.empty()) return failStart(kNoClaude);

  const std::string store = StorePath(opts_.Root);
  const std::string dir = std::filesystem::path(store).parent_path().string();
  // mkdir makes one level at a time, so the root comes before the store's folder. Mode 0700 keeps
  // both to the owner, and a folder that already exists is fine.
  if (::mkdir(opts_.Root.c_str(), 0700) != 0 && errno != EEXIST) {
    return failStart(Error(Sprintf("mkdir %s: %s", opts_.Root, std::strerror(errno))));
  }
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return failStart(Error(Sprintf("mkdir %s: %s", dir, std::strerror(errno))));
  }
  // The passphrase is filed under the store's path; wipeStore deletes the same entry name.
  auto pass = coworker::Passphrase(*opts_.Keyring, "store:" + store);
  if (!pass) return failStart(pass.error());

  coworker::Config cfg;
  cfg.ServerURL = opts_.ServerURL ? opts_.ServerURL() : std::string();
  cfg.IdentityURL = opts_.IdentityURL;
  cfg.Credential = std::move(*cred);
  cfg.StorePath = store;
  cfg.Passphrase = std::move(*pass);
  cfg.DeviceName = opts_.DeviceName;
  cfg.Respond.Bin = claude;
  // Passes on the login shell's PATH, which can differ from the one a desktop app was started
  // with.
  if (!path.empty()) cfg.Respond.Env.push_back("PATH=" + path);
  cfg.Respond.Dir = s.Folder;
  cfg.Respond.Owners = s.Owners;
  cfg.Respond.From = s.From;
  cfg.Respond.Model = s.Model;
  cfg.Respond.AllowedTools = s.AllowedTools;
  cfg.Respond.IgnoreMail = s.IgnoreMail;
  cfg.Respond.Suite = opts_.Suite;
  cfg.Respond.Calls = calls(s);
  cfg.Respond.Computer = computer(s);
  // These callbacks can come before runner_ is set below; they touch only pending_ and the
  // handlers, so that does no harm.
  cfg.OnPermission = [this](const coworker::Permission& p) { onPermission(p); };
  cfg.OnPermissionDone = [this](const std::string& id) { onPermissionDone(id); };
  cfg.Log = log_;

  auto runner = opts_.Start(ctx, std::move(cfg));
  if (!runner) return failStart(runner.error());

  auto held = std::make_shared<Held>();
  held->runner = std::move(*runner);
  std::tie(held->ctx, held->cancel) = WithCancel(tasks_.context());
  const coworker::Status status = held->runner->Status();
  {
    std::lock_guard lock(mu_);
    // runner_ is set before the tasks begin. If watch ran first and the runner had already ended,
    // it would see a mismatch, return, and leave a finished runner in place.
    runner_ = held;
    last_err_.clear();
    settings_.Email = status.Email;
    (void)saveLocked();
  }
  tasks_.Go([this, held](const Context&) { watch(held); });
  tasks_.Go([this, held](const Context&) { refreshName(held); });
  return Ok();
}

// Callers hold op_mu_. Taking runner_ out under mu_ makes this call the one that closes it: watch
// then sees a different runner and leaves it alone. Close runs without mu_, because the callbacks
// take that lock.
void Manager::stop() {
  std::shared_ptr<Held> held;
  {
    std::lock_guard lock(mu_);
    held = std::exchange(runner_, nullptr);
    pending_.clear();
  }
  if (!held) return;
  // Cancelling first ends a name lookup still in progress, as its context comes from this one.
  held->cancel();
  (void)held->runner->Close();
}

// Handles a runner that ends by itself. Only the runner's own Done ends the wait, not the
// cancelling of held->ctx.
void Manager::watch(std::shared_ptr<Held> held) {
  (void)held->runner->Done().Wait(Context::Background());
  {
    std::lock_guard lock(mu_);
    if (runner_ != held) return;  // stopped or replaced: its stopper closes it
    runner_.reset();
    coworker::Status s = held->runner->Status();
    if (s.Err) last_err_ = sentence(s.Err);
  }
  held->cancel();
  (void)held->runner->Close();
  changed();
}

void Manager::refreshName(std::shared_ptr<Held> held) {
  // The lookup ends after 30 seconds or when the runner is stopped, whichever is sooner.
  auto [ctx, cancel] = WithTimeout(held->ctx, kNameLimit);
  std::string name = held->runner->Name(ctx);
  cancel();
  {
    std::lock_guard lock(mu_);
    // A late answer from a runner since replaced must not overwrite the name, and an empty or
    // unchanged one is not worth a write.
    if (runner_ == held && !name.empty() && name != settings_.Name) {
      settings_.Name = name;
      (void)saveLocked();
    }
  }
  changed();
}

// Calls need the setting, support in this build of the app and a key that is not blank; if one is
// lacking the co-worker still starts, without calls.
std::optional<coworker::Calls> Manager::calls(const Settings& s) {
  if (!s.JoinCalls || !opts_.CallsAvailable) return std::nullopt;
  auto key = opts_.Keyring->Load("elevenlabs");
  if (!key || key->empty()) return std::nullopt;
  std::string_view text(reinterpret_cast<const char*>(key->data()), key->size());
  if (text::TrimSpace(text).empty()) return std::nullopt;
  coworker::Calls c;
  c.ElevenLabsKey = std::move(*key);
  return c;
}

std::optional<coworker::Computer> Manager::computer(const Settings& s) {
  if (s.NoComputer) return std::nullopt;
  coworker::Computer c;
  c.Managed = true;
  return c;
}

// Takes mu_, so call it without that lock held.
std::pair<std::string, std::string> Manager::findClaude(const Context& ctx) {
  // The shell is asked once in the Manager's life, with the first caller's context, and the answer
  // is reused. Later reads need no lock since the values do not change again.
  std::call_once(shell_once_, [&] { std::tie(shell_claude_, shell_path_) = opts_.Shell(ctx); });
  std::string setting;
  {
    std::lock_guard lock(mu_);
    setting = settings_.ClaudePath;
  }
  return {resolveClaude(setting, shell_claude_), shell_path_};
}

}  // namespace vostrel::localagent
