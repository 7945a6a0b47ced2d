// Organisation backups for the account: the engine per workspace, the background loop and its
// kick, the notices on the snapshot's workspaces, the settings view's operations and the export
// of a member's backup.
#include "desktop/internal/app/backups.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>
#include <utility>

#include "backup/v1/backup.pb.h"
#include "base/format.h"
#include "base/text.h"
#include "client/chatapi/client.h"
#include "client/crypto/libsignal/engine.h"
#include "client/payload/payload.h"
#include "client/store/db.h"
#include "client/store/keystore.h"
#include "desktop/internal/app/app.h"
#include "desktop/internal/debuglog/debuglog.h"
#include "desktop/internal/shell/json.h"
#include "desktop/internal/uierr/uierr.h"
#include "proto/proto_util.h"

namespace vostrel::app {

namespace {

// Handed to each workspace engine as its AppVersion in backupDevice.
constexpr std::string_view kAppVersion = "0.1.0-dev";
// The longest the loop waits between passes. A kick ends the wait early but does not reset the
// ticker.
constexpr Duration kBackupEvery = std::chrono::minutes(5);

// Shared answer of ApproveBackupKey and GrantHistoryRestore when the id they were given is not in
// the list just fetched from the server.
const Error& ErrRequestGone() {
  static const Error err = uierr::New("That request is no longer waiting.");
  return err;
}

// Writes `data` to `path` (created or truncated) with permissions 0600.
Result<> WritePrivateFile(const std::string& path, std::string_view data) {
  // The mode given here applies only when the file is created, and the umask can narrow it. A file
  // that already exists keeps its old mode until the fchmod below.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return Errorf("app: create %s: %s", path, std::strerror(errno));
  Result<> out = Ok();
  // Runs before the first byte is written, so the contents never sit in a file that others may
  // read. If it fails, the loop below is skipped and the file stays empty.
  if (::fchmod(fd, 0600) != 0) out = Errorf("app: chmod %s: %s", path, std::strerror(errno));
  size_t done = 0;
  // A single write may take fewer bytes than asked, so the loop goes on from `done` until
  // everything is out or an error is set.
  while (out && done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      // A signal interrupted the call before anything was written, so the same range is tried
      // again.
      if (errno == EINTR) continue;
      out = Errorf("app: write %s: %s", path, std::strerror(errno));
      break;
    }
    done += static_cast<size_t>(n);
  }
  // The descriptor is closed on every path past the open, but a close error is reported only when
  // nothing failed earlier, so the first cause is the one returned.
  if (::close(fd) != 0 && out) out = Errorf("app: close %s: %s", path, std::strerror(errno));
  return out;
}

// "YYYY-MM-DD HH:MM" of a Unix millisecond time in UTC.
std::string UtcMinute(int64_t ms) {
  // For example, 90061000 ms is one day, 1 h, 1 min and 1 s after the epoch: the day floors to
  // 1970-01-02, the remainder to 01:01, and the seconds are dropped. Flooring, unlike truncation,
  // also keeps times before 1970 on the right day, so -1 ms gives 23:59 of the day before the
  // epoch.
  const auto t = std::chrono::sys_time<std::chrono::milliseconds>(std::chrono::milliseconds(ms));
  const auto day = std::chrono::floor<std::chrono::days>(t);
  const std::chrono::year_month_day ymd{day};
  const std::chrono::hh_mm_ss hms{std::chrono::floor<std::chrono::minutes>(t - day)};
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u %02d:%02d", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()));
  return buf;
}

// The local "YYYY-MM-DD HHMM" of now, for the export folder's name.
std::string LocalStamp(TimePoint now) {
  // to_time_t takes only the system clock's own duration, so the time point is cast to it first.
  const std::time_t t = std::chrono::system_clock::to_time_t(
      std::chrono::time_point_cast<std::chrono::system_clock::duration>(now));
  std::tm tm{};
  ::localtime_r(&t, &tm);
  char buf[32];
  // Hours and minutes are joined without a colon because the result becomes part of a folder name.
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H%M", &tm);
  return buf;
}

}  // namespace

