// The application frame: builds the page view and the tabs, holds the page's
// settings (theme, night reading, automatic reload), full screen, the toolbar,
// the More menu, the context menu of the pages and link following. The
// document tools plug into its slots from main.ts; the frame imports none.

import type { BackendClient } from "../client/backend";
import type { Clean, Dest, DocInfo, ExportSpec, LinkTarget, Security, Settings, Theme } from "../client/types";
import { LinkPrompt, linkHost } from "../dialogs/link-prompt";
import { ModalDialog } from "../dialogs/modal-dialog";
import { Toast } from "../dialogs/toast";
import { Tooltips } from "../dialogs/tooltip";
import { noTextMessage } from "../errors";
import type { DocTab } from "../tabs/doc-tab";
import { TabsController } from "../tabs/tabs";
import { PrintController, PrintFlow } from "../reading/print";
import { PropertiesDialog } from "../reading/properties";
import { SearchBar, SearchPanel } from "../reading/search";
import { SelectionActions, TextSelection } from "../reading/selection";
import { SidebarPanel } from "../reading/sidebar";
import { PageTextCache } from "../reading/text-cache";
import { FileWatch } from "../reading/watch";
import { tabName } from "../tabs/doc-tab";
import { parsePageNumber, parseZoomText, zoomText } from "../viewer/layout";
import type { ViewerSnapshot } from "../viewer/types";
import { ViewerView } from "../viewer/viewer";
import { CloseGuard, type Keeper } from "./closing";
import { frameElements, type FrameElements, type FrameId } from "./elements";
import { wireKeyboard } from "./keyboard";
import type { FrameParts } from "./parts";
import { SavingSteps, type SaveChoice } from "./saving";
import type { ToolHost, ToolName, ToolSlots } from "./tool-host";
import {
  defaultSettings,
  nextTheme,
  normaliseSettings,
  settingText,
  storedTheme,
  THEME_KEY,
  themeButtonText,
} from "./settings";

/** A target to follow: a link target, or a signature field of the document. */
export type FollowTarget = LinkTarget | { kind: "signature"; index: number };

const DOC_TOOLS: FrameId[] = [
  "btn-prev",
  "btn-next",
  "page-input",
  "btn-zoom-out",
  "zoom-input",
  "zoom-preset",
  "btn-zoom-in",
  "btn-rotate-ccw",
  "btn-rotate-cw",
  "btn-search",
  "btn-print",
  "btn-sidebar",
];

const MENU_TOOLS: ReadonlyArray<[FrameId, ToolName]> = [
  ["menu-organize", "organize"],
  ["menu-password", "password"],
  ["menu-remove-password", "removePassword"],
  ["menu-sign", "sign"],
  ["menu-clean", "clean"],
  ["menu-images", "images"],
  ["menu-photos", "photos"],
  ["menu-compress", "compress"],
  ["menu-ocr", "ocr"],
];

const SAVE_FAILED = "This choice could not be saved for next time.";

/**
 * Selects a field's text when it takes the focus, also by a mouse click: the
 * mouse-up after a click focus would otherwise put the caret at the pointer.
 */
function selectOnFocus(input: HTMLInputElement): void {
  let clicked = false;
  input.addEventListener("mousedown", () => {
    clicked = document.activeElement !== input;
  });
  input.addEventListener("focus", () => input.select());
  input.addEventListener("mouseup", (e) => {
    if (!clicked) return;
    clicked = false;
    e.preventDefault();
    input.select();
  });
}

function setDisabled(el: HTMLElement, disabled: boolean): void {
  (el as HTMLButtonElement).disabled = disabled;
}

export class AppController implements ToolHost {
  readonly el: FrameElements;
  readonly viewer: ViewerView;
  readonly dialog: ModalDialog;
  readonly prompt: LinkPrompt;
  readonly tabsCtl: TabsController;
  readonly parts: FrameParts = {};
  readonly tools: ToolSlots = {};
  readonly startTime = performance.now();
  /** What a close request of the window asks about first. */
  private readonly closing = new CloseGuard();
  settings: Settings = defaultSettings();
  fullscreen = false;
  sidebarBeforeFullscreen = false;
  toolbarHover = false;
  updateReveal: () => void = () => {};
  menuPage = -1;
  /** Text prefetching waits for the first painted page, which it must not delay. */
  firstPaintDone = false;
  private readonly toastBox: Toast;
  readonly tooltips: Tooltips;
  private readonly docTools: HTMLElement[];
  private readonly saving = new SavingSteps(this);

