// Text selection on the page view: a press, a drag or a double click
// selects between two text positions, the selection is drawn over the pages,
// the pointer shows links and text, and a click on a link is handed on.
// The selection is kept in text positions, so zoom and rotation keep it.

import { noTextMessage } from "../errors";
import { pageRectToBox } from "../viewer/layout";
import type { ViewerView } from "../viewer/viewer";
import type { PageGeometry } from "../viewer/types";
import { PageTextCache, type ViewLink } from "./text-cache";
import {
  caretAt,
  charIndexAt,
  compareCarets,
  selectionRects,
  textOfRange,
  wordAt,
  type TextCaret,
} from "./text-math";

export const DRAG_START_PX = 4;
export const AUTOSCROLL_ZONE = 28;
export const AUTOSCROLL_MAX_STEP = 60;
export const AUTOSCROLL_MS = 30;
export const COPY_PAGE_LIMIT = 500;

export type SelectionView = Pick<
  ViewerView,
  "scrollElement" | "pageAt" | "addOverlay" | "redrawPage" | "invalidateOverlays" | "focus" | "document"
>;

/** The span of a selection in document order, or null when it is empty. */
export function orderedRange(
  anchor: TextCaret | null,
  focus: TextCaret | null,
): { start: TextCaret; end: TextCaret } | null {
  if (!anchor || !focus || compareCarets(anchor, focus) === 0) return null;
  return compareCarets(anchor, focus) < 0 ? { start: anchor, end: focus } : { start: focus, end: anchor };
}

/** The tooltip a link shows on hover. */
export function linkTooltip(link: ViewLink): string {
  const t = link.target;
  if (t.kind === "uri") return t.uri;
  if (t.kind === "signature") return "Digital signature: click for details";
  return `Go to page ${t.page + 1}`;
}

export class TooManyPages extends Error {
  constructor() {
    super("too many pages");
  }
}

interface Press {
  x: number;
  y: number;
  link: ViewLink | null;
  moved: boolean;
}

export class TextSelection {
  anchor: TextCaret | null = null;
  focus: TextCaret | null = null;
  dragging = false;
  onLink: (link: ViewLink) => void = () => {};
  private down: Press | null = null;
  private lastPointer: { x: number; y: number } | null = null;
  private scrollTimer = 0;
  private hoverFrame = 0;
  private cursor = "";
  private tooltip = "";

  constructor(
    private readonly view: SelectionView,
    readonly cache: PageTextCache,
  ) {
    const el = view.scrollElement;
    el.addEventListener("pointerdown", (e) => this.onDown(e));
    el.addEventListener("pointermove", (e) => this.onMove(e));
    el.addEventListener("pointerup", (e) => this.onUp(e));
    el.addEventListener("pointercancel", () => this.onCancel());
    el.addEventListener("pointerleave", () => {
      if (!this.dragging) this.setHover("", "");
    });
    el.addEventListener("dblclick", (e) => this.onDouble(e));
    view.addOverlay({ name: "selection", render: (child, g) => this.render(child, g) });
  }

  range(): { start: TextCaret; end: TextCaret } | null {
    return orderedRange(this.anchor, this.focus);
  }

  hasSelection(): boolean {
    return this.range() !== null;
  }

  clear(): void {
    const had = this.anchor !== null || this.focus !== null;
    this.anchor = null;
    this.focus = null;
    if (had) this.view.invalidateOverlays();
  }

  private set(anchor: TextCaret | null, focus: TextCaret | null): void {
    this.anchor = anchor;
    this.focus = focus;
    this.view.invalidateOverlays();
  }

  async selectPage(page: number): Promise<boolean> {
    const text = await this.cache.getText(page);
    if (!text || !text.codes.some((c) => c > 32)) {
      this.clear();
      return false;
    }
    this.set({ page, caret: 0 }, { page, caret: text.codes.length });
    return true;
  }

  /** The selected text, pages joined by CR LF; null without a selection. */
  async selectedText(): Promise<string | null> {
    const r = this.range();
    if (!r) return null;
    if (r.end.page - r.start.page + 1 > COPY_PAGE_LIMIT) throw new TooManyPages();
    const parts: string[] = [];
    for (let p = r.start.page; p <= r.end.page; p++) {
      const text = await this.cache.getText(p);
      if (!text) continue;
      const from = p === r.start.page ? r.start.caret : 0;
      const to = p === r.end.page ? r.end.caret : text.codes.length;
      parts.push(textOfRange(text, from, to));
    }
    return parts.join("\r\n");
  }

