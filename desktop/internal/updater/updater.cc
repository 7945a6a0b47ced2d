// UpdateService: the state, the checks and their polling, and the install.

#include "desktop/internal/updater/updater.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "base/encoding.h"
#include "base/env.h"
#include "base/format.h"
#include "base/http/http.h"
#include "base/primitives/openssl.h"
#include "base/scope_guard.h"

namespace vostrel::updater {

namespace fs = std::filesystem;

namespace {

// A manual check is cut off at 30 seconds by its context although a single request may take 600.
// The polling loop adds no deadline, so there the request limit bounds a slow transfer.
constexpr Duration kFirstCheck = Seconds(20);
constexpr Duration kCheckEvery = Seconds(4 * 60 * 60);
constexpr Duration kCheckTimeout = Seconds(30);
constexpr Duration kRequestTimeout = Seconds(10 * 60);
constexpr Duration kInstallTimeout = Seconds(15 * 60);

// An error whose text is shown to the user as it stands.
struct UserErrorTag {};
Error UserError(std::string text) { return Error::WithDetail(UserErrorTag{}, std::move(text)); }

// The text of the first user error in err's chain, or empty.
std::string UserSentence(const Error& err) {
  // A tagged error answers with its own text and its causes are not searched. Untagged wrappers
  // such as "verify: %w" are looked through depth first, and an empty answer sends installTo to
  // kCatchAll.
  if (err.Detail<UserErrorTag>() != nullptr) return err.Text();
  for (const auto& c : err.Causes()) {
    if (auto s = UserSentence(c); !s.empty()) return s;
  }
  return {};
}

std::string StatusText(int status) {
  switch (status) {
    case 200:
      return "200 OK";
    case 301:
      return "301 Moved Permanently";
    case 302:
      return "302 Found";
    case 304:
      return "304 Not Modified";
    case 400:
      return "400 Bad Request";
    case 401:
      return "401 Unauthorized";
    case 403:
      return "403 Forbidden";
    case 404:
      return "404 Not Found";
    case 410:
      return "410 Gone";
    case 429:
      return "429 Too Many Requests";
    case 500:
      return "500 Internal Server Error";
    case 502:
      return "502 Bad Gateway";
    case 503:
      return "503 Service Unavailable";
    case 504:
      return "504 Gateway Timeout";
    default:
      return std::to_string(status);
  }
}

std::string SelfExecutable() {
  std::error_code ec;
  auto p = fs::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : p.string();
}

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

std::unique_ptr<UpdateService> UpdateService::NewUpdateService(Config config) {
  return std::unique_ptr<UpdateService>(new UpdateService(std::move(config)));
}

// Sets the defaults, then looks for the installed copy. An early return leaves bundle_ empty and
// state_.supported false, and ServiceStartup, Check and Install rely on those, so the members are
// filled only after the last test has passed.
UpdateService::UpdateService(Config config) : cfg_(std::move(config)) {
  clock_ = cfg_.clock ? cfg_.clock : &RealClock();
  if (cfg_.home.empty()) cfg_.home = HomeFolder();
  keys_ = cfg_.keys ? *cfg_.keys : BuiltInKeys();
  if (!cfg_.verify) cfg_.verify = verifyBundle;
  if (!cfg_.relaunch) {
    cfg_.relaunch = [args = cfg_.args](const std::string& bundle, const std::string& tmp) {
      return relaunchAfterExit(bundle, tmp, args);
    };
  }
  if (!cfg_.appsDir) {
    // Copies cfg_.home after the empty value was replaced above; moved ahead of that step, it
    // would keep the empty one.
    cfg_.appsDir = [sys = cfg_.system_apps, home = cfg_.home] {
      return applicationsDir(sys, home);
    };
  }
  if (!cfg_.replaceable) cfg_.replaceable = canReplace;
  if (!cfg_.rename) {
    cfg_.rename = [](const std::string& from, const std::string& to) -> Result<> {
      if (::rename(from.c_str(), to.c_str()) == 0) return Ok();
      return Error(Sprintf("rename %s %s: %s", from, to, std::strerror(errno)));
    };
  }

  // Preview, or a build that trusts no key: no updates.
  if (cfg_.manifest_url.empty() || keys_.empty()) return;
  std::string exe = cfg_.executable.empty() ? SelfExecutable() : cfg_.executable;
  if (exe.empty()) return;
  std::error_code ec;
  // Links are resolved because bundleOf judges by the path: a link /usr/bin/vostrel to
  // /opt/vostrel/bin/vostrel must lead to /opt/vostrel. If resolving fails, the path is used as
  // given.
  if (auto resolved = fs::canonical(exe, ec); !ec) exe = resolved.string();
  std::string bundle = bundleOf(exe);
  if (bundle.empty()) return;
  auto [version, build] = readBundleVersion(bundle);
  if (build == 0) return;
  manifestURL_ = cfg_.manifest_url;
  bundle_ = bundle;
  current_ = build;
  version_ = version;
  state_.supported = true;
  state_.current = version;
}

UpdateService::~UpdateService() { (void)ServiceShutdown(); }

Result<> UpdateService::ServiceStartup() {
  if (bundle_.empty()) return Ok();  // not supported
  std::lock_guard l(task_mu_);
  if (tasks_) return Ok();
  tasks_ = std::make_unique<TaskGroup>(Context::Background(clock_));
  tasks_->Go([this](const Context& ctx) { loop(ctx); });
  return Ok();
}

Result<> UpdateService::ServiceShutdown() {
  std::unique_ptr<TaskGroup> tasks;
  {
    std::lock_guard l(task_mu_);
    // Taken out under the lock but waited for outside it, since Wait can last until a running
    // request notices the cancel. A repeated call finds null and does nothing.
    tasks = std::move(tasks_);
  }
  if (tasks) {
    tasks->Cancel();
    tasks->Wait();
  }
  return Ok();
}

void UpdateService::loop(const Context& ctx) {
  Duration delay = kFirstCheck;
  for (;;) {
    if (!SleepFor(ctx, delay)) return;
    if (auto r = check(ctx); !r) {
      if (ctx.Done()) return;
      cfg_.logger.Warn(Sprintf("update: check: %v", r.error()));
    }
    // Applies after a failure too: a failed first check is tried again in four hours, not in 20
    // seconds.
    delay = kCheckEvery;
  }
}

UpdateState UpdateService::State() const {
  std::lock_guard l(mu_);
  return state_;
}

void UpdateService::emit() {
  // State() takes and releases mu_ before the callback starts, so the callback may call the
  // service again. Callers must not hold mu_ here; the mutex is not recursive.
  if (cfg_.emit) cfg_.emit(State());
}

// Fetches the body, then its signature, and decodes only after CheckSignature has accepted the
// exact bytes received. A changed order would let unsigned input reach the JSON parser.
Result<updateManifest> UpdateService::fetchManifest(const Context& ctx) {
  http::Request req{
      .method = "GET",
      .url = manifestURL_,
      .headers = {{"Cache-Control", "no-cache"}},
      .timeout = kRequestTimeout,
      .success_min = 200,
      .success_max = 200,
      .success_limit = kMaxManifest,
      .error_limit = 0,
      .ca_file = cfg_.ca_file,
      .https_only = true,
  };
  auto resp = http::Perform(ctx, req);
  if (!resp) return resp.error();
  if (resp->status != 200) return Error("manifest: " + StatusText(resp->status));
  // The signature covers the whole body, so a body past the limit cannot be checked.
  if (resp->over_limit) return Wrap(http::BodyTooLarge(kMaxManifest), "manifest: %w");
  if (resp->body_error) return Wrap(*resp->body_error, "manifest: %w");
  const std::string body = std::move(resp->body);

  req.url = manifestURL_ + ".sig";
  // A 64-byte signature is 88 characters in base64, so 1024 leaves room for white space.
  req.success_limit = 1024;
  auto sig = http::Perform(ctx, req);
  if (!sig) return sig.error();
  if (sig->status != 200 || sig->over_limit || sig->body_error) return ErrBadSignature;
  VOSTREL_RETURN_IF_ERROR(CheckSignature(body, sig->body, keys_));
  return DecodeManifest(body);
}

// Run by the polling task and by Check, possibly at the same time, which is why the network and
// file system work comes before the lock and the builds are compared under it.
Result<> UpdateService::check(const Context& ctx) {
  auto m = fetchManifest(ctx);
  if (!m) return m.error();
  // Where the update could go: asked before taking the lock (file system calls and callbacks).
  const bool can_install = cfg_.replaceable(bundle_);
  std::string apps;
  if (!can_install && cfg_.appsDir) apps = cfg_.appsDir();
  {
    std::lock_guard l(mu_);
    // With build 100 running, an answer of 100 or 90 is a success that changes nothing. During an
    // install the status belongs to installTo.
    if (m->build <= current_ || state_.status == "installing") return Ok();
    // Checks may finish out of order: an older answer never replaces a newer one.
    if (latest_ && m->build < latest_->build) return Ok();
    // An equal build gets this far too, so a repeated check turns an earlier "error" back into
    // "available".
    latest_ = *m;
    state_.status = "available";
    state_.available = m->version;
    state_.download = m->dmg;
    state_.canInstall = can_install;
    state_.canMove = false;
    state_.moveTo.clear();
    // For a copy at /opt/vostrel an answer of /opt is no offer: moving there would mean replacing
    // the copy where it is, already ruled out.
    if (!can_install && !apps.empty() && fs::path(apps) != fs::path(bundle_).parent_path()) {
      state_.canMove = true;
      state_.moveTo = apps;
    }
    state_.error.clear();
  }
  emit();
  return Ok();
}

StateReply UpdateService::Check() {
  UpdateState s = State();
  if (!s.supported) return {s, std::nullopt};
  auto [ctx, cancel] = WithTimeout(Context::Background(clock_), kCheckTimeout);
  ScopeGuard release(cancel);
  if (auto r = check(ctx); !r) {
    cfg_.logger.Warn(Sprintf("update: check: %v", r.error()));
    return {State(), Error(kUnreachable)};
  }
  return {State(), std::nullopt};
}

StateReply UpdateService::Install() { return installTo(bundle_); }

StateReply UpdateService::MoveToApplications() {
  std::string target;
  {
    std::lock_guard l(mu_);
    if (state_.canMove && !state_.moveTo.empty() && !bundle_.empty()) {
      // The folder's own name is kept: a copy at /srv/vostrel offered /opt goes to /opt/vostrel.
      // Without an offer target stays empty, which installTo refuses.
      target = (fs::path(state_.moveTo) / fs::path(bundle_).filename()).string();
    }
  }
  return installTo(target);
}

StateReply UpdateService::installTo(const std::string& target) {
  if (target.empty()) return {State(), Error(kCannotInstallThere)};
  updateManifest m;
  {
    std::lock_guard l(mu_);
    if (!latest_ || state_.status == "installing") return {state_, std::nullopt};
    m = *latest_;
    // Set in the same locked step that tests it, so of two calls one goes on and the other just
    // gets the state. check holds back while it stands.
    state_.status = "installing";
    state_.error.clear();
  }
  emit();

  auto [ctx, cancel] = WithTimeout(Context::Background(clock_), kInstallTimeout);
  ScopeGuard release(cancel);
  auto tmp = install(ctx, m, target);
  if (!tmp) {
    cfg_.logger.Warn(Sprintf("update: install %s: %v", m.version, tmp.error()));
    std::string sentence = UserSentence(tmp.error());
    if (sentence.empty()) sentence = kCatchAll;
    UpdateState copy;
    {
      std::lock_guard l(mu_);
      state_.status = "error";
      state_.error = sentence;
      copy = state_;
    }
    emit();
    return {copy, Error(sentence)};
  }
  if (target != bundle_) {
    if (auto r = PointDesktopEntry(cfg_.home, target); !r) {
      cfg_.logger.Warn(Sprintf("update: desktop entry: %v", r.error()));
    }
  }
  // From here the temporary folder belongs to the relaunch step. It comes before quit because, if
  // it fails, nothing would start the new copy; the program then stays open with kRelaunchFailed.
  if (auto r = cfg_.relaunch(target, *tmp); !r) {
    cfg_.logger.Warn(Sprintf("update: relaunch: %v", r.error()));
    UpdateState copy;
    {
      std::lock_guard l(mu_);
      state_.status = "error";
      state_.error = kRelaunchFailed;
      copy = state_;
    }
    emit();
    return {copy, Error(kRelaunchFailed)};
  }
  if (cfg_.quit) cfg_.quit();
  return {State(), std::nullopt};
}

// Prepares the new copy in a temporary folder beside the target, then swaps with two renames. A
// failure before the first rename leaves the target untouched. On success the returned folder may
// hold the old copy as "old" and passes to the caller.
Result<std::string> UpdateService::install(const Context& ctx, const updateManifest& m,
                                           const std::string& target) {
  const fs::path target_path(target);
  const fs::path parent = target_path.parent_path();
  std::error_code ec;
  // Missing folders are made with 0755 (before the process's mask); existing ones stay as they are.
  std::vector<fs::path> missing;
  // For <home>/.local/opt with neither folder present this collects opt, then .local, and the loop
  // below makes them in reverse. symlink_status lets a dangling link count as existing.
  for (fs::path p = parent; !p.empty() && !fs::exists(fs::symlink_status(p, ec));
       p = p.parent_path()) {
    missing.push_back(p);
    if (p == p.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), 0755) != 0 && errno != EEXIST) break;
  }
  if (!fs::is_directory(parent, ec)) {
    return UserError(
        Sprintf("Vostrel cannot write to %s. Download the new version from Zav.", parent.string()));
  }
  // Must share the target's file system, since rename(2) does not cross from one to another.
  // mkdtemp writes the final name into tmpl.
  std::string tmpl = (parent / ".Vostrel-update-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) {
    return UserError(
        Sprintf("Vostrel cannot write to %s, so it cannot update itself. Download the new version "
                "from Zav.",
                parent.string()));
  }
  const fs::path tmp(tmpl);
  bool keep_tmp = false;
  ScopeGuard cleanup([&] {
    if (!keep_tmp) fs::remove_all(tmp, ec);
  });