  constructor(readonly backend: BackendClient) {
    this.el = frameElements();
    const el = this.el;
    this.docTools = DOC_TOOLS.map((id) => el[id]);
    this.viewer = new ViewerView(
      el.scroller,
      el.content,
      backend,
      (s) => this.onViewerState(s),
      () => {
        this.firstPaintDone = true;
        backend.mark("first_paint");
        this.viewer.requestUpdate(); // the prefetch of the shown pages' text and links
      },
    );
    this.dialog = new ModalDialog(el.dialog);
    this.dialog.onClosed = () => this.afterModal();
    this.prompt = new LinkPrompt(el.modal);
    this.prompt.onClosed = () => this.afterModal();
    this.toastBox = new Toast(el.toast);
    this.tooltips = new Tooltips(el.app);
    this.tabsCtl = new TabsController(this);
    this.wireReading();
    this.wireToolbar();
    this.tabsCtl.wire();
    this.wireMoreMenu();
    this.wireFullscreen();
    this.wireMenuAndModal();
    wireKeyboard(
      this,
      (scrolled) => backend.scrollKeyTaken(scrolled),
      (id) => backend.framePainted(id),
    );
    this.wireDrop();
    el["sig-details"].addEventListener("click", () => this.parts.signatures?.showDetails(null));
    el["sig-close"].addEventListener("click", () => {
      if (this.active) this.active.sigHidden = true;
      this.parts.signatures?.hideBar();
      if (this.doc) this.viewer.focus();
    });
    document.addEventListener("contextmenu", (e) => {
      const t = e.target;
      if (!(t instanceof HTMLInputElement) && !(t instanceof HTMLTextAreaElement)) e.preventDefault();
    });

    this.settings.theme = storedTheme();
    this.applyTheme(this.settings.theme);
    this.updateMoreMenu();
    this.onViewerState(this.viewer.state());
  }

  // ---- shared state ----------------------------------------------------------

  get tabs(): DocTab[] {
    return this.tabsCtl.tabs;
  }

  get active(): DocTab | null {
    return this.tabsCtl.active;
  }

  get doc(): DocInfo | null {
    return this.tabsCtl.active?.info ?? null;
  }

  get hasDocument(): boolean {
    return this.doc !== null;
  }

  get currentPath(): string | null {
    return this.tabsCtl.active?.path ?? null;
  }

  toast(text: string): void {
    this.toastBox.show(text);
  }

  confirm(title: string, text: string, okLabel: string, site?: ReturnType<typeof linkHost>): Promise<boolean> {
    return this.prompt.confirm(title, text, okLabel, site ?? null);
  }

  closeModal(ok: boolean): void {
    this.prompt.closeModal(ok);
  }

  isBusy(): boolean {
    return this.tabsCtl.flows > 0 || this.dialog.isOpen || !!this.parts.organizer?.isOpen() || this.prompt.isOpen;
  }

  private afterModal(): void {
    if (this.doc) this.viewer.focus();
    this.tabsCtl.scheduleFlush();
  }

  scheduleFlush(): void {
    this.tabsCtl.scheduleFlush();
  }

  holdClose(keeper: Keeper): () => void {
    return this.closing.hold(keeper);
  }

  // Operations of the tabs, under the names other components call.
  inFlow(work: () => Promise<void>): Promise<void> {
    return this.tabsCtl.inFlow(work);
  }
  openPaths(
    paths: readonly string[],
    activate = true,
    password: string | null = null,
    deferIfBusy = false,
  ): Promise<void> {
    return this.tabsCtl.openPaths(paths, activate, password, deferIfBusy);
  }
  openPending(activate = true): Promise<void> {
    return this.tabsCtl.openPending(activate);
  }
  flushDeferred(): void {
    this.tabsCtl.flushDeferred();
  }
  chooseFile(): Promise<void> {
    return this.tabsCtl.chooseFile();
  }
  openSource(path: string): Promise<{ info: DocInfo; password: string | null } | null> {
    return this.tabsCtl.openSource(path);
  }
  closeTab(tab?: DocTab | null): void {
    this.tabsCtl.closeTab(tab === undefined ? this.active : tab);
  }
  cycleTab(step: number): void {
    this.tabsCtl.cycleTab(step);
  }
  activate(tab: DocTab): void {
    this.tabsCtl.activate(tab);
  }
  showEmpty(): void {
    this.tabsCtl.showEmpty();
  }

