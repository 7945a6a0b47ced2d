// vostrel-webshell-demo opens the window on the embedded placeholder front end with a fake
// dispatcher, for trying the window layer without the application core.
//
//   vostrel-webshell-demo [--bridge] [--smoke] [--snapshot PATH] [--timeout SECONDS]
//                         [--check-page]
//
// --bridge     also serves the front end over the loopback bridge and prints its address
//              (token included) on standard output, for a browser on this machine.
// --smoke      closes the window once the page has shown the answer to its first call and
//              received an event; exits 0 when a snapshot of the window is not blank, 3 when it is,
//              4 when the page did not get that far within the time-out (default 60 s).
// --snapshot   writes the snapshot taken in --smoke mode to PATH as PNG.
// --check-page shows the test page of the package's bridge tests instead of the placeholder,
//              prints its report ("demo: report {...}") and closes the window; exits 0 once
//              the report came, 4 when it did not within the time-out.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "base/log.h"
#include "desktop/internal/webshell/bridge.h"
#include "desktop/internal/webshell/placeholder_files.h"
#include "desktop/internal/webshell/testing/bridge_page_files.h"
#include "desktop/internal/webshell/window.h"

namespace ws = vostrel::webshell;

namespace {

constexpr int kBlank = 3;
constexpr int kTimedOut = 4;

ws::Json PreviewState() {
  return ws::Json{{"accounts", nullptr}, {"activeId", ""},     {"stage", "ready"},
                  {"email", ""},         {"serverUrl", ""},    {"connected", true},
                  {"preview", true},     {"hasAccount", false}};
}

}  // namespace

int main(int argc, char** argv) {
  bool bridge_on = false, smoke = false, check_page = false;
  std::string snapshot_path;
  int timeout_seconds = 60;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--bridge") {
      bridge_on = true;
    } else if (arg == "--smoke") {
      smoke = true;
    } else if (arg == "--check-page") {
      check_page = true;
    } else if (arg == "--snapshot" && i + 1 < argc) {
      snapshot_path = argv[++i];
    } else if (arg == "--timeout" && i + 1 < argc) {
      timeout_seconds = std::atoi(argv[++i]);
    } else {
      std::fprintf(stderr, "usage: %s [--bridge] [--smoke] [--snapshot PATH] [--timeout SECONDS]\n",
                   argv[0]);
      return 2;
    }
  }

  auto dispatcher = ws::Dispatcher::New();
  std::unique_ptr<ws::Shell> shell;
  std::atomic<int> exit_code{kTimedOut};
  std::atomic<bool> rendered{false}, got_event{false}, finishing{false};

  auto maybe_finish = [&] {
    if (!smoke || !rendered || !got_event || finishing.exchange(true)) return;
    shell->Post([&] {
      shell->Snapshot([&](vostrel::Result<ws::Image> image) {
        if (!image) {
          std::fprintf(stderr, "demo: %s\n", image.error().Text().c_str());
          exit_code = kBlank;
        } else {
          size_t differing = image->CountDiffering();
          std::printf("demo: snapshot %dx%d, %zu pixels differ from the background\n", image->width,
                      image->height, differing);
          exit_code = differing > 100 ? 0 : kBlank;
          if (!snapshot_path.empty()) {
            if (auto w = ws::WritePng(*image, snapshot_path); !w) {
              std::fprintf(stderr, "demo: %s\n", w.error().Text().c_str());
            }
          }
        }
        // Closing the window, as a user would, must end the application.
        shell->CloseWindow();
      });
    });
  };

  (void)dispatcher->Bind<>("ChatService.State", [&](const vostrel::Context&) {
    std::printf("demo: ChatService.State called\n");
    std::fflush(stdout);
    // An event right behind the answer shows that events reach the page too.
    dispatcher->Emit("chat:message", ws::Json{{"id", "demo-1"}, {"text", "hello"}});
    return vostrel::Result<ws::Json>(PreviewState());
  });
  (void)dispatcher->Bind<std::string>("ChatService.Debug",
                                      [&](const vostrel::Context&, std::string line) {
                                        std::printf("demo: ui: %s\n", line.c_str());
                                        std::fflush(stdout);
                                        if (line == "placeholder: rendered") rendered = true;
                                        if (line == "placeholder: got chat:message")
                                          got_event = true;
                                        maybe_finish();
                                        return vostrel::Result<ws::Json>(nullptr);
                                      });

  // The calls of the bridge tests' page.
  (void)dispatcher->Bind<std::string, int>(
      "Test.Echo", [](const vostrel::Context&, std::string text, int n) {
        return vostrel::Result<ws::Json>(ws::Json{{"s", text}, {"n", n}});
      });
  (void)dispatcher->Bind<>("Test.Fail", [](const vostrel::Context&) {
    return vostrel::Result<ws::Json>(vostrel::Error("Wrong passphrase. Try again."));
  });
  (void)dispatcher->Bind<int>("Test.Tick", [&](const vostrel::Context&, int n) {
    dispatcher->Emit("test:tick", ws::Json{{"n", n}});
    return vostrel::Result<ws::Json>(nullptr);
  });
  (void)dispatcher->Bind<ws::Json>("Test.Report", [&](const vostrel::Context&, ws::Json report) {
    std::printf("demo: report %s\n", report.dump().c_str());
    std::fflush(stdout);
    if (check_page && !finishing.exchange(true)) {
      exit_code = 0;
      shell->CloseWindow();
    }
    return vostrel::Result<ws::Json>(nullptr);
  });

  ws::Assets assets(check_page ? ws::testing::BridgePageFiles() : ws::PlaceholderFiles());
  std::unique_ptr<ws::Bridge> bridge;
  if (bridge_on) {
    auto b = ws::Bridge::Start({.dispatcher = dispatcher.get(), .assets = &assets});
    if (!b) {
      std::fprintf(stderr, "demo: %s\n", b.error().Text().c_str());
      return 1;
    }
    bridge = std::move(*b);
    std::printf("demo: bridge at %s\n", bridge->OpenURL().c_str());
    std::fflush(stdout);
  }

  auto made = ws::Shell::New({.dispatcher = dispatcher.get(), .assets = &assets});
  if (!made) {
    std::fprintf(stderr, "demo: %s\n", made.error().Text().c_str());
    return 1;
  }
  shell = std::move(*made);

  // A watchdog for --smoke, so a page that never calls does not hang a test run.
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;  // guarded by mu
  std::thread watchdog;
  if (smoke || check_page) {
    watchdog = std::thread([&] {
      std::unique_lock l(mu);
      if (!cv.wait_for(l, std::chrono::seconds(timeout_seconds), [&] { return done; })) {
        std::fprintf(stderr, "demo: timed out (rendered=%d event=%d)\n", rendered.load(),
                     got_event.load());
        shell->Quit();
      }
    });
  }

  auto run = shell->Run();
  {
    std::lock_guard l(mu);
    done = true;
  }
  cv.notify_all();
  if (watchdog.joinable()) watchdog.join();
  if (bridge) bridge->Close();
  dispatcher->Close();
  if (!run) {
    std::fprintf(stderr, "demo: %s\n", run.error().Text().c_str());
    return 1;
  }
  return smoke || check_page ? exit_code.load() : 0;
}
