/*
 * Keeps the account records in memory and mirrors them to one JSON file. Open() loads that file or
 * writes a first one; after that each change edits data_ under mu_ and calls save(), which
 * rewrites the whole document. Reads hand out copies, so callers never hold a reference into
 * data_. Remove() has a second half: once the lock is released, DeleteData() takes the account's
 * files off the disk. The helpers in the unnamed namespace deal with paths, id checks and the
 * conversion between records and JSON.
 */
#include "desktop/internal/accounts/accounts.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unicode/uchar.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <system_error>

#include "base/encoding.h"
#include "base/file.h"
#include "base/format.h"
#include "base/json.h"
#include "base/text.h"
#include "base/timefmt.h"

namespace vostrel::accounts {

namespace fs = std::filesystem;
using json::Json;
using json::OrderedJson;

namespace {

constexpr const char* kFileName = "accounts.json";
constexpr const char* kDBName = "chat.db";
constexpr const char* kAccountsDir = "accounts";
constexpr char kSQLiteMagic[] = "SQLite format 3";  // 16 bytes with its NUL

// Go's os.MkdirAll: every missing directory of `path` made with `mode`.
Result<> MkdirAll(const std::string& path, mode_t mode) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Ok();
    return PathError("mkdir", path, ENOTDIR);
  }
  fs::path p(path);
  fs::path parent = p.parent_path();
  // Parents come first, by recursion. The test against p stops it at "/", which is its own parent.
  if (!parent.empty() && parent != p) VOSTREL_RETURN_IF_ERROR(MkdirAll(parent.string(), mode));
  if (::mkdir(path.c_str(), mode) != 0) {
    int err = errno;
    // Another process may have made the directory since the stat above; that counts as success as
    // long as it is a directory.
    if (err == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Ok();
    return PathError("mkdir", path, err);
  }
  return Ok();
}

bool Exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// Go's strings.EqualFold: equal under Unicode simple case folding, rune by rune.
bool EqualFold(std::string_view a, std::string_view b) {
  while (!a.empty() && !b.empty()) {
    text::Rune ra = text::DecodeRune(a);
    text::Rune rb = text::DecodeRune(b);
    // The two widths can differ: characters that fold to the same one may take different numbers
    // of bytes in UTF-8.
    a.remove_prefix(ra.width);
    b.remove_prefix(rb.width);
    if (ra.value == rb.value) continue;
    if (u_foldCase(static_cast<UChar32>(ra.value), U_FOLD_CASE_DEFAULT) !=
        u_foldCase(static_cast<UChar32>(rb.value), U_FOLD_CASE_DEFAULT)) {
      return false;
    }
  }
  return a.empty() && b.empty();
}

bool IsCanonicalUuid(std::string_view id) {
  if (id.size() != 36) return false;
  auto u = Uuid::Parse(id);
  // Parsing alone is not enough. Printing the result must give back the same text, so upper-case
  // digits fail. DeleteData() builds a path from the id and relies on this form.
  return u && u->String() == id;
}

Result<Record> ReadRecord(const Json& j) {
  json::Reader r(j);
  Record rec;
  rec.ID = r.String("id");
  rec.Label = r.String("label");
  rec.Email = r.String("email");
  rec.UserID = r.String("userId");
  rec.ServerURL = r.String("serverUrl");
  rec.DBPath = r.String("dbPath");
  // An absent or null time leaves AddedAt at the zero TimePoint, while any text that is present
  // has to parse.
  bool has_time = r.Has("addedAt") && !r.Raw("addedAt").is_null();
  std::string added = r.String("addedAt");
  // Type errors from the getters above are collected in the reader and surface here, before any
  // field is used.
  VOSTREL_RETURN_IF_ERROR(r.Err());
  if (has_time) {
    auto t = ParseRFC3339(added);
    if (!t) return t.error();
    rec.AddedAt = *t;
  }
  if (!IsCanonicalUuid(rec.ID)) {
    return Error(Sprintf("account id %q is not a canonical UUID", rec.ID));
  }
  return rec;
}

OrderedJson WriteRecord(const Record& r) {
  OrderedJson o = OrderedJson::object();
  o["id"] = r.ID;
  o["label"] = r.Label;
  o["email"] = r.Email;
  o["userId"] = r.UserID;
  o["serverUrl"] = r.ServerURL;
  o["dbPath"] = r.DBPath;
  o["addedAt"] = FormatRFC3339Nano(r.AddedAt);
  return o;
}

// Go's filepath.Clean of a path (lexical: "a/./b/../c" -> "a/c", "" -> ".").
std::string Clean(std::string_view path) {
  if (path.empty()) return ".";
  std::string s = fs::path(path).lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s.empty() ? "." : s;
}

// Go's filepath.Dir.
std::string Dir(std::string_view path) {
  auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  // The slash is kept for Clean(), so "/chat.db" gives "/" and "a/chat.db" gives "a".
  return Clean(path.substr(0, slash + 1));
}

// An SQLite database file: its header, or nothing at all (SQLite's empty database).
bool IsSQLiteFile(const std::string& path) {
  // O_NOFOLLOW makes the open fail when the last path component is a symlink, so a link never
  // passes as a database.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  char head[sizeof kSQLiteMagic] = {};
  ssize_t n = ::pread(fd, head, sizeof head, 0);
  ::close(fd);
  if (n == 0) return true;
  // A file of 1 to 15 bytes and a failed read (-1) are both refused here.
  return n == static_cast<ssize_t>(sizeof head) &&
         std::memcmp(head, kSQLiteMagic, sizeof head) == 0;
}

// Removes one regular file (never a directory, never through a symlink): missing is fine.
Result<> RemoveFile(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return Ok();
    return Wrap(PathError("lstat", path, errno), "accounts: remove %s: %w", path);
  }
  if (!S_ISREG(st.st_mode)) {
    return Error(Sprintf("accounts: remove %s: not a regular file; left in place", path));
  }
  // A file that vanished after the lstat counts as removed.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return Wrap(PathError("remove", path, errno), "accounts: remove %s: %w", path);
  }
  return Ok();
}

}  // namespace

