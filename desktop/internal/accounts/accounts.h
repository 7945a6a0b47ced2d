#pragma once
// The accounts registry: which accounts this desktop holds, which one is active and where each
// account's database lives. One JSON file, "accounts.json", in the data directory (the root),
// and one directory per account under "accounts" beside it:
//
//   <root>/accounts.json            the registry (0600), written whole through accounts.json.tmp
//   <root>/accounts/<id>/chat.db    an account's database (directories 0700)
//   <root>/chat.db                  a single-account database of an older layout, adopted as the
//                                   first account when no registry exists yet
//
// The file: {"version": 1, "active": <id>, "accounts": [<record>...]} with two-space indentation
// and a final line feed; "accounts" is null until the registry first holds a record. Unknown keys
// are ignored when reading and not written back; missing keys read as empty values.
//
// Ids come from the file, so they are checked: a record whose id is not a canonical lower-case
// UUID makes the whole file unreadable (Open fails and leaves the file as it is). Remove deletes
// a directory tree only when it is the account's own directory under <root>/accounts; any other
// database (an adopted one) is deleted as one file together with its -wal, -shm and -journal
// companions, and only when that file is an SQLite database (or empty): a path that names
// anything else is forgotten and left in place.
//
// Every change is made in memory first, then the whole file is written crash-safe (temporary
// file, fsync, rename, fsync of the folder). When writing fails the error is returned and the
// change stays in memory, so later reads see it and the next successful write carries it.
// One lock serialises every operation; nothing guards against a second process on the same root.

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/random.h"
#include "base/result.h"

namespace vostrel::accounts {

// Get, SetActive, Update and Remove of an id that the registry does not hold.
inline const Error ErrNoSuchAccount = Error::Sentinel("accounts: no such account");

struct Record {
  std::string ID{};         // "id": a version-4 UUID, canonical lower-case text
  std::string Label{};      // "label": the name the user gave the account; may be empty
  std::string Email{};      // "email": of the signed-in identity; empty until signed in
  std::string UserID{};     // "userId": the chat server's user id of that identity
  std::string ServerURL{};  // "serverUrl": the chat server's base URL
  std::string DBPath{};     // "dbPath": the account's database file
  // "addedAt": RFC 3339 in UTC with fractional seconds (trailing zeros dropped). The zero
  // TimePoint reads and writes as Go's zero time, "0001-01-01T00:00:00Z".
  TimePoint AddedAt{};

  // The label, else the e-mail, else "New account".
  std::string Name() const;

  friend bool operator==(const Record&, const Record&) = default;
};

struct Options {
  Clock* clock = nullptr;          // null: the real clock (AddedAt of new records)
  SecureRandom* random = nullptr;  // null: the system's (new ids)
};

class Registry {
 public:
  // Opens the registry at `root`, creating the root (0700) and, when no registry file exists,
  // writing a new one (adopting <root>/chat.db when present). Errors: "accounts: root is
  // required", "accounts: create %s: %w", "accounts: read %s: %w", "accounts: parse %s: %w"
  // (the file is not touched), and the write errors of every change.
  static Result<std::unique_ptr<Registry>> Open(std::string_view root, Options options = {});

  // The records, oldest AddedAt first (equal times keep their file order).
  std::vector<Record> List() const;
  // The record with exactly this id, or ErrNoSuchAccount.
  Result<Record> Get(std::string_view id) const;
  // The active id; may be empty or name no record.
  std::string Active() const;
  Result<> SetActive(std::string_view id);
  // The record whose DBPath is exactly `path` (nothing written); else a new record for it,
  // made active.
  Result<Record> Adopt(std::string_view path);
  // The first record in file order, other than `skip`, on the same server (compared without
  // surrounding white space, trailing "/" and letter case) with the same user id, or the same
  // e-mail regardless of case and surrounding white space. Nothing matches a blank server.
  std::pair<Record, bool> Holding(std::string_view skip, std::string_view server,
                                  std::string_view user_id, std::string_view email) const;
  // A new account with its own directory; active when none was.
  Result<Record> Add();
  // Applies `change` to a copy of the record; its ID, DBPath and AddedAt cannot be changed.
  Result<Record> Update(std::string_view id, const std::function<void(Record&)>& change);
  // Takes the record out (the first remaining one becomes active if it was), writes the file,
  // then deletes the account's data.
  Result<> Remove(std::string_view id);

  const std::string& root() const { return root_; }
  const std::string& path() const { return path_; }

 private:
  struct Data {
    int64_t version = 1;
    std::string active{};
    std::vector<Record> records{};
    bool null_list = true;  // the file has never held a record: "accounts" is written as null
  };

  Registry(std::string path, std::string root, Options options)
      : path_(std::move(path)), root_(std::move(root)), options_(options) {}

  int indexOf(std::string_view id) const;  // mu_ held
  Result<> save();                         // mu_ held
  Record NewRecord(std::string id, std::string db_path) const;
  Result<> DeleteData(const Record& r) const;

  const std::string path_;
  const std::string root_;
  const Options options_;
  mutable std::mutex mu_;  // guards data_ and every write of the registry file
  Data data_;
};

// Exposed for tests: the server text as Holding compares it.
std::string normalServer(std::string_view server);

}  // namespace vostrel::accounts
