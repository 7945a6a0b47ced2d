// The vostrel program as a whole: its command line, its refusal to start on an unreadable
// registry, the local agent's calls through its loopback bridge, and the real window in preview
// mode under a virtual X server.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "desktop/internal/localagent/localagent.h"
#include "desktop/internal/updater/updater.h"
#include "desktop/internal/webshell/runtime.h"
#include "desktop/internal/webshell/testing/headless.h"
#include "desktop/internal/webshell/window.h"

namespace vostrel::desktop {
namespace {

namespace fs = std::filesystem;

using webshell::testing::Headless;
using webshell::testing::HeadlessMissing;
using webshell::testing::ReadAll;
using Json = json::Json;

// The program running in the background until Stop: its own process id (for the signal that
// ends it) beside the launcher's.
class Background {
 public:
  // Runs argv (the program and its flags) under the headless launcher, with `env` in place of
  // those variables of this process and output into `log`. In the launcher's session a shell
  // runs `prelude`, says the program's id and becomes the program.
  Background(const std::vector<std::string>& argv, const std::vector<std::string>& env,
             const fs::path& log, const std::string& prelude = "")
      : log_(log) {
    std::vector<std::string> inner = {"sh", "-c",
                                      prelude + "\necho \"program pid $$\"; exec \"$@\"", "sh"};
    inner.insert(inner.end(), argv.begin(), argv.end());
    launcher_ = webshell::testing::StartProgram(webshell::testing::Headless(inner), log.string(),
                                                {.env = env});
  }
  ~Background() { Stop(); }

