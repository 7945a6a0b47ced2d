// vostrel: the desktop program. Reads the command line, builds the chat core (or, with -preview,
// the seeded sample), binds the ChatService on the window's dispatcher and runs the window on the
// embedded front end until the user closes it.
//
// Development and tests: -bridge also serves the front end over the loopback bridge and prints
// its address; -no-window runs without a window (with -bridge: until SIGINT or SIGTERM); -smoke
// PATH writes a picture of the window once the page shows the workspace, then quits (exit 0, or
// 3 when the picture is blank, 4 when the page did not get that far). In preview mode the
// picture is taken once the page has loaded a channel's messages; in live mode the caller signs
// in first and then sends SIGUSR2, upon which the page is loaded again and the picture is taken
// once it has opened the signed-in workspace.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "bridge/livecall/livecall.h"
#include "client/store/sqldb.h"
#include "desktop/agentmanager.h"
#include "desktop/attention.h"
#include "desktop/chatservice.h"
#include "desktop/dock.h"
#include "desktop/files.h"
#include "desktop/flags.h"
#include "desktop/hostname.h"
#include "desktop/instance.h"
#include "desktop/internal/app/app.h"
#include "desktop/internal/debuglog/debuglog.h"
#include "desktop/internal/shell/sample.h"
#include "desktop/internal/webshell/bridge.h"
#include "desktop/internal/webshell/placeholder_files.h"
#include "desktop/internal/webshell/window.h"
#include "desktop/livecore.h"
#include "desktop/mainthread.h"
#include "desktop/menu.h"
#include "desktop/notify.h"
#include "desktop/tray.h"
#include "desktop/updates.h"
#if VOSTREL_FRONTEND_BUILT
#include "desktop/frontend_files.h"
#endif

namespace ws = vostrel::webshell;
namespace desktop = vostrel::desktop;
using vostrel::Context;
using vostrel::Result;

namespace {

constexpr int kBlank = 3;
constexpr int kTimedOut = 4;

// The write end of the pipe that carries SIGUSR2 to the picture thread.
constexpr char kPictureAsked = 'p';
int g_picture_fd = -1;

void OnPictureSignal(int) {
  int saved = errno;
  char asked = kPictureAsked;
  (void)!write(g_picture_fd, &asked, 1);
  errno = saved;
}

// Ends the process with the error on standard error, in the standard log format.
[[noreturn]] void Fatal(const std::string& text) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &local);
  std::fprintf(stderr, "%s %s\n", stamp, text.c_str());
  std::exit(1);
}

// Passes every call to the Source it wraps, and tells (for -smoke) when the page asks for its
// workspace ("Snapshot") or a channel's messages ("History").
class ObservedSource : public vostrel::shell::Source {
 public:
  ObservedSource(vostrel::shell::Source* inner, std::function<void(std::string_view)> on_call)
      : inner_(inner), on_call_(std::move(on_call)) {}

  Result<vostrel::shell::File> Attachment(const Context& ctx, std::string_view m,
                                          std::string_view a) override {
    return inner_->Attachment(ctx, m, a);
  }
  Result<> DeleteMessage(const Context& ctx, std::string_view c, std::string_view id) override {
    return inner_->DeleteMessage(ctx, c, id);
  }
  Result<vostrel::shell::Message> ForwardMessage(const Context& ctx, std::string_view c,
                                                 std::string_view id, std::string_view t) override {
    return inner_->ForwardMessage(ctx, c, id, t);
  }
  Result<std::vector<vostrel::shell::Message>> History(const Context& ctx, std::string_view c,
                                                       std::string_view before,
                                                       int64_t limit) override {
    auto r = inner_->History(ctx, c, before, limit);
    if (r) on_call_("History");
    return r;
  }
  Result<> LogCall(const Context& ctx, std::string_view c,
                   const vostrel::shell::CallRecord& r) override {
    return inner_->LogCall(ctx, c, r);
  }
  Result<> React(const Context& ctx, std::string_view c, std::string_view id,
                 std::string_view emoji, bool add) override {
    return inner_->React(ctx, c, id, emoji, add);
  }
  Result<std::string> Screen(const Context& ctx, std::string_view c,
                             std::string_view action) override {
    return inner_->Screen(ctx, c, action);
  }
  Result<vostrel::shell::Message> Send(const Context& ctx, std::string_view c,
                                       std::string_view text,
                                       const std::vector<vostrel::shell::OutgoingFile>& files,
                                       const vostrel::shell::SendOptions& options) override {
    return inner_->Send(ctx, c, text, files, options);
  }
  Result<vostrel::shell::Channel> SetMuted(const Context& ctx, std::string_view c,
                                           bool muted) override {
    return inner_->SetMuted(ctx, c, muted);
  }
  Result<vostrel::shell::Snapshot> Snapshot(const Context& ctx) override {
    // Told whatever the answer: the page has opened its workspace either way.
    on_call_("Snapshot");
    return inner_->Snapshot(ctx);
  }
  vostrel::shell::CancelFunc Subscribe(
      std::function<void(const vostrel::shell::Message&)> fn) override {
    return inner_->Subscribe(std::move(fn));
  }
  vostrel::shell::CancelFunc SubscribeHuddles(
      std::function<void(const vostrel::shell::HuddleUpdate&)> fn) override {
    return inner_->SubscribeHuddles(std::move(fn));
  }
  vostrel::shell::CancelFunc SubscribePresence(
      std::function<void(const vostrel::shell::PresenceUpdate&)> fn) override {
    return inner_->SubscribePresence(std::move(fn));
  }

