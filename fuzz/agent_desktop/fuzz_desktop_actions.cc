// Action inputs come from a model. Input layout: one selector byte choosing the action, then the
// JSON input. Whatever the input, Act answers with a Result (never a crash), a refused input
// reaches the machine not at all, and every command line keeps each argument inside its quotes.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "agent/desktop/computer.h"
#include "agent/desktop/internal.h"
#include "agent/desktop/testing/fake_machine.h"

namespace {

using namespace vostrel;
using namespace vostrel::agent::desktop;

void Check(bool ok) {
  if (!ok) std::abort();
}

constexpr const char* kActions[] = {
    "key",
    "type",
    "wait",
    "screenshot",
    "zoom",
    "left_click",
    "right_click",
    "middle_click",
    "double_click",
    "triple_click",
    "left_click_drag",
    "scroll",
    "mouse_move",
    "left_mouse_down",
    "left_mouse_up",
    "hold_key",
    "cursor_position",
};

// The line splits into words outside quotes that are only the program's own words.
void CheckQuoted(std::string_view line) {
  bool inside = false;
  std::string word;
  auto flush = [&] {
    static const std::string_view kOwn[] = {"xdotool", "keydown",          "keyup",  "&&", "sleep",
                                            ";",       "getmouselocation", "--shell"};
    if (word.empty()) return;
    bool own = false;
    for (auto w : kOwn) own = own || word == w;
    // sleep's seconds and the "keyup" after "; " are ours too.
    bool number = word.find_first_not_of("0123456789.;") == std::string::npos;
    Check(own || number);
    word.clear();
  };
  for (size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (c == '\'') {
      if (!inside) flush();
      inside = !inside;
      continue;
    }
    if (inside) continue;
    if (c == '\\') {  // the escaped quote between two quoted parts: a literal, not a delimiter
      ++i;
      continue;
    }
    if (c == ' ') {
      flush();
      continue;
    }
    word += c;
  }
  flush();
  Check(!inside);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const std::string_view action = kActions[data[0] % std::size(kActions)];
  const std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);
  // "wait" and "hold_key" durations are clamped; the wait itself needs a clock to advance, so the
  // wait runs on a context that has already ended.
  FakeClock clock;
  auto machine = std::make_shared<testing::FakeMachine>(&clock);
  machine->SetScreenshot(testing::MakePNG(8, 8));
  auto computer = Computer::New({.Machine = machine, .Clock = &clock});
  auto [ctx, cancel] = WithCancel(Context::Background(&clock));
  if (action == "wait" || action == "screenshot" || action == "zoom") cancel();
  auto r = computer->Act(ctx, action, input);
  if (!DecodeArgs(input)) Check(r.IsError && machine->Inputs().empty());
  for (const auto& call : machine->Inputs()) {
    if (call.op == "bash") CheckQuoted(call.text);
  }
  cancel();
  return 0;
}
