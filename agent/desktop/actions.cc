// The actions: input decoding, key names, xdotool command lines, settle, zoom and the cursor query.

#include <algorithm>
#include <cctype>
#include <cmath>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "agent/desktop/computer.h"
#include "agent/desktop/internal.h"
#include "base/format.h"
#include "base/json.h"
#include "base/text.h"

namespace vostrel::agent::desktop {
namespace {

// hold_key adds this to the time the key is held, so a 300 s hold gets 330 s. The other xdotool
// lines get just these 30 s.
constexpr Duration kCommandTimeout = Seconds(30);
// Counted from the end of the last input action that succeeded. settle() waits out what is left of
// it before a screenshot or zoom.
constexpr Duration kSettle = Milliseconds(600);

// Aliases are stored in lower case, so a lookup must go through Lower first. A name that is not
// here is no error: keyName passes it on as written. The map is allocated once and not freed, so
// no destructor runs at exit.
const std::map<std::string, std::string, std::less<>>& KeyTable() {
  static const auto* table = new std::map<std::string, std::string, std::less<>>{
      {"enter", "Return"},
      {"return", "Return"},
      {"esc", "Escape"},
      {"escape", "Escape"},
      {"backspace", "BackSpace"},
      {"del", "Delete"},
      {"delete", "Delete"},
      {"tab", "Tab"},
      {"space", "space"},
      {"pageup", "Page_Up"},
      {"page_up", "Page_Up"},
      {"pagedown", "Page_Down"},
      {"page_down", "Page_Down"},
      {"home", "Home"},
      {"end", "End"},
      {"insert", "Insert"},
      {"up", "Up"},
      {"arrowup", "Up"},
      {"down", "Down"},
      {"arrowdown", "Down"},
      {"left", "Left"},
      {"arrowleft", "Left"},
      {"right", "Right"},
      {"arrowright", "Right"},
      {"ctrl", "ctrl"},
      {"control", "ctrl"},
      {"alt", "alt"},
      {"option", "alt"},
      {"shift", "shift"},
      {"super", "super"},
      {"cmd", "super"},
      {"command", "super"},
      {"meta", "super"},
      {"win", "super"},
  };
  return *table;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  // std::tolower is undefined for negative values, which bytes above 127 are where char is signed,
  // hence the cast to unsigned char.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Keeps empty pieces and returns at least one piece even for an empty string: "ctrl++" gives
// "ctrl", "" and "". keyName reads the empty ones as plus signs.
std::vector<std::string> Split(std::string_view s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t at = s.find(sep, start);
    if (at == std::string_view::npos) {
      out.emplace_back(s.substr(start));
      return out;
    }
    out.emplace_back(s.substr(start, at - start));
    start = at + 1;
  }
}

// A list of numbers; each within kMaxCoordinate.
void ReadNumbers(json::Reader& r, std::string_view key, std::vector<double>* out) {
  const auto& raw = r.Raw(key);
  // A missing or null key leaves the list empty; the action decides whether it can do without.
  if (raw.is_null()) return;
  if (!raw.is_array()) {
    // Fail records the error and DecodeArgs returns it through r.Err(), so a half-filled list does
    // not reach an action.
    r.Fail(Errorf("json: cannot unmarshal %s into field %s of type []float64", json::KindName(raw),
                  key));
    return;
  }
  for (const auto& v : raw) {
    if (!v.is_number()) {
      r.Fail(Errorf("json: cannot unmarshal %s into field %s of type float64", json::KindName(v),
                    key));
      return;
    }
    double d = v.get<double>();
    // Without a bound, a value such as 1e300 would overflow the cast to int64_t in round(), which
    // is undefined.
    if (!std::isfinite(d) || std::fabs(d) > kMaxCoordinate) {
      r.Fail(Errorf("%s: %s is out of range", key, nlohmann::json(d).dump()));
      return;
    }
    out->push_back(d);
  }
}

// Anything but exactly two numbers counts as no point. Clicks and scrolls then act where the
// pointer is, while drag and mouse_move refuse.
std::optional<std::pair<int64_t, int64_t>> point(const std::vector<double>& c) {
  if (c.size() != 2) return std::nullopt;
  return std::pair{round(c[0]), round(c[1])};
}

std::string Str(int64_t v) { return std::to_string(v); }

std::string xdotoolLine(const std::vector<std::string>& argv) {
  std::string line = "xdotool";
  for (const auto& a : argv) line += " " + quote(a);
  return line;
}

// The keys to hold during a click, drag or scroll.
vostrel::Result<std::vector<std::string>> modifiers(std::string_view text) {
  // Blank text means no modifiers here, but keyName treats it as an error, so this check comes
  // first.
  if (text::TrimSpace(text).empty()) return std::vector<std::string>{};
  auto name = keyName(text);
  if (!name) return name.error();
  // Splitting again is unambiguous because keyName spells a typed plus as "plus": "cmd+shift"
  // becomes "super+shift", then "super" and "shift".
  return Split(*name, '+');
}

// Wraps the inner command so that the keys go down before it and up after it within one xdotool
// chain: with ctrl, a click becomes keydown ctrl click ... keyup ctrl. Callers put any mousemove
// in front, outside the wrap.
std::vector<std::string> hold(const std::vector<std::string>& keys,
                              std::vector<std::string> inner) {
  if (keys.empty()) return inner;
  std::vector<std::string> out{"keydown"};
  out.insert(out.end(), keys.begin(), keys.end());
  out.insert(out.end(), inner.begin(), inner.end());
  out.push_back("keyup");
  out.insert(out.end(), keys.begin(), keys.end());
  return out;
}

// X11 button numbers. Any name other than right or middle falls back to left.
std::string xButton(std::string_view button) {
  if (button == "right") return "3";
  if (button == "middle") return "2";
  return "1";
}

desktop::Result fail(std::string text) {
  return desktop::Result{.Text = std::move(text), .IsError = true};
}

}  // namespace

vostrel::Result<args> DecodeArgs(std::string_view input) {
  args a;
  // No input at all is valid and gives the defaults, so left_mouse_up works with "" as well as
  // with "{}".
  if (input.empty()) return a;
  auto parsed = json::Parse(input);
  if (!parsed) return parsed.error();
  json::Reader r(*parsed);
  ReadNumbers(r, "coordinate", &a.Coordinate);
  ReadNumbers(r, "start_coordinate", &a.StartCoordinate);
  ReadNumbers(r, "region", &a.Region);
  a.Text = r.String("text");
  a.Repeat = r.Int("repeat");
  const auto& duration = r.Raw("duration");
  // Stored as given; seconds() brings it into range when an action uses it.
  if (!duration.is_null()) {
    if (duration.is_number()) {
      a.Duration = duration.get<double>();
    } else {
      r.Fail(Errorf("json: cannot unmarshal %s into field duration of type float64",
                    json::KindName(duration)));
    }
  }
  a.ScrollDirection = r.String("scroll_direction");
  a.ScrollAmount = r.Int("scroll_amount");
  VOSTREL_RETURN_IF_ERROR(r.Err());
  return a;
}

// Inside single quotes a POSIX shell takes characters literally, apart from the quote itself. That
// one closes the string, adds an escaped quote and opens the string again: it's becomes 'it'\''s'.
std::string quote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += "'";
  return out;
}

