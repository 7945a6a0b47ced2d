/*
 * Plays an HTTP platform for tests: the test sets up answers, serving threads consume them, and
 * both sides meet in Impl under one mutex. Impl::Serve sends upgrades to the shell and PUTs under
 * /storage/ to the object store, then matches other requests against the rules in order. It picks
 * the answer under the lock and sends it after letting go, so a slow reply or a stalled stream
 * doesn't block other requests or the test. The Wait methods sleep until a serving thread reports
 * a stall, a departed client or an ended shell session.
 */
#include "tests/cloudserver/server.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <cctype>
#include <condition_variable>
#include <deque>
#include <mutex>

#include "base/format.h"
#include "tests/cloudserver/shell_server.h"
#include "tests/httpkit/exchange.h"

namespace vostrel::cloudserver {

const std::string& Call::Param(const std::string& name) const {
  static const std::string kEmpty;
  auto it = params.find(name);
  return it == params.end() ? kEmpty : it->second;
}

namespace {

struct StorageRule {
  std::deque<Response> scripted;
  std::optional<Response> always;
};

// Percent-encodes all but letters, digits and four marks, so a '/' in a key can't split the path
// segment: "a/b" becomes "a%2Fb", with 0x2F giving kHex[2] and kHex[15].
std::string EscapeSegment(const std::string& s) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Unsigned, since isalnum is undefined for most negative values and a negative c >> 4 would
  // index before kHex.
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

struct Rule {
  std::string method;
  std::string pattern;
  std::deque<Response> scripted;
  Handler handler;
  std::optional<EventStream> stream;
};

}  // namespace

struct Server::Impl {
  std::unique_ptr<httpkit::Listener> listener;

  mutable std::mutex mu;
  std::condition_variable cv;
  // Guarded by mu.
  std::vector<Rule> rules;
  std::vector<RecordedRequest> recorded;
  bool released = false;  // stalls end
  int stalled = 0;        // streams that have stalled so far
  int left = 0;           // streams whose client closed the connection first
  std::map<std::string, StorageRule> storage_rules;
  std::map<std::string, std::string> objects;
  ShellScript shell_script;
  std::vector<ShellSession> shell_sessions;

  // A PUT to presigned storage: a scripted reply for its key, else stored.
  Response Store(RecordedRequest& rec, const std::string& path) {
    std::string key;
    if (!httpkit::Unescape(path.substr(std::string_view("/storage/").size()), &key, false)) {
      return {.status = 400, .content_type = "text/plain", .body = "bad key"};
    }
    // A key that doesn't decode has returned by now and leaves no record. The others share one
    // route, so Last(kStorageRoute) finds the latest PUT whatever its key.
    rec.route = kStorageRoute;
    std::lock_guard l(mu);
    recorded.push_back(rec);
    auto it = storage_rules.find(key);
    if (it != storage_rules.end()) {
      if (!it->second.scripted.empty()) {
        Response r = std::move(it->second.scripted.front());
        it->second.scripted.pop_front();
        return r;
      }
      // A scripted reply returns before the store below, so the object keeps its earlier bytes, if
      // it had any.
      if (it->second.always) return *it->second.always;
    }
    objects[key] = rec.body;
    return {.status = 200,
            .content_type = "",
            .body = "",
            .headers = {{"ETag", Sprintf("\"%x\"", std::hash<std::string>{}(rec.body))}}};
  }

  // The caller holds mu, and the pointer is good only until the next push_back into rules. A new
  // rule goes to the end, so the order of first set-up decides which of two overlapping patterns
  // wins.
  Rule* Find(const std::string& route_method, const std::string& route_pattern) {
    for (auto& r : rules) {
      if (r.method == route_method && r.pattern == route_pattern) return &r;
    }
    rules.push_back(Rule{route_method, route_pattern, {}, nullptr, std::nullopt});
    return &rules.back();
  }

  Rule& RuleFor(const std::string& route) {
    size_t space = route.find(' ');
    return *Find(route.substr(0, space), route.substr(space + 1));
  }

