// PickFiles of one 99 MiB file through the dispatcher, up to the answer text the page receives
// (the bridge's and the window's envelope), beside a plain base64 encoding of the same bytes
// already in memory. Both report bytes per second and "peak_MiB": the process's peak resident
// memory during the run, measured from a reset (/proc/self/clear_refs) so the two do not mix.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <fstream>
#include <memory>
#include <random>
#include <string>

#include "base/context.h"
#include "base/encoding.h"
#include "base/testing/temp_dir.h"
#include "desktop/chatservice.h"
#include "desktop/internal/shell/sample.h"
#include "desktop/internal/webshell/filedialog.h"
#include "desktop/internal/webshell/runtime.h"

namespace {

using namespace vostrel;

constexpr size_t kSize = size_t{99} << 20;

// The file's bytes: not all alike, so nothing downstream can shortcut them.
const Bytes& Content() {
  static const Bytes bytes = [] {
    Bytes b(kSize);
    std::mt19937_64 rng(7);
    for (size_t i = 0; i + 8 <= b.size(); i += 8) {
      uint64_t v = rng();
      std::memcpy(b.data() + i, &v, 8);
    }
    return b;
  }();
  return bytes;
}

// Resets the peak resident size to the current one.
void ResetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// The peak resident size since the last reset, in MiB.
double PeakMiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}

void BM_PickThroughDispatch(benchmark::State& state) {
  testkit::TempDir dir("bench-pick");
  std::string path = dir.Path("big.bin");
  {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(Content().data()),
              static_cast<std::streamsize>(Content().size()));
  }
  auto dispatcher = webshell::Dispatcher::New();
  auto sample = shell::Sample();
  webshell::ScriptedFileDialog dialog;
  auto service = desktop::ChatService::New(
      {.dispatcher = dispatcher.get(), .src = sample.get(), .files = &dialog});
  if (!service) {
    state.SkipWithError(service.error().Text().c_str());
    return;
  }
  ResetPeak();
  size_t answer_size = 0;
  for (auto _ : state) {
    dialog.SetNext(std::vector<std::string>{path});
    auto r =
        dispatcher->Call(Context::Background(), "ChatService.PickFiles", webshell::Json::array());
    if (!r) {
      state.SkipWithError(r.error().Text().c_str());
      break;
    }
    std::string answer = webshell::AnswerEnvelope(r);
    answer_size = answer.size();
    benchmark::DoNotOptimize(answer.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
  state.counters["peak_MiB"] = PeakMiB();
  state.counters["answer_MiB"] = static_cast<double>(answer_size) / (1 << 20);
  dispatcher->Close();
}

void BM_PlainBase64(benchmark::State& state) {
  const Bytes& bytes = Content();
  ResetPeak();
  size_t size = 0;
  for (auto _ : state) {
    std::string text = Base64Encode(bytes);
    size = text.size();
    benchmark::DoNotOptimize(text.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
  state.counters["peak_MiB"] = PeakMiB();
  state.counters["answer_MiB"] = static_cast<double>(size) / (1 << 20);
}

BENCHMARK(BM_PickThroughDispatch)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_PlainBase64)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
