#pragma once
// The self-updater. UpdateService keeps the installed copy of Vostrel up to date from a signed
// manifest that the maker publishes ("latest-linux.json", with a detached Ed25519 signature at
// its URL plus ".sig"). It checks in the background (first after 20 seconds, then every 4 hours)
// or when asked, and, once a newer build is known, installs it over the running copy or into the
// applications folder, then starts the new copy once this process has ended.
//
// An installed copy is a folder named "vostrel" holding "bin/vostrel" and "version.json"
// ({"version": "1.4.2", "build": 1042}). A program started any other way (from a distribution
// package, from a build tree) does not update itself.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/result.h"
#include "base/sync.h"

namespace vostrel::updater {

// The manifest's signature is missing, malformed or made by no trusted key.
inline const Error ErrBadSignature = Error::Sentinel("manifest: bad signature");
// The downloaded archive is longer than kMaxArchive.
inline const Error ErrTooLarge = Error::Sentinel("download: too large");
// An archive entry that could write outside the folder it is unpacked into, or that is not a
// plain file, folder or link inside it.
inline const Error ErrUnsafeEntry = Error::Sentinel("unsafe zip entry");

// The longest archive accepted: 512 MiB.
inline constexpr int64_t kMaxArchive = int64_t{512} * 1024 * 1024;
// The longest manifest read.
inline constexpr int64_t kMaxManifest = 65536;

// The sentences shown to the user.
inline constexpr const char* kUnreachable = "Could not reach the update server.";
inline constexpr const char* kCannotInstallThere = "Vostrel cannot be installed there.";
inline constexpr const char* kCatchAll =
    "The update could not be installed. Try again, or download it from Zav.";
inline constexpr const char* kDownloadFailed =
    "Could not download the update. Check your connection and try again.";
inline constexpr const char* kRelaunchFailed = "Updated. Quit and reopen Vostrel to finish.";

// What the front end is shown ("update:state").
struct UpdateState {
  bool supported = false;
  std::string current{};        // version text of the running copy
  std::string status = "idle";  // "idle", "available", "installing" or "error"
  std::string available{};      // version text of the announced update
  bool canInstall = false;      // the running copy can be replaced where it is
  bool canMove = false;         // the update can be installed into moveTo instead
  std::string moveTo{};         // the applications folder offered for a move
  std::string download{};       // the manifest's link for a manual download
  std::string error{};          // the sentence after a failed install or relaunch

  bool operator==(const UpdateState&) const = default;
};

// The state as JSON, keys in the order above, empty texts left out.
std::string StateJson(const UpdateState& s);

// A note for the application menu's check ("update:note").
struct UpdateNote {
  std::string kind{};  // "checking", "found", "current" or "error"
  std::string version{};
  std::string message{};
};
std::string NoteJson(const UpdateNote& n);

// The manifest document.
struct updateManifest {
  std::string version{};
  int64_t build = 0;
  std::string url{};     // the zip archive; https only
  std::string sha256{};  // hexadecimal digest of the archive
  int64_t size = 0;      // bytes of the archive; checked when above 0
  std::string dmg{};     // a page for a manual download; dropped unless https

