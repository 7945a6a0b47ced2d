// Envelope queue: Put, Opened and Delivered of one envelope (three commits, each sealing or
// clearing a payload) against raw SQLite doing the same three single-row commits with prepared
// statements on a file with the same settings (WAL, busy_timeout 5000, foreign_keys on, the
// default synchronous level). Both report envelopes per second.
//
// Sealing of one session-sized record (3 KiB) as the account database does it for every write,
// beside the reference way of doing the same with the one-shot primitives: a nonce from the
// system generator, a cipher context set up with the key for the one value, the sealed bytes
// copied behind the nonce. Both give the same layout (nonce || ciphertext || tag).

#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/encoding.h"
#include "base/primitives/primitives.h"
#include "base/random.h"
#include "base/testing/temp_dir.h"
#include "client/store/sqldb.h"
#include "client/store/store.h"

namespace {

using namespace vostrel;
using testkit::TempDir;

// The number goes into the first 8 bytes in the machine's byte order and the other 8 stay zero, so
// distinct numbers give distinct ids. Blobs compare byte by byte, so ids need not sort in numeric
// order: on a little-endian machine 256 (00 01 ...) sorts before 1 (01 00 ...).
Bytes MsgID(uint64_t n) {
  Bytes id(16, 0);
  std::memcpy(id.data(), &n, sizeof n);
  return id;
}

// Both envelope benchmarks store these same two payloads. A change of size here therefore changes
// both sides alike and keeps the rows comparable.
const Bytes kCiphertext(180, 0x42);
const Bytes kPlaintext(120, 0x61);

void BM_QueueEnvelopeLifecycle(benchmark::State& state) {
  // Declared before db, so it is destroyed after db, on the early returns too.
  TempDir dir;
  const Context ctx = Context::Background();
  auto db = store::DB::Open(ctx, dir.Path("account.db"), AsBytes("bench passphrase"));
  if (!db) {
    state.SkipWithError(db.error().Text().c_str());
    return;
  }
  store::Queue queue = (*db)->Envelopes();
  uint64_t n = 0;
  for (auto _ : state) {
    // The counter is raised before use, so ids run from 1 and none repeats within a run.
    const Bytes id = MsgID(++n);
    auto put = queue.Put(ctx, {.MsgID = id,
                               .From = {"0f8fad5b-d9cb-469f-a165-70867728950e", 2},
                               .ChannelID = "7c9e6679-7425-40de-944b-e07fc1f90ae7",
                               .SignalType = 2,
                               .Ciphertext = kCiphertext,
                               .ServerTime = FromUnixMillis(static_cast<int64_t>(n))});
    auto opened = queue.Opened(ctx, id, kPlaintext);
    auto delivered = queue.Delivered(ctx, id);
    if (!put || !opened || !delivered) {
      state.SkipWithError("queue step failed");
      return;
    }
  }
  state.SetItemsProcessed(state.iterations());
  // Three commits per iteration: 1000 envelopes in 2 seconds show as 500 items/s and 1500
  // commits/s.
  state.counters["commits/s"] =
      benchmark::Counter(static_cast<double>(state.iterations() * 3), benchmark::Counter::kIsRate);
}
// Rates are taken over wall-clock time, because a commit can wait on the disk and CPU time would
// leave that wait out.
BENCHMARK(BM_QueueEnvelopeLifecycle)->Unit(benchmark::kMicrosecond)->UseRealTime();

const Bytes kSessionRecord(3 * 1024, 0x5a);
constexpr std::string_view kSessionLabel = "session:0f8fad5b-d9cb-469f-a165-70867728950e.2";

// The database is opened outside the timed loop and only for its SealValue. The loop itself makes
// no queue call, so this row is about sealing rather than commits.
void BM_SealSessionRecord(benchmark::State& state) {
  TempDir dir;
  auto db =
      store::DB::Open(Context::Background(), dir.Path("account.db"), AsBytes("bench passphrase"));
  if (!db) {
    state.SkipWithError(db.error().Text().c_str());
    return;
  }
  for (auto _ : state) {
    auto sealed = (*db)->SealValue(kSessionRecord, kSessionLabel);
    if (!sealed) {
      state.SkipWithError(sealed.error().Text().c_str());
      return;
    }
    benchmark::DoNotOptimize(sealed->data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SealSessionRecord)->Unit(benchmark::kMicrosecond);

void BM_SealSessionRecordOneShotReference(benchmark::State& state) {
  // Made once, outside the loop: both rows leave the making of the key out of the time per value.
  const Bytes key = SystemRandom().Bytes(32);
  for (auto _ : state) {
    uint8_t nonce[12];
    // GCM must not use a nonce twice under one key, and the key is the same for the whole run, so
    // each value draws a new one.
    SystemRandom().Fill(nonce);
    auto sealed = primitives::Aes256GcmSeal(key, nonce, AsBytes(kSessionLabel), kSessionRecord);
    if (!sealed) {
      state.SkipWithError(sealed.error().Text().c_str());
      return;
    }
    // For the 3072-byte record this is 12 bytes of nonce, 3072 of ciphertext and 16 of tag, 3100
    // in all. The second buffer and its copies are part of the cost being measured.
    Bytes out(sizeof nonce + sealed->size());
    std::memcpy(out.data(), nonce, sizeof nonce);
    std::memcpy(out.data() + sizeof nonce, sealed->data(), sealed->size());
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SealSessionRecordOneShotReference)->Unit(benchmark::kMicrosecond);

// No statement opens a transaction, so SQLite commits each insert or update by itself as its step
// completes. One insert and two updates make the three commits per envelope.
void BM_RawSqliteSingleRowCommits(benchmark::State& state) {
  TempDir dir;
  sqlite3* db = nullptr;
  // The store's process-wide SQLite settings, so that both sides run on the same.
  store::ConfigureSqlite();
  if (sqlite3_open_v2(dir.Path("raw.db").c_str(), &db,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                      nullptr) != SQLITE_OK) {
    state.SkipWithError("open failed");
    return;
  }
  // The index starts with state, so each update must move the row's index entry as well as rewrite
  // the row.
  const char* setup =
      "PRAGMA busy_timeout = 5000; PRAGMA journal_mode = WAL; PRAGMA foreign_keys = 1;"
      "CREATE TABLE envelopes (msg_id BLOB PRIMARY KEY, state INTEGER NOT NULL,"
      " from_user_id TEXT NOT NULL, from_device_id INTEGER NOT NULL,"
      " channel_id TEXT NOT NULL DEFAULT '', signal_type INTEGER NOT NULL, payload BLOB,"
      " failure TEXT NOT NULL DEFAULT '', server_ts_ms INTEGER NOT NULL,"
      " updated_at INTEGER NOT NULL);"
      "CREATE INDEX envelopes_pending ON envelopes (state, server_ts_ms, msg_id);";
  sqlite3_exec(db, setup, nullptr, nullptr, nullptr);
  sqlite3_stmt* insert = nullptr;
  sqlite3_stmt* update = nullptr;
  // A duplicate id would insert nothing and still end in SQLITE_DONE. The first update would then
  // show it, by matching no row in state 1.
  sqlite3_prepare_v2(db,
                     "INSERT INTO envelopes (msg_id, state, from_user_id, from_device_id,"
                     " channel_id, signal_type, payload, server_ts_ms, updated_at)"
                     " VALUES (?, 1, ?, 2, ?, 2, ?, ?, ?) ON CONFLICT(msg_id) DO NOTHING",
                     -1, &insert, nullptr);
  sqlite3_prepare_v2(db,
                     "UPDATE envelopes SET state = ?, payload = ?, updated_at = ?"
                     " WHERE msg_id = ? AND state = ?",
                     -1, &update, nullptr);
  uint64_t n = 0;
  bool ok = true;
  for (auto _ : state) {
    const Bytes id = MsgID(++n);
    // SQLITE_STATIC makes SQLite keep the pointer without copying, so id must outlive the steps
    // below. Every parameter is bound again before the next iteration's step.
    sqlite3_bind_blob(insert, 1, id.data(), static_cast<int>(id.size()), SQLITE_STATIC);
    sqlite3_bind_text(insert, 2, "0f8fad5b-d9cb-469f-a165-70867728950e", -1, SQLITE_STATIC);
    sqlite3_bind_text(insert, 3, "7c9e6679-7425-40de-944b-e07fc1f90ae7", -1, SQLITE_STATIC);
    sqlite3_bind_blob(insert, 4, kCiphertext.data(), static_cast<int>(kCiphertext.size()),
                      SQLITE_STATIC);
    sqlite3_bind_int64(insert, 5, static_cast<int64_t>(n));
    sqlite3_bind_int64(insert, 6, static_cast<int64_t>(n));
    // Once a step fails, ok stays false and later steps are skipped. The loop runs out and the
    // failure is reported after clean-up.
    ok = ok && sqlite3_step(insert) == SQLITE_DONE;
    // A stepped statement must be reset before it can take new bindings.
    sqlite3_reset(insert);
    // The state goes 1 to 2 with the plaintext as payload, then 2 to 3 with the payload set to
    // NULL.
    for (int to : {2, 3}) {
      sqlite3_bind_int(update, 1, to);
      if (to == 2) {
        sqlite3_bind_blob(update, 2, kPlaintext.data(), static_cast<int>(kPlaintext.size()),
                          SQLITE_STATIC);
      } else {
        sqlite3_bind_null(update, 2);
      }
      sqlite3_bind_int64(update, 3, static_cast<int64_t>(n));
      sqlite3_bind_blob(update, 4, id.data(), static_cast<int>(id.size()), SQLITE_STATIC);
      // The expected current state: moving to 3 matches only a row in state 2.
      sqlite3_bind_int(update, 5, to - 1);
      // An update that matches no row also ends in SQLITE_DONE, so the change count is what proves
      // the transition happened.
      ok = ok && sqlite3_step(update) == SQLITE_DONE && sqlite3_changes(db) == 1;
      sqlite3_reset(update);
    }
  }
  // Statements go first, since sqlite3_close refuses to close a connection that still has
  // unfinalized ones.
  sqlite3_finalize(insert);
  sqlite3_finalize(update);
  sqlite3_close(db);
  if (!ok) {
    state.SkipWithError("raw step failed");
    return;
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["commits/s"] =
      benchmark::Counter(static_cast<double>(state.iterations() * 3), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_RawSqliteSingleRowCommits)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