  async pageText(page: number): Promise<string> {
    const text = await this.cache.getText(page);
    return text ? textOfRange(text) : "";
  }

  render(el: HTMLElement, g: PageGeometry): void {
    const r = this.range();
    if (!r || g.page < r.start.page || g.page > r.end.page) {
      el.replaceChildren();
      return;
    }
    const text = this.cache.textNow(g.page);
    if (!text) {
      el.replaceChildren();
      void this.cache.getText(g.page);
      return;
    }
    const from = g.page === r.start.page ? r.start.caret : 0;
    const to = g.page === r.end.page ? r.end.caret : text.codes.length;
    const pieces = selectionRects(text.boxes, from, to).map((rect) => {
      const b = pageRectToBox(rect, g.size, g.rotation, g.box);
      const d = document.createElement("div");
      d.className = "sel";
      d.style.left = `${b.x}px`;
      d.style.top = `${b.y}px`;
      d.style.width = `${b.w}px`;
      d.style.height = `${b.h}px`;
      return d;
    });
    el.replaceChildren(...pieces);
  }

  // ---- pointer -----------------------------------------------------------

  private onDown(e: PointerEvent): void {
    if (e.button !== 0) return;
    const el = this.view.scrollElement;
    const rect = el.getBoundingClientRect();
    if (e.clientX - rect.left - el.clientLeft >= el.clientWidth) return;
    if (e.clientY - rect.top - el.clientTop >= el.clientHeight) return;
    this.view.focus();
    const at = this.view.pageAt(e.clientX, e.clientY);
    if (!at) {
      this.clear();
      return;
    }
    e.preventDefault();
    this.down = { x: e.clientX, y: e.clientY, link: this.cache.linkAt(at.page, at.x, at.y), moved: false };
    this.dragging = true;
    this.lastPointer = { x: e.clientX, y: e.clientY };
    try {
      el.setPointerCapture(e.pointerId);
    } catch {
      // A synthetic pointer cannot be captured; the drag still works inside the view.
    }
    const text = this.cache.textNow(at.page);
    if (text) {
      const c = caretAt(text.boxes, at.x, at.y);
      const caret = c === null ? null : { page: at.page, caret: c };
      this.set(caret, caret);
      return;
    }
    this.set(null, null);
    const press = this.down;
    void this.cache.getText(at.page).then((t) => {
      if (!t || this.down !== press || !this.dragging || this.anchor) return;
      const c = caretAt(t.boxes, at.x, at.y);
      if (c !== null) this.set({ page: at.page, caret: c }, { page: at.page, caret: c });
    });
  }

  private onMove(e: PointerEvent): void {
    this.lastPointer = { x: e.clientX, y: e.clientY };
    if (!this.dragging || !this.down) {
      if (!this.hoverFrame) {
        this.hoverFrame = requestAnimationFrame(() => {
          this.hoverFrame = 0;
          this.updateHover();
        });
      }
      return;
    }
    if (!this.down.moved && Math.hypot(e.clientX - this.down.x, e.clientY - this.down.y) < DRAG_START_PX) return;
    this.down.moved = true;
    this.extendTo(e.clientX, e.clientY);
    this.checkAutoScroll();
  }

  private onUp(e: PointerEvent): void {
    if (!this.dragging) return;
    const press = this.down;
    this.endDrag();
    try {
      this.view.scrollElement.releasePointerCapture(e.pointerId);
    } catch {
      // Not captured.
    }
    if (press && !press.moved) {
      this.clear();
      if (press.link) this.onLink(press.link);
    }
  }

  private onCancel(): void {
    this.endDrag();
  }

  private endDrag(): void {
    this.dragging = false;
    this.down = null;
    this.stopAutoScroll();
  }

  private extendTo(clientX: number, clientY: number): void {
    if (!this.anchor) return;
    const at = this.view.pageAt(clientX, clientY, true);
    if (!at) return;
    const text = this.cache.textNow(at.page);
    if (!text) {
      void this.cache.getText(at.page);
      return;
    }
    let c = caretAt(text.boxes, at.x, at.y);
    if (c === null) c = at.page > this.anchor.page ? 0 : text.codes.length;
    const focus = { page: at.page, caret: c };
    if (this.focus && compareCarets(focus, this.focus) === 0) return;
    this.set(this.anchor, focus);
  }

