/*
 * Appends log lines to a size-capped file and copies them to standard error. Print completes the
 * line, then under mu_ opens the file on first use, writes, and trims once size_ passes the cap;
 * the copy goes out afterwards under std_mu_. LineWriter and the base/log sink both end in Print,
 * on the process's shared Log when they were given none. Redact stands apart: Print does not call
 * it, so text is written as it was passed in.
 */
#include "desktop/internal/debuglog/debuglog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <regex>
#include <string>
#include <vector>

namespace vostrel::debuglog {

namespace {

// A short write goes on from where it stopped and an interrupted one is repeated. On false, part
// of the data may already be written.
bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

std::tm LocalTime(TimePoint t, int64_t* micros) {
  int64_t us = std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
  int64_t secs = us / 1'000'000;
  int64_t frac = us % 1'000'000;
  // Division truncates toward zero, so a time before 1970 leaves a negative rest: -1 microsecond
  // gives secs 0 and frac -1, corrected here to secs -1 and frac 999999.
  if (frac < 0) {
    frac += 1'000'000;
    --secs;
  }
  std::time_t tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  // The variant with a caller's buffer is needed because StdPrefix runs outside both locks.
  localtime_r(&tt, &tm);
  if (micros) *micros = frac;
  return tm;
}

}  // namespace

// An empty XDG_CONFIG_HOME counts as unset and falls through to HOME; a relative one ends the
// search without trying HOME.
std::optional<std::string> Path() {
  std::string dir;
  if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && *x) {
    if (x[0] != '/') return std::nullopt;  // a relative setting names no directory
    dir = x;
  } else if (const char* h = std::getenv("HOME"); h && *h) {
    dir = std::string(h) + "/.config";
  } else {
    return std::nullopt;
  }
  return dir + "/chat/debug.log";
}

Log::Log(Config cfg) : cfg_(std::move(cfg)) {
  if (cfg_.MaxBytes <= 0) cfg_.MaxBytes = kDefaultMaxBytes;
  if (!cfg_.clock) cfg_.clock = &RealClock();
}

Log::~Log() {
  if (fd_ >= 0) ::close(fd_);
}

std::string Log::FilePrefix() const {
  int64_t us = 0;
  std::tm tm = LocalTime(cfg_.clock->Now(), &us);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d/%02d/%02d %02d:%02d:%02d.%06lld ", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                static_cast<long long>(us));
  return buf;
}

