/*
 * Checks the reporter's pacing and the wording of its status texts. RunTimeline drives a real
 * reporter thread with a fake clock and a recording send function, and the timeline cases compare
 * every attempt by time, text, kind and outcome. Time moves in small ticks, and the test waits for
 * the reporter to settle after each, so the recorded times do not depend on how the threads are
 * scheduled. cleanStatus and describeTool are plain functions and are checked through tables of
 * input and expected text.
 */
#include "bridge/internal/respond/progress.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "base/clock.h"
#include "base/format.h"
#include "base/testing/eventually.h"

namespace vostrel::bridge::respond {
namespace {

using std::chrono::milliseconds;

// One call of the send function, in milliseconds since the start. The defaulted comparison lets
// whole vectors be compared, so an extra, missing or late send fails a case.
struct Attempt {
  int64_t at_ms;
  std::string text;
  bool finished;
  bool ok;
  bool operator==(const Attempt&) const = default;
};

// GoogleTest uses this to print the attempts when a comparison fails.
std::ostream& operator<<(std::ostream& os, const Attempt& a) {
  return os << "{" << a.at_ms << "ms " << (a.finished ? "clear" : "\"" + a.text + "\"")
            << (a.ok ? "" : " failed") << "}";
}

// One step offered, or the end of the turn (finish) when text is absent.
struct Action {
  // Should be a multiple of 50: RunTimeline advances in 50 ms ticks and would offer a step meant
  // for 1510 at 1550.
  int64_t at_ms;
  std::optional<std::string> step;
};

// Runs a reporter on a fake clock through the actions, moving time in 50 ms ticks and letting the
// reporter settle after each, and returns every send it attempted.
std::vector<Attempt> RunTimeline(const std::vector<Action>& actions, const std::set<int>& failing) {
  FakeClock clock;
  const TimePoint start = clock.Now();
  std::mutex mu;
  std::vector<Attempt> attempts;
  // Runs on the reporter's thread for status texts and on the test's thread for the clear that
  // finish sends, hence the mutex around attempts.
  auto send = [&](const Context& ctx, const std::string& text, bool finished) -> Result<> {
    EXPECT_TRUE(ctx.Deadline().has_value());
    std::lock_guard l(mu);
    // Taken before push_back, so the size is the zero-based index of this attempt. With failing
    // {1}, the second send is the one that fails.
    const bool ok = !failing.contains(static_cast<int>(attempts.size()));
    attempts.push_back({std::chrono::duration_cast<milliseconds>(clock.Now() - start).count(), text,
                        finished, ok});
    if (!ok) return Error("chat is down");
    return Ok();
  };
  auto r = startReporter(send, log::Logger(std::make_shared<log::RecordingSink>()), &clock);
  auto settle = [&] {
    // A few yields are nearly always enough; a loaded machine can keep the reporter's thread
    // waiting for the core much longer.
    for (int i = 0; i < 1000 && !r->settled(); ++i) std::this_thread::yield();
    // A failed ASSERT_TRUE returns from this lambda alone; the timeline goes on with the failure
    // recorded.
    ASSERT_TRUE(testkit::Eventually([&] { return r->settled(); }));
  };
  // Lets the new thread reach its first wait, so that the 1.5 s of silence are measured from time
  // zero.
  settle();
  int64_t now = 0;
  for (const auto& a : actions) {
    while (now < a.at_ms) {
      // One large jump would stamp a send with the time of the jump's end and arm the following
      // timers from there. Small ticks let each timer fire close to its own moment.
      clock.Advance(milliseconds(50));
      now += 50;
      settle();
    }
    if (a.step) {
      r->step(*a.step);
      // The step comes after its tick has settled, so a timer due at the same moment acts before
      // it.
      settle();
    } else {
      r->finish();
      r->step("after the end");  // no effect
    }
  }
  // The action lists end with finish, which has joined the thread, so no further attempt can
  // arrive.
  std::lock_guard l(mu);
  return attempts;
}

TEST(ReporterTest, Timelines) {
  struct Case {
    std::string name;
    std::vector<Action> actions;
    std::set<int> failing;  // indices of attempts that fail
    std::vector<Attempt> want;
  };
  // The expected times follow from the reporter's constants. The first send comes at 1500, when
  // the silence ends; a refresh after a failed first send comes 60 s later, at 61500. A turn ended
  // at 1450 stops 50 ms before anything is sent, and when the sole send failed there is no clear
  // either. A repeated "Planning" goes out again only if its first send failed.
  std::vector<Case> cases = {
      {"a turn within 1.5 s shows nothing", {{500, "Reading a"}, {1450, std::nullopt}}, {}, {}},
      {"3 s without tools: Thinking, then cleared",
       {{3000, std::nullopt}},
       {},
       {{1500, "Thinking…", false, true}, {3000, "", true, true}}},
      {"a failed send is retried by the refresh",
       {{62000, std::nullopt}},
       {0},
       {{1500, "Thinking…", false, false},
        {61500, "Thinking…", false, true},
        {62000, "", true, true}}},
      {"a failed send is retried by the next step",
       {{4000, "Planning"}, {5000, "Planning"}, {6000, std::nullopt}},
       {1},
       {{1500, "Thinking…", false, true},
        {4000, "Planning", false, false},
        {5000, "Planning", false, true},
        {6000, "", true, true}}},
      {"no clear when nothing was shown",
       {{3000, std::nullopt}},
       {0},
       {{1500, "Thinking…", false, false}}},
      {"the same text is not sent twice",
       {{4000, "Planning"}, {7000, "Planning"}, {8000, std::nullopt}},
       {},
       {{1500, "Thinking…", false, true}, {4000, "Planning", false, true}, {8000, "", true, true}}},
  };

  {
    // Twenty steps within a second after the silence: one send, with the newest, 2 s after the
    // previous one.
    Case c{"twenty steps in a second", {}, {}, {}};
    // The steps fall at 1550 to 2500, all within 2 s of the send at 1500. The reporter therefore
    // holds back until 3500 and finds "step 20" as the latest text.
    for (int k = 1; k <= 20; ++k) c.actions.push_back({1500 + 50 * k, Sprintf("step %d", k)});
    c.actions.push_back({6000, std::nullopt});
    c.want = {
        {1500, "Thinking…", false, true}, {3500, "step 20", false, true}, {6000, "", true, true}};
    cases.push_back(c);
  }
  {
    // A step every 2 s for three minutes: sends stop at 60, the refresh goes on past them.
    Case c{"refreshes past 60 sends", {}, {}, {}};
    // The first send and "s 0" to "s 58" make 60, the last of them at 3500 + 2000 * 58 = 119500.
    // Later steps send nothing. The refresh 60 s after that send, at 179500, carries the newest
    // text, "s 88", offered at 178000; "s 89" follows at 180000 and is not shown, since the next
    // refresh would come at 239500, after the end.
    for (int k = 0; k < 90; ++k) c.actions.push_back({2000 + 2000 * k, Sprintf("s %d", k)});
    c.actions.push_back({200000, std::nullopt});
    c.want.push_back({1500, "Thinking…", false, true});
    for (int k = 0; k <= 58; ++k)
      c.want.push_back({3500 + 2000 * k, Sprintf("s %d", k), false, true});
    c.want.push_back({179500, "s 88", false, true});
    c.want.push_back({200000, "", true, true});
    cases.push_back(c);
  }

  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(RunTimeline(c.actions, c.failing), c.want);
  }
}

TEST(CleanStatusTest, FoldsBlanksAndCaps) {
  const std::string e200 = [] {
    std::string s;
    for (int i = 0; i < 200; ++i) s += "é";
    return s;
  }();
  // The cap of 120 includes the "…", which leaves room for 119 characters. "é" takes two bytes in
  // UTF-8, so a cap counted in bytes would fail here.
  std::string e119;
  for (int i = 0; i < 119; ++i) e119 += "é";
  struct Case {
    std::string in, want;
  };
  // In the fourth case the two blanks fold into one, which is the 119th code point. The cut falls
  // right behind it and the blank is trimmed, so 118 letters remain before the "…". Exactly 120
  // code points pass unchanged.
  std::vector<Case> cases = {
      {"  two\n\tlines  here ", "two lines here"},
      {" \n ", ""},
      {e200, e119 + "…"},
      {std::string(118, 'a') + "  b" + std::string(10, 'c'), std::string(118, 'a') + "…"},
      {std::string(120, 'a'), std::string(120, 'a')},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(cleanStatus(c.in), c.want);
  }
}

TEST(DescribeToolTest, StatusTexts) {
  std::string long_desc;
  for (int i = 0; i < 200; ++i) long_desc += "é";
  std::string want_long = "Handing off: ";
  // "Handing off: " takes 13 of the 119 code points kept before the "…", which leaves 106.
  for (int i = 0; i < 119 - 13; ++i) want_long += "é";
  want_long += "…";

  struct Case {
    std::string name, input, dir, want;
  };
  // The path rows cover a file inside dir, one outside it, dir itself, a sibling that merely
  // shares its first letters ("/wx" beside "/w"), a relative path and an empty dir. Input that is
  // not JSON, or a field of the wrong type, must give the general wording.
  std::vector<Case> cases = {
      {"LS", R"({"path":"/w/src"})", "/w", "Listing src"},
      {"LS", "{}", "/w", "Listing a file"},
      {"Glob", R"({"pattern":"**/*.cc"})", "", "Looking for **/*.cc"},
      {"Glob", "{}", "", "Looking for files"},
      {"Grep", R"({"pattern":" TODO \nmore"})", "", "Searching for “TODO …”"},
      {"Grep", R"({"pattern":"  "})", "", "Searching the code"},
      {"Read", R"({"file_path":"/w/main.cc"})", "/w", "Reading main.cc"},
      {"Read", R"({"file_path":"/w/src/a.cc"})", "/w/", "Reading src/a.cc"},
      {"Read", R"({"file_path":"/etc/hosts"})", "/w", "Reading hosts"},
      {"Read", R"({"file_path":"/w"})", "/w", "Reading w"},
      {"Read", R"({"file_path":"/wx/y.txt"})", "/w", "Reading y.txt"},
      {"Read", R"({"file_path":"docs/x.md"})", "/w", "Reading docs/x.md"},
      {"Read", R"({"file_path":"/w/src/a.cc"})", "", "Reading /w/src/a.cc"},
      {"Read", "not json", "/w", "Reading a file"},
      {"Read", R"({"file_path":7})", "/w", "Reading a file"},
      {"Bash", R"({"description":"  Run the tests ","command":"make test"})", "", "Run the tests"},
      {"Bash", R"({"command":"make test\necho done"})", "", "Running make"},
      {"Bash", R"({"command":"FOO=1 BAR=x /usr/bin/python3 tool.py"})", "", "Running python3"},
      {"Bash", "{}", "", "Running a command"},
      {"Edit", R"({"file_path":"/w/a.txt"})", "/w", "Editing a.txt"},
      {"MultiEdit", R"({"file_path":"/w/b/a.txt"})", "/w", "Editing b/a.txt"},
      {"NotebookEdit", R"({"notebook_path":"/w/n.ipynb"})", "/w", "Editing n.ipynb"},
      {"Write", R"({"file_path":"/tmp/out.txt"})", "/w", "Writing out.txt"},
      {"Task", R"({"description":" check the docs "})", "", "Handing off: check the docs"},
      {"Agent", "{}", "", "Handing part of this off"},
      {"Task", "{\"description\":\"" + long_desc + "\"}", "", want_long},
      {"WebFetch", R"({"url":"https://user:pw@example.com:8443/a?token=x"})", "",
       "Reading example.com"},
      {"WebFetch", R"({"url":"not a url"})", "", "Reading a web page"},
      {"WebSearch", R"({"query":"weather in Oslo"})", "",
       "Searching the web for “weather in Oslo”"},
      {"WebSearch", "{}", "", "Searching the web"},
      {"TodoWrite", "{}", "", "Planning"},
      {"mcp__vostrel__whoami", "{}", "", "Looking around the workspace"},
      {"mcp__vostrel__list_channels", "{}", "", "Looking around the workspace"},
      {"mcp__vostrel__list_members", "{}", "", "Looking around the workspace"},
      {"mcp__vostrel__list_mail", "{}", "", "Checking mail"},
      {"mcp__vostrel__read_channel", "{}", "", "Reading the conversation"},
      {"mcp__vostrel__reply_to_mail", "{}", "", "Replying by email"},
      {"mcp__vostrel__search_messages", "{}", "", "Searching messages"},
      {"mcp__vostrel__use_computer", "{}", "", "Using use computer"},
      {"mcp__other__create_document", "{}", "", "Using create document"},
      {"mcp__other__list_mail", "{}", "", "Using list mail"},
      {"mcp__a__b__c", "{}", "", "Using b c"},
      {"mcp__vostrel__", "{}", "", "Using mcp__vostrel__"},
      {"mcp__nosplit", "{}", "", "Using mcp__nosplit"},
      {"FancyTool", "{}", "", "Using FancyTool"},
      // Secrets never reach the line.
      {"Bash", R"({"command":"curl -H 'Authorization: Bearer abc123' https://x.test/?key=k9"})", "",
       "Running curl"},
      {"Bash", R"({"command":"export API_KEY=sk-live-123"})", "", "Running export"},
      {"Bash", R"({"description":"Set API_KEY=sk-live-123 for the run"})", "",
       "Set API_KEY=*** for the run"},
      {"Bash", R"({"description":"curl -H 'Authorization: Bearer abc123' x"})", "",
       "curl -H 'Authorization: *** *** x"},
      {"Task", R"({"description":"fetch https://bob:pw@host.test/cb?token=abc now"})", "",
       "Handing off: fetch https://host.test/cb now"},
      {"WebSearch", R"({"query":"db_password: hunter2"})", "",
       "Searching the web for “db_password: ***”"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name + " " + c.input);
    // Goes through the public function, so wording, redaction and folding are checked together, in
    // the order in which they run.
    EXPECT_EQ(describeTool(c.name, c.input, c.dir), c.want);
  }
}

}  // namespace
}  // namespace vostrel::bridge::respond
