// The side panel: a virtualised column of page thumbnails, rendered at the
// back end's lowest priority only for what lies near the visible part of the
// column, and the document's outline as a tree whose branches are built when
// first opened.

import type { DocInfo, LinkTarget, OutlineNode } from "../client/types";
import { imageCanvas, releaseCanvas } from "../viewer/page-images";
import { nextRenderId } from "../viewer/render-math";
import { errorCode, type ViewerBackend } from "../viewer/types";
import {
  centredScrollTop,
  layoutThumbs,
  THUMB_BAND,
  THUMB_LABEL,
  THUMB_WIDTH,
  thumbKeyTarget,
  thumbsInBand,
  type ThumbColumn,
} from "./thumb-math";

export interface OutlineSource {
  outline(doc: number): Promise<OutlineNode[]>;
}

export interface SidebarElements {
  sidebar: HTMLElement;
  thumbs: HTMLElement;
  content: HTMLElement;
  outline: HTMLElement;
  tabThumbs: HTMLElement;
  tabOutline: HTMLElement;
}

interface ThumbItem {
  el: HTMLElement;
  frame: HTMLElement;
  pending: number | null;
  key: string;
}

export type SidebarTab = "thumbs" | "outline";

export class SidebarPanel {
  doc: DocInfo | null = null;
  rotation = 0;
  night = false;
  current = -1;
  open = false;
  tab: SidebarTab = "thumbs";
  column: ThumbColumn = { tops: [], heights: [], height: 0 };
  readonly items = new Map<number, ThumbItem>();
  outlineLoaded = -1;
  onGoTo: (page: number, keepFocus: boolean) => void = () => {};
  onTarget: (target: LinkTarget) => void = () => {};
  onToggle: (open: boolean) => void = () => {};
  private frame = 0;

  constructor(
    private readonly backend: ViewerBackend & OutlineSource,
    private readonly el: SidebarElements,
  ) {
    const { thumbs, content } = el;
    thumbs.tabIndex = 0;
    thumbs.setAttribute("aria-label", "Page thumbnails: use the arrow keys to move between pages");
    thumbs.addEventListener("scroll", () => this.schedule(), { passive: true });
    if (typeof ResizeObserver !== "undefined") new ResizeObserver(() => this.schedule()).observe(thumbs);
    el.tabThumbs.addEventListener("click", () => this.showTab("thumbs"));
    el.tabOutline.addEventListener("click", () => this.showTab("outline"));
    content.addEventListener("click", (e) => {
      const thumb = (e.target as Element).closest<HTMLElement>(".thumb");
      if (thumb) this.onGoTo(Number(thumb.dataset.page) - 1, false);
    });
  }

  isOpen(): boolean {
    return this.open;
  }

  show(on: boolean): void {
    this.toggle(on);
  }

  toggle(open?: boolean): void {
    this.open = open ?? !this.open;
    this.el.sidebar.classList.toggle("hidden", !this.open);
    this.onToggle(this.open);
    if (this.open) this.showTab(this.tab);
    else this.dropThumbs();
  }

  showTab(tab: SidebarTab): void {
    this.tab = tab;
    this.el.tabThumbs.setAttribute("aria-selected", String(tab === "thumbs"));
    this.el.tabOutline.setAttribute("aria-selected", String(tab === "outline"));
    this.el.thumbs.classList.toggle("hidden", tab !== "thumbs");
    this.el.outline.classList.toggle("hidden", tab !== "outline");
    if (tab === "outline") {
      this.dropThumbs();
      void this.loadOutline();
    } else {
      this.layout();
      this.bringIntoView(this.current);
    }
  }

  /**
   * Shows a document's thumbnails. `reloaded` is a new version of the one
   * shown: the tiles keep their pictures and each is drawn again in place,
   * its old picture swapped for the new one when that comes, so the panel is
   * never blank between the two versions (dropped, it stayed empty for the
   * whole of the redraw, a render per tile at the lowest priority).
   */
  setDocument(info: DocInfo | null, reloaded = false): void {
    if (reloaded && info && this.doc) {
      this.doc = info;
      this.outlineLoaded = -1;
      this.el.outline.replaceChildren();
      for (const [page, item] of [...this.items]) {
        if (page >= info.page_count) {
          this.dropThumb(page);
          continue;
        }
        if (item.pending !== null) this.backend.cancelRender(item.pending);
        item.pending = null;
        item.key = "";
      }
      this.layout();
      if (this.open && this.tab === "outline") void this.loadOutline();
      return;
    }
    this.dropThumbs();
    this.doc = info;
    this.current = -1;
    this.outlineLoaded = -1;
    this.el.outline.replaceChildren();
    this.layout();
    if (this.open && this.tab === "outline") void this.loadOutline();
  }

