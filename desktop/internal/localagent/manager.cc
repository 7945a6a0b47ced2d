/*
 * Sets up, runs, reconfigures and removes one co-worker at a time, and tells the window how it
 * stands. A public call such as Setup or Update passes the result of its lower-case twin to
 * outcome(), which adds a fresh State. Calls that start or stop a runner hold op_mu_ across the
 * whole change, while mu_ is taken briefly for settings_, runner_, pending_ and last_err_; op_mu_
 * comes first when both are needed. Permission requests arrive through the runner's callbacks,
 * wait in pending_, and leave it by a decision, by onPermissionDone, by expiry or when the runner
 * is stopped. changed() hands OnChange a new snapshot.
 */
#include <sys/stat.h>

#include <algorithm>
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

class Discard : public log::Sink {
 public:
  void Write(const log::Record&) override {}
};

// A credential or key as the person typed it, less surrounding white space.
Secret Trimmed(std::string_view text) {
  // The view points into the caller's text and its bytes go straight into the Secret, with no
  // std::string copy between. Text of white space alone gives an empty Secret, which setup refuses
  // and setVoiceKey takes as a wish to delete.
  std::string_view t = text::TrimSpace(text);
  return Secret(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(t.data()), t.size()));
}

// Whether a keyring failure means only that nothing is stored.
bool NothingStored(const Error& err) { return Is(err, bridge::secret::ErrNothingStored); }

// Adapts the co-worker runner to the Manager's view of it.
class CoworkerRunner : public Runner {
 public:
  explicit CoworkerRunner(std::unique_ptr<coworker::Runner> r) : r_(std::move(r)) {}
  Result<> Close() override { return r_->Close(); }
  bool Decide(const std::string& id, bool allow) override { return r_->Decide(id, allow); }
  const Event& Done() override { return r_->Done(); }
  std::string Name(const Context& ctx) override { return r_->Name(ctx); }
  coworker::Status Status() override { return r_->Status(); }

 private:
  std::unique_ptr<coworker::Runner> r_;
};

}  // namespace

// log_ and clock_ read opts_, not the moved-from argument, so opts_ has to stay declared before
// them in the class.
Manager::Manager(Options opts)
    : opts_(std::move(opts)),
      log_(opts_.Log ? *opts_.Log : log::Logger(std::make_shared<Discard>())),
      clock_(opts_.clock != nullptr ? *opts_.clock : RealClock()) {}

// Fills in what the caller left unset, reads the settings and looks for a credential, but starts
// nothing: an enabled co-worker comes up only with Resume or a later change.
Result<std::unique_ptr<Manager>> Manager::New(Options opts) {
  if (!opts.Keyring) {
    opts.Keyring = coworker::SystemKeyring(
        (std::filesystem::path(opts.Root) / "local-agent").string(), "vostrel-local-agent");
  }
  if (!opts.Start) {
    opts.Start = [](const Context& ctx,
                    coworker::Config config) -> Result<std::shared_ptr<Runner>> {
      auto r = coworker::Start(ctx, std::move(config));
      if (!r) return r.error();
      return std::shared_ptr<Runner>(std::make_shared<CoworkerRunner>(std::move(*r)));
    };
  }
  if (!opts.Shell) {
    opts.Shell = [](const Context& ctx) { return LoginShell(ctx); };
  }
  std::unique_ptr<Manager> m(new Manager(std::move(opts)));
  // load() takes mu_ itself, so it has to run before the lock below.
  VOSTREL_RETURN_IF_ERROR(m->load());
  auto cred = m->opts_.Keyring->Load("credential");
  std::lock_guard lock(m->mu_);
  if (cred) {
    m->configured_ = true;
  } else if (!NothingStored(cred.error())) {
    // A keyring that cannot be reached is not "nothing stored": the co-worker stays set up, so a
    // locked keyring never leads to a set-up that wipes its store.
    m->log_.Warn("the system keyring could not be reached", {{"error", cred.error().Text()}});
    m->configured_ = true;
    m->last_err_ = std::string(kKeyringUnreachable);
  }
  return m;
}

// The background tasks hold a bare pointer to this Manager, so they must be over before its
// members go. Closing comes first because watch waits without a time limit for the runner to be
// done.
Manager::~Manager() {
  Close();
  tasks_.Wait();
}

void Manager::Close() {
  std::lock_guard op(op_mu_);
  stop();
}

bool Manager::Enabled() {
  std::lock_guard lock(mu_);
  return settings_.Enabled;
}

localagent::State Manager::State(const Context& ctx) {
  // findClaude takes mu_ itself and may run the login shell, so it is called before the lock.
  auto [claude, path] = findClaude(ctx);
  (void)path;
  std::lock_guard lock(mu_);
  return stateLocked(claude);
}