std::string Record::Name() const {
  if (!Label.empty()) return Label;
  if (!Email.empty()) return Email;
  return "New account";
}

std::string normalServer(std::string_view server) {
  std::string_view s = text::TrimSpace(server);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  std::string out(s);
  for (char& c : out) {
    // Only ASCII letters change; the bytes of other UTF-8 characters lie outside this range and
    // stay as they are.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

Result<std::unique_ptr<Registry>> Registry::Open(std::string_view root_in, Options options) {
  if (root_in.empty()) return Error("accounts: root is required");
  std::string root(root_in);
  if (auto made = MkdirAll(root, 0700); !made) {
    return Wrap(made.error(), "accounts: create %s: %w", root);
  }
  std::string path = (fs::path(root) / kFileName).string();
  // The defaults are filled in before construction because options_ is const and is used without
  // null checks later.
  if (!options.clock) options.clock = &RealClock();
  if (!options.random) options.random = &SystemRandom();
  // The constructor is private, so std::make_unique could not call it.
  std::unique_ptr<Registry> reg(new Registry(path, root, options));

  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    int err = errno;
    // Only a missing file may lead to a new registry. After any other failure, such as a denied
    // read, writing one would replace records that still exist.
    if (err != ENOENT) {
      return Wrap(PathError("open", path, err), "accounts: read %s: %w", path);
    }
    std::lock_guard l(reg->mu_);
    std::string legacy = (fs::path(root) / kDBName).string();
    if (Exists(legacy)) {
      Record r = reg->NewRecord(Uuid::New(*options.random).String(), legacy);
      reg->data_.records.push_back(r);
      // save() writes null for the list while this flag is set, which would drop the record just
      // added.
      reg->data_.null_list = false;
      reg->data_.active = r.ID;
    }
    // Written even when nothing was adopted: from then on the file exists, and a chat.db that
    // turns up later is not adopted.
    VOSTREL_RETURN_IF_ERROR(reg->save());
    return reg;
  }
  std::string content;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    // A signal interrupted the read before any data came, so it is simply repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return Wrap(PathError("read", path, err), "accounts: read %s: %w", path);
    }
    if (n == 0) break;
    content.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);

  auto parsed = json::Parse(content);
  if (!parsed) return Wrap(parsed.error(), "accounts: parse %s: %w", path);
  json::Reader r(*parsed);
  // Filled locally and moved into the registry only after each record has passed its checks.
  Data data;
  // Any number is accepted here; the next save() writes 1 whatever was read.
  data.version = r.Int("version");
  data.active = r.String("active");
  // Keeps null and [] apart: a file with an empty list is written back as [], not as null.
  data.null_list = !r.Has("accounts") || r.Raw("accounts").is_null();
  std::span<const Json> list = r.Array("accounts");
  if (auto e = r.Err(); !e) return Wrap(e.error(), "accounts: parse %s: %w", path);
  for (size_t i = 0; i < list.size(); ++i) {
    auto rec = ReadRecord(list[i]);
    if (!rec) return Wrap(rec.error(), "accounts: parse %s: record %d: %w", path, i);
    data.records.push_back(std::move(*rec));
  }
  reg->data_ = std::move(data);
  return reg;
}

