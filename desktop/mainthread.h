#pragma once
// Running work on the thread that runs GLib's default main context: the toolkit, the indicator
// and libnotify are called only there. GLib headers stay in mainthread.cc.

#include <functional>

namespace vostrel::desktop {

// Runs fn on the main context's thread: at once when the caller is that thread, else queued.
void OnMain(std::function<void()> fn);

// Runs fn on the main context's thread and waits for it; when no loop runs the context, on the
// caller's thread. Never call it while holding a lock the main thread may wait for.
void OnMainAndWait(std::function<void()> fn);

}  // namespace vostrel::desktop
