// XEdDSA signing and verification and X25519 agreement: our implementation beside libsignal
// (@signalapp/libsignal-client under Node, timed by tests/interop/curve_bench.js) in one run.
// BM_Verify_Ours verifies by one key, as libsignal's row does (its conversion is then cached);
// the DistinctKeys row cycles through more keys than the cache keeps.
// The libsignal rows report the rate Node measured (one Node run, shared by all its rows) as
// their time per operation, by wall-clock time and, in the *Cpu rows, by the Node process's CPU
// time (ours report both columns themselves); every row carries an ops_per_s counter. libsignal's
// figures include the Node-to-native call overhead of each operation.
//
//   bench_sigproto_curve [--benchmark_...]   (VOSTREL_BENCH_NODE_SECONDS: seconds per libsignal
//                                              operation, default 1)

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "client/sigproto/curve.h"
#include "client/sigproto/testing/node_peer.h"
#include "client/sigproto/xeddsa.h"

namespace vostrel::sigproto {
namespace {

// A serialized public key is what signed pre-keys sign.
Bytes Message() { return KeyPair::Generate().public_key.Serialize(); }

void BM_Sign_Ours(benchmark::State& state) {
  const KeyPair pair = KeyPair::Generate();
  const Bytes msg = Message();
  for (auto _ : state) benchmark::DoNotOptimize(pair.private_key.Sign(msg));
  state.counters["ops_per_s"] =
      benchmark::Counter(1, benchmark::Counter::kIsIterationInvariantRate);
}

void BM_Verify_Ours(benchmark::State& state) {
  const KeyPair pair = KeyPair::Generate();
  const Bytes msg = Message();
  const Bytes sig = pair.private_key.Sign(msg);
  for (auto _ : state) {
    const bool ok = pair.public_key.VerifySignature(msg, sig);
    if (!ok) state.SkipWithError("signature did not verify");
    benchmark::DoNotOptimize(ok);
  }
  state.counters["ops_per_s"] =
      benchmark::Counter(1, benchmark::Counter::kIsIterationInvariantRate);
}

// Many keys in turn, four times as many as the conversion cache keeps, so nearly every
// verification converts its key: the cost when keys do not repeat.
void BM_Verify_Ours_DistinctKeys(benchmark::State& state) {
  struct Signed {
    PublicKey key;
    Bytes sig;
  };
  const Bytes msg = Message();
  std::vector<Signed> all;
  for (size_t i = 0; i < 4 * xeddsa::kKeyCacheCapacity; ++i) {
    const KeyPair pair = KeyPair::Generate();
    all.push_back({pair.public_key, pair.private_key.Sign(msg)});
  }
  size_t i = 0;
  for (auto _ : state) {
    const Signed& s = all[i];
    i = (i + 1) % all.size();
    const bool ok = s.key.VerifySignature(msg, s.sig);
    if (!ok) state.SkipWithError("signature did not verify");
    benchmark::DoNotOptimize(ok);
  }
  state.counters["ops_per_s"] =
      benchmark::Counter(1, benchmark::Counter::kIsIterationInvariantRate);
}

// One key, converted on every call (the cache bypassed).
void BM_Verify_Ours_Uncached(benchmark::State& state) {
  const KeyPair pair = KeyPair::Generate();
  const Bytes msg = Message();
  const Bytes sig = pair.private_key.Sign(msg);
  for (auto _ : state) {
    const bool ok = xeddsa::VerifyUncached(pair.public_key.u(), msg, sig);
    if (!ok) state.SkipWithError("signature did not verify");
    benchmark::DoNotOptimize(ok);
  }
  state.counters["ops_per_s"] =
      benchmark::Counter(1, benchmark::Counter::kIsIterationInvariantRate);
}

void BM_Agree_Ours(benchmark::State& state) {
  const KeyPair pair = KeyPair::Generate();
  const PublicKey peer = KeyPair::Generate().public_key;
  for (auto _ : state) benchmark::DoNotOptimize(pair.private_key.Agree(peer));
  state.counters["ops_per_s"] =
      benchmark::Counter(1, benchmark::Counter::kIsIterationInvariantRate);
}

// libsignal's rates, measured once by Node for all three rows.
const std::map<std::string, double>& LibsignalRates(std::string* error) {
  static std::string failure;
  static const std::map<std::string, double> rates = [] {
    std::map<std::string, double> out;
    const char* env = std::getenv("VOSTREL_BENCH_NODE_SECONDS");
    auto text = testing::RunNodeScript("tests/interop/curve_bench.js", env ? env : "1");
    if (!text.has_value()) {
      failure = text.error().Text();
      return out;
    }
    std::istringstream in(*text);
    std::string name;
    double rate = 0;
    while (in >> name >> rate) out[name] = rate;
    return out;
  }();
  *error = failure;
  return rates;
}

void BM_Libsignal(benchmark::State& state, const std::string& op) {
  std::string error;
  const auto& rates = LibsignalRates(&error);
  auto it = rates.find(op);
  if (it == rates.end() || it->second <= 0) {
    state.SkipWithError(error.empty() ? ("no libsignal rate for " + op).c_str() : error.c_str());
    for (auto _ : state) {
    }
    return;
  }
  const double seconds_per_op = 1.0 / it->second;
  for (auto _ : state) state.SetIterationTime(seconds_per_op);
  state.counters["ops_per_s"] = it->second;
}

BENCHMARK(BM_Sign_Ours);
BENCHMARK_CAPTURE(BM_Libsignal, Sign_LibsignalNode, std::string("sign"))->UseManualTime();
BENCHMARK_CAPTURE(BM_Libsignal, Sign_LibsignalNodeCpu, std::string("sign_cpu"))->UseManualTime();
BENCHMARK(BM_Verify_Ours);
BENCHMARK(BM_Verify_Ours_DistinctKeys);
BENCHMARK(BM_Verify_Ours_Uncached);
BENCHMARK_CAPTURE(BM_Libsignal, Verify_LibsignalNode, std::string("verify"))->UseManualTime();
BENCHMARK_CAPTURE(BM_Libsignal, Verify_LibsignalNodeCpu, std::string("verify_cpu"))
    ->UseManualTime();
BENCHMARK(BM_Agree_Ours);
BENCHMARK_CAPTURE(BM_Libsignal, Agree_LibsignalNode, std::string("agree"))->UseManualTime();
BENCHMARK_CAPTURE(BM_Libsignal, Agree_LibsignalNodeCpu, std::string("agree_cpu"))->UseManualTime();

}  // namespace
}  // namespace vostrel::sigproto

BENCHMARK_MAIN();
