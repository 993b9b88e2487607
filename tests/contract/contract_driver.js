// Runs in the program's own pages: the main window's page asks the test for its plan, calls each
// command of it in turn through the page bridge, exactly as the frontend does, and hands every
// answer back with its time. A call that does not answer within its limit is reported as hung
// and the run goes on. Every page hands the test the events it names and the messages of every
// channel a call opened, as they arrive; a widget window's page reports that it listens, as the
// frontend's widget pages do.
(() => {
  const bridge = window.__ORVIK__;
  if (!bridge) return;
  const test = (command, args) => bridge.invoke("plugin:contract|" + command, args || {});
  const answers = {};
  // The messages of each channel a call opened, by the row that opened it.
  const channels = {};
  // "{answer:NAME}" or "{answer:NAME.member.0}": what an earlier call of NAME gave (inside a
  // longer text, that value's text).
  const earlier = (path) => {
    const [name, ...members] = path.split(".");
    return members.reduce((v, m) => (v == null ? v : v[m]), answers[name]);
  };
  // "{message:ROW:TYPE.member}": the member of the last message of that type on the channel
  // ROW's call opened.
  const message = (row, type, members) => {
    const all = (channels[row] || []).filter((m) => m && m.type === type);
    const last = all[all.length - 1];
    return members.reduce((v, m) => (v == null ? v : v[m]), last);
  };
  const placeholder = /\{(answer|message):([\w]+)(?::([\w]+))?((?:\.[\w]+)*)\}/;
  const value_of = (m) => {
    const members = m[4] ? m[4].slice(1).split(".") : [];
    if (m[1] === "message") return message(m[2], m[3], members);
    return earlier([m[2], ...members].join("."));
  };
  const fill = (v, row) => {
    if (typeof v === "string") {
      if (v === "__channel__") {
        channels[row] = channels[row] || [];
        return new bridge.Channel((payload) => {
          channels[row].push(payload);
          test("seen", { kind: "channel", name: row, payload });
        });
      }
      const whole = new RegExp("^" + placeholder.source + "$").exec(v);
      if (whole) return value_of(whole);
      return v.replace(new RegExp(placeholder.source, "g"), (...m) => {
        const value = value_of(m);
        return typeof value === "string" ? value : JSON.stringify(value);
      });
    }
    if (Array.isArray(v)) return v.map((x) => fill(x, row));
    if (v && typeof v === "object") {
      return Object.fromEntries(Object.entries(v).map(([k, x]) => [k, fill(x, row)]));
    }
    return v;
  };
  // A raw body: the bytes of a text, with request headers, as the page sends a file it holds.
  const body = (step) => {
    if (!step.raw) return [fill(step.args, step.name), undefined];
    return [new TextEncoder().encode(step.raw.text), { headers: step.raw.headers || {} }];
  };
  // Page code of a step: the body of an async function of the earlier answers and the channels'
  // messages; what it returns goes back to the test.
  const AsyncFunction = (async () => {}).constructor;
  const page = async (source) =>
    source ? await new AsyncFunction("answers", "channels", source)(answers, channels) : null;
  const call = async (step) => {
    const r = {};
    try {
      await page(step.page_before);
    } catch (e) {
      r.page_error = String(e);
    }
    const started = performance.now();
    let timer;
    const late = new Promise((resolve) => {
      timer = setTimeout(() => resolve({ hung: true }), step.limit_ms);
    });
    const [args, options] = body(step);
    const answered = bridge.invoke(step.name, args, options).then(
      (value) => ({ value: value === undefined ? null : value }),
      (error) => ({ error: typeof error === "string" ? error : JSON.stringify(error) })
    );
    Object.assign(r, await Promise.race([answered, late]));
    clearTimeout(timer);
    r.ms = performance.now() - started;
    if ("value" in r) answers[step.name] = r.value;
    if (step.page_after) {
      try {
        r.page = await page(step.page_after);
      } catch (e) {
        r.page = { thrown: String(e) };
      }
    }
    return r;
  };
  const run = async () => {
    const start = await test("start");
    for (const event of start.listen) {
      await bridge.listen(event, (e) => test("seen", { kind: "event", name: event, payload: e.payload }));
    }
    if (start.ready) {
      const answer = await bridge.invoke("widget_window_ready", {}).then(
        (value) => ({ value: value === undefined ? null : value }),
        (error) => ({ error: String(error) })
      );
      await test("seen", { kind: "ready", name: "widget_window_ready", payload: answer });
    }
    if (!start.run) return;
    for (;;) {
      const plan = await test("plan");
      for (const step of plan) {
        if (step.before) await test("before", { index: step.index });
        const answer = await call(step);
        await test("answer", { index: step.index, answer });
      }
    }
  };
  let started = false;
  const begin = () => {
    if (started) return;
    started = true;
    run().catch((e) => test("answer", { index: -1, answer: { error: String(e) } }));
  };
  if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", begin);
  else begin();
})();
