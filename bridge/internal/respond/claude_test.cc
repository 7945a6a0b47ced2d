/*
 * Drives Claude and Session against a fake program, so that a real child process, its pipes and
 * its exit are exercised. A test writes a script into the working folder, starts a session there,
 * prompts it and reads back the record the fake leaves in the same folder. The fake runs in
 * parallel with the test, so what it does outside a prompt has to be waited for before it can be
 * checked. Time comes from a fake clock and log lines go to a recording sink, which lets timeouts
 * and dropped lines be checked exactly. The configuration text and the tail buffer are tested
 * without a process.
 */
#include "bridge/internal/respond/claude.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/clock.h"
#include "base/context.h"
#include "base/httpserver/server.h"
#include "base/testing/eventually.h"
#include "base/testing/matchers.h"
#include "base/testing/temp_dir.h"
#include "mcp/handler.h"
#include "mcp/server.h"

namespace vostrel::bridge::respond {

// Readable replies in failure messages.
void PrintTo(const Reply& r, std::ostream* os) {
  *os << "{Text=" << ::testing::PrintToString(r.Text) << " Failed=" << r.Failed
      << " Detail=" << r.Detail << " Denied=" << ::testing::PrintToString(r.Denied) << "}";
}

namespace {

using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using testkit::Eventually;
using testkit::HasErrorText;
using testkit::IsError;
using testkit::IsOk;

// Long and distinctive, so that finding it in an argument can only mean the token itself was put
// there.
constexpr const char* kToken = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// Signal 0 sends nothing and just asks whether the pid exists. It also succeeds for a zombie, a
// process that has ended but was not yet waited for, so the state, the third field of the stat
// line, decides: "Z" counts as dead. The fields are split at white space, which needs a command
// name without spaces.
bool Alive(pid_t pid) {
  if (::kill(pid, 0) != 0) return false;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string pid_field, comm, state;
  stat >> pid_field >> comm >> state;
  return state != "Z";
}

// Holds a Claude wired to the fake program, a temporary folder, the fake clock and the recording
// sink. A test may change the public settings of claude_ before it starts a session.
class ClaudeTest : public ::testing::Test {
 protected:
  ClaudeTest() {
    claude_.Bin = FAKE_CLAUDE;
    claude_.Dir = dir_.dir().string();
    claude_.Log = log::Logger(sink_);
    claude_.clock = &clock_;
  }

  // Replaces an earlier script in that folder. An empty folder name means the fixture's own, as it
  // does for Record and Event.
  void Script(const std::string& text, const std::string& folder = "") {
    std::ofstream(Folder(folder) + "/fake-claude.script") << text;
  }
  std::string Folder(const std::string& folder) const {
    return folder.empty() ? dir_.dir().string() : folder;
  }
  // The fake's record: one JSON object per event.
  std::vector<json> Record(const std::string& folder = "") const {
    // A file that does not exist yet gives an empty list, so a test can poll this while the
    // program is still starting.
    std::vector<json> out;
    std::ifstream in(Folder(folder) + "/fake-claude.record");
    for (std::string line; std::getline(in, line);) out.push_back(json::parse(line));
    return out;
  }
  // Returns the first event of that name, or a null value when there is none yet; pollers test it
  // with is_null().
  json Event(const std::string& name, const std::string& folder = "") const {
    for (auto& e : Record(folder)) {
      if (e["event"] == name) return e;
    }
    return json();
  }
  // ASSERT macros cannot be used in a function that returns a value, so a failed start is recorded
  // with EXPECT and gives nullptr. Callers assert on the pointer before using it.
  std::unique_ptr<Session> MustStart(const Spec& spec) {
    auto s = claude_.Start(Context::Background(), spec);
    EXPECT_THAT(s, IsOk());
    return s ? std::move(*s) : nullptr;
  }

