#pragma once
// The loopback bridge: the window's dispatch, events and files over HTTP and WebSocket on
// 127.0.0.1, for tests and development in an ordinary browser. It is never started unless asked.
//
// Open OpenURL() ("http://127.0.0.1:PORT/?token=TOKEN"). Every request must carry the per-run
// token: as the "token" query parameter, the X-Vostrel-Token header, or the cookie the bridge
// sets when a request brings the token in its query. Calls (POST /__vostrel/call) and the
// events WebSocket (/__vostrel/events) must also come with an Origin header naming the bridge
// itself. HTML pages are served with <script src="/__vostrel/runtime.js"> as the first element
// of their <head>, so the page gets the same window.vostrel as in the window.

#include <cstdint>
#include <memory>
#include <string>

#include "base/random.h"
#include "base/result.h"
#include "desktop/internal/webshell/assets.h"
#include "desktop/internal/webshell/dispatcher.h"

namespace vostrel::webshell {

struct BridgeConfig {
  Dispatcher* dispatcher = nullptr;  // required; must outlive the bridge
  const Assets* assets = nullptr;    // required; must outlive the bridge
  uint16_t port = 0;                 // 0: an ephemeral port
  SecureRandom* random = nullptr;    // the token's source; null: the system's
  // Events waiting for one slow WebSocket client; beyond that it is disconnected (and its
  // runtime reconnects). 0: 1024.
  size_t event_backlog = 0;
};

class Bridge {
 public:
  static Result<std::unique_ptr<Bridge>> Start(BridgeConfig config);
  ~Bridge();
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  uint16_t Port() const;
  // "http://127.0.0.1:PORT", the only Origin the bridge accepts.
  std::string Origin() const;
  // The address that opens the front end, token included. It grants every call: hand it only to
  // the developer's own browser, never to a log.
  std::string OpenURL() const;
  // The per-run token (64 hexadecimal digits).
  std::string Token() const;
  // The name of the cookie that carries the token ("vostrel_token_PORT").
  std::string CookieName() const;

  // Stops accepting, disconnects every client and joins the bridge's threads. Idempotent.
  void Close();

  struct Impl;

 private:
  Bridge() = default;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vostrel::webshell
