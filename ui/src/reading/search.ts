// The search bar: one search at a time over the whole document, asked in
// windows of at most 50 pages from the current page to the end and then from
// the beginning, so hits show and the count grows while it runs and the page
// view never waits for it. A newer run makes every reply of an older one void.

import type { SearchHit, SearchQuery, SearchResult } from "../client/types";
import { pageRectToBox } from "../viewer/layout";
import type { PageGeometry } from "../viewer/types";
import type { ViewerView } from "../viewer/viewer";
import {
  firstHitFrom,
  insertionIndex,
  nextSearchPage,
  SEARCH_HIT_LIMIT,
  searchCountText,
  searchStretches,
  searchWindow,
  type SearchStatus,
} from "./search-math";

export const SEARCH_DELAY_MS = 300;

export interface SearchSource {
  search(doc: number, query: SearchQuery, requestId?: number): Promise<SearchResult>;
  /** Withdraws the call with this id (a newer run, the bar closed, another document shown). */
  cancelSearch?(requestId: number): void;
}

// Ids of search calls, for withdrawing them; unique within the page.
let nextSearchId = 1;

function errorCode(err: unknown): string | undefined {
  return typeof err === "object" && err !== null && "code" in err ? String((err as { code: unknown }).code) : undefined;
}

export type SearchView = Pick<
  ViewerView,
  "document" | "addOverlay" | "redrawPage" | "invalidateOverlays" | "scrollToRect" | "current" | "focus"
>;

export class SearchPanel {
  run = 0;
  hits: SearchHit[] = [];
  byPage = new Map<number, number[]>();
  current = -1;
  status: SearchStatus = { query: "", total: 0, current: -1, done: true, capped: false };
  onStatus: (status: SearchStatus) => void = () => {};
  /** The call under way, withdrawn when a newer run starts or the search stops. */
  private inFlight: number | null = null;

  constructor(
    private readonly source: SearchSource,
    private readonly view: SearchView,
  ) {
    view.addOverlay({ name: "search", render: (el, g) => this.render(el, g) });
  }

  get state(): SearchStatus {
    return this.status;
  }

  async start(text: string, options: { matchCase: boolean; wholeWord: boolean }, from: number): Promise<void> {
    const run = ++this.run;
    this.withdraw();
    this.hits = [];
    this.byPage.clear();
    this.current = -1;
    const query = text.trim() === "" ? "" : text;
    const doc = this.view.document;
    this.status = { query, total: 0, current: -1, done: query === "" || !doc, capped: false };
    this.view.invalidateOverlays();
    this.publish();
    if (query === "" || !doc) return;
    const docId = doc.doc_id;
    for (const [first, end] of searchStretches(from, doc.page_count)) {
      let p = first;
      while (p < end) {
        const [wFrom, wTo] = searchWindow(p, end);
        let reply: SearchResult;
        const id = nextSearchId++;
        this.inFlight = id;
        try {
          reply = await this.source.search(
            docId,
            {
              text,
              match_case: options.matchCase,
              whole_word: options.wholeWord,
              from: wFrom,
              to: wTo,
            },
            id,
          );
        } catch (err) {
          if (run !== this.run) return;
          this.inFlight = null;
          // The pages left in this stretch were not searched (the document
          // closed under the run, or the back end failed), unless the text
          // itself was refused.
          if (errorCode(err) !== "invalid_request") {
            this.status.unsearched = (this.status.unsearched ?? 0) + (end - p);
            this.publish();
          }
          break;
        }
        if (run !== this.run) return;
        this.inFlight = null;
        if (reply.unsearched && reply.unsearched.length > 0)
          this.status.unsearched = (this.status.unsearched ?? 0) + reply.unsearched.length;
        this.add(reply.hits);
        p = nextSearchPage(p, reply.searched_to);
        if (this.current < 0 && this.hits.length > 0) {
          this.select(
            firstHitFrom(
              this.hits.map((h) => h.page),
              from,
            ),
          );
        }
        if (this.hits.length >= SEARCH_HIT_LIMIT) {
          this.status.capped = true;
          this.status.done = true;
          this.publish();
          return;
        }
        this.publish();
      }
    }
    if (run === this.run) {
      this.status.done = true;
      this.publish();
    }
  }

  stop(): void {
    void this.start("", { matchCase: false, wholeWord: false }, 0);
  }

  private withdraw(): void {
    if (this.inFlight === null) return;
    this.source.cancelSearch?.(this.inFlight);
    this.inFlight = null;
  }

  next(direction: 1 | -1): void {
    const total = this.hits.length;
    if (total === 0) return;
    this.select(this.current < 0 ? 0 : (this.current + direction + total) % total);
    this.publish();
  }