// Builds the record only. The caller adds it to data_ and saves.
Record Registry::NewRecord(std::string id, std::string db_path) const {
  Record r;
  r.ID = std::move(id);
  r.DBPath = std::move(db_path);
  r.AddedAt = options_.clock->Now();
  return r;
}

int Registry::indexOf(std::string_view id) const {
  for (size_t i = 0; i < data_.records.size(); ++i) {
    // A linear scan in file order, so the first record wins if an id occurs twice.
    if (data_.records[i].ID == id) return static_cast<int>(i);
  }
  return -1;
}

std::vector<Record> Registry::List() const {
  std::vector<Record> out;
  {
    std::lock_guard l(mu_);
    // Copied under the lock and sorted after it is released; the stored records keep their file
    // order, which Remove() and Holding() go by.
    out = data_.records;
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const Record& a, const Record& b) { return a.AddedAt < b.AddedAt; });
  return out;
}

Result<Record> Registry::Get(std::string_view id) const {
  std::lock_guard l(mu_);
  int i = indexOf(id);
  if (i < 0) return ErrNoSuchAccount;
  return data_.records[static_cast<size_t>(i)];
}

std::string Registry::Active() const {
  std::lock_guard l(mu_);
  return data_.active;
}

Result<> Registry::SetActive(std::string_view id) {
  std::lock_guard l(mu_);
  if (indexOf(id) < 0) return ErrNoSuchAccount;
  data_.active = std::string(id);
  return save();
}

Result<Record> Registry::Adopt(std::string_view path) {
  std::lock_guard l(mu_);
  for (const auto& r : data_.records) {
    // An existing record is returned as it is: the active account does not move and nothing is
    // saved.
    if (r.DBPath == path) return r;
  }
  Record r = NewRecord(Uuid::New(*options_.random).String(), std::string(path));
  data_.records.push_back(r);
  data_.null_list = false;
  data_.active = r.ID;
  VOSTREL_RETURN_IF_ERROR(save());
  return r;
}

std::pair<Record, bool> Registry::Holding(std::string_view skip, std::string_view server,
                                          std::string_view user_id, std::string_view email) const {
  std::string want = normalServer(server);
  if (want.empty()) return {Record{}, false};
  std::string_view mail = text::TrimSpace(email);
  std::lock_guard l(mu_);
  for (const auto& r : data_.records) {
    if (r.ID == skip) continue;
    if (normalServer(r.ServerURL) != want) continue;
    // An empty id must not count as a match, or two accounts that are not signed in would look
    // like the same user. The e-mail has the same guard, since EqualFold() finds two empty texts
    // equal.
    bool same_user = !user_id.empty() && r.UserID == user_id;
    bool same_mail = !mail.empty() && EqualFold(text::TrimSpace(r.Email), mail);
    if (same_user || same_mail) return {r, true};
  }
  return {Record{}, false};
}

Result<Record> Registry::Add() {
  std::lock_guard l(mu_);
  std::string id = Uuid::New(*options_.random).String();
  std::string dir = (fs::path(root_) / kAccountsDir / id).string();
  // Made before the record is added, so a failure here leaves the registry unchanged.
  if (auto made = MkdirAll(dir, 0700); !made) {
    return Wrap(made.error(), "accounts: create %s: %w", dir);
  }
  Record r = NewRecord(id, (fs::path(dir) / kDBName).string());
  data_.records.push_back(r);
  data_.null_list = false;
  if (data_.active.empty()) data_.active = id;
  VOSTREL_RETURN_IF_ERROR(save());
  return r;
}

Result<Record> Registry::Update(std::string_view id, const std::function<void(Record&)>& change) {
  std::lock_guard l(mu_);
  int i = indexOf(id);
  if (i < 0) return ErrNoSuchAccount;
  Record& stored = data_.records[static_cast<size_t>(i)];
  Record copy = stored;
  // Runs with mu_ held, so the callback must not call back into this registry: the mutex is not
  // recursive.
  change(copy);
  // These three are put back from the stored record, which is still untouched because the callback
  // worked on a copy.
  copy.ID = stored.ID;
  copy.DBPath = stored.DBPath;
  copy.AddedAt = stored.AddedAt;
  stored = copy;
  VOSTREL_RETURN_IF_ERROR(save());
  return copy;
}

