// Over libcurl's multi interface so that ending the caller's context stops a transfer at once
// (the progress callback aborts it as well).
#include "base/http/http.h"

#include <curl/curl.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>

#include "base/format.h"

namespace vostrel::http {

namespace {

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Transfer {
  const Request* req = nullptr;
  CURL* easy = nullptr;
  const Context* ctx = nullptr;
  Response resp;
  bool limit_reached = false;       // reading stopped at the limit on purpose
  std::optional<Error> sink_error;  // the sink refused a chunk
  // When bytes last moved either way, and how many had by then; set once nothing moved for the
  // request's stall time-out.
  std::chrono::steady_clock::time_point last_move = std::chrono::steady_clock::now();
  curl_off_t moved = 0;
  bool stalled = false;
  bool head_told = false;           // on_headers has run
  int64_t sent = 0;                 // bytes of the file body read so far
  std::optional<Error> body_error;  // the file body could not be read to its declared length
};

size_t OnRead(char* buffer, size_t size, size_t n, void* p) {
  auto* t = static_cast<Transfer*>(p);
  const FileBody& fb = *t->req->file_body;
  const int64_t left = fb.length - t->sent;
  if (left <= 0) return 0;
  const size_t want = static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(size * n)));
  ssize_t got;
  do {
    got = ::pread(fb.fd, buffer, want, static_cast<off_t>(fb.offset + t->sent));
  } while (got < 0 && errno == EINTR);
  if (got < 0) {
    t->body_error = Error(Sprintf("reading request body: %s", std::strerror(errno)));
    return CURL_READFUNC_ABORT;
  }
  if (got == 0) {
    t->body_error = ErrShortBody;
    return CURL_READFUNC_ABORT;
  }
  t->sent += got;
  if (fb.progress) fb.progress(t->sent, fb.length);
  return static_cast<size_t>(got);
}

size_t OnHeader(char* data, size_t size, size_t n, void* p) {
  auto* t = static_cast<Transfer*>(p);
  size_t len = size * n;
  std::string_view line(data, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    t->resp.headers.clear();  // a new reply (after a redirect or an interim reply)
    return len;
  }
  size_t colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) return len;
  std::string name(line.substr(0, colon));
  for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  t->resp.headers.emplace_back(std::move(name), std::string(value));
  return len;
}

size_t OnWrite(char* data, size_t size, size_t n, void* p) {
  auto* t = static_cast<Transfer*>(p);
  size_t len = size * n;
  long status = 0;
  curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
  bool success = status >= t->req->success_min && status <= t->req->success_max;
  if (success && t->req->sink) {
    if (!t->head_told && t->req->on_headers) {
      t->head_told = true;
      t->req->on_headers(t->resp.headers);
    }
    if (auto r = t->req->sink(std::string_view(data, len)); !r) {
      t->sink_error = std::move(r).error();
      return 0;  // any short count aborts the transfer
    }
    return len;
  }
  int64_t limit = success ? t->req->success_limit : t->req->error_limit;
  if (limit < 0) {
    t->resp.body.append(data, len);
    return len;
  }
  size_t cap = static_cast<size_t>(limit);
  size_t room = cap - std::min(t->resp.body.size(), cap);
  size_t take = std::min(room, len);
  t->resp.body.append(data, take);
  if (take < len) {
    // More than the limit: stop the transfer here (the rest is not wanted).
    t->limit_reached = true;
    t->resp.over_limit = true;
    return take;
  }
  return len;
}

int OnProgress(void* p, curl_off_t, curl_off_t down, curl_off_t, curl_off_t up) {
  auto* t = static_cast<Transfer*>(p);
  if (t->ctx->Done()) return 1;  // non-zero aborts the transfer
  const auto now = std::chrono::steady_clock::now();
  if (down + up != t->moved) {
    t->moved = down + up;
    t->last_move = now;
  } else if (t->req->stall_timeout.count() > 0 && now - t->last_move >= t->req->stall_timeout) {
    t->stalled = true;
    return 1;
  }
  return 0;
}

// Wakes the poll loop from the context's cancellation hook; outlives the loop.
struct Waker {
  std::mutex mu;
  CURLM* multi = nullptr;  // guarded by mu; null once the loop has ended
};

Error CurlError(CURLcode code, const char* detail) {
  std::string text = detail && *detail ? detail : curl_easy_strerror(code);
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return Error(text);
}

bool Bad(char c) { return c == '\r' || c == '\n' || c == '\0'; }

}  // namespace

std::string Response::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (k == name) return v;
  }
  return {};
}

