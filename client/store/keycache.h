#pragma once
// The sessions and peer identities of one account database kept open in memory, so that a
// message to or from a known device reads and unseals neither of them again. The database stays
// the record: every write still goes to it sealed, in its own transaction, before the memory
// sees it. The memory is filled by reads and by writes that have committed (a transaction's
// writes wait in its KeyWrites until it commits and are dropped with a rollback), and it is
// bounded: the entry used longest ago goes first. Session records are Secrets, wiped when they
// are evicted, replaced, forgotten or the database closes.
//
// Writes reach memory in two steps around their commit: Stage before it hides the addresses
// written, Done after it puts the new values in (or, when the commit failed, forgets them). The
// database's write lock is let go inside the commit, before Done runs: the next writer, which
// may already be reading in the meantime, must find those addresses missing and read the
// committed rows, never the records from before the commit. A read that missed may only fill in
// what it read when no write is staged and nothing was written since it began (the generation
// below): otherwise a reader that read a row before a commit could put the old record back after
// the commit.

#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/encoding.h"
#include "base/secret.h"
#include "client/crypto/crypto.h"

namespace vostrel::store::internal {

// What one transaction's key stores wrote to sessions and peer identities, in plain: read back
// by the transaction itself and handed to the cache once it has committed. Used by the
// transaction's one thread.
struct KeyWrites {
  std::map<crypto::Address, Secret> sessions;
  std::map<crypto::Address, Bytes> identities;

  bool empty() const { return sessions.empty() && identities.empty(); }

  void PutSession(const crypto::Address& address, Secret record);
  void PutIdentity(const crypto::Address& address, Bytes key);

  // Savepoints, nested: Mark opens one; Release keeps what was written since the innermost one
  // and closes it; RollBack puts back what was there when it was opened and closes it.
  void Mark();
  void Release();
  void RollBack();

 private:
  // For each open savepoint, what the addresses written since it held before (nullopt: none).
  struct Undo {
    std::map<crypto::Address, std::optional<Secret>> sessions;
    std::map<crypto::Address, std::optional<Bytes>> identities;
  };
  std::vector<Undo> undo_;
};

// Shared by every view of one database and by its threads.
class KeyCache {
 public:
  // Holds at most `max_entries` session records and as many peer identities.
  explicit KeyCache(size_t max_entries);
  KeyCache(const KeyCache&) = delete;
  KeyCache& operator=(const KeyCache&) = delete;

  // Taken before a read of the database whose result may be filled in.
  uint64_t Generation() const;

  std::optional<Secret> Session(const crypto::Address& address);
  std::optional<Bytes> Identity(const crypto::Address& address);

  // Fill in what a read found, unless something was written since `generation`.
  void FillSession(uint64_t generation, const crypto::Address& address, const Secret& record);
  void FillIdentity(uint64_t generation, const crypto::Address& address, const Bytes& key);

  // Before writes are committed: hides their addresses until Done, which is given the ticket.
  uint64_t Stage(const KeyWrites& writes);
  // After the commit of staged writes: keeps them when `committed` and nothing was staged after
  // them. Otherwise their addresses are forgotten: the commit failed or its fate is not known,
  // or a later commit may have written the same rows and its Done may already have run (the
  // threads of two commits may reach Done in either order).
  // Takes the records of `writes` over.
  void Done(KeyWrites& writes, uint64_t ticket, bool committed);
  // Forgets everything (wiping the records).
  void Clear();

 private:
  template <typename V>
  class Lru {
   public:
    explicit Lru(size_t max) : max_(max) {}
    // Null when the address is missing or staged.
    const V* Get(const crypto::Address& address);
    // Puts or replaces the address's value; it is no longer staged.
    void Put(const crypto::Address& address, V value);
    // Hides the address's value from Get until it is Put again or erased. The entry stays, so
    // that the commit's Done replaces its value in place.
    void Stage(const crypto::Address& address);
    void Erase(const crypto::Address& address);
    void Clear();

   private:
    struct Slot {
      V value;
      bool staged = false;
    };
    using Entry = std::pair<crypto::Address, Slot>;
    size_t max_;
    std::list<Entry> order_;  // most recently used first
    std::unordered_map<crypto::Address, typename std::list<Entry>::iterator> index_;
  };

  mutable std::mutex mu_;
  uint64_t generation_ = 0;   // guarded by mu_; grows with every write the cache is told of
  int staged_ = 0;            // guarded by mu_; writes between Stage and Done
  uint64_t last_ticket_ = 0;  // guarded by mu_; the ticket Stage handed out last
  Lru<Secret> sessions_;      // guarded by mu_
  Lru<Bytes> identities_;     // guarded by mu_
};

}  // namespace vostrel::store::internal
