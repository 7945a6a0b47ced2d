#pragma once
// Structured logging: a level, a message and key=value attributes, written to a replaceable sink.
//
// Libraries report background failures here instead of dropping them. The default sink writes
// one text line per record to stderr; the desktop replaces it with its debug log. A Logger is a
// cheap value that carries attributes (such as "component") added to every record it writes.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/error.h"

namespace vostrel::log {

enum class Level { kDebug, kInfo, kWarn, kError };

// "DEBUG", "INFO", "WARN", "ERROR".
std::string_view LevelName(Level level);

struct Attr {
  std::string key;
  std::string value;

  Attr(std::string_view k, std::string_view v) : key(k), value(v) {}
  Attr(std::string_view k, const char* v) : key(k), value(v ? v : "") {}
  Attr(std::string_view k, const std::string& v) : key(k), value(v) {}
  Attr(std::string_view k, const Error& e) : key(k), value(e.Text()) {}
  Attr(std::string_view k, bool v) : key(k), value(v ? "true" : "false") {}
  template <typename I>
  requires(std::is_integral_v<I> && !std::is_same_v<I, bool>) Attr(std::string_view k, I v)
      : key(k), value(std::to_string(v)) {}
  Attr(std::string_view k, Duration d);

  bool operator==(const Attr&) const = default;
};

struct Record {
  TimePoint time;
  Level level = Level::kInfo;
  std::string message;
  std::vector<Attr> attrs;

  // The value of the first attribute named key, or "" when there is none.
  std::string Get(std::string_view key) const;
};

// One line: time=2026-12-16T10:14:47.123456Z level=WARN msg="..." key=value ...
// Values with spaces, quotes, '=' or control characters are quoted as Go's strconv.Quote does.
std::string FormatLine(const Record& r);

class Sink {
 public:
  virtual ~Sink() = default;
  // Called from any thread; implementations synchronise themselves and must not log.
  virtual void Write(const Record& r) = 0;
};

// Writes FormatLine(r) and a newline to stderr.
std::shared_ptr<Sink> StderrSink();

// Keeps every record in memory; tests read them back.
class RecordingSink : public Sink {
 public:
  void Write(const Record& r) override;
  std::vector<Record> Records() const;
  // Records whose message contains text.
  std::vector<Record> Matching(std::string_view text) const;
  void Clear();

 private:
  mutable std::mutex mu_;
  std::vector<Record> records_;  // guarded by mu_
};

// The process-wide sink behind loggers that have none of their own. Replacing it is safe at any
// time; a record already being written finishes on the old sink.
void SetDefaultSink(std::shared_ptr<Sink> sink);
std::shared_ptr<Sink> DefaultSink();
// Records below this level are dropped by the default sink's loggers (default: kInfo).
void SetMinLevel(Level level);

class Logger {
 public:
  // Writes to the process-wide default sink.
  Logger() = default;
  explicit Logger(std::shared_ptr<Sink> sink) : sink_(std::move(sink)) {}

  // A logger that adds these attributes to every record.
  Logger With(std::vector<Attr> attrs) const;
  Logger Component(std::string_view name) const { return With({{"component", name}}); }

  void Log(Level level, std::string_view message, std::vector<Attr> attrs = {}) const;
  void Debug(std::string_view m, std::vector<Attr> a = {}) const {
    Log(Level::kDebug, m, std::move(a));
  }
  void Info(std::string_view m, std::vector<Attr> a = {}) const {
    Log(Level::kInfo, m, std::move(a));
  }
  void Warn(std::string_view m, std::vector<Attr> a = {}) const {
    Log(Level::kWarn, m, std::move(a));
  }
  void Error(std::string_view m, std::vector<Attr> a = {}) const {
    Log(Level::kError, m, std::move(a));
  }

 private:
  std::shared_ptr<Sink> sink_;  // null: the default sink
  std::vector<Attr> attrs_;
};

}  // namespace vostrel::log
