import { describe, expect, it } from "vitest";
import { SearchPanel } from "../../src/reading/search";
import {
  insertionIndex,
  nextSearchPage,
  searchCountText,
  searchStretches,
  searchWindow,
  SEARCH_HIT_LIMIT,
} from "../../src/reading/search-math";
import type { SearchQuery } from "../../src/client/types";

describe("search windows", () => {
  it.each([
    [
      30,
      40,
      [
        [30, 40],
        [0, 30],
      ],
    ],
    [0, 40, [[0, 40]]],
    [
      99,
      40,
      [
        [39, 40],
        [0, 39],
      ],
    ],
    [-3, 5, [[0, 5]]],
    [0, 0, []],
  ])("stretches from %d of %d", (s, n, want) => expect(searchStretches(s, n)).toEqual(want));

  it("windows are at most 50 pages and always move on", () => {
    expect(searchWindow(10, 2000)).toEqual([10, 60]);
    expect(searchWindow(1990, 2000)).toEqual([1990, 2000]);
    expect(nextSearchPage(10, 35)).toBe(35);
    expect(nextSearchPage(10, 10)).toBe(11);
    expect(nextSearchPage(10, 0)).toBe(11);
  });

  it.each([
    [[], 5, 0],
    [[35, 36], 5, 0],
    [[5, 35], 35, 2],
    [[5, 35, 35, 40], 35, 3],
  ])("insertionIndex(%j, %d) = %d", (pages, page, want) => expect(insertionIndex(pages, page)).toBe(want));

  it.each([
    [{ query: "", total: 0, current: -1, done: true, capped: false }, ""],
    [{ query: "x", total: 0, current: -1, done: false, capped: false }, "Searching…"],
    [{ query: "x", total: 0, current: -1, done: true, capped: false }, "No results"],
    [{ query: "x", total: 120, current: 2, done: false, capped: false }, "3 of 120…"],
    [{ query: "x", total: 100000, current: 0, done: true, capped: true }, "1 of 100000+"],
    [
      { query: "x", total: 0, current: -1, done: true, capped: false, unsearched: 1 },
      "No results (1 page could not be searched)",
    ],
    [
      { query: "x", total: 3, current: 0, done: false, capped: false, unsearched: 12 },
      "1 of 3… (12 pages could not be searched)",
    ],
  ])("count text %#", (status, want) => expect(searchCountText(status)).toBe(want));
});

function view(pageCount: number) {
  const scrolled: number[] = [];
  return {
    scrolled,
    document: { doc_id: 1, page_count: pageCount, page_sizes: [] },
    current: 0,
    addOverlay() {},
    redrawPage() {},
    invalidateOverlays() {},
    scrollToRect(page: number) {
      scrolled.push(page);
    },
    focus() {},
  };
}

/** A back end with hits on the given pages; stops each call after `step` pages. */
function backend(hitPages: number[], step = 50, calls: SearchQuery[] = []) {
  return {
    calls,
    search: async (_doc: number, q: SearchQuery) => {
      calls.push(q);
      const to = Math.min(q.to, q.from + step);
      const hits = hitPages
        .filter((p) => p >= q.from && p < to)
        .map((page) => ({ page, rects: [[0, 0, 1, 1]] as [number, number, number, number][] }));
      return { hits, searched_to: to };
    },
  };
}

