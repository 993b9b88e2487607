// The stand-in frontend. It asks the program for its name and version and for a greeting, shows
// them, and then reports "frontend-ready" so that the hidden main window is shown. Opened
// without the page bridge (in a plain browser, say) it says so and calls nothing.
(function () {
  "use strict";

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

  Promise.all([
    bridge.invoke("plugin:app|name", {}),
    bridge.invoke("plugin:app|version", {}),
    bridge.invoke("greet", { name: "Orvik" }),
  ])
    .then(([name, version, greeting]) => {
      show("product", name);
      show("version", version);
      show("greeting", greeting);
      document.title = name;
    })
    .catch((error) => {
      status.textContent = "Il programma non risponde: " + error;
    })
    .finally(() => {
      bridge
        .invoke("plugin:event|emit", { event: "frontend-ready", payload: null })
        .catch(() => {});
    });
})();

// The agent panel: connect to an OpenAI-compatible server at the address typed in (its
// /api/v1 routes), open one session in the folder, send prompts, watch the streamed reply and
// the tools, answer permission questions.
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
  let sessionId = null;
  let question = null;
  const send = (message) =>
    bridge.invoke("agent_send", { profileKey, message }).catch((e) => write("\n[" + e + "]\n"));
  const answer = (allow) => {
    if (question) send({ type: "permission", sessionId, id: question, allow });
    question = null;
    $("agent-permission").hidden = true;
  };
  const onMessage = (m) => {
    if (m.type === "ready") send({ type: "open_session", cwd: $("agent-cwd").value });
    else if (m.type === "session_opened") {
      sessionId = m.sessionId;
      for (const el of $("agent-prompt").elements) el.disabled = false;
    } else if (m.type === "permission_request") {
      question = m.id;
      $("agent-question").textContent = m.tool + ": " + m.description;
      $("agent-permission").hidden = false;
    } else if (m.type === "error") write("\n[" + m.message + "]\n");
    else if (m.type === "event" && m.event) {
      const e = m.event;
      if (e.type === "text_delta") write(e.text);
      else if (e.type === "tool_start") write("\n> " + e.tool + " " + (e.label || "") + "\n");
      else if (e.type === "tool_result") write("< " + e.tool + (e.isError ? " (errore)" : "") + "\n");
      else if (e.type === "turn_end") write("\n");
    }
  };
  $("agent-allow").onclick = () => answer(true);
  $("agent-deny").onclick = () => answer(false);
  $("agent-connect").onsubmit = (event) => {
    event.preventDefault();
    bridge
      .invoke("agent_connect", {
        kelvoAddress: $("agent-address").value,
        token: $("agent-token").value,
        cwd: $("agent-cwd").value,
        profileKey,
        onMessage: new bridge.Channel(onMessage),
      })
      .catch((e) => write("[" + e + "]\n"));
  };
  $("agent-prompt").onsubmit = (event) => {
    event.preventDefault();
    const text = $("agent-text").value;
    if (!sessionId || !text.trim()) return;
    write("\n» " + text + "\n");
    $("agent-text").value = "";
    send({ type: "prompt", sessionId, text });
  };
})();