  // Waits (up to two minutes) for the output to match `pattern`; its first group, or empty.
  std::string WaitFor(const std::string& pattern) {
    const std::regex re(pattern);
    for (int i = 0; i < 1200 && launcher_ > 0; ++i) {
      std::string out = ReadAll(log_);
      std::smatch m;
      if (std::regex_search(out, m, re)) return m.size() > 1 ? m[1].str() : m[0].str();
      if (waitpid(launcher_, nullptr, WNOHANG) == launcher_) {
        launcher_ = -1;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return "";
  }

  // Ends the program with SIGTERM and waits for the launcher; its exit status, or -1.
  int Stop() {
    if (launcher_ <= 0) return -1;
    std::string pid = WaitFor(R"(program pid (\d+))");
    if (!pid.empty()) ::kill(std::stoi(pid), SIGTERM);
    int status = 0;
    pid_t waited = waitpid(launcher_, &status, 0);
    launcher_ = -1;
    return waited > 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  fs::path log_;
  pid_t launcher_ = -1;
};

// One call through the bridge at this port with this token, as the page makes it: the
// envelope's result, or its error text.
Result<Json> BridgeCall(uint16_t port, const std::string& token, const std::string& name,
                        Json args) {
  namespace net = boost::asio;
  namespace http = boost::beast::http;
  net::io_context io;
  net::ip::tcp::socket socket(io);
  boost::system::error_code ec;
  socket.connect(net::ip::tcp::endpoint(net::ip::make_address("127.0.0.1"), port), ec);
  if (ec) return Error("connect: " + ec.message());
  const std::string origin = "http://127.0.0.1:" + std::to_string(port);
  http::request<http::string_body> req{http::verb::post, std::string(webshell::kCallPath), 11};
  req.set(http::field::host, origin.substr(7));
  req.set("X-Vostrel-Token", token);
  req.set(http::field::origin, origin);
  req.set(http::field::content_type, "application/json");
  req.body() = Json{{"name", name}, {"args", std::move(args)}}.dump();
  req.prepare_payload();
  http::write(socket, req, ec);
  if (ec) return Error("write: " + ec.message());
  boost::beast::flat_buffer buffer;
  http::response<http::string_body> res;
  http::read(socket, buffer, res, ec);
  if (ec) return Error("read: " + ec.message());
  if (res.result_int() != 200) return Error("http " + std::to_string(res.result_int()));
  auto envelope = json::Parse(res.body());
  if (!envelope) return envelope.error();
  if (envelope->contains("error")) return Error((*envelope)["error"].get<std::string>());
  return (*envelope)["result"];
}

// Runs argv with `env` added and no display of the caller's, output into `log`.
int RunProgram(const std::vector<std::string>& argv, const std::vector<std::string>& env,
               const fs::path& log) {
  return webshell::testing::RunProgram(argv, log.string(), {.env = env, .drop_display = true});
}

class Program : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("vostrel-program-" + std::to_string(getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_ / "config");
  }
  void TearDown() override {
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  // Runs the program with these arguments, its per-user folders inside the test's directory and
  // no display; fills `output` with what it printed.
  int Run(const std::vector<std::string>& args, std::string* output) {
    std::vector<std::string> argv = {VOSTREL_PROGRAM};
    argv.insert(argv.end(), args.begin(), args.end());
    fs::path log = dir_ / "out.log";
    int status = RunProgram(
        argv, {"XDG_CONFIG_HOME=" + (dir_ / "config").string(), "HOME=" + dir_.string()}, log);
    *output = ReadAll(log);
    return status;
  }

  fs::path dir_;
};

TEST_F(Program, CommandLineErrorsAndHelp) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string says;
  };
  const Case cases[] = {
      {{"-nope"}, 2, "flag provided but not defined: -nope"},
      {{"-preview", "-server"}, 2, "flag needs an argument: -server"},
      {{"-preview=perhaps"}, 2, "invalid boolean value for flag -preview: perhaps"},
      {{"-h"}, 0, "Usage of "},
      {{"-help"}, 0, "Usage of "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.front());
    std::string out;
    EXPECT_EQ(Run(c.args, &out), c.status) << out;
    EXPECT_NE(out.find(c.says), std::string::npos) << out;
    // Both print the usage with every flag's text.
    EXPECT_NE(out.find("run the shell against seeded sample data, with no server and no sign-in"),
              std::string::npos)
        << out;
  }
}

TEST_F(Program, VersionPrintsVersionAndBuildOnly) {
  std::string out;
  // Nothing else is opened: a registry that cannot be read does not matter.
  EXPECT_EQ(Run({"-version", "-root", "/proc/no/such/place"}, &out), 0) << out;
  EXPECT_EQ(out, vostrel::updater::VersionLine());
  EXPECT_THAT(out, ::testing::MatchesRegex("[^ ]+ [0-9]+\n"));
}

TEST_F(Program, UnreadableRegistryEndsTheProgramBeforeAnyWindow) {
  fs::path root = dir_ / "data";
  fs::create_directories(root);
  std::ofstream(root / "accounts.json") << "{not json";
  std::string out;
  // No display is set: reaching the window would fail differently.
  EXPECT_EQ(Run({"-root", root.string()}, &out), 1) << out;
  EXPECT_NE(out.find("accounts: parse"), std::string::npos) << out;
  // The standard log format's date and time come first.
  ASSERT_GE(out.size(), 20u);
  EXPECT_EQ(out[4], '/');
  EXPECT_EQ(out[7], '/');
  EXPECT_EQ(out[13], ':');
  EXPECT_EQ(ReadAll(root / "accounts.json"), "{not json");  // left as it was

  // The same through -db: the registry beside the database.
  fs::path db = root / "chat.db";
  EXPECT_EQ(Run({"-db", db.string()}, &out), 1) << out;
  EXPECT_NE(out.find("accounts: parse"), std::string::npos) << out;
}

TEST_F(Program, LiveModeBuildsTheAppWhereTheFlagsSayBeforeTheWindow) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    fs::path registry;
  };
  const Case cases[] = {
      {"per-user folder", {}, dir_ / "config" / "chat" / "accounts.json"},
      {"root", {"-root", (dir_ / "data").string()}, dir_ / "data" / "accounts.json"},
      {"beside the database",
       {"-db", (dir_ / "elsewhere" / "chat.db").string()},
       dir_ / "elsewhere" / "accounts.json"},
  };
  fs::create_directories(dir_ / "elsewhere");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out;
    // No display: the App is made (with its registry), then the window cannot open.
    EXPECT_EQ(Run(c.args, &out), 1) << out;
    EXPECT_TRUE(fs::exists(c.registry)) << out;
  }
}

// Whether the program is on PATH.
bool OnPath(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::string_view rest = path ? path : "";
  while (!rest.empty()) {
    std::string_view dir = rest.substr(0, rest.find(':'));
    rest.remove_prefix(std::min(rest.size(), dir.size() + 1));
    if (!dir.empty() && ::access((std::string(dir) + "/" + program).c_str(), X_OK) == 0) {
      return true;
    }
  }
  return false;
}