describe("search runs", () => {
  it("from page 30 of 40: the hit on 35 is current and the list is ordered 5, 35", async () => {
    const v = view(40);
    const panel = new SearchPanel(backend([5, 35]), v as never);
    await panel.start("x", { matchCase: false, wholeWord: false }, 30);
    expect(panel.hits.map((h) => h.page)).toEqual([5, 35]);
    expect(panel.current).toBe(1);
    expect(panel.status).toMatchObject({ total: 2, current: 1, done: true });
    panel.next(1);
    expect(panel.current).toBe(0);
    panel.next(-1);
    expect(panel.current).toBe(1);
  });

  it("hits only before the start page: the earliest becomes current", async () => {
    const panel = new SearchPanel(backend([3, 7]), view(40) as never);
    await panel.start("x", { matchCase: false, wholeWord: false }, 20);
    expect(panel.current).toBe(0);
  });

  it("a back end that stops early still moves on; windows never exceed 50 pages", async () => {
    const calls: SearchQuery[] = [];
    const panel = new SearchPanel(backend([], 7, calls), view(120) as never);
    await panel.start("x", { matchCase: true, wholeWord: true }, 0);
    expect(calls.every((q) => q.to - q.from <= 50 && q.match_case && q.whole_word)).toBe(true);
    expect(calls.map((q) => q.from)).toEqual(Array.from({ length: 18 }, (_, i) => i * 7));
    expect(panel.status).toMatchObject({ done: true, total: 0 });
  });

  it("a newer run voids the replies of the older one", async () => {
    const slow = backend([1, 2, 3]);
    const panel = new SearchPanel(slow, view(10) as never);
    const first = panel.start("old", { matchCase: false, wholeWord: false }, 0);
    const second = panel.start("new", { matchCase: false, wholeWord: false }, 0);
    await Promise.all([first, second]);
    expect(panel.status.query).toBe("new");
    expect(panel.hits).toHaveLength(3);
  });

  it("blank text searches nothing; the hit limit caps the run", async () => {
    const calls: SearchQuery[] = [];
    const panel = new SearchPanel(backend([], 50, calls), view(10) as never);
    await panel.start("   ", { matchCase: false, wholeWord: false }, 0);
    expect(calls).toHaveLength(0);
    expect(panel.status).toMatchObject({ query: "", done: true });

    const many = {
      search: async (_d: number, q: SearchQuery) => ({
        hits: Array.from({ length: 60_000 }, () => ({ page: q.from, rects: [] })),
        searched_to: q.from + 1,
      }),
    };
    const capped = new SearchPanel(many, view(10) as never);
    await capped.start("x", { matchCase: false, wholeWord: false }, 0);
    expect(capped.hits).toHaveLength(SEARCH_HIT_LIMIT);
    expect(capped.status).toMatchObject({ capped: true, done: true });
  });

  it("a failed window ends its stretch; the other stretch still runs", async () => {
    const panel = new SearchPanel(
      {
        search: async (_d: number, q: SearchQuery) => {
          if (q.from >= 5) throw { code: "internal", detail: "" };
          return { hits: [{ page: 1, rects: [] }], searched_to: q.to };
        },
      },
      view(10) as never,
    );
    await panel.start("x", { matchCase: false, wholeWord: false }, 5);
    expect(panel.hits.map((h) => h.page)).toEqual([1]);
    expect(panel.status.done).toBe(true);
    // The pages of the stretch that failed were not searched, and say so.
    expect(panel.status.unsearched).toBe(5);
    expect(searchCountText(panel.status)).toBe("1 of 1 (5 pages could not be searched)");
  });

  it("pages the back end could not read are counted, never taken for pages without the text", async () => {
    const panel = new SearchPanel(
      {
        search: async (_d: number, q: SearchQuery) => ({
          hits: [],
          searched_to: q.to,
          unsearched: q.from === 0 ? [2, 3] : [],
        }),
      },
      view(60) as never,
    );
    await panel.start("x", { matchCase: false, wholeWord: false }, 0);
    expect(searchCountText(panel.status)).toBe("No results (2 pages could not be searched)");
    // A text the back end refuses is no fault of the pages.
    const refused = new SearchPanel(
      {
        search: async () => {
          throw { code: "invalid_request", detail: "search text empty or too long" };
        },
      },
      view(10) as never,
    );
    await refused.start("x", { matchCase: false, wholeWord: false }, 0);
    expect(searchCountText(refused.status)).toBe("No results");
  });

  it("a newer run, or stopping, withdraws the call under way", async () => {
    const cancelled: number[] = [];
    const ids: number[] = [];
    const answers: (() => void)[] = [];
    const source = {
      search: (_d: number, q: SearchQuery, id?: number) => {
        ids.push(id!);
        return new Promise<{ hits: never[]; searched_to: number }>((resolve) => {
          answers.push(() => resolve({ hits: [], searched_to: q.to }));
        });
      },
      cancelSearch: (id: number) => cancelled.push(id),
    };
    const panel = new SearchPanel(source, view(10) as never);
    const first = panel.start("old", { matchCase: false, wholeWord: false }, 0);
    const firstId = ids[0]!;
    void panel.start("new", { matchCase: false, wholeWord: false }, 0);
    expect(cancelled).toEqual([firstId]);
    const secondId = ids[1]!;
    expect(secondId).not.toBe(firstId);
    panel.stop();
    expect(cancelled).toEqual([firstId, secondId]);
    for (const answer of answers) answer();
    await first;
    expect(panel.status.query).toBe("");
  });
});