  // The manifest's rules, in order: "manifest: no version", "manifest: url must be https",
  // "manifest: bad sha256". A dmg link that is not https is emptied.
  Result<> valid();
};

// Decodes a manifest's bytes (one JSON value; what follows it is ignored) and applies valid().
// Decoding errors: "manifest: %w".
Result<updateManifest> DecodeManifest(std::string_view body);

// An Ed25519 public key, raw.
using PublicKey = std::array<uint8_t, 32>;

// The keys the build trusts for manifests (the build setting VOSTREL_UPDATE_KEYS); empty when
// none was configured.
std::vector<PublicKey> BuiltInKeys();
// The version text and build number this program was built as, and the line "-version" prints.
std::string BuiltVersion();
int64_t BuiltBuild();
std::string VersionLine();

// Checks a detached signature (the ".sig" file: the 64-byte signature in standard base64,
// surrounding white space ignored) over the exact manifest bytes against every trusted key.
// Fails with ErrBadSignature.
Result<> CheckSignature(std::string_view body, std::string_view sig_file,
                        const std::vector<PublicKey>& keys);

// The installed copy that holds this executable: the folder "vostrel" when the executable is
// its "bin/vostrel"; else empty.
std::string bundleOf(const std::string& executable);
// The version text and build of a copy, read from its version.json; empty and 0 when missing or
// not as expected.
std::pair<std::string, int64_t> readBundleVersion(const std::string& bundle);
// Whether the copy's parent folder can be written, on a file system mounted for writing.
bool canReplace(const std::string& bundle);
// The folder a move installs into: `system_dir` (normally /opt) when writable; else
// "<home>/.local/opt" when it exists and is writable, or can be made in a writable home; else
// empty.
std::string applicationsDir(const std::string& system_dir, const std::string& home);

// Checks an unpacked copy: "bin/vostrel" is a regular executable without set-id bits whose
// "-version" (run with all symbols bound at start, under the context) prints `build`.
Result<> verifyBundle(const Context& ctx, const std::string& bundle, int64_t build);

// Starts /bin/sh in a process group of its own that waits until this process has ended (the
// end of a pipe only this process holds; at most a minute), then starts "<bundle>/bin/vostrel"
// with `args` and removes `temp_dir`. Only a failure to start the shell is returned.
Result<> relaunchAfterExit(const std::string& bundle, const std::string& temp_dir,
                           const std::vector<std::string>& args);

// Unpacks a zip archive into `dest` (which must exist and be empty). Refuses (ErrUnsafeEntry)
// absolute paths, "..", hard links, devices, FIFOs and sockets, entries that pass through a link
// and links that lead outside `dest`; drops set-id and sticky bits. Stops with the context.
Result<> Unzip(const Context& ctx, const std::string& archive, const std::string& dest);

// Points the user's desktop entry (<data home>/applications/vostrel.desktop) at the copy's
// executable.
Result<> PointDesktopEntry(const std::string& home, const std::string& bundle);

// What a check or an install answers: the state as it then is and, on failure, the sentence.
struct StateReply {
  UpdateState state{};
  std::optional<Error> error{};
};

using VerifyFunc = std::function<Result<>(const Context&, const std::string& bundle, int64_t)>;
using RelaunchFunc = std::function<Result<>(const std::string& bundle, const std::string& tmp)>;
using RenameFunc = std::function<Result<>(const std::string& from, const std::string& to)>;

struct Config {
  std::string manifest_url{};       // empty (preview): updates unsupported
  std::string executable{};         // empty: this process's executable
  std::vector<std::string> args{};  // this process's arguments, for the new copy
  // The keys trusted for manifests; nothing: the build's. No key: updates unsupported.
  std::optional<std::vector<PublicKey>> keys{};
  std::string ca_file{};   // authorities trusted instead of the system's (empty: the system's)
  Clock* clock = nullptr;  // null: the real clock
  std::string home{};      // empty: $HOME
  std::string system_apps = "/opt";
  // Sends "update:state" with the state; called without any lock held.
  std::function<void(const UpdateState&)> emit{};
  // Asks the application to quit.
  std::function<void()> quit{};
  // Replaceable steps; empty: verifyBundle, relaunchAfterExit (with args), applicationsDir
  // (system_apps, home), rename(2) and canReplace.
  VerifyFunc verify{};
  RelaunchFunc relaunch{};
  std::function<std::string()> appsDir{};
  RenameFunc rename{};
  // Whether a copy can be replaced where it is; empty: canReplace.
  std::function<bool(const std::string& bundle)> replaceable{};
  log::Logger logger{};
};

class UpdateService {
 public:
  // Never fails; every problem in finding the copy or its version makes it unsupported.
  static std::unique_ptr<UpdateService> NewUpdateService(Config config);
  ~UpdateService();
  UpdateService(const UpdateService&) = delete;
  UpdateService& operator=(const UpdateService&) = delete;

  static std::string ServiceName() { return "UpdateService"; }
  // Starts the polling task when updates are supported. Always succeeds.
  Result<> ServiceStartup();
  // Ends the polling task and waits for it. Idempotent; always succeeds.
  Result<> ServiceShutdown();

  UpdateState State() const;
  // A check now (at most 30 seconds); failures answer kUnreachable.
  StateReply Check();
  // Install over the running copy, or into the offered applications folder.
  StateReply Install();
  StateReply MoveToApplications();

  // The path of the running copy (empty when unsupported).
  const std::string& bundle() const { return bundle_; }

 private:
  explicit UpdateService(Config config);
  Result<> check(const Context& ctx);
  Result<updateManifest> fetchManifest(const Context& ctx);
  void loop(const Context& ctx);
  void emit();
  StateReply installTo(const std::string& target);
  Result<std::string> install(const Context& ctx, const updateManifest& m,
                              const std::string& target);
  Result<> download(const Context& ctx, const updateManifest& m, const std::string& file);

  Config cfg_;
  Clock* clock_;
  std::vector<PublicKey> keys_;
  std::string manifestURL_;
  std::string bundle_;
  int64_t current_ = 0;
  std::string version_;

  mutable std::mutex mu_;
  UpdateState state_;                     // guarded by mu_
  std::optional<updateManifest> latest_;  // guarded by mu_

  std::mutex task_mu_;
  std::unique_ptr<TaskGroup> tasks_;  // guarded by task_mu_; the polling task
};

}  // namespace vostrel::updater
