#pragma once
// The desktop's local AI co-worker: the one door the window has to it. The Manager turns what the
// person enters on the local-agent screen (a credential from the admin console, a project folder,
// owners, tuning, an ElevenLabs key) into a settings file and keychain items, runs at most one
// co-worker, notices when it ends, and relays its permission requests to the person and the
// answers back. Every operation returns the current State, and every change is announced through
// OnChange, so the window always shows one consistent picture.
//
// Files under Root: "local-agent.json" (the settings) and "local-agent/agent.db" (the co-worker's
// store, with its "-wal", "-shm" and "-journal" companions). Keychain accounts: "credential",
// "elevenlabs" and "store:" + the store's path.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/json.h"
#include "base/log.h"
#include "base/result.h"
#include "base/sync.h"
#include "bridge/coworker/coworker.h"

namespace vostrel::localagent {

namespace coworker = bridge::coworker;

// What the person chose; kept in the settings file. An empty From means the owners only:
// nobody else commands the co-worker unless listed.
struct Settings {
  bool Enabled = false;
  std::string Folder{};
  std::vector<std::string> Owners{};
  std::vector<std::string> From{};
  std::string Model{};
  std::vector<std::string> AllowedTools{};
  std::string ClaudePath{};
  bool IgnoreMail = false;
  bool JoinCalls = false;
  bool NoComputer = false;
  std::string Email{};  // learned at each start
  std::string Name{};   // learned after each start

  bool operator==(const Settings&) const = default;
};

// One open permission request of the co-worker.
struct Permission {
  std::string ID{};
  std::string ChannelID{};
  std::string Tool{};
  std::string Preview{};
  std::string Input{};  // the whole input, as JSON text
  TimePoint Expires{};
};

// What the window shows.
struct State {
  bool Configured = false;
  localagent::Settings Settings{};
  bool Running = false;
  bool Connected = false;
  std::string Error{};
  std::string ClaudePath{};
  std::vector<Permission> Pending{};
  bool CallsAvailable = false;
  bool HasVoiceKey = false;
  bool Computer = false;
  std::string ComputerReason{};
};

// The JSON forms the window receives and sends.
json::OrderedJson ToJson(const Settings& s);
json::OrderedJson ToJson(const Permission& p);
json::OrderedJson ToJson(const State& s);
// Reads settings as the window sends them (unknown keys ignored; absent lists are empty).
Result<Settings> SettingsFromJson(const json::Json& j);

// A running co-worker.
class Runner {
 public:
  virtual ~Runner() = default;
  // Stops it and releases what it holds; safe to call more than once.
  virtual Result<> Close() = 0;
  // Hands an answer to an open request: false when it has no such request.
  virtual bool Decide(const std::string& id, bool allow) = 0;
  // Set once, when its run has ended.
  virtual const Event& Done() = 0;
  // Its display name in the workspace (its e-mail when it has none).
  virtual std::string Name(const Context& ctx) = 0;
  virtual coworker::Status Status() = 0;
};

using StartFunc =
    std::function<Result<std::shared_ptr<Runner>>(const Context& ctx, coworker::Config config)>;
// Finds Claude Code through the person's login shell: the path `command -v claude` printed and
// the shell's PATH, each empty when it gave none.
using ShellFunc = std::function<std::pair<std::string, std::string>(const Context& ctx)>;

struct Options {
  std::string Root{};                            // the per-user data folder
  std::function<std::string()> ServerURL{};      // the chat server's base URL; required
  std::string IdentityURL{};                     // the agent API's base URL
  std::string DeviceName{};                      // the co-worker's device name
  coworker::Suite Suite{};                       // handed to the co-worker unchanged
  bool CallsAvailable = false;                   // this build can take part in calls
  std::shared_ptr<coworker::Keyring> Keyring{};  // null: the system keyring
  StartFunc Start{};                             // null: the co-worker runner
  ShellFunc Shell{};                             // null: LoginShell
  std::function<void(const State&)> OnChange{};
  std::function<void(const Permission&)> OnPermission{};
  std::optional<log::Logger> Log{};  // absent: discarded
  Clock* clock = nullptr;            // null: the real clock
};

// Sentences the person sees.
inline constexpr std::string_view kPasteCredential =
    "Paste the co-worker's credential from the admin console.";
inline constexpr std::string_view kChooseFolder = "Choose the folder the agent may work in.";
inline constexpr std::string_view kNotAFolder = "%s is not a folder on this computer.";
inline constexpr std::string_view kNotHome =
    "Choose a project folder rather than your whole home folder: anybody who can message the "
    "co-worker can ask about what is in it.";
inline constexpr std::string_view kNameAnOwner =
    "Name at least one owner: the co-worker answers only its owners and the people listed.";
inline constexpr std::string_view kCredentialNotSaved =
    "Could not save the credential in the Keychain.";
inline constexpr std::string_view kVoiceKeyNotSaved =
    "Could not save the ElevenLabs key in the Keychain.";
inline constexpr std::string_view kAlreadyAnswered =
    "That request has already been answered or has expired.";
inline constexpr std::string_view kNoCredential =
    "No credential saved. Set the local agent up again.";
inline constexpr std::string_view kKeyringUnreachable =
    "The system keyring could not be reached. Unlock it, then turn the agent on again.";
inline constexpr std::string_view kNoClaude =
    "Claude Code was not found on this computer. Install it, or set where it is in the local "
    "agent's settings.";
inline constexpr std::string_view kCredentialRefused =
    "Zav refused the credential. Issue a new one in the admin console and set the agent up again.";

// What an operation leaves: the state after its work, also when it failed, and the failure.
struct Outcome {
  localagent::State State{};
  std::optional<Error> Err{};
};

class Manager {
 public:
  // Reads the settings file (a missing one gives default settings; one that does not parse is
  // ignored with a warning) and notes whether a credential is stored. Starts nothing. Fails only
  // when the settings file exists but cannot be read.
  static Result<std::unique_ptr<Manager>> New(Options opts);
  // Stops the co-worker and joins the Manager's own tasks.
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Starts the co-worker when the settings say enabled; a failure is only logged.
  void Resume(const Context& ctx);
  bool Enabled();
  localagent::State State(const Context& ctx);
  Outcome Setup(const Context& ctx, std::string_view credential, const std::string& folder,
                const std::vector<std::string>& owners);
  Outcome SetEnabled(const Context& ctx, bool enabled);
  Outcome SetVoiceKey(const Context& ctx, std::string_view key);
  Outcome Update(const Context& ctx, Settings settings);
  Outcome Remove(const Context& ctx);
  Outcome Decide(const Context& ctx, const std::string& id, bool allow);
  // Stops the co-worker; settings and keychain stay. Does not notify.
  void Close();

