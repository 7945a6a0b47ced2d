#pragma once
// The interactive shell of a running service: one WebSocket that carries the shell's input to
// the platform (binary frames), its output back (binary frames), terminal sizes ("resize" text
// frames) and the end of input ("stdin_eof", once the platform said it can take it). The local
// terminal's modes are the caller's business; the session only says whether the input is a
// terminal and forwards the sizes it is given.
//
// The token travels in the URL's `jwt` query, so the URL is never put into an error text or a
// log. A ws:// URL (from an http:// base) is refused unless its host is loopback.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "base/sync.h"

namespace vostrel::cloud {

// The end of the shell's input: what a ShellInput's Read reports when there is no more.
inline const Error ErrEndOfInput = Error::Sentinel("EOF");

// Input frames carry at most this many bytes.
inline constexpr size_t kShellInputChunk = 4096;
// How long the end of input waits for the platform's readiness before the session ends.
inline constexpr Duration kShellReadyWait = std::chrono::milliseconds(500);
// The longest message accepted from the platform.
inline constexpr uint64_t kShellReadLimit = uint64_t{1} << 20;

struct ShellOptions {
  bool TTY = false;  // whether the platform should run the shell with a terminal
};

struct TerminalSize {
  uint16_t Cols = 0;
  uint16_t Rows = 0;
};

// The stream of terminal sizes: closing it ends the session normally.
using TerminalSizes = BoundedQueue<TerminalSize>;

// Where the shell's input comes from.
class ShellInput {
 public:
  virtual ~ShellInput() = default;
  // Reads up to buf.size() bytes into buf and sets *n to how many came; the bytes count even
  // when an error comes with them. ErrEndOfInput at the end. Returns early with ctx's error
  // when ctx ends.
  virtual Result<> Read(const Context& ctx, std::span<char> buf, size_t* n) = 0;
  // The operating-system file behind the input, or -1.
  virtual int FileDescriptor() const { return -1; }
};

// Where the shell's output goes.
class ShellOutput {
 public:
  virtual ~ShellOutput() = default;
  virtual Result<> Write(std::string_view data) = 0;
};

// An open file descriptor as the input (usually 0, the standard input). Reads wait in poll so
// that the end of the context interrupts them. The descriptor is not closed.
class FileInput final : public ShellInput {
 public:
  explicit FileInput(int fd) : fd_(fd) {}
  Result<> Read(const Context& ctx, std::span<char> buf, size_t* n) override;
  int FileDescriptor() const override { return fd_; }

 private:
  int fd_;
};

// An open file descriptor as the output (usually 1, the standard output). Not closed.
class FileOutput final : public ShellOutput {
 public:
  explicit FileOutput(int fd) : fd_(fd) {}
  Result<> Write(std::string_view data) override;

 private:
  int fd_;
};

// True only for an input backed by an open file whose status query succeeds and reports a
// character device.
bool readerIsTerminal(const ShellInput& input);

}  // namespace vostrel::cloud