std::string Log::StdPrefix() const {
  std::tm tm = LocalTime(cfg_.clock->Now(), nullptr);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d/%02d/%02d %02d:%02d:%02d ", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

void Log::OpenOnce() {
  if (opened_) return;
  // Set before the attempt, so that each early return below counts as the one try.
  opened_ = true;
  if (!cfg_.Path) return;
  int fd = ::open(cfg_.Path->c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  struct stat st {};
  // Appending starts at the end of what earlier runs left, so those bytes count toward the cap.
  if (::fstat(fd, &st) == 0) size_ = st.st_size;
  fd_ = fd;
  if (size_ > cfg_.MaxBytes) Trim();
}

void Log::Trim() {
  // Keep about half the cap, starting at a line, so the file does not need trimming again soon.
  const std::string& path = *cfg_.Path;
  int in = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return;
  // With a cap of 1000 and a size of 1028, keep is 500 and from is 528: the last 500 bytes are
  // read, then cut to the next line start.
  int64_t keep = cfg_.MaxBytes / 2;
  int64_t from = size_ > keep ? size_ - keep : 0;
  std::string tail(static_cast<size_t>(size_ - from), '\0');
  ssize_t got = ::pread(in, tail.data(), tail.size(), from);
  ::close(in);
  if (got < 0) return;
  tail.resize(static_cast<size_t>(got));
  if (from > 0) {
    // The cut mostly falls inside a line, so everything up to the first line feed goes. A tail
    // without one is dropped whole.
    auto nl = tail.find('\n');
    tail.erase(0, nl == std::string::npos ? tail.size() : nl + 1);
  }
  std::string tmp = path + ".tmp";
  int out = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (out < 0) return;
  bool ok = WriteAll(out, tail);
  ::close(out);
  // The new content replaces the file in one step; a failure up to here leaves the log file and
  // fd_ as they were.
  if (!ok || ::rename(tmp.c_str(), path.c_str()) != 0) {
    ::unlink(tmp.c_str());
    return;
  }
  // After the rename fd_ still refers to the replaced file, so the path must be opened again for
  // new lines to land in the kept one.
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) return;  // keep writing to the old descriptor rather than lose lines
  ::close(fd_);
  fd_ = fd;
  size_ = static_cast<int64_t>(tail.size());
}

void Log::Print(std::string_view text) {
  std::string body(text);
  if (body.empty() || body.back() != '\n') body += '\n';
  {
    std::lock_guard l(mu_);
    OpenOnce();
    if (fd_ >= 0) {
      std::string line = FilePrefix() + body;
      if (WriteAll(fd_, line)) {
        size_ += static_cast<int64_t>(line.size());
        if (size_ > cfg_.MaxBytes) Trim();
      }
    }
  }
  // mu_ is released by now, so lines from different threads may come in another order here than in
  // the file.
  std::string std_line = StdPrefix() + body;
  std::lock_guard l(std_mu_);
  if (cfg_.Stderr) {
    cfg_.Stderr(std_line);
  } else {
    WriteAll(STDERR_FILENO, std_line);
  }
}

Log& Default() {
  // Not destroyed at exit, so destructors of static objects can still log.
  static Log* log = new Log(Config{.Path = Path()});  // lives until the process ends
  return *log;
}

size_t LineWriter::Write(std::string_view text) {
  // Taken before the trimming, as callers expect the full length back. Text of nothing but line
  // feeds still logs an empty line.
  size_t n = text.size();
  while (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  (log_ ? *log_ : Default()).Print(text);
  return n;
}

size_t LineWriter::Write(std::span<const uint8_t> bytes) {
  return Write(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

namespace {

class LogSink : public log::Sink {
 public:
  explicit LogSink(Log* log) : log_(log) {}
  void Write(const log::Record& r) override {
    (log_ ? *log_ : Default()).Print(log::FormatLine(r));
  }

 private:
  Log* log_;
};

}  // namespace

std::shared_ptr<log::Sink> NewSink(Log* log) { return std::make_shared<LogSink>(log); }

std::string Redact(std::string_view text) {
  static const std::regex kAddress(R"(([A-Za-z][A-Za-z0-9+.\-]*://[^\s?#"'<>`]*)[?#][^\s"'<>`]*)");
  static const std::regex kBearer(R"((bearer\s+)[^\s"',;]+)", std::regex::icase);
  static const std::regex kJWT(R"(eyJ[A-Za-z0-9_\-]+\.[A-Za-z0-9_\-]+(\.[A-Za-z0-9_\-]*)?)");
  // The name may have more word characters on either side, so access_token= matches too. After a
  // colon an opening quote is required, which leaves prose such as "token: sign" alone.
  static const std::regex kField(
      R"(((token|secret|jwt|password|passphrase|signature|code)\w*("?\s*:\s*"|=))[^\s"&,;]+)",
      std::regex::icase);
  std::string s(text);
  // Addresses go first, so that a query is cut as a whole before the field rule could pick single
  // values out of it. Later rules may match "[redacted]" again, which gives the same text.
  s = std::regex_replace(s, kAddress, "$1?[redacted]");
  s = std::regex_replace(s, kBearer, "$1[redacted]");
  s = std::regex_replace(s, kJWT, "[redacted]");
  s = std::regex_replace(s, kField, "$1[redacted]");
  return s;
}

}  // namespace vostrel::debuglog
