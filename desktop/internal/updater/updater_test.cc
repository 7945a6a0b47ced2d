/*
 * Drives UpdateService from end to end against a local HTTPS host: tests publish a signed manifest
 * and often a zip, call the service, and compare its reply, the log and the folder tree. The
 * fixture replaces the clock, the relaunch and the quit call, so nothing waits for hours or starts
 * a new copy, while files are really renamed. Order matters: a manifest must be published before
 * the check that should see it, and an install uses only what a check has stored. What the
 * callbacks record is guarded by mu_, because the polling thread can call them too.
 */
#include "desktop/internal/updater/updater.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "base/clock.h"
#include "base/encoding.h"
#include "base/log.h"
#include "base/primitives/primitives.h"
#include "base/testing/temp_dir.h"
#include "desktop/internal/updater/testing/https_host.h"
#include "desktop/internal/updater/testing/keys.h"
#include "desktop/internal/updater/testing/zip_maker.h"
#include "tests/httpkit/exchange.h"
#include "tests/httpkit/httpkit.h"

namespace vostrel::updater {

// GoogleTest finds this by argument-dependent lookup, so it has to stand in UpdateState's own
// namespace, outside the anonymous one. A failed comparison then prints the state as JSON.
void PrintTo(const UpdateState& s, std::ostream* os) { *os << StateJson(s); }

namespace {

namespace fs = std::filesystem;
using updatertest::BundleEntries;
using updatertest::HostReply;
using updatertest::MakeZip;
using updatertest::ZipEntry;

constexpr const char* kManifestPath = "/download/vostrel/latest-linux.json";
constexpr const char* kZipPath = "/download/vostrel/vostrel-2.0.zip";

// A file that cannot be opened reads as an empty string, so this alone cannot tell a missing file
// from an empty one.
std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteFile(const fs::path& p, const std::string& body, fs::perms mode = fs::perms(0644)) {
  fs::create_directories(p.parent_path());
  // The unnamed stream is destroyed at the end of the statement, which writes out and closes the
  // file before its mode is changed.
  std::ofstream(p, std::ios::binary | std::ios::trunc) << body;
  // Sets the exact mode whatever the process's mask is, so the scripts written with 0755 can be
  // executed.
  fs::permissions(p, mode);
}

// Every path under dir with its contents (files), its link target (links) or "<dir>".
std::map<std::string, std::string> Snapshot(const fs::path& dir) {
  // A sorted map makes two snapshots comparable whatever order the file system lists entries in.
  // Modes and times are not recorded, so a change of those alone goes unnoticed.
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator();
       ++it) {
    std::string rel = it->path().lexically_relative(dir).string();
    // Asked first because is_directory follows links: a link to a folder would otherwise be
    // recorded as "<dir>" and its target lost.
    if (it->is_symlink()) {
      out[rel] = "-> " + fs::read_symlink(it->path()).string();
    } else if (it->is_directory()) {
      out[rel] = "<dir>";
    } else {
      out[rel] = ReadFile(it->path());
    }
  }
  return out;
}

std::string Sha256Hex(const std::string& data) {
  return HexEncode(primitives::Sha256(AsBytes(data)));
}

// Waits (really, briefly) until cond holds, for things another thread does; false after 20 s.
template <typename F>
bool WaitUntil(F cond) {
  // 2000 rounds of 10 ms make up the 20 seconds. Real time is needed here, as the fake clock does
  // not move while another thread works.
  for (int i = 0; i < 2000; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // One more look after the last sleep, so that a condition met during it still counts.
  return cond();
}

// The texts are pasted in without escaping and so must hold no quotes or backslashes. A size of 0
// is still written and means that the length is not compared; dmg appears only when given.
std::string ManifestJson(const std::string& version, int64_t build, const std::string& url,
                         const std::string& sha256, int64_t size = 0, const std::string& dmg = "") {
  std::string j = "{\"version\":\"" + version + "\",\"build\":" + std::to_string(build) +
                  ",\"url\":\"" + url + "\",\"sha256\":\"" + sha256 +
                  "\",\"size\":" + std::to_string(size);
  if (!dmg.empty()) j += ",\"dmg\":\"" + dmg + "\"";
  return j + "}";
}

// An installed copy (1.0, build 100) under <tmp>/apps/vostrel, the fake update host with its
// signing key, and a service built on them with a fake clock and recorded side effects.
class UpdaterTest : public ::testing::Test {
 protected:
  // The initializers follow the order of declaration: tmp_ exists before the body writes into it,
  // and tls_ before host_, which is built from it.
  UpdaterTest()
      : tls_(updatertest::MakeTls()),
        host_(tls_),
        key_(updatertest::SigningKey::Generate()),
        sink_(std::make_shared<log::RecordingSink>()) {
    // The service takes its authorities as a file path, so the test host's certificate is written
    // out for BaseConfig to name.
    WriteFile(tmp_.dir() / "ca.pem", tls_.cert_pem);
    InstallCopy(apps() / "vostrel", "1.0", 100);
    fs::create_directories(tmp_.dir() / "home");
  }

  fs::path apps() const { return tmp_.dir() / "apps"; }
  fs::path home() const { return tmp_.dir() / "home"; }
  fs::path running() const { return apps() / "vostrel"; }

  // Writes the two files that make a folder an installed copy. The program is a shell script that
  // prints version and build whatever its arguments, for example "1.0 100".
  static void InstallCopy(const fs::path& at, const std::string& version, int64_t build) {
    WriteFile(at / "version.json",
              "{\"version\":\"" + version + "\",\"build\":" + std::to_string(build) + "}");
    WriteFile(at / "bin" / "vostrel",
              "#!/bin/sh\necho '" + version + " " + std::to_string(build) + "'\n", fs::perms(0755));
  }

  // Tests change a copy of this before Start. verify, rename, replaceable and appsDir stay empty,
  // so the real steps run unless a test sets them. system_apps names a folder that is not created,
  // which sends applicationsDir on to the home folder.
  Config BaseConfig() {
    return Config{
        .manifest_url = host_.URL(kManifestPath),
        .executable = (running() / "bin" / "vostrel").string(),
        .args = {"-preview=false"},
        .keys = std::vector<PublicKey>{key_.Public()},
        .ca_file = (tmp_.dir() / "ca.pem").string(),
        .clock = &clock_,
        .home = home().string(),
        .system_apps = (tmp_.dir() / "sys").string(),
        .emit =
            [this](const UpdateState& s) {
              std::lock_guard l(mu_);
              emitted_.push_back(s);
            },
        .quit = [this] { ++quits_; },
        .relaunch = [this](const std::string& bundle, const std::string& tmp) -> Result<> {
          std::lock_guard l(mu_);
          // Recorded before the failure is decided, so a relaunch that fails is listed as well.
          relaunched_.emplace_back(bundle, tmp);
          if (relaunch_fails_) return Error("relaunch: fork: no more processes");
          return Ok();
        },
        .logger = log::Logger(sink_),
    };
  }

  // The new service is built before the old one is destroyed, and it starts with no known update.
  // Tests that loop over cases rely on this to begin from "idle".
  void Start(Config cfg) { svc_ = UpdateService::NewUpdateService(std::move(cfg)); }
  void Start() { Start(BaseConfig()); }

  // Publishes a manifest body with a good signature.
  void Publish(const std::string& body) {
    // The signature covers these exact bytes. A test that needs a mismatch calls this first and
    // then replaces or removes one of the two replies.
    host_.Set(kManifestPath, {.body = body});
    host_.Set(std::string(kManifestPath) + ".sig", {.body = key_.SignFile(body)});
  }

  // Publishes a zip and a manifest for it (version 2.0, build 200 unless told).
  void PublishZip(const std::string& zip, int64_t build = 200, bool with_size = true) {
    // build goes into the manifest alone; the archive keeps the build its maker gave it, so a test
    // can publish the two in disagreement.
    host_.Set(kZipPath, {.body = zip});
    Publish(ManifestJson("2.0", build, host_.URL(kZipPath), Sha256Hex(zip),
                         with_size ? static_cast<int64_t>(zip.size()) : 0));
  }

  // The logged check and install failures.
  std::string Logged() const {
    std::string all;
    for (const auto& r : sink_->Records()) all += r.message + "\n";
    return all;
  }

  // Searches beside the running copy, where an install in place makes its temporary folder. A move
  // makes it in the applications folder, which this does not see.
  std::vector<fs::path> TempFolders() const {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(apps())) {
      if (e.path().filename().string().starts_with(".Vostrel-update-")) out.push_back(e.path());
    }
    return out;
  }

  // Declared first and so destroyed last: the files outlive the host and the service that use
  // them.
  testkit::TempDir tmp_{"updater"};
  updatertest::TlsFiles tls_;
  updatertest::HttpsHost host_;
  updatertest::SigningKey key_;
  std::shared_ptr<log::RecordingSink> sink_;
  // Declared before svc_ because the service keeps a pointer to it and must be destroyed first.
  FakeClock clock_;
  std::unique_ptr<UpdateService> svc_;

  std::mutex mu_;
  std::vector<UpdateState> emitted_;                             // guarded by mu_
  std::vector<std::pair<std::string, std::string>> relaunched_;  // guarded by mu_
  bool relaunch_fails_ = false;
  std::atomic<int> quits_{0};
};

// Each case breaks one condition that the constructor asks for. The state must then equal a
// default UpdateState, and Check must answer without an error, since being unsupported is not a
// failure.
TEST_F(UpdaterTest, UnsupportedProgramsStayIdleAndNeverPoll) {
  struct Case {
    const char* name;
    std::function<void(Config&)> change;
  };
  const Case cases[] = {
      {"preview (no manifest url)", [](Config& c) { c.manifest_url.clear(); }},
      {"no trusted key", [](Config& c) { c.keys = std::vector<PublicKey>{}; }},
      {"executable outside bin",
       [this](Config& c) { c.executable = (running() / "vostrel").string(); }},
      {"folder not named vostrel",
       [this](Config& c) {
         // This copy is complete, with a valid version.json, so the folder's name alone can be the
         // reason.
         InstallCopy(apps() / "other", "1.0", 100);
         c.executable = (apps() / "other" / "bin" / "vostrel").string();
       }},
      {"no version.json",
       [this](Config& c) {
         fs::remove(apps() / "nover" / "vostrel" / "version.json");
         WriteFile(apps() / "nover" / "vostrel" / "bin" / "vostrel", "", fs::perms(0755));
         c.executable = (apps() / "nover" / "vostrel" / "bin" / "vostrel").string();
       }},
      {"build 0",
       [this](Config& c) {
         // 0 is also what readBundleVersion answers when it cannot read a build, so the
         // constructor treats the two alike.
         InstallCopy(apps() / "zero" / "vostrel", "1.0", 0);
         c.executable = (apps() / "zero" / "vostrel" / "bin" / "vostrel").string();
       }},
      {"dotted build",
       [this](Config& c) {
         InstallCopy(apps() / "dots" / "vostrel", "1.0", 1);
         // Overwrites the good file with a build given as text, which must count as no build at
         // all.
         WriteFile(apps() / "dots" / "vostrel" / "version.json",
                   R"({"version": "1.0", "build": "1.2.3"})");
         c.executable = (apps() / "dots" / "vostrel" / "bin" / "vostrel").string();
       }},
  };
  // A newer build is on offer throughout, so a service that polled by mistake would have something
  // to find.
  Publish(ManifestJson("2.0", 200, host_.URL(kZipPath), std::string(64, 'a')));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Config cfg = BaseConfig();
    c.change(cfg);
    Start(std::move(cfg));
    EXPECT_EQ(svc_->State(), UpdateState{});
    ASSERT_TRUE(svc_->ServiceStartup());
    EXPECT_EQ(clock_.PendingTimers(), 0u);
    // Five hours pass both the first check at 20 seconds and the next one four hours later.
    clock_.Advance(Seconds(5 * 60 * 60));
    auto reply = svc_->Check();
    EXPECT_FALSE(reply.error.has_value());
    EXPECT_EQ(reply.state, UpdateState{});
    ASSERT_TRUE(svc_->ServiceShutdown());
  }
  // Counted once over all cases: neither the clock nor the direct Check led to a request.
  EXPECT_EQ(host_.Hits(kManifestPath), 0);
}

