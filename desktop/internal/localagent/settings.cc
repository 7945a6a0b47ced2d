// The settings file, the JSON forms the window sees, and the small rules on what the person
// entered.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/env.h"
#include "base/file.h"
#include "base/format.h"
#include "base/text.h"
#include "base/timefmt.h"
#include "desktop/internal/localagent/localagent.h"

namespace vostrel::localagent {

namespace fs = std::filesystem;
using json::Json;
using json::OrderedJson;

namespace {

OrderedJson List(const std::vector<std::string>& list) {
  OrderedJson out = OrderedJson::array();
  for (const auto& e : list) out.push_back(e);
  return out;
}

// A list member: absent or null is empty; anything but an array of texts is an error.
Result<std::vector<std::string>> ReadList(const Json& j, const char* key) {
  std::vector<std::string> out;
  auto it = j.find(key);
  // Missing and null are treated alike so that keys ToJson leaves out read back as empty.
  if (it == j.end() || it->is_null()) return out;
  if (!it->is_array()) return Errorf("localagent: %s is not a list", key);
  for (const auto& e : *it) {
    if (!e.is_string()) return Errorf("localagent: %s holds something other than text", key);
    out.push_back(e.get<std::string>());
  }
  return out;
}

// A missing or null member reads as empty text; a number or other type is an error rather than
// being converted.
Result<std::string> ReadText(const Json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return std::string();
  if (!it->is_string()) return Errorf("localagent: %s is not text", key);
  return it->get<std::string>();
}

// Missing or null is false, which matches ToJson leaving out ignoreMail, joinCalls and noComputer
// when they are false.
Result<bool> ReadFlag(const Json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return false;
  if (!it->is_boolean()) return Errorf("localagent: %s is not true or false", key);
  return it->get<bool>();
}

// A folder's canonical form, links resolved; empty when it cannot be resolved.
std::string Canonical(const std::string& path) {
  std::error_code ec;
  // The error_code form reports a missing or unreadable path through ec instead of throwing.
  fs::path p = fs::canonical(path, ec);
  return ec ? std::string() : p.string();
}

}  // namespace

// Serves both the settings file and the window. Optional members are left out when empty or false,
// and SettingsFromJson turns their absence back into the same value, so a round trip loses
// nothing.
OrderedJson ToJson(const Settings& s) {
  OrderedJson j = OrderedJson::object();
  j["enabled"] = s.Enabled;
  j["folder"] = s.Folder;
  j["owners"] = List(s.Owners);
  j["from"] = List(s.From);
  if (!s.Model.empty()) j["model"] = s.Model;
  if (!s.AllowedTools.empty()) j["allowedTools"] = List(s.AllowedTools);
  if (!s.ClaudePath.empty()) j["claudePath"] = s.ClaudePath;
  if (s.IgnoreMail) j["ignoreMail"] = true;
  if (s.JoinCalls) j["joinCalls"] = true;
  if (s.NoComputer) j["noComputer"] = true;
  if (!s.Email.empty()) j["email"] = s.Email;
  if (!s.Name.empty()) j["name"] = s.Name;
  return j;
}

OrderedJson ToJson(const Permission& p) {
  OrderedJson j = OrderedJson::object();
  j["id"] = p.ID;
  j["channelId"] = p.ChannelID;
  j["tool"] = p.Tool;
  j["preview"] = p.Preview;
  j["input"] = p.Input;
  j["expires"] = FormatRFC3339NanoLocal(p.Expires);
  return j;
}

OrderedJson ToJson(const State& s) {
  OrderedJson j = OrderedJson::object();
  j["configured"] = s.Configured;
  j["settings"] = ToJson(s.Settings);
  j["running"] = s.Running;
  j["connected"] = s.Connected;
  if (!s.Error.empty()) j["error"] = s.Error;
  j["claudePath"] = s.ClaudePath;
  OrderedJson pending = OrderedJson::array();
  for (const auto& p : s.Pending) pending.push_back(ToJson(p));
  j["pending"] = std::move(pending);
  j["callsAvailable"] = s.CallsAvailable;
  j["hasVoiceKey"] = s.HasVoiceKey;
  j["computer"] = s.Computer;
  if (!s.ComputerReason.empty()) j["computerReason"] = s.ComputerReason;
  return j;
}

// All or nothing: one member of the wrong type rejects the whole object. Unknown keys are ignored.
Result<Settings> SettingsFromJson(const Json& j) {
  if (!j.is_object()) return Error("localagent: the settings are not an object");
  Settings s;
  std::optional<Error> err;
  // Keeps only the first error, in the order of the calls below. With "enabled" as text and
  // "owners" as a number, the error returned names enabled.
  auto take = [&err](auto r, auto& out) {
    if (!r) {
      if (!err) err = r.error();
    } else {
      out = std::move(*r);
    }
  };
  take(ReadFlag(j, "enabled"), s.Enabled);
  take(ReadText(j, "folder"), s.Folder);
  take(ReadList(j, "owners"), s.Owners);
  take(ReadList(j, "from"), s.From);
  take(ReadText(j, "model"), s.Model);
  take(ReadList(j, "allowedTools"), s.AllowedTools);
  take(ReadText(j, "claudePath"), s.ClaudePath);
  take(ReadFlag(j, "ignoreMail"), s.IgnoreMail);
  take(ReadFlag(j, "joinCalls"), s.JoinCalls);
  take(ReadFlag(j, "noComputer"), s.NoComputer);
  take(ReadText(j, "email"), s.Email);
  take(ReadText(j, "name"), s.Name);
  if (err) return *err;
  return s;
}

// Trims each entry and drops blank ones, keeping order and duplicates: {" x ", "  ", "x"} becomes
// {"x", "x"}.
std::vector<std::string> clean(const std::vector<std::string>& list) {
  std::vector<std::string> out;
  for (const auto& e : list) {
    std::string_view t = text::TrimSpace(e);
    if (!t.empty()) out.emplace_back(t);
  }
  return out;
}

// Returns the message to show, or empty text when the folder may be used. White space is trimmed
// only for the blank test; the path itself is checked as entered.
std::string checkFolder(const std::string& folder) {
  if (text::TrimSpace(folder).empty()) return std::string(kChooseFolder);
  struct stat st {};
  // stat follows links, so a link to a folder passes here and is judged by its target below.
  if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return Sprintf(kNotAFolder, folder);
  }
  const std::string home = HomeFolder();
  // With no known home folder there is nothing to compare with, so the remaining checks are
  // skipped.
  if (home.empty()) return {};
  // Links are resolved on both sides: the home folder reached through a link, or any folder
  // that holds the home folder ("/" included), would open all of it to whoever can ask.
  const std::string real = Canonical(folder);
  std::string real_home = Canonical(home);
  // If the home folder cannot be resolved, its tidied text stands in. That form can end in a
  // slash, which is stripped so that the comparisons below match.
  if (real_home.empty()) real_home = fs::path(home).lexically_normal().string();
  while (real_home.size() > 1 && real_home.back() == '/') real_home.pop_back();
  if (real.empty()) return Sprintf(kNotAFolder, folder);
  // The added slash makes the match go by whole names. With home /home/user, /home is refused
  // because "/home/" begins it, while /home/us and /home/user/work pass. The root needs its own
  // test, since "/" plus a slash gives "//", which begins no resolved path.
  if (real == "/" || real == real_home || real_home.starts_with(real + "/")) {
    return std::string(kNotHome);
  }
  return {};
}