// Works part by part: split at plus, trim, look up in lower case, join with plus. " Ctrl + L "
// gives "ctrl+L": ctrl comes from the table, and L keeps its case because the table does not have
// it.
vostrel::Result<std::string> keyName(std::string_view text) {
  std::string_view trimmed = text::TrimSpace(text);
  if (trimmed.empty()) return Error("say which key");
  std::string joined;
  for (const auto& raw : Split(trimmed, '+')) {
    std::string part(text::TrimSpace(raw));
    if (part.empty()) part = "plus";
    auto it = KeyTable().find(Lower(part));
    std::string name = it != KeyTable().end() ? it->second : part;
    // The key action separates repeats with blanks, so a blank inside a name would read as two
    // keys. "page down" is refused, while "page_down" is in the table.
    if (name.find_first_of(" \t\n") != std::string::npos) {
      return Errorf("%q is not a key name", name);
    }
    if (!joined.empty()) joined += "+";
    joined += name;
  }
  return joined;
}

// Halves go away from zero: 99.5 gives 100 and -0.5 gives -1. The value must fit int64_t; for
// coordinates that rests on the range check in ReadNumbers.
int64_t round(double v) { return static_cast<int64_t>(std::round(v)); }

// Limits a duration to 0 through 300 seconds: -4 gives 0 and 400 gives 300. NaN is not caught by
// the clamp, so it is turned into 0 before the cast.
Duration seconds(double duration) {
  double s = std::clamp(duration, 0.0, 300.0);
  if (std::isnan(s)) s = 0;
  return std::chrono::duration_cast<Duration>(std::chrono::duration<double>(s));
}