  setNight(on: boolean): void {
    if (on === this.night) return;
    this.night = on;
    this.el.content.classList.toggle("night", on);
    this.dropThumbs();
    this.layout();
  }

  setRotation(rotation: number): void {
    if (rotation === this.rotation) return;
    this.rotation = rotation;
    this.dropThumbs();
    this.layout();
  }

  /** The frame's view snapshot: rotation and current page. */
  setView(rotation: number, page: number): void {
    this.setRotation(rotation);
    this.setCurrent(page);
  }

  setCurrent(page: number): void {
    if (page === this.current) return;
    this.items.get(this.current)?.el.classList.remove("current");
    this.current = page;
    this.items.get(page)?.el.classList.add("current");
    this.bringIntoView(page);
  }

  handleKey(e: KeyboardEvent): boolean {
    if (!this.doc || !this.open || this.tab !== "thumbs" || document.activeElement !== this.el.thumbs) return false;
    if (e.ctrlKey || e.metaKey || e.altKey) return false;
    const target = thumbKeyTarget(e.key, this.current, this.doc.page_count, this.el.thumbs.clientHeight);
    if (target === null) return false;
    this.onGoTo(target, e.key !== "Enter" && e.key !== " ");
    return true;
  }

  // ---- thumbnails ----------------------------------------------------------

  private layout(): void {
    this.column = this.doc ? layoutThumbs(this.doc.page_sizes, this.rotation) : { tops: [], heights: [], height: 0 };
    this.el.content.style.height = `${this.column.height}px`;
    // Tiles kept over a reload stand where the new version's column puts them.
    for (const [page, item] of this.items) this.place(page, item);
    this.schedule();
  }

  private bringIntoView(page: number): void {
    if (!this.open || this.tab !== "thumbs" || page < 0 || page >= this.column.tops.length) return;
    const area = this.el.thumbs;
    const top = this.column.tops[page]!;
    const bottom = top + this.column.heights[page]! + THUMB_LABEL;
    if (top < area.scrollTop || bottom > area.scrollTop + area.clientHeight) {
      area.scrollTop = centredScrollTop(this.column, page, area.clientHeight);
    }
    this.schedule();
  }

  private schedule(): void {
    if (this.frame) return;
    this.frame = requestAnimationFrame(() => {
      this.frame = 0;
      this.update();
    });
  }

  private dropThumbs(): void {
    for (const page of [...this.items.keys()]) this.dropThumb(page);
  }

  private dropThumb(page: number): void {
    const item = this.items.get(page);
    if (!item) return;
    if (item.pending !== null) this.backend.cancelRender(item.pending);
    releaseCanvas(item.frame.querySelector("canvas"));
    item.el.remove();
    this.items.delete(page);
  }

  update(): void {
    const doc = this.doc;
    if (!this.open || this.tab !== "thumbs" || !doc) return;
    const area = this.el.thumbs;
    const band = thumbsInBand(
      this.column,
      area.scrollTop - THUMB_BAND,
      area.scrollTop + area.clientHeight + THUMB_BAND,
    );
    for (const page of [...this.items.keys()]) {
      if (!band || page < band[0] || page > band[1]) this.dropThumb(page);
    }
    if (!band) return;
    const dpr = window.devicePixelRatio || 1;
    for (let page = band[0]; page <= band[1]; page++) {
      let item = this.items.get(page);
      if (!item) {
        item = this.makeThumb(page);
        this.items.set(page, item);
      }
      const w = Math.max(1, Math.round(THUMB_WIDTH * dpr));
      const h = Math.max(1, Math.round(this.column.heights[page]! * dpr));
      const key = `${doc.doc_id}|${this.rotation}|${w}x${h}`;
      if (item.key === key || item.pending !== null) continue;
      this.renderThumb(doc, page, item, key, w, h);
    }
  }

  private place(page: number, item: ThumbItem): void {
    item.el.style.top = `${this.column.tops[page]}px`;
    item.frame.style.width = `${THUMB_WIDTH}px`;
    item.frame.style.height = `${this.column.heights[page]}px`;
  }

