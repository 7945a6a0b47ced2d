#pragma once
// The application menu: a button in the window's header bar with "Help" → "Check for Updates…"
// (only where updates are supported) and "Quit"; Ctrl+Q quits and Ctrl+W closes the window.
// The check runs on a task of its own and tells the front end how it went ("update:note").
//
// Toolkit headers stay in menu.cc.

#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "base/error.h"
#include "desktop/internal/updater/updater.h"

namespace vostrel::desktop {

// What a finished check tells: an error gives "error" with its text, an update found or being
// installed gives "found", anything else "current" with the running version.
updater::UpdateNote NoteFor(const std::optional<Error>& error, const updater::UpdateState& state);

// Emits "checking", runs the check and emits its note. `emit` takes the note's JSON.
void CheckFromMenu(updater::UpdateService& updates,
                   const std::function<void(const std::string& note_json)>& emit);

struct MenuConfig {
  bool updates = false;           // add "Help" → "Check for Updates…"
  std::function<void()> check{};  // the entry's click (starts the check elsewhere)
  std::function<void()> quit{};
  std::function<void()> close{};  // closes the window as its close button does
};

// Puts the menu button into the window's header bar (making one when the window has none).
// `gtk_window` is the GtkWindow. Main thread only.
void InstallAppMenu(void* gtk_window, MenuConfig config);

// The labels of the menu installed on the window, one per entry, submenus' entries prefixed
// with their menu's label and " → " (for tests).
std::vector<std::string> AppMenuLabels(void* gtk_window);

}  // namespace vostrel::desktop
