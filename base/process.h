#pragma once
// A child process started from an argument vector (no shell), in a process group of its own, with
// close-on-exec pipes to its standard input and from its standard output, and its standard error
// copied to a callback by a thread the Process owns.
//
// The child is reaped only by Wait(), so until then its process group id stays reserved and Kill()
// reaches every member of the group, grandchildren included, even when the child itself has
// already exited.

#include <sys/types.h>

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"

namespace vostrel {

struct ProcessOptions {
  // argv[0] is the program; a name without a slash is looked up on the search path.
  std::vector<std::string> argv = {};
  // Working folder of the child; empty: ours.
  std::string dir = {};
  // The child's whole environment as NAME=value entries; absent: ours.
  std::optional<std::vector<std::string>> env = {};
  // A pipe to the child's standard input; otherwise it reads /dev/null.
  bool pipe_stdin = false;
  // A pipe from the child's standard output; otherwise it goes to /dev/null.
  bool pipe_stdout = false;
  // When set, the child's standard error is copied to it, chunk by chunk, on a thread of the
  // Process; otherwise it goes to /dev/null.
  std::function<void(std::string_view)> on_stderr = {};
};

class Process {
 public:
  // Starts the child. A failure to start it (program not found, not executable, bad folder) is an
  // error whose text is the system's reason.
  static Result<std::unique_ptr<Process>> Start(const ProcessOptions& options);

  // Kills the group and reaps the child when Wait has not done so.
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }

  // Writes all of data to the child's standard input. A child that closed it (or exited) gives
  // "broken pipe" rather than a SIGPIPE to our process.
  Result<> WriteStdin(std::string_view data);
  // Closes our end of the child's standard input (end of input for the child). Idempotent.
  void CloseStdin();
  // Reads what the child wrote to standard output; 0 at end of file. One reader at a time.
  Result<size_t> ReadStdout(std::span<char> buf);

  // Sends SIGKILL to the child's whole process group, unless the child has been reaped.
  void Kill();

  // Waits until the child has ended and its standard error has closed, reaps it and returns how it
  // ended: ok for status 0, otherwise an error "exit status N" or "signal: killed" (the signal's
  // name). Later calls return the same outcome at once. Safe to call from one thread while others
  // call Kill, WriteStdin or CloseStdin.
  Result<> Wait();

 private:
  struct Impl;
  explicit Process(std::unique_ptr<Impl> impl, pid_t pid);
  std::unique_ptr<Impl> impl_;
  pid_t pid_;
};

}  // namespace vostrel
