#pragma once
// The preview's chat model: a Source that serves one fixed, seeded model of a signed-in user with
// no server, no account and no sign-in. The person can send, react, forward, delete, mute and log
// calls inside it; every change lives in memory until the process ends and is returned directly
// by the method that made it (listeners are never called; there is no presence or huddle
// activity).
//
// The seeded model: the user "u-me" and four colleagues; workspaces "w-1" and "w-2"; six
// channels in "w-1" ("c-general", "c-eng" (active), "c-crypto", "c-design" (muted) and two
// direct messages "c-dm-<handle>"); 23 messages "m-1".."m-23" sent over the two hours after six
// hours before seeding. New messages get the ids "local-1", "local-2", ...

#include <memory>

#include "base/clock.h"
#include "desktop/internal/shell/source.h"

namespace vostrel::shell {

// The preview source, seeded now. `clock` (null: the real clock) gives the seeding time and the
// times of new messages.
std::unique_ptr<Source> Sample(Clock* clock = nullptr);

}  // namespace vostrel::shell
