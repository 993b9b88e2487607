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