Result<> Registry::Remove(std::string_view id) {
  // Copied out of the list because the erase below destroys the stored one and the deletion runs
  // after the lock is released.
  Record removed;
  {
    std::lock_guard l(mu_);
    int i = indexOf(id);
    if (i < 0) return ErrNoSuchAccount;
    removed = data_.records[static_cast<size_t>(i)];
    data_.records.erase(data_.records.begin() + i);
    if (data_.active == removed.ID) {
      // The front in file order, not in List() order: with records A, B, C and B active, removing
      // B makes A active.
      data_.active = data_.records.empty() ? std::string() : data_.records.front().ID;
    }
    // A failed write returns before any file is deleted, since the registry on disk still names
    // this account and its database.
    VOSTREL_RETURN_IF_ERROR(save());
  }
  return DeleteData(removed);
}

Result<> Registry::DeleteData(const Record& r) const {
  const fs::path accounts_dir = fs::path(root_) / kAccountsDir;
  const std::string own = Clean((accounts_dir / r.ID).string());
  // Both sides are cleaned paths, so they compare as text. With root /r and id X,
  // "/r/accounts/X/chat.db" matches, while "/r/accounts/X/../Y/chat.db" cleans to "/r/accounts/Y"
  // and does not.
  if (IsCanonicalUuid(r.ID) && Dir(r.DBPath) == own) {
    // The account's own directory: a direct child of <root>/accounts named by a UUID. Removed
    // with everything in it, unless the accounts folder is not a real directory (then the tree
    // would lie elsewhere).
    std::error_code ec;
    // symlink_status does not follow links, so a link in place of the accounts folder is seen as a
    // link and refused.
    auto st = fs::symlink_status(accounts_dir, ec);
    if (ec || !fs::is_directory(st)) {
      return Error(Sprintf("accounts: remove %s: %s is not a directory; left in place", own,
                           accounts_dir.string()));
    }
    fs::remove_all(own, ec);  // a symlink in the tree is removed, never followed
    if (ec) {
      return Wrap(Error(Sprintf("remove %s: %s", own, ec.message())), "accounts: remove %s: %w",
                  own);
    }
    return Ok();
  }
  if (r.DBPath.empty()) return Ok();
  // A database elsewhere (adopted): removed as one file with its companions, and only when it is
  // an SQLite database, so that a path written into the file by someone else deletes nothing.
  struct stat st {};
  if (::lstat(r.DBPath.c_str(), &st) == 0) {
    // Returning here also spares the companion files: they go only if the database was removed or
    // is already missing.
    if (!S_ISREG(st.st_mode) || !IsSQLiteFile(r.DBPath)) {
      return Error(
          Sprintf("accounts: remove %s: not an SQLite database file; left in place", r.DBPath));
    }
    VOSTREL_RETURN_IF_ERROR(RemoveFile(r.DBPath));
  } else if (errno != ENOENT) {
    return Wrap(PathError("lstat", r.DBPath, errno), "accounts: remove %s: %w", r.DBPath);
  }
  // A journal left beside a database that is gone would be replayed into the next database
  // made at this path.
  for (const char* suffix : {"-wal", "-shm", "-journal"}) {
    VOSTREL_RETURN_IF_ERROR(RemoveFile(r.DBPath + suffix));
  }
  return Ok();
}

Result<> Registry::save() {
  data_.version = 1;
  OrderedJson doc = OrderedJson::object();
  doc["version"] = data_.version;
  doc["active"] = data_.active;
  if (data_.null_list) {
    doc["accounts"] = nullptr;
  } else {
    OrderedJson list = OrderedJson::array();
    for (const auto& r : data_.records) list.push_back(WriteRecord(r));
    doc["accounts"] = std::move(list);
  }
  // With the default handler dump() throws on text that is not valid UTF-8; here such bytes become
  // replacement characters.
  std::string content = doc.dump(2, ' ', false, OrderedJson::error_handler_t::replace) + "\n";

  auto r = WriteFileAtomic(path_, content);
  if (r) return Ok();
  const WriteFileStep* step = As<WriteFileStep>(r.error());
  // An error that carries no step is reported as a failed write of the temporary file.
  switch (step ? *step : WriteFileStep::kWrite) {
    case WriteFileStep::kWrite:
      return Wrap(r.error(), "accounts: write %s: %w", path_ + ".tmp");
    case WriteFileStep::kReplace:
      return Wrap(r.error(), "accounts: replace %s: %w", path_);
    case WriteFileStep::kSyncFolder:
      // The rename comes before this step, so the new content already stands under the final name
      // when this error is returned.
      break;
  }
  return Wrap(r.error(), "accounts: sync %s: %w", root_);
}

}  // namespace vostrel::accounts