// The caller holds mu_. This is more than a read: permissions past their time are dropped from
// pending_ on the way.
localagent::State Manager::stateLocked(const std::string& claude_path) {
  localagent::State st;
  st.HasVoiceKey = opts_.Keyring->Load("elevenlabs").has_value();
  st.Configured = configured_;
  st.Settings = settings_;
  st.Error = last_err_;
  st.ClaudePath = claude_path;
  st.CallsAvailable = opts_.CallsAvailable;
  if (runner_) {
    st.Running = true;
    coworker::Status s = runner_->runner->Status();
    st.Connected = s.Connected;
    st.Computer = s.Computer;
    st.ComputerReason = s.ComputerReason;
    // A live runner's own error takes the place of last_err_, which tells of an earlier failure.
    if (s.Err) st.Error = sentence(s.Err);
  }
  const TimePoint now = clock_.Now();
  for (auto it = pending_.begin(); it != pending_.end();) {
    // The comparison is strict: at 12:00:00 a request that expired at 11:59:59 is erased, while
    // one expiring at exactly 12:00:00 is still listed.
    if (it->second.Expires < now) {
      it = pending_.erase(it);
    } else {
      st.Pending.push_back(it->second);
      ++it;
    }
  }
  // Soonest to expire comes first; requests with equal times keep the order they had in pending_.
  std::stable_sort(st.Pending.begin(), st.Pending.end(),
                   [](const Permission& a, const Permission& b) { return a.Expires < b.Expires; });
  return st;
}

// Call it without mu_, which State takes. Resume, setup, setEnabled, setVoiceKey and update still
// hold op_mu_ here, so an OnChange handler must not wait for another call that needs op_mu_.
void Manager::changed() {
  if (!opts_.OnChange) return;
  opts_.OnChange(State(Context::Background()));
}

void Manager::Resume(const Context& ctx) {
  std::lock_guard op(op_mu_);
  if (!Enabled()) return;
  // The caller gets no error from Resume, but failStart has already put the reason in last_err_,
  // so the snapshot sent below carries it.
  if (auto r = start(ctx); !r) {
    log_.Warn("local agent did not start", {{"error", r.error().Text()}});
  }
  changed();
}

namespace {

// The folder and owner checks Setup and Update share: empty when the settings may be used.
std::string CheckRules(const std::string& folder, const std::vector<std::string>& owners,
                       const std::vector<std::string>& from) {
  if (auto s = checkFolder(folder); !s.empty()) return s;
  // Either list is enough for Update. Setup passes an empty second list, so there an owner is
  // required.
  if (owners.empty() && from.empty()) return std::string(kNameAnOwner);
  return {};
}

}  // namespace

// The operation has finished by the time its result arrives here, so the State shows what it left
// behind, even when it failed. It must be called without mu_.
Outcome Manager::outcome(const Context& ctx, Result<> r) {
  Outcome o{.State = State(ctx)};
  if (!r) o.Err = r.error();
  return o;
}

Outcome Manager::Setup(const Context& ctx, std::string_view credential, const std::string& folder,
                       const std::vector<std::string>& owners) {
  return outcome(ctx, setup(ctx, credential, folder, owners));
}
Outcome Manager::SetEnabled(const Context& ctx, bool enabled) {
  return outcome(ctx, setEnabled(ctx, enabled));
}
Outcome Manager::SetVoiceKey(const Context& ctx, std::string_view key) {
  return outcome(ctx, setVoiceKey(ctx, key));
}
Outcome Manager::Update(const Context& ctx, Settings settings) {
  return outcome(ctx, update(ctx, std::move(settings)));
}
Outcome Manager::Remove(const Context& ctx) { return outcome(ctx, remove()); }
Outcome Manager::Decide(const Context& ctx, const std::string& id, bool allow) {
  return outcome(ctx, decide(id, allow));
}

// Input is checked before op_mu_ is taken, so a refused form leaves a running co-worker and its
// store untouched.
Result<> Manager::setup(const Context& ctx, std::string_view credential, const std::string& folder,
                        const std::vector<std::string>& owners) {
  auto fail = [](Error err) -> Result<> { return err; };
  Secret cred = Trimmed(credential);
  if (cred.empty()) return fail(uierr::New(std::string(kPasteCredential)));
  const std::vector<std::string> cleaned = clean(owners);
  if (auto s = CheckRules(folder, cleaned, {}); !s.empty()) return fail(uierr::New(s));

  std::lock_guard op(op_mu_);
  // The old runner has to be closed before its store files are removed. The new credential is
  // saved only after the wipe, so a failed wipe leaves the stored one as it was.
  stop();
  VOSTREL_RETURN_IF_ERROR(wipeStore());
  if (auto r = opts_.Keyring->Save("credential", cred); !r) {
    return fail(uierr::Wrap(std::string(kCredentialNotSaved), r.error()));
  }
  {
    std::lock_guard lock(mu_);
    configured_ = true;
    // Starting from a blank Settings drops the earlier sender list, allowed tools, name and email;
    // only the model and the Claude path carry over.
    Settings fresh;
    fresh.Enabled = true;
    fresh.Folder = folder;
    fresh.Owners = cleaned;
    fresh.Model = settings_.Model;
    fresh.ClaudePath = settings_.ClaudePath;
    settings_ = std::move(fresh);
    last_err_.clear();
    VOSTREL_RETURN_IF_ERROR(saveLocked());
  }
  auto started = start(ctx);
  changed();
  return started;
}

