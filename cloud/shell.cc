// The service shell: the session URL, the three pumps and the way a session ends.
#include "cloud/shell.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "base/format.h"
#include "base/http/url.h"
#include "base/json.h"
#include "client/wsclient/conn.h"
#include "cloud/service.h"

namespace vostrel::cloud {
namespace {

namespace ws = wsclient::internal;

// The opening handshake's time limit.
constexpr Duration kShellHandshakeTimeout = std::chrono::seconds(45);

Error ErrnoError(std::string_view what, int err) {
  return Errorf("%s: %s", what, std::string(std::strerror(err)));
}

// The scheme of the base URL changed for a WebSocket: https -> wss, http -> ws, and wss:// put in
// front of anything else. Exact and case-sensitive.
std::string WebSocketBase(std::string_view base) {
  if (base.starts_with("https://")) return "wss://" + std::string(base.substr(8));
  if (base.starts_with("http://")) return "ws://" + std::string(base.substr(7));
  return "wss://" + std::string(base);
}

// Sets key=value pairs in a raw query, keeping every other pair, and encodes it with the keys in
// sorted order.
std::string SetQuery(std::string_view raw,
                     const std::vector<std::pair<std::string, std::string>>& set) {
  std::vector<std::pair<std::string, std::string>> pairs;  // raw key, whole raw pair
  size_t start = 0;
  while (start < raw.size()) {
    size_t amp = raw.find('&', start);
    std::string_view kv = raw.substr(start, amp == std::string_view::npos ? raw.npos : amp - start);
    if (!kv.empty()) {
      std::string key(kv.substr(0, kv.find('=')));
      bool replaced = std::any_of(set.begin(), set.end(), [&](auto& s) { return s.first == key; });
      if (!replaced) pairs.emplace_back(std::move(key), std::string(kv));
    }
    if (amp == std::string_view::npos) break;
    start = amp + 1;
  }
  for (const auto& [k, v] : set) pairs.emplace_back(k, k + "=" + http::EscapeQuery(v));
  std::stable_sort(pairs.begin(), pairs.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  for (const auto& p : pairs) {
    if (!out.empty()) out += '&';
    out += p.second;
  }
  return out;
}

// Every message sent to the platform goes through here, one at a time.
class Sender {
 public:
  explicit Sender(std::shared_ptr<ws::Conn> conn) : conn_(std::move(conn)) {}

  Result<> Binary(const Context& ctx, std::string_view data) {
    std::lock_guard l(mu_);
    return conn_->Write(ctx, data);
  }
  Result<> Text(const Context& ctx, std::string_view data) {
    std::lock_guard l(mu_);
    return conn_->WriteText(ctx, data);
  }
  // The close frame 1000 with an empty reason; a refusal (the platform closed first) is ignored.
  void Close() {
    std::lock_guard l(mu_);
    conn_->Close(ws::kCloseNormal, "");
  }

 private:
  std::mutex mu_;  // held for one whole send: frames never interleave
  std::shared_ptr<ws::Conn> conn_;
};

// How each pump reports its end: an error, or nothing for a normal end. Room for one entry per
// pump, so no pump ever waits to report.
using Endings = BoundedQueue<std::optional<Error>>;

void Report(Endings& endings, std::optional<Error> e) { (void)endings.TryPush(std::move(e)); }

void OutputPump(const Context& ctx, ws::Conn& conn, ShellOutput& output, Event& ready,
                Endings& endings) {
  for (;;) {
    auto m = conn.Read(ctx);
    if (!m) return Report(endings, m.error());
    if (m->kind == ws::MessageKind::kBinary) {
      if (auto w = output.Write(m->data); !w) return Report(endings, w.error());
      continue;
    }
    // A status message; output carried in text messages is not written anywhere.
    auto j = json::Parse(m->data);
    if (!j || !j->is_object()) continue;
    auto type = j->find("type");
    auto eof = j->find("stdin_eof");
    if (type != j->end() && type->is_string() && type->get<std::string>() == "shell_ready" &&
        eof != j->end() && eof->is_boolean() && eof->get<bool>()) {
      ready.Set();
    }
  }
}

void InputPump(const Context& ctx, ShellInput& input, Sender& sender, Event& ready,
               Endings& endings) {
  std::vector<char> buf(kShellInputChunk);
  for (;;) {
    size_t n = 0;
    auto r = input.Read(ctx, buf, &n);
    n = std::min(n, buf.size());
    if (n > 0) {
      if (auto s = sender.Binary(ctx, std::string_view(buf.data(), n)); !s) {
        return Report(endings, s.error());
      }
    }
    if (r) continue;
    if (!Is(r.error(), ErrEndOfInput)) return Report(endings, r.error());
    break;
  }
  auto [wait_ctx, cancel] = WithDeadline(ctx, ctx.clock().Now() + kShellReadyWait);
  auto waited = ready.Wait(wait_ctx);
  cancel();
  if (!waited) {
    // No readiness in time (or the session is over): end the session normally.
    return Report(endings, std::nullopt);
  }
  if (auto s = sender.Text(ctx, R"({"type":"stdin_eof"})"); !s) Report(endings, s.error());
}

void ResizePump(const Context& ctx, TerminalSizes& sizes, Sender& sender, Endings& endings) {
  for (;;) {
    auto size = sizes.Pop(ctx);
    if (!size) return Report(endings, std::nullopt);
    std::string msg = Sprintf(R"({"type":"resize","cols":%d,"rows":%d})",
                              static_cast<int>(size->Cols), static_cast<int>(size->Rows));
    if (auto s = sender.Text(ctx, msg); !s) return Report(endings, s.error());
  }
}

}  // namespace

Result<> FileInput::Read(const Context& ctx, std::span<char> buf, size_t* n) {
  *n = 0;
  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) return ErrnoError("shell input: eventfd", errno);
  auto hook = ctx.OnCancel([wake] {
    uint64_t one = 1;
    (void)!::write(wake, &one, sizeof one);
  });
  Result<> out = Ok();
  for (;;) {
    if (auto e = ctx.Err(); !e) {
      out = e.error();
      break;
    }
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      out = ErrnoError("shell input: poll", errno);
      break;
    }
    if (fds[1].revents != 0) continue;  // the context ended; reported above
    ssize_t got = ::read(fd_, buf.data(), buf.size());
    if (got < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      out = ErrnoError("shell input: read", errno);
    } else if (got == 0) {
      out = ErrEndOfInput;
    } else {
      *n = static_cast<size_t>(got);
    }
    break;
  }
  hook.Reset();
  ::close(wake);
  return out;
}

