// Interop with the reference MCP implementation (@modelcontextprotocol/sdk under Node, scripts in
// tests/interop): its client against our server, and our client against its server. A missing
// node or node_modules fails these tests; they are never skipped.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>

#include "base/format.h"
#include "base/httpserver/server.h"
#include "base/sync.h"
#include "mcp/client.h"
#include "mcp/handler.h"
#include "mcp/server.h"

// POSIX leaves the declaration of environ to the program. Start hands it to posix_spawnp so that
// node runs with this process's environment.
extern char** environ;

namespace vostrel::mcp {
namespace {

using json::Json;

Context bg = Context::Background();

// `node <script> <args...>` in the repository root, with pipes to its stdin and from its stdout.
class Node {
 public:
  static Result<std::unique_ptr<Node>> Start(std::vector<std::string> args) {
    const std::string root = VOSTREL_SOURCE_DIR;
    const std::string pkg = root + "/node_modules/@modelcontextprotocol/sdk/package.json";
    struct stat st {};
    // Checked before the spawn so that a missing install gives an error naming the path, not an
    // empty line from a script that died on its import.
    if (::stat(pkg.c_str(), &st) != 0) {
      return Errorf("interop: %s is missing; install the reference (npm ci)", pkg);
    }
    ::signal(SIGPIPE, SIG_IGN);
    // With O_CLOEXEC the child drops its copies of all four ends at exec. Were it to keep in[1],
    // closing in_ here would not give it the end of its stdin.
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
      return Errorf("interop: pipe: %s", std::strerror(errno));
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addchdir_np(&actions, root.c_str());
    args.insert(args.begin(), "node");
    // argv points into the strings of args, so args must not change from here until the spawn
    // returns.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    auto node = std::unique_ptr<Node>(new Node());
    // posix_spawnp returns the error number and does not report it through errno, hence
    // strerror(rc) below.
    int rc = ::posix_spawnp(&node->pid_, "node", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    // Handed over before rc is looked at, so the destructor closes both ends on the failure path
    // too.
    node->in_ = in[1];
    node->out_ = out[0];
    if (rc != 0) {
      // The pid is unspecified after a failed spawn; zero keeps the destructor from waiting for
      // it.
      node->pid_ = 0;
      return Errorf("interop: start node: %s", std::strerror(rc));
    }
    return node;
  }

  ~Node() {
    // Closing stdin comes first: a script that runs until its input ends would otherwise keep
    // waitpid blocked for good. out_ stays open until the child is reaped, so its last writes do
    // not hit a closed pipe.
    if (in_ >= 0) ::close(in_);
    if (pid_ > 0) {
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    if (out_ >= 0) ::close(out_);
  }

  // The next line of its output (without the line feed); empty at the end.
  std::string ReadLine() {
    std::string line;
    char c;
    // One byte per read, so nothing after the line feed is taken from the pipe and lost to the
    // next call. A last line without a line feed is returned as it is; an empty line and the end
    // look the same to the caller.
    while (::read(out_, &c, 1) == 1) {
      if (c == '\n') return line;
      line.push_back(c);
    }
    return line;
  }

 private:
  Node() = default;
  pid_t pid_ = 0;
  int in_ = -1;
  int out_ = -1;
};

TEST(Interop, ReferenceClientAgainstOurServer) {
  for (bool json_response : {false, true}) {
    SCOPED_TRACE(json_response ? "JSON answers" : "event-stream answers");
    // The handlers below capture these by reference; declared first, they are destroyed after the
    // server and the HTTP listener.
    Event entered, ended;
    std::mutex mu;
    std::optional<Error> wait_error;
    auto server = std::make_shared<Server>(
        ServerConfig{.implementation = {.name = "vostrel", .version = "1.2.3"},
                     .instructions = "read first",
                     .page_size = 2});
    server->AddTool({.name = "echo", .description = "Says it again."},
                    {{.name = "text", .type = FieldType::kString},
                     {.name = "times", .type = FieldType::kUnsigned, .optional = true}},
                    [](const Context&, const Json& args) -> Result<CallResult> {
                      json::Reader r(args);
                      std::string text = r.String("text");
                      std::string out;
                      // An absent times counts as 1, so {"text":"hi"} gives "hi", and with times 2
                      // it gives "hihi".
                      for (int64_t i = 0; i < (r.Has("times") ? r.Int("times") : 1); ++i) {
                        out += text;
                      }
                      return CallResult::Text(out);
                    });
    server->AddRawTool({.name = "picture"}, [](const Context&, std::string_view) {
      return CallResult{.content = {Content::Image("iVBORw0KGgo=", "image/png")}};
    });
    server->AddTool({.name = "wait"}, {},
                    [&](const Context& ctx, const Json&) -> Result<CallResult> {
                      // Lets the entered tool answer yes, so a client can hold back its
                      // cancellation until this call is really running.
                      entered.Set();
                      ctx.Wait();
                      {
                        std::lock_guard l(mu);
                        wait_error = ctx.Err().error();
                      }
                      // The error is stored before ended is set, so the test can read it once
                      // ended.Wait returns.
                      ended.Set();
                      return CallResult::Text("ended");
                    });
    server->AddTool({.name = "entered"}, {},
                    [&](const Context&, const Json&) -> Result<CallResult> {
                      return CallResult::Text(entered.IsSet() ? "yes" : "no");
                    });
    StreamableHandler handler(
        {.server_for = [&](const std::string& token) -> std::shared_ptr<Server> {
           return token == "tok" ? server : nullptr;
         },
         .json_response = json_response});
    auto http = httpserver::Server::Start({}, handler.AsHandler()).value();

    auto node = Node::Start({"tests/interop/mcp_client.mjs", http->URL() + "/mcp", "tok"});
    ASSERT_TRUE(node.has_value()) << node.error();
    std::string line = (*node)->ReadLine();
    auto out = json::Parse(line);
    ASSERT_TRUE(out.has_value()) << line;
    Json& o = *out;
    ASSERT_FALSE(o.contains("error")) << o["error"].get<std::string>();
    EXPECT_EQ(o["server"]["name"], "vostrel");
    EXPECT_EQ(o["instructions"], "read first");
    // Four tools at a page size of 2 make two pages, in the order of registration.
    EXPECT_EQ(o["pages"], Json::parse(R"([["echo","picture"],["wait","entered"]])"));
    EXPECT_EQ(o["echoSchema"]["required"], Json::parse(R"(["text"])"));
    EXPECT_EQ(o["echo"], Json::parse(R"({"isError":false,"text":"hihi"})"));
    EXPECT_EQ(o["invalid"]["isError"], true);
    EXPECT_EQ(o["invalid"]["text"], R"(validating "arguments": missing properties: ["text"])");
    EXPECT_EQ(o["picture"],
              Json::parse(R"({"type":"image","data":"iVBORw0KGgo=","mimeType":"image/png"})"));
    EXPECT_EQ(o["cancelled"], true);
    // The client can finish before the cancelled handler has returned, so the test waits before it
    // reads wait_error.
    ASSERT_TRUE(ended.Wait(bg).has_value());
    {
      std::lock_guard l(mu);
      EXPECT_TRUE(Is(*wait_error, ErrCanceled));
    }
    EXPECT_EQ(handler.Sessions(), 0u);  // the reference client deleted its session
    http->Close();
  }
}

TEST(Interop, OurClientAgainstReferenceServer) {
  auto node = Node::Start({"tests/interop/mcp_server.mjs"});
  ASSERT_TRUE(node.has_value()) << node.error();
  std::string port = (*node)->ReadLine();
  ASSERT_FALSE(port.empty());
  for (std::string path : {"/json", "/sse"}) {
    SCOPED_TRACE(path);
    std::string url = "http://127.0.0.1:" + port + path;
    auto client = Client::New({.url = url});
    ASSERT_TRUE(client->Connect(bg).has_value());
    EXPECT_EQ(client->ServerInfo().name, "oracle");
    EXPECT_EQ(client->Instructions(), "oracle instructions");
    EXPECT_TRUE(SupportedVersion(client->ProtocolVersion()));

    auto tools = client->ListTools(bg);
    ASSERT_TRUE(tools.has_value()) << tools.error();
    std::vector<std::string> names;
    for (const auto& t : *tools) names.push_back(t.name);
    EXPECT_EQ(names, (std::vector<std::string>{"echo", "forget", "chatty", "sessions", "last"}));
    EXPECT_EQ((*tools)[1].annotations.read_only_hint, false);
    EXPECT_EQ((*tools)[0].annotations.read_only_hint, true);

    auto echo = client->CallTool(bg, "echo", R"({"text":"x"})");
    ASSERT_TRUE(echo.has_value()) << echo.error();
    EXPECT_EQ(echo->JoinedText(), "echo:x");
    // A log message comes before the answer; it is read past.
    auto chatty = client->CallTool(bg, "chatty", "");
    ASSERT_TRUE(chatty.has_value()) << chatty.error();
    EXPECT_EQ(chatty->JoinedText(), "chatted");
    // The reference server reports an unknown tool as a result with is_error set; Server::Call
    // answers the same case with a JSON-RPC error.
    auto unknown = client->CallTool(bg, "nothing", "{}");
    ASSERT_TRUE(unknown.has_value());
    EXPECT_TRUE(unknown->is_error);

    // The server forgets the session: the next request gets 404, and the client opens a new
    // session once and repeats it.
    auto before = client->CallTool(bg, "sessions", "");
    ASSERT_TRUE(before.has_value());
    std::string old_session = client->SessionID();
    ASSERT_TRUE(client->CallTool(bg, "forget", "").has_value());
    auto after = client->CallTool(bg, "sessions", "");
    ASSERT_TRUE(after.has_value()) << after.error();
    // Exactly one more session, say 1 before and 2 after: a client that opened two sessions to
    // repeat the call would fail here.
    EXPECT_EQ(std::stoi(after->JoinedText()), std::stoi(before->JoinedText()) + 1);
    EXPECT_NE(client->SessionID(), old_session);

    // The listing stops at the page limit.
    auto short_client = Client::New({.url = url, .max_pages = 2});
    ASSERT_TRUE(short_client->Connect(bg).has_value());
    auto cut = short_client->ListTools(bg);
    // Five tools take the reference server more than two pages. The client then returns an error,
    // not the part of the list it has read.
    ASSERT_FALSE(cut.has_value());
    EXPECT_TRUE(Is(cut.error(), ErrTooManyPages));
    short_client->Close(bg);
    client->Close(bg);
  }
}

}  // namespace
}  // namespace vostrel::mcp
