// The attach call in the real window: under a virtual X server with its own D-Bus session, the
// test binary runs itself again (only the InWindow test), opens the window on the placeholder
// page, calls ChatService.PickFiles, waits for the GTK file chooser to show and presses Escape on
// it through the X server's test extension, as a person would; the call must answer [].
#include <gdk/gdk.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "desktop/chatservice.h"
#include "desktop/internal/shell/sample.h"
#include "desktop/internal/webshell/placeholder_files.h"
#include "desktop/internal/webshell/testing/headless.h"
#include "desktop/internal/webshell/window.h"

// Xlib last: its macros (None, Status, True, ...) would clash with the headers above.
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <gdk/gdkx.h>

namespace vostrel::desktop {
namespace {

constexpr const char* kChildVar = "VOSTREL_DIALOG_TEST_CHILD";

TEST(AttachDialog, EscapeInTheNativeDialogAnswersAnEmptyList) {
  if (std::getenv(kChildVar)) GTEST_SKIP() << "the child runs only the window part";
  if (auto missing = webshell::testing::HeadlessMissing()) GTEST_SKIP() << *missing;
  std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  std::string log = (std::filesystem::temp_directory_path() /
                     ("vostrel-dialog-" + std::to_string(getpid()) + ".log"))
                        .string();
  int status = webshell::testing::RunProgram(
      webshell::testing::Headless({self, "--gtest_filter=AttachDialogInWindow.*"}), log,
      {.env = {std::string(kChildVar) + "=1"}});
  std::string output = webshell::testing::ReadAll(log);
  std::filesystem::remove(log);
  EXPECT_EQ(status, 0) << output;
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