  dialogOpen(): boolean {
    return this.dialog.isOpen || this.prompt.isOpen;
  }
  setTabName(tab: DocTab): void {
    this.tabsCtl.setTabName(tab);
  }
  showActive(focus: boolean, reloaded = false): void {
    this.tabsCtl.showActive(focus, reloaded);
  }

  // Saving a new version of a document, shared by every tool that writes one.
  stemOf(tab: DocTab): string {
    return this.saving.stemOf(tab);
  }
  identitySpec(tab: DocTab, security: Security, clean?: Clean): ExportSpec {
    return this.saving.identitySpec(tab, security, clean);
  }
  saveChoice(tab: DocTab): SaveChoice {
    return this.saving.saveChoice(tab);
  }
  destFor(tab: DocTab, over: boolean, suggestedName: string): Promise<Dest | null> {
    return this.saving.destFor(tab, over, suggestedName);
  }
  changedElsewhere(tab: DocTab): Promise<boolean> {
    return this.saving.changedElsewhere(tab);
  }
  signedGoAhead(tab: DocTab): Promise<boolean> {
    return this.saving.signedGoAhead(tab);
  }
  writePdf(tab: DocTab, spec: ExportSpec, dest: Dest): Promise<string | null> {
    return this.saving.writePdf(tab, spec, dest);
  }
  afterWrite(path: string, openIfNew: boolean, password: string | null = null): Promise<void> {
    return this.saving.afterWrite(path, openIfNew, password);
  }
  reopenTab(tab: DocTab, password: string | null): Promise<void> {
    return this.saving.reopenTab(tab, password);
  }

  // ---- reading tools -----------------------------------------------------------

