// The continuous page view: one scrollable column of pages, elements only for
// the pages in and near the viewport, zoom, fit modes and view rotation, the
// view kept per tab, moving to pages, destinations and rectangles, and the
// overlays other components draw over pages.

import {
  addRotation,
  anchorAt,
  anchorPosition,
  boxPointToPage,
  clampZoom,
  CSS_PX_PER_PT,
  findPageByY,
  fitPageZoom,
  fitWidthZoom,
  keyScrollTop,
  layoutPages,
  MAX_ZOOM,
  maxZoomFor,
  mostVisiblePage,
  nextZoomStep,
  pageRectToBox,
  pagesInRange,
  wheelZoomFactor,
  type AnchorPoint,
  type PageLayout,
  type PageRect,
  type Rotation,
  type ZoomMode,
} from "./layout";
import { keyHoldMs, PageImages, releaseCanvas, type ImageHost, type PageView } from "./page-images";
import type {
  PageGeometry,
  PagePoint,
  ViewerBackend,
  ViewerDocument,
  ViewerOverlay,
  ViewerSnapshot,
  ViewState,
} from "./types";

/** Space kept above a page or destination the view is sent to. */
const GAP_ABOVE = 12;
const NEAR_BAND = 0.75;
const RECT_MARGIN = 40;
/** The longest images wait for the window's next held-back keys. */
const KEYS_COMING_HOLD_MS = 2000;

export type RelayoutAnchor = "top" | "view-top" | "view-centre" | { x: number; y: number };

export class ViewerView implements ImageHost {
  doc: ViewerDocument | null = null;
  layout: PageLayout | null = null;
  zoom = 1;
  zoomMode: ZoomMode = "fit-width";
  rotation: Rotation = 0;
  current = 0;
  night = false;
  dpr = 1;
  readonly views = new Map<number, PageView>();
  onVisible: ((first: number, last: number) => void) | null = null;

  private pinned: { page: number; top: number } | null = null;
  /** Where the last navigation key sent the view, until the view is moved otherwise. */
  private keyTarget: number | null = null;
  /** When the last navigation key moved the view (page clock). */
  private lastKeyAt = -Infinity;
  /** How many keys have scrolled the view. */
  keyScrolls = 0;
  private restore: AnchorPoint | null = null;
  private overlays: ViewerOverlay[] = [];
  private overlayVersion = 0;
  private frameRequested = false;
  private lastReport = "";
  private dprQuery: MediaQueryList | null = null;
  private readonly images: PageImages;
  /** The last version's pages on screen, shown until the new version's are drawn. */
  private held: HTMLElement[] = [];

  constructor(
    readonly scrollElement: HTMLElement,
    private readonly content: HTMLElement,
    readonly backend: ViewerBackend,
    private readonly onState: (state: ViewerSnapshot) => void,
    private readonly onFirstPaint: () => void,
  ) {
    this.images = new PageImages(this);
    scrollElement.addEventListener(
      "scroll",
      () => {
        // Moved by something else than the keys (wheel, scroll bar, a jump).
        if (this.keyTarget !== null && Math.abs(scrollElement.scrollTop - this.keyTarget) >= 1) this.keyTarget = null;
        this.requestUpdate();
      },
      { passive: true },
    );
    scrollElement.addEventListener("wheel", (e) => this.onWheel(e), { passive: false });
    if (typeof ResizeObserver !== "undefined") {
      new ResizeObserver(() => this.relayout("view-top")).observe(scrollElement);
    }
    this.watchDpr();
  }

  get document(): ViewerDocument | null {
    return this.doc;
  }

  private get viewportWidth(): number {
    return this.scrollElement.clientWidth;
  }

  private get viewportHeight(): number {
    return this.scrollElement.clientHeight;
  }

  private watchDpr(): void {
    if (typeof matchMedia !== "function") return;
    const ratio = window.devicePixelRatio || 1;
    const query = matchMedia(`(resolution: ${ratio}dppx)`);
    this.dprQuery = query;
    const onChange = () => {
      query.removeEventListener("change", onChange);
      if (this.dprQuery !== query) return;
      this.watchDpr();
      this.relayout("view-top");
    };
    query.addEventListener("change", onChange);
  }

