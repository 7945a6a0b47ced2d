#pragma once
// The shell WebSocket of the fake platform (Beast stays in shell_server.cc).

#include "tests/cloudserver/server.h"

namespace vostrel::httpkit {
class Exchange;
}

namespace vostrel::cloudserver {

// Accepts the upgrade on the exchange's connection and plays the script; returns what was seen.
ShellSession PlayShell(httpkit::Exchange& ex, const ShellScript& script);

}  // namespace vostrel::cloudserver
