// Page images of the page view: which base images and tiles to ask for, in
// which order and at which priority, withdrawing what is no longer wanted and
// drawing replies only when they are still the ones a page waits for.

import { pageFailedText } from "../errors";
import type { PageBox, PageLayout, Rotation } from "./layout";
import { baseImageSize, nextRenderId, tileGrid, type TileRect } from "./render-math";
import {
  errorCode,
  errorDetail,
  type PageImageData,
  type RenderPriority,
  type ViewerBackend,
  type ViewerDocument,
} from "./types";

/** Hold on renders after a zoom change, so a gesture asks for images once. */
export const RENDER_HOLD_MS = 110;
/**
 * Hold on renders while navigation keys come in a stream: the pages passed
 * are never asked for. Each image that did come cost the page's thread its
 * unpacking and drawing (6 MB a page) and the next key waited behind it: at
 * load ~45, 40 presses of a held Page Down (2 s) reached the view 11 s after
 * the last press. On a busy machine the keys reach the page at its own pace
 * (a frame each, 250-500 ms apart), so the hold follows the gap between keys.
 */
export function keyHoldMs(gap: number): number {
  return gap >= KEY_STREAM_MS ? 0 : Math.min(Math.max(1.5 * gap, 150), KEY_STREAM_MS);
}
/** Navigation keys closer than this are a stream (auto-repeat is 25-40 a second). */
export const KEY_STREAM_MS = 500;
/**
 * Pages off screen are asked for only once the view has rested this long
 * after a key. Asked at the press, the page coming into the band (its
 * rendering, packing, decoding and drawing, about 250 ms of CPU under load)
 * shared two busy cores with the frame of the press itself, which showed
 * 100-200 ms later for it; a frame takes 50-150 ms under load, so after this
 * rest the press is on screen.
 */
export const NEAR_REST_MS = 300;
const TILE_MARGIN = 128;

export interface TileEntry {
  key: string;
  rect: TileRect;
  canvas: HTMLCanvasElement | null;
  pending: number | null;
}

/** One page element of the view with its images. */
export interface PageView {
  index: number;
  el: HTMLElement;
  layer: HTMLElement;
  overlayKey: string;
  base: HTMLCanvasElement | null;
  baseKey: string | null;
  pendingBase: { id: number; key: string } | null;
  failedKey: string | null;
  tiles: Map<string, TileEntry>;
}

/** What the scheduler reads of the view it serves. */
export interface ImageHost {
  readonly backend: ViewerBackend;
  readonly doc: ViewerDocument | null;
  readonly layout: PageLayout | null;
  readonly rotation: Rotation;
  readonly night: boolean;
  readonly current: number;
  readonly views: Map<number, PageView>;
  requestUpdate(): void;
  runUpdate(): void;
  /** A page's base image was drawn or failed (called in that task). */
  pageDrawn(): void;
  firstPaint(): void;
}

/**
 * Takes a canvas out and gives its pixels back at once: a removed canvas
 * keeps its backing store until the collector finds it, which on a long
 * scroll held a hundred megabytes of pages that were long gone.
 */
export function releaseCanvas(canvas: HTMLCanvasElement | null | undefined): void {
  if (!canvas) return;
  canvas.remove();
  canvas.width = 0;
  canvas.height = 0;
}

export function imageCanvas(image: PageImageData, className: string): HTMLCanvasElement {
  const canvas = document.createElement("canvas");
  canvas.className = className;
  canvas.width = image.width;
  canvas.height = image.height;
  if (image.width > 0 && image.height > 0 && image.showIn?.(canvas)) return canvas;
  const ctx = canvas.getContext("2d", { alpha: false });
  if (ctx && image.width > 0 && image.height > 0) image.drawTo(ctx);
  return canvas;
}

export class PageImages {
  renderNotBefore = 0;
  firstPaintDone = false;
  private holdTimer: ReturnType<typeof setTimeout> | null = null;
  /** Pages off screen are not asked before this time (page clock). */
  private nearNotBefore = 0;
  private restTimer: ReturnType<typeof setTimeout> | null = null;

  constructor(private readonly host: ImageHost) {}

  baseKey(box: PageBox): string {
    const size = baseImageSize(box);
    return `${this.host.doc?.doc_id ?? -1}|${this.host.rotation}|${size.w}x${size.h}`;
  }

  holdAfterZoom(): void {
    this.hold(RENDER_HOLD_MS);
  }

  /** No render is asked for during the next `ms`; the pass then runs again. */
  hold(ms: number): void {
    this.renderNotBefore = Math.max(this.renderNotBefore, performance.now() + ms);
  }

  /** Whether renders are held now (keys streaming, a zoom gesture). */
  holding(): boolean {
    return performance.now() < this.renderNotBefore;
  }

  /** A key moved the view: pages off screen wait until it has rested. */
  restAfterKey(): void {
    this.nearNotBefore = performance.now() + NEAR_REST_MS;
  }

  releaseHold(): void {
    this.renderNotBefore = 0;
    if (this.holdTimer !== null) clearTimeout(this.holdTimer);
    this.holdTimer = null;
  }

