#pragma once
// Running a window program from a test: on a virtual display of its own with a D-Bus session of
// its own (headless.sh beside this file, which scripts/run.sh uses too), its output into a file.

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace vostrel::webshell::testing {

// Why the window cannot be opened here (a tool is missing), or nothing when it can.
std::optional<std::string> HeadlessMissing();

// argv run under the headless launcher.
std::vector<std::string> Headless(const std::vector<std::string>& argv);

struct RunOptions {
  // Set in the process's environment ("NAME=value"), in place of this process's NAME.
  std::vector<std::string> env{};
  bool drop_display = false;  // leave DISPLAY and WAYLAND_DISPLAY out
};

// Starts argv (found on PATH) with stdout and stderr into the file `log` (truncated) and returns
// without waiting: its process id, or -1 when it could not start.
pid_t StartProgram(const std::vector<std::string>& argv, const std::string& log,
                   const RunOptions& options = {});

// Runs argv (found on PATH) with stdout and stderr into the file `log`; the exit status, or -1
// when it could not start or did not exit.
int RunProgram(const std::vector<std::string>& argv, const std::string& log,
               const RunOptions& options = {});

// The whole file; empty when it cannot be read.
std::string ReadAll(const std::string& path);

}  // namespace vostrel::webshell::testing
