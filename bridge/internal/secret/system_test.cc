// The Secret Service keyring against a real gnome-keyring. Each check runs in a child process of
// this test binary, in a D-Bus session of its own with a temporary home, so that the user's own
// keyring is never touched and the process-wide bus connection starts fresh. The child's cases
// are registered only when the child's environment names them.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <libsecret/secret.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bridge/internal/secret/secret.h"

extern char** environ;

namespace vostrel::bridge::secret {
namespace {

namespace fs = std::filesystem;

constexpr const char* kChildMode = "VOSTREL_KEYRING_CHILD";

std::string Text(const Secret& s) {
  return std::string(reinterpret_cast<const char*>(s.data()), s.size());
}

// The items of the service and account whatever their schema, with their labels.
std::vector<std::string> ItemLabels(const std::string& service, const std::string& account) {
  GError* err = nullptr;
  SecretService* svc = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &err);
  EXPECT_NE(svc, nullptr) << (err ? err->message : "");
  if (!svc) return {};
  GHashTable* attrs = g_hash_table_new(g_str_hash, g_str_equal);
  g_hash_table_insert(attrs, const_cast<char*>("service"), const_cast<char*>(service.c_str()));
  g_hash_table_insert(attrs, const_cast<char*>("account"), const_cast<char*>(account.c_str()));
  GList* items = secret_service_search_sync(
      svc, nullptr, attrs, static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL), nullptr, &err);
  EXPECT_EQ(err, nullptr) << (err ? err->message : "");
  std::vector<std::string> labels;
  for (GList* l = items; l; l = l->next) {
    gchar* label = secret_item_get_label(SECRET_ITEM(l->data));
    labels.push_back(label ? label : "");
    g_free(label);
  }
  g_list_free_full(items, g_object_unref);
  g_hash_table_unref(attrs);
  g_object_unref(svc);
  if (err) g_error_free(err);
  return labels;
}

// Runs under a live gnome-keyring.
void ChildWithService() {
  auto ring = SystemFor("", "vostrel-test");
  auto other = SystemFor("", "vostrel-test-other");

  // A missing item: nothing stored, and deleting it is no error.
  auto missing = ring->Load("never");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(Is(missing.error(), ErrNothingStored)) << missing.error();
  EXPECT_TRUE(ring->Delete("never").has_value());

  // A second save under one account leaves one item with the second value.
  ASSERT_TRUE(ring->Save("store", FromText("first")).has_value());
  auto saved = ring->Save("store", FromText("  second\n"));
  ASSERT_TRUE(saved.has_value()) << saved.error();
  auto loaded = ring->Load("store");
  ASSERT_TRUE(loaded.has_value()) << loaded.error();
  EXPECT_EQ(Text(*loaded), "  second\n");
  EXPECT_EQ(ItemLabels("vostrel-test", "store"),
            std::vector<std::string>{"Zav bridge device store"});

  // Another service name sees nothing of it, and its own value stays apart.
  auto elsewhere = other->Load("store");
  ASSERT_FALSE(elsewhere.has_value());
  EXPECT_TRUE(Is(elsewhere.error(), ErrNothingStored)) << elsewhere.error();
  ASSERT_TRUE(other->Save("store", FromText("theirs")).has_value());
  EXPECT_EQ(Text(ring->Load("store").value()), "  second\n");

  // Accounts are apart too; an empty value is a value.
  ASSERT_TRUE(ring->Save("voice", Secret()).has_value());
  auto empty = ring->Load("voice");
  ASSERT_TRUE(empty.has_value()) << empty.error();
  EXPECT_TRUE(empty->empty());

  // Delete removes exactly that item.
  ASSERT_TRUE(ring->Delete("store").has_value());
  auto gone = ring->Load("store");
  ASSERT_FALSE(gone.has_value());
  EXPECT_TRUE(Is(gone.error(), ErrNothingStored)) << gone.error();
  EXPECT_TRUE(ItemLabels("vostrel-test", "store").empty());
  EXPECT_EQ(Text(other->Load("store").value()), "theirs");

  // Resolve over the real keyring makes a passphrase once.
  auto made = Resolve(*ring, "passphrase", Secret());
  ASSERT_TRUE(made.has_value()) << made.error();
  EXPECT_EQ(made->size(), 43u);
  EXPECT_EQ(Text(Resolve(*ring, "passphrase", Secret()).value()), Text(*made));
}

// Runs on a bus where nothing answers for the Secret Service.
void ChildWithoutService() {
  auto ring = SystemFor("", "vostrel-test");
  auto load = ring->Load("store");
  ASSERT_FALSE(load.has_value());
  EXPECT_TRUE(Is(load.error(), ErrRead)) << load.error();
  EXPECT_FALSE(Is(load.error(), ErrNothingStored)) << load.error();
  EXPECT_TRUE(load.error().Text().starts_with("secret: read keychain: ")) << load.error();

  auto save = ring->Save("store", FromText("value-never-written"));
  ASSERT_FALSE(save.has_value());
  EXPECT_TRUE(Is(save.error(), ErrWrite)) << save.error();
  EXPECT_EQ(save.error().Text().find("value-never-written"), std::string::npos);

  auto del = ring->Delete("store");
  ASSERT_FALSE(del.has_value());
  EXPECT_TRUE(Is(del.error(), ErrDelete)) << del.error();

  // Resolve reports the read failure and makes nothing.
  auto r = Resolve(*ring, "store", Secret());
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(Is(r.error(), ErrRead)) << r.error();
}