  /**
   * The scheduling pass at the end of every view update. `near` and `visible`
   * are index ranges; viewport in content coordinates.
   */
  schedule(
    near: [number, number] | null,
    visible: [number, number] | null,
    vp: { left: number; top: number; width: number; height: number },
  ): void {
    // The page a key made current may have its image already: it came while
    // another page was current, and no other image of it comes to say so.
    const current = this.host.views.get(this.host.current);
    if (!this.firstPaintDone && current?.base) {
      this.firstPaintDone = true;
      requestAnimationFrame(() => this.host.firstPaint());
    }
    const now = performance.now();
    if (now < this.renderNotBefore) {
      if (this.holdTimer !== null) clearTimeout(this.holdTimer);
      this.holdTimer = setTimeout(
        () => {
          this.holdTimer = null;
          this.host.runUpdate();
        },
        this.renderNotBefore - now + 1,
      );
      return;
    }
    const layout = this.host.layout;
    if (!near || !layout) return;
    const centre = vp.top + vp.height / 2;
    const isVisible = (i: number) => !!visible && i >= visible[0] && i <= visible[1];
    const order: number[] = [];
    for (let i = near[0]; i <= near[1]; i++) order.push(i);
    const distance = (i: number) => {
      const b = layout.pages[i]!;
      return Math.abs(b.y + b.h / 2 - centre);
    };
    order.sort((a, b) => Number(isVisible(b)) - Number(isVisible(a)) || distance(a) - distance(b));
    // Pages off screen wait until every page on screen has its image, and
    // until the view has rested after a key: the images of the pages around
    // (their rendering, encoding, decoding and drawing) otherwise share the
    // cores with the page the keys stopped at and with the frame of a press.
    const resting = now >= this.nearNotBefore;
    if (!resting) this.runWhenRested(this.nearNotBefore - now);
    let visibleWaiting = false;
    for (const i of order) {
      const view = this.host.views.get(i);
      const box = layout.pages[i];
      if (!view || !box) continue;
      const shown = isVisible(i);
      if (shown || (!visibleWaiting && resting)) this.ensureBase(view, box, shown ? "visible" : "near");
      if (shown && view.pendingBase) visibleWaiting = true;
      if (shown) {
        this.ensureTiles(
          view,
          box,
          vp.left - TILE_MARGIN,
          vp.top - TILE_MARGIN,
          vp.left + vp.width + TILE_MARGIN,
          vp.top + vp.height + TILE_MARGIN,
        );
      } else {
        this.removeTiles(view);
      }
    }
  }

  private runWhenRested(ms: number): void {
    if (this.restTimer !== null) clearTimeout(this.restTimer);
    this.restTimer = setTimeout(() => {
      this.restTimer = null;
      this.host.runUpdate();
    }, ms + 1);
  }

  ensureBase(view: PageView, box: PageBox, priority: RenderPriority): void {
    const doc = this.host.doc;
    if (!doc) return;
    const key = this.baseKey(box);
    if (key === view.baseKey || key === view.pendingBase?.key || key === view.failedKey) return;
    if (view.pendingBase) this.host.backend.cancelRender(view.pendingBase.id);
    const id = nextRenderId();
    view.pendingBase = { id, key };
    if (!this.firstPaintDone) this.host.backend.mark("render_requested");
    const size = baseImageSize(box);
    const request = {
      doc: doc.doc_id,
      page: view.index,
      rotation: this.host.rotation,
      page_width: size.w,
      page_height: size.h,
      tile: null,
      night: this.host.night,
      print: false,
    };
    this.host.backend.render(id, request, priority).then(
      (image) => this.baseArrived(view, id, key, image),
      (err: unknown) => this.baseFailed(view, id, key, err),
    );
  }

  private baseArrived(view: PageView, id: number, key: string, image: PageImageData): void {
    if (this.host.views.get(view.index) !== view || view.pendingBase?.id !== id) return;
    view.pendingBase = null;
    if (!this.firstPaintDone) this.host.backend.mark("render_received");
    const canvas = imageCanvas(image, "base");
    // A base of an older size stays until replaced, stretched over the sheet.
    canvas.style.cssText = "position:absolute;left:0;top:0;width:100%;height:100%";
    if (!this.firstPaintDone) this.host.backend.mark("canvas_filled");
    if (view.base && view.base.parentNode === view.el) {
      view.el.replaceChild(canvas, view.base);
      releaseCanvas(view.base);
    } else view.el.insertBefore(canvas, view.el.firstChild);
    view.base = canvas;
    view.baseKey = key;
    view.el.classList.remove("failed");
    view.el.removeAttribute("title");
    if (!this.firstPaintDone && view.index === this.host.current) {
      this.firstPaintDone = true;
      requestAnimationFrame(() => this.host.firstPaint());
    }
    this.host.pageDrawn();
    // A newer size is wanted, or pages off screen wait for this one.
    this.host.requestUpdate();
  }

