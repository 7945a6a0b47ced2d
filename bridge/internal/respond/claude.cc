/*
 * Runs claude as a child process for each session and turns its output lines into replies and step
 * reports. Claude::Start writes the MCP configuration to a private file, starts the process with
 * it and hands both to a claudeSession. There a reader thread takes stdout line by line: assistant
 * messages go to the current step callback, results into results_. Prompt writes one user line to
 * stdin, then waits for a result or for the process to end. When output ends, the reader stores
 * the exit error, deletes the configuration and sets exited_ last, which Close and a waiting
 * Prompt rely on.
 */
#include "bridge/internal/respond/claude.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/format.h"
#include "base/process.h"
#include "base/sync.h"
#include "base/text.h"
#include "bridge/internal/respond/progress.h"

extern char** environ;

namespace vostrel::bridge::respond {

namespace {

using nlohmann::json;

class DiscardSink : public log::Sink {
 public:
  void Write(const log::Record&) override {}
};

// Without a logger, records go to one discarding sink, built on first use and shared by later
// calls.
log::Logger LoggerOf(const std::optional<log::Logger>& l) {
  if (l) return *l;
  static const auto discard = std::make_shared<DiscardSink>();
  return log::Logger(discard);
}

std::string Trimmed(std::string_view s) { return std::string(text::TrimSpace(s)); }

// The first 300 bytes of a line for the log, "…" marking a cut.
std::string LogExcerpt(std::string_view line) {
  if (line.size() <= 300) return std::string(line);
  return std::string(line.substr(0, 300)) + "…";
}

// A private folder with the MCP configuration file in it; removed by Remove().
struct ConfigFile {
  std::string dir;
  std::string path;
  // The file goes first because rmdir takes only an empty folder. Clearing both names turns a
  // second call into a no-op.
  void Remove() {
    if (!path.empty()) ::unlink(path.c_str());
    if (!dir.empty()) ::rmdir(dir.c_str());
    path.clear();
    dir.clear();
  }
};

Result<ConfigFile> WriteConfig(const std::string& text) {
  const char* tmp = ::getenv("TMPDIR");
  // An empty TMPDIR counts as unset. mkdtemp overwrites the six X's in place, so tmpl holds the
  // real folder name afterwards.
  std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/vostrel-claude-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) {
    return Wrap(Error(std::strerror(errno)), "respond: mcp config folder: %w");
  }
  ConfigFile f{.dir = tmpl, .path = tmpl + "/mcp.json"};
  // The file will hold the bearer token: 0600 keeps it to our user, O_EXCL and O_NOFOLLOW refuse a
  // name that already exists or is a link, and O_CLOEXEC keeps the descriptor out of child
  // processes.
  int fd = ::open(f.path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    Error e(std::strerror(errno));
    // Nothing was created under this name, so Remove should delete only the folder.
    f.path.clear();
    f.Remove();
    return Wrap(e, "respond: mcp config file: %w");
  }
  std::string_view rest = text;
  int err = 0;
  // write may take only part of the text, so the loop goes on with what is left and retries when a
  // signal interrupts it.
  while (!rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      break;
    }
    rest.remove_prefix(static_cast<size_t>(n));
  }
  // A failed close can mean lost data and counts as a write failure, but an earlier write error is
  // the one reported.
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err != 0) {
    f.Remove();
    return Wrap(Error(std::strerror(err)), "respond: mcp config file: %w");
  }
  return f;
}

class claudeSession : public Session {
 public:
  claudeSession(std::unique_ptr<Process> cmd, std::shared_ptr<tailBuffer> stderr_tail,
                std::string id, std::string dir, ConfigFile config, log::Logger log, Clock& clock)
      : cmd_(std::move(cmd)),
        stderr_(std::move(stderr_tail)),
        id_(std::move(id)),
        dir_(std::move(dir)),
        config_(std::move(config)),
        log_(std::move(log)),
        clock_(clock) {
    reader_ = std::thread([this] { Read(); });
  }

  ~claudeSession() override { Close(); }