TEST_F(Program, LiveBridgeReachesTheLocalAgentsManager) {
  if (auto missing = HeadlessMissing()) GTEST_SKIP() << *missing;
  // The manager asks the session's Secret Service whether a credential is stored: an unlocked
  // keyring of the test's own, in the program's D-Bus session.
  if (!OnPath("gnome-keyring-daemon")) GTEST_SKIP() << "gnome-keyring-daemon is not installed";
  const std::string keyring =
      "printf %s throwaway-password | gnome-keyring-daemon --unlock --components=secrets "
      ">/dev/null || exit 90";
  fs::create_directories(dir_ / "run");
  fs::permissions(dir_ / "run", fs::perms::owner_all);
  // Saved settings in the data folder, turned off: the manager reads them and starts nothing.
  const fs::path root = dir_ / "data";
  const fs::path project = dir_ / "project";
  fs::create_directories(root);
  fs::create_directories(project);
  std::ofstream(localagent::Manager::SettingsPath(root.string())) << Json{
      {"enabled", false},
      {"folder", project.string()},
      {"owners", {"owner@example.com"}}}.dump();
  struct Case {
    std::string name;
    std::vector<std::string> flags;
    bool manager;             // the calls reach the manager, not the answers without one
    std::string setup_error;  // what setting up with a blank credential answers
  };
  const Case cases[] = {
      {"with an agent API", {}, true, std::string(localagent::kPasteCredential)},
      {"without one", {"-zav-api="}, false, "The local agent is not available in this build."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> argv = {VOSTREL_PROGRAM,      "-root",          root.string(),
                                     "-no-window",         "-bridge",        "-server",
                                     "http://127.0.0.1:9", "-zav-client-id="};
    argv.insert(argv.end(), c.flags.begin(), c.flags.end());
    const fs::path log = dir_ / "bridge.log";
    Background program(argv,
                       {"XDG_CONFIG_HOME=" + (dir_ / "config").string(), "HOME=" + dir_.string(),
                        "XDG_RUNTIME_DIR=" + (dir_ / "run").string()},
                       log, keyring);
    const std::string port = program.WaitFor(R"(bridge at http://127\.0\.0\.1:(\d+)/)");
    ASSERT_FALSE(port.empty()) << ReadAll(log.string());
    const std::string token = program.WaitFor(R"(bridge at \S+\?token=([A-Za-z0-9_-]+))");
    ASSERT_FALSE(token.empty()) << ReadAll(log.string());
    const auto p = static_cast<uint16_t>(std::stoi(port));

    auto state = BridgeCall(p, token, "ChatService.LocalAgent", Json::array());
    ASSERT_TRUE(state) << state.error() << "\n" << ReadAll(log.string());
    EXPECT_EQ((*state)["configured"], false);
    EXPECT_EQ((*state)["running"], false);
    EXPECT_EQ((*state)["pending"], Json::array());
    if (c.manager) {
      EXPECT_EQ((*state)["settings"]["folder"], project.string());
      EXPECT_EQ((*state)["settings"]["owners"], Json::array({"owner@example.com"}));
      EXPECT_FALSE(state->contains("error")) << "the keyring was reached: " << *state;
    } else {
      EXPECT_EQ((*state)["settings"]["folder"], "");
    }
    auto setup = BridgeCall(p, token, "ChatService.SetUpLocalAgent",
                            {"", project.string(), {"owner@example.com"}});
    ASSERT_FALSE(setup);
    EXPECT_EQ(setup.error().Text(), c.setup_error);

    EXPECT_EQ(program.Stop(), 0) << ReadAll(log.string());
  }
  // Nothing set up, nothing written: the settings file is still the one saved above.
  EXPECT_EQ(json::Parse(ReadAll((root / "local-agent.json").string())).value_or(Json())["owners"],
            Json::array({"owner@example.com"}));
}

TEST_F(Program, PreviewWindowShowsTheFrontEnd) {
#if defined(__SANITIZE_THREAD__)
  // GLib, GTK, X11 and WebKit are not built with ThreadSanitizer; their own threads report
  // races the sanitizer cannot see through. The window runs in the ordinary builds.
  GTEST_SKIP() << "the window's toolkit is not instrumented for ThreadSanitizer";
#endif
  if (auto missing = HeadlessMissing()) GTEST_SKIP() << *missing;
  fs::path png = dir_ / "window.png";
  fs::path log = dir_ / "window.log";
  int status =
      RunProgram(Headless({VOSTREL_PROGRAM, "-preview", "-smoke", png.string()}),
                 {"XDG_CONFIG_HOME=" + (dir_ / "config").string(), "HOME=" + dir_.string()}, log);
  std::string out = ReadAll(log);
  ASSERT_EQ(status, 0) << out;
  auto image = webshell::ReadPng(png.string());
  ASSERT_TRUE(image) << image.error().Text();
  EXPECT_EQ(image->width, 1280);
  EXPECT_EQ(image->height, 820);
  EXPECT_GT(image->CountDiffering(), 5000u);
  // Preview mode opened no registry.
  EXPECT_FALSE(fs::exists(dir_ / "config" / "chat" / "accounts.json"));
}

}  // namespace
}  // namespace vostrel::desktop
