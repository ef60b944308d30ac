// The page's one keyboard router. It sees every key first (capture phase) and
// tries a fixed order of rules; the first that matches decides. Rules for
// components that are not part of the page yet simply never match.

import type { ScrollKeyAnswer } from "../client/backend";
import type { KeyHost } from "./key-host";

function handled(e: KeyboardEvent): void {
  e.preventDefault();
  e.stopPropagation();
}

function inField(e: KeyboardEvent): boolean {
  const t = e.target;
  return t instanceof HTMLInputElement || t instanceof HTMLSelectElement || t instanceof HTMLTextAreaElement;
}

const isPlus = (e: KeyboardEvent) => e.key === "+" || e.key === "=" || e.code === "NumpadAdd";
const isMinus = (e: KeyboardEvent) => e.key === "-" || e.code === "NumpadSubtract";

/** The keys that scroll the view when nothing else takes them. */
const SCROLL_KEYS = ["PageDown", "PageUp", " ", "ArrowDown", "ArrowUp", "Home", "End"];

/** A key the window may hold back behind an earlier one: a scroll key without Ctrl, Alt or Meta. */
export function isScrollKey(e: KeyboardEvent): boolean {
  return SCROLL_KEYS.includes(e.key) && !e.ctrlKey && !e.altKey && !e.metaKey;
}

export function routeKey(app: KeyHost, e: KeyboardEvent): void {
  const ctrl = e.ctrlKey || e.metaKey;
  const key = e.key;
  const lower = key.length === 1 ? key.toLowerCase() : key;
  const { viewer, dialog, prompt } = app;
  const hasDoc = app.hasDocument;

  const organizer = app.parts.organizer?.isOpen() ? app.parts.organizer : null;
  if (organizer && !dialog.isOpen && ctrl && lower === "s") {
    if (organizer.handleKey?.(e) !== false) handled(e);
    return;
  }
  if (key === "F5" || key === "F7" || key === "F12" || (ctrl && ["r", "s", "u", "j", "h"].includes(lower))) {
    return handled(e);
  }
  if (dialog.isOpen) {
    if (ctrl && !["a", "c", "v", "x", "z", "Insert"].includes(lower)) return handled(e);
    dialog.handleKey(e);
    return;
  }
  if (prompt.isOpen) {
    prompt.handleKey(e);
    return;
  }
  if (organizer) {
    if (organizer.handleKey?.(e) !== false) handled(e);
    return;
  }
  if (app.moreMenuOpen()) {
    if (key === "Escape") {
      handled(e);
      app.closeMoreMenu();
      if (hasDoc) viewer.focus();
      return;
    }
    if (key === "ArrowDown" || (key === "Tab" && !e.shiftKey)) return (handled(e), app.moveInMenu(1));
    if (key === "ArrowUp" || (key === "Tab" && e.shiftKey)) return (handled(e), app.moveInMenu(-1));
    if (key === "Home") return (handled(e), app.moveInMenu("first"));
    if (key === "End") return (handled(e), app.moveInMenu("last"));
    if ((key === "Enter" || key === " ") && app.moreMenuHasFocus()) return;
    app.closeMoreMenu();
  }

  if (ctrl && lower === "p") {
    handled(e);
    if (hasDoc) app.parts.printer?.open();
    return;
  }
  if (ctrl && lower === "d") {
    handled(e);
    if (hasDoc) app.parts.properties?.show();
    return;
  }
  if (key === "F11") {
    handled(e);
    app.setFullscreen(!app.isFullscreen());
    return;
  }
  if (ctrl && (key === "Tab" || key === "PageDown" || key === "PageUp")) {
    handled(e);
    app.cycleTab(key === "PageUp" || (key === "Tab" && e.shiftKey) ? -1 : 1);
    return;
  }
  if ((ctrl && lower === "w") || (ctrl && key === "F4")) {
    handled(e);
    app.closeTab();
    return;
  }
  if (key === "Escape" && app.ctxMenuOpen()) {
    handled(e);
    app.closeMenu();
    return;
  }
  if (ctrl && lower === "f") {
    handled(e);
    if (hasDoc) app.parts.search?.open();
    return;
  }
  if (key === "F3") {
    handled(e);
    if (hasDoc) app.parts.search?.step(e.shiftKey ? -1 : 1);
    return;
  }
  if (key === "F4" && !ctrl) {
    handled(e);
    app.toggleSidebar();
    return;
  }
  const selection = app.parts.selection;
  if (ctrl && lower === "a" && !e.shiftKey && !inField(e)) {
    handled(e);
    if (hasDoc) selection?.selectWholePage(viewer.current);
    return;
  }
  if (ctrl && (lower === "c" || key === "Insert") && !e.shiftKey && !inField(e)) {
    handled(e);
    selection?.copySelection();
    return;
  }
  if (key === "Escape" && !inField(e)) {
    if (app.parts.search?.isOpen()) return (handled(e), app.parts.search.close());
    if (selection?.hasSelection()) return (handled(e), selection.clear());
    if (app.isFullscreen()) return (handled(e), app.setFullscreen(false));
  }
  if (ctrl && lower === "o") {
    handled(e);
    void app.chooseFile();
    return;
  }
  if (ctrl && lower === "g") {
    handled(e);
    if (hasDoc) app.focusPageField();
    return;
  }
  if (ctrl && e.shiftKey && (isPlus(e) || e.code === "Equal")) {
    handled(e);
    if (hasDoc) viewer.rotate(1);
    return;
  }
  if (ctrl && e.shiftKey && (isMinus(e) || key === "_" || e.code === "Minus")) {
    handled(e);
    if (hasDoc) viewer.rotate(-1);
    return;
  }
  if (ctrl && isPlus(e)) {
    handled(e);
    if (hasDoc) viewer.zoomStep(1);
    return;
  }
  if (ctrl && isMinus(e)) {
    handled(e);
    if (hasDoc) viewer.zoomStep(-1);
    return;
  }
  if (ctrl && (key === "0" || key === "1" || key === "2" || ["Numpad0", "Numpad1", "Numpad2"].includes(e.code))) {
    handled(e);
    if (!hasDoc) return;
    const which = e.code.startsWith("Numpad") ? e.code.slice(6) : key;
    if (which === "0") viewer.setZoomMode("fit-page");
    else if (which === "1") viewer.setZoom(1);
    else viewer.setZoomMode("fit-width");
    return;
  }
  if (app.parts.sidebar?.handleKey(e)) return handled(e);
  const plain = !ctrl && !e.altKey && !inField(e) && hasDoc;
  if (plain && SCROLL_KEYS.includes(key) && !(document.activeElement instanceof HTMLButtonElement)) {
    handled(e);
    viewer.scrollByKey(key, e.shiftKey);
    viewer.focus();
    return;
  }
  const scroller = viewer.scrollElement;
  if (plain && (key === "ArrowLeft" || key === "ArrowRight") && scroller.scrollWidth <= scroller.clientWidth) {
    handled(e);
    if (key === "ArrowLeft") viewer.prevPage();
    else viewer.nextPage();
  }
}