 private:
  vostrel::shell::Source* inner_;
  std::function<void(std::string_view)> on_call_;
};

// The tray item, made on the main thread once the toolkit runs; reports before that go nowhere.
class LateTrayItem : public desktop::TrayItem {
 public:
  Result<> SetIcon(const std::vector<uint8_t>& png) override {
    return inner ? inner->SetIcon(png) : vostrel::Ok();
  }
  void SetLabel(const std::string& label) override {
    if (inner) inner->SetLabel(label);
  }
  void SetAgentLine(const std::string& line) override {
    if (inner) inner->SetAgentLine(line);
  }
  std::unique_ptr<desktop::TrayItem> inner;  // main thread only
};

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  auto parsed = desktop::ParseFlags(args);
  if (!parsed) {
    if (vostrel::Is(parsed.error(), desktop::ErrHelp)) {
      std::fputs(desktop::Usage(argv[0]).c_str(), stderr);
      return 0;
    }
    std::fprintf(stderr, "%s\n%s", parsed.error().Text().c_str(), desktop::Usage(argv[0]).c_str());
    return 2;
  }
  const desktop::Flags flags = *parsed;
  if (flags.version) {
    std::fputs(vostrel::updater::VersionLine().c_str(), stdout);
    return 0;
  }

  // The signals that end a window-less run are taken before any thread of ours starts.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  if (flags.no_window) pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  vostrel::log::SetDefaultSink(vostrel::debuglog::NewSink());
  // SQLite's process-wide settings go in before anything in the process uses SQLite.
  vostrel::store::ConfigureSqlite();
  // The co-worker takes part in calls only where the call helper and Node are installed; the hook
  // is set here, once, before any co-worker starts.
  vostrel::bridge::livecall::Install();

  // A live -smoke run takes its picture on SIGUSR2. The toolkit's libraries start threads of
  // their own that do not keep a blocked mask, so the signal is taken by a handler that only
  // writes to a pipe. (SIGUSR1 is not free: WebKit's JavaScript engine suspends threads with it.)
  const bool live_smoke = !flags.preview && !flags.smoke.empty() && !flags.no_window;
  int picture_pipe[2] = {-1, -1};
  if (live_smoke) {
    if (pipe2(picture_pipe, O_CLOEXEC) != 0)
      Fatal("vostrel: pipe: " + std::string(strerror(errno)));
    g_picture_fd = picture_pipe[1];
    struct sigaction action {};
    action.sa_handler = OnPictureSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGUSR2, &action, nullptr);
    std::printf("vostrel: SIGUSR2 to pid %d takes the picture\n", static_cast<int>(getpid()));
    std::fflush(stdout);
  }

  // The chat model: the seeded sample in preview mode, else the App, whose data directory,
  // database, default server and single sign-on settings come from the flags.
  std::unique_ptr<vostrel::shell::Source> sample;
  std::unique_ptr<vostrel::app::App> app;
  std::unique_ptr<desktop::LiveCore> core;
  vostrel::shell::Source* model = nullptr;
  std::string instance_id = "app.vostrel.Vostrel";
  int folder_lock = -1;
  if (flags.preview) {
    sample = vostrel::shell::Sample();
    model = sample.get();
  } else {
    // One running copy per data folder: a second start shows the first one's window.
    std::string folder = flags.root;
    if (folder.empty() && !flags.db.empty()) {
      folder = std::filesystem::path(flags.db).parent_path().string();
      if (folder.empty()) folder = ".";
    }
    if (folder.empty()) {
      if (auto root = vostrel::app::defaultRoot(); root) folder = *root;
    }
    if (!folder.empty()) {
      instance_id = desktop::InstanceID(folder);
      if (!flags.no_window && desktop::HandOverToRunning(instance_id)) {
        std::printf("vostrel: showing the copy that already runs on %s\n", folder.c_str());
        return 0;
      }
      auto locked = desktop::LockDataFolder(folder);
      if (!locked && vostrel::Is(locked.error(), desktop::ErrAlreadyRunning)) {
        Fatal(locked.error().Text());
      }
      // Other lock failures (an unreadable folder) are left to the App, which words them.
      if (locked) folder_lock = *locked;
    }
    auto made = vostrel::app::App::New({
        .Root = flags.root,
        .DBPath = flags.db,
        .DefaultServerURL = flags.server,
        .Zav = {.Issuer = flags.zav_issuer,
                .AuthorizeURL = flags.zav_authorize,
                .TokenURL = flags.zav_token,
                .ClientID = flags.zav_client_id,
                .RedirectURI = flags.zav_redirect},
    });
    if (!made) Fatal(made.error().Text());
    app = std::move(*made);
    core = std::make_unique<desktop::LiveCore>(app.get(), flags.zav_client_id);
    model = app.get();
  }
  std::unique_ptr<ws::Shell> shell;
  std::atomic<int> exit_code{kTimedOut};
  std::mutex mu;
  std::condition_variable cv;
  bool page_loaded = false;   // guarded by mu
  bool finished = false;      // guarded by mu
  bool reload_asked = false;  // guarded by mu

  ObservedSource src(model, [&](std::string_view call) {
    {
      std::lock_guard l(mu);
      // Live: only the page loaded again for the picture counts.
      bool shows = flags.preview ? call == "History" : reload_asked && call == "Snapshot";
      if (!shows || page_loaded) return;
      page_loaded = true;
    }
    cv.notify_all();
  });

  auto dispatcher = ws::Dispatcher::New();
  // Notifications, the tray and the dock badge live with the window. The local agent exists in
  // a live run with an agent API to redeem its credential at; without one its calls answer as
  // without an agent.
  std::unique_ptr<desktop::Notifier> notifier;
  std::unique_ptr<desktop::DockService> dock_service;
  if (!flags.no_window) {
    notifier = desktop::NewLibnotifyNotifier();
    if (auto d = desktop::NewLauncherEntryDock(); d) dock_service = std::move(*d);
  }
  auto debug_line = [](const std::string& line) { vostrel::debuglog::Printf("%s", line); };
  desktop::DockBadge dock(dock_service.get(), debug_line);
  LateTrayItem tray_item;
  std::unique_ptr<desktop::Tray> tray;
  desktop::Attention attention({});
  auto emit = [&](std::string_view name, vostrel::webshell::Json payload) {
    dispatcher->Emit(name, std::move(payload));
  };
  std::unique_ptr<desktop::LocalAgent> agent;
  if (app && !flags.zav_api.empty()) {
    auto made_agent = desktop::LocalAgent::New({
        .options =
            {
                .Root = app->Root(),
                .ServerURL = [a = app.get(),
                              fallback = flags.server] { return a->ServerURL(fallback); },
                .IdentityURL = flags.zav_api,
                .DeviceName = "Local agent on " + desktop::hostName(),
                .Suite = {.GarvelURL = flags.garvel_url,
                          .BrevinURL = std::string(desktop::kBrevinURL),
                          .CorlaneURL = std::string(desktop::kCorlaneURL),
                          .DunmereURL = std::string(desktop::kDunmereURL)},
                .CallsAvailable = vostrel::bridge::coworker::CallsAvailable(),
                .Log = vostrel::log::Logger(vostrel::debuglog::NewSink()).Component("local-agent"),
            },
        .attention = &attention,
        // Permission notifications are posted from the main thread, so that the co-worker's
        // threads never wait for the window (nor for its shutdown).
        .post = flags.no_window ? std::function<void(std::function<void()>)>()
                                : [](std::function<void()> fn) { desktop::OnMain(std::move(fn)); },
    });
    if (!made_agent) Fatal(made_agent.error().Text());
    agent = std::move(*made_agent);
  }
  attention.Attach({.agent = agent.get(), .emit = emit});
  // Resume starts the agent in the background when its settings say enabled; quitting cancels
  // a start still under way, stops the agent and then waits for the task.
  auto [resume_ctx, cancel_resume] = vostrel::WithCancel(Context::Background());
  std::thread resume;
  auto start_agent = [&] {
    if (agent) resume = std::thread([&, ctx = resume_ctx] { agent->Resume(ctx); });
  };
  auto stop_agent = [&] {
    cancel_resume();
    if (agent) agent->Close();
  };
  auto service = desktop::ChatService::New({.dispatcher = dispatcher.get(),
                                            .src = &src,
                                            .app = core.get(),
                                            .admin_url = flags.admin_url,
                                            .attention = &attention});
  if (!service) Fatal(service.error().Text());
  // The self-updater (none in preview mode); it quits the window once a new copy is in place.
  auto updates = desktop::StartUpdates({
      .dispatcher = dispatcher.get(),
      .manifest_url = flags.preview ? "" : desktop::kUpdateManifestURL,
      .args = args,
      .quit =
          [&shell] {
            if (shell) shell->Quit();
          },
  });
  if (!updates) Fatal(updates.error().Text());

