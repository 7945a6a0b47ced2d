#include "desktop/mainthread.h"

#include <glib.h>

#include <condition_variable>
#include <memory>
#include <mutex>

namespace vostrel::desktop {

namespace {

gboolean RunOnce(gpointer data) {
  (*static_cast<std::function<void()>*>(data))();
  return G_SOURCE_REMOVE;
}

void Destroy(gpointer data) { delete static_cast<std::function<void()>*>(data); }

}  // namespace

void OnMain(std::function<void()> fn) {
  if (g_main_context_is_owner(g_main_context_default())) {
    fn();
    return;
  }
  // Queued rather than invoked: g_main_context_invoke would run fn on the caller's thread
  // whenever the main loop is between iterations.
  g_idle_add_full(G_PRIORITY_DEFAULT, RunOnce, new std::function<void()>(std::move(fn)), Destroy);
}

void OnMainAndWait(std::function<void()> fn) {
  // The loop holds the context for as long as it runs; when nobody runs it (before the loop
  // starts, after it ends, in tests without one) the caller takes it for the call.
  GMainContext* main = g_main_context_default();
  if (g_main_context_acquire(main)) {
    fn();
    g_main_context_release(main);
    return;
  }
  struct Wait {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;  // guarded by mu
  };
  auto wait = std::make_shared<Wait>();
  OnMain([wait, fn = std::move(fn)] {
    fn();
    std::lock_guard l(wait->mu);
    wait->done = true;
    wait->cv.notify_all();
  });
  std::unique_lock l(wait->mu);
  wait->cv.wait(l, [&] { return wait->done; });
}

}  // namespace vostrel::desktop