// --- Pure parts -----------------------------------------------------------------------------

std::optional<shell::BackupNotice> backupNotice(const backupsync::Status* status) {
  // Callers may pass null for a status they do not have. An empty result is also how a workspace
  // with backups off loses its notice.
  if (status == nullptr || !status->Enabled) return std::nullopt;
  shell::BackupNotice n{
      .OrgName = status->OrgName,
      .SinceMs = status->EnabledAtMs,
      .RetentionDays = status->RetentionDays,
      .IncludeFiles = status->IncludeFiles,
      .Fingerprint = status->Fingerprint,
      .KeyProblem = status->KeyProblem ? std::string(kBackupKeyProblem) : std::string(),
      .Restores = {},
      .Admin = status->IsAdmin,
      .KeyHolder = status->IsKeyHolder,
      .HasBackup = status->HasBackup,
  };
  // Restores are copied one by one because the notice keeps only the time and who granted each.
  for (const auto& r : status->Restores) {
    n.Restores.push_back({.AtMs = r.CreatedAtMs, .GrantedBy = r.GrantedBy});
  }
  return n;
}

namespace {

// Byte fields as the server writes them: standard base64, null when empty.
nlohmann::ordered_json B64(const Bytes& b) {
  // An empty field becomes JSON null rather than an empty string, so a reader can tell a key that
  // is not there by its type.
  if (b.empty()) return nullptr;
  return Base64Encode(b);
}

nlohmann::ordered_json DeviceKeysJson(const chatapi::DeviceKeys& d) {
  return {{"user_id", d.UserID},
          {"device_id", d.DeviceID},
          {"identity_key", B64(d.IdentityKey)},
          {"sealing_key", B64(d.SealingKey)},
          {"sealing_signature", B64(d.SealingSignature)}};
}

// The ItemJson overloads are picked by element type in ListJson. A new list in the overview needs
// an overload of its own, or ListJson does not compile for it.
nlohmann::ordered_json ItemJson(const chatapi::KeyHolder& k) {
  return {{"user_id", k.UserID}, {"device_id", k.DeviceID},     {"email", k.Email},
          {"name", k.Name},      {"device_name", k.DeviceName}, {"since_ms", k.SinceMs}};
}

nlohmann::ordered_json ItemJson(const chatapi::KeyHolderRequest& r) {
  return {{"id", r.ID},
          {"email", r.Email},
          {"name", r.Name},
          {"device_name", r.DeviceName},
          {"created_at_ms", r.CreatedAtMs},
          {"device", DeviceKeysJson(r.Device)}};
}

nlohmann::ordered_json ItemJson(const chatapi::RestoreRequest& r) {
  return {{"id", r.ID},
          {"user_id", r.UserID},
          {"email", r.Email},
          {"name", r.Name},
          {"device_name", r.DeviceName},
          {"device_created_at_ms", r.DeviceCreatedMs},
          {"created_at_ms", r.CreatedAtMs},
          {"device", DeviceKeysJson(r.Device)}};
}

nlohmann::ordered_json ItemJson(const chatapi::BackupMember& m) {
  return {{"user_id", m.UserID},
          {"email", m.Email},
          {"name", m.Name},
          {"segments", m.Segments},
          {"bytes", m.Bytes},
          {"first_item_ms", m.FirstItemMs},
          {"last_item_ms", m.LastItemMs},
          {"last_commit_ms", m.LastCommitMs},
          {"is_member", m.IsMember},
          {"held", m.Held}};
}

template <typename T>
nlohmann::ordered_json ListJson(const std::vector<T>& items) {
  // Starts as an explicit array because a default-constructed JSON value is null, and an empty
  // list has to come out as [].
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& item : items) out.push_back(ItemJson(item));
  return out;
}

}  // namespace

