/*
 * Turns the machine's raw host name into display text: the system reader feeds the overload that
 * applies the fallback and the suffix rule.
 */
#include "desktop/hostname.h"

#include <limits.h>
#include <unistd.h>

#include <string_view>

namespace vostrel::desktop {

std::string hostName(const std::function<std::optional<std::string>()>& read) {
  std::optional<std::string> name = read();
  if (!name || name->empty()) return "this computer";
  constexpr std::string_view kLocal = ".local";
  if (name->size() > 5 && name->ends_with(kLocal)) name->resize(name->size() - kLocal.size());
  return *name;
}

std::string hostName() {
  return hostName([]() -> std::optional<std::string> {
    char buf[HOST_NAME_MAX + 1] = {};
    // The last byte is kept out of the call, so the buffer ends in a zero even if the name is cut.
    if (gethostname(buf, sizeof buf - 1) != 0) return std::nullopt;
    return std::string(buf);
  });
}

}  // namespace vostrel::desktop