TEST_F(UpdaterTest, SupportedProgramStartsIdleWithItsVersion) {
  Start();
  UpdateState want{.supported = true, .current = "1.0"};
  EXPECT_EQ(svc_->State(), want);
  EXPECT_EQ(svc_->bundle(), running().string());
}

TEST_F(UpdaterTest, CheckAnnouncesANewerBuildAndSendsNoCache) {
  Start();
  // A digest of 64 times "A" belongs to no archive. A check looks only at its form, and the zip is
  // not fetched before an install.
  Publish(ManifestJson("2.0", 200, host_.URL(kZipPath), std::string(64, 'A'), 0,
                       "https://example.invalid/vostrel.tar.gz"));
  auto reply = svc_->Check();
  ASSERT_FALSE(reply.error.has_value()) << Logged();
  // canInstall is true because the real canReplace runs and the temporary apps folder can be
  // written; a move is therefore not offered.
  UpdateState want{.supported = true,
                   .current = "1.0",
                   .status = "available",
                   .available = "2.0",
                   .canInstall = true,
                   .download = "https://example.invalid/vostrel.tar.gz"};
  EXPECT_EQ(reply.state, want);
  EXPECT_EQ(host_.LastHeaders(kManifestPath)["cache-control"], "no-cache");
  std::lock_guard l(mu_);
  // One check that finds an update sends the state exactly once, and what is sent equals the
  // reply.
  ASSERT_EQ(emitted_.size(), 1u);
  EXPECT_EQ(emitted_[0], want);
}

