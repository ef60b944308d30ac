// Tabs and the roads by which documents reach them: the start-up document,
// pending paths of further arguments and second launches, the open dialog and
// drops. Every road ends in one serial open queue, so no two opens interleave
// and a file already open is recognised before it is opened twice.

import { toCommandError, type CommandError } from "../client/command";
import type { DocInfo, FileStamp } from "../client/types";
import { dialogError, dialogText, focusSoon } from "../dialogs/blocks";
import { openErrorText } from "../errors";
import { fileNameOf, samePath } from "../shared/text";
import { deferredText, MAX_TABS, skippedText, sortDrop, tabName, windowTitle, type DocTab } from "./doc-tab";
import type { TabsHost } from "./host";

const LIMIT_TEXT = `Vellora keeps up to ${MAX_TABS} files open at once. Close a tab to open another.`;

export type PasswordAnswer = { info: DocInfo; password: string } | { error: CommandError } | null;

function isBlank(path: string): boolean {
  return typeof path !== "string" || path.trim() === "";
}

export class TabsController {
  tabs: DocTab[] = [];
  active: DocTab | null = null;
  nextTabId = 1;
  openQueue: Promise<void> = Promise.resolve();
  flows = 0;
  lockedTab: DocTab | null = null;
  deferred: string[] = [];

  constructor(private readonly app: TabsHost) {}

  // ---- start and pending paths -------------------------------------------

  async openAtStart(): Promise<void> {
    const { backend } = this.app;
    backend.mark("startup_requested");
    try {
      const startup = await backend.startupDocument();
      backend.mark("startup_received");
      if (startup) this.addTab(startup.info, startup.path, null, startup.stamp ?? null, this.active === null, 0);
    } catch (err) {
      if (this.tabs.length > 0) this.app.toast(openErrorText(err));
      else this.showOpenError(toCommandError(err));
    }
    await this.openPending(this.active === null);
    if (this.tabs.length === 0 && this.app.el.empty.classList.contains("hidden")) this.showEmpty();
  }

  async openPending(activate = true): Promise<void> {
    let paths: string[];
    try {
      paths = await this.app.backend.takePendingPaths();
    } catch {
      return;
    }
    paths = paths.filter((p) => !isBlank(p));
    if (paths.length === 0) return;
    if (this.app.isBusy()) {
      this.deferred.push(...paths);
      this.showDeferred(paths);
      return;
    }
    await this.openPaths(paths, activate, null, true);
  }

  private showDeferred(paths: readonly string[]): void {
    this.app.toast(deferredText(paths));
  }

  flushDeferred(): void {
    if (this.deferred.length === 0 || this.app.isBusy()) return;
    const paths = this.deferred;
    this.deferred = [];
    void this.openPaths(paths, true, null, true);
  }

  scheduleFlush(): void {
    setTimeout(() => this.flushDeferred(), 0);
  }

  async inFlow(work: () => Promise<void>): Promise<void> {
    if (this.flows > 0) return;
    this.flows++;
    this.lockedTab = this.active;
    try {
      await work();
    } finally {
      this.flows--;
      this.lockedTab = null;
      this.scheduleFlush();
    }
  }

  // ---- the open queue -----------------------------------------------------

  openPaths(
    paths: readonly string[],
    activate = true,
    password: string | null = null,
    deferIfBusy = false,
  ): Promise<void> {
    const list = paths.filter((p) => !isBlank(p));
    const batch = this.openQueue.then(async () => {
      let stillActivate = activate;
      for (const path of list) {
        const opened = await this.openOne(path, stillActivate, password, deferIfBusy);
        if (opened) stillActivate = false;
      }
    });
    // The next batch waits for this one whether it succeeded or not.
    this.openQueue = batch.catch((err: unknown) => console.error(err));
    return this.openQueue;
  }

