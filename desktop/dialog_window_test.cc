// The attach call in the real window: under a virtual X server with its own D-Bus session, the
// test binary runs itself again (only the InWindow test), opens the window on the placeholder
// page, calls ChatService.PickFiles, waits for the GTK file chooser to show and presses Escape on
// it through the X server's test extension, as a person would; the call must answer [].
#include <fcntl.h>
#include <gdk/gdk.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "desktop/chatservice.h"
#include "desktop/internal/shell/sample.h"
#include "desktop/internal/webshell/placeholder_files.h"
#include "desktop/internal/webshell/window.h"

// Xlib last: its macros (None, Status, True, ...) would clash with the headers above.
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <gdk/gdkx.h>

extern char** environ;

namespace vostrel::desktop {
namespace {

constexpr const char* kChildVar = "VOSTREL_DIALOG_TEST_CHILD";

bool OnPath(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  size_t start = 0;
  while (start <= dirs.size()) {
    size_t colon = dirs.find(':', start);
    std::string dir = dirs.substr(start, colon == std::string::npos ? colon : colon - start);
    if (!dir.empty() && access((dir + "/" + program).c_str(), X_OK) == 0) return true;
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  return false;
}

TEST(AttachDialog, EscapeInTheNativeDialogAnswersAnEmptyList) {
  if (std::getenv(kChildVar)) GTEST_SKIP() << "the child runs only the window part";
  if (!OnPath("xvfb-run")) GTEST_SKIP() << "xvfb-run is not installed";
  ASSERT_TRUE(OnPath("dbus-run-session")) << "dbus-run-session is needed beside xvfb-run";
  std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  std::string log = (std::filesystem::temp_directory_path() /
                     ("vostrel-dialog-" + std::to_string(getpid()) + ".log"))
                        .string();
  std::vector<std::string> argv = {
      "xvfb-run",         "-a", "-s", "-screen 0 1600x1000x24",
      "dbus-run-session", "--", self, "--gtest_filter=AttachDialogInWindow.*"};
  std::vector<std::string> env = {std::string(kChildVar) + "=1", "NO_AT_BRIDGE=1"};
  for (char** e = environ; *e; ++e) env.push_back(*e);
  std::vector<char*> args, envp;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  pid_t pid = 0;
  ASSERT_EQ(posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data()), 0);
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  std::ifstream in(log);
  std::string output((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::filesystem::remove(log);
  ASSERT_TRUE(WIFEXITED(status)) << output;
  EXPECT_EQ(WEXITSTATUS(status), 0) << output;
  EXPECT_NE(output.find("[  PASSED  ] 1 test"), std::string::npos) << output;
}

// What the main loop saw of the dialog.
struct Seen {
  bool dialog = false;
  std::string title;
  bool multiple = false;
  GtkFileChooserAction action = GTK_FILE_CHOOSER_ACTION_SAVE;
  bool modal = false;
  int escapes = 0;
};

// Looks for the file chooser among the windows; once it is on screen, presses Escape on it (again
// on later ticks, should the first press come before the window could take keys).
gboolean PressEscapeOnTheDialog(gpointer data) {
  auto* seen = static_cast<Seen*>(data);
  GList* windows = gtk_window_list_toplevels();
  for (GList* w = windows; w != nullptr; w = w->next) {
    GtkWidget* widget = GTK_WIDGET(w->data);
    if (!GTK_IS_FILE_CHOOSER_DIALOG(widget) || !gtk_widget_get_mapped(widget)) continue;
    seen->dialog = true;
    const char* title = gtk_window_get_title(GTK_WINDOW(widget));
    seen->title = title ? title : "";
    seen->multiple = gtk_file_chooser_get_select_multiple(GTK_FILE_CHOOSER(widget));
    seen->action = gtk_file_chooser_get_action(GTK_FILE_CHOOSER(widget));
    seen->modal = gtk_window_get_modal(GTK_WINDOW(widget));
    // No window manager runs on the virtual display to give the new window the keyboard, as
    // one would on a desktop: the test does it, then types Escape through the X server.
    GdkWindow* gdk = gtk_widget_get_window(widget);
    gdk_window_focus(gdk, GDK_CURRENT_TIME);
    Display* x = gdk_x11_display_get_xdisplay(gtk_widget_get_display(widget));
    KeyCode escape = XKeysymToKeycode(x, XK_Escape);
    XTestFakeKeyEvent(x, escape, /*is_press=*/1, CurrentTime);
    XTestFakeKeyEvent(x, escape, /*is_press=*/0, CurrentTime);
    XFlush(x);
    ++seen->escapes;
  }
  g_list_free(windows);
  return G_SOURCE_CONTINUE;
}

TEST(AttachDialogInWindow, EscapeAnswersAnEmptyList) {
  if (!std::getenv(kChildVar)) GTEST_SKIP() << "runs under Xvfb from AttachDialog.*";
  auto dispatcher = webshell::Dispatcher::New();
  auto sample = shell::Sample();
  auto service = ChatService::New({.dispatcher = dispatcher.get(), .src = sample.get()});
  ASSERT_TRUE(service) << service.error();
  webshell::Assets assets(webshell::PlaceholderFiles());

  auto [ctx, cancel] = WithCancel(Context::Background());
  std::unique_ptr<webshell::Shell> window;
  std::optional<Result<Json>> answer;
  std::thread caller;
  Seen seen;
  guint poll = 0, watchdog = 0;
  auto made = webshell::Shell::New({
      .dispatcher = dispatcher.get(),
      .assets = &assets,
      .on_started =
          [&] {
            caller = std::thread([&] {
              answer = dispatcher->Call(ctx, "ChatService.PickFiles", Json::array());
              window->Quit();
            });
            poll = g_timeout_add(200, PressEscapeOnTheDialog, &seen);
            // A dialog that never shows or never closes ends the run instead of hanging it.
            watchdog = g_timeout_add_seconds(
                60,
                +[](gpointer c) -> gboolean {
                  (*static_cast<CancelFunc*>(c))();
                  return G_SOURCE_CONTINUE;
                },
                &cancel);
          },
      .on_shutdown =
          [&] {
            if (poll) g_source_remove(poll);
            if (watchdog) g_source_remove(watchdog);
          },
  });
  ASSERT_TRUE(made) << made.error();
  window = std::move(*made);
  (*service)->AttachFiles(window->Files());

  auto run = window->Run();
  if (caller.joinable()) caller.join();
  dispatcher->Close();
  ASSERT_TRUE(run) << run.error();

  EXPECT_TRUE(seen.dialog);
  EXPECT_EQ(seen.title, "Attach files");
  EXPECT_TRUE(seen.multiple);
  EXPECT_EQ(seen.action, GTK_FILE_CHOOSER_ACTION_OPEN);
  EXPECT_TRUE(seen.modal);
  EXPECT_GE(seen.escapes, 1);
  ASSERT_TRUE(answer.has_value());
  ASSERT_TRUE(answer->has_value()) << answer->error();
  EXPECT_EQ(**answer, Json::array());
  EXPECT_EQ((*answer)->dump(), "[]");
}

}  // namespace
}  // namespace vostrel::desktop