  void Close() override {
    // Both a cancelled Prompt and the destructor get here; the first call does the work and a
    // simultaneous one blocks until it is done. It must not run on the reader thread, as it waits
    // for that thread to finish.
    std::call_once(closeOnce_, [this] {
      cmd_->CloseStdin();
      // End of input asks the process to finish by itself; it gets five seconds on the session's
      // clock before it is killed. The wait after the kill has no limit, since the join below
      // needs the reader to finish anyway.
      auto [ctx, cancel] = WithTimeout(Context::Background(&clock_), Seconds(5));
      if (!exited_.Wait(ctx)) {
        cmd_->Kill();
        (void)exited_.Wait(Context::Background());
      }
      cancel();
      if (reader_.joinable()) reader_.join();
    });
  }

  std::string ID() const override {
    std::lock_guard l(idMu_);
    return id_;
  }

  Result<Reply> Prompt(const Context& ctx, const std::string& text,
                       const StepFunc& on_step) override {
    std::lock_guard turn(turn_);
    SetStep(on_step);
    // Declared after the turn lock, so it is destroyed first: on every return path the callback is
    // gone, and no call to it is still running, before another Prompt can start.
    struct Clear {
      claudeSession* s;
      ~Clear() { s->SetStep(nullptr); }
    } clear{this};

    if (exited_.IsSet()) return Wrap(exitErr_, "respond: claude is not running: %w");
    // A result that came in between prompts answers no prompt of ours; returning it now would
    // give this prompt another turn's answer.
    if (auto stale = results_.TryPop()) {
      log_.Warn("dropped a stale result from claude", {{"detail", stale->Detail}});
    }
    json line = {{"type", "user"}, {"message", {{"role", "user"}, {"content", text}}}};
    // dump escapes line breaks inside the text, so the message stays one line and the added
    // newline is what ends it. Invalid UTF-8 is replaced instead of making dump throw.
    std::string out = line.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
    if (auto w = cmd_->WriteStdin(out); !w) return Wrap(w.error(), "respond: write to claude: %w");

    for (;;) {
      auto which = WaitAny(ctx, {&results_, &exited_});
      if (!which) {
        // An abandoned turn could still deliver its result later, so a cancelled or timed-out wait
        // ends the whole session and later prompts fail.
        Close();
        return which.error();
      }
      // Results are checked before the exit, so an answer given just before the process ended is
      // still returned.
      if (auto r = results_.TryPop()) return std::move(*r);
      if (exited_.IsSet()) return Wrap(exitErr_, "respond: claude stopped mid-turn: %w");
    }
  }

 private:
  // Clearing the callback waits until the reader has left steps(), so what the callback refers to
  // may be destroyed afterwards. The callback itself must therefore not wait for Prompt to return.
  void SetStep(const StepFunc& fn) {
    std::unique_lock l(stepMu_);
    onStep_ = fn;
    if (!fn) stepCv_.wait(l, [this] { return !inStep_; });
  }

  // Chunks do not follow line borders, so pending carries an unfinished line over. If "ab" and
  // then "c\nd" arrive, the first chunk leaves "ab", the second completes "abc" for handle and
  // leaves "d".
  void Read() {
    std::string pending;
    bool skipping = false;  // inside a line that went over the cap
    std::vector<char> buf(64 * 1024);
    for (;;) {
      auto n = cmd_->ReadStdout(buf);
      if (!n || *n == 0) break;
      std::string_view chunk(buf.data(), *n);
      while (!chunk.empty()) {
        size_t nl = chunk.find('\n');
        std::string_view part = chunk.substr(0, nl);
        if (!skipping) {
          // Checked before appending, so pending never grows past the cap. The rest of the line is
          // thrown away up to its newline, and the logged size counts only the bytes seen so far.
          if (pending.size() + part.size() > kMaxLineBytes) {
            log_.Warn("skipped an over-long line from claude",
                      {{"bytes", static_cast<int64_t>(pending.size() + part.size())}});
            pending.clear();
            pending.shrink_to_fit();
            skipping = true;
          } else {
            pending.append(part);
          }
        }
        if (nl == std::string_view::npos) break;
        if (!skipping && !text::TrimSpace(pending).empty()) handle(pending);
        pending.clear();
        skipping = false;
        chunk.remove_prefix(nl + 1);
      }
    }
    // The last line may end without a newline.
    if (!skipping && !text::TrimSpace(pending).empty()) handle(pending);

    Result<> status = cmd_->Wait();
    Error err = status ? Error("claude exited") : status.error();
    if (std::string tail = stderr_->String(); !tail.empty()) err = Wrap(err, "%w: %s", tail);
    // exitErr_ has no lock: it is written before exited_ is set and read only once exited_ is seen
    // set. Removing the configuration before that also means it is gone when Close returns.
    exitErr_ = err;
    config_.Remove();
    exited_.Set();
  }

