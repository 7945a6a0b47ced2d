// Sessions: ours through the C interface with in-memory callback stores, side by side with
// libsignal under Node with in-memory stores (tests/interop/session_bench.js).
//   SessionSetup: process a bundle, encrypt the first message, decrypt it as a pre-key message.
//   Message1KiB:  encrypt and decrypt a 1 KiB message on an established session.

#include <benchmark/benchmark.h>

#include <string>

#include "client/sigproto/testing/memory_device.h"
#include "client/sigproto/testing/node_session_peer.h"

namespace vostrel::sigproto {
namespace {

using testing::BundleParts;
using testing::MemoryDevice;

struct Pair {
  MemoryDevice alice, bob;
  BundleParts bundle;
};

Result<Pair> NewPair() {
  auto alice = MemoryDevice::New("alice", 1, 11);
  if (!alice) return alice.error();
  auto bob = MemoryDevice::New("bob", 2, 22);
  if (!bob) return bob.error();
  auto bundle = bob->NewBundle(1, 2, 3);
  if (!bundle) return bundle.error();
  return Pair{std::move(*alice), std::move(*bob), std::move(*bundle)};
}

Result<> SetUpOnce(Pair& p, const testing::Bundle& bundle) {
  VOSTREL_RETURN_IF_ERROR(p.alice.ProcessBundle("bob", 2, bundle));
  auto first = p.alice.Encrypt("bob", 2, AsBytes("hello"));
  if (!first) return first.error();
  auto opened = p.bob.Decrypt("alice", 1, *first);
  if (!opened) return opened.error();
  return Ok();
}

void BM_OursSessionSetup(benchmark::State& state) {
  auto p = NewPair();
  if (!p) return state.SkipWithError(p.error().Text().c_str());
  auto bundle = testing::MakeBundle(p->bundle);
  if (!bundle) return state.SkipWithError(bundle.error().Text().c_str());
  const Bytes pre_key = p->bob.pre_keys.at(1);
  for (auto _ : state) {
    state.PauseTiming();
    p->alice.sessions.clear();
    p->bob.sessions.clear();
    p->bob.pre_keys[1] = pre_key;
    state.ResumeTiming();
    if (auto r = SetUpOnce(*p, *bundle); !r) return state.SkipWithError(r.error().Text().c_str());
  }
}
BENCHMARK(BM_OursSessionSetup)->Unit(benchmark::kMicrosecond);

void BM_OursMessage1KiB(benchmark::State& state) {
  auto p = NewPair();
  if (!p) return state.SkipWithError(p.error().Text().c_str());
  auto bundle = testing::MakeBundle(p->bundle);
  if (!bundle) return state.SkipWithError(bundle.error().Text().c_str());
  if (auto r = SetUpOnce(*p, *bundle); !r) return state.SkipWithError(r.error().Text().c_str());
  auto reply = p->bob.Encrypt("alice", 1, AsBytes("hi"));
  if (!reply || !p->alice.Decrypt("bob", 2, *reply)) return state.SkipWithError("no answer");
  const Bytes payload(1024, 'a');
  for (auto _ : state) {
    auto m = p->alice.Encrypt("bob", 2, payload);
    if (!m) return state.SkipWithError(m.error().Text().c_str());
    auto opened = p->bob.Decrypt("alice", 1, *m);
    if (!opened) return state.SkipWithError(opened.error().Text().c_str());
    benchmark::DoNotOptimize(opened->data());
  }
}
BENCHMARK(BM_OursMessage1KiB)->Unit(benchmark::kMicrosecond);

// libsignal's timings, measured inside one Node process by its own clock.
constexpr int kLibsignalSetups = 200;
constexpr int kLibsignalMessages = 3000;

void RunLibsignal(benchmark::State& state, const nlohmann::json& request, int iterations) {
  auto peer = testing::NodeSessionPeer::Start("tests/interop/session_bench.js");
  if (!peer) return state.SkipWithError(peer.error().Text().c_str());
  auto answer = peer->Call(request);
  if (!answer) return state.SkipWithError(answer.error().Text().c_str());
  const double seconds = (*answer)["ms"].get<double>() / 1000.0 / iterations;
  for (auto _ : state) state.SetIterationTime(seconds);
}

void BM_LibsignalSessionSetup(benchmark::State& state) {
  RunLibsignal(state, {{"op", "setup"}, {"iterations", kLibsignalSetups}}, kLibsignalSetups);
}
BENCHMARK(BM_LibsignalSessionSetup)
    ->UseManualTime()
    ->Iterations(kLibsignalSetups)
    ->Unit(benchmark::kMicrosecond);

void BM_LibsignalMessage1KiB(benchmark::State& state) {
  RunLibsignal(state, {{"op", "messages"}, {"iterations", kLibsignalMessages}, {"size", 1024}},
               kLibsignalMessages);
}
BENCHMARK(BM_LibsignalMessage1KiB)
    ->UseManualTime()
    ->Iterations(kLibsignalMessages)
    ->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace vostrel::sigproto

BENCHMARK_MAIN();
