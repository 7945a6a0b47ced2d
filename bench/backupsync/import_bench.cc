// Importing a restored history of 20,000 messages into an account store (Import: a duplicate
// check by client id and an append per message, in bounded transactions) beside the plain work
// it builds on: appending the same messages to the history in transactions of the same size,
// with no duplicate check. Each iteration starts from an empty store; both report messages per
// second. A lookup that cannot use the client-id index makes the first grow with the square of
// the history, and the gap between the two shows it.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/encoding.h"
#include "base/format.h"
#include "base/testing/temp_dir.h"
#include "client/backupsync/backupsync.h"
#include "client/backupsync/internal.h"
#include "client/store/store.h"

namespace {

using namespace vostrel;
using testkit::TempDir;

constexpr int64_t kStartMs = 1'894'665'600'000;  // 2030-01-15 00:00 UTC
const Bytes kBody(120, 0x61);

backuppb::Frame Message(int i) {
  backuppb::Message m;
  m.conversation_id = Sprintf("0000000%d-0000-4000-8000-000000000000", i % 8);
  m.author_user_id = Sprintf("%08d-1111-4000-8000-000000000000", i % 40);
  m.author_device_id = 1;
  m.client_msg_id = Sprintf("%08d-2222-4000-8000-000000000000", i);
  m.sent_at_ms = kStartMs + int64_t{i} * 1000;
  m.body = kBody;
  return backuppb::Frame{.item = std::move(m)};
}

std::vector<backuppb::Frame> Frames(int n) {
  std::vector<backuppb::Frame> frames;
  frames.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) frames.push_back(Message(i));
  return frames;
}

// A fresh store for one iteration; timing paused around its making and removal.
std::unique_ptr<store::DB> Fresh(benchmark::State& state, TempDir& dir, int iteration) {
  auto db = store::DB::Open(Context::Background(), dir.Path(Sprintf("account-%d.db", iteration)),
                            AsBytes("bench passphrase"));
  if (!db) {
    state.SkipWithError(db.error().Text().c_str());
    return nullptr;
  }
  return std::move(*db);
}

void BM_ImportRestoredMessages(benchmark::State& state) {
  const std::vector<backuppb::Frame> frames = Frames(static_cast<int>(state.range(0)));
  const Context ctx = Context::Background();
  TempDir dir;
  int iteration = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto db = Fresh(state, dir, ++iteration);
    if (!db) return;
    state.ResumeTiming();
    auto report = backupsync::Import(ctx, *db, frames);
    if (!report || report->Messages != static_cast<int>(frames.size())) {
      state.SkipWithError("import failed");
      return;
    }
    state.PauseTiming();
    db.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_PlainAppendsReference(benchmark::State& state) {
  const std::vector<backuppb::Frame> frames = Frames(static_cast<int>(state.range(0)));
  const Context ctx = Context::Background();
  TempDir dir;
  int iteration = 0;
  const size_t batch = backupsync::internal::kImportBatch;
  for (auto _ : state) {
    state.PauseTiming();
    auto db = Fresh(state, dir, ++iteration);
    if (!db) return;
    state.ResumeTiming();
    for (size_t start = 0; start < frames.size(); start += batch) {
      const size_t end = std::min(frames.size(), start + batch);
      auto done = db->InTx(ctx, [&](store::Tx& tx) -> Result<> {
        store::History history = tx.RestoredMessages();
        for (size_t i = start; i < end; ++i) {
          const backuppb::Message& m = *frames[i].message();
          store::StoredMessage message{
              .ID = "restored-" + m.client_msg_id,
              .ChannelID = m.conversation_id,
              .Author = {.UserID = m.author_user_id, .DeviceID = m.author_device_id},
              .Body = m.body,
              .SentAt = FromUnixMillis(m.sent_at_ms),
              .ClientMsgID = m.client_msg_id};
          auto added = history.Append(ctx, message);
          if (!added) return std::move(added).error();
        }
        return Ok();
      });
      if (!done) {
        state.SkipWithError(done.error().Text().c_str());
        return;
      }
    }
    state.PauseTiming();
    db.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

}  // namespace

BENCHMARK(BM_ImportRestoredMessages)->Arg(20'000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PlainAppendsReference)->Arg(20'000)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
