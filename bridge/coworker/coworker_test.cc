/*
 * Tests the settings check, the conversion for the responder and the computer setup through tables
 * of cases. The computer tests run against a fake agent API and a fake cloud server, joined in
 * ComputerRig, and a fake clock that can pass a whole day at once. Idle stops are observed from
 * outside, by counting the stop requests that reached the cloud server, so a computer has to be
 * dropped before its stops are counted. Error texts are compared in full, so rewording a message
 * in the settings check means changing it here too.
 */
#include "bridge/coworker/coworker.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/log.h"
#include "base/testing/matchers.h"
#include "bridge/coworker/internal.h"
#include "bridge/internal/secret/secret.h"
#include "tests/agentfakes/agentfakes.h"
#include "tests/cloudserver/server.h"

namespace vostrel::bridge::coworker {
namespace {

using testkit::IsOk;

Secret S(std::string_view text) { return secret::FromText(text); }

// A folder of the test's own, removed at the end.
struct TempDir {
  // The process id keeps test processes running at the same time apart, and the counter keeps
  // apart several folders within one process.
  TempDir() {
    path = std::filesystem::temp_directory_path() /
           ("coworker-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    std::filesystem::create_directories(path);
  }
  // The error code keeps a failed removal from throwing out of the destructor, which would end the
  // test program.
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  std::filesystem::path path;
  static inline int counter = 0;
};

// Passes Validate as it stands, provided that dir exists. The store file need not exist, since
// Validate just checks that its path is not empty.
Config ValidConfig(const std::string& dir) {
  return Config{.ServerURL = "https://chat.example/",
                .IdentityURL = "https://zav.example",
                .Credential = S("cred-1"),
                .StorePath = dir + "/store.db",
                .Passphrase = S("pass-1"),
                .Respond = {.Dir = dir}};
}

// Fills the five fields that Validate demands of an own computer and leaves APIURL empty, which is
// allowed.
Computer OwnComputer() {
  return Computer{.Workspace = "w", .Project = "p", .Env = "e", .Service = "s", .Token = S("t")};
}

// Cases with two faults at once pin the order of the checks: the expected message is that of the
// earlier check.
TEST(Validate, ChecksInOrder) {
  TempDir tmp;
  const std::string dir = tmp.path.string();
  const std::string file = dir + "/plain.txt";
  // The temporary stream closes at the end of this statement, so the file is on disk before a case
  // uses it as a folder.
  std::ofstream(file) << "x";
  const std::string server = "coworker: the chat server must be an http(s) URL";
  const std::string credential =
      "coworker: paste the co-worker's credential from the admin console";
  const std::string https = "coworker: the Zav address must be an https URL";
  const std::string store = "coworker: no store to keep the co-worker's keys in";
  struct Case {
    std::string name;
    std::function<void(Config&)> change;
    std::string want;  // empty: valid
  };
  const std::vector<Case> cases = {
      {"valid", [](Config&) {}, ""},
      {"another scheme with a blank credential reports the server",
       [](Config& c) {
         // Both the server and the credential are wrong here; the server is checked first, so its
         // message wins.
         c.ServerURL = "ftp://chat.example";
         c.Credential = S("  \t");
       },
       server},
      {"a scheme in capitals", [](Config& c) { c.ServerURL = "HTTPS://chat.example"; }, server},
      {"plain http chat server", [](Config& c) { c.ServerURL = "http://chat.example"; }, ""},
      {"a credential of spaces", [](Config& c) { c.Credential = S("   "); }, credential},
      {"no credential and no Zav address",
       [](Config& c) {
         // With the credential and the Zav address both missing, the credential is the one
         // reported.
         c.Credential = Secret();
         c.IdentityURL = "";
       },
       credential},
      {"no Zav address", [](Config& c) { c.IdentityURL = ""; },
       "coworker: no Zav address to redeem the credential at"},
      {"Zav over plain http", [](Config& c) { c.IdentityURL = "http://zav.example"; }, https},
      {"Zav over another scheme", [](Config& c) { c.IdentityURL = "ftp://zav.example"; }, https},
      {"Zav over http to a look-alike host",
       [](Config& c) { c.IdentityURL = "http://127.0.0.1.example.com"; }, https},
      {"Zav over http to loopback", [](Config& c) { c.IdentityURL = "http://127.0.0.1:8080/"; },
       ""},
      {"Zav over http to localhost", [](Config& c) { c.IdentityURL = "http://localhost:1"; }, ""},
      {"insecure Zav and no store",
       [](Config& c) {
         // The address check comes before the store check, so the empty store path goes
         // unmentioned.
         c.IdentityURL = "http://zav.example";
         c.StorePath = "";
       },
       https},
      {"no store path", [](Config& c) { c.StorePath = ""; }, store},
      {"no passphrase", [](Config& c) { c.Passphrase = Secret(); }, store},
      {"blank folder", [](Config& c) { c.Respond.Dir = " "; },
       "coworker: choose the folder the agent may work in"},
      {"a folder that is a file", [&](Config& c) { c.Respond.Dir = file; },
       "coworker: " + file + " is not a folder on this computer"},
      {"a folder that does not exist", [&](Config& c) { c.Respond.Dir = dir + "/gone"; },
       "coworker: " + dir + "/gone is not a folder on this computer"},
      {"own computer without anything", [](Config& c) { c.Respond.Computer = Computer{}; },
       "coworker: the computer needs its Nimbrel workspace"},
      {"own computer without project",
       [](Config& c) {
         // A single space must count as missing, just as an empty string does.
         c.Respond.Computer = OwnComputer();
         c.Respond.Computer->Project = " ";
       },
       "coworker: the computer needs its Nimbrel project"},
      {"own computer without environment",
       [](Config& c) {
         c.Respond.Computer = OwnComputer();
         // Environment and service are both empty; the environment comes first in the list of
         // fields, so it is the one named.
         c.Respond.Computer->Env = "";
         c.Respond.Computer->Service = "";
       },
       "coworker: the computer needs its Nimbrel environment"},
      {"own computer without service",
       [](Config& c) {
         c.Respond.Computer = OwnComputer();
         c.Respond.Computer->Service = "";
       },
       "coworker: the computer needs its Nimbrel service"},
      {"own computer whose token is spaces",
       [](Config& c) {
         c.Respond.Computer = OwnComputer();
         c.Respond.Computer->Token = S("   ");
       },
       "coworker: the computer needs its Nimbrel API token"},
      {"own computer without API URL", [](Config& c) { c.Respond.Computer = OwnComputer(); }, ""},
      {"managed computer needs no cloud fields",
       [](Config& c) { c.Respond.Computer = Computer{.Managed = true}; }, ""},
      {"bypassPermissions with all else valid",
       [](Config& c) { c.Respond.PermissionMode = "bypassPermissions"; },
       "coworker: bypassing permissions would let anybody who can message the co-worker run "
       "commands on this computer"},
      {"another permission mode", [](Config& c) { c.Respond.PermissionMode = "acceptEdits"; }, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case changes a fresh valid config, so no change carries over to the next case.
    Config config = ValidConfig(dir);
    c.change(config);
    auto got = Validate(config);
    if (c.want.empty()) {
      EXPECT_THAT(got, IsOk());
    } else {
      // Must be an assertion that stops the test, because error() may be read only on a failed
      // result.
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Text(), c.want);
    }
  }
}

// Each case brings its own check function, which looks at just the fields the case is about.
TEST(ToConfig, Table) {
  struct Case {
    std::string name;
    Respond in;
    std::function<void(const config::Respond&)> check;
  };
  const std::vector<Case> cases = {
      {"zero takes the defaults", Respond{.Dir = "/d"},
       [](const config::Respond& r) {
         EXPECT_EQ(r.Agent, "claude");
         EXPECT_TRUE(r.Enabled());
         EXPECT_EQ(r.Dir, "/d");
         EXPECT_EQ(r.TurnTimeout, Seconds(600));
         EXPECT_EQ(r.IdleTimeout, Seconds(1800));
         EXPECT_EQ(r.ApprovalTimeout, Seconds(600));
         EXPECT_EQ(r.MailInterval, Seconds(60));
         EXPECT_TRUE(r.Mail);
         EXPECT_TRUE(r.Progress);
         EXPECT_FALSE(r.Calls.has_value());
         // No gateway address was given, so the suite is off.
         EXPECT_FALSE(r.Suite.Enabled());
         // The audience is filled in even while the suite is off, so it can't serve as a sign that
         // the suite is in use.
         EXPECT_EQ(r.Suite.Audience, "garvel");
       }},
      {"negative takes the defaults",
       Respond{
           .TurnTimeout = Seconds(-1), .IdleTimeout = Seconds(-5), .ApprovalTimeout = -Seconds(1)},
       [](const config::Respond& r) {
         // -1 s is not above zero, so the 600 s default replaces it.
         EXPECT_EQ(r.TurnTimeout, Seconds(600));
         EXPECT_EQ(r.IdleTimeout, Seconds(1800));
         EXPECT_EQ(r.ApprovalTimeout, Seconds(600));
       }},
      {"positive is kept",
       Respond{.TurnTimeout = Seconds(5), .IdleTimeout = Seconds(6), .ApprovalTimeout = Seconds(7)},
       [](const config::Respond& r) {
         // Values far below the defaults are kept: there is no lower limit apart from being
         // positive.
         EXPECT_EQ(r.TurnTimeout, Seconds(5));
         EXPECT_EQ(r.IdleTimeout, Seconds(6));
         EXPECT_EQ(r.ApprovalTimeout, Seconds(7));
       }},
      {"the rest is copied",
       Respond{.Bin = "/bin/claude",
               .Env = {"A=1"},
               .Owners = {"o@x"},
               .From = {"f@x"},
               .Model = "opus",
               .PermissionMode = "acceptEdits",
               .AllowedTools = {"Read"},
               .Suite = {.GarvelURL = "https://g",
                         .BrevinURL = "b",
                         .CorlaneURL = "c",
                         .DunmereURL = "d"}},
       [](const config::Respond& r) {
         EXPECT_EQ(r.Bin, "/bin/claude");
         EXPECT_EQ(r.Env, std::vector<std::string>{"A=1"});
         EXPECT_EQ(r.Owners, std::vector<std::string>{"o@x"});
         EXPECT_EQ(r.From, std::vector<std::string>{"f@x"});
         EXPECT_EQ(r.Model, "opus");
         EXPECT_EQ(r.PermissionMode, "acceptEdits");
         EXPECT_EQ(r.AllowedTools, std::vector<std::string>{"Read"});
         // The gateway address is what differs from the first case's empty suite; the three
         // application links are carried along.
         EXPECT_TRUE(r.Suite.Enabled());
         EXPECT_EQ(r.Suite.GarvelURL, "https://g");
         EXPECT_EQ(r.Suite.Audience, "garvel");
         EXPECT_EQ(r.Suite.BrevinURL, "b");
         EXPECT_EQ(r.Suite.CorlaneURL, "c");
         EXPECT_EQ(r.Suite.DunmereURL, "d");
       }},
      {"calls without a key: none", Respond{.Calls = Calls{.VoiceID = "v", .Model = "m"}},
       [](const config::Respond& r) { EXPECT_FALSE(r.Calls.has_value()); }},
      {"calls with a key and no model",
       Respond{.Calls = Calls{.ElevenLabsKey = S("el-key"), .VoiceID = "v", .Language = "de"}},
       [](const config::Respond& r) {
         // Returns from this lambda alone, which avoids reading an empty optional while the
         // remaining cases still run.
         ASSERT_TRUE(r.Calls.has_value());
         EXPECT_EQ(r.Calls->ElevenLabsKey, S("el-key"));
         EXPECT_EQ(r.Calls->VoiceID, "v");
         EXPECT_EQ(r.Calls->Language, "de");
         // The case sets no model, so the fallback is expected.
         EXPECT_EQ(r.Calls->Model, "haiku");
         // 2 * 3600 s, a fixed limit that the settings can't change.
         EXPECT_EQ(r.Calls->MaxDuration, Seconds(7200));
       }},
      {"calls with a model", Respond{.Calls = Calls{.ElevenLabsKey = S("k"), .Model = "sonnet"}},
       [](const config::Respond& r) {
         ASSERT_TRUE(r.Calls.has_value());
         EXPECT_EQ(r.Calls->Model, "sonnet");
       }},
      {"mail and progress switched off", Respond{.IgnoreMail = true, .HideProgress = true},
       [](const config::Respond& r) {
         EXPECT_FALSE(r.Mail);
         EXPECT_FALSE(r.Progress);
         // The interval is set whether or not mail is on; Mail alone carries the switch.
         EXPECT_EQ(r.MailInterval, Seconds(60));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.check(toConfig(c.in));
  }
}

// The computer's outside world: the Nimbrel platform and the agent API in front of it.
struct ComputerRig {
  // The cloud server has to start first, because the agent API needs its address to forward to.
  // Requests for an own computer go to the cloud directly and those for a managed one through the
  // API, so both kinds of stop are recorded in one place.
  ComputerRig() {
    cloud = cloudserver::Server::Start().value();
    api.ForwardComputerTo(cloud->URL());
    for (const std::string& svc : {kOwn, kManaged}) {
      cloud->Handle("POST " + svc + "/vm/stop",
                    [](const cloudserver::Call&) { return cloudserver::Response{.body = "{}"}; });
    }
  }
  // The comparison adds 1 for each request whose method and path match, and 0 for the others.
  int Stops(const std::string& svc) const {
    int n = 0;
    for (const auto& r : cloud->Requests()) n += r.route == "POST " + svc + "/vm/stop";
    return n;
  }
  // The agent API's address is passed in all cases, but an own computer does not use it.
  computerSetup Make(std::optional<Computer> c) {
    return newComputer(Context::Background(), c, api.URL(), S("cred-1"), log::Logger(sink), &clock);
  }

  // The path spells out the workspace, project, environment and service of OwnComputer. It is
  // static so that the case tables can name it before a rig exists.
  static inline const std::string kOwn = "/v1/workspaces/w/projects/p/envs/e/svcs/s";
  static inline const std::string kManaged = "/v1/workspaces/me/projects/me/envs/me/svcs/me";
  // Members are destroyed in reverse order, so the API goes before the cloud server it forwards
  // to, and the clock goes last.
  FakeClock clock;
  std::unique_ptr<cloudserver::Server> cloud;
  agentfakes::AgentAPI api;
  std::shared_ptr<log::RecordingSink> sink = std::make_shared<log::RecordingSink>();
};

// Arms the idle stop, lets `quiet` pass on the fake clock, drops the computer (which joins a stop
// under way) and counts the stops that reached the platform.
int StopsAfterIdle(ComputerRig& rig, computerSetup setup, const std::string& svc, Duration quiet) {
  // The quiet time counts from this call, so it has to come before the clock moves.
  setup.desk->Idle();
  rig.clock.Advance(quiet);
  // The setup holds the computer twice, as desk and inside the responder's adapter; emptying the
  // whole setup lets go of both. Without this, a stop still under way could be missed by the count
  // below.
  setup = {};
  return rig.Stops(svc);
}

// Pins the idle stop from both sides where a case gives both times: after 1799 s of quiet no stop
// may have been sent, after 1800 s exactly one.
TEST(NewComputer, IdleStopAndTaskLimits) {
  struct Case {
    std::string name;
    std::optional<Computer> computer;
    std::string svc;      // where the stop goes
    Duration short_of{};  // no stop after this much quiet (0: not checked)
    Duration stops_at{};  // a stop after this much quiet (0: never, even after a day)
    Duration timeout{};   // of the responder's computer tasks
  };
  Computer own = OwnComputer();
  own.APIURL = "";  // filled per rig
  const std::vector<Case> cases = {
      {"own, idle stop 0: 1800 s",
       Computer{.Workspace = "w",
                .Project = "p",
                .Env = "e",
                .Service = "s",
                .Token = S(" t "),
                .MaxSteps = 7},
       ComputerRig::kOwn, Seconds(1799), Seconds(1800), Duration::zero()},
      {"own, idle stop -1 s: never",
       Computer{.Workspace = "w",
                .Project = "p",
                .Env = "e",
                .Service = "s",
                .Token = S("t"),
                .Timeout = Seconds(90),
                .IdleStop = Seconds(-1)},
       ComputerRig::kOwn, Duration::zero(), Duration::zero(), Seconds(90)},
      {"own, idle stop 60 s",
       Computer{.Workspace = "w",
                .Project = "p",
                .Env = "e",
                .Service = "s",
                .Token = S("t"),
                .IdleStop = Seconds(60)},
       ComputerRig::kOwn, Seconds(59), Seconds(60), Duration::zero()},
      {"managed ignores its idle stop and gets 2400 s tasks",
       Computer{.Managed = true, .IdleStop = Seconds(60)}, ComputerRig::kManaged, Seconds(1799),
       Seconds(1800), Seconds(2400)},
      {"managed with a negative idle stop still stops",
       Computer{.Managed = true, .Timeout = Seconds(-3), .IdleStop = Seconds(-1)},
       ComputerRig::kManaged, Seconds(1799), Seconds(1800), Seconds(2400)},
      {"managed keeps a task limit of its own", Computer{.Managed = true, .Timeout = Seconds(300)},
       ComputerRig::kManaged, Duration::zero(), Seconds(1800), Seconds(300)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new rig for each case starts with no recorded requests, so stops of an earlier case can't
    // be counted again.
    ComputerRig rig;
    auto computer = c.computer;
    // The address is known only once the rig runs. A managed computer is left without one, since
    // it is reached through the agent API.
    if (!computer->Managed) computer->APIURL = rig.cloud->URL();
    // Builds a new computer on the same rig each time, because StopsAfterIdle uses up the one it
    // gets. The checks inside are of the kind that carries on, as a lambda that returns a value
    // can't use the stopping kind.
    auto make = [&] {
      auto setup = rig.Make(computer);
      EXPECT_TRUE(setup.desk != nullptr);
      EXPECT_TRUE(setup.settings.has_value());
      EXPECT_EQ(setup.reason, "");
      return setup;
    };
    {
      auto setup = make();
      // Stops the test before the settings are read through an empty optional.
      ASSERT_TRUE(setup.settings.has_value());
      EXPECT_TRUE(setup.settings->Desk != nullptr);
      // An own computer's timeout arrives unchanged, so an unset one stays 0. For a managed one,
      // both 0 and -3 s arrive as 2400 s, while 300 s is kept.
      EXPECT_EQ(setup.settings->Timeout, c.timeout);
      EXPECT_EQ(setup.settings->MaxSteps, computer->MaxSteps);
    }
    // Cases that leave short_of at 0 skip this step: one never stops, and the other is about its
    // task limit.
    if (c.short_of > Duration::zero()) {
      EXPECT_EQ(StopsAfterIdle(rig, make(), c.svc, c.short_of), 0);
    }
    if (c.stops_at > Duration::zero()) {
      // The count covers the whole rig. The step above, where it ran, left it at 0, so the single
      // stop belongs to this computer, whose quiet time starts afresh on the already advanced
      // clock.
      EXPECT_EQ(StopsAfterIdle(rig, make(), c.svc, c.stops_at), 1);
    } else {
      // 86400 s is a day, 48 times the default idle stop, so a negative setting mistaken for the
      // default would show up here.
      EXPECT_EQ(StopsAfterIdle(rig, make(), c.svc, Seconds(86400)), 0);
    }
  }
}

TEST(NewComputer, WithoutAComputer) {
  // One rig serves all the cases: the log is cleared before each, while the API's requests pile up
  // for the check at the end.
  ComputerRig rig;
  // Makes the agent API answer that no computer is available; this reason must come back unchanged
  // in the setup.
  rig.api.SetComputer(std::pair<bool, std::string>{false, "plan_without_computer"});
  struct Case {
    std::string name;
    std::function<std::string()> identity_url;  // evaluated after the rig is set up
    std::optional<Computer> computer;
    std::string reason;
    std::string log;    // the line logged, if any
    std::string level;  // "warn" or "info"
  };
  // A port nobody listens on: bind one, learn its number, close it.
  std::string closed_url;
  {
    agentfakes::AgentAPI gone;
    // The address is copied out because the fake and its port are gone when this block ends.
    closed_url = gone.URL();
  }
  const std::vector<Case> cases = {
      {"none", [&] { return rig.api.URL(); }, std::nullopt, "", "", ""},
      {"the check is unreachable", [&] { return closed_url; }, Computer{.Managed = true},
       "unreachable", "could not ask Zav about the co-worker's computer; running without one",
       "warn"},
      {"the server declines", [&] { return rig.api.URL(); }, Computer{.Managed = true},
       "plan_without_computer", "the co-worker has no computer", "info"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rig.sink->Clear();
    // Calls newComputer directly, since rig.Make would pass the running API's address in every
    // case.
    auto setup = newComputer(Context::Background(), c.computer, c.identity_url(), S("cred-1"),
                             log::Logger(rig.sink), &rig.clock);
    // Whatever the cause, neither a desk nor settings may be returned; the reason is what tells
    // the cases apart.
    EXPECT_EQ(setup.desk, nullptr);
    EXPECT_FALSE(setup.settings.has_value());
    EXPECT_EQ(setup.reason, c.reason);
    if (c.log.empty()) {
      // Having no computer configured is normal and must leave no trace in the log.
      EXPECT_TRUE(rig.sink->Records().empty());
      continue;
    }
    auto lines = rig.sink->Matching(c.log);
    // Exactly one line is expected, and the test must stop before lines[0] is read if there is
    // none.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, c.level == "warn" ? log::Level::kWarn : log::Level::kInfo);
    if (c.level == "warn") {
      // The wording depends on how the connection failed, so the test asks just for some text.
      EXPECT_NE(lines[0].Get("error"), "");
    } else {
      EXPECT_EQ(lines[0].Get("reason"), c.reason);
    }
    // Looks through all of the case's records, not just the expected line, with each formatted in
    // full so that a credential in a field would be found too.
    for (const auto& r : rig.sink->Records()) {
      EXPECT_EQ(FormatLine(r).find("cred-1"), std::string::npos);
    }
  }
  // The check carried the credential.
  bool checked = false;
  // The list goes back to the creation of the rig and may hold other paths, so the availability
  // check is picked out by its path.
  for (const auto& s : rig.api.Requests()) {
    if (s.path == "/api/agents/me/computer") {
      checked = true;
      EXPECT_EQ(s.headers.at("authorization"), "Bearer cred-1");
    }
  }
  // Without this, the loop would pass without comparing anything if no availability check had been
  // sent.
  EXPECT_TRUE(checked);
}

}  // namespace
}  // namespace vostrel::bridge::coworker