// Turns an error into text for the window. A refused credential gets a fixed message; others are
// reshaped, so "coworker: store is busy" becomes "Store is busy."
std::string sentence(const std::optional<Error>& err) {
  if (!err) return {};
  if (Is(*err, coworker::ErrCredentialRefused)) return std::string(kCredentialRefused);
  std::string text = err->Text();
  // The prefix is exactly 10 characters, counting the colon and the space.
  if (text.starts_with("coworker: ")) text.erase(0, 10);
  if (!text.empty()) {
    // toupper is undefined for negative values, which a plain char can hold for non-ASCII bytes,
    // hence the cast.
    text[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(text[0])));
  }
  if (!text.ends_with(".")) text += ".";
  return text;
}

std::string Manager::SettingsPath(const std::string& root) {
  return (fs::path(root) / "local-agent.json").string();
}

// Both start() and wipeStore() build the keyring entry name from this path, so changing it would
// part an existing store from its passphrase.
std::string Manager::StorePath(const std::string& root) {
  return (fs::path(root) / "local-agent" / "agent.db").string();
}

// A missing file means first use and leaves the defaults. A file that cannot be opened or read
// fails New, while one that reads but does not decode is logged and replaced by defaults in
// memory; the file itself is not touched here.
Result<> Manager::load() {
  const std::string path = SettingsPath(opts_.Root);
  std::error_code ec;
  std::string text;
  {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      if (errno == ENOENT) return Ok();
      return Wrap(PathError("open", path, errno), "localagent: read settings: %w");
    }
    char buf[8192];
    for (;;) {
      // Reads until end of file, going round again when a signal interrupts. A 10000-byte file
      // typically takes three reads: 8192, 1808, then 0.
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        // errno is saved first because close may change it.
        int err = errno;
        ::close(fd);
        return Wrap(PathError("read", path, err), "localagent: read settings: %w");
      }
      if (n == 0) break;
      text.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
  }
  Settings s;
  auto parsed = json::Parse(text);
  // Bad JSON and JSON of the wrong shape end up in the same Result, so both get the one warning
  // below.
  Result<Settings> decoded = parsed ? SettingsFromJson(*parsed) : Result<Settings>(parsed.error());
  if (!decoded) {
    log_.Warn("unreadable local agent settings; ignoring them",
              {{"error", decoded.error().Text()}});
  } else {
    s = std::move(*decoded);
  }
  std::lock_guard lock(mu_);
  settings_ = std::move(s);
  return Ok();
}

