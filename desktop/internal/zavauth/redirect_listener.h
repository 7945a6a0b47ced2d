#pragma once
// The short-lived HTTP listener that receives the provider's redirect. It answers only GET on
// the redirect path (405 for other methods there, 404 elsewhere), gives each request a limited
// time to send its head, and closes every connection after one answer. Beast stays in the .cc.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "base/clock.h"
#include "base/error.h"
#include "base/result.h"

namespace vostrel::zavauth {

// One answer to a redirect: the page, and what to do once it has been written (or could not be).
struct RedirectAnswer {
  int status = 200;
  std::string title{};
  std::string message{};
  std::function<void()> after{};
};

class RedirectListener {
 public:
  struct Options {
    std::string host{};  // "127.0.0.1" or "localhost" (which is listened on as 127.0.0.1)
    uint16_t port = 0;   // 0: any free port
    std::string path{};  // the redirect path, "/" when empty
    Duration header_timeout = std::chrono::seconds(10);  // to read one whole request
    size_t max_header_bytes = 16 << 10;
  };
  // Runs on the listener's thread for each GET on the path, with the request target.
  using Handler = std::function<RedirectAnswer(std::string_view target)>;

  // Binds and listens at once (so a taken port fails before anything else happens); serves
  // nothing until Serve. The error is the system's description.
  static vostrel::Result<std::unique_ptr<RedirectListener>> Listen(Options options);
  ~RedirectListener();
  RedirectListener(const RedirectListener&) = delete;
  RedirectListener& operator=(const RedirectListener&) = delete;

  // Starts answering on the listener's own thread.
  void Serve(Handler handler);
  // Stops accepting, drops every connection and joins the thread. Idempotent; no handler or
  // `after` runs once it has returned.
  void Close();
  uint16_t Port() const;

  struct Impl;

 private:
  RedirectListener() = default;
  std::unique_ptr<Impl> impl_;
};

// What the redirect hands to the waiting sign-in: the authorization code, or an error.
using Callback = std::variant<std::string, Error>;

// The redirect handler of one sign-in: checks the state, then a reported error, then the code,
// answers the matching page and delivers the outcome once the page is written. Only the first
// redirect counts; later ones are answered and delivered nowhere.
RedirectListener::Handler RedirectHandler(std::string state, std::function<void(Callback)> deliver);

}  // namespace vostrel::zavauth
