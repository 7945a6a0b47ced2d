#pragma once
// The desktop program's command line. Flags are a dash and a name ("-preview", "--server"), with
// the value either in the next argument ("-server URL") or joined by an equals sign
// ("-server=URL"); a boolean flag given alone means true, and takes a value only when it is
// joined ("-preview=false"). Parsing stops at the first argument that is not a flag, or after
// "--"; what follows is left alone.

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"

namespace vostrel::desktop {

// The command line names a flag that does not exist, lacks a value or has a value that does
// not parse. The error's text says which.
inline const Error ErrUsage = Error::Sentinel("flag: bad command line");
// -h or -help was given.
inline const Error ErrHelp = Error::Sentinel("flag: help requested");

struct Flags {
  std::string server = "https://chat.vostrel.app";
  std::string root{};
  std::string db{};
  bool preview = false;
  std::string zav_issuer = "https://id.zav.app";
  std::string zav_client_id = "zav_5c1e0b7d9a2f4e6c8b3a1d0f7e9c2b4a";
  std::string zav_redirect = "http://127.0.0.1:8721/callback";
  std::string zav_authorize = "https://id.zav.app/consent";
  std::string zav_token = "https://id.zav.app/oauth/token";
  std::string admin_url = "https://admin.zav.app";
  std::string zav_api = "https://api.zav.app";
  std::string garvel_url = "https://garvel.zav.app";

  // Development and tests only.
  bool bridge = false;     // also serve the front end on a loopback address, printed at start
  bool no_window = false;  // no window: with -bridge, serve until SIGINT or SIGTERM
  std::string smoke{};  // write a picture of the window there once the workspace shows, then quit
};

// Parses the arguments after the program's name into flags (starting from the defaults).
// Errors: ErrUsage (with the reason) and ErrHelp.
Result<Flags> ParseFlags(const std::vector<std::string>& args);

// The usage text: every flag with its usage line and, when it is not empty or false, its
// default.
std::string Usage(std::string_view program);

}  // namespace vostrel::desktop