// Written crash-safe (WriteFileAtomic): a fresh 0600 file beside the settings, renamed over them.
Result<> Manager::saveLocked() {
  // The caller holds mu_, also during the write, so files are written in the order the settings
  // changed. The replace handler swaps invalid UTF-8 for the replacement character; the default
  // would throw.
  const std::string content =
      ToJson(settings_).dump(2, ' ', false, OrderedJson::error_handler_t::replace);
  const std::string& root = opts_.Root;
  if (::mkdir(root.c_str(), 0700) != 0 && errno != EEXIST) {
    return PathError("mkdir", root, errno);
  }
  auto r = WriteFileAtomic(SettingsPath(root), content);
  if (r) return Ok();
  // A folder that cannot be synced leaves the renamed file in place, which is all we need.
  const WriteFileStep* step = As<WriteFileStep>(r.error());
  if (step && *step == WriteFileStep::kSyncFolder) return Ok();
  return Wrap(r.error(), "localagent: write settings: %w");
}

// Call it only after stop(), as setup and remove do, so that no runner has the store open. The
// passphrase goes with the store, and failing to delete it is not reported.
Result<> Manager::wipeStore() {
  const std::string store = StorePath(opts_.Root);
  (void)opts_.Keyring->Delete("store:" + store);
  std::vector<Error> errs;
  // These are the endings SQLite gives its side files. They must go with the database, or a
  // leftover journal could be applied to a new one at the same path.
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
    const std::string path = store + suffix;
    // A file that is already gone counts as removed; other failures are gathered while the loop
    // goes on to the next file.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      errs.push_back(PathError("remove", path, errno));
    }
  }
  if (errs.empty()) return Ok();
  return Join(std::move(errs));
}

}  // namespace vostrel::localagent