Result<> FileOutput::Write(std::string_view data) {
  while (!data.empty()) {
    ssize_t put = ::write(fd_, data.data(), data.size());
    if (put < 0) {
      if (errno == EINTR) continue;
      return ErrnoError("shell output: write", errno);
    }
    data.remove_prefix(static_cast<size_t>(put));
  }
  return Ok();
}

bool readerIsTerminal(const ShellInput& input) {
  int fd = input.FileDescriptor();
  if (fd < 0) return false;
  struct stat st {};
  if (::fstat(fd, &st) != 0) return false;
  return S_ISCHR(st.st_mode);
}

Result<std::string> ServicesClient::shellWSURL(std::string_view service, bool tty) const {
  auto path = servicePath(service);
  if (!path) return path.error();
  std::string url = WebSocketBase(client_.baseURL()) + *path + "/shell";
  // Any query already in the base stays; what follows its "?" is part of it.
  std::string raw_query;
  std::string fragment;
  if (size_t hash = url.find('#'); hash != std::string::npos) {
    fragment = url.substr(hash);
    url.resize(hash);
  }
  if (size_t q = url.find('?'); q != std::string::npos) {
    raw_query = url.substr(q + 1);
    url.resize(q);
  }
  auto parts = http::ParseURL(url);
  if (!parts) return parts.error();
  if (parts->host.empty()) return Error("URL has no host");
  std::string token(reinterpret_cast<const char*>(client_.token().data()), client_.token().size());
  return url + "?" + SetQuery(raw_query, {{"jwt", token}, {"tty", tty ? "true" : "false"}}) +
         fragment;
}

Result<> ServicesClient::ConnectShell(const Context& ctx, std::string_view service,
                                      ShellInput& input, ShellOutput& output,
                                      TerminalSizes* sizes) const {
  return ConnectShellWithOptions(ctx, service, input, output, sizes,
                                 ShellOptions{.TTY = readerIsTerminal(input)});
}

Result<> ServicesClient::ConnectShellWithOptions(const Context& ctx, std::string_view service,
                                                 ShellInput& input, ShellOutput& output,
                                                 TerminalSizes* sizes, ShellOptions options) const {
  auto url = shellWSURL(service, options.TTY);
  if (!url) return Wrap(url.error(), "building shell URL: %w");
  // The token rides in the query: never over plain ws:// to another machine.
  if (auto parts = http::ParseURL(*url);
      parts && parts->scheme == "ws" && !http::IsLoopbackHost(parts->host)) {
    return Wrap(ErrInsecureBaseURL, "connecting to shell: %w");
  }
  ws::Headers headers;
  if (!client_.userAgent().empty()) headers.emplace_back("User-Agent", client_.userAgent());
  auto [dial_ctx, dial_done] = WithDeadline(ctx, ctx.clock().Now() + kShellHandshakeTimeout);
  auto conn = ws::Dial(dial_ctx, *url, nullptr, headers, nullptr);
  dial_done();
  if (!conn) {
    // Dial's texts describe the failure without the URL; its query holds the token.
    return Wrap(conn.error(), "connecting to shell: %w");
  }
  (*conn)->SetReadLimit(kShellReadLimit);

  // The pumps run under a context of their own: the caller's end must not tear the connection
  // down before the close frame is out.
  auto [session, end_session] = WithCancel(Context::Background(&ctx.clock()));
  Sender sender(*conn);
  Event ready;
  Endings endings(3);
  {
    TaskGroup pumps(session);
    ws::Conn& c = **conn;
    pumps.Go([&](const Context& pctx) { OutputPump(pctx, c, output, ready, endings); });
    pumps.Go([&](const Context& pctx) { InputPump(pctx, input, sender, ready, endings); });
    if (sizes) {  // without a size stream no resize is ever sent
      pumps.Go([&](const Context& pctx) { ResizePump(pctx, *sizes, sender, endings); });
    }

    auto first = endings.Pop(ctx);
    sender.Close();
    end_session();
    pumps.Wait();
    (*conn)->Drop();

    if (!first) return Ok();  // the caller's context ended
    if (!first->has_value()) return Ok();
    const Error& err = **first;
    if (const auto* closed = As<ws::CloseStatus>(err);
        closed && (closed->code == ws::kCloseNormal || closed->code == ws::kCloseGoingAway)) {
      return Ok();
    }
    return err;
  }
}

}  // namespace vostrel::cloud