  /**
   * Shows a document. `keepShown` is a new version of the shown one (a
   * reload): the pages on screen stay over the new ones until those are
   * drawn, so the view never shows a white sheet between the two versions.
   */
  setDocument(info: ViewerDocument, view: ViewState | null, keepShown = false): void {
    this.dropHeld();
    if (keepShown) this.holdShown();
    this.images.clearViews();
    this.pinned = null;
    this.keyTarget = null;
    this.doc = info;
    this.rotation = 0;
    this.zoomMode = "fit-width";
    this.current = 0;
    this.restore = null;
    if (view) {
      this.rotation = view.rotation;
      this.zoomMode = view.zoomMode;
      this.zoom = view.zoom;
      const page = Math.min(Math.max(view.point.page, 0), Math.max(info.page_count - 1, 0));
      this.current = page;
      this.restore = { ...view.point, page };
    }
    this.layout = null;
    this.images.firstPaintDone = false;
    this.relayout(view ? "view-top" : "top");
    const pinnedPage = view?.pinnedPage;
    if (
      pinnedPage !== null &&
      pinnedPage !== undefined &&
      pinnedPage >= 0 &&
      pinnedPage < info.page_count &&
      this.layout
    ) {
      this.pinned = { page: pinnedPage, top: this.scrollElement.scrollTop };
      this.update();
    }
  }

  clear(): void {
    this.dropHeld();
    this.images.clearViews();
    this.doc = null;
    this.layout = null;
    this.pinned = null;
    this.keyTarget = null;
    this.restore = null;
    this.current = 0;
    this.content.replaceChildren();
    this.content.style.width = "0px";
    this.content.style.height = "0px";
    this.report();
  }

  saveView(): ViewState | null {
    if (!this.doc) return null;
    const s = this.scrollElement;
    const point = this.layout
      ? anchorAt(this.layout, s.scrollLeft + this.viewportWidth / 2, s.scrollTop)
      : (this.restore ?? { page: this.current, fx: 0.5, fy: 0 });
    return {
      zoom: this.zoom,
      zoomMode: this.zoomMode,
      rotation: this.rotation,
      point,
      pinnedPage: this.pinHolds() ? this.pinned!.page : null,
    };
  }

  private maxZoom(): number {
    return this.doc ? maxZoomFor(this.doc.page_sizes, this.rotation, this.dpr) : MAX_ZOOM;
  }

  state(): ViewerSnapshot {
    return {
      hasDocument: !!this.doc,
      page: this.current,
      pageCount: this.doc?.page_count ?? 0,
      zoom: this.zoom,
      zoomMode: this.zoomMode,
      rotation: this.rotation,
      maxZoom: this.maxZoom(),
    };
  }

  setZoomMode(mode: ZoomMode): void {
    this.zoomMode = mode;
    this.relayout("view-top");
  }

  /** Custom zoom, keeping the given viewport point (default its centre) in place. */
  setZoom(zoom: number, point?: { x: number; y: number }): void {
    if (!this.doc) return;
    this.zoomMode = "custom";
    this.zoom = clampZoom(zoom, this.maxZoom());
    this.relayout(point ?? "view-centre");
  }

  zoomStep(direction: number): void {
    this.setZoom(nextZoomStep(this.zoom, direction));
  }

  rotate(quarterTurns: number): void {
    if (!this.doc) return;
    const page = this.current;
    this.rotation = addRotation(this.rotation, quarterTurns);
    this.zoom = clampZoom(this.zoom, this.maxZoom());
    this.relayout("top");
    this.images.releaseHold();
    this.goToPage(page);
  }

  relayout(anchor: RelayoutAnchor): void {
    const doc = this.doc;
    const vw = this.viewportWidth;
    const vh = this.viewportHeight;
    if (!doc || vw <= 0 || vh <= 0) return;
    const s = this.scrollElement;
    const previous = this.layout;
    let keep: { anchor: AnchorPoint; px: number; py: number } | null = null;
    if (!previous && this.restore) {
      keep = { anchor: this.restore, px: vw / 2, py: 0 };
      this.restore = null;
    } else if (previous && anchor !== "top") {
      const [px, py] =
        anchor === "view-top" ? [vw / 2, 0] : anchor === "view-centre" ? [vw / 2, vh / 2] : [anchor.x, anchor.y];
      keep = { anchor: anchorAt(previous, s.scrollLeft + px, s.scrollTop + py), px, py };
    }
    this.dpr = window.devicePixelRatio || 1;
    const limit = this.maxZoom();
    const size = doc.page_sizes[Math.min(this.current, doc.page_sizes.length - 1)];
    let zoom = this.zoom;
    if (size && this.zoomMode === "fit-width") zoom = fitWidthZoom(size, this.rotation, vw);
    else if (size && this.zoomMode === "fit-page") zoom = fitPageZoom(size, this.rotation, vw, vh);
    this.zoom = clampZoom(zoom, limit);
    const layout = layoutPages(doc.page_sizes, this.rotation, this.zoom * CSS_PX_PER_PT, this.dpr, vw);
    this.layout = layout;
    this.content.style.width = `${layout.width}px`;
    this.content.style.height = `${layout.height}px`;
    this.pinned = null;
    this.keyTarget = null;
    if (keep) {
      const [x, y] = anchorPosition(layout, keep.anchor);
      s.scrollLeft = Math.max(0, x - keep.px);
      s.scrollTop = Math.max(0, y - keep.py);
    } else if (anchor === "top") {
      s.scrollLeft = Math.max(0, (layout.width - vw) / 2);
      s.scrollTop = 0;
    }
    if (previous && Math.abs(previous.scale - layout.scale) > 1e-9) this.images.holdAfterZoom();
    this.update();
  }