  void ServeShell(httpkit::Exchange& ex) {
    ex.Close();
    ShellScript script;
    {
      std::lock_guard l(mu);
      // Copied so that the session runs without mu; a later Shell call affects only sessions that
      // copy the script after it.
      script = shell_script;
      recorded.push_back(ex.recorded);
    }
    ShellSession session = PlayShell(ex, script);
    {
      std::lock_guard l(mu);
      shell_sessions.push_back(std::move(session));
    }
    cv.notify_all();
  }

  void Serve(httpkit::Exchange& ex) {
    if (ex.IsUpgrade()) return ServeShell(ex);
    RecordedRequest rec = ex.recorded;
    std::string path = rec.Path();
    if (rec.method == "PUT" && path.starts_with("/storage/")) return ex.Reply(Store(rec, path));
    std::map<std::string, std::string> params;
    std::optional<Response> reply;
    Handler handler;
    std::optional<EventStream> stream;
    {
      std::lock_guard l(mu);
      for (auto& rule : rules) {
        if (rule.method != rec.method || !httpkit::MatchPattern(rule.pattern, path, &params)) {
          continue;
        }
        rec.route = rule.method + " " + rule.pattern;
        if (!rule.scripted.empty()) {
          reply = std::move(rule.scripted.front());
          rule.scripted.pop_front();
        } else {
          handler = rule.handler;
          stream = rule.stream;
        }
        // The first match ends the search even when it has nothing left to give, so a later
        // overlapping rule is not tried.
        break;
      }
      // Recorded before the reply goes out, so a client that has its answer will find the request
      // in Requests().
      recorded.push_back(rec);
    }
    if (reply) return ex.Reply(*reply);
    // mu is free here, so a handler may call Server methods that lock it. Call refers to the local
    // rec and must not be kept past the handler's return. A handler wins over a stream on the same
    // route.
    if (handler) return ex.Reply(handler(Call{rec, params}));
    if (stream) return SendStream(ex, *stream);
    ADD_FAILURE() << "cloudserver: unscripted request " << rec.method << " " << rec.target;
    ex.Reply({.status = 599, .content_type = "text/plain", .body = "unscripted request"});
  }

  void SendStream(httpkit::Exchange& ex, const EventStream& s) {
    if (!ex.StartChunked(200, "text/event-stream")) return ClientLeft();
    for (const auto& line : s.lines) {
      if (!ex.WriteChunk(line + s.ending)) return ClientLeft();
    }
    if (s.stall) {
      {
        std::lock_guard l(mu);
        ++stalled;
      }
      cv.notify_all();
      // Waits for the release while watching for the client's end of the connection.
      const int fd = ex.socket.native_handle();
      // Nothing is sent during a stall, so a departed client would not show up as a write error;
      // poll reports it instead. The 20 ms timeout bounds each wait before a release is noticed.
      for (;;) {
        {
          std::lock_guard l(mu);
          if (released) return;  // closes without the last chunk, as a dropped stream would
        }
        pollfd p{fd, POLLRDHUP, 0};
        if (::poll(&p, 1, 20) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) {
          return ClientLeft();
        }
      }
    }
    ex.EndChunked();
  }