  // claude_ keeps a pointer to clock_, so it is declared last: members are destroyed in reverse
  // order, and the clock outlives it.
  testkit::TempDir dir_{"claude"};
  FakeClock clock_;
  std::shared_ptr<log::RecordingSink> sink_ = std::make_shared<log::RecordingSink>();
  Claude claude_;
};

// How a Spec and the settings become the program's arguments, environment and folder, and how the
// bearer token travels: in a private file that is gone once the program has ended.
TEST_F(ClaudeTest, StartsTheProgramAsTheSpecAndSettingsSay) {
  // A second existing folder, for the case in which the spec's Dir must win over the Claude's.
  const std::string other = dir_.Path("other");
  std::filesystem::create_directory(other);
  // The fields after spec are settings of the Claude itself; each case assigns all of them, so
  // nothing carries over from the case before.
  struct Case {
    std::string name;
    Spec spec;
    std::string model, mode;
    std::vector<std::string> allowed, env;
    std::vector<std::string> want_tail;  // the arguments after "--strict-mcp-config"
    std::string want_dir = {};           // empty: the Claude's Dir
  };
  // Each tail pins order as well as content. With Resume "old-id" and SessionID "new-id" both set,
  // for example, just "--resume old-id" may appear, and the server's own tools are allowed in
  // every case, even the restricted one.
  std::vector<Case> cases = {
      {"new session, no owners",
       {.SessionID = "new-id"},
       "",
       "",
       {},
       {},
       {"--session-id", "new-id", "--permission-prompts", "none", "--allowedTools",
        "mcp__vostrel"}},
      {"resume wins over session id; owners get the prompt tool; settings apply",
       {.Approvals = true, .SessionID = "new-id", .Resume = "old-id"},
       "sonnet",
       "acceptEdits",
       {"Read", "Grep"},
       {},
       {"--resume", "old-id", "--permission-prompt-tool", "mcp__vostrel__approve", "--model",
        "sonnet", "--permission-mode", "acceptEdits", "--allowedTools", "mcp__vostrel", "Read",
        "Grep"}},
      {"the spec's model wins",
       {.Model = "opus"},
       "sonnet",
       "",
       {},
       {},
       {"--permission-prompts", "none", "--model", "opus", "--allowedTools", "mcp__vostrel"}},
      {"no tools keeps the permission mode",
       {.NoTools = true},
       "",
       "plan",
       {"Read"},
       {},
       {"--permission-prompts", "none", "--tools", "", "--permission-mode", "plan",
        "--allowedTools", "mcp__vostrel", "Read"}},
      {"restricted drops the mode and the allowed tools",
       {.Restricted = true},
       "",
       "plan",
       {"Read", "Bash"},
       {},
       {"--permission-prompts", "none", "--tools", "", "--restricted", "--allowedTools",
        "mcp__vostrel"}},
      {"environment entries are added and the spec's folder wins",
       {.Dir = other},
       "",
       "",
       {},
       {"VOSTREL_FAKE_SETTING=on"},
       {"--permission-prompts", "none", "--allowedTools", "mcp__vostrel"},
       other},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string folder = c.want_dir.empty() ? dir_.dir().string() : c.want_dir;
    // Most cases share one folder, and Event returns the first match, so a record left by the
    // previous case would be checked in place of this one's.
    std::filesystem::remove(folder + "/fake-claude.record");
    Script("", folder);
    claude_.Model = c.model;
    claude_.PermissionMode = c.mode;
    claude_.AllowedTools = c.allowed;
    claude_.Env = c.env;
    // The case's spec is copied and then given the values common to all cases, which the fixed
    // first arguments and the configuration are checked against.
    Spec spec = c.spec;
    spec.ChannelID = "chan";
    spec.SystemPrompt = "be kind";
    spec.MCPURL = "http://127.0.0.1:1234/agent/mcp";
    spec.MCPToken = kToken;
    auto s = MustStart(spec);
    ASSERT_TRUE(s);
    // Start can return before the program has written its record, so the event is waited for.
    ASSERT_TRUE(Eventually([&] { return !Event("start", folder).is_null(); }));
    json start = Event("start", folder);
    auto args = start["args"].get<std::vector<std::string>>();
    // Guards the iterator arithmetic and args[9] below, which would run past the end of a shorter
    // list.
    ASSERT_GE(args.size(), 11u);
    // Indexes 0 to 10 are the same for every case, apart from index 9, the path of the
    // configuration file, which differs from start to start and is matched by the wildcard. The
    // case's own tail begins at index 11.
    EXPECT_THAT(std::vector<std::string>(args.begin(), args.begin() + 11),
                ElementsAre("--print", "--input-format", "stream-json", "--output-format",
                            "stream-json", "--verbose", "--append-system-prompt", "be kind",
                            "--mcp-config", ::testing::_, "--strict-mcp-config"));
    EXPECT_THAT(std::vector<std::string>(args.begin() + 11, args.end()),
                ElementsAreArray(c.want_tail));
    // Command lines can show up in process listings, so the token may travel in the file but not
    // in an argument.
    for (const auto& a : args) EXPECT_THAT(a, Not(HasSubstr(kToken)));
    EXPECT_EQ(start["dir"], folder);
    // The program leads a process group of its own. Killing that group then reaches its children
    // and leaves the test process alone.
    EXPECT_EQ(start["pgid"], start["pid"]);

    auto env = start["env"].get<std::vector<std::string>>();
    for (const auto& e : c.env) EXPECT_THAT(env, ::testing::Contains(e));
    if (c.env.empty()) {
      EXPECT_THAT(env, Not(::testing::Contains("VOSTREL_FAKE_SETTING=on")));
    }
    // PATH shows that the parent's environment is passed on and that Env adds to it.
    EXPECT_THAT(env, ::testing::Contains(::testing::StartsWith("PATH=")));

    // The fake reported the file's content and modes while it was running. The modes are octal
    // numbers: 0600 lets just the owner read and write the file, 0700 lets just the owner enter
    // its folder.
    const std::string config_path = args[9];
    EXPECT_EQ(start["mcp_config"], mcpConfig(spec.MCPURL, kToken));
    EXPECT_EQ(start["mcp_config_mode"], 0600);
    EXPECT_EQ(start["mcp_dir_mode"], 0700);
    // The checks that file and folder are gone come after Close, because the program may need the
    // file for as long as it runs.
    s->Close();
    EXPECT_FALSE(std::filesystem::exists(config_path));
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(config_path).parent_path()));
  }
}