  /** Selection and copy, search, the side panel, printing, file watch and properties. */
  private wireReading(): void {
    const { el, viewer, backend, parts } = this;
    const shownTab = () => {
      const tab = this.active;
      return tab ? { tab, info: tab.info } : null;
    };

    const cache = new PageTextCache(backend);
    cache.onLoaded = (page) => viewer.redrawPage(page);
    cache.extraLinks = (page) => parts.signatures?.links?.(page) ?? [];
    const selection = new TextSelection(viewer, cache);
    selection.onLink = (link) => void this.follow(link.target);
    const actions = new SelectionActions(selection, {
      shown: () => {
        const s = shownTab();
        return s ? { doc: s.info.doc_id, copy: s.info.permissions.copy } : null;
      },
      copyText: (text) => backend.copyText(text),
      toast: (text) => this.toast(text),
    });
    parts.data = actions;
    parts.selection = actions;
    // The shown pages' links are asked for once the view rests, so that a
    // click finds them. Their text (the I-beam over it, and a selection that
    // starts at once) is wanted only by a pointer over the pages: it waits
    // for one. A page's text is 60 KB of JSON for a page of a typeset manual,
    // 4-12 ms of the engine's work and its reading in the page: a start paged
    // by keys alone paid it for every page it rested on.
    let prefetchTimer = 0;
    let shown: [number, number] | null = null;
    let pointerOver = false;
    const prefetch = () => {
      if (!this.doc || !this.firstPaintDone || !shown) return;
      const [first, last] = shown;
      for (let p = first; p <= Math.min(last, first + 6); p++) {
        const links = cache.getLinks(p);
        if (pointerOver) void links.then(() => cache.getText(p));
      }
    };
    viewer.onVisible = (first, last) => {
      shown = [first, last];
      clearTimeout(prefetchTimer);
      prefetchTimer = window.setTimeout(prefetch, 120);
    };
    // WebKit sends a pointer resting over the view moves of its own after a
    // load or a scroll, at the same place: only a move elsewhere, or a press,
    // is the user's.
    let restingAt: string | null = null;
    const pointerCame = (e: PointerEvent) => {
      const at = `${e.clientX},${e.clientY}`;
      if (e.type === "pointermove" && (restingAt === null || restingAt === at)) {
        restingAt = at;
        return;
      }
      pointerOver = true;
      el.scroller.removeEventListener("pointermove", pointerCame);
      el.scroller.removeEventListener("pointerdown", pointerCame);
      prefetch();
    };
    el.scroller.addEventListener("pointermove", pointerCame);
    el.scroller.addEventListener("pointerdown", pointerCame);

    const panel = new SearchPanel(backend, viewer);
    parts.search = new SearchBar(
      panel,
      {
        bar: el["search-bar"],
        input: el["search-input"] as HTMLInputElement,
        matchCase: el["search-case"],
        wholeWord: el["search-word"],
        count: el["search-count"],
        prev: el["search-prev"],
        next: el["search-next"],
        close: el["search-close"],
      },
      viewer,
    );

    const sidebar = new SidebarPanel(backend, {
      sidebar: el.sidebar,
      thumbs: el.thumbs,
      content: el["thumbs-content"],
      outline: el.outline,
      tabThumbs: el["tab-thumbs"],
      tabOutline: el["tab-outline"],
    });
    sidebar.onGoTo = (page, keepFocus) => {
      viewer.goToPage(page);
      if (!keepFocus) viewer.focus();
    };
    sidebar.onTarget = (target) => void this.follow(target);
    sidebar.onToggle = (open) => el["btn-sidebar"].setAttribute("aria-pressed", String(open));
    parts.sidebar = sidebar;

    const shownDoc = () => {
      const tab = this.active;
      return tab
        ? {
            doc: tab.info,
            info: tab.info,
            tabId: tab.id,
            name: tabName(tab.info, tab.path),
            path: tab.path,
            password: tab.password,
          }
        : null;
    };
    const currentPage = () => viewer.current;
    parts.printer = new PrintFlow(new PrintController(backend, el["print-root"]), {
      dialog: this.dialog,
      shown: shownDoc,
      currentPage,
      toast: (text) => this.toast(text),
      inFlow: (work) => this.inFlow(work),
      setPageTitle: (title) => {
        const before = document.title;
        if (title !== null) document.title = title;
        return before;
      },
    });
    parts.properties = new PropertiesDialog({
      dialog: this.dialog,
      backend,
      shown: shownDoc,
      currentPage,
      toast: (text) => this.toast(text),
      inFlow: (work) => this.inFlow(work),
    });

    const tabs = this.tabsCtl;
    parts.watch = new FileWatch({
      backend,
      get tabs() {
        return tabs.tabs;
      },
      get active() {
        return tabs.active;
      },
      get lockedTab() {
        return tabs.lockedTab;
      },
      autoReload: () => this.settings.auto_reload,
      organizerPath: () => parts.organizer?.basePath?.() ?? null,
      printing: () => !!parts.printer?.busy(),
      setTabName: (tab) => tabs.setTabName(tab),
      showAgain: (tab) => {
        tab.view = viewer.saveView();
        const focused = document.activeElement;
        const typing = focused instanceof HTMLInputElement || focused instanceof HTMLTextAreaElement;
        tabs.showActive(!typing && !this.dialog.isOpen && !this.prompt.isOpen, true);
      },
      toast: (text) => this.toast(text),
    });
  }

  // ---- start -----------------------------------------------------------------

  /** Starts the interface, once the tools have filled their slots. */
  async start(): Promise<void> {
    this.updateMoreMenu();
    void this.loadSettings();
    this.backend.onOpenFiles(() => void this.openPending());
    this.backend.onCloseRequested(() => void this.closing.request(() => this.backend.closeWindow()));
    await this.tabsCtl.openAtStart();
  }

  // ---- settings --------------------------------------------------------------

  async loadSettings(): Promise<void> {
    let raw: unknown;
    try {
      raw = await this.backend.getSettings();
    } catch {
      raw = this.settings;
    }
    this.settings = normaliseSettings(raw);
    this.applyTheme(this.settings.theme);
    this.viewer.setNight(this.settings.night);
    this.parts.sidebar?.setNight(this.settings.night);
    this.updateMoreMenu();
    this.parts.watch?.startPolling();
  }

  async saveSettings(): Promise<void> {
    try {
      // Whatever a dialog put into the texts, what goes out is text the back end reads.
      const s = this.settings;
      await this.backend.saveSettings({
        ...s,
        sign_reason: settingText(s.sign_reason),
        sign_location: settingText(s.sign_location),
      });
    } catch {
      this.toast(SAVE_FAILED);
    }
  }

  setTheme(theme: Theme): void {
    this.settings.theme = theme;
    this.applyTheme(theme);
    this.updateMoreMenu();
    void this.saveSettings();
  }