  void ClientLeft() {
    {
      std::lock_guard l(mu);
      ++left;
    }
    cv.notify_all();
  }
};

Result<std::unique_ptr<Server>> Server::Start() {
  std::unique_ptr<Server> s(new Server());
  s->impl_ = std::make_unique<Impl>();
  Impl& impl = *s->impl_;
  // The callback holds a reference to Impl, which stays put on the heap while the Server pointer
  // moves to the caller. Serve doesn't read impl.listener, which is set only after the listener
  // has started.
  auto listener = httpkit::Listener::Start([&impl](httpkit::Exchange& ex) { impl.Serve(ex); },
                                           {.server_name = "vostrel-test-cloudserver"});
  if (!listener) return Wrap(listener.error(), "cloudserver: %w");
  impl.listener = std::move(*listener);
  return s;
}

Server::~Server() { Stop(); }

void Server::Stop() {
  if (!impl_) return;
  // This comes first, since a stalled stream leaves its loop only on release or when its client
  // goes.
  ReleaseStalls();
  if (impl_->listener) impl_->listener->Stop();
}

std::string Server::URL() const { return impl_->listener->URL(); }

void Server::Script(const std::string& route, Response reply, int times) {
  std::lock_guard l(impl_->mu);
  Rule& rule = impl_->RuleFor(route);
  for (int i = 0; i < times; ++i) rule.scripted.push_back(reply);
}

void Server::Handle(const std::string& route, Handler handler) {
  std::lock_guard l(impl_->mu);
  impl_->RuleFor(route).handler = std::move(handler);
}

void Server::Stream(const std::string& route, EventStream stream) {
  std::lock_guard l(impl_->mu);
  impl_->RuleFor(route).stream = std::move(stream);
}

void Server::Redirect(const std::string& route, const std::string& location, int status) {
  Script(route, Response{.status = status,
                         .content_type = "text/plain",
                         .body = "moved",
                         .headers = {{"Location", location}}});
}

// The release is lasting: released is not set back, so a stream that stalls later ends at once.
void Server::ReleaseStalls() {
  {
    std::lock_guard l(impl_->mu);
    impl_->released = true;
  }
  impl_->cv.notify_all();
}

// The count runs from the server's start, so a stall that came before the call, or is already
// over, satisfies it at once.
bool Server::WaitForStall() {
  std::unique_lock l(impl_->mu);
  return impl_->cv.wait_for(l, std::chrono::seconds(10), [&] { return impl_->stalled > 0; });
}

bool Server::WaitForStreamLeft() {
  std::unique_lock l(impl_->mu);
  return impl_->cv.wait_for(l, std::chrono::seconds(10), [&] { return impl_->left > 0; });
}

std::string Server::PresignedURL(const std::string& key) const {
  return URL() + "/storage/" + EscapeSegment(key) +
         "?X-Amz-Algorithm=AWS4-HMAC-SHA256&X-Amz-Expires=900&X-Amz-Signature=" + kStorageSignature;
}

void Server::ScriptStorage(const std::string& key, Response reply, int times) {
  std::lock_guard l(impl_->mu);
  StorageRule& rule = impl_->storage_rules[key];
  // This replaces an earlier `always`; replies already queued for the key still go first.
  if (times < 0) {
    rule.always = std::move(reply);
    return;
  }
  for (int i = 0; i < times; ++i) rule.scripted.push_back(reply);
}

std::optional<std::string> Server::Object(const std::string& key) const {
  std::lock_guard l(impl_->mu);
  auto it = impl_->objects.find(key);
  if (it == impl_->objects.end()) return std::nullopt;
  return it->second;
}

void Server::Shell(ShellScript script) {
  std::lock_guard l(impl_->mu);
  impl_->shell_script = std::move(script);
}

std::vector<ShellSession> Server::ShellSessions() const {
  std::lock_guard l(impl_->mu);
  return impl_->shell_sessions;
}

bool Server::WaitShellSessions(size_t n) const {
  std::unique_lock l(impl_->mu);
  return impl_->cv.wait_for(l, std::chrono::seconds(10),
                            [&] { return impl_->shell_sessions.size() >= n; });
}

std::vector<RecordedRequest> Server::Requests() const {
  std::lock_guard l(impl_->mu);
  return impl_->recorded;
}

// Compares with the route as set up, so pass "GET /v1/{id}" rather than "GET /v1/7".
std::optional<RecordedRequest> Server::Last(const std::string& route) const {
  std::lock_guard l(impl_->mu);
  for (auto it = impl_->recorded.rbegin(); it != impl_->recorded.rend(); ++it) {
    if (it->route == route) return *it;
  }
  return std::nullopt;
}

void Server::ClearRequests() {
  std::lock_guard l(impl_->mu);
  impl_->recorded.clear();
}

}  // namespace vostrel::cloudserver