vostrel::Result<> Computer::bash(const Context& ctx, const std::string& line, Duration timeout) {
  auto res = machine_->Bash(ctx, line, timeout);
  // There are two kinds of failure: the machine could not run the line, or the line exited
  // non-zero. In the second case the trimmed output is the error text, which may be empty. Output
  // with exit code 0 is ignored.
  if (!res) return res.error();
  if (res->ExitCode != 0) return Error(std::string(text::TrimSpace(res->Output)));
  return Ok();
}

// act() calls this after an input operation has succeeded, so the settle time runs from its end,
// not its start.
void Computer::touched() {
  std::lock_guard l(mu_);
  lastInput_ = clock_->Now();
}

void Computer::settle(const Context& ctx) {
  Duration left;
  {
    std::lock_guard l(mu_);
    // A click 100 ms ago leaves 500 ms. Only this sum is done under the lock; the wait comes after
    // it is released, so touched() on another thread is not held up.
    left = lastInput_ + kSettle - clock_->Now();
  }
  if (left > Duration::zero()) WaitFor(ctx, *clock_, left, nullptr);
}

desktop::Result Computer::screenshot(const Context& ctx) {
  settle(ctx);
  auto png = machine_->Screenshot(ctx);
  if (!png) return fail(Sprintf("I could not take a screenshot: %v", png.error()));
  return desktop::Result{.Image = std::move(*png)};
}

desktop::Result Computer::zoom(const Context& ctx, const std::vector<double>& region) {
  // Checked before settling, so a malformed request neither waits nor takes a screenshot.
  if (region.size() != 4) return fail("zoom needs a region: [x0, y0, x1, y1].");
  settle(ctx);
  auto png = machine_->Screenshot(ctx);
  if (!png) return fail(Sprintf("I could not take a screenshot to zoom into: %v", png.error()));
  auto [w, h] = size();
  auto out =
      Zoom(*png, w, h, round(region[0]), round(region[1]), round(region[2]), round(region[3]));
  if (!out) return fail(Sprintf("I could not zoom into that region: %v", out.error()));
  return desktop::Result{.Image = std::move(*out)};
}

desktop::Result Computer::wait(const Context& ctx, double duration) {
  // Only an ended context counts as failure; waiting the full time gives an empty result.
  if (WaitFor(ctx, *clock_, seconds(duration), nullptr) == WaitEnd::kContext) {
    return fail("Stopped while waiting.");
  }
  return {};
}