  async openOne(
    path: string,
    activate: boolean,
    password: string | null = null,
    deferIfBusy = false,
  ): Promise<boolean> {
    const { backend } = this.app;
    if (deferIfBusy && this.app.isBusy()) {
      this.deferred.push(path);
      return false;
    }
    const existing = this.tabs.find((t) => samePath(t.path, path));
    if (existing) {
      if (activate) this.activate(existing);
      return true;
    }
    if (this.tabs.length >= MAX_TABS) {
      this.app.toast(LIMIT_TEXT);
      return false;
    }
    const stamp: Promise<FileStamp | null> = backend.fileStamp(path).catch(() => null);
    let info: DocInfo;
    let usedPassword = password;
    try {
      info = await backend.openDocument(path, password);
    } catch (err) {
      const error = toCommandError(err);
      if (error.code !== "password_required") {
        this.reportOpenError(error, path);
        return false;
      }
      const answer = await this.askPassword(path);
      if (answer === null) {
        if (this.tabs.length === 0) this.showOpenError(error);
        return false;
      }
      if ("error" in answer) {
        this.reportOpenError(answer.error, path);
        return false;
      }
      info = answer.info;
      usedPassword = answer.password;
    }
    this.addTab(info, path, usedPassword, await stamp, activate);
    return true;
  }

  reportOpenError(error: CommandError, path: string): void {
    if (this.tabs.length > 0) this.app.toast(`${fileNameOf(path)}: ${openErrorText(error)}`);
    else this.showOpenError(error);
  }

  async askPassword(path: string): Promise<PasswordAnswer> {
    const { backend, dialog } = this.app;
    const input = document.createElement("input");
    input.type = "password";
    input.id = "password-input";
    input.className = "field dialog-field";
    input.autocomplete = "off";
    input.spellcheck = false;
    input.setAttribute("aria-label", "Password");
    const error = dialogError();
    let result: PasswordAnswer = null;
    const shown = dialog.show({
      title: "Password required",
      body: [dialogText(`\u201c${fileNameOf(path)}\u201d is protected. Enter its password to open it.`), input, error],
      buttons: [
        { label: "Cancel", value: "cancel" },
        { label: "Open", value: "open", primary: true },
      ],
      focus: input,
      dismissable: false,
      onButton: async (value) => {
        if (value !== "open") return true;
        const typed = input.value;
        if (typed === "") {
          error.textContent = "Type the password, then choose Open.";
          input.focus();
          return false;
        }
        try {
          result = { info: await backend.openDocument(path, typed), password: typed };
          return true;
        } catch (err) {
          const e = toCommandError(err);
          if (e.code === "password_required") {
            error.textContent = "That password is not right. Try again.";
            focusSoon(input);
            return false;
          }
          result = { error: e };
          return true;
        }
      },
    });
    // The prompt is the page ready for input: at start-up the window's cover
    // goes and the keys it held come to the field.
    requestAnimationFrame(() => backend.mark("password_prompt_shown"));
    const choice = await shown;
    input.value = "";
    return choice === "open" ? result : null;
  }

  async openSource(path: string): Promise<{ info: DocInfo; password: string | null } | null> {
    try {
      return { info: await this.app.backend.openDocument(path, null), password: null };
    } catch (err) {
      const error = toCommandError(err);
      if (error.code === "password_required") {
        const answer = await this.askPassword(path);
        if (answer === null) return null;
        if ("error" in answer) {
          this.app.toast(`${fileNameOf(path)}: ${openErrorText(answer.error)}`);
          return null;
        }
        return answer;
      }
      this.app.toast(`${fileNameOf(path)}: ${openErrorText(error)}`);
      return null;
    }
  }

  async chooseFile(): Promise<void> {
    let paths: string[];
    try {
      paths = await this.app.backend.pickFiles();
    } catch {
      this.app.toast("The file picker could not be opened.");
      return;
    }
    if (paths.length === 0) return;
    await this.openPaths(paths, true, null, false);
  }

  /** Drop notices: the hint while dragging, and the dropped files. */
  onDrop(type: "over" | "drop" | "leave", paths: readonly string[]): void {
    this.app.el["drop-hint"].classList.toggle("hidden", type !== "over");
    if (type !== "drop" || paths.length === 0) return;
    const { open, skipped } = sortDrop(paths);
    if (this.app.isBusy()) {
      this.deferred.push(...open);
      this.showDeferred(open);
      return;
    }
    if (skipped > 0) this.app.toast(skippedText(skipped));
    void this.openPaths(open, true, null, true);
  }

