#pragma once
// Pieces of the computer shared by its source files and its tests.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/result.h"
#include "base/sync.h"

namespace vostrel::agent::desktop {

// The action input, read from the call's JSON object; absent members stay zero.
struct args {
  std::vector<double> Coordinate{};
  std::vector<double> StartCoordinate{};
  std::vector<double> Region{};
  std::string Text{};
  int64_t Repeat = 0;
  double Duration = 0;
  std::string ScrollDirection{};
  int64_t ScrollAmount = 0;
};

// Empty input gives all-zero fields. Coordinates beyond kMaxCoordinate are refused.
vostrel::Result<args> DecodeArgs(std::string_view input);

// One argument quoted for the shell: wrapped in single quotes, each inner one written '\''.
std::string quote(std::string_view s);
// The key or key combination as xdotool names it ("ctrl+L", "super+shift+t").
vostrel::Result<std::string> keyName(std::string_view text);
// Halves away from zero.
int64_t round(double v);
// `Duration` seconds as a span from 0 to 300 s.
Duration seconds(double duration);

// How a wait ended.
enum class WaitEnd { kTimer, kEvent, kContext };
// Waits for the first of: `d` on `clock` (only when d is set), `event` (when given) being set, or
// the end of ctx.
WaitEnd WaitFor(const Context& ctx, Clock& clock, std::optional<Duration> d, Event* event);

}  // namespace vostrel::agent::desktop