[[maybe_unused]] const bool kRegistered = [] {
  const char* mode = std::getenv(kChildMode);
  if (!mode) return false;
  std::string m = mode;
  if (m == "service") {
    ::testing::RegisterTest("KeyringChild", "WithService", nullptr, nullptr, __FILE__, __LINE__,
                            [] {
                              struct T : ::testing::Test {
                                void TestBody() override { ChildWithService(); }
                              };
                              return static_cast<::testing::Test*>(new T);
                            });
  } else if (m == "none") {
    ::testing::RegisterTest("KeyringChild", "WithoutService", nullptr, nullptr, __FILE__, __LINE__,
                            [] {
                              struct T : ::testing::Test {
                                void TestBody() override { ChildWithoutService(); }
                              };
                              return static_cast<::testing::Test*>(new T);
                            });
  }
  return true;
}();

bool OnPath(const std::string& tool) {
  const char* path = std::getenv("PATH");
  std::string p = path ? path : "/usr/bin:/bin";
  size_t start = 0;
  while (start <= p.size()) {
    size_t end = p.find(':', start);
    if (end == std::string::npos) end = p.size();
    fs::path candidate = fs::path(p.substr(start, end - start)) / tool;
    if (access(candidate.c_str(), X_OK) == 0) return true;
    start = end + 1;
  }
  return false;
}

class SystemKeyringTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv(kChildMode)) GTEST_SKIP() << "inside a child run";
    for (const char* tool : {"dbus-run-session", "dbus-daemon", "gnome-keyring-daemon"}) {
      if (!OnPath(tool)) GTEST_SKIP() << tool << " is not installed";
    }
    char tmpl[] = "/tmp/vostrel-keyring-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    home_ = root_ / "home";
    fs::create_directories(home_);
    fs::create_directories(root_ / "run");
    fs::permissions(root_ / "run", fs::perms::owner_all);
  }
  void TearDown() override {
    if (!root_.empty()) fs::remove_all(root_);
  }

  // Runs this binary's child cases of the mode inside `argv_prefix`, with the temporary home.
  // Returns the child's output and exit status.
  std::pair<int, std::string> RunChild(const std::string& mode, std::vector<std::string> argv,
                                       std::vector<std::string> extra_env = {}) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      std::string kv = *e;
      for (const char* drop : {"HOME=", "XDG_", "DBUS_SESSION_BUS_ADDRESS=", "GTEST_",
                               "GNOME_KEYRING", "VOSTREL_KEYRING_CHILD="}) {
        if (kv.starts_with(drop)) kv.clear();
      }
      if (!kv.empty()) env.push_back(kv);
    }
    env.push_back("HOME=" + home_.string());
    env.push_back("XDG_RUNTIME_DIR=" + (root_ / "run").string());
    env.push_back(std::string(kChildMode) + "=" + mode);
    for (auto& e : extra_env) env.push_back(e);

    std::string out_file = (root_ / "out.txt").string();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    std::vector<char*> cargv, cenv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    for (auto& e : env) cenv.push_back(e.data());
    cenv.push_back(nullptr);
    pid_t pid = 0;
    int rc = posix_spawnp(&pid, cargv[0], &actions, nullptr, cargv.data(), cenv.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return {-1, "spawn failed"};
    int status = 0;
    waitpid(pid, &status, 0);
    std::ifstream in(out_file);
    std::string output((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    fs::remove(out_file);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
  }

  static std::string Self() { return fs::read_symlink("/proc/self/exe").string(); }

  // Every file under the temporary home.
  std::vector<std::string> HomeFiles() const {
    std::vector<std::string> files;
    for (const auto& e : fs::recursive_directory_iterator(home_)) {
      if (!e.is_directory()) files.push_back(e.path().string());
    }
    return files;
  }

  fs::path root_, home_;
};

TEST_F(SystemKeyringTest, RealSecretServiceInAPrivateSession) {
  // gnome-keyring makes and unlocks a login keyring with a throwaway password, then the child
  // cases run on the same bus.
  std::string script =
      "printf %s throwaway-password | gnome-keyring-daemon --unlock --components=secrets "
      ">/dev/null || exit 90; exec \"$0\" --gtest_filter=KeyringChild.*";
  auto [status, output] =
      RunChild("service", {"dbus-run-session", "--", "sh", "-c", script, Self()});
  EXPECT_EQ(status, 0) << output;
  EXPECT_NE(output.find("[  PASSED  ] 1 test"), std::string::npos) << output;
}

TEST_F(SystemKeyringTest, NoSecretServiceFailsAndWritesNothing) {
  // A session bus that knows no services at all, so nothing can be started for the name.
  fs::path config = root_ / "bus.conf";
  std::ofstream(config) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus "
                           "Configuration 1.0//EN\"\n"
                           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                           "<busconfig><type>session</type><listen>unix:dir="
                        << (root_ / "run").string()
                        << "</listen><policy context=\"default\">"
                           "<allow send_destination=\"*\" eavesdrop=\"true\"/>"
                           "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n";
  auto [status, output] = RunChild("none", {"dbus-run-session", "--config-file=" + config.string(),
                                            "--", Self(), "--gtest_filter=KeyringChild.*"});
  EXPECT_EQ(status, 0) << output;
  EXPECT_NE(output.find("[  PASSED  ] 1 test"), std::string::npos) << output;
  EXPECT_EQ(HomeFiles(), std::vector<std::string>{});

  // No bus at all: the same failures.
  auto [status2, output2] =
      RunChild("none", {Self(), "--gtest_filter=KeyringChild.*"},
               {"DBUS_SESSION_BUS_ADDRESS=unix:path=" + (root_ / "run" / "no-bus").string()});
  EXPECT_EQ(status2, 0) << output2;
  EXPECT_NE(output2.find("[  PASSED  ] 1 test"), std::string::npos) << output2;
  EXPECT_EQ(HomeFiles(), std::vector<std::string>{});
}

}  // namespace
}  // namespace vostrel::bridge::secret