  private makeThumb(page: number): ThumbItem {
    const el = document.createElement("div");
    el.className = page === this.current ? "thumb current" : "thumb";
    el.dataset.page = String(page + 1);
    el.setAttribute("role", "button");
    el.setAttribute("aria-label", `Page ${page + 1}`);
    const frame = document.createElement("div");
    frame.className = "thumb-frame";
    const label = document.createElement("div");
    label.className = "thumb-label";
    label.textContent = String(page + 1);
    el.append(frame, label);
    this.el.content.appendChild(el);
    const item: ThumbItem = { el, frame, pending: null, key: "" };
    this.place(page, item);
    return item;
  }

  private renderThumb(doc: DocInfo, page: number, item: ThumbItem, key: string, w: number, h: number): void {
    const id = nextRenderId();
    item.pending = id;
    this.backend
      .render(
        id,
        {
          doc: doc.doc_id,
          page,
          rotation: this.rotation,
          page_width: w,
          page_height: h,
          tile: null,
          night: this.night,
          print: false,
        },
        "background",
      )
      .then(
        (image) => {
          if (this.items.get(page) !== item || item.pending !== id) return;
          item.pending = null;
          const old = item.frame.querySelector("canvas");
          item.frame.replaceChildren(imageCanvas(image, "thumb-canvas"));
          releaseCanvas(old);
          item.key = key;
        },
        (err: unknown) => {
          if (this.items.get(page) !== item || item.pending !== id) return;
          item.pending = null;
          if (errorCode(err) === "cancelled") this.schedule();
          else {
            // An older version's picture does not stand for a page that failed.
            releaseCanvas(item.frame.querySelector("canvas"));
            item.key = key;
          }
        },
      );
  }

  // ---- outline ---------------------------------------------------------------

  async loadOutline(): Promise<void> {
    const doc = this.doc;
    if (!doc || this.outlineLoaded === doc.doc_id) return;
    this.outlineLoaded = doc.doc_id;
    this.message("Loading…");
    let nodes: OutlineNode[];
    try {
      nodes = await this.backend.outline(doc.doc_id);
    } catch {
      if (this.doc === doc) {
        this.message("The outline could not be read.");
        this.outlineLoaded = -1;
      }
      return;
    }
    if (this.doc !== doc) return;
    if (nodes.length === 0) {
      this.message("This document has no outline.");
      return;
    }
    const tree = document.createElement("ul");
    tree.className = "tree";
    tree.setAttribute("role", "tree");
    for (const node of nodes) tree.appendChild(this.entry(node, 0));
    this.el.outline.replaceChildren(tree);
  }

  private message(text: string): void {
    const p = document.createElement("p");
    p.className = "side-message";
    p.textContent = text;
    this.el.outline.replaceChildren(p);
  }

  private entry(node: OutlineNode, depth: number): HTMLElement {
    const li = document.createElement("li");
    li.setAttribute("role", "treeitem");
    const row = document.createElement("div");
    row.className = "tree-row";
    row.style.paddingLeft = `${4 + 14 * depth}px`;
    const twisty = document.createElement("button");
    twisty.type = "button";
    twisty.className = "twisty";
    twisty.tabIndex = -1;
    const label = document.createElement("button");
    label.type = "button";
    label.className = "tree-label";
    label.textContent = node.title;
    label.title = node.title;
    if (!node.target) label.classList.add("no-target");
    const target = node.target;
    label.addEventListener("click", () => {
      if (target) this.onTarget(target);
    });
    row.append(twisty, label);
    li.appendChild(row);
    if (node.children.length > 0) {
      twisty.textContent = "▸";
      twisty.setAttribute("aria-label", `Expand ${node.title}`);
      twisty.setAttribute("aria-expanded", "false");
      const group = document.createElement("ul");
      group.setAttribute("role", "group");
      group.hidden = true;
      let built = false;
      twisty.addEventListener("click", () => {
        const opening = group.hidden;
        if (opening && !built) {
          built = true;
          for (const child of node.children) group.appendChild(this.entry(child, depth + 1));
        }
        group.hidden = !opening;
        twisty.textContent = opening ? "▾" : "▸";
        twisty.setAttribute("aria-expanded", String(opening));
      });
      li.appendChild(group);
    } else {
      twisty.classList.add("leaf");
      twisty.setAttribute("aria-hidden", "true");
    }
    return li;
  }
}