json::OrderedJson ToJson(const BackupOverview& v) {
  json::OrderedJson o = json::OrderedJson::object();
  o["enabled"] = v.Enabled;
  // Without a notice the key is left out altogether instead of being written as null.
  if (v.Notice) o["notice"] = shell::ToJson(*v.Notice);
  o["rotationRecommended"] = v.RotationRecommended;
  o["keyHolders"] = ListJson(v.KeyHolders);
  o["holderRequests"] = ListJson(v.HolderRequests);
  o["restoreRequests"] = ListJson(v.RestoreRequests);
  o["members"] = ListJson(v.Members);
  return o;
}

Error backupErr(Error err) {
  // Only this one refusal reason takes the server's own message as the sentence shown. The
  // original error is wrapped, not replaced, so the cause stays attached. Other server refusals
  // fall through to the check below and then to the unchanged return.
  if (const auto* refused = As<chatapi::Error>(err);
      refused != nullptr && refused->Reason == "apps_need_update") {
    return uierr::Wrap(refused->Message, std::move(err));
  }
  if (Is(err, backupsync::ErrNotKeyHolder)) {
    return uierr::Wrap(
        "This device does not hold your organisation's backup key yet. Ask another admin to "
        "approve it, or enter the recovery code.",
        std::move(err));
  }
  return err;
}

// Each frame goes from the record struct to wire bytes, then to the generated protobuf message, to
// its JSON text, and is parsed back into a value so that the whole array can be indented as one
// document. The file is written only after the last frame has converted, so a frame that fails
// leaves any file already at `path` untouched.
Result<> writeFramesJSON(const std::string& path, std::span<const backuppb::Frame> frames) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  ::vostrel::backup::v1::Frame pb;
  for (const auto& frame : frames) {
    auto bytes = backuppb::Encode(frame);
    if (!bytes) return Wrap(bytes.error(), "app: backup.json: %w");
    VOSTREL_RETURN_IF_ERROR(protoutil::Decode(*bytes, &pb));
    auto text = protoutil::ToJson(pb);
    if (!text) return Wrap(text.error(), "app: backup.json: %w");
    // Parsing runs with exceptions off, so bad text yields a discarded value that is tested on the
    // next line.
    auto parsed = nlohmann::ordered_json::parse(*text, nullptr, false);
    if (parsed.is_discarded()) return Errorf("app: backup.json: a frame's JSON does not parse");
    list.push_back(std::move(parsed));
  }
  // With the replace handler, a string that is not valid UTF-8 gets replacement characters. The
  // library's default would throw from dump.
  return WritePrivateFile(path, list.dump(2, ' ', false, nlohmann::json::error_handler_t::replace));
}

