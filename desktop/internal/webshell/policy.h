#pragma once
// Where the window may go. The page lives at the app's own origin, vostrel://app; every other
// address leaves the window: http, https, mailto and tel go to the desktop's URL opener
// (xdg-open, started without a shell), anything else is refused.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"

namespace vostrel::webshell {

inline constexpr std::string_view kAppScheme = "vostrel";
inline constexpr std::string_view kAppOrigin = "vostrel://app";

// The address is not one the URL opener accepts.
inline const Error ErrNotOpenable = Error::Sentinel("webshell: address cannot be opened");

enum class Navigation {
  kAllow,           // the app's own origin (or about:blank): the window goes there
  kOpenExternally,  // stays put; the address goes to the URL opener
  kRefuse,          // stays put; nothing happens
};

// True for addresses at the app's own origin: scheme vostrel, host app (both in any case), no
// user, no port.
bool IsAppOrigin(std::string_view uri);
// True for addresses the URL opener accepts: http:// or https:// with a host, mailto: or tel:
// with something after the colon; never with spaces or control characters.
bool IsExternalURL(std::string_view uri);
Navigation DecideNavigation(std::string_view uri);

// What a page asks to use.
struct PermissionAsk {
  bool microphone = false;
  bool camera = false;
  bool screen = false;        // screen or window capture
  bool device_names = false;  // the names of the microphones and cameras, for a picker
  bool other = false;         // anything else (location, notifications, clipboard, ...)
};

// The microphone, the camera and their names are granted to the app's own pages; everything
// else, and anything asked by another page, is refused.
bool GrantPermission(const PermissionAsk& ask, std::string_view page_uri);

// Starts a program from its argument vector, without a shell, and does not wait for it.
using Launcher = std::function<Result<>(const std::vector<std::string>& argv)>;

// Hands an address to the desktop's URL opener: launch({"xdg-open", uri}). ErrNotOpenable
// for an address IsExternalURL refuses; nothing is started then.
Result<> OpenExternal(std::string_view uri, const Launcher& launch);

}  // namespace vostrel::webshell