// The token contains a double quote, so pasting it in unescaped would give broken JSON. Comparing
// parsed values leaves key order and white space open.
TEST(McpConfigTest, NamesOurEndpointWithTheBearerToken) {
  json cfg = json::parse(mcpConfig("http://127.0.0.1:9/agent/mcp", "tok\"en"));
  EXPECT_EQ(cfg, json::parse(R"({"mcpServers":{"vostrel":{"type":"http",
      "url":"http://127.0.0.1:9/agent/mcp","headers":{"Authorization":"Bearer tok\"en"}}}})"));
}

// Two prompts on one session: tool uses become steps, unreadable lines and surplus results are
// skipped, a result that came between prompts answers neither, and the id follows the lines.
TEST_F(ClaudeTest, ConversationOverTheStream) {
  // Lies below the session's folder, which is why the step is expected to show the short
  // "notes/a.txt".
  const std::string file = dir_.Path("notes/a.txt");
  Script(
      // Before any prompt: two results (the second finds the first waiting) and a marker.
      "result early one\n"
      "result early two\n"
      "emit {\"type\":\"system\",\"session_id\":\"marker-1\"}\n"
      "read\n"
      "tool Read {\"file_path\":\"" +
      file +
      "\"}\n"
      "emit this is not json\n"
      "emit [1,2]\n"
      "emit    \n"
      "tool mcp__other__create_document {}\n"
      "emit {\"type\":\"result\",\"subtype\":\"success\",\"session_id\":\"from-lines\","
      "\"result\":\"  first: $INPUT  \"}\n"
      "read\n"
      "emit {\"type\":\"result\",\"subtype\":\"error_max_turns\",\"is_error\":true,"
      "\"result\":\"second: $INPUT\",\"permission_denials\":[{\"tool_name\":\"Bash\"},"
      "{\"tool_name\":\"Write\"}]}\n");
  auto s = MustStart({.ChannelID = "chan", .SessionID = "new-id"});
  ASSERT_TRUE(s);
  // Output is read in order, so once the marker's id is visible both early results have been taken
  // in. Prompting sooner could let one of them arrive during the turn and answer it.
  EXPECT_TRUE(Eventually([&] { return s->ID() == "marker-1"; }));

  std::vector<std::string> steps;
  auto r1 = s->Prompt(Context::Background(), "hello\nthere",
                      [&](const std::string& t) { steps.push_back(t); });
  ASSERT_THAT(r1, IsOk());
  // The blanks around the result text are trimmed while the line feed inside it stays.
  EXPECT_EQ(*r1, (Reply{.Text = "first: hello\nthere", .Detail = "success"}));
  // A path is shown relative to the folder, and a tool of another MCP server loses its prefix and
  // underscores: mcp__other__create_document becomes "create document".
  EXPECT_THAT(steps, ElementsAre("Reading notes/a.txt", "Using create document"));
  EXPECT_EQ(s->ID(), "from-lines");

  // The step callback may be null.
  auto r2 = s->Prompt(Context::Background(), "again", nullptr);
  ASSERT_THAT(r2, IsOk());
  // A result marked as an error is still an answer: Prompt succeeds, and the failure, its subtype
  // and the refused tools are carried in the Reply.
  EXPECT_EQ(*r2, (Reply{.Text = "second: again",
                        .Failed = true,
                        .Detail = "error_max_turns",
                        .Denied = {"Bash", "Write"}}));

  auto inputs = Record();
  std::vector<json> lines;
  for (auto& e : inputs) {
    if (e["event"] == "input") lines.push_back(json::parse(e["line"].get<std::string>()));
  }
  // One line for each prompt, although the first has a line feed in its text: it travels escaped
  // inside the JSON string.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], json::parse(R"({"type":"user","message":{"role":"user",
      "content":"hello\nthere"}})"));

  // Of the two early results the second is dropped on arrival, as one is already waiting, and the
  // first is dropped as stale when a prompt begins.
  EXPECT_EQ(sink_->Matching("dropped an unexpected result from claude").size(), 1u);
  EXPECT_EQ(sink_->Matching("dropped a stale result from claude").size(), 1u);
  auto unreadable = sink_->Matching("unreadable line from claude");
  // The plain text and the array [1,2], which is valid JSON but no object, are logged. The line of
  // blanks is passed over silently.
  ASSERT_EQ(unreadable.size(), 2u);
  EXPECT_EQ(unreadable[0].Get("line"), "this is not json");
  EXPECT_EQ(unreadable[0].Get("channel_id"), "chan");
  EXPECT_EQ(unreadable[0].level, log::Level::kWarn);
}

