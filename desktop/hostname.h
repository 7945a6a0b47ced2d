#pragma once
// The computer's name as the desktop shows it to people (the local agent's device name).

#include <functional>
#include <optional>
#include <string>

namespace vostrel::desktop {

// The host name from the operating system, or "this computer" when it cannot be read or is
// empty. A name longer than five characters that ends with ".local" (case-sensitive) loses that
// ending once.
std::string hostName();

// The same over a given reader of the raw name (none: unreadable), for tests.
std::string hostName(const std::function<std::optional<std::string>()>& read);

}  // namespace vostrel::desktop