  applyTheme(theme: Theme): void {
    document.documentElement.setAttribute("data-theme", theme);
    try {
      localStorage.setItem(THEME_KEY, theme);
    } catch {
      // Without storage the next start follows the system until settings arrive.
    }
    const text = themeButtonText(theme);
    this.el["btn-theme"].title = text.title;
    this.el["btn-theme"].setAttribute("aria-label", text.label);
  }

  setNight(on: boolean): void {
    this.settings.night = on;
    this.viewer.setNight(on);
    this.parts.sidebar?.setNight(on);
    this.updateMoreMenu();
    void this.saveSettings();
  }

  setAutoReload(on: boolean): void {
    this.settings.auto_reload = on;
    for (const tab of this.tabs) tab.seen = null;
    this.updateMoreMenu();
    this.parts.watch?.startPolling();
    void this.saveSettings();
    if (on && this.active) this.parts.watch?.checkFile(this.active);
  }

  // ---- full screen -----------------------------------------------------------

  isFullscreen(): boolean {
    return this.fullscreen;
  }

  setFullscreen(on: boolean): void {
    if (on === this.fullscreen) return;
    this.fullscreen = on;
    const app = this.el.app;
    app.classList.toggle("fullscreen", on);
    app.classList.remove("reveal");
    this.toolbarHover = false;
    const sidebar = this.parts.sidebar;
    if (on) {
      this.sidebarBeforeFullscreen = !!sidebar?.isOpen();
      if (sidebar?.isOpen()) sidebar.show(false);
    } else if (this.sidebarBeforeFullscreen && sidebar && !sidebar.isOpen() && this.doc) {
      sidebar.show(true);
    }
    this.updateMoreMenu();
    if (this.doc) this.viewer.focus();
    if (on) this.toast("Full screen. Press Esc or F11 to leave.");
    this.backend.setFullscreen(on).catch(() => undefined);
  }

  private wireFullscreen(): void {
    const { el } = this;
    const toolbar = el.toolbar;
    this.updateReveal = () => {
      const reveal =
        this.fullscreen && (this.toolbarHover || toolbar.contains(document.activeElement) || this.moreMenuOpen());
      el.app.classList.toggle("reveal", reveal);
    };
    el["fs-hotzone"].addEventListener("mouseenter", () => {
      this.toolbarHover = true;
      this.updateReveal();
    });
    toolbar.addEventListener("mouseenter", () => {
      if (this.fullscreen) this.toolbarHover = true;
      this.updateReveal();
    });
    toolbar.addEventListener("mouseleave", () => {
      this.toolbarHover = false;
      this.updateReveal();
    });
    toolbar.addEventListener("focusin", () => this.updateReveal());
    toolbar.addEventListener("focusout", () => setTimeout(() => this.updateReveal(), 0));
  }

  // ---- toolbar ---------------------------------------------------------------

  onViewerState(s: ViewerSnapshot): void {
    const { el } = this;
    for (const c of this.docTools) setDisabled(c, !s.hasDocument);
    const pageInput = el["page-input"] as HTMLInputElement;
    const zoomInput = el["zoom-input"] as HTMLInputElement;
    if (!s.hasDocument) {
      pageInput.value = "";
      el["page-count"].textContent = "/ 0";
      zoomInput.value = "";
      return;
    }
    this.parts.sidebar?.setView(s.rotation, s.page);
    if (document.activeElement !== pageInput) pageInput.value = String(s.page + 1);
    el["page-count"].textContent = `/ ${s.pageCount}`;
    pageInput.style.width = `${Math.max(3, String(s.pageCount).length) + 3}ch`;
    if (document.activeElement !== zoomInput) zoomInput.value = zoomText(s.zoom);
    setDisabled(el["btn-prev"], s.page <= 0);
    setDisabled(el["btn-next"], s.page >= s.pageCount - 1);
    setDisabled(el["btn-zoom-out"], s.zoom <= 0.1 + 0.000001);
    setDisabled(el["btn-zoom-in"], s.zoom >= s.maxZoom - 0.000001);
    // Parts of the toolbar that have no component yet stay off.
    setDisabled(el["btn-search"], !this.parts.search);
    setDisabled(el["btn-print"], !this.parts.printer);
    setDisabled(el["btn-sidebar"], !this.parts.sidebar);
    (el["zoom-preset"] as HTMLSelectElement).selectedIndex = -1;
  }

  private putPageBack(): void {
    const s = this.viewer.state();
    (this.el["page-input"] as HTMLInputElement).value = s.hasDocument ? String(s.page + 1) : "";
  }