  requestUpdate(): void {
    if (this.frameRequested) return;
    this.frameRequested = true;
    requestAnimationFrame(() => {
      this.frameRequested = false;
      this.update();
    });
  }

  runUpdate(): void {
    this.update();
  }

  firstPaint(): void {
    this.onFirstPaint();
  }

  private pinHolds(): boolean {
    return (
      !!this.pinned &&
      Math.abs(this.scrollElement.scrollTop - this.pinned.top) < 1 &&
      !!this.layout &&
      this.pinned.page < this.layout.pages.length
    );
  }

  private overlayKeyOf(index: number): string {
    const box = this.layout?.pages[index];
    return `${this.overlayVersion}|${this.rotation}|${box?.w ?? 0}x${box?.h ?? 0}`;
  }

  /** Takes the drawn pages on screen out of the view, kept as they are above what comes. */
  private holdShown(): void {
    const s = this.scrollElement;
    const top = s.scrollTop;
    const bottom = top + this.viewportHeight;
    for (const view of [...this.views.values()]) {
      const box = this.layout?.pages[view.index];
      if (!view.base || !box || box.y + box.h <= top || box.y >= bottom) continue;
      this.images.detachView(view);
      view.el.classList.add("held");
      view.el.removeAttribute("role");
      view.el.removeAttribute("aria-label");
      this.held.push(view.el);
    }
  }

  private dropHeld(): void {
    for (const el of this.held) {
      for (const canvas of Array.from(el.querySelectorAll("canvas"))) releaseCanvas(canvas);
      el.remove();
    }
    this.held = [];
  }

  /**
   * The held pages go in the frame that shows every page on screen drawn (or
   * failed): taken out in the same task as the last of them is drawn, so the
   * next frame shows the new version whole. Taken out a frame later, after
   * the update that frame asked for, the new page showed two frames after
   * its image was ready (30-120 ms under load).
   */
  private releaseHeldWhenDrawn(visible: [number, number] | null): void {
    if (this.held.length === 0 || !visible) return;
    for (let i = visible[0]; i <= visible[1]; i++) {
      const view = this.views.get(i);
      if (!view || (!view.base && view.failedKey === null)) return;
    }
    this.dropHeld();
  }

  pageDrawn(): void {
    const layout = this.layout;
    if (this.held.length === 0 || !layout) return;
    const top = this.scrollElement.scrollTop;
    this.releaseHeldWhenDrawn(pagesInRange(layout.pages, top, top + this.viewportHeight));
  }

  private createView(index: number): PageView {
    const el = document.createElement("div");
    el.className = "page";
    el.dataset.page = String(index + 1);
    el.setAttribute("role", "img");
    el.setAttribute("aria-label", `Page ${index + 1}`);
    const layer = document.createElement("div");
    layer.className = "layer";
    el.appendChild(layer);
    this.content.appendChild(el);
    const view: PageView = {
      index,
      el,
      layer,
      overlayKey: "",
      base: null,
      baseKey: null,
      pendingBase: null,
      failedKey: null,
      tiles: new Map(),
    };
    this.views.set(index, view);
    return view;
  }

