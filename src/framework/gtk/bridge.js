// The page bridge of the application's own pages: invoke(command, args, options) -> promise,
// listen/emit for events, and channels. Calls go as POST requests to the "ipc" scheme; the
// program answers each with 200 and the JSON value, or another status and the JSON error.
// The program pushes events and channel messages through window.__ORVIK_IPC__.
(function () {
  "use strict";
  if (window.__ORVIK__) return;
  // Only the application's content gets the bridge; the program decides the caller's origin
  // on its own side as well.
  if (location.protocol !== "app:" || location.host !== "localhost") return;

  const callbacks = new Map();
  // Callback ids are u32 and unique within the page.
  let nextCallback = (Math.floor(Math.random() * 0x3fffffff) + 1) >>> 0;
  const register = (fn) => {
    nextCallback = (nextCallback + 1) >>> 0 || 1;
    callbacks.set(nextCallback, fn);
    return nextCallback;
  };

  const CHANNEL_PREFIX = "__CHANNEL__:";

  class Channel {
    constructor(onmessage) {
      this.onmessage = onmessage || (() => {});
      this.nextIndex = 0;
      this.early = new Map();
      this.id = register((index, message) => this.receive(index, message));
    }
    // Messages may overtake each other; they reach the handler in index order.
    receive(index, message) {
      this.early.set(index, message);
      while (this.early.has(this.nextIndex)) {
        const next = this.early.get(this.nextIndex);
        this.early.delete(this.nextIndex);
        this.nextIndex += 1;
        try {
          this.onmessage(next);
        } catch (error) {
          console.error(error);
        }
      }
    }
    toJSON() {
      return CHANNEL_PREFIX + this.id;
    }
  }

  const parse = (text) => {
    try {
      return JSON.parse(text);
    } catch (_) {
      return text;
    }
  };

  function invoke(command, args, options) {
    const isBytes = args instanceof ArrayBuffer || ArrayBuffer.isView(args);
    const query = new URLSearchParams();
    query.set("frame", location.href);
    if (isBytes) query.set("raw", "1");
    const headers = (options && options.headers) || {};
    const pairs = headers instanceof Headers ? Array.from(headers.entries()) : Object.entries(headers);
    for (const [name, value] of pairs) query.append("h", name + ":" + value);
    const body = isBytes ? args : JSON.stringify(args === undefined ? {} : args);
    const url = "ipc://localhost/" + encodeURIComponent(command) + "?" + query.toString();
    // text/plain keeps the request simple: no preflight.
    return fetch(url, { method: "POST", body, headers: { "Content-Type": "text/plain" } }).then(
      (response) =>
        response.text().then((text) => {
          const value = parse(text);
          if (response.ok) return value;
          throw value;
        })
    );
  }

  function listen(event, handler, options) {
    const target = options && options.target ? options.target : { kind: "Any" };
    const id = register((message) => handler(message));
    return invoke("plugin:event|listen", { event, target, handler: id }).then((eventId) => () => {
      callbacks.delete(id);
      return invoke("plugin:event|unlisten", { event, eventId });
    });
  }

  const emit = (event, payload) => invoke("plugin:event|emit", { event, payload });
  const emitTo = (target, event, payload) =>
    invoke("plugin:event|emit_to", { target, event, payload });

  Object.defineProperty(window, "__ORVIK_IPC__", {
    value: Object.freeze({
      event(handler, id, event, payloadText) {
        const fn = callbacks.get(handler);
        if (fn) fn({ event, id, payload: parse(payloadText) });
      },
      channel(id, index, payloadText) {
        const fn = callbacks.get(id);
        if (fn) fn(index, parse(payloadText));
      },
    }),
  });

  // A link of the top document to a web address goes to the program instead: the engine ends
  // every request of the page (its calls under way among them) as a navigation starts, even one
  // that turns out to be a download or an empty answer. The program fetches the address and
  // keeps the file, does nothing, or hands a page to the browser; the page stays as it is.
  if (window.top === window) {
    window.addEventListener("click", (event) => {
      if (event.defaultPrevented || event.button !== 0) return;
      if (event.ctrlKey || event.metaKey || event.shiftKey || event.altKey) return;
      const link = event.target instanceof Element ? event.target.closest("a[href], area[href]") : null;
      if (!link || typeof link.href !== "string") return;
      const target = (link.getAttribute("target") || "").toLowerCase();
      if (target !== "" && target !== "_self" && target !== "_top" && target !== "_parent") return;
      let address;
      try {
        address = new URL(link.href, location.href);
      } catch (_) {
        return;
      }
      if (address.protocol !== "http:" && address.protocol !== "https:") return;
      event.preventDefault();
      const query = new URLSearchParams({ frame: location.href });
      fetch("ipc://localhost/__orvik_leave_page?" + query.toString(), {
        method: "POST",
        body: address.href,
        headers: { "Content-Type": "text/plain" },
      }).catch(() => {});
    });
  }

  Object.defineProperty(window, "__ORVIK__", {
    value: Object.freeze({ invoke, listen, emit, emitTo, Channel }),
  });
})();