  private putZoomBack(): void {
    const s = this.viewer.state();
    (this.el["zoom-input"] as HTMLInputElement).value = s.hasDocument ? zoomText(s.zoom) : "";
  }

  private wireToolbar(): void {
    const { el, viewer } = this;
    const keepFocus = (e: Event) => e.preventDefault();
    for (const b of Array.from(el.toolbar.querySelectorAll("button"))) b.addEventListener("mousedown", keepFocus);
    el["btn-open-big"].addEventListener("mousedown", keepFocus);
    for (const b of Array.from(el["search-bar"].querySelectorAll("button"))) b.addEventListener("mousedown", keepFocus);

    const on = (id: FrameId, action: () => void) => el[id].addEventListener("click", action);
    on("btn-open", () => void this.chooseFile());
    on("btn-open-big", () => void this.chooseFile());
    on("btn-prev", () => viewer.prevPage());
    on("btn-next", () => viewer.nextPage());
    on("btn-zoom-in", () => viewer.zoomStep(1));
    on("btn-zoom-out", () => viewer.zoomStep(-1));
    on("btn-rotate-cw", () => viewer.rotate(1));
    on("btn-rotate-ccw", () => viewer.rotate(-1));
    on("btn-sidebar", () => this.toggleSidebar());
    on("btn-search", () => this.parts.search?.open());
    on("btn-print", () => this.parts.printer?.open());
    on("btn-organize", () => this.tools.organize?.());
    on("btn-photos-big", () => this.tools.photos?.());
    on("btn-theme", () => this.setTheme(nextTheme(this.settings.theme)));

    // Nothing visible follows the page view in the page's order, so Tab from
    // it would land on the document itself, an invisible stop: it goes round
    // to the toolbar instead.
    el.scroller.addEventListener("keydown", (e) => {
      if (e.key !== "Tab" || e.shiftKey || e.ctrlKey || e.altKey || e.metaKey) return;
      const stops = Array.from(document.querySelectorAll<HTMLElement>("button, input, select, [tabindex]")).filter(
        (c) => c.tabIndex >= 0 && !(c as HTMLButtonElement).disabled && c.offsetParent !== null,
      );
      const at = stops.indexOf(el.scroller);
      if (at < 0 || at < stops.length - 1) return;
      const first = stops[0];
      if (!first || first === el.scroller) return;
      e.preventDefault();
      first.focus();
    });

    const pageInput = el["page-input"] as HTMLInputElement;
    selectOnFocus(pageInput);
    pageInput.addEventListener("keydown", (e) => {
      if (e.key !== "Enter" && e.key !== "Escape") return;
      e.preventDefault();
      const doc = viewer.document;
      if (e.key === "Enter" && doc) {
        const page = parsePageNumber(pageInput.value, doc.page_count);
        if (page !== null) viewer.goToPage(page);
      }
      this.putPageBack();
      viewer.focus();
    });
    pageInput.addEventListener("blur", () => this.putPageBack());

    const zoomInput = el["zoom-input"] as HTMLInputElement;
    selectOnFocus(zoomInput);
    zoomInput.addEventListener("keydown", (e) => {
      if (e.key !== "Enter" && e.key !== "Escape") return;
      e.preventDefault();
      if (e.key === "Enter") {
        const zoom = parseZoomText(zoomInput.value);
        if (zoom !== null) viewer.setZoom(zoom);
      }
      this.putZoomBack();
      viewer.focus();
    });
    zoomInput.addEventListener("blur", () => this.putZoomBack());

    const preset = el["zoom-preset"] as HTMLSelectElement;
    preset.addEventListener("change", () => {
      const v = preset.value;
      if (v === "fit-width" || v === "fit-page") viewer.setZoomMode(v);
      else if (v === "actual") viewer.setZoom(1);
      else if (v !== "") viewer.setZoom(Number(v));
      preset.selectedIndex = -1;
      // The list hands the focus back to the chevron after choosing; take it
      // away afterwards so no focus frame stays on it.
      preset.blur();
      setTimeout(() => viewer.focus(), 0);
    });
  }

  toggleSidebar(): void {
    const sidebar = this.parts.sidebar;
    if (!sidebar || !this.doc) return;
    sidebar.show(!sidebar.isOpen());
  }

  // ---- More menu --------------------------------------------------------------

  moreMenuOpen(): boolean {
    return !this.el["more-menu"].classList.contains("hidden");
  }

