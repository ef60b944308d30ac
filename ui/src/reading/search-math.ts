// The arithmetic of a search run: the stretches and windows of pages it asks
// for, where a block of new hits goes in the page-ordered list, and the count
// text of the bar.

export const SEARCH_WINDOW_PAGES = 50;
export const SEARCH_HIT_LIMIT = 100_000;

export interface SearchStatus {
  query: string;
  total: number;
  current: number;
  done: boolean;
  capped: boolean;
  /** Pages the back end could not search (unreadable, or the document closed under the run). */
  unsearched?: number;
}

/** The two stretches of a search from page `start`: to the end, then from the beginning. */
export function searchStretches(start: number, pageCount: number): [number, number][] {
  if (pageCount <= 0) return [];
  const s = Math.min(Math.max(0, Math.floor(start)), pageCount - 1);
  const out: [number, number][] = [[s, pageCount]];
  if (s > 0) out.push([0, s]);
  return out;
}

/** The window of one call from page `from` inside a stretch ending before `end`. */
export function searchWindow(from: number, end: number): [number, number] {
  return [from, Math.min(end, from + SEARCH_WINDOW_PAGES)];
}

/** Where the next call starts: at least one page further, however early the back end stopped. */
export function nextSearchPage(from: number, searchedTo: number): number {
  return Math.max(searchedTo, from + 1);
}

/** Index at which a block of hits starting on `page` goes: before the first hit on a later page. */
export function insertionIndex(pages: readonly number[], page: number): number {
  let lo = 0;
  let hi = pages.length;
  while (lo < hi) {
    const mid = (lo + hi) >> 1;
    if (pages[mid]! > page) hi = mid;
    else lo = mid + 1;
  }
  return lo;
}

/** The first hit at or after page `start`, else the first hit; -1 with none. */
export function firstHitFrom(pages: readonly number[], start: number): number {
  if (pages.length === 0) return -1;
  const i = pages.findIndex((p) => p >= start);
  return i < 0 ? 0 : i;
}

/** The count text of the bar. */
export function searchCountText(s: SearchStatus): string {
  if (s.query === "") return "";
  const n = s.unsearched ?? 0;
  // No hits on a page that could not be read is no answer: said, never hidden.
  const missing = n > 0 ? ` (${n} page${n === 1 ? "" : "s"} could not be searched)` : "";
  if (s.total === 0) return s.done ? `No results${missing}` : `Searching…${missing}`;
  const current = s.current >= 0 ? s.current + 1 : 0;
  return `${current} of ${s.total}${s.capped ? "+" : ""}${s.done || s.capped ? "" : "…"}${missing}`;
}
