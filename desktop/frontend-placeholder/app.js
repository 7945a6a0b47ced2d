// Stands in for the real front end: asks the native side for its state, shows the answer and
// any chat message event, and reports through the debug log once the answer is on screen.
(function () {
  "use strict";
  const status = document.getElementById("status");
  const state = document.getElementById("state");
  const events = document.getElementById("events");
  const debug = (line) => window.vostrel.call("ChatService.Debug", line).catch(() => {});
  if (!window.vostrel) {
    status.textContent = "The native interface is missing.";
    status.className = "error";
    return;
  }
  let seen = 0;
  window.vostrel.on("chat:message", (message) => {
    seen += 1;
    events.textContent = "Messages received: " + seen;
    debug("placeholder: got chat:message");
    void message;
  });
  window.vostrel
    .call("ChatService.State")
    .then((answer) => {
      status.textContent = "The native side answered:";
      state.textContent = JSON.stringify(answer, null, 2);
    })
    .catch((err) => {
      status.textContent = "The call failed: " + err.message;
      status.className = "error";
    })
    .then(() => {
      // Two frames later the answer has been painted.
      requestAnimationFrame(() => requestAnimationFrame(() => debug("placeholder: rendered")));
    });
})();