  void handle(const std::string& line) {
    // With exceptions turned off, bad input gives a discarded value, so one broken line is logged
    // and the reader goes on.
    json v = json::parse(line, nullptr, false);
    if (v.is_discarded() || !v.is_object()) {
      log_.Warn(
          "unreadable line from claude",
          {{"error", v.is_discarded() ? "not JSON" : "not an object"}, {"line", LogExcerpt(line)}});
      return;
    }
    auto text_of = [&](const char* key) -> std::string {
      auto it = v.find(key);
      return it != v.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    // Any message may carry the session id, and the latest one replaces the id the session started
    // with.
    if (std::string sid = text_of("session_id"); !sid.empty()) {
      std::lock_guard l(idMu_);
      id_ = sid;
    }
    std::string type = text_of("type");
    if (type == "assistant") {
      auto it = v.find("message");
      if (it != v.end()) steps(*it);
    } else if (type == "result") {
      Reply r{.Text = Trimmed(text_of("result")), .Detail = text_of("subtype")};
      if (auto e = v.find("is_error"); e != v.end() && e->is_boolean()) r.Failed = e->get<bool>();
      if (auto d = v.find("permission_denials"); d != v.end() && d->is_array()) {
        for (const auto& item : *d) {
          if (!item.is_object()) continue;
          auto name = item.find("tool_name");
          if (name != item.end() && name->is_string()) r.Denied.push_back(name->get<std::string>());
        }
      }
      if (!results_.TryPush(std::move(r))) log_.Warn("dropped an unexpected result from claude");
    }
  }

  // Reports each tool_use block of an assistant message to the current Prompt's callback, on the
  // reader thread. Blocks of another shape are passed over.
  void steps(const json& message) {
    StepFunc fn;
    {
      std::lock_guard l(stepMu_);
      if (!onStep_) return;
      // The copy lets the callback run without stepMu_ held, while inStep_ tells SetStep that a
      // call may still be under way. Done resets the flag on the early returns too.
      fn = onStep_;
      inStep_ = true;
    }
    struct Done {
      claudeSession* s;
      ~Done() {
        {
          std::lock_guard l(s->stepMu_);
          s->inStep_ = false;
        }
        s->stepCv_.notify_all();
      }
    } done{this};
    if (!message.is_object()) return;
    auto content = message.find("content");
    if (content == message.end() || !content->is_array()) return;
    for (const auto& block : *content) {
      if (!block.is_object()) continue;
      auto type = block.find("type");
      auto name = block.find("name");
      if (type == block.end() || *type != "tool_use" || name == block.end() || !name->is_string() ||
          name->get_ref<const std::string&>().empty()) {
        continue;
      }
      std::string input;
      if (auto in = block.find("input"); in != block.end()) {
        input = in->dump(-1, ' ', false, json::error_handler_t::replace);
      }
      fn(describeTool(name->get<std::string>(), input, dir_));
    }
  }

  std::unique_ptr<Process> cmd_;
  std::shared_ptr<tailBuffer> stderr_;

  std::mutex turn_;  // held for the whole of a Prompt

  mutable std::mutex idMu_;
  std::string id_;  // guarded by idMu_

  const std::string dir_;
  ConfigFile config_;  // removed by the reader once the process has ended

  std::mutex stepMu_;
  std::condition_variable stepCv_;
  StepFunc onStep_;      // guarded by stepMu_
  bool inStep_ = false;  // guarded by stepMu_

  Slot<Reply> results_;
  Event exited_;
  Error exitErr_{""};  // written by the reader before exited_ is set, read after

  std::once_flag closeOnce_;
  log::Logger log_;
  Clock& clock_;
  std::thread reader_;  // last: started once everything else is in place
};

}  // namespace

// Keeps the newest bytes: with 4000 held and 200 added, the first 104 are erased to get back to
// 4096. A write of 4096 or more replaces everything with its own tail.
void tailBuffer::Write(std::string_view data) {
  std::lock_guard l(mu_);
  if (data.size() >= kLimit) {
    buf_.assign(data.substr(data.size() - kLimit));
    return;
  }
  buf_.append(data);
  if (buf_.size() > kLimit) buf_.erase(0, buf_.size() - kLimit);
}

