// The stand-in frontend. It asks the program for its name and version and for a greeting, shows
// them, and then reports "frontend-ready" so that the hidden main window is shown. In a widget
// window (the /widget route) it listens for what the program tells the widget and then reports
// the window ready, so that what waits for it runs at once. Opened without the page bridge (in a
// plain browser, say) it says so and calls nothing.
(function () {
  "use strict";
  const widget = location.pathname.startsWith("/widget");

  const status = document.getElementById("status");
  const show = (id, value) => {
    document.getElementById(id).textContent = String(value);
  };

  // The bridge the program injects into its own pages: invoke(command, args) -> promise.
  const bridge = window.__ORVIK__;
  if (!bridge || typeof bridge.invoke !== "function") {
    status.textContent = "Nessun collegamento con il programma.";
    return;
  }

  if (widget) {
    const said = (text) => () => {
      status.textContent = text;
    };
    Promise.all([
      bridge.listen("pellin-companion-toggled", (e) =>
        said(e.payload && e.payload.enabled ? "Compagno acceso" : "Compagno spento")()
      ),
      bridge.listen("pellin-dictation-toggle", said("Dettatura")),
    ])
      .catch(() => {})
      .finally(() => bridge.invoke("widget_window_ready", {}).catch(() => {}));
  }

  Promise.all([
    bridge.invoke("plugin:app|name", {}),
    bridge.invoke("plugin:app|version", {}),
    bridge.invoke("greet", { name: "Orvik" }),
  ])
    .then(([name, version, greeting]) => {
      show("product", name);
      show("version", version);
      show("greeting", greeting);
      // A widget window keeps the title the program gave it.
      if (!widget) document.title = name;
    })
    .catch((error) => {
      status.textContent = "Il programma non risponde: " + error;
    })
    .finally(() => {
      if (widget) return;
      bridge
        .invoke("plugin:event|emit", { event: "frontend-ready", payload: null })
        .catch(() => {});
    });
})();

// The agent panel: connect to an OpenAI-compatible server at the address typed in (its
// /api/v1 routes), open one session in the folder, send prompts, watch the streamed reply and
// the tools, answer permission questions. The log holds the turns one after the other: the
// errors of a turn and its end are written into it; the hub's answers to a request (a refused
// connect, a prompt sent while a turn runs) go to the line below it, so that a turn's output is
// never split.
(function () {
  "use strict";
  const bridge = window.__ORVIK__;
  const $ = (id) => document.getElementById(id);
  if (!bridge || !$("agent")) return;
  const profileKey = "stand-in";
  const log = $("agent-log");
  const write = (text) => {
    log.textContent += text;
    log.scrollTop = log.scrollHeight;
  };
  const notice = (text) => {
    $("agent-notice").textContent = text;
  };
  let sessionId = null;
  let question = null;
  let running = false;
  // A prompt sent while a turn ran: shown when the hub starts its turn, or with the refusal.
  let waiting = null;
  const send = (message) =>
    bridge.invoke("agent_send", { profileKey, message }).catch((e) => notice(String(e)));
  const answer = (allow) => {
    if (question) send({ type: "permission", sessionId, id: question, allow });
    question = null;
    $("agent-permission").hidden = true;
  };
  const endOfTurn = (e) =>
    e.aborted ? "turno interrotto" : e.failed ? "turno non riuscito" : "fine del turno";
  const onMessage = (m) => {
    if (m.type === "ready") send({ type: "open_session", cwd: $("agent-cwd").value });
    else if (m.type === "session_opened") {
      sessionId = m.sessionId;
      running = m.running;
      for (const el of $("agent-prompt").elements) el.disabled = false;
    } else if (m.type === "session_state" && m.session.sessionId === sessionId) {
      // A state sent while the turn runs (a new title, a permission) starts nothing: only a
      // turn that starts after the last one ended is the waiting prompt's.
      const started = !running && m.session.running;
      running = m.session.running;
      if (started && waiting !== null) {
        write("\n» " + waiting + "\n");
        waiting = null;
      }
    } else if (m.type === "permission_request") {
      question = m.id;
      $("agent-question").textContent = m.tool + ": " + m.description;
      $("agent-permission").hidden = false;
    } else if (m.type === "permission_closed" && m.id === question) {
      question = null;
      $("agent-permission").hidden = true;
    } else if (m.type === "error") {
      notice(waiting !== null ? "«" + waiting + "» non inviato: " + m.message : m.message);
      waiting = null;
    } else if (m.type === "event" && m.event && m.sessionId === sessionId) {
      const e = m.event;
      if (e.type === "text_delta") write(e.text);
      else if (e.type === "tool_start") write("\n> " + e.tool + " " + (e.label || "") + "\n");
      else if (e.type === "tool_result") write("< " + e.tool + (e.isError ? " (errore)" : "") + "\n");
      else if (e.type === "error") write("\n[errore] " + e.message + "\n");
      else if (e.type === "turn_end") write("\n— " + endOfTurn(e) + " —\n");
    }
  };
  $("agent-allow").onclick = () => answer(true);
  $("agent-deny").onclick = () => answer(false);
  $("agent-connect").onsubmit = (event) => {
    event.preventDefault();
    notice("");
    bridge
      .invoke("agent_connect", {
        kelvoAddress: $("agent-address").value,
        token: $("agent-token").value,
        cwd: $("agent-cwd").value,
        profileKey,
        onMessage: new bridge.Channel(onMessage),
      })
      .catch((e) => notice(String(e)));
  };
  $("agent-prompt").onsubmit = (event) => {
    event.preventDefault();
    const text = $("agent-text").value;
    if (!sessionId || !text.trim()) return;
    notice("");
    if (running) waiting = text;
    else write("\n» " + text + "\n");
    $("agent-text").value = "";
    send({ type: "prompt", sessionId, text });
  };
})();
