#pragma once
// The per-user debug log: one text file that the application core, the desktop shell, the front
// end and the local agent write lines into, each line also going to standard error.
//
// File lines begin with the local date and time to the microsecond ("2026/12/16 10:14:47.123456
// "). The file is opened once per process, on the first line, in append mode and created 0600
// when missing (its folder is not created here). If that first open fails, every later line goes
// to standard error only. Lines are written whole with one append each, so lines from different
// threads never interleave. The file is kept below a size cap: when it grows past it, only its
// newest part (about half the cap, from a line start) is kept.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/format.h"
#include "base/log.h"

namespace vostrel::debuglog {

inline constexpr int64_t kDefaultMaxBytes = 8 << 20;

// Where the debug log lives: the per-user configuration directory ($XDG_CONFIG_HOME, else
// $HOME/.config), then "chat", then "debug.log". Empty when neither variable names a directory
// (a relative $XDG_CONFIG_HOME names none).
std::optional<std::string> Path();

struct Config {
  std::optional<std::string> Path{};  // none: standard error only
  int64_t MaxBytes = 0;               // 0: kDefaultMaxBytes
  Clock* clock = nullptr;             // null: the real clock; the file prefix uses local time
  // Receives every line with the standard log's own prefix ("2026/12/16 10:14:47 ") and a line
  // feed, one call at a time. Null: standard error.
  std::function<void(std::string_view)> Stderr{};
};

// One debug log. The process has one (Printf); tests make their own.
class Log {
 public:
  explicit Log(Config cfg);
  ~Log();
  Log(const Log&) = delete;
  Log& operator=(const Log&) = delete;

  // Writes one line (a line feed is added when missing) to the file and to standard error.
  void Print(std::string_view text);

 private:
  void OpenOnce();                 // mu_ held
  void Trim();                     // mu_ held: keeps the newest part of the file
  std::string FilePrefix() const;  // local date and time with microseconds
  std::string StdPrefix() const;   // local date and time in whole seconds

  Config cfg_;
  std::mutex mu_{};      // guards opened_, fd_, size_ and every write to the file
  bool opened_ = false;  // the one open attempt was made
  int fd_ = -1;
  int64_t size_ = 0;
  std::mutex std_mu_{};  // serialises the lines to standard error (or cfg_.Stderr)
};

// The process's debug log at Path().
Log& Default();

// Formats one line (Go-style verbs, base/format.h) and writes it to the process's debug log.
template <typename... Args>
void Printf(std::string_view format, const Args&... args) {
  Default().Print(Sprintf(format, args...));
}

// A byte sink that turns each write into one log line: trailing line feeds are dropped and the
// whole length is reported written, whatever happened to the file.
class LineWriter {
 public:
  explicit LineWriter(Log* log = nullptr) : log_(log) {}
  size_t Write(std::span<const uint8_t> bytes);
  size_t Write(std::string_view text);

 private:
  Log* log_;  // null: the process's log
};

// A sink for base/log: each record becomes one line (log::FormatLine) of the debug log. Put it
// in place with log::SetDefaultSink so that library logs land in the same file.
std::shared_ptr<log::Sink> NewSink(Log* log = nullptr);

// The text with secrets cut out: the query and fragment of every address ("scheme://..."),
// bearer tokens, JSON web tokens and the values of token, secret, jwt, password, passphrase,
// signature and code fields written as key=value or "key":"value".
std::string Redact(std::string_view text);

}  // namespace vostrel::debuglog