  openMoreMenu(): void {
    const { el } = this;
    const menu = el["more-menu"];
    this.closeMenu();
    this.updateMoreMenu();
    menu.classList.remove("hidden");
    el["btn-more"].setAttribute("aria-expanded", "true");
    // The button's tooltip would cover the first item while the menu is open.
    el["btn-more"].removeAttribute("title");
    const r = el["btn-more"].getBoundingClientRect();
    const width = menu.offsetWidth;
    let left = r.right - width;
    left = Math.min(left, window.innerWidth - 4 - width);
    left = Math.max(4, left);
    menu.style.left = `${left}px`;
    menu.style.top = `${r.bottom + 4}px`;
    this.updateReveal();
  }

  moreMenuHasFocus(): boolean {
    return this.el["more-menu"].contains(document.activeElement);
  }

  focusPageField(): void {
    this.el["page-input"].focus();
  }

  closeMoreMenu(): void {
    const { el } = this;
    const menu = el["more-menu"];
    if (!this.moreMenuOpen()) return;
    const hadFocus = menu.contains(document.activeElement);
    menu.classList.add("hidden");
    el["btn-more"].setAttribute("aria-expanded", "false");
    el["btn-more"].title = "More";
    this.updateReveal();
    if (hadFocus && this.doc) this.viewer.focus();
  }

  updateMoreMenu(): void {
    const { el } = this;
    const hasDoc = !!this.doc;
    setDisabled(el["menu-print"], !hasDoc || !this.parts.printer);
    setDisabled(el["menu-properties"], !hasDoc || !this.parts.properties);
    for (const [id, tool] of MENU_TOOLS) {
      const needsDoc = tool !== "photos";
      setDisabled(el[id], (needsDoc && !hasDoc) || !this.tools[tool]);
    }
    setDisabled(el["btn-organize"], !hasDoc || !this.tools.organize);
    setDisabled(el["btn-photos-big"], !this.tools.photos);
    el["menu-remove-password"].classList.toggle("hidden", !(hasDoc && this.active?.password));
    el["menu-night"].setAttribute("aria-checked", String(this.settings.night));
    el["menu-fullscreen"].setAttribute("aria-checked", String(this.fullscreen));
    el["menu-auto-reload"].setAttribute("aria-checked", String(this.settings.auto_reload));
    for (const id of ["menu-theme-system", "menu-theme-light", "menu-theme-dark"] as const) {
      el[id].setAttribute("aria-checked", String(el[id].dataset.themeChoice === this.settings.theme));
    }
  }

  moveInMenu(direction: 1 | -1 | "first" | "last"): void {
    const items = Array.from(this.el["more-menu"].querySelectorAll<HTMLButtonElement>("button")).filter(
      (b) => !b.disabled && !b.classList.contains("hidden") && b.offsetParent !== null,
    );
    if (items.length === 0) return;
    const at = items.indexOf(document.activeElement as HTMLButtonElement);
    let next: number;
    if (direction === "first") next = 0;
    else if (direction === "last") next = items.length - 1;
    else if (at < 0) next = direction === 1 ? 0 : items.length - 1;
    else next = (at + direction + items.length) % items.length;
    items[next]?.focus();
  }

  private wireMoreMenu(): void {
    const { el } = this;
    el["btn-more"].addEventListener("click", () => (this.moreMenuOpen() ? this.closeMoreMenu() : this.openMoreMenu()));
    const menu = el["more-menu"];
    menu.addEventListener("mousedown", (e) => {
      if ((e.target as Element).closest("button")) e.preventDefault();
    });
    const item = (id: FrameId, action: () => void) =>
      el[id].addEventListener("click", () => {
        this.closeMoreMenu();
        action();
      });
    item("menu-print", () => this.parts.printer?.open());
    item("menu-properties", () => this.parts.properties?.show());
    item("menu-fullscreen", () => this.setFullscreen(!this.fullscreen));
    for (const [id, tool] of MENU_TOOLS) item(id, () => this.tools[tool]?.());
    item("menu-night", () => this.setNight(!this.settings.night));
    item("menu-auto-reload", () => this.setAutoReload(!this.settings.auto_reload));
    for (const id of ["menu-theme-system", "menu-theme-light", "menu-theme-dark"] as const) {
      item(id, () => {
        const choice = el[id].dataset.themeChoice;
        if (choice === "system" || choice === "light" || choice === "dark") this.setTheme(choice);
      });
    }
  }

