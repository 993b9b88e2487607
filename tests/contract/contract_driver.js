// Runs in the program's own page: asks the test for its plan, calls each command of it in turn
// through the page bridge, exactly as the frontend does, and hands every answer back with its
// time. A call that does not answer within its limit is reported as hung and the run goes on.
(() => {
  const bridge = window.__ORVIK__;
  if (!bridge) return;
  const answers = {};
  // "__channel__" becomes a channel; "{answer:NAME}" the value an earlier call of NAME gave
  // (within a longer text, that value's text).
  const fill = (v) => {
    if (typeof v === "string") {
      if (v === "__channel__") return new bridge.Channel(() => {});
      const m = /^\{answer:(\w+)\}$/.exec(v);
      if (m) return answers[m[1]];
      // Inside a longer text: the earlier answer as JSON text without its quotes.
      return v.replace(/\{answer:(\w+)\}/g, (_, name) => JSON.stringify(answers[name]).slice(1, -1));
    }
    if (Array.isArray(v)) return v.map(fill);
    if (v && typeof v === "object") {
      return Object.fromEntries(Object.entries(v).map(([k, x]) => [k, fill(x)]));
    }
    return v;
  };
  const call = (step) => {
    const started = performance.now();
    let timer;
    const late = new Promise((resolve) => {
      timer = setTimeout(() => resolve({ hung: true }), step.limit_ms);
    });
    const answered = bridge.invoke(step.name, fill(step.args)).then(
      (value) => ({ value: value === undefined ? null : value }),
      (error) => ({ error: typeof error === "string" ? error : JSON.stringify(error) })
    );
    return Promise.race([answered, late]).then((r) => {
      clearTimeout(timer);
      r.ms = performance.now() - started;
      if ("value" in r) answers[step.name] = r.value;
      return r;
    });
  };
  const run = async () => {
    for (;;) {
      const plan = await bridge.invoke("plugin:contract|plan", {});
      if (!plan) return;  // not the window that runs the plans
      for (const step of plan) {
        const answer = await call(step);
        await bridge.invoke("plugin:contract|answer", { index: step.index, answer });
      }
    }
  };
  let started = false;
  const start = () => {
    if (started) return;
    started = true;
    run().catch((e) => bridge.invoke("plugin:contract|answer", { index: -1, answer: { error: String(e) } }));
  };
  if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", start);
  else start();
})();