  private baseFailed(view: PageView, id: number, key: string, err: unknown): void {
    if (view.pendingBase?.id !== id) return;
    view.pendingBase = null;
    const code = errorCode(err);
    if (code === "document_not_open") return;
    if (code === "cancelled") {
      this.host.requestUpdate();
      return;
    }
    view.failedKey = key;
    view.el.classList.add("failed");
    view.el.title = pageFailedText;
    console.warn(`page ${view.index + 1} could not be displayed: ${code}: ${errorDetail(err)}`);
    this.host.pageDrawn();
    this.host.requestUpdate(); // the pages around may be waiting for this one
  }

  private tilePrefix(box: PageBox): string {
    return `${this.host.rotation}|${box.pxW}x${box.pxH}|`;
  }

  ensureTiles(view: PageView, box: PageBox, x0: number, y0: number, x1: number, y1: number): void {
    const doc = this.host.doc;
    const layout = this.host.layout;
    if (!doc || !layout) return;
    if (!baseImageSize(box).reduced) {
      this.removeTiles(view);
      return;
    }
    const dpr = layout.dpr;
    const cx = (x0 + x1) / 2 - box.x;
    const cy = (y0 + y1) / 2 - box.y;
    const dist = (t: TileRect) => Math.hypot((t.x + t.width / 2) / dpr - cx, (t.y + t.height / 2) / dpr - cy);
    const tiles = tileGrid(box, dpr, x0, y0, x1, y1).sort((a, b) => dist(a) - dist(b));
    const prefix = this.tilePrefix(box);
    const wanted = new Set<string>();
    for (const rect of tiles) {
      const key = `${prefix}${rect.col},${rect.row}`;
      wanted.add(key);
      if (view.tiles.has(key)) continue;
      const id = nextRenderId();
      const entry: TileEntry = { key, rect, canvas: null, pending: id };
      view.tiles.set(key, entry);
      const request = {
        doc: doc.doc_id,
        page: view.index,
        rotation: this.host.rotation,
        page_width: box.pxW,
        page_height: box.pxH,
        tile: { x: rect.x, y: rect.y, width: rect.width, height: rect.height },
        night: this.host.night,
        print: false,
      };
      this.host.backend.render(id, request, "visible").then(
        (image) => {
          if (view.tiles.get(key) !== entry || this.host.views.get(view.index) !== view) return;
          entry.pending = null;
          const canvas = imageCanvas(image, "tile");
          canvas.style.position = "absolute";
          canvas.style.left = `${rect.x / dpr}px`;
          canvas.style.top = `${rect.y / dpr}px`;
          canvas.style.width = `${rect.width / dpr}px`;
          canvas.style.height = `${rect.height / dpr}px`;
          view.el.insertBefore(canvas, view.layer);
          entry.canvas = canvas;
        },
        (err: unknown) => {
          if (view.tiles.get(key) !== entry || entry.pending !== id) return;
          if (errorCode(err) === "cancelled") {
            view.tiles.delete(key);
            this.host.requestUpdate();
          } else {
            // Kept without a canvas so it is not asked again; the base shows there.
            entry.pending = null;
          }
        },
      );
    }
    for (const [key, entry] of view.tiles) if (!wanted.has(key)) this.dropTile(view, key, entry);
  }

  private dropTile(view: PageView, key: string, entry: TileEntry): void {
    if (entry.pending !== null) this.host.backend.cancelRender(entry.pending);
    releaseCanvas(entry.canvas);
    view.tiles.delete(key);
  }

  removeTiles(view: PageView): void {
    for (const [key, entry] of [...view.tiles]) this.dropTile(view, key, entry);
  }

  dropStaleTiles(view: PageView, box: PageBox): void {
    const prefix = this.tilePrefix(box);
    for (const [key, entry] of [...view.tiles]) if (!key.startsWith(prefix)) this.dropTile(view, key, entry);
  }

  dropWrongRotation(view: PageView): void {
    if (view.baseKey === null) return;
    if (view.baseKey.split("|")[1] === String(this.host.rotation)) return;
    releaseCanvas(view.base);
    view.base = null;
    view.baseKey = null;
  }

  /** Forgets a view, its images kept where they are: what it waits for is withdrawn. */
  detachView(view: PageView): void {
    if (view.pendingBase) this.host.backend.cancelRender(view.pendingBase.id);
    view.pendingBase = null;
    for (const [key, entry] of [...view.tiles]) {
      if (entry.pending !== null) this.host.backend.cancelRender(entry.pending);
      view.tiles.delete(key);
    }
    if (this.host.views.get(view.index) === view) this.host.views.delete(view.index);
  }

  destroyView(view: PageView): void {
    if (view.pendingBase) this.host.backend.cancelRender(view.pendingBase.id);
    view.pendingBase = null;
    this.removeTiles(view);
    releaseCanvas(view.base);
    view.base = null;
    view.el.remove();
    if (this.host.views.get(view.index) === view) this.host.views.delete(view.index);
  }

  clearViews(): void {
    if (this.holdTimer !== null) clearTimeout(this.holdTimer);
    this.holdTimer = null;
    if (this.restTimer !== null) clearTimeout(this.restTimer);
    this.restTimer = null;
    for (const view of [...this.host.views.values()]) this.destroyView(view);
    this.host.views.clear();
  }
}