desktop::Result Computer::cursor(const Context& ctx) {
  auto query = [&]() -> vostrel::Result<std::pair<int64_t, int64_t>> {
    auto res = machine_->Bash(ctx, "xdotool getmouselocation --shell", kCommandTimeout);
    if (!res) return res.error();
    if (res->ExitCode != 0) return Errorf("xdotool: %s", std::string(text::TrimSpace(res->Output)));
    // Both must be found. A later line with the same key replaces an earlier one, so X=1 followed
    // by X=12 gives 12.
    std::optional<int64_t> x, y;
    for (const auto& raw : Split(res->Output, '\n')) {
      std::string_view line = text::TrimSpace(raw);
      size_t eq = line.find('=');
      if (eq == std::string_view::npos) continue;
      std::string_view key = line.substr(0, eq), value = line.substr(eq + 1);
      size_t digits = (!value.empty() && (value[0] == '-' || value[0] == '+')) ? 1 : 0;
      // Skips an empty value or a lone sign. At most 18 digits get through, which fit in int64_t,
      // so std::stoll below cannot throw for range, and the digit check rules out text it could
      // not parse.
      if (value.size() == digits || value.size() - digits > 18) continue;
      if (!std::all_of(value.begin() + static_cast<ptrdiff_t>(digits), value.end(),
                       [](char c) { return c >= '0' && c <= '9'; })) {
        continue;
      }
      int64_t n = std::stoll(std::string(value));
      if (key == "X") x = n;
      if (key == "Y") y = n;
    }
    if (!x || !y) return Error("xdotool did not say where the cursor is");
    return std::pair{*x, *y};
  };
  auto at = query();
  if (!at) return fail(Sprintf("I could not read the cursor position: %v", at.error()));
  return desktop::Result{.Text = Sprintf("X=%d, Y=%d", at->first, at->second)};
}