  update(): void {
    const layout = this.layout;
    if (!layout || !this.doc) return;
    const s = this.scrollElement;
    const top = s.scrollTop;
    const vh = this.viewportHeight;
    const visible = pagesInRange(layout.pages, top, top + vh);
    const near = pagesInRange(layout.pages, top - NEAR_BAND * vh, top + vh + NEAR_BAND * vh);
    for (const view of [...this.views.values()]) {
      if (!near || view.index < near[0] || view.index > near[1]) this.images.destroyView(view);
    }
    if (near) {
      for (let i = near[0]; i <= near[1]; i++) {
        const box = layout.pages[i]!;
        const view = this.views.get(i) ?? this.createView(i);
        const st = view.el.style;
        st.left = `${box.x}px`;
        st.top = `${box.y}px`;
        st.width = `${box.w}px`;
        st.height = `${box.h}px`;
        this.images.dropStaleTiles(view, box);
        this.images.dropWrongRotation(view);
        if (view.overlayKey !== this.overlayKeyOf(i)) this.drawOverlays(view);
      }
      // Pages the keys pass get no text or links either: only where the
      // view stops (the pass runs again once the hold ends).
      if (!this.images.holding()) {
        if (visible) this.onVisible?.(visible[0], visible[1]);
        else this.onVisible?.(near[0], near[0]);
      }
    }
    if (this.pinHolds()) this.current = this.pinned!.page;
    else {
      this.pinned = null;
      this.current = mostVisiblePage(layout.pages, top, vh);
    }
    this.report();
    this.images.schedule(near, visible, {
      left: s.scrollLeft,
      top,
      width: this.viewportWidth,
      height: vh,
    });
    this.releaseHeldWhenDrawn(visible);
  }

  private report(): void {
    const snapshot = this.state();
    const text = JSON.stringify(snapshot);
    if (text === this.lastReport) return;
    this.lastReport = text;
    this.onState(snapshot);
  }

  goToPage(index: number): void {
    const layout = this.layout;
    if (!layout || layout.pages.length === 0) return;
    const page = Math.min(Math.max(Math.trunc(index), 0), layout.pages.length - 1);
    const s = this.scrollElement;
    s.scrollTop = Math.max(0, layout.pages[page]!.y - GAP_ABOVE);
    this.keyTarget = null;
    this.pinned = { page, top: s.scrollTop };
    this.update();
  }

  nextPage(): void {
    this.goToPage(this.current + 1);
  }

  prevPage(): void {
    this.goToPage(this.current - 1);
  }

  goToDest(page: number, y: number | null): void {
    this.goToPage(page);
    const layout = this.layout;
    const doc = this.doc;
    if (y === null || !layout || !doc || layout.pages.length === 0) return;
    const index = Math.min(Math.max(Math.trunc(page), 0), layout.pages.length - 1);
    const box = layout.pages[index]!;
    const size = doc.page_sizes[index];
    if (!size) return;
    const r = pageRectToBox([0, y, 0, y], size, this.rotation, box);
    const s = this.scrollElement;
    s.scrollTop = Math.max(0, box.y + r.y - GAP_ABOVE);
    this.keyTarget = null;
    this.pinned = { page: index, top: s.scrollTop };
    this.update();
  }

  scrollToRect(page: number, rect: PageRect): void {
    const layout = this.layout;
    const doc = this.doc;
    const box = layout?.pages[page];
    const size = doc?.page_sizes[page];
    if (!layout || !box || !size) return;
    const r = pageRectToBox(rect, size, this.rotation, box);
    const s = this.scrollElement;
    const vw = this.viewportWidth;
    const vh = this.viewportHeight;
    const top = box.y + r.y;
    const left = box.x + r.x;
    if (top < s.scrollTop + RECT_MARGIN || top + r.h > s.scrollTop + vh - RECT_MARGIN) {
      s.scrollTop = Math.max(0, top + r.h / 2 - vh / 2);
    }
    if (left < s.scrollLeft + RECT_MARGIN || left + r.w > s.scrollLeft + vw - RECT_MARGIN) {
      s.scrollLeft = Math.max(0, left + r.w / 2 - vw / 2);
    }
    this.pinned = null;
    this.keyTarget = null;
    this.update();
  }

  /**
   * Each press moves the view from where the previous press sent it, so quick
   * presses add up even before a scroll has shown, and the web view rounding
   * the scroll top to its pixels does not shorten every press.
   */
  scrollByKey(key: string, shift: boolean): boolean {
    const s = this.scrollElement;
    const maxTop = s.scrollHeight - s.clientHeight;
    const to = keyScrollTop(key, shift, this.keyTarget ?? s.scrollTop, this.viewportHeight, maxTop);
    if (to === null) return false;
    // A key that follows the last one closely is part of a stream (a held
    // key): the pages it passes get no images; the view gets them once the
    // keys pause. A single press is drawn at once.
    const now = performance.now();
    const hold = keyHoldMs(now - this.lastKeyAt);
    if (hold > 0) this.images.hold(hold);
    this.images.restAfterKey();
    this.lastKeyAt = now;
    this.keyTarget = to;
    s.scrollTop = to;
    this.keyScrolls++;
    return true;
  }

