// The organizer's grid: cells exist only for the pages within one row of the
// visible part, are drawn at most once per animation frame, and ask for their
// thumbnail when made; a dropped cell withdraws its request. Selection with
// the pointer and moving pages by dragging them to a gap live here too.

import { errorCode, type PageImageData } from "../viewer/types";
import type { RenderPriority, RenderRequest } from "../client/types";
import { imageCanvas, releaseCanvas } from "../viewer/page-images";
import { nextRenderId } from "../viewer/render-math";
import {
  cellPlace,
  drawBand,
  gapAt,
  gridGeometry,
  markerPlace,
  scrollForRow,
  thumbBox,
  type GridGeometry,
} from "./grid-math";
import { moveItemsTo, type OrganizerItem } from "./items";
import type { OrganizerElements, OrganizerView } from "./organizer";

export interface GridBackend {
  render(requestId: number, request: RenderRequest, priority: RenderPriority): Promise<PageImageData>;
  cancelRender(requestId: number): void;
}

/** Thumbnails come before the page view's near band, which is hidden under the screen. */
const THUMB_PRIORITY: RenderPriority = "near";
const DRAG_START = 6;
const EDGE = 40;
const EDGE_STEP = 24;
const EDGE_EVERY_MS = 30;

interface Cell {
  el: HTMLElement;
  box: HTMLElement;
  label: HTMLElement;
  key: number;
  turn: number;
  pending: number | null;
  /** The translation last set, so an unmoved cell is not touched. */
  place: string;
}

interface Drag {
  keys: Set<number>;
  pressKey: number;
  startX: number;
  startY: number;
  active: boolean;
  gap: number;
  x: number;
  y: number;
}

export class OrganizerGrid {
  readonly cells = new Map<number, Cell>();
  frame = 0;
  geo: GridGeometry = { cols: 1, left: 16, height: 0 };
  drag: Drag | null = null;
  scrollTimer = 0;
  private scrollDir = 0;

  constructor(
    private readonly view: OrganizerView,
    private readonly backend: GridBackend,
    private readonly el: OrganizerElements,
  ) {
    const grid = el.grid;
    grid.addEventListener("scroll", () => this.schedule(), { passive: true });
    if (typeof ResizeObserver !== "undefined") new ResizeObserver(() => this.layout()).observe(grid);
    grid.addEventListener("pointerdown", (e) => this.onPress(e));
    window.addEventListener("pointermove", (e) => this.onMove(e));
    window.addEventListener("pointerup", (e) => this.onRelease(e));
    window.addEventListener("pointercancel", () => this.endDrag());
  }

  get cols(): number {
    return this.geo.cols;
  }

  // ---- drawing -------------------------------------------------------------

  layout(): void {
    if (!this.view.isOpen()) return;
    this.geo = gridGeometry(this.el.grid.clientWidth, this.view.items.length);
    this.el.content.style.height = `${this.geo.height}px`;
    for (const cell of this.cells.values()) cell.place = "";
    this.schedule();
  }

  schedule(): void {
    if (this.frame) return;
    this.frame = requestAnimationFrame(() => {
      this.frame = 0;
      this.draw();
    });
  }

  draw(): void {
    const { view } = this;
    if (!view.isOpen()) return;
    const items = view.items;
    const grid = this.el.grid;
    const band = drawBand(this.geo, items.length, grid.scrollTop, grid.clientHeight);
    const keep = new Set<number>();
    if (band) {
      for (let i = band[0]; i <= band[1]; i++) {
        const item = items[i]!;
        keep.add(item.key);
        let cell = this.cells.get(item.key);
        if (!cell || cell.turn !== item.turn) {
          if (cell) this.dropCell(cell);
          cell = this.makeCell(item);
        }
        this.placeCell(cell, item, i);
      }
    }
    for (const cell of [...this.cells.values()]) if (!keep.has(cell.key)) this.dropCell(cell);
  }

  private placeCell(cell: Cell, item: OrganizerItem, i: number): void {
    const { view } = this;
    const p = cellPlace(this.geo, i);
    const place = `translate(${p.x}px, ${p.y}px)`;
    if (cell.place !== place) {
      cell.el.style.transform = place;
      cell.place = place;
    }
    const label = String(i + 1);
    if (cell.label.textContent !== label) cell.label.textContent = label;
    const selected = view.selected.has(item.key);
    cell.el.classList.toggle("selected", selected);
    cell.el.classList.toggle("focused", view.focusKey === item.key);
    cell.el.setAttribute("aria-selected", String(selected));
    const source = view.sources[item.source];
    const from = source?.own ? ` (from ${view.sourceName(item.source)})` : "";
    cell.el.setAttribute("aria-label", `Page ${i + 1}${from}`);
  }