// Works in two passes. The first collects names, conversation titles and lines from the frames;
// the second sorts the lines and writes the page. Lines hold ids rather than names, so a person or
// conversation frame may come after the messages that refer to it.
std::string transcript(std::span<const backuppb::Frame> frames) {
  struct Line {
    int64_t at_ms;
    std::string conversation;
    std::string author;
    // Both parts go into the page as they are, so whoever fills them must escape the person's text
    // first. The author's name between them is escaped at output.
    std::string before;  // the text before the author's name (escaped HTML)
    std::string after;   // the text after it (escaped HTML)
  };
  std::map<std::string, std::string> names;
  std::map<std::string, std::string> conversations;
  std::set<std::string> seen;
  std::vector<Line> lines;
  for (const auto& f : frames) {
    if (const auto* p = f.person()) {
      if (!p->name.empty()) {
        names[p->user_id] = p->name;
      } else if (auto it = names.find(p->user_id); it == names.end() || it->second.empty()) {
        names[p->user_id] = p->email;
      }
    } else if (const auto* c = f.conversation()) {
      conversations[c->id] = c->name;
    } else if (const auto* m = f.message()) {
      // The first message with a given client id is kept and later copies are dropped. Messages
      // without an id skip the set, since otherwise all of them but the first would count as
      // duplicates.
      if (!m->client_msg_id.empty() && !seen.insert(m->client_msg_id).second) continue;
      const payload::Content content = payload::Decode(m->body);
      lines.push_back({m->sent_at_ms, m->conversation_id, m->author_user_id, "<b>",
                       "</b>: " + text::EscapeHtml(content.Text)});
    } else if (const auto* r = f.reaction()) {
      lines.push_back(
          {r->at_ms, r->conversation_id, r->user_id, "<i>",
           std::string(r->on ? " reacted " : " took back ") + text::EscapeHtml(r->emoji) + "</i>"});
    } else if (const auto* d = f.deletion()) {
      // A deletion adds a line of its own and removes nothing, so the message it refers to stays
      // in the transcript.
      lines.push_back({d->at_ms, d->conversation_id, d->by_user_id, "<i>",
                       " deleted a message (the original is kept above)</i>"});
    }
  }
  // Sorting by conversation id first brings each conversation's lines together, which the heading
  // check below relies on. The sort is stable, so lines of the same millisecond keep the order of
  // their frames, such as a message and a reaction to it.
  std::stable_sort(lines.begin(), lines.end(), [](const Line& a, const Line& b) {
    if (a.conversation != b.conversation) return a.conversation < b.conversation;
    return a.at_ms < b.at_ms;
  });

  std::string out =
      "<!doctype html><meta charset=utf-8><title>Vostrel backup</title>"
      "<style>body{font:14px system-ui;max-width:760px;margin:2em auto}h2{margin-top:2em}"
      "p{margin:.3em 0}time{color:#888;font-size:12px;margin-right:.6em}</style>";
  for (size_t i = 0; i < lines.size(); ++i) {
    const Line& l = lines[i];
    if (i == 0 || l.conversation != lines[i - 1].conversation) {
      auto it = conversations.find(l.conversation);
      // A conversation with no frame of its own and one with an empty name get the same heading.
      const std::string heading =
          it == conversations.end() || it->second.empty() ? "Direct message" : it->second;
      out += "<h2>" + text::EscapeHtml(heading) + "</h2>";
    }
    auto who = names.find(l.author);
    // Falls back to the raw user id when neither a name nor an email was seen for the author.
    const std::string author = who == names.end() || who->second.empty() ? l.author : who->second;
    out += "<p><time>" + UtcMinute(l.at_ms) + "</time>" + l.before + text::EscapeHtml(author) +
           l.after + "</p>";
  }
  return out;
}

// --- The engine of a workspace ----------------------------------------------------------------

// A workspace's backup engine with what keeps its parts alive for the operation.
struct Client::BackupEngine {
  // `device` holds raw pointers into the three members above it. Members are destroyed in reverse
  // order, so declaring `device` last makes it go first, while what it points to still exists.
  std::shared_ptr<chatapi::Client> api;
  std::shared_ptr<store::DB> db;
  libsignal::Curve curve;
  backupsync::Device device;
};

Result<std::unique_ptr<Client::BackupEngine>> Client::backupDevice(const Context& ctx,
                                                                   std::string_view workspace_id) {
  // The engine lives on the heap because `device` stores the address of `curve`. Moving the
  // unique_ptr to the caller leaves that address valid, where moving the struct itself would not.
  auto e = std::make_unique<BackupEngine>();
  std::string user_id;
  uint32_t device_id = 0;
  std::function<TimePoint()> now;
  {
    // The lock covers only the copying of the account's state. The shared pointers keep the client
    // and the database alive after it is released, even if the account drops them during the
    // operation.
    std::lock_guard lock(mu_);
    if (!api_ || !acct_ || !db_) return ErrNotSignedIn();
    e->api = api_;
    e->db = db_;
    user_id = acct_->UserID;
    device_id = acct_->DeviceID;
    now = hooks_.BackupNow;
  }
  // An empty signer is treated like a missing account, so no engine is built that could not sign
  // with the identity key.
  auto sign = identitySigner();
  if (!sign) return ErrNotSignedIn();
  auto identity = e->db->Keys().GetIdentityKeyPair(ctx);
  if (!identity) return std::move(identity).error();
  e->device = backupsync::Device{
      .API = e->api.get(),
      .DB = e->db.get(),
      .Curve = &e->curve,
      .WorkspaceID = std::string(workspace_id),
      .UserID = std::move(user_id),
      .DeviceID = device_id,
      .AppVersion = std::string(kAppVersion),
      .IdentityKey = identity->PublicKey,
      .SignWithIdentity = std::move(sign),
      .Now = std::move(now),
  };
  return e;
}