  private add(block: readonly SearchHit[]): void {
    const room = SEARCH_HIT_LIMIT - this.hits.length;
    const take = block.slice(0, Math.max(0, room));
    if (take.length === 0) return;
    const currentHit = this.current >= 0 ? this.hits[this.current] : undefined;
    const at = insertionIndex(
      this.hits.map((h) => h.page),
      take[0]!.page,
    );
    this.hits.splice(at, 0, ...take);
    if (currentHit) this.current = this.hits.indexOf(currentHit);
    this.byPage.clear();
    this.hits.forEach((h, i) => {
      const list = this.byPage.get(h.page);
      if (list) list.push(i);
      else this.byPage.set(h.page, [i]);
    });
    for (const page of new Set(take.map((h) => h.page))) this.view.redrawPage(page);
  }

  private select(index: number): void {
    const before = this.hits[this.current];
    this.current = index;
    const hit = this.hits[index];
    if (!hit) return;
    const rect = hit.rects[0];
    if (rect) this.view.scrollToRect(hit.page, rect);
    if (before) this.view.redrawPage(before.page);
    this.view.redrawPage(hit.page);
  }

  private publish(): void {
    this.status.total = this.hits.length;
    this.status.current = this.current;
    this.onStatus({ ...this.status });
  }

  render(el: HTMLElement, g: PageGeometry): void {
    const indices = this.byPage.get(g.page);
    if (!indices) {
      el.replaceChildren();
      return;
    }
    const out: HTMLElement[] = [];
    for (const i of indices) {
      for (const rect of this.hits[i]!.rects) {
        const b = pageRectToBox(rect, g.size, g.rotation, g.box);
        const d = document.createElement("div");
        d.className = i === this.current ? "hit current" : "hit";
        d.style.left = `${b.x - 1}px`;
        d.style.top = `${b.y - 1}px`;
        d.style.width = `${b.w + 2}px`;
        d.style.height = `${b.h + 2}px`;
        out.push(d);
      }
    }
    el.replaceChildren(...out);
  }
}

export interface SearchBarElements {
  bar: HTMLElement;
  input: HTMLInputElement;
  matchCase: HTMLElement;
  wholeWord: HTMLElement;
  count: HTMLElement;
  prev: HTMLElement;
  next: HTMLElement;
  close: HTMLElement;
}

/** The bar's wiring: the field with its delay, the options, next, previous and close. */
export class SearchBar {
  lastQuery = "";
  private timer = 0;

  constructor(
    readonly panel: SearchPanel,
    private readonly el: SearchBarElements,
    private readonly view: SearchView,
  ) {
    panel.onStatus = (s) => this.showStatus(s);
    const { input } = el;
    input.addEventListener("input", () => {
      clearTimeout(this.timer);
      this.timer = window.setTimeout(() => this.runSearch(), SEARCH_DELAY_MS);
    });
    input.addEventListener("keydown", (e) => {
      if (e.key === "Enter") {
        e.preventDefault();
        if (input.value !== this.lastQuery) this.runSearch();
        else panel.next(e.shiftKey ? -1 : 1);
      } else if (e.key === "Escape") {
        e.preventDefault();
        e.stopPropagation();
        this.close();
      }
    });
    for (const toggle of [el.matchCase, el.wholeWord]) {
      toggle.addEventListener("mousedown", (e) => e.preventDefault());
      toggle.addEventListener("click", () => {
        toggle.setAttribute("aria-pressed", toggle.getAttribute("aria-pressed") === "true" ? "false" : "true");
        this.runSearch();
        input.focus();
      });
    }
    el.next.addEventListener("click", () => panel.next(1));
    el.prev.addEventListener("click", () => panel.next(-1));
    el.close.addEventListener("click", () => this.close());
  }

  isOpen(): boolean {
    return !this.el.bar.classList.contains("hidden");
  }

  open(): void {
    if (!this.view.document) return;
    this.el.bar.classList.remove("hidden");
    this.el.input.focus();
    this.el.input.select();
  }

  close(): void {
    clearTimeout(this.timer);
    const wasOpen = this.isOpen();
    this.el.bar.classList.add("hidden");
    this.lastQuery = "";
    if (this.panel.state.query !== "") this.panel.stop();
    this.el.count.textContent = "";
    this.el.input.classList.remove("no-results");
    if (wasOpen && this.view.document) this.view.focus();
  }

  /** F3 and Shift+F3: move through the hits, or open the bar when there are none. */
  step(direction: 1 | -1): void {
    if (this.panel.state.total > 0) this.panel.next(direction);
    else this.open();
  }

  runSearch(): void {
    clearTimeout(this.timer);
    this.lastQuery = this.el.input.value;
    void this.panel.start(
      this.el.input.value,
      {
        matchCase: this.el.matchCase.getAttribute("aria-pressed") === "true",
        wholeWord: this.el.wholeWord.getAttribute("aria-pressed") === "true",
      },
      this.view.current,
    );
  }

  showStatus(s: SearchStatus): void {
    this.el.count.textContent = searchCountText(s);
    this.el.input.classList.toggle("no-results", s.query !== "" && s.done && s.total === 0);
  }
}