// One service runs through all the cases, so a state changed by one would show in the next. The
// user gets the same sentence throughout; the log alone tells the reasons apart, hence the Clear
// before each round.
TEST_F(UpdaterTest, RejectedManifestsLeaveTheStateAndSayWhy) {
  const std::string zip = host_.URL(kZipPath);
  const std::string sha(64, 'b');
  auto other = updatertest::SigningKey::Generate();
  struct Case {
    const char* name;
    std::function<void()> publish;
    const char* logged;  // the reason in the log
  };
  // Cases about the manifest's contents go through Publish and are properly signed. Otherwise they
  // would end as a bad signature before DecodeManifest could reject them.
  const Case cases[] = {
      {"http archive url",
       [&] { Publish(ManifestJson("2.0", 200, "http://127.0.0.1/x.zip", sha)); },
       "update: check: manifest: url must be https"},
      {"empty version", [&] { Publish(ManifestJson("", 200, zip, sha)); },
       "update: check: manifest: no version"},
      {"build 0", [&] { Publish(ManifestJson("2.0", 0, zip, sha)); },
       "update: check: manifest: no version"},
      {"63-character digest", [&] { Publish(ManifestJson("2.0", 200, zip, sha.substr(1))); },
       "update: check: manifest: bad sha256"},
      {"value not complete within the limit",
       [&] {
         // 70000 letters exceed kMaxManifest, 65536, so fetchManifest gives up on the body before
         // it asks for the signature.
         std::string body = R"({"version":"2.0","pad":")" + std::string(70000, 'x') + "\"}";
         Publish(body);
       },
       "update: check: manifest: reply body too large"},
      {"wrong type", [&] { Publish(R"({"version":"2.0","build":"200"})"); },
       "update: check: manifest: json: cannot unmarshal string into field build"},
      {"server error", [&] { host_.Set(kManifestPath, {.status = 500, .body = "down"}); },
       "update: check: manifest: 500 Internal Server Error"},
      {"missing signature",
       [&] {
         Publish(ManifestJson("2.0", 200, zip, sha));
         // A signature that cannot be had is reported like a wrong one, not as a failed request.
         host_.Remove(std::string(kManifestPath) + ".sig");
       },
       "update: check: manifest: bad signature"},
      {"signature of other bytes",
       [&] {
         std::string body = ManifestJson("2.0", 200, zip, sha);
         Publish(body);
         // Changes the body after signing: build 201 now stands beside a signature made for build
         // 200.
         host_.Set(kManifestPath, {.body = ManifestJson("2.0", 201, zip, sha)});
       },
       "update: check: manifest: bad signature"},
      {"signature by an unknown key",
       [&] {
         std::string body = ManifestJson("2.0", 200, zip, sha);
         host_.Set(kManifestPath, {.body = body});
         // A well-formed signature over the right bytes, made with a key that the config does not
         // list.
         host_.Set(std::string(kManifestPath) + ".sig", {.body = other.SignFile(body)});
       },
       "update: check: manifest: bad signature"},
      {"signature file that is no signature",
       [&] {
         Publish(ManifestJson("2.0", 200, zip, sha));
         host_.Set(std::string(kManifestPath) + ".sig", {.body = "not base64!"});
       },
       "update: check: manifest: bad signature"},
  };
  Start();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sink_->Clear();
    c.publish();
    auto reply = svc_->Check();
    ASSERT_TRUE(reply.error.has_value());
    EXPECT_EQ(reply.error->Text(), kUnreachable);
    EXPECT_EQ(reply.state, (UpdateState{.supported = true, .current = "1.0"}));
    EXPECT_THAT(Logged(), ::testing::HasSubstr(c.logged));
  }
  std::lock_guard l(mu_);
  // A rejected manifest sends nothing to the front end, as check returns before emit.
  EXPECT_TRUE(emitted_.empty());
}