  const fs::path zip = tmp / "update.zip";
  VOSTREL_RETURN_IF_ERROR(download(ctx, m, zip.string()));
  const fs::path unpacked = tmp / "new";
  if (::mkdir(unpacked.c_str(), 0700) != 0) {
    return Error(Sprintf("unzip: mkdir: %s", std::strerror(errno)));
  }
  if (auto r = Unzip(ctx, zip.string(), unpacked.string()); !r) {
    return Wrap(r.error(), "unzip: %w");
  }
  fs::remove(zip, ec);

  const std::string name = target_path.filename().string();
  const fs::path fresh = unpacked / name;
  if (!fs::is_directory(fs::symlink_status(fresh, ec)))
    return Error(Sprintf("zip has no %s", name));
  // Compared before cfg_.verify, which by default runs the new program.
  if (auto [v, build] = readBundleVersion(fresh.string()); build != m.build) {
    return Error(Sprintf("zip is build %d, manifest says %d", build, m.build));
  }
  if (auto r = cfg_.verify(ctx, fresh.string(), m.build); !r) return Wrap(r.error(), "verify: %w");

  const fs::path old = tmp / "old";
  bool moved_aside = false;
  // rename(2) does not replace a folder that has contents, so an existing copy is set aside first;
  // it is also what the restore below puts back.
  if (fs::exists(fs::symlink_status(target_path, ec))) {
    if (auto r = cfg_.rename(target, old.string()); !r) {
      return Wrap(r.error(), "move old aside: %w");
    }
    moved_aside = true;
  }
  if (auto r = cfg_.rename(fresh.string(), target); !r) {
    if (moved_aside) {
      if (auto back = cfg_.rename(old.string(), target); !back) {
        // The temporary folder now holds the only copy: it stays, and the user is told where.
        cfg_.logger.Error(Sprintf("update: restore old bundle: %v", back.error()));
        keep_tmp = true;
        return Error::WithDetail(
            UserErrorTag{},
            Sprintf("The update could not be finished. Your previous copy of Vostrel is in %s.",
                    old.string()),
            {Wrap(r.error(), "move new in: %w"), back.error()});
      }
    }
    return Wrap(r.error(), "move new in: %w");
  }
  // The folder outlives this call because relaunching removes it, old copy included.
  keep_tmp = true;
  return tmp.string();
}

