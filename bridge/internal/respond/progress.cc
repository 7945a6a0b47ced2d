/*
 * Turns an agent's tool uses into short status texts and sends them, paced, as one progress line.
 * describeTool parses a tool's input, words it, masks what looks secret and caps the length. step
 * stores the newest text and wakes the task thread, which sends it through flush. WaitFor is where
 * the task sleeps, and its result says whether stop, a new text, the refresh timer or a set time
 * ended the sleep. Caller, task and timer calls share their state under the mutex in sig_. finish
 * joins the task before it sends the clearing message, so no status can follow the clear.
 */
#include "bridge/internal/respond/progress.h"

#include <cctype>
#include <nlohmann/json.hpp>
#include <regex>

#include "base/text.h"

namespace vostrel::bridge::respond {

namespace {

using nlohmann::json;

constexpr size_t kMaxStatus = 120;

std::string Trim(std::string_view s) { return std::string(text::TrimSpace(s)); }

std::string FirstLine(std::string_view s) {
  std::string_view t = text::TrimSpace(s);
  size_t nl = t.find('\n');
  if (nl == std::string_view::npos) return std::string(t);
  return Trim(t.substr(0, nl)) + " …";
}

// Trailing slashes go first, so "/w/" gives "w" and not an empty string; a lone "/" stays. The
// result is a view into p.
std::string_view LastElement(std::string_view p) {
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  size_t slash = p.rfind('/');
  if (slash == std::string_view::npos || p.size() == 1) return p;
  return p.substr(slash + 1);
}

// With dir "/w/", "/w/src/a.cc" gives "src/a.cc" and "/etc/hosts", which lies outside, gives
// "hosts". A relative path, or any path when dir is empty, stays whole.
std::string ShortPath(std::string_view path, std::string_view dir) {
  std::string p = Trim(path);
  if (p.empty()) return "a file";
  if (p[0] != '/' || dir.empty()) return p;
  std::string d(dir);
  while (d.size() > 1 && d.back() == '/') d.pop_back();
  // The slash after the prefix is required, or "/wx/y.txt" would count as inside "/w". The size
  // check leaves "/w" itself to the last-element rule.
  if (p.size() > d.size() + 1 && p.compare(0, d.size(), d) == 0 && p[d.size()] == '/' && d != "/") {
    return p.substr(d.size() + 1);
  }
  if (d == "/" && p.size() > 1) return p.substr(1);
  return std::string(LastElement(p));
}

// The host of an absolute URL, or empty.
std::string HostOf(std::string_view url) {
  std::string u = Trim(url);
  size_t scheme = u.find("://");
  if (scheme == std::string::npos || scheme == 0) return "";
  std::string rest = u.substr(scheme + 3);
  // The path is cut before the search for '@', so an '@' in the path is not taken for the end of
  // user info.
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (size_t at = rest.rfind('@'); at != std::string::npos) rest = rest.substr(at + 1);
  // A bracketed IPv6 host has colons of its own, so it is taken before the port is cut at the
  // first colon.
  if (!rest.empty() && rest[0] == '[') {
    size_t close = rest.find(']');
    return close == std::string::npos ? "" : rest.substr(1, close - 1);
  }
  rest = rest.substr(0, rest.find(':'));
  return rest;
}

// "Running " and the program of a command line: past NAME=value prefixes, its last path element.
// The rest of the line (arguments, which may carry keys) is left out.
std::string ProgramOf(std::string_view command) {
  std::string line = Trim(command);
  line = line.substr(0, line.find('\n'));
  size_t i = 0;
  for (;;) {
    while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
    size_t end = i;
    while (end < line.size() && !std::isspace(static_cast<unsigned char>(line[end]))) ++end;
    std::string_view word(line.data() + i, end - i);
    size_t eq = word.find('=');
    bool assignment = eq != std::string_view::npos && eq > 0;
    // In "FOO=1 BAR=x /usr/bin/python3 tool.py" the first two words pass this check and are
    // skipped, and the third gives "python3".
    for (size_t k = 0; assignment && k < eq; ++k) {
      char c = word[k];
      if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_')) assignment = false;
    }
    if (assignment && end < line.size()) {
      i = end;
      continue;
    }
    if (assignment) return "";  // only assignments
    return std::string(LastElement(word));
  }
}

// The patterns are function-local statics: each is compiled once, on first use, and that
// initialization is thread-safe.
const std::regex& UserInfo() {
  static const std::regex re(R"(([A-Za-z][A-Za-z0-9+.\-]*://)[^/\s@?#]*@)");
  return re;
}
const std::regex& UrlQuery() {
  static const std::regex re(R"((([A-Za-z][A-Za-z0-9+.\-]*://)[^\s?#]*)[?#]\S*)");
  return re;
}
// The lookahead stops before ”, which Describe puts after a search text, so masking the last word
// leaves the closing quote in place.
const std::regex& Bearer() {
  static const std::regex re(R"(((?:[Bb]earer|BEARER)\s+)(?:(?!”)\S)+)");
  return re;
}
const std::regex& NamedSecret() {
  // A name holding token, key, secret, password or auth, then = or :, then its value.
  static const std::regex re(
      R"(([A-Za-z0-9_\-]*(?:token|key|secret|password|passwd|auth)[A-Za-z0-9_\-]*["']?\s*[=:]\s*)("[^"]*"|'[^']*'|(?:(?!”)\S)+))",
      std::regex::icase);
  return re;
}

// Drops URL user info and queries and masks what follows Bearer or a secret-looking name.
std::string Redact(std::string s) {
  s = std::regex_replace(s, UserInfo(), "$1");
  s = std::regex_replace(s, UrlQuery(), "$1");
  // Bearer runs before NamedSecret. In "Authorization: Bearer abc" the name matches too, and its
  // value would be the word "Bearer", leaving "abc" in the text.
  s = std::regex_replace(s, Bearer(), "$1***");
  s = std::regex_replace(s, NamedSecret(), "$1***");
  return s;
}

// A missing key, a value that is not a string and a non-object all give "", which Describe answers
// with its general wording.
std::string Field(const json& v, const char* key) {
  if (!v.is_object()) return "";
  auto it = v.find(key);
  return it != v.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The texts may still hold secrets, line breaks and double blanks; describeTool runs Redact and
// cleanStatus on whatever comes back.
std::string Describe(std::string_view name, const json& in, std::string_view dir) {
  auto f = [&](const char* k) { return Field(in, k); };
  if (name == "LS") return "Listing " + ShortPath(f("path"), dir);
  if (name == "Glob") {
    std::string p = FirstLine(f("pattern"));
    return p.empty() ? "Looking for files" : "Looking for " + p;
  }
  if (name == "Grep") {
    std::string p = FirstLine(f("pattern"));
    return p.empty() ? "Searching the code" : "Searching for “" + p + "”";
  }
  if (name == "Read") return "Reading " + ShortPath(f("file_path"), dir);
  if (name == "Bash") {
    if (std::string d = Trim(f("description")); !d.empty()) return d;
    std::string program = ProgramOf(f("command"));
    return program.empty() ? "Running a command" : "Running " + program;
  }
  if (name == "Edit" || name == "MultiEdit") return "Editing " + ShortPath(f("file_path"), dir);
  if (name == "NotebookEdit") return "Editing " + ShortPath(f("notebook_path"), dir);
  if (name == "Write") return "Writing " + ShortPath(f("file_path"), dir);
  if (name == "Task" || name == "Agent") {
    std::string d = Trim(f("description"));
    return d.empty() ? "Handing part of this off" : "Handing off: " + d;
  }
  if (name == "WebFetch") {
    std::string host = HostOf(f("url"));
    return host.empty() ? "Reading a web page" : "Reading " + host;
  }
  if (name == "WebSearch") {
    std::string q = FirstLine(f("query"));
    return q.empty() ? "Searching the web" : "Searching the web for “" + q + "”";
  }
  if (name == "TodoWrite") return "Planning";
  constexpr std::string_view kPrefix = "mcp__";
  if (name.starts_with(kPrefix)) {
    std::string_view rest = name.substr(kPrefix.size());
    size_t split = rest.find("__");
    // A name with no second "__", or with nothing after it, falls through to the last line and is
    // shown whole.
    if (split != std::string_view::npos && split + 2 < rest.size()) {
      std::string_view server = rest.substr(0, split);
      std::string tool(rest.substr(split + 2));
      if (server == "vostrel") {
        if (tool == "whoami" || tool == "list_channels" || tool == "list_members") {
          return "Looking around the workspace";
        }
        if (tool == "list_mail") return "Checking mail";
        if (tool == "read_channel") return "Reading the conversation";
        if (tool == "reply_to_mail") return "Replying by email";
        if (tool == "search_messages") return "Searching messages";
      }
      // "mcp__a__b__c" leaves the tool "b__c", which becomes "b" and "c" two blanks apart;
      // cleanStatus folds them into one.
      for (char& c : tool) {
        if (c == '_') c = ' ';
      }
      return "Using " + tool;
    }
  }
  return "Using " + std::string(name);
}

}  // namespace

std::string cleanStatus(std::string_view in) {
  std::string out;
  bool blank = false;
  for (size_t i = 0; i < in.size();) {
    text::Rune r = text::DecodeRune(in.substr(i));
    if (text::IsSpace(r.value)) {
      blank = true;
    } else {
      // The blank is written when the next visible character arrives, so leading and trailing runs
      // leave nothing.
      if (blank && !out.empty()) out += ' ';
      blank = false;
      out.append(in.substr(i, r.width));
    }
    i += r.width;
  }
  if (text::RuneCount(out) <= kMaxStatus) return out;
  size_t cut = 0;
  // Steps over 119 code points to find the byte offset, so a multi-byte character is not split.
  // The trim below drops a blank that lands last.
  for (size_t n = 0; n < kMaxStatus - 1; ++n) cut += text::DecodeRune(out.substr(cut)).width;
  return Trim(out.substr(0, cut)) + "…";
}

std::string describeTool(std::string_view name, std::string_view input, std::string_view dir) {
  // With exceptions turned off, bad JSON comes back as a discarded value; the empty object then
  // leads to the general wording.
  json in = json::parse(input, nullptr, false);
  if (in.is_discarded()) in = json::object();
  // A mask can lengthen the text, so the length cap comes last.
  return cleanStatus(Redact(Describe(name, in, dir)));
}

// ---- reporter

std::unique_ptr<reporter> startReporter(SendFunc send, log::Logger log, Clock* clock) {
  std::unique_ptr<reporter> r(
      new reporter(std::move(send), std::move(log), clock ? *clock : RealClock()));
  // The thread starts once the object is fully built. The raw pointer stays valid because the
  // destructor joins the thread through finish.
  r->task_ = std::thread([p = r.get()] { p->run(); });
  return r;
}

reporter::reporter(SendFunc send, log::Logger log, Clock& clock)
    : send_(std::move(send)), log_(std::move(log)), clock_(clock) {}

reporter::~reporter() { finish(); }

// Overwrites a text not yet sent, so the newest one wins. flush sends without holding the mutex,
// so a slow send does not hold up this call.
void reporter::step(const std::string& text) {
  std::string clean = cleanStatus(text);
  if (clean.empty()) return;
  {
    std::lock_guard l(sig_->mu);
    latest_ = std::move(clean);
    wake_ = true;
  }
  sig_->cv.notify_all();
}

bool reporter::settled() const {
  std::lock_guard l(sig_->mu);
  if (finished_) return true;
  if (!waiting_ || stop_) return false;
  // A wait for a set time ignores wakes, so a pending wake_ does not count as work there.
  return waiting_for_time_ ? !sig_->time_due : !(wake_ || sig_->refresh_due);
}

void reporter::ArmRefresh() {
  std::lock_guard l(sig_->mu);
  if (refresh_timer_) refresh_timer_->Stop();
  sig_->refresh_due = false;
  // A refresh call already under way may outlast Stop; its older generation then makes it return
  // without effect.
  uint64_t gen = ++sig_->generation;
  refresh_timer_ = clock_.AfterFunc(kRefresh, [sig = sig_, gen] {
    {
      std::lock_guard g(sig->mu);
      if (gen != sig->generation) return;
      sig->refresh_due = true;
    }
    sig->cv.notify_all();
  });
}

// With until set, wakes and the refresh are left pending for a later call, and take_wake has no
// influence.
reporter::Woke reporter::WaitFor(std::optional<TimePoint> until, bool take_wake) {
  std::unique_lock l(sig_->mu);
  sig_->time_due = false;
  if (until) {
    Duration left = *until - clock_.Now();
    if (left <= Duration::zero()) return Woke::kTime;
    // The mutex is held until the wait below releases it, so a call on another thread that fires
    // early cannot set time_due before the wait begins.
    until_timer_ = clock_.AfterFunc(left, [sig = sig_] {
      {
        std::lock_guard g(sig->mu);
        sig->time_due = true;
      }
      sig->cv.notify_all();
    });
  }
  waiting_ = true;
  waiting_for_time_ = until.has_value();
  sig_->cv.wait(l, [&] {
    return stop_ || (until ? sig_->time_due : (wake_ && take_wake) || sig_->refresh_due);
  });
  waiting_ = false;
  if (until_timer_) {
    until_timer_->Stop();
    until_timer_.reset();
  }
  if (stop_) return Woke::kStop;
  if (until) {
    sig_->time_due = false;
    return Woke::kTime;
  }
  // Refresh goes ahead of a wake. wake_ stays set, so the next wait returns at once.
  if (sig_->refresh_due) {
    sig_->refresh_due = false;
    return Woke::kRefresh;
  }
  wake_ = false;
  return Woke::kWake;
}

void reporter::run() {
  auto end = [this] {
    std::lock_guard l(sig_->mu);
    if (refresh_timer_) refresh_timer_->Stop();
    refresh_timer_.reset();
    ++sig_->generation;
  };
  // Nothing shows for a short turn.
  if (WaitFor(clock_.Now() + kSilence, false) == Woke::kStop) return end();
  // Armed before the first send, so that if it fails at 1.5 s the refresh tries again at 61.5 s.
  ArmRefresh();
  flush(false);
  for (;;) {
    switch (WaitFor(std::nullopt, true)) {
      case Woke::kStop:
        return end();
      case Woke::kWake:
        if (sent_at_ && clock_.Now() - *sent_at_ < kMinGap) {
          if (WaitFor(*sent_at_ + kMinGap, false) == Woke::kStop) return end();
          // Offers made meanwhile are in latest_; this flush carries the newest.
          std::lock_guard l(sig_->mu);
          // Cleared before flush copies latest_, so a step arriving after that copy still wakes
          // the task. The lock ends with this block, as flush takes the same mutex.
          wake_ = false;
        }
        // A successful send restarts the 60 s; after a failure the earlier timer stays armed and
        // serves as the retry.
        if (flush(false)) ArmRefresh();
        break;
      case Woke::kRefresh:
        flush(true);
        ArmRefresh();
        break;
      case Woke::kTime:
        break;
    }
  }
}

bool reporter::flush(bool force) {
  std::string text;
  {
    std::lock_guard l(sig_->mu);
    text = latest_;
  }
  // A refresh passes force and so resends an unchanged text, even beyond kMaxSends.
  if (!force && (text == sent_text_ || sends_ >= kMaxSends)) return false;
  auto [ctx, cancel] = WithTimeout(Context::Background(&clock_), kSendTimeout);
  Result<> r = send_(ctx, text, false);
  cancel();
  if (!r) {
    log_.Debug("could not send progress", {{"error", r.error()}});
    return false;
  }
  // Recorded on success alone, so after a failure the same text still counts as new, and the
  // failed try uses up none of kMaxSends.
  sent_text_ = text;
  sent_at_ = clock_.Now();
  ++sends_;
  return true;
}

// Waits out a send in flight. It must not be called from within send_ on the task thread, which
// would then join itself.
void reporter::finish() {
  {
    std::lock_guard l(sig_->mu);
    if (finished_) return;
    stop_ = true;
  }
  sig_->cv.notify_all();
  // Joined without the mutex, which the task needs in order to see stop_.
  if (task_.joinable()) task_.join();
  {
    std::lock_guard l(sig_->mu);
    finished_ = true;
  }
  if (sends_ == 0) return;
  auto [ctx, cancel] = WithTimeout(Context::Background(&clock_), kSendTimeout);
  Result<> r = send_(ctx, "", true);
  cancel();
  if (!r) log_.Warn("could not clear the progress line", {{"error", r.error()}});
}

}  // namespace vostrel::bridge::respond