// --- The loop ---------------------------------------------------------------------------------

void Client::kickBackups() { (void)backup_kick_.TryPush(true); }

// The first pass runs at once, without waiting for the ticker. After that each pass waits for a
// tick or a kick, and the loop ends when the context is done or the wait fails.
void Client::backupLoop(const Context& ctx) {
  Ticker ticker(ctx.clock(), kBackupEvery);
  while (!ctx.Done()) {
    runBackups(ctx);
    while (true) {
      auto woke = WaitAny(ctx, {&ticker.C(), &backup_kick_});
      if (!woke) return;
      // Kicks and ticks that came meanwhile collapse into the one pass.
      const bool ticked = ticker.C().TryPop().has_value();
      const bool kicked = backup_kick_.TryPop().has_value();
      if (ticked || kicked) break;
    }
  }
}

// One pass in three steps: read every workspace's status and apply granted restores, publish the
// statuses for stampBackups, then tick the workspaces this device writes. Recording is switched
// off at the end only when there are none.
void Client::runBackups(const Context& ctx) {
  std::shared_ptr<chatapi::Client> api;
  std::shared_ptr<store::DB> db;
  {
    std::lock_guard lock(mu_);
    api = api_;
    db = db_;
  }
  if (!api) return;
  auto workspaces = api->ListWorkspaces(ctx);
  if (!workspaces) {
    debuglog::Printf("backups: account=%s list workspaces: %v", id_, workspaces.error());
    // Leaves the statuses of the previous pass in place, so a failed listing does not blank the
    // notices.
    return;
  }
  auto statuses = std::make_shared<BackupStatuses>();
  // Recording stops only on a definite answer: every workspace said it is off or not writable
  // here. A status that could not be read might have said otherwise.
  bool every_status_read = true;
  std::vector<std::pair<int64_t, std::string>> writers;  // (backups since, workspace)
  for (size_t i = 0; i < workspaces->size(); ++i) {
    const std::string& ws = (*workspaces)[i].ID;
    auto engine = backupDevice(ctx, ws);
    // Ends the whole pass before anything is published, since the parts an engine needs belong to
    // the account and not to the workspace.
    if (!engine) return;
    const backupsync::Device& d = (*engine)->device;
    // Done once per pass, with the first workspace's engine. A failure is only logged, and the
    // statuses are still read.
    if (i == 0) {
      if (auto sealing = d.EnsureSealingKey(ctx); !sealing) {
        debuglog::Printf("backups: account=%s sealing key: %v", id_, sealing.error());
      }
    }
    auto status = d.Status(ctx);
    if (!status) {
      // The workspace is missing from the new cache, so stampBackups will ask for its status
      // directly. The flag also keeps recording on at the end of this pass.
      every_status_read = false;
      continue;
    }
    if (status->Enabled && status->CanWrite) writers.emplace_back(status->EnabledAtMs, ws);
    if (status->PendingRestoreGrants > 0) {
      auto [report, err] = d.Restore(ctx);
      // `err` is a Result, so `!err` means the restore failed. The report is looked at either way,
      // because some messages may have been restored before the failure.
      if (!err) debuglog::Printf("backups: account=%s restore: %v", id_, err.error());
      if (report.Messages > 0) {
        debuglog::Printf("backups: account=%s restored %d messages", id_, report.Messages);
      }
    }
    // The status is moved from here, so its fields must be read above this line.
    statuses->by_workspace[ws] = std::move(*status);
  }
  {
    // The finished map is swapped in as a whole. A reader that copied the old pointer goes on with
    // the old map, so neither side holds the lock while using it.
    std::lock_guard lock(mu_);
    backup_statuses_ = statuses;
  }
  // Every workspace this member writes is ticked. The store keeps one start of recording for
  // the account and each tick sets it to its workspace's: the earliest start goes last, so that
  // no workspace's changes fall before it.
  std::stable_sort(writers.begin(), writers.end(),
                   [](const auto& a, const auto& b) { return a.first > b.first; });
  for (const auto& [since, ws] : writers) {
    // The engines of the status loop are gone by now, so each writer gets a new one. It also picks
    // up the account's state as it is at this moment.
    auto engine = backupDevice(ctx, ws);
    if (!engine) return;
    auto [report, err] = (*engine)->device.Tick(ctx, false);
    if (!err) debuglog::Printf("backups: account=%s tick: %v", id_, err.error());
    if (report.Records > 0) {
      debuglog::Printf("backups: account=%s uploaded %d records (%d deltas, %d days, %d files)",
                       id_, report.Records, report.Deltas, report.Days, report.Files);
    }
  }
  // An empty workspace list counts as a definite answer too: no status failed and there are no
  // writers, so recording stops.
  if (writers.empty() && every_status_read && db) {
    if (auto r = db->Backups().SetBackupSince(ctx, std::nullopt); !r) {
      debuglog::Printf("backups: account=%s stop recording: %v", id_, r.error());
    }
  }
}