// A line past the cap is skipped without ending the session; a last line without a line feed is
// still read.
TEST_F(ClaudeTest, OverLongLinesAreSkippedAndTheLastLineCounts) {
  // One byte over the cap is the smallest line that must be skipped. The second turn's result has
  // no line feed and is followed at once by the exit, so the reader has to hand it over before it
  // reports the end of the program.
  Script("read\nlong " + std::to_string(kMaxLineBytes + 1) +
         "\nresult after the long line\nread\n"
         "partial {\"type\":\"result\",\"subtype\":\"success\",\"result\":\"no line feed\"}\n"
         "exit 0\n");
  auto s = MustStart({});
  ASSERT_TRUE(s);
  auto r = s->Prompt(Context::Background(), "one", nullptr);
  ASSERT_THAT(r, IsOk());
  EXPECT_EQ(r->Text, "after the long line");
  EXPECT_EQ(sink_->Matching("skipped an over-long line from claude").size(), 1u);
  auto r2 = s->Prompt(Context::Background(), "two", nullptr);
  ASSERT_THAT(r2, IsOk());
  EXPECT_EQ(r2->Text, "no line feed");
}

// The program ending during a turn fails it with the exit reason and the tail of its standard
// error; later prompts say it is not running.
TEST_F(ClaudeTest, ExitDuringATurn) {
  // want_mid is the error of the prompt that was running, want_after that of the next one.
  struct Case {
    std::string name, script, want_mid, want_after;
  };
  // The reason is "claude exited" for status 0 and "exit status 2" for status 2. The trimmed
  // standard error follows after a colon, and a silent program leaves no dangling colon.
  std::vector<Case> cases = {
      {"status 0 with standard error", "read\nstderr  out of credits\nexit 0\n",
       "respond: claude stopped mid-turn: claude exited: out of credits",
       "respond: claude is not running: claude exited: out of credits"},
      {"status 0, silent", "read\nexit 0\n", "respond: claude stopped mid-turn: claude exited",
       "respond: claude is not running: claude exited"},
      {"non-zero status", "read\nstderr bad flag\nexit 2\n",
       "respond: claude stopped mid-turn: exit status 2: bad flag",
       "respond: claude is not running: exit status 2: bad flag"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Script(c.script);
    auto s = MustStart({});
    ASSERT_TRUE(s);
    EXPECT_THAT(s->Prompt(Context::Background(), "hi", nullptr), HasErrorText(c.want_mid));
    EXPECT_THAT(s->Prompt(Context::Background(), "hi", nullptr), HasErrorText(c.want_after));
    s->Close();
  }
}

TEST_F(ClaudeTest, MissingProgram) {
  // The failure comes from Start itself, with the system's error text, and not from the first
  // prompt.
  claude_.Bin = dir_.Path("no-such-claude");
  EXPECT_THAT(claude_.Start(Context::Background(), {.MCPToken = kToken}),
              HasErrorText("respond: start " + dir_.Path("no-such-claude") +
                           ": No such file or directory"));
}

// A prompt whose context ends closes the session; no step arrives after Prompt has returned.
TEST_F(ClaudeTest, CancelledPromptClosesTheSession) {
  // There are several steps but no result, so the turn cannot end with an answer, and further
  // steps may be on their way when the first one cancels.
  Script("read\ntool TodoWrite {}\ntool TodoWrite {}\ntool TodoWrite {}\n");
  auto s = MustStart({});
  ASSERT_TRUE(s);
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::atomic<bool> returned = false;
  std::atomic<int> late = 0;
  // Cancels from inside the callback, while Prompt is still running. A call made after Prompt has
  // returned would be counted in late.
  auto r = s->Prompt(ctx, "hi", [&, cancel = cancel](const std::string&) {
    if (returned) ++late;
    cancel();
  });
  returned = true;
  EXPECT_THAT(r, IsError(ErrCanceled));
  // How the program ended depends on timing, so just the start of the message is compared.
  EXPECT_THAT(s->Prompt(Context::Background(), "hi", nullptr),
              HasErrorText(::testing::StartsWith("respond: claude is not running: ")));
  EXPECT_EQ(late, 0);
}

// A program that ignores end of input is killed with its whole group 5 s after Close, on the
// session's clock.
TEST_F(ClaudeTest, CloseKillsAStubbornProcessGroupAfterFiveSeconds) {
  // The marker comes last, so seeing the id "ready" proves that end of input is already ignored
  // and the grandchild has been started.
  Script("ignore-eof\ngrandchild\nemit {\"type\":\"system\",\"session_id\":\"ready\"}\n");
  auto s = MustStart({});
  ASSERT_TRUE(s);
  ASSERT_TRUE(Eventually([&] { return s->ID() == "ready"; }));
  const pid_t child = Event("start")["pid"].get<pid_t>();
  const pid_t grandchild = Event("grandchild")["pid"].get<pid_t>();
  ASSERT_TRUE(Alive(child));
  ASSERT_TRUE(Alive(grandchild));

  std::atomic<bool> closed = false;
  // Close blocks until the fake clock has moved on, so it needs its own thread while this one
  // advances the time.
  std::thread closer([&] {
    s->Close();
    closed = true;
  });
  // Advancing before Close has set its timer would be lost: the timer would then count from the
  // later time, and join would hang.
  ASSERT_TRUE(clock_.WaitForTimers(1));
  // 4999 ms is just short of the limit and must change nothing; one more makes 5000 ms and
  // triggers the kill.
  clock_.Advance(std::chrono::milliseconds(4999));
  EXPECT_FALSE(closed);
  EXPECT_TRUE(Alive(child));
  EXPECT_TRUE(Alive(grandchild));
  clock_.Advance(std::chrono::milliseconds(1));
  closer.join();
  EXPECT_FALSE(Alive(child));
  // The grandchild is not a child of this process, so Close cannot wait for it, and its end may
  // show a little later.
  EXPECT_TRUE(Eventually([&] { return !Alive(grandchild); }));
  s->Close();  // once more: nothing to do
  EXPECT_THAT(s->Prompt(Context::Background(), "hi", nullptr),
              HasErrorText("respond: claude is not running: signal: killed"));
}

// The session's MCP configuration reaches our endpoint: the program's tool calls and permission
// prompts arrive with the session's bearer token.
TEST_F(ClaudeTest, ToolCallsReachTheEndpointWithTheToken) {
  // The tool handlers run on the server's side, outside the test's thread, so the list they fill
  // needs a lock.
  std::mutex mu;
  std::vector<std::string> approvals;  // guarded by mu
  auto server = std::make_shared<mcp::Server>(mcp::ServerConfig{});
  server->AddRawTool({.name = "whoami", .description = "Who the agent is.", .input_schema = ""},
                     [](const Context&, std::string_view) {
                       return mcp::CallResult::Text("you are the co-worker");
                     });
  server->AddRawTool({.name = "approve", .description = "Asks the owners.", .input_schema = ""},
                     [&](const Context&, std::string_view args) {
                       std::lock_guard l(mu);
                       approvals.emplace_back(args);
                       return mcp::CallResult::Text(R"({"behavior":"deny","message":"no"})");
                     });
  // Any other token gets no server, so a tool call succeeds only when the session's token arrived
  // with it.
  mcp::StreamableHandler handler(
      {.server_for = [&](const std::string& token) { return token == kToken ? server : nullptr; }});
  auto http = httpserver::Server::Start({}, handler.AsHandler());
  ASSERT_THAT(http, IsOk());

  Script("read\ncall whoami {}\npermission Bash {\"command\":\"rm -rf build\"}\nresult done\n");
  auto s =
      MustStart({.MCPURL = (*http)->URL() + "/agent/mcp", .MCPToken = kToken, .Approvals = true});
  ASSERT_TRUE(s);
  auto r = s->Prompt(Context::Background(), "go", nullptr);
  ASSERT_THAT(r, IsOk());
  EXPECT_EQ(r->Text, "done");
  std::vector<json> calls;
  for (auto& e : Record()) {
    if (e["event"] == "call") calls.push_back(e);
  }
  ASSERT_EQ(calls.size(), 2u);
  // The fake puts a failed call in "error"; dumping the event shows the reason in the failure
  // message.
  EXPECT_FALSE(calls[0].contains("error")) << calls[0].dump();
  EXPECT_EQ(calls[0]["result"], "you are the co-worker");
  EXPECT_EQ(calls[1]["result"], R"({"behavior":"deny","message":"no"})");
  {
    std::lock_guard l(mu);
    ASSERT_EQ(approvals.size(), 1u);
    // The permission request arrives as the tool's name and its input, compared as JSON so that
    // formatting does not matter.
    EXPECT_EQ(json::parse(approvals[0]),
              json::parse(R"({"tool_name":"Bash","input":{"command":"rm -rf build"}})"));
  }
  // The session ends first, so the program does not lose its endpoint while it is still running.
  s->Close();
  (*http)->Close();
}

// The buffer keeps the last kLimit bytes over all writes, and String trims white space at both
// ends.
TEST(TailBufferTest, KeepsTheLastBytes) {
  struct Case {
    std::string name;
    std::vector<std::string> writes;
    std::string want;
  };
  // Sized by the limit itself, so the cases hold for whatever value it has. The last one writes 3
  // + (kLimit - 1) + 1 bytes, three too many, and loses exactly "xyz".
  const std::string block(tailBuffer::kLimit, 'a');
  std::vector<Case> cases = {
      {"short, trimmed", {"  one\n", "two \n"}, "one\ntwo"},
      {"exactly the limit", {block}, block},
      {"one write over the limit", {"zz" + block}, block},
      {"many writes over the limit", {"xyz", block.substr(1), "b"}, block.substr(1) + "b"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    tailBuffer t;
    for (auto& w : c.writes) t.Write(w);
    EXPECT_EQ(t.String(), c.want);
  }
}

}  // namespace
}  // namespace vostrel::bridge::respond
