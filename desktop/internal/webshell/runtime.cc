/*
 * Joins the page's JavaScript to native code by defining window.vostrel and the JSON texts that
 * cross between them. A call leaves the page as {name, args}, ParseCallRequest reads it, and
 * AnswerEnvelope writes the reply that the script's settle turns into a value or a thrown Error.
 * Events go the other way, as a script to evaluate or as a socket message, and both end in the
 * script's deliver. The key names must stay the same on both sides.
 */
#include "desktop/internal/webshell/runtime.h"

#include <nlohmann/json.hpp>

#include "base/format.h"
#include "base/json.h"

namespace vostrel::webshell {

namespace {

// Runs once per page, as a second run finds window.vostrel and returns. With the WebKit message
// handler present, calls go through it and events are expected through __vostrelEmit; otherwise
// calls are POSTed and events come over a WebSocket. That socket reconnects after 250 ms, doubling
// up to 5000 (250, 500, 1000, 2000, 4000, 5000), and a successful open resets the delay. deliver
// walks a copy of the set, so a handler may unsubscribe while it runs, and one that throws does
// not stop the rest. on wraps each handler, so registering a function twice gives two independent
// subscriptions.
constexpr std::string_view kScript = R"js((() => {
  "use strict";
  if (window.vostrel) return;
  const handlers = new Map();
  const deliver = (name, payload) => {
    const set = handlers.get(name);
    if (!set) return;
    for (const handler of [...set]) {
      try {
        handler(payload);
      } catch (err) {
        console.error("vostrel: handler of " + name + " failed", err);
      }
    }
  };
  const settle = (text) => {
    let answer;
    try {
      answer = typeof text === "string" ? JSON.parse(text) : text;
    } catch (err) {
      throw new Error("vostrel: malformed answer");
    }
    if (answer && typeof answer.error === "string") throw new Error(answer.error);
    return answer ? answer.result : undefined;
  };
  const asError = (err) => (err instanceof Error ? err : new Error(String(err)));
  const native = window.webkit && window.webkit.messageHandlers &&
      window.webkit.messageHandlers.vostrel;
  let send;
  if (native) {
    send = (name, args) =>
        native.postMessage(JSON.stringify({name, args})).then(settle, (err) => {
          throw asError(err);
        });
  } else {
    send = (name, args) =>
        fetch("/__vostrel/call", {
          method: "POST",
          headers: {"Content-Type": "application/json"},
          body: JSON.stringify({name, args}),
          credentials: "same-origin",
          cache: "no-store",
        }).then(async (response) => {
          const text = await response.text();
          if (!response.ok && !text.startsWith("{")) {
            throw new Error("vostrel: bridge answered HTTP " + response.status);
          }
          return settle(text);
        });
    let delay = 250;
    const connect = () => {
      const scheme = location.protocol === "https:" ? "wss://" : "ws://";
      const socket = new WebSocket(scheme + location.host + "/__vostrel/events");
      socket.onopen = () => {
        delay = 250;
      };
      socket.onmessage = (message) => {
        let event;
        try {
          event = JSON.parse(message.data);
        } catch (err) {
          return;
        }
        if (event && typeof event.name === "string") deliver(event.name, event.payload);
      };
      socket.onclose = () => {
        setTimeout(connect, delay);
        delay = Math.min(delay * 2, 5000);
      };
    };
    connect();
  }
  const api = Object.freeze({
    call(name, ...args) {
      try {
        return send(String(name), args);
      } catch (err) {
        return Promise.reject(asError(err));
      }
    },
    on(name, handler) {
      if (typeof handler !== "function") throw new TypeError("vostrel.on needs a function");
      const key = String(name);
      let set = handlers.get(key);
      if (!set) {
        set = new Set();
        handlers.set(key, set);
      }
      const entry = (payload) => handler(payload);
      set.add(entry);
      return () => {
        set.delete(entry);
      };
    },
  });
  Object.defineProperty(window, "vostrel", {value: api, enumerable: true});
  Object.defineProperty(window, "__vostrelEmit", {value: deliver});
})();
)js";

}  // namespace

// The view points at a string literal and stays valid for the life of the program.
std::string_view RuntimeScript() { return kScript; }

Result<CallRequest> ParseCallRequest(std::string_view text) {
  auto parsed = json::Parse(text);
  if (!parsed) return Wrap(ErrBadArguments, "%w: the call request is not JSON");
  const Json& j = *parsed;
  if (!j.is_object()) return Wrap(ErrBadArguments, "%w: the call request is not an object");
  auto name = j.find("name");
  // The order of the tests matters: get_ref throws when the value is not a string, so the type is
  // checked first.
  if (name == j.end() || !name->is_string() || name->get_ref<const std::string&>().empty()) {
    return Wrap(ErrBadArguments, "%w: the call request has no name");
  }
  CallRequest req;
  req.name = name->get<std::string>();
  auto args = j.find("args");
  // Missing and null both become an empty list. Any other value is passed on as it is, array or
  // not, so the receiver has to check its type.
  req.args = args == j.end() || args->is_null() ? Json::array() : *args;
  return req;
}

// Writes exactly one of the two keys. settle looks for a string under "error" first and makes it
// the message of the Error that rejects the page's promise; a null result still resolves, to null.
std::string AnswerEnvelope(const Result<Json>& outcome) {
  Json out = Json::object();
  if (outcome) {
    out["result"] = *outcome;
  } else {
    out["error"] = outcome.error().Text();
  }
  return json::Dump(out);
}

// The guard makes the script do nothing in a page where the runtime has not run. An event "tick"
// with payload 3 ends in __vostrelEmit("tick", 3), the quotes coming from Dump, which also escapes
// any inside the name.
std::string EventScript(const Event& event) {
  // JSON texts are valid JavaScript expressions; Dump replaces invalid UTF-8 rather than fail.
  return "window.__vostrelEmit && window.__vostrelEmit(" + json::Dump(Json(event.name)) + ", " +
         json::Dump(event.payload) + ");";
}

// The form the script's socket.onmessage parses; it drops a message whose "name" is not a string.
std::string EventMessage(const Event& event) {
  Json out = Json::object();
  out["name"] = event.name;
  out["payload"] = event.payload;
  return json::Dump(out);
}

}  // namespace vostrel::webshell