std::string tailBuffer::String() const {
  std::lock_guard l(mu_);
  return Trimmed(buf_);
}

std::string mcpConfig(std::string_view url, std::string_view token) {
  json server = {{"type", "http"},
                 {"url", url},
                 {"headers", {{"Authorization", "Bearer " + std::string(token)}}}};
  // The doubled braces matter: a list of name and value pairs becomes a JSON object, while a
  // single pair alone would become an array.
  json cfg = {{"mcpServers", {{"vostrel", server}}}};
  return cfg.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::vector<std::string> Claude::args(const Spec& spec, const std::string& mcp_config_path) const {
  std::vector<std::string> a = {"--print",
                                "--input-format",
                                "stream-json",
                                "--output-format",
                                "stream-json",
                                "--verbose",
                                "--append-system-prompt",
                                spec.SystemPrompt,
                                "--mcp-config",
                                mcp_config_path,
                                "--strict-mcp-config"};
  // Resume wins when both ids are set; Start picks the session's first id in the same order.
  if (!spec.Resume.empty()) {
    a.insert(a.end(), {"--resume", spec.Resume});
  } else if (!spec.SessionID.empty()) {
    a.insert(a.end(), {"--session-id", spec.SessionID});
  }
  if (spec.Approvals) {
    a.insert(a.end(), {"--permission-prompt-tool", "mcp__vostrel__approve"});
  } else {
    a.insert(a.end(), {"--permission-prompts", "none"});
  }
  // The Spec's model comes before the agent's own; with neither, the option is left out.
  const std::string& model = spec.Model.empty() ? Model : spec.Model;
  if (!model.empty()) a.insert(a.end(), {"--model", model});
  if (spec.NoTools || spec.Restricted) a.insert(a.end(), {"--tools", ""});
  if (spec.Restricted) {
    a.push_back("--restricted");
  } else if (!PermissionMode.empty()) {
    a.insert(a.end(), {"--permission-mode", PermissionMode});
  }
  // The agent's tools are further values of this option, as in "--allowedTools mcp__vostrel Read",
  // so they must follow it directly with no other option in between.
  a.insert(a.end(), {"--allowedTools", "mcp__vostrel"});
  if (!spec.Restricted) a.insert(a.end(), AllowedTools.begin(), AllowedTools.end());
  return a;
}

Result<std::unique_ptr<Session>> Claude::Start(const Context& /*ctx*/, const Spec& spec) {
  log::Logger log = LoggerOf(Log).With({{"channel_id", spec.ChannelID}});
  auto config = WriteConfig(mcpConfig(spec.MCPURL, spec.MCPToken));
  if (!config) return config.error();

  const std::string bin = Bin.empty() ? "claude" : Bin;
  ProcessOptions opts;
  opts.argv.push_back(bin);
  for (auto& a : args(spec, config->path)) opts.argv.push_back(std::move(a));
  opts.dir = spec.Dir.empty() ? Dir : spec.Dir;
  // The list begins with a copy of our own environment, so Env adds to it instead of being all the
  // child gets.
  if (!Env.empty()) {
    std::vector<std::string> env;
    for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
    env.insert(env.end(), Env.begin(), Env.end());
    opts.env = std::move(env);
  }
  opts.pipe_stdin = true;
  opts.pipe_stdout = true;
  // Shared between the stderr callback and the session, so it lives as long as either needs it.
  auto tail = std::make_shared<tailBuffer>();
  opts.on_stderr = [tail](std::string_view s) { tail->Write(s); };

  auto cmd = Process::Start(opts);
  if (!cmd) {
    // No session exists yet whose reader would remove the file, so it is done here. From the
    // return below on, the session owns it.
    config->Remove();
    return Wrap(cmd.error(), "respond: start %s: %w", bin);
  }
  std::string id = spec.Resume.empty() ? spec.SessionID : spec.Resume;
  return std::unique_ptr<Session>(
      std::make_unique<claudeSession>(std::move(*cmd), std::move(tail), std::move(id), opts.dir,
                                      std::move(*config), log, clock ? *clock : RealClock()));
}

}  // namespace vostrel::bridge::respond
