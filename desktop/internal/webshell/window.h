#pragma once
// The desktop window: a GTK 3 application with one WebKitGTK web view showing the embedded front
// end at vostrel://app/. The page gets window.vostrel (runtime.h) at document start; its calls
// reach the Dispatcher through a script message handler, run on the dispatcher's workers, and
// their answers are posted back to the main loop. Events emitted on the Dispatcher from any
// thread reach the page.
//
// The window stays at its own origin: other addresses go to the URL opener or are refused
// (policy.h), new windows are refused, and the microphone and camera are granted only to the
// app's own pages. Closing the window quits the application. What the page downloads goes to
// the user's Downloads folder under a fresh name (downloads.h).
//
// WebKitGTK and GTK headers stay in window.cc.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"
#include "desktop/internal/webshell/assets.h"
#include "desktop/internal/webshell/dispatcher.h"
#include "desktop/internal/webshell/filedialog.h"
#include "desktop/internal/webshell/policy.h"

namespace vostrel::webshell {

struct Rgba {
  uint8_t r = 0, g = 0, b = 0, a = 255;
};

struct WindowOptions {
  std::string title = "Vostrel";
  int width = 1280;
  int height = 820;
  int min_width = 900;
  int min_height = 600;
  Rgba background{15, 16, 20, 255};
  std::string start_path = "/";  // under vostrel://app
};

// A picture of the window's page: width x height pixels, 0xAARRGGBB, row by row.
struct Image {
  int width = 0;
  int height = 0;
  std::vector<uint32_t> pixels;

  // How many pixels differ from the top-left one by more than `tolerance` in a colour channel.
  // A blank page (all background) gives 0.
  size_t CountDiffering(int tolerance = 24) const;
};

// Writes an image as PNG.
Result<> WritePng(const Image& image, const std::string& path);
// Reads a PNG written by WritePng (or any PNG cairo reads).
Result<Image> ReadPng(const std::string& path);

struct ShellConfig {
  std::string application_id = "app.vostrel.Vostrel";
  std::string application_name = "Vostrel";  // what the desktop shows for the program
  WindowOptions window{};
  Dispatcher* dispatcher = nullptr;  // required; must outlive the shell
  const Assets* assets = nullptr;    // required; must outlive the shell
  Launcher launcher{};               // the URL opener's launcher; null: spawn without a shell
  // Runs on the main thread once the window is shown.
  std::function<void()> on_started{};
  // Runs on the main thread when the application quits, before Run returns.
  std::function<void()> on_shutdown{};
  // Runs on the main thread once the window exists, with the GtkWindow (to add to its chrome).
  std::function<void(void* gtk_window)> on_window{};
  // Asked on the main thread when the window is about to close: true hides it instead.
  std::function<bool()> hide_on_close{};
  // One running copy per application id: a second start shows the first one's window and its
  // Run returns at once. Needs the session bus; without one every start runs on its own.
  bool unique = false;
};

class Shell {
 public:
  static Result<std::unique_ptr<Shell>> New(ShellConfig config);
  ~Shell();
  Shell(const Shell&) = delete;
  Shell& operator=(const Shell&) = delete;

  // Runs the GTK application on the calling thread, which must be the process's main thread,
  // until the window is closed or Quit is called. Fails when there is no display.
  Result<> Run();

  // Safe from any thread.
  void Quit();
  // Closes the window as its close button does; with the last window gone the application
  // quits. Safe from any thread.
  void CloseWindow();
  // Shows the window and gives it focus. Safe from any thread; nothing before Run. The token
  // (an activation token a notification click handed over) lets it take focus.
  void Present(const std::string& activation_token = "");
  // Whether Run handed the start over to a copy already running (see ShellConfig::unique).
  bool HandedOver() const;
  // Loads the page again, as a fresh start of the front end. Safe from any thread.
  void Reload();
  // Runs fn on the main thread. Safe from any thread.
  void Post(std::function<void()> fn);
  // Takes a picture of the visible part of the page; `done` runs on the main thread. Call from
  // the main thread (through Post from elsewhere).
  void Snapshot(std::function<void(Result<Image>)> done);

  // The window's file-open dialog: a GTK file chooser, modal over the window, run on the main
  // thread while OpenFiles waits on the caller's (which must not be the main thread). It fails
  // when there is no window; the context's end closes the dialog. Lives as long as the shell.
  FileDialog* Files();

  struct State;

 private:
  Shell() = default;
  ShellConfig config_;
  std::shared_ptr<State> state_;
  std::unique_ptr<FileDialog> files_;
};

// Starts argv without a shell, detached (the child is reaped by GLib).
Result<> SpawnDetached(const std::vector<std::string>& argv);

}  // namespace vostrel::webshell