  private makeCell(item: OrganizerItem): Cell {
    const { view } = this;
    const el = document.createElement("div");
    el.className = "org-cell";
    el.setAttribute("role", "option");
    el.dataset.key = String(item.key);
    const box = document.createElement("div");
    box.className = "org-thumb";
    const source = view.sources[item.source]!;
    const size = thumbBox(source.info.page_sizes[item.page], item.turn);
    box.style.width = `${size.w}px`;
    box.style.height = `${size.h}px`;
    const label = document.createElement("div");
    label.className = "org-label";
    el.append(box, label);
    if (source.own) {
      const name = view.sourceName(item.source);
      const badge = document.createElement("div");
      badge.className = "org-source";
      badge.textContent = `${name} \u00b7 p. ${item.page + 1}`;
      el.title = `${name}, page ${item.page + 1}`;
      el.appendChild(badge);
    }
    this.el.content.appendChild(el);
    const cell: Cell = { el, box, label, key: item.key, turn: item.turn, pending: null, place: "" };
    this.cells.set(item.key, cell);

    const dpr = window.devicePixelRatio || 1;
    const id = nextRenderId();
    cell.pending = id;
    this.backend
      .render(
        id,
        {
          doc: source.info.doc_id,
          page: item.page,
          rotation: item.turn * 90,
          page_width: Math.round(size.w * dpr),
          page_height: Math.round(size.h * dpr),
          tile: null,
          night: false,
          print: false,
        },
        THUMB_PRIORITY,
      )
      .then(
        (image) => {
          if (this.cells.get(cell.key) !== cell || cell.pending !== id) return;
          cell.pending = null;
          box.replaceChildren(imageCanvas(image, "org-canvas"));
        },
        (err: unknown) => {
          if (this.cells.get(cell.key) !== cell || cell.pending !== id) return;
          cell.pending = null;
          box.classList.add("failed");
          if (errorCode(err) !== "document_not_open") console.warn(`organizer thumbnail ${item.page + 1}:`, err);
        },
      );
    return cell;
  }

  private dropCell(cell: Cell): void {
    if (cell.pending !== null) this.backend.cancelRender(cell.pending);
    cell.pending = null;
    releaseCanvas(cell.box.querySelector("canvas"));
    cell.el.remove();
    if (this.cells.get(cell.key) === cell) this.cells.delete(cell.key);
  }

  dropAll(): void {
    for (const cell of [...this.cells.values()]) this.dropCell(cell);
    if (this.frame) cancelAnimationFrame(this.frame);
    this.frame = 0;
  }

  scrollToKey(key: number): void {
    const at = this.view.positionOf(key);
    if (at < 0) return;
    const grid = this.el.grid;
    const top = scrollForRow(Math.floor(at / this.geo.cols), grid.scrollTop, grid.clientHeight);
    if (top !== null) grid.scrollTop = top;
    this.schedule();
  }

  // ---- pointer ---------------------------------------------------------------

  private onPress(e: PointerEvent): void {
    const { view } = this;
    if (e.button !== 0 || !view.isOpen() || view.busy) return;
    e.preventDefault();
    this.el.grid.focus({ preventScroll: true });
    const ctrl = e.ctrlKey || e.metaKey;
    const cellEl = (e.target as Element).closest<HTMLElement>(".org-cell");
    const key = cellEl ? Number(cellEl.dataset.key) : NaN;
    if (!cellEl || view.positionOf(key) < 0) {
      if (!ctrl && !e.shiftKey) {
        view.selected.clear();
        view.refresh();
      }
      return;
    }
    if (e.shiftKey && view.anchor !== null) {
      view.selectRange(view.anchor, key);
    } else if (ctrl) {
      view.toggle(key);
    } else if (!view.selected.has(key)) {
      view.selected = new Set([key]);
      view.anchor = key;
    }
    view.focusKey = key;
    view.refresh();
    const keys = view.selected.has(key) ? new Set(view.selected) : new Set([key]);
    this.drag = { keys, pressKey: key, startX: e.clientX, startY: e.clientY, active: false, gap: -1, x: 0, y: 0 };
  }

  private onMove(e: PointerEvent): void {
    const drag = this.drag;
    if (!drag) return;
    drag.x = e.clientX;
    drag.y = e.clientY;
    if (!drag.active) {
      if (Math.hypot(e.clientX - drag.startX, e.clientY - drag.startY) < DRAG_START) return;
      drag.active = true;
      this.el.screen.classList.add("dragging");
    }
    this.track();
    const r = this.el.grid.getBoundingClientRect();
    const dir = e.clientY < r.top + EDGE ? -1 : e.clientY > r.bottom - EDGE ? 1 : 0;
    this.edgeScroll(dir);
  }

  /** The gap under the pointer, with the marker shown there. */
  private track(): void {
    const drag = this.drag;
    if (!drag) return;
    const r = this.el.content.getBoundingClientRect();
    const n = this.view.items.length;
    drag.gap = gapAt(this.geo, n, drag.x - r.left, drag.y - r.top);
    const place = markerPlace(this.geo, n, drag.gap);
    const marker = this.el.marker;
    marker.classList.toggle("hidden", place === null);
    if (place) {
      marker.style.left = `${place.left}px`;
      marker.style.top = `${place.top}px`;
    }
  }

  private edgeScroll(dir: number): void {
    if (dir === this.scrollDir) return;
    this.scrollDir = dir;
    clearInterval(this.scrollTimer);
    this.scrollTimer = 0;
    if (dir === 0) return;
    this.scrollTimer = window.setInterval(() => {
      this.el.grid.scrollTop += dir * EDGE_STEP;
      this.track();
    }, EDGE_EVERY_MS);
  }

  private onRelease(e: PointerEvent): void {
    const drag = this.drag;
    if (!drag) return;
    const { view } = this;
    if (drag.active) {
      drag.x = e.clientX;
      drag.y = e.clientY;
      this.track();
      const gap = drag.gap;
      this.endDrag();
      view.selected = new Set(drag.keys);
      view.apply(moveItemsTo(view.items, drag.keys, gap));
      view.refresh();
      return;
    }
    this.drag = null;
    const plain = !e.ctrlKey && !e.metaKey && !e.shiftKey && !e.altKey;
    if (plain && view.selected.size > 1) view.selectOnly(drag.pressKey);
  }

  /** Ends a drag without moving anything. */
  endDrag(): void {
    this.drag = null;
    this.edgeScroll(0);
    this.el.screen.classList.remove("dragging");
    this.el.marker.classList.add("hidden");
  }
}
