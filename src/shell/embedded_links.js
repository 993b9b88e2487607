// The embedded-links bridge, run at the start of every framed document. An application shown in
// a frame of the frontend has no tabs, address bar or back button: links that would leave it,
// files it builds itself, right-clicks and (on touch hosts) edge swipes are handed to the host
// page by cross-document messages. The script grants the frame nothing: it only posts to its
// parent, and the parent decides.
(function () {
  "use strict";
  // The top-level document of a window is the frontend itself.
  if (window.parent === window) return;

  const parentWindow = window.parent;
  const EDITABLE =
    "input, textarea, select, [contenteditable=''], [contenteditable='true'], " +
    "[contenteditable='plaintext-only']";
  const KEEPS_OWN_MENU = EDITABLE + ", a[href], img, video, audio";
  const NAVIGATION_SETTINGS = ["edgeZonePx", "directionLockPx", "longPressMs", "tapSuppressMs"];

  let enabled = false;
  let navigation = null;
  let gesture = null;
  let tapSuppressUntil = 0;

  const now = () => performance.now();

  const post = (message) => {
    try {
      parentWindow.postMessage(message, "*");
    } catch (_) {
      // A parent that is gone hears nothing.
    }
  };

  const elementOf = (target) =>
    target instanceof Element ? target : target && target.parentElement ? target.parentElement : null;

  // ---- Link policy ----

  // The normalised absolute address when it may leave the frame: web and hand-off schemes,
  // without credentials.
  const usable = (address) => {
    let url;
    try {
      url = new URL(String(address), location.href);
    } catch (_) {
      return null;
    }
    if (!["https:", "http:", "mailto:", "tel:"].includes(url.protocol)) return null;
    if (url.username !== "" || url.password !== "") return null;
    return url;
  };

  const forward = (address) => {
    if (!enabled) return false;
    const url = usable(address);
    if (!url) return false;
    post({ type: "embedded-links:open", url: url.href });
    return true;
  };

  const hasFrameNamed = (name) => {
    for (const frame of document.querySelectorAll("frame, iframe")) {
      if ((frame.getAttribute("name") || "").toLowerCase() === name) return true;
    }
    return false;
  };

  const leavesFrame = (anchor, event) => {
    if (event.ctrlKey || event.metaKey || event.shiftKey || event.button === 1) return true;
    if (anchor.hasAttribute("download")) return false;
    const base = document.querySelector("base");
    const target = (anchor.getAttribute("target") || (base && base.getAttribute("target")) || "")
      .trim()
      .toLowerCase();
    if (target !== "" && target !== "_self") {
      if (target.startsWith("_")) return true;
      return !hasFrameNamed(target);
    }
    const url = usable(anchor.href);
    if (!url) return false;
    return url.protocol === "mailto:" || url.protocol === "tel:" || url.origin !== location.origin;
  };

  // ---- Files the page builds itself ----

  const isPageFile = (address) => /^(blob|data):/i.test(String(address).trim());

  // A run of characters no file name may hold becomes one space, with the blanks around it
  // ("Q3: sales/costs" gives "Q3 sales costs").
  const downloadName = () =>
    (document.title || "")
      .replace(/[ ]*[\\/:*?"<>|\u0000-\u001f]+[ ]*/g, " ")
      .trim()
      .slice(0, 80);

  // The webview turns the click into a download, named after the page.
  const savePageFile = (address) => {
    const anchor = document.createElement("a");
    anchor.href = String(address).trim();
    anchor.download = downloadName();
    anchor.style.display = "none";
    (document.body || document.documentElement).appendChild(anchor);
    anchor.click();
    anchor.remove();
  };

  // ---- Clicks on links ----

  const onClick = (event) => {
    if (event.defaultPrevented) return;
    if (event.button !== 0 && event.button !== 1) return;
    const anchor = event.composedPath().find((node) => node instanceof HTMLAnchorElement);
    if (!anchor) return;
    const address = anchor.href;
    if (isPageFile(address) && !anchor.hasAttribute("download") && leavesFrame(anchor, event)) {
      // Exports click their link from script: this holds for untrusted clicks too.
      event.preventDefault();
      savePageFile(address);
      return;
    }
    if (event.isTrusted && leavesFrame(anchor, event) && forward(address)) {
      event.preventDefault();
    }
  };
  window.addEventListener("click", onClick);
  window.addEventListener("auxclick", onClick);

  // ---- Opening windows ----

  const nativeOpen = window.open;
  window.open = function (url, target, features) {
    const name = target === undefined || target === null ? "" : String(target);
    const newWindow = name === "" || name.toLowerCase() === "_blank";
    const address = url === undefined || url === null ? "" : String(url);
    if (newWindow && isPageFile(address)) {
      savePageFile(address);
      return null;
    }
    const activated = !!(navigator.userActivation && navigator.userActivation.isActive);
    if (newWindow && address.trim() !== "" && activated && forward(address)) return null;
    return nativeOpen.apply(this, arguments);
  };

  // ---- Button focus ----

  // Menus that close when focus leaves for nowhere expect a pressed button to take the focus.
  document.addEventListener(
    "mousedown",
    (event) => {
      if (!enabled || !event.isTrusted || event.button !== 0) return;
      const element = elementOf(event.target);
      const button = element && element.closest("button");
      if (!button || button.disabled || button.closest('[draggable="true"]')) return;
      if (document.activeElement !== button) button.focus({ preventScroll: true });
      if (document.activeElement === button) event.preventDefault();
    },
    true
  );

  // ---- Right-clicks ----

  const fromTouch = (event) =>
    event.pointerType === "touch" ||
    !!(event.sourceCapabilities && event.sourceCapabilities.firesTouchEvents);

  const onContextMenu = (event) => {
    if (event.defaultPrevented || !event.isTrusted || fromTouch(event)) return;
    const element = elementOf(event.target);
    if (element && element.closest(KEEPS_OWN_MENU)) return;
    const selection = window.getSelection();
    if (selection && String(selection).trim() !== "") return;
    event.preventDefault();
    post({ type: "zl:frame-contextmenu", x: event.clientX, y: event.clientY });
  };
  // Re-added for each event so that it runs after every other handler, the page's own menu too.
  window.addEventListener(
    "contextmenu",
    () => {
      window.removeEventListener("contextmenu", onContextMenu);
      window.addEventListener("contextmenu", onContextMenu, { once: true });
    },
    true
  );

  const frameElementOf = (source) => {
    for (const frame of document.querySelectorAll("frame, iframe")) {
      if (frame.contentWindow === source) return frame;
    }
    return null;
  };

  // A nested frame's point, moved into this document's coordinates (a transform on the frame
  // element scales its bounding box but not its layout size).
  const relayContextMenu = (event) => {
    const { x, y } = event.data;
    if (!Number.isFinite(x) || !Number.isFinite(y)) return;
    const frame = frameElementOf(event.source);
    if (!frame) return;
    const box = frame.getBoundingClientRect();
    const style = getComputedStyle(frame);
    const scaleX = frame.offsetWidth ? box.width / frame.offsetWidth : 1;
    const scaleY = frame.offsetHeight ? box.height / frame.offsetHeight : 1;
    post({
      type: "zl:frame-contextmenu",
      x: box.left + ((parseFloat(style.borderLeftWidth) || 0) + x) * scaleX,
      y: box.top + ((parseFloat(style.borderTopWidth) || 0) + y) * scaleY,
    });
  };

  // ---- Touch stream ----

  const postPointer = (phase, touch) =>
    post({
      type: "embedded-navigation:pointer",
      phase,
      id: touch.identifier,
      x: touch.clientX,
      y: touch.clientY,
      screenX: touch.screenX,
      screenY: touch.screenY,
    });

  const cancelGesture = () => {
    if (!gesture) return;
    postPointer("cancel", gesture.last);
    if (gesture.horizontal && navigation) tapSuppressUntil = now() + navigation.tapSuppressMs;
    gesture = null;
  };

  const scrollsHorizontally = (node, style) =>
    node.scrollLeft > 0 ||
    (node.scrollWidth > node.clientWidth &&
      (style.overflowX === "auto" || style.overflowX === "scroll"));

  const freeGround = (x, target) => {
    const element = elementOf(target);
    if (!element) return true;
    if (element.closest(EDITABLE)) return false;
    if (x <= navigation.edgeZonePx) return true;
    if (element.closest("[data-no-edge-swipe], [role='slider']")) return false;
    for (let node = element; node; node = node.parentElement) {
      const style = getComputedStyle(node);
      if (style.touchAction === "none" || scrollsHorizontally(node, style)) return false;
    }
    return true;
  };

  document.addEventListener(
    "touchstart",
    (event) => {
      if (!navigation || !event.isTrusted) return;
      cancelGesture();
      if (event.touches.length !== 1) return;
      if (document.querySelector('[role="dialog"][data-state="open"]')) return;
      const touch = event.touches[0];
      if (!freeGround(touch.clientX, event.target)) return;
      gesture = {
        id: touch.identifier,
        startX: touch.screenX,
        startY: touch.screenY,
        start: now(),
        horizontal: false,
        last: touch,
      };
      postPointer("down", touch);
    },
    { capture: true, passive: true }
  );

  document.addEventListener(
    "touchmove",
    (event) => {
      if (!gesture || !event.isTrusted) return;
      if (event.touches.length !== 1 || event.touches[0].identifier !== gesture.id) {
        cancelGesture();
        return;
      }
      const touch = event.touches[0];
      gesture.last = touch;
      if (!gesture.horizontal) {
        if (now() - gesture.start >= navigation.longPressMs) {
          cancelGesture();
          return;
        }
        const dx = touch.screenX - gesture.startX;
        const dy = touch.screenY - gesture.startY;
        if (Math.max(Math.abs(dx), Math.abs(dy)) < navigation.directionLockPx) return;
        if (dx <= 0 || Math.abs(dy) >= Math.abs(dx)) {
          cancelGesture();
          return;
        }
        gesture.horizontal = true;
      }
      if (!event.cancelable) {
        cancelGesture();
        return;
      }
      event.preventDefault();
      postPointer("move", touch);
    },
    { capture: true, passive: false }
  );

  document.addEventListener(
    "touchend",
    (event) => {
      if (!gesture || !event.isTrusted) return;
      const touch = Array.from(event.changedTouches).find((t) => t.identifier === gesture.id);
      if (!touch) return;
      postPointer("up", touch);
      if (gesture.horizontal) tapSuppressUntil = now() + navigation.tapSuppressMs;
      gesture = null;
    },
    { capture: true, passive: true }
  );

  document.addEventListener("touchcancel", cancelGesture, { capture: true, passive: true });
  document.addEventListener("visibilitychange", () => {
    if (document.visibilityState === "hidden") cancelGesture();
  });
  window.addEventListener("pagehide", cancelGesture);

  // Releasing a swipe never activates a link of the frame.
  window.addEventListener(
    "click",
    (event) => {
      if ((gesture && gesture.horizontal) || now() < tapSuppressUntil) {
        event.preventDefault();
        event.stopPropagation();
      }
    },
    true
  );

  // ---- Messages ----

  window.addEventListener("message", (event) => {
    const data = event.data;
    if (!data || typeof data !== "object") return;
    if (data.type === "zl:frame-contextmenu") {
      relayContextMenu(event);
      return;
    }
    if (event.source !== parentWindow) return;
    if (data.type === "embedded-links:enable") {
      enabled = true;
    } else if (data.type === "embedded-navigation:enable") {
      if (!NAVIGATION_SETTINGS.every((key) => Number.isFinite(data[key]) && data[key] > 0)) return;
      const settings = {};
      for (const key of NAVIGATION_SETTINGS) settings[key] = data[key];
      navigation = settings;
    } else if (data.type === "embedded-navigation:disable") {
      cancelGesture();
      navigation = null;
    }
  });

  // The host answers every hello, so links work before a slow page has loaded.
  const hello = () => post({ type: "embedded-links:hello" });
  hello();
  document.addEventListener("DOMContentLoaded", hello);
  window.addEventListener("load", hello);
})();
