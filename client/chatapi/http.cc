// The one HTTP routine of the chat API client, over libcurl's multi interface so that ending the
// caller's context stops a transfer at once (the progress callback aborts it as well).
#include <curl/curl.h>
#include <strings.h>

#include <algorithm>
#include <memory>
#include <mutex>

#include "base/format.h"
#include "client/chatapi/internal.h"

namespace vostrel::chatapi::internal {

namespace {

// libcurl's global setup must come before its handles are made. call_once also makes a second
// thread that arrives during the setup wait until it has finished.
void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// State shared between Perform and its curl callbacks, which get it as their void pointer. It
// lives on Perform's stack and borrows the request and context, so both must outlast the transfer.
struct Transfer {
  const HttpRequest* req = nullptr;
  CURL* easy = nullptr;
  HttpResponse resp;
  // Tells Perform that a write error was caused by OnWrite itself on reaching the limit and is not
  // a failure.
  bool limit_reached = false;
  const Context* ctx = nullptr;
};

// Appends a chunk up to the limit. Returning less than len makes curl stop with a write error.
// With a limit of 10, 6 bytes held and 8 arriving, room is 4, so 4 are kept and 4 returned. A
// chunk that exactly fills the limit is accepted whole; the next one finds no room and returns 0.
size_t OnWrite(char* data, size_t size, size_t n, void* p) {
  auto* t = static_cast<Transfer*>(p);
  size_t len = size * n;
  long status = 0;
  curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
  // Success and error answers have separate limits, so the status must be known here; curl has
  // parsed it before it delivers body bytes. A negative limit means no limit.
  int64_t limit = (status >= 200 && status < 300) ? t->req->success_limit : t->req->error_limit;
  if (limit < 0) {
    t->resp.body.append(data, len);
    return len;
  }
  // The min keeps the unsigned subtraction from wrapping below zero.
  size_t room = static_cast<size_t>(limit) - std::min(t->resp.body.size(), size_t(limit));
  size_t take = std::min(room, len);
  t->resp.body.append(data, take);
  if (take < len || t->resp.body.size() >= static_cast<size_t>(limit)) {
    // Enough has been read: stop the transfer here (the rest is not wanted).
    t->limit_reached = true;
    return take < len ? take : len;
  }
  return len;
}

int OnProgress(void* p, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(p);
  return t->ctx->Done() ? 1 : 0;  // non-zero aborts the transfer
}

// Wakes the poll loop from the context's cancellation hook; outlives the loop.
struct Waker {
  // Held during curl_multi_wakeup, so Perform cannot destroy the multi handle while the hook is
  // using it.
  std::mutex mu;
  CURLM* multi = nullptr;  // guarded by mu
};

// Prefers the detail from curl's error buffer, which is empty if curl wrote none, and falls back
// to the general text for the code.
Err CurlError(CURLcode code, const char* detail) {
  std::string text = detail && *detail ? detail : curl_easy_strerror(code);
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return Err(text);
}

}  // namespace

// Returns an error when the context ended or no answer came. Any HTTP status, 4xx and 5xx
// included, is a normal result, and a body that broke off is reported in body_error beside the
// status.
Result<HttpResponse> Perform(const Context& ctx, const HttpRequest& req) {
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
    return Err("curl: out of memory");
  }
  t.easy = easy;
  // curl writes here during the transfer, so it must stay alive as long as the handle. It starts
  // empty, which CurlError reads as "no detail".
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_slist* headers = nullptr;