Result<Response> Perform(const Context& ctx, const Request& req) {
  GlobalInit();
  if (auto e = ctx.Err(); !e) return e.error();
  Transfer t;
  t.req = &req;
  t.ctx = &ctx;
  CURL* easy = curl_easy_init();
  CURLM* multi = curl_multi_init();
  if (!easy || !multi) {
    if (easy) curl_easy_cleanup(easy);
    if (multi) curl_multi_cleanup(multi);
    return Error("curl: out of memory");
  }
  t.easy = easy;
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_slist* headers = nullptr;

  curl_easy_setopt(easy, CURLOPT_URL, req.url.c_str());
  const char* protocols = req.https_only ? "https" : "http,https";
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, protocols);
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
  if (!req.ca_file.empty()) {
    curl_easy_setopt(easy, CURLOPT_CAINFO, req.ca_file.c_str());
    curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
  }
  // A streamed body cannot be sent twice, so its request stops at a redirect.
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, req.file_body || req.no_redirects ? 0L : 1L);
  curl_easy_setopt(easy, CURLOPT_MAXREDIRS, 10L);
  // Credentials stay with the host they were meant for (this is libcurl's default; it also
  // covers an Authorization header of ours on a redirect to another host, port or scheme).
  curl_easy_setopt(easy, CURLOPT_UNRESTRICTED_AUTH, 0L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf);
  // Larger reads than the 16 KiB default: fewer wake-ups for large bodies.
  curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, 256L * 1024);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, OnWrite);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, OnProgress);
  curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &t);
  if (req.timeout.count() > 0) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(req.timeout).count();
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<int64_t>(ms, 1)));
  }
  if (req.method == "GET") {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }
  if (req.file_body) {
    if (req.body || req.file_body->length < 0 || req.file_body->fd < 0) {
      curl_easy_cleanup(easy);
      curl_multi_cleanup(multi);
      return Error("http: invalid streamed request body");
    }
    curl_easy_setopt(easy, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(easy, CURLOPT_INFILESIZE_LARGE,
                     static_cast<curl_off_t>(req.file_body->length));
    curl_easy_setopt(easy, CURLOPT_READFUNCTION, OnRead);
    curl_easy_setopt(easy, CURLOPT_READDATA, &t);
    headers = curl_slist_append(headers, "Expect:");
  } else if (req.body) {
    // The body is sent as it is, with the method given (POSTFIELDS keeps a custom method); no
    // "Expect: 100-continue" round trip.
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body->size()));
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS,
                     req.body->empty() ? "" : reinterpret_cast<const char*>(req.body->data()));
    headers = curl_slist_append(headers, "Expect:");
  }
  // Headers: a later header of the same name replaces an earlier one.
  HeaderList merged;
  for (const auto& header : req.headers) {
    auto same = [&](const auto& h) {
      return strcasecmp(h.first.c_str(), header.first.c_str()) == 0;
    };
    merged.erase(std::remove_if(merged.begin(), merged.end(), same), merged.end());
    merged.push_back(header);
  }
  bool has_content_type = false;
  for (const auto& [name, value] : merged) {
    if (strcasecmp(name.c_str(), "content-type") == 0) has_content_type = true;
    std::string line = value.empty() ? name + ";" : name + ": " + value;
    headers = curl_slist_append(headers, line.c_str());
  }
  if (req.bare_headers) headers = curl_slist_append(headers, "Accept:");
  if (req.body && !has_content_type) {
    headers = curl_slist_append(headers, "Content-Type:");  // curl would add a form type
  }
  if ((req.method == "POST" || req.method == "PUT" || req.method == "PATCH") && !req.body &&
      !req.file_body) {
    headers = curl_slist_append(headers, "Content-Length: 0");
  }
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);

  auto waker = std::make_shared<Waker>();
  waker->multi = multi;
  curl_multi_add_handle(multi, easy);
  CancelHook hook = ctx.OnCancel([waker] {
    std::lock_guard l(waker->mu);
    if (waker->multi) curl_multi_wakeup(waker->multi);
  });

  CURLcode result = CURLE_OK;
  bool finished = false;
  bool cancelled = false;
  while (!finished) {
    int running = 0;
    CURLMcode mc = curl_multi_perform(multi, &running);
    if (mc != CURLM_OK) {
      result = CURLE_FAILED_INIT;
      break;
    }
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy) {
        result = msg->data.result;
        finished = true;
      }
    }
    if (finished) break;
    if (ctx.Done()) {
      cancelled = true;
      break;
    }
    curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
  }
  hook.Reset();
  {
    std::lock_guard l(waker->mu);
    waker->multi = nullptr;
  }
  long status = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  curl_multi_remove_handle(multi, easy);
  curl_multi_cleanup(multi);
  curl_easy_cleanup(easy);
  curl_slist_free_all(headers);

  if (cancelled || (result == CURLE_ABORTED_BY_CALLBACK && ctx.Done())) {
    return ctx.Err().error();
  }
  if (t.body_error) return std::move(*t.body_error);
  if (result == CURLE_WRITE_ERROR && t.limit_reached) result = CURLE_OK;
  t.resp.status = static_cast<int>(status);
  if (t.sink_error) {
    t.resp.body_error = std::move(t.sink_error);
  } else if (result == CURLE_ABORTED_BY_CALLBACK && t.stalled) {
    Error cause("nothing moved for the stall time-out; transfer given up");
    if (status == 0) return Error::WithDetail(TransportError{true}, cause.Text());
    t.resp.body_error = cause;
  } else if (result != CURLE_OK) {
    Error cause = CurlError(result, errbuf);
    // A reply whose body broke off still counts as a reply.
    if (status == 0) {
      return Error::WithDetail(TransportError{result == CURLE_OPERATION_TIMEDOUT}, cause.Text());
    }
    t.resp.body_error = cause;
  }
  return std::move(t.resp);
}

Error BodyTooLarge(int64_t limit) { return Wrap(ErrBodyTooLarge, "%w (over %d bytes)", limit); }

Result<> CheckHeaders(const HeaderList& headers) {
  for (const auto& [name, value] : headers) {
    if (name.empty() || std::any_of(name.begin(), name.end(), Bad) ||
        name.find(':') != std::string::npos) {
      return Error(Sprintf("invalid header field name %q", name));
    }
    if (std::any_of(value.begin(), value.end(), Bad)) {
      return Error(Sprintf("invalid header field value for %q", name));
    }
  }
  return Ok();
}

}  // namespace vostrel::http
