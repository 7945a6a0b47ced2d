/*
 * Turns log records into single text lines and carries them from a Logger to a Sink. A Logger with
 * its own sink writes straight to it; one without first checks the process-wide minimum level,
 * then takes the shared default sink. The global lock covers just the copying of the sink pointer,
 * so it is not held while a sink writes. The sinks here guard their output or records with a mutex
 * of their own.
 */
#include "base/log.h"

#include <atomic>
#include <cstdio>
#include <ctime>

#include "base/format.h"

namespace vostrel::log {
namespace {

// min_level is atomic rather than guarded by mu, so a record below the level is dropped without
// taking a lock.
struct Global {
  std::mutex mu;
  std::shared_ptr<Sink> sink;  // guarded by mu
  std::atomic<int> min_level{static_cast<int>(Level::kInfo)};
};

Global& G() {
  static Global* g = [] {
    auto* n = new Global;  // never destroyed: loggers may run during exit
    n->sink = StderrSink();
    return n;
  }();
  return *g;
}

class Stderr : public Sink {
 public:
  void Write(const Record& r) override {
    // The line is built before locking and written together with its line feed in one call, which
    // keeps the lock short.
    std::string line = FormatLine(r);
    line += '\n';
    std::lock_guard lock(mu_);
    std::fwrite(line.data(), 1, line.size(), stderr);
  }

 private:
  std::mutex mu_;  // one line at a time on stderr
};

bool NeedsQuoting(std::string_view v) {
  // An empty value is written as "", so that key= is not left with nothing after it.
  if (v.empty()) return true;
  for (unsigned char c : v) {
    if (c <= ' ' || c == '"' || c == '=' || c == 0x7f || c >= 0x80) return true;
  }
  return false;
}

void AppendValue(std::string& out, std::string_view v) {
  if (NeedsQuoting(v)) {
    out += Quote(v);
  } else {
    out += v;
  }
}

std::string FormatTime(TimePoint t) {
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(us / 1'000'000);
  long frac = static_cast<long>(us % 1'000'000);
  // Division truncates towards zero, so times before 1970 leave a negative remainder. For -1 us,
  // secs is 0 and frac is -1; borrowing a second gives 23:59:59.999999 on 1969-12-31.
  if (frac < 0) {
    frac += 1'000'000;
    --secs;
  }
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%06ldZ", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, frac);
  return buf;
}

}  // namespace

Attr::Attr(std::string_view k, Duration d) : key(k), value(GoDuration(d)) {}

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::kDebug:
      return "DEBUG";
    case Level::kInfo:
      return "INFO";
    case Level::kWarn:
      return "WARN";
    case Level::kError:
      return "ERROR";
  }
  // Reached just for a number cast to Level that is none of the enumerators.
  return "INFO";
}

std::string Record::Get(std::string_view key) const {
  // The first match wins. Log puts the logger's own attributes first, so they hide an attribute of
  // the same name given with the call.
  for (const auto& a : attrs) {
    if (a.key == key) return a.value;
  }
  return "";
}

std::string FormatLine(const Record& r) {
  std::string out = "time=" + FormatTime(r.time);
  out += " level=";
  out += LevelName(r.level);
  out += " msg=";
  AppendValue(out, r.message);
  for (const auto& a : r.attrs) {
    out += ' ';
    out += a.key;
    out += '=';
    AppendValue(out, a.value);
  }
  return out;
}

std::shared_ptr<Sink> StderrSink() {
  // The pointer is kept for the life of the process, so callers share one Stderr and with it the
  // mutex that keeps lines whole.
  static auto* sink = new std::shared_ptr<Sink>(std::make_shared<Stderr>());
  return *sink;
}

void RecordingSink::Write(const Record& r) {
  std::lock_guard lock(mu_);
  records_.push_back(r);
}

std::vector<Record> RecordingSink::Records() const {
  std::lock_guard lock(mu_);
  // Returns a copy, which the caller can walk while other threads go on writing.
  return records_;
}

std::vector<Record> RecordingSink::Matching(std::string_view text) const {
  std::lock_guard lock(mu_);
  std::vector<Record> out;
  for (const auto& r : records_) {
    if (r.message.find(text) != std::string::npos) out.push_back(r);
  }
  return out;
}

void RecordingSink::Clear() {
  std::lock_guard lock(mu_);
  records_.clear();
}

void SetDefaultSink(std::shared_ptr<Sink> sink) {
  // Null brings back stderr, so the default sink is never null and Log can use it unchecked.
  if (!sink) sink = StderrSink();
  std::lock_guard lock(G().mu);
  G().sink = std::move(sink);
}

std::shared_ptr<Sink> DefaultSink() {
  std::lock_guard lock(G().mu);
  return G().sink;
}

void SetMinLevel(Level level) { G().min_level.store(static_cast<int>(level)); }

Logger Logger::With(std::vector<Attr> attrs) const {
  Logger l = *this;
  l.attrs_.insert(l.attrs_.end(), std::make_move_iterator(attrs.begin()),
                  std::make_move_iterator(attrs.end()));
  return l;
}

void Logger::Log(Level level, std::string_view message, std::vector<Attr> attrs) const {
  std::shared_ptr<Sink> sink = sink_;
  if (!sink) {
    // The minimum level applies to the default sink alone; a logger with its own sink passes on
    // records of any level.
    if (static_cast<int>(level) < G().min_level.load()) return;
    sink = DefaultSink();
  }
  Record r{
      .time = RealClock().Now(), .level = level, .message = std::string(message), .attrs = attrs_};
  r.attrs.insert(r.attrs.end(), std::make_move_iterator(attrs.begin()),
                 std::make_move_iterator(attrs.end()));
  sink->Write(r);
}

}  // namespace vostrel::log
