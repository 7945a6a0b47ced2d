#pragma once
// The durable inbound envelope queue. Each received envelope is stored sealed before the server
// is told it arrived; the drain decrypts the unfinished rows oldest first, keeps the plaintext
// (sealed again) until the application has taken it, and leaves a tombstone that swallows a
// redelivery until it is pruned. A view over the pool (DB::Envelopes) or over one transaction
// (Tx::Envelopes).

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/encoding.h"
#include "base/error.h"
#include "base/result.h"
#include "client/crypto/crypto.h"
#include "client/store/db.h"
#include "client/store/set_aside.h"
#include "client/store/sqldb.h"

namespace vostrel::store {

// A state change found no row with that id in the state it starts from.
inline const Error ErrEnvelopeState =
    Error::Sentinel("store: envelope is not in the expected state");

enum class State : int {
  kQueued = 1,         // the payload is the sealed ciphertext
  kOpened = 2,         // the payload is the sealed plaintext
  kDelivered = 3,      // tombstone: taken by the application, no payload
  kUndecryptable = 4,  // dead letter, no payload; the failure says why
};

// "queued", "opened", "delivered", "undecryptable", or "state(N)".
std::string ToString(State state);

// What Put stores.
struct Envelope {
  Bytes MsgID{};  // the server's message id
  crypto::Address From{};
  std::string ChannelID{};  // empty outside a channel
  uint32_t SignalType = 0;
  Bytes Ciphertext{};
  TimePoint ServerTime{};
};

// One queue row as read back.
struct Entry {
  Bytes MsgID{};
  vostrel::store::State State = vostrel::store::State::kQueued;
  crypto::Address From{};
  std::string ChannelID{};
  uint32_t SignalType = 0;
  // The opened payload: the ciphertext while queued, the plaintext while opened; empty after.
  Bytes Payload{};
  std::string Failure{};
  TimePoint ServerTime{};  // millisecond precision
};

// Where a read of pending rows starts: after the row with this server time and id, in queue
// order.
struct Cursor {
  TimePoint ServerTime{};
  Bytes MsgID{};
};

struct PendingOptions {
  // Read only rows after this one; from the oldest when unset.
  std::optional<Cursor> After{};
  // Told of each row whose payload no longer opens, with the reason, before that row is set
  // aside; a row whose setting aside fails is told of again at the next read.
  std::function<void(const Entry&, const Error&)> BeforeSetAside{};
};

class Queue {
 public:
  // Stores a new envelope as queued. An id already in the table (in any state, tombstones
  // included) leaves that row as it is and gives false.
  Result<bool> Put(const Context& ctx, const Envelope& envelope);
  // Stores the envelopes as Put does, all in one commit (in the view's transaction when it is
  // over one): either every row is written or none. out[i] tells whether envelopes[i] was new;
  // an id that occurs twice in the list is new only the first time. An envelope without an id
  // fails the whole call before anything is written.
  Result<std::vector<bool>> PutAll(const Context& ctx, std::span<const Envelope> envelopes);
  // The oldest unfinished rows (queued or opened), by server time and then id, at most `limit`
  // (128 when limit <= 0), after opts.After when set. A row whose payload no longer opens is
  // set aside as undecryptable, with "stored <state> payload does not open: <error>" as its
  // failure, so that it cannot hold up the rows behind it; opts.BeforeSetAside hears of it
  // first.
  Result<std::vector<Entry>> Pending(const Context& ctx, int limit,
                                     const PendingOptions& opts = {});
  // queued -> opened, storing the plaintext sealed in place of the ciphertext.
  Result<> Opened(const Context& ctx, std::span<const uint8_t> msg_id,
                  std::span<const uint8_t> plaintext);
  // opened -> delivered, clearing the payload.
  Result<> Delivered(const Context& ctx, std::span<const uint8_t> msg_id);
  // queued -> undecryptable, clearing the payload and keeping the reason.
  Result<> Undecryptable(const Context& ctx, std::span<const uint8_t> msg_id,
                         std::string_view reason);
  // opened -> undecryptable, clearing the payload and keeping the reason: a message that was
  // opened but that the application would not take.
  Result<> SetAsideOpened(const Context& ctx, std::span<const uint8_t> msg_id,
                          std::string_view reason);
  // The row with that id, or nullopt.
  Result<std::optional<Entry>> Get(const Context& ctx, std::span<const uint8_t> msg_id);
  // Deletes delivered and undecryptable rows last written at or before now - ttl.
  Result<int64_t> Prune(const Context& ctx, Duration ttl);
  // The number of rows in each state that occurs.
  Result<std::map<State, int64_t>> Counts(const Context& ctx);

 private:
  friend class DB;
  friend class Tx;
  Queue(const DB* db, std::shared_ptr<Execer> ex) : db_(db), ex_(std::move(ex)) {}

  Result<> Transition(const Context& ctx, std::span<const uint8_t> msg_id, State from, State to,
                      const std::optional<Bytes>& payload, std::string_view failure);
  // Reads one page; rows that fail to open are listed apart.
  Result<internal::ReadPage<Entry>> ReadPending(const Context& ctx, int limit,
                                                const std::optional<Cursor>& after);

  const DB* db_;
  std::shared_ptr<Execer> ex_;
};

}  // namespace vostrel::store