#if VOSTREL_FRONTEND_BUILT
  ws::Assets assets(desktop::FrontendFiles());
#else
  ws::Assets assets(ws::PlaceholderFiles());
#endif

  ws::ScriptedFileDialog scripted_files;
  std::unique_ptr<ws::Bridge> bridge;
  if (flags.bridge) {
    auto b = ws::Bridge::Start({.dispatcher = dispatcher.get(), .assets = &assets});
    if (!b) Fatal(b.error().Text());
    bridge = std::move(*b);
    std::printf("vostrel: bridge at %s\n", bridge->OpenURL().c_str());
    std::fflush(stdout);
  }

  // After the bridge and the dispatcher no call reaches the agent; it is stopped once more, in
  // case a last call started it again.
  auto close_all = [&] {
    if (bridge) bridge->Close();
    dispatcher->Close();
    if (resume.joinable()) resume.join();
    stop_agent();
  };

  if (flags.no_window) {
    // No window, no dialog: the bridge's page tests say what the dialog answers next.
    if (bridge) {
      if (auto hook = desktop::BindPickHook(*dispatcher, scripted_files); !hook) {
        Fatal(hook.error().Text());
      }
      (*service)->AttachFiles(&scripted_files);
    }
    (void)(*service)->ServiceStartup();
    start_agent();
    int sig = 0;
    sigwait(&stop_signals, &sig);
    stop_agent();
    auto down = (*service)->ServiceShutdown();
    close_all();
    if (!down) Fatal(down.error().Text());
    return 0;
  }

  tray =
      std::make_unique<desktop::Tray>(desktop::TrayConfig{.item = &tray_item, .log = debug_line});
  std::thread notification_state;
  std::mutex checks_mu;
  std::vector<std::thread> checks;  // guarded by checks_mu: the menu's update checks
  auto made = ws::Shell::New({
      .application_id = instance_id,
      .dispatcher = dispatcher.get(),
      .assets = &assets,
      .on_started =
          [&] {
            (void)(*service)->ServiceStartup();
            (void)(*updates)->ServiceStartup();
            notification_state = std::thread([&] { attention.LogNotificationState(); });
          },
      .on_shutdown =
          [&] {
            (void)(*updates)->ServiceShutdown();
            // The agent stops before the App closes.
            stop_agent();
            if (auto down = (*service)->ServiceShutdown(); !down) {
              vostrel::debuglog::Printf("native: shutdown: %v", down.error().Text());
            }
          },
      .on_window =
          [&](void* window) {
            desktop::InstallAppMenu(
                window, {
                            .updates = (*updates)->State().supported,
                            .check =
                                [&] {
                                  std::lock_guard l(checks_mu);
                                  checks.emplace_back([&] {
                                    desktop::CheckFromMenu(**updates, [&](const std::string& note) {
                                      auto j = vostrel::webshell::Json::parse(note, nullptr, false);
                                      dispatcher->Emit("update:note", std::move(j));
                                    });
                                  });
                                },
                            .quit = [&] { shell->Quit(); },
                            .close = [&] { shell->CloseWindow(); },
                        });
            auto item = desktop::NewIndicatorItem({
                .open = [&] { shell->Present(); },
                .quit = [&] { shell->Quit(); },
            });
            if (item) {
              tray_item.inner = std::move(*item);
            } else {
              vostrel::debuglog::Printf("tray: %v", item.error().Text());
            }
          },
      .hide_on_close = [&] { return attention.HideInsteadOfClose(); },
      .unique = !flags.preview,
  });
  if (!made) Fatal(made.error().Text());
  shell = std::move(*made);
  (*service)->AttachWindow([&] { shell->Present(); });
  (*service)->AttachFiles(shell->Files());
  attention.Attach({
      .notifier = notifier.get(),
      .tray = tray.get(),
      .dock = &dock,
      .agent = agent.get(),
      .folders = shell->Files(),
      .present = [&](const std::string& token) { shell->Present(token); },
      .emit = emit,
  });
  if (notifier) {
    notifier->OnAnswer(
        [&](const desktop::NotificationAnswer& a) { attention.OnNotificationClicked(a); });
  }

  // Live -smoke: SIGUSR2 loads the page again and starts the wait for its workspace.
  std::thread picture_signals;
  if (live_smoke) {
    picture_signals = std::thread([&] {
      for (;;) {
        char what = 0;
        ssize_t n = read(picture_pipe[0], &what, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n != 1 || what != kPictureAsked) return;
        {
          std::lock_guard l(mu);
          if (finished) return;
          reload_asked = true;
          page_loaded = false;
        }
        cv.notify_all();
        shell->Reload();
      }
    });
  }

  // -smoke: once the page shows the workspace, take pictures until one is not blank.
  std::thread smoke;
  if (!flags.smoke.empty()) {
    smoke = std::thread([&] {
      std::unique_lock l(mu);
      if (live_smoke) cv.wait(l, [&] { return reload_asked || finished; });
      auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      if (!cv.wait_until(l, deadline, [&] { return page_loaded || finished; }) || finished) {
        l.unlock();
        if (!finished) std::fprintf(stderr, "vostrel: the page did not show the workspace\n");
        shell->Quit();
        return;
      }
      for (int attempt = 0; attempt < 40 && !finished; ++attempt) {
        // The page renders the model after the call returns; give it a moment each time.
        if (cv.wait_for(l, std::chrono::milliseconds(250), [&] { return finished; })) return;
        l.unlock();
        // Shared with the snapshot's callback, which may come after this wait gave up.
        struct Shot {
          std::mutex mu;
          std::condition_variable cv;
          int result = -1;  // guarded by mu
        };
        auto shot = std::make_shared<Shot>();
        std::string path = flags.smoke;
        shell->Post([&shell_ref = *shell, shot, path] {
          shell_ref.Snapshot([shot, path](Result<ws::Image> image) {
            int code = kBlank;
            if (image && image->CountDiffering() > 5000) {
              code = 0;
              if (auto w = ws::WritePng(*image, path); !w) {
                std::fprintf(stderr, "vostrel: %s\n", w.error().Text().c_str());
                code = kBlank;
              }
            }
            std::lock_guard sl(shot->mu);
            shot->result = code;
            shot->cv.notify_all();
          });
        });
        int result = -1;
        {
          std::unique_lock sl(shot->mu);
          shot->cv.wait_for(sl, std::chrono::seconds(10), [&] { return shot->result >= 0; });
          result = shot->result;
        }
        l.lock();
        if (result == 0) {
          exit_code = 0;
          l.unlock();
          shell->CloseWindow();
          return;
        }
        exit_code = kBlank;
      }
      l.unlock();
      shell->Quit();
    });
  }

  start_agent();
  auto run = shell->Run();
  if (notification_state.joinable()) notification_state.join();
  {
    std::lock_guard l(checks_mu);
    for (auto& t : checks) t.join();
  }
  {
    std::lock_guard l(mu);
    finished = true;
  }
  cv.notify_all();
  if (smoke.joinable()) smoke.join();
  if (picture_signals.joinable()) {
    char quit = 'q';
    (void)!write(picture_pipe[1], &quit, 1);
    picture_signals.join();
  }
  close_all();
  if (folder_lock >= 0) close(folder_lock);
  if (!run) Fatal(run.error().Text());
  return flags.smoke.empty() ? 0 : exit_code.load();
}