// Hashes and writes the body chunk by chunk, so the archive is not held whole in memory. On
// failure a partial file remains for install's cleanup.
Result<> UpdateService::download(const Context& ctx, const updateManifest& m,
                                 const std::string& file) {
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return Error(Sprintf("download: create: %s", std::strerror(errno)));
  primitives::MdCtxPtr md(EVP_MD_CTX_new());
  if (!md || EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) != 1) {
    ::close(fd);
    return Error("download: sha256: " + primitives::TakeOpenSslError());
  }
  int64_t copied = 0;
  bool too_large = false;
  std::optional<Error> write_error;
  http::Request req{
      .method = "GET",
      .url = m.url,
      .timeout = kRequestTimeout,
      .success_min = 200,
      .success_max = 200,
      .error_limit = 0,
      .sink = [&](std::string_view chunk) -> Result<> {
        size_t take = chunk.size();
        // Tested before writing: exactly 536870912 bytes pass, one more stops the transfer. The
        // flag lets the code after Perform tell this stop from a broken connection.
        if (copied + static_cast<int64_t>(take) > kMaxArchive) {
          too_large = true;
          return ErrTooLarge;
        }
        EVP_DigestUpdate(md.get(), chunk.data(), take);
        const char* p = chunk.data();
        // write(2) may take only part of the chunk, or be interrupted before taking any.
        while (take > 0) {
          ssize_t n = ::write(fd, p, take);
          if (n < 0) {
            if (errno == EINTR) continue;
            write_error = Error(Sprintf("write: %s", std::strerror(errno)));
            return *write_error;
          }
          p += n;
          take -= static_cast<size_t>(n);
        }
        copied += static_cast<int64_t>(chunk.size());
        return Ok();
      },
      .ca_file = cfg_.ca_file,
      .https_only = true,
  };
  auto resp = http::Perform(ctx, req);
  // close can report a write error that was delayed, so its result counts as part of the download.
  bool closed = ::close(fd) == 0;
  if (!resp) {
    // An expired deadline goes up untagged and ends as kCatchAll; a failure of the connection gets
    // kDownloadFailed, with the cause kept for the log.
    if (ctx.Done()) return resp.error();
    return Error::WithDetail(UserErrorTag{}, kDownloadFailed, {resp.error()});
  }
  if (resp->status != 200) return Error("download: " + StatusText(resp->status));
  if (too_large) return ErrTooLarge;
  if (resp->body_error || !closed) {
    if (ctx.Done()) return ctx.Err().error();
    return UserError(kDownloadFailed);
  }
  if (m.size > 0 && m.size != copied) {
    return Error(Sprintf("download: %d bytes, manifest says %d", copied, m.size));
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(md.get(), digest, &len);
  std::string got = HexEncode(std::span<const uint8_t>(digest, len));
  // The manifest is signed, so this match extends its signature to the archive. Hex in capitals is
  // accepted.
  if (got != Lower(m.sha256)) {
    return Error(Sprintf("download: sha256 %s, manifest says %s", got, m.sha256));
  }
  return Ok();
}

}  // namespace vostrel::updater