  // ---- context menu and link prompt ---------------------------------------------

  ctxMenuOpen(): boolean {
    return !this.el["ctx-menu"].classList.contains("hidden");
  }

  closeMenu(): void {
    this.el["ctx-menu"].classList.add("hidden");
  }

  private wireMenuAndModal(): void {
    const { el, viewer } = this;
    const menu = el["ctx-menu"];
    el.scroller.addEventListener("contextmenu", (e) => {
      e.preventDefault();
      if (!this.doc) return;
      const at = viewer.pageAt(e.clientX, e.clientY);
      if (!at) return;
      this.menuPage = at.page;
      setDisabled(el["ctx-copy"], !this.parts.selection?.hasSelection());
      setDisabled(el["ctx-select-page"], !this.parts.selection);
      menu.classList.remove("hidden");
      const w = menu.offsetWidth;
      const h = menu.offsetHeight;
      menu.style.left = `${Math.max(4, Math.min(e.clientX, window.innerWidth - 4 - w))}px`;
      menu.style.top = `${Math.max(4, Math.min(e.clientY, window.innerHeight - 4 - h))}px`;
    });
    menu.addEventListener("mousedown", (e) => e.preventDefault());
    el["ctx-copy"].addEventListener("click", () => {
      this.closeMenu();
      this.parts.selection?.copySelection();
    });
    el["ctx-select-page"].addEventListener("click", () => {
      this.closeMenu();
      this.parts.selection?.selectWholePage(this.menuPage);
    });
    el["ctx-copy-page"].addEventListener("click", () => {
      this.closeMenu();
      void this.copyPageText(this.menuPage);
    });
    document.addEventListener(
      "pointerdown",
      (e) => {
        const t = e.target as Node;
        if (!menu.contains(t)) this.closeMenu();
        if (!el["more-menu"].contains(t) && !el["btn-more"].contains(t)) this.closeMoreMenu();
      },
      true,
    );
    el.scroller.addEventListener("scroll", () => this.closeMenu(), { passive: true });
    window.addEventListener("resize", () => {
      this.closeMenu();
      this.closeMoreMenu();
    });
  }

  async copyPageText(page: number): Promise<void> {
    const doc = this.doc;
    if (!doc || page < 0) return;
    if (!doc.permissions.copy) {
      this.toast("This document's owner does not allow copying its text.");
      return;
    }
    try {
      let text: string;
      if (this.parts.data?.pageString) text = await this.parts.data.pageString(doc.doc_id, page);
      else {
        const t = await this.backend.pageText(doc.doc_id, page);
        text = t.codes.map((c) => (c > 0 && c <= 0x10ffff ? String.fromCodePoint(c) : "")).join("");
      }
      if (text.trim() === "") this.toast(noTextMessage);
      else await this.backend.copyText(text);
    } catch {
      this.toast("The text could not be copied.");
    }
  }

  // ---- links ---------------------------------------------------------------------

  async follow(target: FollowTarget): Promise<void> {
    const doc = this.doc;
    if (!doc) return;
    if (target.kind === "page") {
      let y: number | null = null;
      if (target.pdf_y !== null) {
        try {
          y = await this.backend.destY(doc.doc_id, target.page, target.pdf_y);
        } catch {
          y = null;
        }
      }
      if (this.doc !== doc) return;
      this.viewer.goToDest(target.page, typeof y === "number" ? y : null);
      this.viewer.focus();
      return;
    }
    if (target.kind === "signature") {
      this.parts.signatures?.showDetails(target.index);
      return;
    }
    const uri = target.uri;
    const mail = uri.toLowerCase().startsWith("mailto:");
    const ok = mail
      ? await this.confirm("Write an e-mail to this address?", uri, "Open e-mail", null)
      : await this.confirm("Open this link in your browser?", uri, "Open link", linkHost(uri));
    if (!ok) return;
    try {
      await this.backend.openUrl(uri);
    } catch {
      this.toast("The link could not be opened.");
    }
  }

  // ---- drops -------------------------------------------------------------------

  private wireDrop(): void {
    // The web view must never navigate to a dropped file.
    window.addEventListener("dragover", (e) => e.preventDefault());
    window.addEventListener("drop", (e) => e.preventDefault());
    this.backend.onFileDrop((notice) => this.tabsCtl.onDrop(notice.type, notice.paths));
  }
}