Result<> Manager::setEnabled(const Context& ctx, bool enabled) {
  std::lock_guard op(op_mu_);
  {
    std::lock_guard lock(mu_);
    // The choice is saved before the start is tried, so a co-worker that fails to start stays
    // enabled and Resume tries it again.
    settings_.Enabled = enabled;
    last_err_.clear();
    VOSTREL_RETURN_IF_ERROR(saveLocked());
  }
  Result<> r = Ok();
  if (enabled) {
    r = start(ctx);
  } else {
    stop();
  }
  changed();
  return r;
}

Result<> Manager::setVoiceKey(const Context& ctx, std::string_view key) {
  Secret k = Trimmed(key);
  std::lock_guard op(op_mu_);
  auto saved =
      k.empty() ? opts_.Keyring->Delete("elevenlabs") : opts_.Keyring->Save("elevenlabs", k);
  if (!saved) return uierr::Wrap(std::string(kVoiceKeyNotSaved), saved.error());
  Result<> r = Ok();
  if (Enabled()) {
    // The key is read only while a runner is being started, in calls(), so a running co-worker
    // needs a restart to see the change.
    stop();
    r = start(ctx);
  }
  changed();
  return r;
}

Result<> Manager::update(const Context& ctx, Settings next) {
  next.Owners = clean(next.Owners);
  next.From = clean(next.From);
  next.AllowedTools = clean(next.AllowedTools);
  if (auto s = CheckRules(next.Folder, next.Owners, next.From); !s.empty()) {
    return uierr::New(s);
  }
  std::lock_guard op(op_mu_);
  bool enabled = false;
  {
    std::lock_guard lock(mu_);
    // Enabled, Email and Name are not the form's to change: whatever the caller sent is
    // overwritten with the current values.
    next.Enabled = settings_.Enabled;
    next.Email = settings_.Email;
    next.Name = settings_.Name;
    settings_ = std::move(next);
    enabled = settings_.Enabled;
    VOSTREL_RETURN_IF_ERROR(saveLocked());
  }
  Result<> r = Ok();
  if (enabled) {
    // Without this stop, start() would see a runner in place and return at once, leaving the old
    // settings in use.
    stop();
    r = start(ctx);
  }
  changed();
  return r;
}

// Carries on past a failure, so one stubborn file does not keep the rest from being cleared, and
// returns the failures it gathered joined together. The block ends before changed(), releasing
// both locks.
Result<> Manager::remove() {
  std::vector<Error> errs;
  {
    std::lock_guard op(op_mu_);
    stop();
    if (auto r = opts_.Keyring->Delete("credential"); !r) errs.push_back(r.error());
    (void)opts_.Keyring->Delete("elevenlabs");
    if (auto r = wipeStore(); !r) errs.push_back(r.error());
    std::lock_guard lock(mu_);
    configured_ = false;
    Settings zero;
    // The Claude path describes this computer rather than the co-worker, so it outlives the
    // removal.
    zero.ClaudePath = settings_.ClaudePath;
    settings_ = std::move(zero);
    last_err_.clear();
    const std::string path = SettingsPath(opts_.Root);
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      errs.push_back(Error(Sprintf("remove %s: %s", path, std::strerror(errno))));
    }
  }
  changed();
  if (!errs.empty()) return Join(std::move(errs));
  return Ok();
}

Result<> Manager::decide(const std::string& id, bool allow) {
  std::shared_ptr<Held> held;
  {
    std::lock_guard lock(mu_);
    // The shared copy keeps the runner alive if it is stopped meanwhile, and lets Decide run
    // without mu_, which the runner's callbacks need.
    held = runner_;
    pending_.erase(id);
  }
  const bool decided = held && held->runner->Decide(id, allow);
  changed();
  if (!decided) return uierr::New(std::string(kAlreadyAnswered));
  return Ok();
}

void Manager::onPermission(const coworker::Permission& p) {
  Permission perm{.ID = p.ID,
                  .ChannelID = p.ChannelID,
                  .Tool = p.Tool,
                  .Preview = p.Preview,
                  .Input = p.Input,
                  .Expires = p.Expires};
  {
    std::lock_guard lock(mu_);
    // Stored before the handler is told, so that an answer given at once finds the entry to erase.
    pending_[perm.ID] = perm;
  }
  if (opts_.OnPermission) opts_.OnPermission(perm);
  changed();
}

void Manager::onPermissionDone(const std::string& id) {
  bool had;
  {
    std::lock_guard lock(mu_);
    had = pending_.erase(id) > 0;
  }
  // An id that decide() has already erased brings no second notification.
  if (had) changed();
}

}  // namespace vostrel::localagent