  /**
   * Scroll keys the window held back while the page was busy (see
   * wireKeyboard), taken at once. More come while the key is held down: no
   * page image is asked for until `scrollKeysEnded`, so the pages passed
   * cost nothing.
   */
  scrollByKeys(keys: readonly { key: string; shift: boolean }[]): void {
    for (const k of keys) this.scrollByKey(k.key, k.shift);
    if (keys.length > 0) this.images.hold(KEYS_COMING_HOLD_MS);
  }

  /** The window has no more keys held back: the view gets its images now. */
  scrollKeysEnded(): void {
    this.images.releaseHold();
    this.update();
  }

  focus(): void {
    this.scrollElement.focus({ preventScroll: true });
  }

  setNight(on: boolean): void {
    if (on === this.night) return;
    this.night = on;
    this.content.classList.toggle("night", on);
    this.images.clearViews();
    this.images.releaseHold();
    this.update();
  }

  private onWheel(e: WheelEvent): void {
    if (!e.ctrlKey) return;
    e.preventDefault();
    if (!this.doc) return;
    const factor = wheelZoomFactor(e.deltaY, e.deltaMode, this.viewportHeight);
    const rect = this.scrollElement.getBoundingClientRect();
    this.setZoom(this.zoom * factor, {
      x: e.clientX - rect.left - this.scrollElement.clientLeft,
      y: e.clientY - rect.top - this.scrollElement.clientTop,
    });
  }

  addOverlay(overlay: ViewerOverlay): void {
    this.overlays.push(overlay);
    this.overlayVersion++;
    for (const view of this.views.values()) this.drawOverlays(view);
  }

  invalidateOverlays(): void {
    this.overlayVersion++;
    this.requestUpdate();
  }

  redrawPage(index: number): void {
    const view = this.views.get(index);
    if (view) this.drawOverlays(view);
  }

  private drawOverlays(view: PageView): void {
    view.overlayKey = this.overlayKeyOf(view.index);
    const geometry = this.geometry(view.index);
    if (!geometry) return;
    for (const overlay of this.overlays) {
      let child: HTMLElement | null = null;
      for (const c of Array.from(view.layer.children)) {
        if ((c as HTMLElement).dataset.overlay === overlay.name) child = c as HTMLElement;
      }
      if (!child) {
        child = document.createElement("div");
        child.dataset.overlay = overlay.name;
        view.layer.appendChild(child);
      }
      overlay.render(child, geometry);
    }
  }

  geometry(index: number): PageGeometry | null {
    const box = this.layout?.pages[index];
    const size = this.doc?.page_sizes[index];
    if (!box || !size || index < 0) return null;
    return { page: index, box, size, rotation: this.rotation };
  }

  private toContent(clientX: number, clientY: number): [number, number] {
    const s = this.scrollElement;
    const rect = s.getBoundingClientRect();
    return [clientX - rect.left - s.clientLeft + s.scrollLeft, clientY - rect.top - s.clientTop + s.scrollTop];
  }

  pageAt(clientX: number, clientY: number, clamp = false): PagePoint | null {
    const layout = this.layout;
    const doc = this.doc;
    if (!layout || !doc || layout.pages.length === 0) return null;
    const [x, y] = this.toContent(clientX, clientY);
    const page = Math.min(findPageByY(layout.pages, y), layout.pages.length - 1);
    const box = layout.pages[page]!;
    const inside = x >= box.x && x <= box.x + box.w && y >= box.y && y <= box.y + box.h;
    if (!inside && !clamp) return null;
    const bx = Math.min(Math.max(x - box.x, 0), box.w);
    const by = Math.min(Math.max(y - box.y, 0), box.h);
    const [px, py] = boxPointToPage(bx, by, doc.page_sizes[page]!, this.rotation, box);
    return { page, x: px, y: py, inside };
  }

  pointOnPage(page: number, clientX: number, clientY: number): { x: number; y: number } | null {
    const box = this.layout?.pages[page];
    const size = this.doc?.page_sizes[page];
    if (!box || !size) return null;
    const [x, y] = this.toContent(clientX, clientY);
    const bx = Math.min(Math.max(x - box.x, 0), box.w);
    const by = Math.min(Math.max(y - box.y, 0), box.h);
    const [px, py] = boxPointToPage(bx, by, size, this.rotation, box);
    return { x: px, y: py };
  }
}