  // ---- the strip ----------------------------------------------------------

  addTab(
    info: DocInfo,
    path: string,
    password: string | null,
    stamp: FileStamp | null,
    activate: boolean,
    index?: number,
  ): void {
    const { backend } = this.app;
    const existing = this.tabs.find((t) => samePath(t.path, path));
    if (existing) {
      void backend.closeDocument(info.doc_id);
      if (activate) this.activate(existing);
      return;
    }
    const el = document.createElement("div");
    el.className = "tab";
    el.setAttribute("role", "tab");
    el.setAttribute("aria-selected", "false");
    el.title = path;
    const name = document.createElement("span");
    name.className = "tab-name";
    const close = document.createElement("button");
    close.type = "button";
    close.className = "tab-close";
    close.tabIndex = -1;
    close.title = "Close (Ctrl+W)";
    const svgNs = "http://www.w3.org/2000/svg";
    const svg = document.createElementNS(svgNs, "svg");
    svg.setAttribute("viewBox", "0 0 16 16");
    svg.setAttribute("aria-hidden", "true");
    const cross = document.createElementNS(svgNs, "path");
    cross.setAttribute("d", "M4 4l8 8M12 4l-8 8");
    svg.appendChild(cross);
    close.appendChild(svg);
    el.append(name, close);
    const tab: DocTab = {
      id: this.nextTabId++,
      path,
      info,
      password,
      view: null,
      stamp,
      seen: null,
      failed: null,
      missing: false,
      checking: false,
      reopening: false,
      sigs: null,
      sigDoc: -1,
      sigHidden: false,
      el,
    };
    el.dataset.tab = String(tab.id);
    this.setTabName(tab);
    const at = index === undefined ? this.tabs.length : Math.min(Math.max(index, 0), this.tabs.length);
    const strip = this.app.el.tabs;
    strip.insertBefore(el, this.tabs[at]?.el ?? null);
    this.tabs.splice(at, 0, tab);
    this.app.el.tabbar.classList.remove("hidden");
    if (stamp === null) {
      backend.fileStamp(path).then(
        (s) => {
          if (tab.stamp === null) tab.stamp = s;
        },
        () => undefined,
      );
    }
    if (activate || this.active === null) this.activate(tab);
  }

  setTabName(tab: DocTab): void {
    const name = tabName(tab.info, tab.path);
    const span = tab.el.querySelector(".tab-name");
    if (span) span.textContent = name;
    tab.el.querySelector(".tab-close")?.setAttribute("aria-label", `Close ${name}`);
  }

  activate(tab: DocTab): void {
    if (!this.tabs.includes(tab)) return;
    if (this.active === tab) {
      tab.el.scrollIntoView({ block: "nearest", inline: "nearest" });
      return;
    }
    if (this.active) this.active.view = this.app.viewer.saveView();
    this.active = tab;
    this.showActive(true);
    this.app.parts.watch?.checkFile(tab);
  }

  /** Shows the active tab; `reloaded` when it holds a new version of the document shown. */
  showActive(focus: boolean, reloaded = false): void {
    const tab = this.active;
    if (!tab) return;
    const { app } = this;
    const { parts } = app;
    app.el.empty.classList.add("hidden");
    parts.data?.reset(tab.info.doc_id);
    parts.selection?.clear();
    parts.search?.close();
    app.viewer.setDocument(tab.info, tab.view, reloaded);
    parts.sidebar?.setDocument(tab.info, reloaded);
    app.onViewerState(app.viewer.state());
    const name = tabName(tab.info, tab.path);
    app.el["doc-name"].textContent = name;
    app.el["doc-name"].title = tab.path;
    app.backend.setTitle(windowTitle(name));
    for (const t of this.tabs) t.el.setAttribute("aria-selected", t === tab ? "true" : "false");
    tab.el.scrollIntoView({ block: "nearest", inline: "nearest" });
    app.updateMoreMenu();
    parts.picker?.cancel();
    parts.signatures?.refresh(tab);
    if (focus) app.viewer.focus();
  }