// Decodes the input, picks an operation by exact, case-sensitive name, runs it and records the
// time. Decoding comes first, so bad JSON is reported even for an unknown action. The screenshot,
// zoom, wait and cursor_position branches return early and leave lastInput_ alone.
desktop::Result Computer::act(const Context& ctx, std::string_view name, std::string_view input) {
  auto decoded = DecodeArgs(input);
  if (!decoded)
    return fail(Sprintf("I could not read the input for %s: %v", name, decoded.error()));
  const args& a = *decoded;
  const std::string action(name);

  // The input actions: each builds its operation; nullopt from the builder means "not this kind".
  auto click = [&](const std::string& button, int count) -> vostrel::Result<> {
    auto keys = modifiers(a.Text);
    if (!keys) return keys.error();
    std::vector<std::string> argv;
    if (auto p = point(a.Coordinate)) argv = {"mousemove", Str(p->first), Str(p->second)};
    auto inner = hold(*keys, {"click", "--repeat", Str(count), "--delay", "80", xButton(button)});
    argv.insert(argv.end(), inner.begin(), inner.end());
    return bash(ctx, xdotoolLine(argv), kCommandTimeout);
  };
  auto drag = [&]() -> vostrel::Result<> {
    auto start = point(a.StartCoordinate), end = point(a.Coordinate);
    if (!start || !end) return Error("left_click_drag needs start_coordinate and coordinate");
    auto keys = modifiers(a.Text);
    if (!keys) return keys.error();
    std::vector<std::string> argv{"mousemove", Str(start->first), Str(start->second)};
    // The keys go down after the move to the start and come up after mouseup, so they cover the
    // whole drag but not the approach.
    if (!keys->empty()) {
      argv.push_back("keydown");
      argv.insert(argv.end(), keys->begin(), keys->end());
    }
    for (const auto& s :
         {std::string("mousedown"), std::string("1"), std::string("mousemove"), Str(end->first),
          Str(end->second), std::string("mouseup"), std::string("1")}) {
      argv.push_back(s);
    }
    if (!keys->empty()) {
      argv.push_back("keyup");
      argv.insert(argv.end(), keys->begin(), keys->end());
    }
    return bash(ctx, xdotoolLine(argv), kCommandTimeout);
  };
  auto scroll = [&]() -> vostrel::Result<> {
    // X11 treats wheel steps as buttons 4 to 7, so scrolling is a repeated click.
    static const std::map<std::string, std::string, std::less<>> wheel{
        {"up", "4"}, {"down", "5"}, {"left", "6"}, {"right", "7"}};
    auto it = wheel.find(Lower(a.ScrollDirection));
    if (it == wheel.end()) return Error("scroll_direction must be up, down, left or right");
    auto keys = modifiers(a.Text);
    if (!keys) return keys.error();
    std::vector<std::string> argv;
    if (auto p = point(a.Coordinate)) argv = {"mousemove", Str(p->first), Str(p->second)};
    int64_t amount = std::clamp<int64_t>(a.ScrollAmount, 1, 50);
    auto inner = hold(*keys, {"click", "--repeat", Str(amount), "--delay", "40", it->second});
    argv.insert(argv.end(), inner.begin(), inner.end());
    return bash(ctx, xdotoolLine(argv), kCommandTimeout);
  };
  auto key = [&]() -> vostrel::Result<> {
    auto k = keyName(a.Text);
    if (!k) return k.error();
    // 0 still presses once, and 250 is cut to 100. The repeats go out in a single Key call: enter
    // three times is "Return Return Return".
    int64_t count = std::clamp<int64_t>(a.Repeat, 1, 100);
    std::string keys = *k;
    for (int64_t i = 1; i < count; ++i) keys += " " + *k;
    return machine_->Key(ctx, keys);
  };
  auto holdKey = [&]() -> vostrel::Result<> {
    auto k = keyName(a.Text);
    if (!k) return k.error();
    // The clamped span feeds both the sleep and the timeout, so the two agree: 400 gives sleep
    // 300.00 and a 330 s timeout.
    Duration span = seconds(a.Duration);
    double secs = std::chrono::duration<double>(span).count();
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.2f", secs);
    // The semicolon before keyup, in place of a second &&, lets the release run even when keydown
    // or sleep fails.
    std::string line =
        "xdotool keydown " + quote(*k) + " && sleep " + buf + "; xdotool keyup " + quote(*k);
    return bash(ctx, line, span + kCommandTimeout);
  };

  std::function<vostrel::Result<>()> op;
  if (action == "key") {
    op = key;
  } else if (action == "type") {
    if (a.Text.empty()) return fail("type needs some text.");
    op = [&] { return machine_->Type(ctx, a.Text); };
  } else if (action == "wait") {
    return wait(ctx, a.Duration);
  } else if (action == "screenshot") {
    return screenshot(ctx);
  } else if (action == "zoom") {
    return zoom(ctx, a.Region);
  } else if (action == "left_click") {
    op = [&] { return click("left", 1); };
  } else if (action == "right_click") {
    op = [&] { return click("right", 1); };
  } else if (action == "middle_click") {
    op = [&] { return click("middle", 1); };
  } else if (action == "double_click") {
    op = [&] { return click("left", 2); };
  } else if (action == "triple_click") {
    op = [&] { return click("left", 3); };
  } else if (action == "left_click_drag") {
    op = drag;
  } else if (action == "scroll") {
    op = scroll;
  } else if (action == "mouse_move") {
    auto p = point(a.Coordinate);
    if (!p) return fail("mouse_move needs a coordinate.");
    // p is captured by value because it belongs to this branch and is gone by the time op runs
    // below. The captures by reference last until act() returns.
    op = [&, p] {
      return bash(ctx, xdotoolLine({"mousemove", Str(p->first), Str(p->second)}), kCommandTimeout);
    };
  } else if (action == "left_mouse_down") {
    // Nothing here releases the button; that takes a later left_mouse_up.
    op = [&] { return bash(ctx, xdotoolLine({"mousedown", "1"}), kCommandTimeout); };
  } else if (action == "left_mouse_up") {
    op = [&] { return bash(ctx, xdotoolLine({"mouseup", "1"}), kCommandTimeout); };
  } else if (action == "hold_key") {
    op = holdKey;
  } else if (action == "cursor_position") {
    return cursor(ctx);
  } else {
    return fail(Sprintf("There is no computer action called %q.", name));
  }
  // A failed operation returns before touched(), so it does not delay the next screenshot.
  if (auto done = op(); !done) return fail(Sprintf("%s failed: %v", name, done.error()));
  touched();
  return {};
}

}  // namespace vostrel::agent::desktop
