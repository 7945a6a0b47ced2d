// Exercises window.vostrel through the loopback bridge in a real browser and reports what it
// saw with Test.Report.
const results = {};
const record = (key, value) => {
  results[key] = value;
};

const settle = async (promise) => {
  try {
    return {value: await promise};
  } catch (err) {
    return {error: err instanceof Error ? err.message : "not an Error: " + String(err)};
  }
};

const waitFor = (predicate, tries) =>
  new Promise((resolve) => {
    const step = (left) => {
      if (predicate() || left === 0) {
        resolve(predicate());
        return;
      }
      setTimeout(() => step(left - 1), 100);
    };
    step(tries);
  });

(async () => {
  // Through the bridge the runtime arrives as the first element of <head>.
  record("runtimeFirst", document.head.firstElementChild.getAttribute("src"));
  record("echo", await settle(window.vostrel.call("Test.Echo", "a", 2)));
  record("fail", await settle(window.vostrel.call("Test.Fail")));
  record("badArgs", await settle(window.vostrel.call("Test.Echo", "a")));
  record("unknown", await settle(window.vostrel.call("Nope.Nope")));

  // Events: the WebSocket connects on its own; ask for ticks until one arrives.
  const seen = [];
  const off = window.vostrel.on("test:tick", (payload) => seen.push(payload));
  const all = [];
  window.vostrel.on("test:tick", (payload) => all.push(payload));
  await waitFor(() => {
    if (seen.length === 0) window.vostrel.call("Test.Tick", 1);
    return seen.length > 0;
  }, 100);
  off();
  const before = all.length;
  await window.vostrel.call("Test.Tick", 2);
  await waitFor(() => all.length > before && all[all.length - 1].n === 2, 100);
  record("tickPayload", seen[0]);
  record("afterUnsubscribe", seen.filter((p) => p.n === 2).length);
  record("otherStillSubscribed", all.filter((p) => p.n === 2).length);
  await window.vostrel.call("Test.Report", results);
})().catch((err) => window.vostrel.call("Test.Report", {crashed: String(err)}));