  closeTab(tab: DocTab | null = this.active): void {
    if (!tab) return;
    const at = this.tabs.indexOf(tab);
    if (at < 0) return;
    const { app } = this;
    app.parts.printer?.cancelFor(tab.info.doc_id);
    this.tabs.splice(at, 1);
    // A tooltip shown when a middle click closed the tab would otherwise stay.
    tab.el.removeAttribute("title");
    tab.el.remove();
    if (this.active === tab) {
      this.active = null;
      const next = this.tabs[at] ?? this.tabs[at - 1] ?? null;
      if (next) {
        this.active = next;
        this.showActive(true);
        app.parts.watch?.checkFile(next);
      } else {
        this.showNoDocument();
      }
    }
    void app.backend.closeDocument(tab.info.doc_id);
    tab.password = null;
    if (this.tabs.length === 0) app.el.tabbar.classList.add("hidden");
  }

  cycleTab(step: number): void {
    const count = this.tabs.length;
    if (count < 2 || !this.active) return;
    const at = this.tabs.indexOf(this.active);
    const next = this.tabs[(at + step + count) % count];
    if (next) this.activate(next);
  }

  /** Strip wiring: pointer presses keep the focus, the wheel scrolls sideways. */
  wire(): void {
    const { el } = this.app;
    const strip = el.tabs;
    el.tabbar.addEventListener("mousedown", (e) => e.preventDefault());
    strip.addEventListener("mousedown", (e) => {
      const tabEl = (e.target as Element).closest(".tab");
      const tab = this.tabs.find((t) => t.el === tabEl);
      if (!tab) return;
      if (e.button === 0 && !(e.target as Element).closest(".tab-close")) this.activate(tab);
    });
    strip.addEventListener("click", (e) => {
      const closeEl = (e.target as Element).closest(".tab-close");
      if (!closeEl) return;
      const tab = this.tabs.find((t) => t.el.contains(closeEl));
      if (tab) this.closeTab(tab);
    });
    strip.addEventListener("auxclick", (e) => {
      if (e.button !== 1) return;
      const tabEl = (e.target as Element).closest(".tab");
      const tab = this.tabs.find((t) => t.el === tabEl);
      if (tab) {
        e.preventDefault();
        this.closeTab(tab);
      }
    });
    strip.addEventListener(
      "wheel",
      (e) => {
        if (Math.abs(e.deltaY) <= Math.abs(e.deltaX)) return;
        e.preventDefault();
        strip.scrollLeft += e.deltaY;
      },
      { passive: false },
    );
    el["btn-new-tab"].addEventListener("mousedown", (e) => e.preventDefault());
    el["btn-new-tab"].addEventListener("click", () => void this.chooseFile());
  }

  // ---- without a document -------------------------------------------------

  private clearDocumentParts(): void {
    const { app } = this;
    app.parts.data?.reset(-1);
    app.parts.selection?.clear();
    app.parts.search?.close();
    app.parts.sidebar?.setDocument(null);
    app.viewer.clear();
    app.el["doc-name"].textContent = "";
    app.el["doc-name"].removeAttribute("title");
    app.backend.setTitle(windowTitle(null));
  }

  showNoDocument(): void {
    const { app } = this;
    app.parts.picker?.cancel();
    app.parts.signatures?.hideBar();
    if (app.parts.sidebar?.isOpen()) app.parts.sidebar.show(false);
    this.clearDocumentParts();
    app.updateMoreMenu();
    this.showEmpty();
  }

  private showCard(title: string, text: string): void {
    const { el } = this.app;
    el["empty-title"].textContent = title;
    el["empty-text"].textContent = text;
    el.empty.classList.remove("hidden");
  }

  showEmpty(): void {
    this.showCard("Open a PDF", "Choose a file, or drag one into this window.");
    this.app.backend.mark("empty_state_shown");
  }

  showOpenError(error: CommandError): void {
    if (this.tabs.length > 0) return;
    this.clearDocumentParts();
    this.showCard("This file could not be opened", openErrorText(error));
    this.app.backend.mark("error_shown");
  }
}
