/*
 * Drives Computer through Act against a fake machine and a fake clock, and compares what reached
 * the machine and the sentence that came back. A table covers the commands and refusals, and
 * separate tests cover timeouts, the repeat limit, machine errors and the settle time before a
 * screenshot. Time moves when a test advances the clock, so a test that expects a real wait runs
 * Act on a second thread, waits for its timer to be armed and then advances. The last test calls
 * keyName directly.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "agent/desktop/computer.h"
#include "agent/desktop/internal.h"
#include "agent/desktop/testing/fake_machine.h"
#include "base/clock.h"
#include "base/context.h"

namespace vostrel::agent::desktop {
namespace {

using testing::FakeMachine;

// The machine, the computer and the context are given a pointer to clock, so clock is declared
// first: it is built before them and destroyed after them. Copying or moving a Rig would leave
// those pointers aimed at the old one.
struct Rig {
  FakeClock clock;
  std::shared_ptr<FakeMachine> machine = std::make_shared<FakeMachine>(&clock);
  std::unique_ptr<Computer> computer =
      Computer::New({.Machine = machine, .HoldWait = Seconds(90), .Clock = &clock});
  Context ctx = Context::Background(&clock);
};

// What an action sent to the machine: "bash: <line>", "key: <keys>", "type: <text>", or nothing.
std::string Sent(const FakeMachine& m) {
  // Several calls are joined with " | ", so an action that sends one command too many fails the
  // comparison.
  std::string out;
  for (const auto& c : m.Inputs()) {
    if (!out.empty()) out += " | ";
    out += c.op + ": " + c.text;
  }
  return out;
}

TEST(ActTest, TurnsEachActionIntoItsCommandOrSentence) {
  struct Case {
    std::string name;
    std::string action;
    std::string input;
    std::string sent{};  // what reaches the machine
    std::string text{};  // the result's text
    bool is_error = false;
    cloud::CommandResult bash{};
  };
  // Lines are compared whole, which fixes argument order, quoting and delays. An empty sent means
  // the action must be refused before anything reaches the machine. Cases that leave bash out rely
  // on its default meaning success.
  const std::vector<Case> cases = {
      {"click with ctrl held", "left_click", R"({"coordinate":[640,400],"text":"ctrl"})",
       "bash: xdotool 'mousemove' '640' '400' 'keydown' 'ctrl' 'click' '--repeat' '1' '--delay' "
       "'80' '1' 'keyup' 'ctrl'",
       ""},
      {"halves round away from zero", "right_click", R"({"coordinate":[99.5,10.4]})",
       "bash: xdotool 'mousemove' '100' '10' 'click' '--repeat' '1' '--delay' '80' '3'", ""},
      {"negative half", "middle_click", R"({"coordinate":[-0.5,3]})",
       "bash: xdotool 'mousemove' '-1' '3' 'click' '--repeat' '1' '--delay' '80' '2'", ""},
      {"three numbers click where the pointer is", "double_click", R"({"coordinate":[1,2,3]})",
       "bash: xdotool 'click' '--repeat' '2' '--delay' '80' '1'", ""},
      {"triple click with two modifiers", "triple_click", R"({"text":"cmd+shift"})",
       "bash: xdotool 'keydown' 'super' 'shift' 'click' '--repeat' '3' '--delay' '80' '1' "
       "'keyup' 'super' 'shift'",
       ""},
      {"drag moves before the keys go down", "left_click_drag",
       R"({"start_coordinate":[1,2],"coordinate":[3,4],"text":"alt"})",
       "bash: xdotool 'mousemove' '1' '2' 'keydown' 'alt' 'mousedown' '1' 'mousemove' '3' '4' "
       "'mouseup' '1' 'keyup' 'alt'",
       ""},
      {"drag without a start", "left_click_drag", R"({"coordinate":[3,4]})", "",
       "left_click_drag failed: left_click_drag needs start_coordinate and coordinate", true},
      {"scroll down, amount raised to 1", "scroll",
       R"({"coordinate":[5,6],"scroll_direction":"Down","scroll_amount":0})",
       "bash: xdotool 'mousemove' '5' '6' 'click' '--repeat' '1' '--delay' '40' '5'", ""},
      {"scroll amount cut to 50", "scroll", R"({"scroll_direction":"left","scroll_amount":80})",
       "bash: xdotool 'click' '--repeat' '50' '--delay' '40' '6'", ""},
      {"scroll sideways", "scroll", R"({"scroll_direction":"sideways"})", "",
       "scroll failed: scroll_direction must be up, down, left or right", true},
      {"mouse move", "mouse_move", R"({"coordinate":[7,8]})", "bash: xdotool 'mousemove' '7' '8'",
       ""},
      {"mouse move without a point", "mouse_move", R"({"coordinate":[7]})", "",
       "mouse_move needs a coordinate.", true},
      {"mouse down", "left_mouse_down", "", "bash: xdotool 'mousedown' '1'", ""},
      {"mouse up", "left_mouse_up", "{}", "bash: xdotool 'mouseup' '1'", ""},
      {"key names from the table", "key", R"({"text":" Ctrl + L "})", "key: ctrl+L", ""},
      {"plus keys", "key", R"({"text":"ctrl++"})", "key: ctrl+plus+plus", ""},
      {"repeat 0 presses once", "key", R"({"text":"Return","repeat":0})", "key: Return", ""},
      {"repeat 3", "key", R"({"text":"enter","repeat":3})", "key: Return Return Return", ""},
      {"empty input: no key", "key", "", "", "key failed: say which key", true},
      {"a key name with a blank", "key", R"({"text":"page down"})", "",
       "key failed: \"page down\" is not a key name", true},
      {"modifier with a blank fails the click", "left_click", R"({"text":"left shift"})", "",
       "left_click failed: \"left shift\" is not a key name", true},
      {"type", "type", R"({"text":"it's ok"})", "type: it's ok", ""},
      {"type nothing", "type", R"({"text":""})", "", "type needs some text.", true},
      {"hold a key", "hold_key", R"({"text":"shift","duration":1.5})",
       "bash: xdotool keydown 'shift' && sleep 1.50; xdotool keyup 'shift'", ""},
      {"hold a key written it's", "hold_key", R"({"text":"it's","duration":1})",
       "bash: xdotool keydown 'it'\\''s' && sleep 1.00; xdotool keyup 'it'\\''s'", ""},
      {"hold a key cannot break out of its quotes", "hold_key",
       R"({"text":"a';reboot;'","duration":-4})",
       "bash: xdotool keydown 'a'\\'';reboot;'\\''' && sleep 0.00; xdotool keyup "
       "'a'\\'';reboot;'\\'''",
       ""},
      {"exit code 1 with no output", "left_click", "{}",
       "bash: xdotool 'click' '--repeat' '1' '--delay' '80' '1'", "left_click failed: ", true,
       cloud::CommandResult{.Output = " \n", .ExitCode = 1}},
      {"exit code 0 with output is success", "mouse_move", R"({"coordinate":[1,1]})",
       "bash: xdotool 'mousemove' '1' '1'", "", false,
       cloud::CommandResult{.Output = "warning", .ExitCode = 0}},
      {"Left_Click is unknown", "Left_Click", R"({"coordinate":[1,1]})", "",
       "There is no computer action called \"Left_Click\".", true},
      {"bad JSON before the name", "nope\"", "{", "",
       "I could not read the input for nope\": ", true},
      {"wrong type", "key", R"({"repeat":"three"})", "",
       "I could not read the input for key: ", true},
      {"coordinate beyond a million", "left_click", R"({"coordinate":[1e300,5]})", "",
       "I could not read the input for left_click: ", true},
      {"cursor position", "cursor_position", "", "bash: xdotool getmouselocation --shell",
       "X=12, Y=-3", false,
       cloud::CommandResult{.Output = "X=1\nY=-3\nX=12\nSCREEN=0\nWINDOW=5\n", .ExitCode = 0}},
      {"cursor position missing Y", "cursor_position", "", "bash: xdotool getmouselocation --shell",
       "I could not read the cursor position: xdotool did not say where the cursor is", true,
       cloud::CommandResult{.Output = "X=1\nY=abc\n", .ExitCode = 0}},
      {"cursor position failing", "cursor_position", "", "bash: xdotool getmouselocation --shell",
       "I could not read the cursor position: xdotool: no display", true,
       cloud::CommandResult{.Output = "no display\n", .ExitCode = 1}},
      {"zoom without four numbers", "zoom", R"({"region":[1,2,3]})", "",
       "zoom needs a region: [x0, y0, x1, y1].", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new rig for each case keeps the inputs recorded by one from showing up in the next.
    Rig rig;
    rig.machine->SetBash(c.bash);
    auto r = rig.computer->Act(rig.ctx, c.action, c.input);
    EXPECT_EQ(Sent(*rig.machine), c.sent);
    // An expected error ending in ": " is a prefix, because the wording that follows comes from
    // the decoder and is not fixed here.
    if (c.is_error && c.text.ends_with(": ")) {
      EXPECT_TRUE(r.Text.starts_with(c.text)) << r.Text;
      // The exception is the command that printed only blanks: trimming leaves an empty error, so
      // the text must stop right after the colon and space.
      if (c.text == "left_click failed: ") {
        EXPECT_EQ(r.Text, c.text);
      } else {
        // For the other prefixes something must follow, so that the cause is not lost.
        EXPECT_GT(r.Text.size(), c.text.size());
      }
    } else {
      EXPECT_EQ(r.Text, c.text);
    }
    EXPECT_EQ(r.IsError, c.is_error);
    EXPECT_FALSE(r.Held);
    EXPECT_TRUE(r.Image.empty());
  }
}

// The timeout is the clamped hold time plus 30 s: 400 is cut to 300 and gives 330 s, and 0.5 gives
// 30.5 s.
TEST(ActTest, CommandTimeouts) {
  struct Case {
    std::string input;
    Duration timeout;
    std::string sleep;
  };
  const std::vector<Case> cases = {
      {R"({"text":"a","duration":400})", Seconds(330), "sleep 300.00"},
      {R"({"text":"a","duration":0.5})", Milliseconds(30500), "sleep 0.50"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    Rig rig;
    auto r = rig.computer->Act(rig.ctx, "hold_key", c.input);
    ASSERT_FALSE(r.IsError) << r.Text;
    auto calls = rig.machine->Inputs();
    // Asserted rather than expected, because calls[0] is read next.
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].timeout, c.timeout);
    EXPECT_NE(calls[0].text.find(c.sleep), std::string::npos) << calls[0].text;
  }
  Rig rig;
  // A plain click holds nothing, so it gets the bare 30 s.
  ASSERT_FALSE(rig.computer->Act(rig.ctx, "left_click", "{}").IsError);
  EXPECT_EQ(rig.machine->Inputs().at(0).timeout, Seconds(30));
}

TEST(ActTest, KeyRepeatIsCutAtAHundred) {
  Rig rig;
  ASSERT_FALSE(rig.computer->Act(rig.ctx, "key", R"({"text":"tab","repeat":250})").IsError);
  auto keys = rig.machine->Inputs().at(0).text;
  // 250 is cut to 100 presses. A key name has no blanks, so 100 names joined by single blanks
  // contain 99 of them.
  EXPECT_EQ(std::count(keys.begin(), keys.end(), ' '), 99);
  EXPECT_TRUE(keys.starts_with("Tab Tab"));
}

// A key error gets the action's name in front, while screenshot and zoom have sentences of their
// own. One rig can serve all three because the failed key press records no input time; otherwise
// the screenshot would wait on a clock that nobody advances.
TEST(ActTest, MachineErrorsBecomeSentences) {
  Rig rig;
  rig.machine->SetKeyError(Error("HTTP 500: boom"));
  auto r = rig.computer->Act(rig.ctx, "key", R"({"text":"a"})");
  EXPECT_EQ(r.Text, "key failed: HTTP 500: boom");
  EXPECT_TRUE(r.IsError);

  rig.machine->SetScreenshot(Error("offline"));
  r = rig.computer->Act(rig.ctx, "screenshot", "");
  EXPECT_EQ(r.Text, "I could not take a screenshot: offline");
  r = rig.computer->Act(rig.ctx, "zoom", R"({"region":[0,0,10,10]})");
  EXPECT_EQ(r.Text, "I could not take a screenshot to zoom into: offline");
}

// Checks the 600 ms from both sides. The screenshot is asked for 100 ms after the click, which
// leaves 500 ms: after 499 more it must not have been taken, and after 1 more it must.
TEST(ActTest, ScreenshotWaitsForTheScreenToSettle) {
  Rig rig;
  ASSERT_FALSE(rig.computer->Act(rig.ctx, "left_click", "{}").IsError);
  const TimePoint clicked = rig.clock.Now();
  rig.clock.Advance(Milliseconds(100));

  // Act blocks in settle() until the clock moves, so it needs its own thread while this one
  // advances the time.
  std::thread shooter([&] {
    auto r = rig.computer->Act(rig.ctx, "screenshot", "");
    EXPECT_FALSE(r.IsError) << r.Text;
    EXPECT_FALSE(r.Image.empty());
  });
  // Advancing before the timer is armed could let settle() read a later time and wait for less
  // than the 500 ms under test.
  ASSERT_TRUE(rig.clock.WaitForTimers(1));
  EXPECT_TRUE(rig.machine->Calls().back().op == "bash");  // nothing taken yet
  rig.clock.Advance(Milliseconds(499));
  EXPECT_EQ(rig.machine->Calls().back().op, "bash");
  rig.clock.Advance(Milliseconds(1));
  // Joining first makes sure the screenshot has been recorded before the last call is read.
  shooter.join();
  auto last = rig.machine->Calls().back();
  EXPECT_EQ(last.op, "screenshot");
  // Measured from the click, not from the request: 100 + 499 + 1 ms.
  EXPECT_EQ(last.at - clicked, Milliseconds(600));
}

// If wait counted as input, the screenshot after it would have to settle for another 600 ms, and
// with no thread left to advance the clock the test would hang.
TEST(ActTest, WaitIsNotInput) {
  Rig rig;
  ASSERT_FALSE(rig.computer->Act(rig.ctx, "left_click", "{}").IsError);
  std::thread waiter([&] {
    auto r = rig.computer->Act(rig.ctx, "wait", R"({"duration":1})");
    EXPECT_FALSE(r.IsError);
    EXPECT_TRUE(r.Text.empty());
  });
  // The wait must be under way before the clock moves; if it started after the only Advance, its
  // second would not pass and the join would hang.
  ASSERT_TRUE(rig.clock.WaitForTimers(1));
  rig.clock.Advance(Seconds(1));
  waiter.join();
  // The click is 1 s old: the screenshot is taken at once, with no timer armed.
  auto r = rig.computer->Act(rig.ctx, "screenshot", "");
  EXPECT_FALSE(r.IsError);
  EXPECT_EQ(rig.clock.PendingTimers(), 0u);
}

// The context is cancelled before the call, so Act returns on this thread without the clock
// moving, although 300 s were asked for.
TEST(ActTest, WaitEndsWithTheContext) {
  Rig rig;
  auto [ctx, cancel] = WithCancel(rig.ctx);
  cancel();
  auto r = rig.computer->Act(ctx, "wait", R"({"duration":300})");
  EXPECT_EQ(r.Text, "Stopped while waiting.");
  EXPECT_TRUE(r.IsError);
}

TEST(ActTest, AFailedActionIsNotInput) {
  Rig rig;
  // Exit code 2 makes the click fail, so its time is not recorded and a screenshot at the same
  // instant goes ahead with no settle wait.
  rig.machine->SetBash(cloud::CommandResult{.Output = "", .ExitCode = 2});
  ASSERT_TRUE(rig.computer->Act(rig.ctx, "left_click", "{}").IsError);
  ASSERT_FALSE(rig.computer->Act(rig.ctx, "screenshot", "").IsError);
  EXPECT_EQ(rig.clock.PendingTimers(), 0u);
}

// An empty err marks a case that must succeed. "+" splits into two empty parts, and both are read
// as plus. "a b+c" fails on its first part, so the error names "a b" and not the whole text.
TEST(KeyNameTest, Names) {
  struct Case {
    std::string in, out, err;
  };
  const std::vector<Case> cases = {
      {"cmd+shift+t", "super+shift+t", ""},
      {"ESC", "Escape", ""},
      {"Page_Down", "Page_Down", ""},
      {"ctrl+\tx", "ctrl+x", ""},
      {"  ", "", "say which key"},
      {"a b+c", "", "\"a b\" is not a key name"},
      {"+", "plus+plus", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = keyName(c.in);
    if (c.err.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error();
      EXPECT_EQ(*got, c.out);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Text(), c.err);
    }
  }
}

}  // namespace
}  // namespace vostrel::agent::desktop