// Answers from the last pass when it can. A workspace missing from the cache, or any workspace
// before the first pass has published, costs a status read of its own here.
void Client::stampBackups(const Context& ctx, std::vector<shell::Workspace>& workspaces) {
  std::shared_ptr<const BackupStatuses> cached;
  {
    std::lock_guard lock(mu_);
    cached = backup_statuses_;
  }
  for (auto& w : workspaces) {
    if (cached) {
      if (auto it = cached->by_workspace.find(w.ID); it != cached->by_workspace.end()) {
        // Assigned even when the notice is empty, so a workspace whose backups are off ends up
        // without one.
        w.Backups = backupNotice(&it->second);
        continue;
      }
    }
    auto engine = backupDevice(ctx, w.ID);
    // One workspace that cannot be read keeps whatever notice it came with, and the rest are still
    // stamped.
    if (!engine) continue;
    auto status = (*engine)->device.Status(ctx);
    if (status) w.Backups = backupNotice(&*status);
  }
}

// --- Operations -------------------------------------------------------------------------------

Result<app::BackupOverview> Client::BackupOverview(const Context& ctx,
                                                   std::string_view workspace_id) {
  // Reads the status afresh instead of using the loop's cache, and a failure here is returned,
  // unlike that of the lists below.
  auto engine = backupDevice(ctx, workspace_id);
  if (!engine) return std::move(engine).error();
  auto status = (*engine)->device.Status(ctx);
  if (!status) return std::move(status).error();
  app::BackupOverview out{
      .Enabled = status->Enabled,
      .Notice = backupNotice(&*status),
      .RotationRecommended = status->RotationRecommended,
      .KeyHolders = {},
      .HolderRequests = {},
      .RestoreRequests = {},
      .Members = {},
  };
  // Anyone else gets the status fields and empty lists, and the admin calls are not made for them.
  if (!status->Enabled || !status->IsAdmin) return out;
  // Each list is shown when it can be had; one that cannot is left empty, not reported.
  const chatapi::Client& api = *(*engine)->api;
  if (auto r = api.KeyHolders(ctx, workspace_id)) out.KeyHolders = std::move(*r);
  if (auto r = api.BackupMembers(ctx, workspace_id)) out.Members = std::move(*r);
  // An admin without the key sees holders and members but not the waiting requests.
  if (!status->IsKeyHolder) return out;
  if (auto r = api.KeyHolderRequests(ctx, workspace_id)) out.HolderRequests = std::move(*r);
  if (auto r = api.RestoreRequests(ctx, workspace_id)) out.RestoreRequests = std::move(*r);
  return out;
}