  // Exposed for tests.
  static std::string SettingsPath(const std::string& root);
  static std::string StorePath(const std::string& root);

 private:
  explicit Manager(Options opts);
  // A started co-worker, with the context its name refresh runs in, ended by the stop that
  // detaches it.
  struct Held {
    std::shared_ptr<Runner> runner;
    Context ctx;
    CancelFunc cancel;
  };

  // The state as the window sees it; mu_ is held.
  localagent::State stateLocked(const std::string& claude_path);
  Outcome outcome(const Context& ctx, Result<> r);
  Result<> setup(const Context& ctx, std::string_view credential, const std::string& folder,
                 const std::vector<std::string>& owners);
  Result<> setEnabled(const Context& ctx, bool enabled);
  Result<> setVoiceKey(const Context& ctx, std::string_view key);
  Result<> update(const Context& ctx, Settings settings);
  Result<> remove();
  Result<> decide(const std::string& id, bool allow);
  Result<> load();
  Result<> saveLocked();
  Result<> wipeStore();
  void changed();
  void onPermission(const coworker::Permission& p);
  void onPermissionDone(const std::string& id);

  Result<> start(const Context& ctx);
  void stop();
  void watch(std::shared_ptr<Held> held);
  void refreshName(std::shared_ptr<Held> held);
  std::optional<coworker::Calls> calls(const Settings& s);
  std::optional<coworker::Computer> computer(const Settings& s);
  std::pair<std::string, std::string> findClaude(const Context& ctx);
  // Fails a start: records the sentence and returns it as a person's error with the cause.
  Error failStart(const Error& err);
  Error failStart(std::string_view sentence, std::optional<Error> cause = std::nullopt);

  Options opts_;
  log::Logger log_;
  Clock& clock_;

  // Held across each whole start, stop and restart, so that two co-workers never run and a stop
  // during a start leaves nothing running. Taken before mu_.
  std::mutex op_mu_;

  std::mutex mu_;
  Settings settings_{};                          // guarded by mu_
  bool configured_ = false;                      // guarded by mu_
  std::shared_ptr<Held> runner_{};               // guarded by mu_
  std::string last_err_{};                       // guarded by mu_
  std::map<std::string, Permission> pending_{};  // guarded by mu_

  std::once_flag shell_once_;
  std::string shell_claude_{};  // written once, under shell_once_
  std::string shell_path_{};    // written once, under shell_once_

  TaskGroup tasks_;  // watches and name refreshes
};

// The person's login shell, asked where Claude Code is and what PATH it sets up: an interactive
// login shell runs one command line, within limit; its own process group is killed at the
// deadline. The shell is $SHELL, else the password database's, else "/bin/sh".
std::pair<std::string, std::string> LoginShell(const Context& ctx, Duration limit = Seconds(5));
// The same with a given shell (tests).
std::pair<std::string, std::string> LoginShellWith(const Context& ctx, const std::string& shell,
                                                   Duration limit);

// Exposed for tests.
// What lies between the last marker and the first "__VR_END__" after it, trimmed; empty when
// either is missing.
std::string between(std::string_view text, std::string_view marker);
// The Claude Code program to run: the setting alone when it is set; else the shell's answer, then
// the fixed candidates; the first executable one, or empty.
std::string resolveClaude(const std::string& setting, const std::string& shell_answer);
std::vector<std::string> candidates();
// Exists (links followed), is not a folder, and has an execute bit.
bool executable(const std::string& path);
// The folder check: empty when the folder may be used, else the sentence.
std::string checkFolder(const std::string& folder);
// Entries trimmed, empty ones dropped, order kept.
std::vector<std::string> clean(const std::vector<std::string>& list);
// An error as the sentence the window shows.
std::string sentence(const std::optional<Error>& err);

}  // namespace vostrel::localagent
