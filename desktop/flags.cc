#include "desktop/flags.h"

#include <functional>
#include <optional>

#include "base/format.h"

namespace vostrel::desktop {
namespace {

struct FlagDef {
  std::string_view name;
  std::string_view usage;
  std::string Flags::*text = nullptr;  // a text flag
  bool Flags::*boolean = nullptr;      // or a boolean one
};

const std::vector<FlagDef>& Defs() {
  static const std::vector<FlagDef> defs = {
      {"admin-url", "admin console URL offered in the account menu; empty hides it",
       &Flags::admin_url},
      {"bridge",
       "also serve the window's calls and files on a loopback address, printed at start "
       "(development and tests only)",
       nullptr, &Flags::bridge},
      {"db",
       "use this encrypted database as an account, wherever it is; the registry is kept beside "
       "it",
       &Flags::db},
      {"garvel-url",
       "Garvel, through which the local agent reaches Brevin, Corlane and Dunmere; empty leaves "
       "it with chat only",
       &Flags::garvel_url},
      {"no-window",
       "open no window; with -bridge, serve until interrupted (development and tests "
       "only)",
       nullptr, &Flags::no_window},
      {"preview", "run the shell against seeded sample data, with no server and no sign-in",
       nullptr, &Flags::preview},
      {"root",
       "directory holding the account registry and each account's encrypted database (default: "
       "per-user config dir)",
       &Flags::root},
      {"server", "parleyd base URL to prefill on the sign-in screen", &Flags::server},
      {"smoke",
       "write a picture of the window to this PNG file once the page shows the workspace, then "
       "quit; signed in, the page is loaded again for it on SIGUSR2 (tests only)",
       &Flags::smoke},
      {"zav-api",
       "Zav API base the local agent redeems its credential at; empty disables the local agent",
       &Flags::zav_api},
      {"zav-authorize", "consent screen URL; empty derives it from -zav-issuer",
       &Flags::zav_authorize},
      {"zav-client-id", "OAuth client id registered for this app; empty disables Zav sign-in",
       &Flags::zav_client_id},
      {"zav-issuer", "Zav base URL for single sign-on", &Flags::zav_issuer},
      {"zav-redirect",
       "loopback redirect URI; must match the one registered for the client exactly",
       &Flags::zav_redirect},
      {"zav-token", "token endpoint URL; empty derives it from -zav-issuer", &Flags::zav_token},
  };
  return defs;
}

const FlagDef* Find(std::string_view name) {
  for (const auto& d : Defs()) {
    if (d.name == name) return &d;
  }
  return nullptr;
}

// The boolean texts the command line accepts.
std::optional<bool> ParseBool(std::string_view v) {
  for (std::string_view t : {"1", "t", "T", "true", "TRUE", "True"}) {
    if (v == t) return true;
  }
  for (std::string_view f : {"0", "f", "F", "false", "FALSE", "False"}) {
    if (v == f) return false;
  }
  return std::nullopt;
}

Error UsageError(std::string_view format, std::string_view arg) {
  return Error::Wrapping(Sprintf(format, arg), {ErrUsage});
}

}  // namespace

Result<Flags> ParseFlags(const std::vector<std::string>& args) {
  Flags flags;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;  // the first non-flag ends the flags
    size_t dashes = arg[1] == '-' ? 2 : 1;
    if (dashes == 2 && arg.size() == 2) break;  // "--" ends the flags
    std::string_view name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return UsageError("bad flag syntax: %s", arg);
    }
    std::optional<std::string_view> value;
    if (auto eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    if (name == "h" || name == "help") return ErrHelp;
    const FlagDef* def = Find(name);
    if (def == nullptr) {
      return UsageError("flag provided but not defined: -%s", name);
    }
    if (def->boolean != nullptr) {
      if (!value) {
        flags.*def->boolean = true;
        continue;
      }
      auto b = ParseBool(*value);
      if (!b) {
        return UsageError("invalid boolean value for flag -%s",
                          std::string(name) + ": " + std::string(*value));
      }
      flags.*def->boolean = *b;
      continue;
    }
    if (!value) {
      if (i + 1 >= args.size()) {
        return UsageError("flag needs an argument: -%s", name);
      }
      value = args[++i];
    }
    flags.*def->text = std::string(*value);
  }
  return flags;
}

std::string Usage(std::string_view program) {
  std::string out = Sprintf("Usage of %s:\n", program);
  const Flags defaults;
  for (const auto& d : Defs()) {
    out += Sprintf("  -%s", d.name);
    if (d.text != nullptr) out += " string";
    out += Sprintf("\n    \t%s", d.usage);
    if (d.text != nullptr && !(defaults.*d.text).empty()) {
      out += Sprintf(" (default %q)", defaults.*d.text);
    }
    out += "\n";
  }
  return out;
}

}  // namespace vostrel::desktop