Result<std::string> Client::EnableBackups(const Context& ctx, std::string_view workspace_id,
                                          int32_t retention_days, bool include_files) {
  auto engine = backupDevice(ctx, workspace_id);
  if (!engine) return std::move(engine).error();
  auto enabled = (*engine)->device.Enable(ctx, retention_days, include_files);
  if (!enabled) return backupErr(std::move(enabled).error());
  // Backups are on at this point and the caller still needs the recovery code, so a pin problem is
  // logged and not returned as a failure.
  if (enabled->PinProblem) {
    debuglog::Printf("backups: account=%s pin the first key: %v", id_, *enabled->PinProblem);
  }
  // Lets the loop start a pass now rather than at its next tick, which can be up to five minutes
  // away.
  kickBackups();
  return std::move(enabled->RecoveryCode);
}

Result<> Client::SetBackupSettings(const Context& ctx, std::string_view workspace_id,
                                   int32_t retention_days, bool include_files) {
  auto engine = backupDevice(ctx, workspace_id);
  if (!engine) return std::move(engine).error();
  if (auto r =
          (*engine)->api->UpdateBackupSettings(ctx, workspace_id, retention_days, include_files);
      !r) {
    return backupErr(std::move(r).error());
  }
  return Ok();
}

Result<> Client::RequestBackupKey(const Context& ctx, std::string_view workspace_id) {
  auto engine = backupDevice(ctx, workspace_id);
  if (!engine) return std::move(engine).error();
  // The sealing key comes before the request, because a request's device entry carries one.
  // Without it the request is not sent.
  if (auto sealing = (*engine)->device.EnsureSealingKey(ctx); !sealing) {
    return std::move(sealing).error();
  }
  if (auto r = (*engine)->api->RequestKeyHolder(ctx, workspace_id); !r) {
    return backupErr(std::move(r).error());
  }
  return Ok();
}

Result<> Client::ApproveBackupKey(const Context& ctx, std::string_view workspace_id,
                                  std::string_view request_id) {
  auto engine = backupDevice(ctx, workspace_id);
  if (!engine) return std::move(engine).error();
  // The request is looked up in a freshly fetched list, so the keys being approved come from the
  // server's record and the caller supplies only an id.
  auto waiting = (*engine)->api->KeyHolderRequests(ctx, workspace_id);
  if (!waiting) return backupErr(std::move(waiting).error());
  for (const auto& r : *waiting) {
    if (r.ID != request_id) continue;
    if (auto ok = (*engine)->device.ApproveKeyHolder(ctx, r); !ok) {
      return backupErr(std::move(ok).error());
    }
    return Ok();
  }
  // Reached when the list was read but no longer holds the id, for example because another admin
  // has already dealt with it.
  return ErrRequestGone();
}

Result<> Client::RejectBackupKey(const Context& ctx, std::string_view workspace_id,
                                 std::string_view request_id) {
  auto engine = backupDevice(ctx, workspace_id);
  if (!engine) return std::move(engine).error();
  if (auto r = (*engine)->api->RejectKeyHolder(ctx, workspace_id, request_id); !r) {
    return backupErr(std::move(r).error());
  }
  return Ok();
}

Result<> Client::AdoptBackupRecoveryCode(const Context& ctx, std::string_view workspace_id,
                                         std::string_view code) {
  auto engine = backupDevice(ctx, workspace_id);
  if (!engine) return std::move(engine).error();
  if (auto r = (*engine)->device.AdoptRecoveryCode(ctx, code); !r) {
    return backupErr(std::move(r).error());
  }
  return Ok();
}

Result<std::string> Client::RotateBackupKey(const Context& ctx, std::string_view workspace_id) {
  auto engine = backupDevice(ctx, workspace_id);
  if (!engine) return std::move(engine).error();
  auto code = (*engine)->device.Rotate(ctx);
  if (!code) return backupErr(std::move(code).error());
  return std::move(*code);
}

Result<> Client::RequestHistoryRestore(const Context& ctx, std::string_view workspace_id) {
  auto engine = backupDevice(ctx, workspace_id);
  if (!engine) return std::move(engine).error();
  // As in RequestBackupKey, the device makes sure of its sealing key before it asks.
  if (auto sealing = (*engine)->device.EnsureSealingKey(ctx); !sealing) {
    return std::move(sealing).error();
  }
  if (auto r = (*engine)->api->RequestBackupRestore(ctx, workspace_id); !r) {
    return backupErr(std::move(r).error());
  }
  return Ok();
}