TEST_F(UpdaterTest, ManifestEdgesThatAreAccepted) {
  const std::string sha(64, 'c');
  struct Case {
    const char* name;
    std::string body;
    std::string download;
  };
  // The http link is emptied without rejecting the manifest, so the update is still announced. The
  // 1000 trailing spaces are signed along with the value and stay far below the 65536-byte limit.
  const Case cases[] = {
      {"http dmg link dropped",
       ManifestJson("2.0", 200, host_.URL(kZipPath), sha, 0, "http://example.invalid/x"), ""},
      {"scheme in capitals", ManifestJson("2.0", 200, "HTTPS://127.0.0.1/x.zip", sha), ""},
      {"long body whose value ends within the limit",
       ManifestJson("2.0", 200, host_.URL(kZipPath), sha) + std::string(1000, ' '), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh service for each case; with a shared one, "available" could be left over from the
    // case before.
    Start();
    Publish(c.body);
    auto reply = svc_->Check();
    ASSERT_FALSE(reply.error.has_value()) << Logged();
    EXPECT_EQ(reply.state.status, "available");
    EXPECT_EQ(reply.state.download, c.download);
  }
}

TEST_F(UpdaterTest, HostIsTrustedOnlyThroughTheClientsAuthority) {
  Publish(ManifestJson("2.0", 200, host_.URL(kZipPath), std::string(64, 'a')));
  Config cfg = BaseConfig();
  cfg.ca_file.clear();  // the system's authorities know nothing of the test host
  Start(cfg);
  auto reply = svc_->Check();
  ASSERT_TRUE(reply.error.has_value());
  EXPECT_EQ(reply.error->Text(), kUnreachable);
  EXPECT_EQ(reply.state.status, "idle");
  // The TLS handshake fails before a request is sent, so the host counts nothing.
  EXPECT_EQ(host_.Hits(kManifestPath), 0);
}

TEST_F(UpdaterTest, ManifestRedirectsStayOnHttps) {
  // Answers 200 over plain HTTP, so a refusal must come from the client and not from a closed
  // port.
  auto plain = httpkit::Listener::Start([](httpkit::Exchange& ex) {
                 ex.Reply({.status = 200, .body = "{}"});
               }).value();
  Start();
  const std::string body = ManifestJson("2.0", 200, host_.URL(kZipPath), std::string(64, 'd'));
  Publish(body);
  host_.Set("/moved.json", {.status = 302, .location = host_.URL(kManifestPath)});
  // The signature's address is the configured one plus ".sig", not one derived from where the
  // manifest's redirect led, so it needs a redirect of its own.
  host_.Set("/moved.json.sig",
            {.status = 302, .location = host_.URL(std::string(kManifestPath) + ".sig")});
  host_.Set("/to-http.json", {.status = 302, .location = plain->URL() + "/latest.json"});

  Config cfg = BaseConfig();
  cfg.manifest_url = host_.URL("/moved.json");
  Start(cfg);
  EXPECT_FALSE(svc_->Check().error.has_value()) << Logged();
  EXPECT_EQ(svc_->State().status, "available");

  cfg.manifest_url = host_.URL("/to-http.json");
  Start(cfg);
  auto reply = svc_->Check();
  ASSERT_TRUE(reply.error.has_value());
  EXPECT_EQ(reply.state.status, "idle");
  // The first request did reach the host; it was the redirect to http that was refused.
  EXPECT_EQ(host_.Hits("/to-http.json"), 1);
  plain->Stop();
}

// Goes through builds 300, 200, 100 and 400 with build 100 running. 200 beats the running copy but
// loses to the stored 300, 100 fails the first comparison, and 400 replaces the stored one.
TEST_F(UpdaterTest, OnlyANewerBuildReplacesTheKnownUpdate) {
  Start();
  const std::string sha(64, 'e');
  Publish(ManifestJson("3.0", 300, host_.URL(kZipPath), sha));
  ASSERT_FALSE(svc_->Check().error.has_value()) << Logged();
  EXPECT_EQ(svc_->State().available, "3.0");

  // An answer about an older (yet newer than running) build finishing last changes nothing.
  Publish(ManifestJson("2.0", 200, host_.URL(kZipPath), sha));
  // An older answer is not an error, it is only ignored.
  ASSERT_FALSE(svc_->Check().error.has_value());
  EXPECT_EQ(svc_->State().available, "3.0");

  // The running build itself: an earlier "available" stays.
  Publish(ManifestJson("1.0", 100, host_.URL(kZipPath), sha));
  ASSERT_FALSE(svc_->Check().error.has_value());
  EXPECT_EQ(svc_->State().status, "available");
  EXPECT_EQ(svc_->State().available, "3.0");

  Publish(ManifestJson("4.0", 400, host_.URL(kZipPath), sha));
  ASSERT_FALSE(svc_->Check().error.has_value());
  EXPECT_EQ(svc_->State().available, "4.0");
}

TEST_F(UpdaterTest, WhereAnUpdateCanGo) {
  struct Case {
    const char* name;
    bool replaceable;
    std::string apps;
    bool can_move;
  };
  // The folder is never created: with appsDir replaced, check only compares this path with the
  // running copy's parent.
  const std::string elsewhere = (tmp_.dir() / "opt").string();
  const Case cases[] = {
      {"replace in place", true, elsewhere, false},
      {"move into the applications folder", false, elsewhere, true},
      {"nowhere to go", false, "", false},
      {"the applications folder is where it runs", false, apps().string(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Config cfg = BaseConfig();
    cfg.replaceable = [&](const std::string& b) {
      // Also confirms that the service asks about the copy's folder and not about its executable
      // or its parent.
      EXPECT_EQ(b, running().string());
      return c.replaceable;
    };
    cfg.appsDir = [&] { return c.apps; };
    Start(cfg);
    Publish(ManifestJson("2.0", 200, host_.URL(kZipPath), std::string(64, 'f')));
    auto s = svc_->Check().state;
    EXPECT_EQ(s.canInstall, c.replaceable);
    EXPECT_EQ(s.canMove, c.can_move);
    // The folder is named only together with canMove, even where appsDir gave one.
    EXPECT_EQ(s.moveTo, c.can_move ? c.apps : "");
  }
}

TEST_F(UpdaterTest, PollsAfterTwentySecondsThenEveryFourHoursUntilShutdown) {
  Start();
  Publish(ManifestJson("2.0", 200, host_.URL(kZipPath), std::string(64, 'a')));
  ASSERT_TRUE(svc_->ServiceStartup());
  // Waits until the loop has set its timer. If the clock moved earlier, the 20 seconds would be
  // counted from the later time and the steps below would miss.
  ASSERT_TRUE(clock_.WaitForTimers(1));
  // 19 seconds and then one more meet the 20-second delay exactly, showing that the check comes
  // neither before it nor after.
  clock_.Advance(Seconds(19));
  EXPECT_EQ(host_.Hits(kManifestPath), 0);
  clock_.Advance(Seconds(1));
  // The check runs on the polling thread over a real connection, so its result has to be waited
  // for.
  ASSERT_TRUE(WaitUntil([&] { return svc_->State().status == "available"; }));
  EXPECT_EQ(host_.Hits(kManifestPath), 1);

  // A failing check is logged and the loop goes on.
  host_.Remove(kManifestPath);
  ASSERT_TRUE(clock_.WaitForTimers(1));
  // The new delay starts when the first check has ended. 14399 seconds must bring no request; the
  // one after completes the four hours.
  clock_.Advance(Seconds(4 * 60 * 60) - Seconds(1));
  EXPECT_EQ(host_.Hits(kManifestPath), 1);
  clock_.Advance(Seconds(1));
  ASSERT_TRUE(WaitUntil(
      [&] { return Logged().find("update: check: manifest: 404") != std::string::npos; }));
  EXPECT_EQ(host_.Hits(kManifestPath), 2);
  // A timer is pending again, which shows that the failure did not end the loop.
  ASSERT_TRUE(clock_.WaitForTimers(1));

  ASSERT_TRUE(svc_->ServiceShutdown());
  // Shutdown woke the loop from its sleep and waited for it, so its timer is gone and ten more
  // hours bring no request.
  EXPECT_EQ(clock_.PendingTimers(), 0u);
  clock_.Advance(Seconds(10 * 60 * 60));
  EXPECT_EQ(host_.Hits(kManifestPath), 2);
  // Neither the failed check nor the shutdown took back the update announced earlier.
  EXPECT_EQ(svc_->State().status, "available");
}

// Installs.

TEST_F(UpdaterTest, InstallReplacesTheRunningCopy) {
  struct Case {
    const char* name;
    bool with_size;
    bool upper_digest;
  };
  const Case cases[] = {{"size and digest", true, false},
                        {"no size, digest in capitals", false, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The round before left build 200 here. Build 100 has to be back before Start, because the
    // constructor reads the version only once.
    InstallCopy(running(), "1.0", 100);
    std::string zip = MakeZip(BundleEntries("vostrel", "2.0", 200));
    host_.Set(kZipPath, {.body = zip});
    std::string sha = Sha256Hex(zip);
    if (c.upper_digest) {
      // The archive's digest is written in capitals to show that download compares without regard
      // to case.
      for (char& ch : sha) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    }
    Publish(ManifestJson("2.0", 200, host_.URL(kZipPath), sha,
                         c.with_size ? static_cast<int64_t>(zip.size()) : 0));
    {
      std::lock_guard l(mu_);
      // The records are shared by both rounds, so they are emptied for the counts below to concern
      // this round alone.
      relaunched_.clear();
      emitted_.clear();
    }
    quits_ = 0;
    Start();
    ASSERT_FALSE(svc_->Check().error.has_value()) << Logged();
    auto reply = svc_->Install();
    ASSERT_FALSE(reply.error.has_value()) << Logged();
    // Success leaves the status at "installing": the process is about to end, and no "installed"
    // state follows.
    EXPECT_EQ(reply.state.status, "installing");
    EXPECT_EQ(readBundleVersion(running().string()),
              std::make_pair(std::string("2.0"), int64_t{200}));
    EXPECT_EQ(quits_, 1);
    std::lock_guard l(mu_);
    ASSERT_EQ(relaunched_.size(), 1u);
    EXPECT_EQ(relaunched_[0].first, running().string());
    const fs::path tmp = relaunched_[0].second;
    // The temporary folder shares the target's parent, which keeps the renames within one file
    // system.
    EXPECT_EQ(tmp.parent_path(), apps());
    EXPECT_TRUE(tmp.filename().string().starts_with(".Vostrel-update-"));
    // The old copy waits in the temporary folder for the relaunch to remove it.
    EXPECT_EQ(readBundleVersion((tmp / "old").string()).second, 100);
    // install deletes the archive right after unpacking, so it is not left for the relaunch step.
    EXPECT_FALSE(fs::exists(tmp / "update.zip"));
    ASSERT_FALSE(emitted_.empty());
    EXPECT_EQ(emitted_.back().status, "installing");
    // No desktop entry is touched for an update in place.
    EXPECT_FALSE(fs::exists(home() / ".local" / "share" / "applications" / "vostrel.desktop"));
    // The recorded relaunch removes nothing, so the test clears the folder itself.
    fs::remove_all(tmp);
  }
}

TEST_F(UpdaterTest, MoveInstallsIntoTheApplicationsFolder) {
  struct Case {
    const char* name;
    bool older_copy;  // an older copy already sits in the folder
  };
  const Case cases[] = {{"creating ~/.local/opt", false}, {"setting an older copy aside", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts each round with an empty home, so that ~/.local/opt is missing unless the case
    // creates it.
    fs::remove_all(home());
    fs::create_directories(home());
    const fs::path opt = home() / ".local" / "opt";
    if (c.older_copy) {
      InstallCopy(opt / "vostrel", "0.9", 90);
      // 0700 differs from the 0755 given to new folders, so a mode changed by the install would
      // show.
      fs::permissions(opt, fs::perms(0700));
    }
    {
      std::lock_guard l(mu_);
      relaunched_.clear();
    }
    Config cfg = BaseConfig();
    // The apps folder could be written, so the offer of a move has to be forced.
    cfg.replaceable = [](const std::string&) { return false; };
    Start(cfg);
    PublishZip(MakeZip(BundleEntries("vostrel", "2.0", 200)));
    auto checked = svc_->Check();
    // The system folder in BaseConfig does not exist, so the real applicationsDir falls back to
    // the home folder.
    ASSERT_EQ(checked.state.moveTo, opt.string()) << Logged();
    ASSERT_TRUE(checked.state.canMove);
    auto before = ReadFile(running() / "version.json");

    auto reply = svc_->MoveToApplications();
    ASSERT_FALSE(reply.error.has_value()) << Logged();
    EXPECT_EQ(readBundleVersion((opt / "vostrel").string()).second, 200);
    // Folders made for the move get 0755 (less the mask); one that existed keeps its mode.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    struct stat st {};
    ASSERT_EQ(::stat(opt.c_str(), &st), 0);
    // The mask decides what a new folder gets: with 022, 0755 stays 0755; with 077 it becomes
    // 0700.
    EXPECT_EQ(st.st_mode & 07777, c.older_copy ? 0700u : (0755u & ~mask));
    // The copy that was running stays where it is.
    EXPECT_EQ(ReadFile(running() / "version.json"), before);
    std::lock_guard l(mu_);
    ASSERT_EQ(relaunched_.size(), 1u);
    EXPECT_EQ(relaunched_[0].first, (opt / "vostrel").string());
    EXPECT_EQ(fs::path(relaunched_[0].second).parent_path(), opt);
    // "old" exists only when a copy was set aside. On a first move the target is empty and that
    // rename is skipped.
    EXPECT_EQ(fs::exists(fs::path(relaunched_[0].second) / "old"), c.older_copy);
    if (c.older_copy) {
      EXPECT_EQ(readBundleVersion(relaunched_[0].second + "/old").second, 90);
    }
    std::string entry = ReadFile(home() / ".local" / "share" / "applications" / "vostrel.desktop");
    // Unlike an install in place, a move repoints the desktop entry, so the menu starts the new
    // copy and not the one left behind.
    EXPECT_THAT(entry, ::testing::HasSubstr(
                           "\nExec=" + (opt / "vostrel" / "bin" / "vostrel").string() + "\n"));
  }
}

// All of these pass the check and fail only in the install. The folder tree must then be what it
// was before, with nothing relaunched and no quit asked for.
TEST_F(UpdaterTest, FailedInstallsLeaveEverythingAsItWas) {
  const std::string outside = (tmp_.dir() / "pwned").string();
  // folder and build shape the archive; printed, when not empty, makes the program's -version
  // output differ from its version.json.
  auto bundle = [](const std::string& folder = "vostrel", int64_t build = 200,
                   const std::string& printed = "") {
    return BundleEntries(folder, "2.0", build, printed);
  };
  // Adds entries to an otherwise good bundle, so a refusal can only come from the additions.
  auto with = [&](std::vector<ZipEntry> extra) {
    auto e = bundle();
    e.insert(e.end(), extra.begin(), extra.end());
    return MakeZip(e);
  };
  struct Case {
    const char* name;
    std::function<void()> publish;
    // Null accepts either kCatchAll or kDownloadFailed.
    const char* sentence;
    const char* logged;
  };
  const std::string good = MakeZip(bundle());
  const Case cases[] = {
      {"archive missing",
       [&] {
         PublishZip(good);
         // The manifest stays in place, so the check still succeeds and the 404 comes up during
         // the download.
         host_.Remove(kZipPath);
       },
       kCatchAll, "download: 404 Not Found"},
      {"connection refused",
       [&] { Publish(ManifestJson("2.0", 200, "https://127.0.0.1:1/x.zip", Sha256Hex(good))); },
       kDownloadFailed, "update: install 2.0: Could not download"},
      {"size differs",
       [&] {
         host_.Set(kZipPath, {.body = good});
         // The digest is right and the size one byte too large, so the length comparison must be
         // what refuses.
         Publish(ManifestJson("2.0", 200, host_.URL(kZipPath), Sha256Hex(good),
                              static_cast<int64_t>(good.size()) + 1));
       },
       kCatchAll, "bytes, manifest says"},
      {"digest differs",
       [&] {
         host_.Set(kZipPath, {.body = good});
         // The digest of one extra byte, with no size given, leaves the hash as the only thing
         // that can differ.
         Publish(ManifestJson("2.0", 200, host_.URL(kZipPath), Sha256Hex(good + "x")));
       },
       kCatchAll, "download: sha256 "},
      {"archive redirected to http",
       [&] {
         PublishZip(good);
         host_.Set(kZipPath, {.status = 302, .location = "http://127.0.0.1:1/x.zip"});
       },
       nullptr, "update: install 2.0:"},
      {"not a zip", [&] { PublishZip("this is not a zip"); }, kCatchAll, "unzip: "},
      {"bundle under another name", [&] { PublishZip(MakeZip(bundle("Vostrel"))); }, kCatchAll,
       "zip has no vostrel"},
      {"zip of another build", [&] { PublishZip(MakeZip(bundle("vostrel", 201)), 200); }, kCatchAll,
       "zip is build 201, manifest says 200"},
      {"-version prints another build",
       [&] { PublishZip(MakeZip(bundle("vostrel", 200, "2.0 199"))); }, kCatchAll,
       "verify: bin/vostrel -version printed"},
      {"-version fails",
       [&] {
         auto e = bundle();
         // Replaces the program's script with one that fails; its exit status and its error text
         // must both reach the log.
         e.back().data = "#!/bin/sh\necho broken >&2\nexit 3\n";
         PublishZip(MakeZip(e));
       },
       kCatchAll, "verify: bin/vostrel -version: exit status 3: broken"},
      {"absolute path", [&] { PublishZip(with({{.name = outside, .data = "x"}})); }, kCatchAll,
       "unsafe zip entry"},
      {"climbing path",
       [&] { PublishZip(with({{.name = "vostrel/../../../pwned", .data = "x"}})); }, kCatchAll,
       "unsafe zip entry"},
      {"link outside",
       [&] { PublishZip(with({{.name = "vostrel/lib", .data = outside, .mode = 0120777}})); },
       kCatchAll, "unsafe zip entry"},
      {"write through a link",
       [&] {
         // The link points to its own folder and is harmless in itself; it is the second entry,
         // written through it, that must be refused. Mode 0120777 marks a symbolic link.
         PublishZip(with({{.name = "vostrel/up", .data = ".", .mode = 0120777},
                          {.name = "vostrel/up/x", .data = "x"}}));
       },
       kCatchAll, "unsafe zip entry"},
      {"link leading out through another link",
       [&] {
         // Read as plain text, a/../.. from inside vostrel ends at the destination folder.
         // Followed for real, a is vostrel itself, the first ".." is the destination and the
         // second leaves it, so the check has to resolve links.
         PublishZip(with({{.name = "vostrel/a", .data = ".", .mode = 0120777},
                          {.name = "vostrel/b", .data = "a/../..", .mode = 0120777}}));
       },
       kCatchAll, "unsafe zip entry"},
      {"device", [&] { PublishZip(with({{.name = "vostrel/tty", .mode = 020666}})); }, kCatchAll,
       "unsafe zip entry"},
  };
  // Taken once over the whole temporary tree, not just apps, so a file that escaped to "pwned" or
  // a leftover temporary folder would show in the comparison.
  const auto before = Snapshot(tmp_.dir());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sink_->Clear();
    Start();
    c.publish();
    ASSERT_FALSE(svc_->Check().error.has_value()) << Logged();
    auto reply = svc_->Install();
    ASSERT_TRUE(reply.error.has_value());
    const std::string sentence = c.sentence ? c.sentence : reply.error->Text();
    EXPECT_THAT(sentence, ::testing::AnyOf(kCatchAll, kDownloadFailed));
    EXPECT_EQ(reply.error->Text(), sentence);
    EXPECT_EQ(reply.state.status, "error");
    EXPECT_EQ(reply.state.error, sentence);
    // The reply is the state that was stored, so a front end reading State() later sees the same
    // sentence.
    EXPECT_EQ(svc_->State(), reply.state);
    EXPECT_THAT(Logged(), ::testing::HasSubstr(c.logged));
    EXPECT_EQ(Snapshot(tmp_.dir()), before);
    EXPECT_EQ(quits_, 0);
    std::lock_guard l(mu_);
    EXPECT_TRUE(relaunched_.empty());
  }
}

TEST_F(UpdaterTest, ArchiveSizeLimit) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a GiB through TLS is no threading matter, and slow under ThreadSanitizer";
#endif
  struct Case {
    int64_t size;
    const char* logged;
  };
  // The generated body is no zip: one that passes the download fails when unpacked.
  const Case cases[] = {{kMaxArchive, "update: install 2.0: unzip: "},
                        {kMaxArchive + 1, "update: install 2.0: download: too large"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    sink_->Clear();
    Start();
    host_.Set(kZipPath, {.generated = c.size});
    // The digest is right and no size is given, so kMaxArchive is the one rule that can stop the
    // longer body.
    Publish(ManifestJson("2.0", 200, host_.URL(kZipPath), updatertest::GeneratedSha256(c.size)));
    ASSERT_FALSE(svc_->Check().error.has_value()) << Logged();
    auto reply = svc_->Install();
    ASSERT_TRUE(reply.error.has_value());
    EXPECT_EQ(reply.error->Text(), kCatchAll);
    EXPECT_THAT(Logged(), ::testing::HasSubstr(c.logged));
    EXPECT_TRUE(TempFolders().empty());
  }
}

TEST_F(UpdaterTest, ParentThatCannotBeMadeIsNamed) {
  // A folder cannot be made below a regular file whoever runs the test, so this does not depend on
  // permissions, which root would pass.
  WriteFile(home() / ".local", "a file where a folder should be");
  Config cfg = BaseConfig();
  cfg.replaceable = [](const std::string&) { return false; };
  // Names the folder directly, so that the offer does not depend on the tests applicationsDir
  // makes.
  cfg.appsDir = [this] { return (home() / ".local" / "opt").string(); };
  Start(cfg);
  PublishZip(MakeZip(BundleEntries("vostrel", "2.0", 200)));
  ASSERT_TRUE(svc_->Check().state.canMove);
  auto reply = svc_->MoveToApplications();
  ASSERT_TRUE(reply.error.has_value());
  // This error is tagged for the user, so UserSentence hands its text on as it stands, where
  // others become kCatchAll.
  EXPECT_EQ(reply.error->Text(), "Vostrel cannot write to " + (home() / ".local" / "opt").string() +
                                     ". Download the new version from Zav.");
  EXPECT_EQ(reply.state.error, reply.error->Text());
}

TEST_F(UpdaterTest, MovingInFailsAndTheOldCopyComesBack) {
  Config cfg = BaseConfig();
  cfg.rename = [](const std::string& from, const std::string& to) -> Result<> {
    // Matches the source of the second rename, the one that moves the new copy in. Setting the old
    // copy aside and bringing it back still use the real call.
    if (from.ends_with("/new/vostrel")) return Error("rename: no space left on device");
    if (::rename(from.c_str(), to.c_str()) != 0) return Error("rename failed");
    return Ok();
  };
  Start(cfg);
  PublishZip(MakeZip(BundleEntries("vostrel", "2.0", 200)));
  ASSERT_FALSE(svc_->Check().error.has_value());
  // Taken after the check and before the install, so equality at the end means that the old copy
  // is back and the temporary folder gone.
  const auto before = Snapshot(tmp_.dir());
  auto reply = svc_->Install();
  ASSERT_TRUE(reply.error.has_value());
  EXPECT_EQ(reply.error->Text(), kCatchAll);
  EXPECT_THAT(Logged(), ::testing::HasSubstr("move new in: rename: no space left on device"));
  EXPECT_EQ(Snapshot(tmp_.dir()), before);
}

TEST_F(UpdaterTest, WhenTheRestoreFailsTooTheFolderIsKeptAndNamed) {
  Config cfg = BaseConfig();
  cfg.rename = [](const std::string& from, const std::string& to) -> Result<> {
    // A source ending in "/old" is the restoring rename. Setting the copy aside has "old" as its
    // destination and still works, so both copies end up in the temporary folder.
    if (from.ends_with("/new/vostrel") || from.ends_with("/old")) {
      return Error("rename: input/output error");
    }
    if (::rename(from.c_str(), to.c_str()) != 0) return Error("rename failed");
    return Ok();
  };
  Start(cfg);
  PublishZip(MakeZip(BundleEntries("vostrel", "2.0", 200)));
  ASSERT_FALSE(svc_->Check().error.has_value());
  auto reply = svc_->Install();
  ASSERT_TRUE(reply.error.has_value());
  auto folders = TempFolders();
  // The cleanup must spare this folder, since it now holds the only copy of the old version.
  ASSERT_EQ(folders.size(), 1u);
  const fs::path old = folders[0] / "old";
  EXPECT_EQ(readBundleVersion(old.string()).second, 100);
  const std::string want =
      "The update could not be finished. Your previous copy of Vostrel is in " + old.string() + ".";
  // The sentence comes from a tagged error with both rename failures as its causes; the causes do
  // not replace the text.
  EXPECT_EQ(reply.error->Text(), want);
  EXPECT_EQ(reply.state.error, want);
  EXPECT_THAT(Logged(),
              ::testing::HasSubstr("update: restore old bundle: rename: input/output error"));
}

TEST_F(UpdaterTest, RelaunchFailureLeavesTheNewCopyAndSaysSo) {
  relaunch_fails_ = true;
  Start();
  PublishZip(MakeZip(BundleEntries("vostrel", "2.0", 200)));
  ASSERT_FALSE(svc_->Check().error.has_value());
  auto reply = svc_->Install();
  ASSERT_TRUE(reply.error.has_value());
  EXPECT_EQ(reply.error->Text(), kRelaunchFailed);
  EXPECT_EQ(reply.state.status, "error");
  EXPECT_EQ(reply.state.error, kRelaunchFailed);
  // The swap was finished before the relaunch and is not undone: the new copy stays on disk while
  // the old program goes on running.
  EXPECT_EQ(readBundleVersion(running().string()).second, 200);
  EXPECT_EQ(quits_, 0);
  // The first "relaunch:" comes from the service's log line, the second from the error the fixture
  // returns.
  EXPECT_THAT(Logged(),
              ::testing::HasSubstr("update: relaunch: relaunch: fork: no more processes"));
  // A later check makes it available again.
  Publish(ManifestJson("3.0", 300, host_.URL(kZipPath), std::string(64, 'a')));
  EXPECT_EQ(svc_->Check().state.status, "available");
}

TEST_F(UpdaterTest, NothingToInstallOrNowhereToMove) {
  Start();
  const UpdateState idle{.supported = true, .current = "1.0"};
  // With no known update an install just answers the state. A move without an offer has no target,
  // and that is an error.
  auto reply = svc_->Install();
  EXPECT_FALSE(reply.error.has_value());
  EXPECT_EQ(reply.state, idle);
  reply = svc_->MoveToApplications();
  ASSERT_TRUE(reply.error.has_value());
  EXPECT_EQ(reply.error->Text(), kCannotInstallThere);
  EXPECT_EQ(reply.state, idle);

  PublishZip(MakeZip(BundleEntries("vostrel", "2.0", 200)));
  ASSERT_FALSE(svc_->Check().error.has_value());
  const UpdateState available = svc_->State();
  // The copy can be replaced where it is, so a move is refused even though an update is known.
  ASSERT_FALSE(available.canMove);
  reply = svc_->MoveToApplications();
  ASSERT_TRUE(reply.error.has_value());
  EXPECT_EQ(reply.error->Text(), kCannotInstallThere);
  EXPECT_EQ(reply.state, available);
  // The refusal comes before any download, and the state stays "available".
  EXPECT_EQ(host_.Hits(kZipPath), 0);
}

TEST_F(UpdaterTest, WhileInstallingChecksAndInstallsChangeNothing) {
  Config cfg = BaseConfig();
  StateReply inner_install, inner_check;
  // verify runs in the middle of an install, on the same thread and with the service's lock free,
  // so calling Check and Install from here meets the "installing" status without a deadlock.
  cfg.verify = [&](const Context& ctx, const std::string& bundle, int64_t build) -> Result<> {
    Publish(ManifestJson("3.0", 300, host_.URL(kZipPath), std::string(64, 'a')));
    inner_check = svc_->Check();
    inner_install = svc_->Install();
    // The real verification still runs, so the outer install can finish.
    return verifyBundle(ctx, bundle, build);
  };
  Start(cfg);
  PublishZip(MakeZip(BundleEntries("vostrel", "2.0", 200)));
  ASSERT_FALSE(svc_->Check().error.has_value());
  auto reply = svc_->Install();
  ASSERT_FALSE(reply.error.has_value()) << Logged();
  EXPECT_FALSE(inner_check.error.has_value());
  EXPECT_EQ(inner_check.state.status, "installing");
  // Build 300 was fetched and is newer, but check drops it while an install runs; the version
  // shown remains the one being installed.
  EXPECT_EQ(inner_check.state.available, "2.0");
  EXPECT_FALSE(inner_install.error.has_value());
  EXPECT_EQ(inner_install.state.status, "installing");
  // A single download shows that the inner Install returned without starting a second one.
  EXPECT_EQ(host_.Hits(kZipPath), 1);
  std::lock_guard l(mu_);
  EXPECT_EQ(relaunched_.size(), 1u);
}

}  // namespace
}  // namespace vostrel::updater