  private onDouble(e: MouseEvent): void {
    const at = this.view.pageAt(e.clientX, e.clientY);
    if (!at) return;
    const text = this.cache.textNow(at.page);
    if (!text || text.codes.length === 0) return;
    let i = charIndexAt(text.boxes, at.x, at.y);
    if (i < 0) i = caretAt(text.boxes, at.x, at.y) ?? 0;
    i = Math.min(i, text.codes.length - 1);
    const [start, end] = wordAt(text.codes, i);
    this.set({ page: at.page, caret: start }, { page: at.page, caret: end });
  }

  // ---- auto-scroll -------------------------------------------------------

  private zoneDistance(): number {
    const p = this.lastPointer;
    if (!p) return 0;
    const rect = this.view.scrollElement.getBoundingClientRect();
    if (p.y < rect.top + AUTOSCROLL_ZONE) return p.y - (rect.top + AUTOSCROLL_ZONE);
    if (p.y > rect.bottom - AUTOSCROLL_ZONE) return p.y - (rect.bottom - AUTOSCROLL_ZONE);
    return 0;
  }

  private checkAutoScroll(): void {
    if (this.zoneDistance() === 0) {
      this.stopAutoScroll();
      return;
    }
    if (this.scrollTimer) return;
    this.scrollTimer = window.setInterval(() => {
      const d = this.zoneDistance();
      if (d === 0 || !this.dragging || !this.lastPointer) {
        this.stopAutoScroll();
        return;
      }
      const step = Math.max(-AUTOSCROLL_MAX_STEP, Math.min(AUTOSCROLL_MAX_STEP, d));
      this.view.scrollElement.scrollTop += step;
      const rect = this.view.scrollElement.getBoundingClientRect();
      const y = Math.min(Math.max(this.lastPointer.y, rect.top + 1), rect.bottom - 1);
      this.extendTo(this.lastPointer.x, y);
    }, AUTOSCROLL_MS);
  }

  private stopAutoScroll(): void {
    if (this.scrollTimer) clearInterval(this.scrollTimer);
    this.scrollTimer = 0;
  }

  // ---- hover ---------------------------------------------------------------

  updateHover(): void {
    const p = this.lastPointer;
    const at = p ? this.view.pageAt(p.x, p.y) : null;
    if (!at) return this.setHover("", "");
    const link = this.cache.linkAt(at.page, at.x, at.y);
    if (link) return this.setHover("pointer", linkTooltip(link));
    const text = this.cache.textNow(at.page);
    if (text && charIndexAt(text.boxes, at.x, at.y) >= 0) return this.setHover("text", "");
    this.setHover("", "");
  }

  private setHover(cursor: string, tooltip: string): void {
    const el = this.view.scrollElement;
    if (cursor !== this.cursor) {
      this.cursor = cursor;
      el.style.cursor = cursor;
    }
    if (tooltip !== this.tooltip) {
      this.tooltip = tooltip;
      if (tooltip) el.title = tooltip;
      else el.removeAttribute("title");
    }
  }
}

export interface SelectionHost {
  /** The shown document's id and whether its owner allows copying, or null. */
  shown(): { doc: number; copy: boolean } | null;
  copyText(text: string): Promise<void>;
  toast(text: string): void;
}

/** The frame's operations around the selection: select a page, copy. */
export class SelectionActions {
  private pending: Promise<boolean> | null = null;

  constructor(
    readonly selection: TextSelection,
    private readonly host: SelectionHost,
  ) {}

  clear(): void {
    this.selection.clear();
  }

  hasSelection(): boolean {
    return this.selection.hasSelection();
  }

  selectWholePage(page: number): void {
    const shown = this.host.shown();
    if (!shown) return;
    const run = this.selection.selectPage(page);
    this.pending = run;
    void run.then(
      (ok) => {
        if (!ok && this.host.shown()?.doc === shown.doc) this.host.toast(noTextMessage);
      },
      () => undefined,
    );
  }

  copySelection(): void {
    void this.copy();
  }

  async copy(): Promise<void> {
    if (this.pending) await this.pending.catch(() => false);
    this.pending = null;
    if (!this.selection.hasSelection()) return;
    const shown = this.host.shown();
    if (shown && !shown.copy) {
      this.host.toast("This document's owner does not allow copying its text.");
      return;
    }
    try {
      const text = await this.selection.selectedText();
      if (text) await this.host.copyText(text);
    } catch (err) {
      this.host.toast(
        err instanceof TooManyPages
          ? `Copying is limited to ${COPY_PAGE_LIMIT} pages at a time.`
          : "The text could not be copied.",
      );
    }
  }

  reset(doc: number): void {
    this.selection.cache.reset(doc);
  }

  pageString(_doc: number, page: number): Promise<string> {
    return this.selection.pageText(page);
  }
}