Result<int> Client::GrantHistoryRestore(const Context& ctx, std::string_view workspace_id,
                                        std::string_view request_id) {
  auto engine = backupDevice(ctx, workspace_id);
  if (!engine) return std::move(engine).error();
  auto waiting = (*engine)->api->RestoreRequests(ctx, workspace_id);
  if (!waiting) return backupErr(std::move(waiting).error());
  for (const auto& r : *waiting) {
    if (r.ID != request_id) continue;
    // The user and device come from the matched request and not from the caller, so the grant goes
    // to the device that asked.
    auto granted = (*engine)->device.GrantRestore(ctx, r.ID, r.UserID, r.Device);
    if (!granted) return backupErr(std::move(granted).error());
    return *granted;
  }
  return ErrRequestGone();
}

Result<> Client::RejectHistoryRestore(const Context& ctx, std::string_view workspace_id,
                                      std::string_view request_id) {
  auto engine = backupDevice(ctx, workspace_id);
  if (!engine) return std::move(engine).error();
  if (auto r = (*engine)->api->RejectBackupRestore(ctx, workspace_id, request_id); !r) {
    return backupErr(std::move(r).error());
  }
  return Ok();
}

Result<> Client::HoldBackup(const Context& ctx, std::string_view workspace_id,
                            std::string_view member_user_id, bool hold, std::string_view reason) {
  auto engine = backupDevice(ctx, workspace_id);
  if (!engine) return std::move(engine).error();
  // The reason is sent only when a hold is placed and is ignored on release.
  auto r = hold ? (*engine)->api->SetBackupHold(ctx, workspace_id, member_user_id, reason)
                : (*engine)->api->ReleaseBackupHold(ctx, workspace_id, member_user_id);
  if (!r) return backupErr(std::move(r).error());
  return Ok();
}

// Checks the id, reads the member's frames, and only then touches the disk, so a refused or failed
// read leaves no folder behind. Returns the folder's path once both files are written.
Result<std::string> Client::ExportMemberBackup(const Context& ctx, std::string_view workspace_id,
                                               std::string_view member_user_id,
                                               std::string_view folder) {
  auto engine = backupDevice(ctx, workspace_id);
  if (!engine) return std::move(engine).error();
  // The member id names the export folder: only an id of the server's form may do that.
  if (auto parsed = Uuid::Parse(member_user_id); !parsed || parsed->String() != member_user_id) {
    return Errorf("app: member id %q is not a canonical UUID", member_user_id);
  }
  auto frames = (*engine)->device.ReadMember(ctx, member_user_id);
  if (!frames) return backupErr(std::move(frames).error());

  std::string base(folder);
  // An empty folder means Downloads under $HOME. A missing or empty $HOME is an error, since the
  // path would otherwise start at the root.
  if (base.empty()) {
    const char* home = std::getenv("HOME");
    if (home == nullptr || home[0] == '\0') return Errorf("app: export: $HOME is not defined");
    base = std::string(home) + "/Downloads";
  }
  // The name is only as fine as the minute: a second export of the same member to the same place
  // within that minute uses the same folder and overwrites its files.
  const std::string dir =
      base + "/" +
      Sprintf("Vostrel backup %s %s", member_user_id.substr(0, 8), LocalStamp(ctx.clock().Now()));
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return Errorf("app: export: create %s: %s", dir, ec.message());
  // create_directories accepts a folder that already exists and gives a new one the default mode,
  // so the permissions are narrowed here, before any file is written.
  if (::chmod(dir.c_str(), 0700) != 0) {
    return Errorf("app: export: chmod %s: %s", dir, std::strerror(errno));
  }
  VOSTREL_RETURN_IF_ERROR(writeFramesJSON(dir + "/backup.json", *frames));
  // If this second file fails, the error is returned while backup.json stays in the folder.
  VOSTREL_RETURN_IF_ERROR(WritePrivateFile(dir + "/transcript.html", transcript(*frames)));
  return dir;
}

}  // namespace vostrel::app