/**
 * `scrollKeyTaken` reports to the window whether a scroll key scrolled the
 * view; it answers the scroll keys the window held back meanwhile (see
 * app/shell/window.cpp). They are taken at once, so that a held key costs
 * one screen refresh per report, not one per key. While the window's
 * start-up drawing still covers the view, the answer asks to hear when the
 * view is painted: two animation frames on, the frame that shows the scroll
 * has been painted, and `framePainted` says so.
 */
export function wireKeyboard(
  app: KeyHost,
  scrollKeyTaken: (scrolled: boolean) => Promise<ScrollKeyAnswer>,
  framePainted: (id: number) => void,
): void {
  let batching = false;
  const report = (scrolled: boolean): void => {
    scrollKeyTaken(scrolled).then(
      ({ keys, painted }) => {
        if (painted !== null) requestAnimationFrame(() => requestAnimationFrame(() => framePainted(painted)));
        if (keys.length === 0 && batching) app.viewer.scrollKeysEnded();
        batching = keys.length > 0;
        if (keys.length === 0) return;
        const before = app.viewer.keyScrolls;
        app.viewer.scrollByKeys(keys);
        report(app.viewer.keyScrolls !== before);
      },
      () => {
        if (batching) app.viewer.scrollKeysEnded();
        batching = false;
      },
    );
  };
  window.addEventListener(
    "keydown",
    (e) => {
      const before = app.viewer.keyScrolls;
      routeKey(app, e);
      if (e.isTrusted && isScrollKey(e)) report(app.viewer.keyScrolls !== before);
    },
    true,
  );
}