  curl_easy_setopt(easy, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  // Keeps a redirect from leading to another scheme, such as file.
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(easy, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  // Keeps curl from using signals, which do not mix with several threads.
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, OnWrite);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &t);
  // curl calls the progress callback only when this is 0.
  curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, OnProgress);
  curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &t);
  if (req.timeout.count() > 0) {
    curl_easy_setopt(
        easy, CURLOPT_TIMEOUT_MS,
        static_cast<long>(
            std::chrono::duration_cast<std::chrono::milliseconds>(req.timeout).count()));
  }
  if (req.method == "GET") {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }
  if (req.body) {
    // The body is sent as it is, with the method given (POSTFIELDS keeps a custom method); no
    // "Expect: 100-continue" round trip.
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body->size()));
    // curl keeps the pointer and does not copy the data, so req.body must live until the transfer
    // ends. An empty body passes "" because a null pointer would make curl ask its read callback
    // for the data.
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS,
                     req.body->empty() ? "" : reinterpret_cast<const char*>(req.body->data()));
    headers = curl_slist_append(headers, "Expect:");
  }
  // Headers: a later header of the same name replaces an earlier one.
  std::vector<std::pair<std::string, std::string>> merged;
  for (const auto& header : req.headers) {
    auto same = [&](const auto& h) {
      return strcasecmp(h.first.c_str(), header.first.c_str()) == 0;
    };
    // Names compare without regard to case: "Accept" followed by "accept" leaves just the second,
    // at the later position.
    merged.erase(std::remove_if(merged.begin(), merged.end(), same), merged.end());
    merged.push_back(header);
  }
  bool has_content_type = false;
  for (const auto& [name, value] : merged) {
    if (strcasecmp(name.c_str(), "content-type") == 0) has_content_type = true;
    // curl's notation: "Name;" sends a header with an empty value, while "Name:" with nothing
    // after it would remove the header.
    std::string line = value.empty() ? name + ";" : name + ": " + value;
    headers = curl_slist_append(headers, line.c_str());
  }
  if (req.body && !has_content_type) {
    headers = curl_slist_append(headers, "Content-Type:");  // curl would add a form type
  }
  if ((req.method == "POST" || req.method == "PUT") && !req.body) {
    // Without a body option curl would send no length at all for these methods, so an empty body
    // is stated explicitly.
    headers = curl_slist_append(headers, "Content-Length: 0");
  }
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);

  // Shared with the hook's closure, so the mutex still exists if the hook runs late.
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
    // Tested before the context, so a transfer that has completed counts even if the context ended
    // in the same round.
    if (finished) break;
    if (ctx.Done()) {
      cancelled = true;
      break;
    }
    // Waits for network activity, at most a second. A wakeup sent just before this call still
    // makes it return at once, so a cancellation after the Done() test is not missed.
    curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
  }
  hook.Reset();
  {
    std::lock_guard l(waker->mu);
    // From here on the hook finds null and does nothing. This must come before the multi handle is
    // cleaned up.
    waker->multi = nullptr;
  }
  long status = 0;
  // Read while the easy handle still exists. The header list is freed last, since curl uses it
  // without copying.
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  curl_multi_remove_handle(multi, easy);
  curl_multi_cleanup(multi);
  curl_easy_cleanup(easy);
  curl_slist_free_all(headers);

  // A cancellation can surface in two ways, through the loop's own test or through OnProgress
  // aborting the transfer; both give the context's error.
  if (cancelled || (result == CURLE_ABORTED_BY_CALLBACK && ctx.Done())) {
    return ctx.Err().error();
  }
  if (result == CURLE_WRITE_ERROR && t.limit_reached) result = CURLE_OK;
  t.resp.status = static_cast<int>(status);
  if (result != CURLE_OK) {
    Err cause = CurlError(result, errbuf);
    // An answer whose body broke off still counts as an answer.
    if (status == 0) return cause;
    // For example, a 200 whose connection drops halfway returns status 200, the bytes received so
    // far and this cause.
    t.resp.body_error = cause;
  }
  return std::move(t.resp);
}

// A CR or LF would start a new header line, and a NUL would cut the text short when it is passed
// to curl as a C string. The error names the header but does not include its value.
Result<> CheckHeaders(const std::vector<std::pair<std::string, std::string>>& headers) {
  for (const auto& [name, value] : headers) {
    auto bad = [](char c) { return c == '\r' || c == '\n' || c == '\0'; };
    if (name.empty() || std::any_of(name.begin(), name.end(), bad) ||
        name.find(':') != std::string::npos) {
      return Err(Sprintf("chatapi: invalid header field name %q", name));
    }
    if (std::any_of(value.begin(), value.end(), bad)) {
      return Err(Sprintf("chatapi: invalid header field value for %q", name));
    }
  }
  return Ok();
}

Result<std::string> UrlScheme(std::string_view url) {
  CURLU* h = curl_url();
  if (!h) return Err("curl: out of memory");
  std::string text(url);
  // The flag lets schemes unknown to curl parse too, so the caller gets to see them.
  CURLUcode rc = curl_url_set(h, CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME);
  std::string scheme;
  if (rc == CURLUE_OK) {
    char* s = nullptr;
    rc = curl_url_get(h, CURLUPART_SCHEME, &s, 0);
    if (rc == CURLUE_OK && s) scheme = s;
    curl_free(s);
  }
  curl_url_cleanup(h);
  if (rc != CURLUE_OK)
    return Err(Sprintf("chatapi: parse transfer address: %s", curl_url_strerror(rc)));
  // Lower-cased so that callers can compare it directly: "HTTPS" gives "https".
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return scheme;
}

std::string RedactURL(std::string_view url) {
  CURLU* h = curl_url();
  std::string text(url);
  std::string out;
  if (h && curl_url_set(h, CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
    curl_url_set(h, CURLUPART_USER, nullptr, 0);
    curl_url_set(h, CURLUPART_PASSWORD, nullptr, 0);
    curl_url_set(h, CURLUPART_QUERY, nullptr, 0);
    curl_url_set(h, CURLUPART_FRAGMENT, nullptr, 0);
    char* s = nullptr;
    if (curl_url_get(h, CURLUPART_URL, &s, 0) == CURLUE_OK && s) out = s;
    curl_free(s);
  }
  if (h) curl_url_cleanup(h);
  if (out.empty()) {
    // Fallback for text curl cannot parse: cut at the first "?" or "#", then drop what stands
    // between "://" and the first "@". Text without "://" keeps its "@" part.
    out = text.substr(0, text.find_first_of("?#"));
    size_t at = out.find('@');
    size_t scheme_end = out.find("://");
    if (at != std::string::npos && scheme_end != std::string::npos && at > scheme_end) {
      out = out.substr(0, scheme_end + 3) + out.substr(at + 1);
    }
  }
  return out;
}

}  // namespace vostrel::chatapi::internal
