import { describe, expect, it } from "vitest";
import {
  cellPlace,
  chunkItems,
  drawBand,
  focusTarget,
  gapAt,
  gridGeometry,
  insertItems,
  markerPlace,
  moveItemsBy,
  moveItemsTo,
  pageListText,
  parseSplitEvery,
  partName,
  refusalInList,
  removeItems,
  sameItems,
  scrollForRow,
  specOf,
  splitAtItems,
  splitEveryDefault,
  statusText,
  thumbBox,
  turnItems,
  UndoHistory,
  type OrganizerItem,
} from "../../src/organizer";

/** Pages 1..n of source 0, keyed by their page number. */
const pages = (n: number): OrganizerItem[] =>
  Array.from({ length: n }, (_, i) => ({ key: i + 1, source: 0, page: i, turn: 0 }));
const order = (items: readonly OrganizerItem[]) => items.map((it) => it.key);
const keys = (...k: number[]) => new Set(k);

describe("list operations", () => {
  it.each([
    ["page 3 to the gap before page 6", [3], 5, [1, 2, 4, 5, 3, 6, 7, 8]],
    ["a group forward keeps its order", [6, 2], 8, [1, 3, 4, 5, 7, 8, 2, 6]],
    ["a group to the front", [4, 7], 0, [4, 7, 1, 2, 3, 5, 6, 8]],
    ["a gap inside the group", [3, 4, 5], 4, [1, 2, 3, 4, 5, 6, 7, 8]],
    ["a gap beyond the end is clamped", [1], 99, [2, 3, 4, 5, 6, 7, 8, 1]],
    ["a negative gap is clamped", [8], -5, [8, 1, 2, 3, 4, 5, 6, 7]],
    ["unknown keys change nothing", [42], 0, [1, 2, 3, 4, 5, 6, 7, 8]],
  ])("moveItemsTo: %s", (_n, k, gap, want) => {
    const items = pages(8);
    const out = moveItemsTo(items, new Set(k), gap);
    expect(order(out)).toEqual(want);
    expect(out).not.toBe(items);
    expect(order(items)).toEqual([1, 2, 3, 4, 5, 6, 7, 8]);
  });

  it.each([
    ["pages 3 and 6 left", [3, 6], -1, [1, 3, 6, 2, 4, 5, 7, 8]],
    ["pages 3 and 6 right", [3, 6], 1, [1, 2, 4, 5, 7, 3, 6, 8]],
    ["the first page left stays", [1], -1, [1, 2, 3, 4, 5, 6, 7, 8]],
    ["the last page right stays", [8], 1, [1, 2, 3, 4, 5, 6, 7, 8]],
    ["a scattered group at the start gathers nowhere", [1, 5], -1, [1, 2, 3, 4, 5, 6, 7, 8]],
    ["one page right", [2], 1, [1, 3, 2, 4, 5, 6, 7, 8]],
    ["nothing selected", [], 1, [1, 2, 3, 4, 5, 6, 7, 8]],
  ])("moveItemsBy: %s", (_n, k, step, want) => {
    expect(order(moveItemsBy(pages(8), new Set(k), step as -1 | 1))).toEqual(want);
  });

  it("removes, inserts and turns", () => {
    const items = pages(5);
    expect(order(removeItems(items, keys(2, 5)))).toEqual([1, 3, 4]);
    const extra: OrganizerItem[] = [
      { key: 10, source: 1, page: 0, turn: 0 },
      { key: 11, source: 1, page: 1, turn: 0 },
    ];
    expect(order(insertItems(items, 2, extra))).toEqual([1, 2, 10, 11, 3, 4, 5]);
    expect(order(insertItems(items, 99, extra))).toEqual([1, 2, 3, 4, 5, 10, 11]);
    expect(order(insertItems(items, -1, extra))).toEqual([10, 11, 1, 2, 3, 4, 5]);
    const turned = turnItems(items, keys(1, 3), -1);
    expect(turned.map((it) => it.turn)).toEqual([3, 0, 3, 0, 0]);
    expect(turned[1]).toBe(items[1]); // untouched items are shared, not copied
    let t: readonly OrganizerItem[] = items;
    for (let i = 0; i < 4; i++) t = turnItems(t, keys(2), 1);
    expect(t[1]!.turn).toBe(0);
    expect(turnItems(items, keys(2), 7)[1]!.turn).toBe(3);
  });

  it.each([
    ["every 3 of 10", 10, 3, [3, 3, 3, 1]],
    ["every 5 of 10", 10, 5, [5, 5]],
    ["fraction floors", 5, 2.9, [2, 2, 1]],
    ["size 0 is 1", 3, 0, [1, 1, 1]],
    ["more than the pages", 3, 9, [3]],
  ])("chunkItems: %s", (_n, n, size, lengths) => {
    expect(chunkItems(pages(n), size).map((g) => g.length)).toEqual(lengths);
  });

  it("splits at the selected pages", () => {
    expect(splitAtItems(pages(9), keys(1, 4, 7)).map(order)).toEqual([
      [1, 2, 3],
      [4, 5, 6],
      [7, 8, 9],
    ]);
    expect(splitAtItems(pages(4), keys(3)).map(order)).toEqual([
      [1, 2],
      [3, 4],
    ]);
    expect(splitAtItems(pages(3), keys()).map(order)).toEqual([[1, 2, 3]]);
    expect(splitAtItems([], keys(1))).toEqual([]);
  });

  it.each([
    [[0, 1, 2, 4], "1-3, 5"],
    [[4, 0, 2, 1, 2], "1-3, 5"],
    [[7], "8"],
    [[0, 2, 4], "1, 3, 5"],
    [[9, 10], "10-11"],
    [[], ""],
  ])("pageListText %j is %s", (positions, text) => expect(pageListText(positions)).toBe(text));

  it("places a refusal's pages where the list shows them", () => {
    const shown = moveItemsTo(pages(8), keys(7), 0); // 7 1 2 3 4 5 6 8
    // Written: the selection 2, 7, 3, 8 in the order shown (7 2 3 8).
    const written = shown.filter((it) => [2, 3, 7, 8].includes(it.key));
    // The output's pages 1-3 (7, 2, 3) are shown at 1, 3 and 4.
    expect(refusalInList({ page: 0, pages: [[0, 2]], pages_named: 3, others_save: true }, written, shown)).toEqual({
      page: 0,
      pages: [
        [0, 0],
        [2, 3],
      ],
      pages_named: 3,
      others_save: true,
    });
    // Pages the error counted but did not carry stay counted.
    expect(refusalInList({ page: 1, pages: [[1, 1]], pages_named: 3, others_save: false }, written, shown)).toEqual({
      page: 2,
      pages: [[2, 2]],
      pages_named: 3,
      others_save: false,
    });
    expect(refusalInList({ page: 3 }, written, shown)).toEqual({ page: 7 });
    expect(refusalInList({}, written, shown)).toEqual({});
  });

  it("compares lists by key and turn only", () => {
    const a = pages(3);
    expect(sameItems(a, pages(3))).toBe(true);
    expect(sameItems(a, turnItems(a, keys(2), 1))).toBe(false);
    expect(sameItems(a, moveItemsTo(a, keys(3), 0))).toBe(false);
    expect(sameItems(a, a.slice(0, 2))).toBe(false);
    expect(
      sameItems(
        a,
        a.map((it) => ({ ...it, page: 9 })),
      ),
    ).toBe(true);
  });
});

describe("undo history", () => {
  it("undoes and redoes each turn of a page, and a new edit empties redo", () => {
    const h = new UndoHistory(pages(3));
    for (let i = 0; i < 4; i++) expect(h.push(turnItems(h.now, keys(1), 1))).toBe(true);
    expect(h.now[0]!.turn).toBe(0);
    expect(h.past.length).toBe(4);
    const seen: number[] = [];
    while (h.undo()) seen.push(h.now[0]!.turn);
    expect(seen).toEqual([3, 2, 1, 0]);
    expect(h.canUndo).toBe(false);
    expect(h.redo()).toBe(true);
    expect(h.now[0]!.turn).toBe(1);
    expect(h.canRedo).toBe(true);
    expect(h.push(removeItems(h.now, keys(3)))).toBe(true);
    expect(h.canRedo).toBe(false);
    expect(h.redo()).toBe(false);
  });

  it("ignores an edit that changes nothing", () => {
    const h = new UndoHistory(pages(4));
    expect(h.push(moveItemsTo(h.now, keys(2, 3), 2))).toBe(false);
    expect(h.push(moveItemsBy(h.now, keys(1), -1))).toBe(false);
    expect(h.canUndo).toBe(false);
  });

  it("keeps 200 steps: after 201 edits undo goes back 200 and no further", () => {
    const h = new UndoHistory(pages(2));
    for (let i = 0; i < 201; i++) h.push(moveItemsBy(h.now, keys(1), i % 2 === 0 ? 1 : -1));
    expect(h.past.length).toBe(200);
    let undone = 0;
    while (h.undo()) undone++;
    expect(undone).toBe(200);
    // The oldest list (the one at opening) was dropped: the first edit's result remains.
    expect(order(h.now)).toEqual([2, 1]);
    expect(h.future.length).toBe(200);
  });
});

describe("export spec and names", () => {
  const sources = [
    { path: "/d/base.pdf", password: "pw" },
    { path: "/d/a.pdf", password: null },
    { path: "/d/b.pdf", password: null },
  ];

  it("numbers the used sources anew, always with the base file first", () => {
    const items: OrganizerItem[] = [
      { key: 7, source: 2, page: 1, turn: 1 },
      { key: 3, source: 0, page: 0, turn: 0 },
    ];
    expect(specOf(sources, items)).toEqual({
      sources: [
        { path: "/d/base.pdf", password: "pw" },
        { path: "/d/b.pdf", password: null },
      ],
      pages: [
        { source: 1, page: 1, turn: 1 },
        { source: 0, page: 0, turn: 0 },
      ],
      security: { mode: "keep" },
    });
    // An inserted file whose pages were all deleted is not used; the base file always is.
    const onlyA = specOf(sources, [{ key: 9, source: 1, page: 0, turn: 0 }]);
    expect(onlyA.sources.map((s) => s.path)).toEqual(["/d/base.pdf", "/d/a.pdf"]);
    expect(onlyA.pages).toEqual([{ source: 1, page: 0, turn: 0 }]);
    expect("clean" in onlyA).toBe(false);
  });

  it("suggests part names and status lines", () => {
    expect(partName("Report", 1, 4)).toBe("Report (part 1 of 4).pdf");
    expect(statusText(1, 0, false)).toBe("1 page");
    expect(statusText(12, 3, true)).toBe("12 pages \u00b7 3 selected \u00b7 not saved");
    expect(statusText(12, 0, true)).toBe("12 pages \u00b7 not saved");
  });
});

describe("split field", () => {
  it.each([
    ["5", 10, 5],
    [" 9 ", 10, 9],
    ["1", 10, 1],
    ["10", 10, null],
    ["0", 10, null],
    ["-3", 10, null],
    ["2.5", 10, null],
    ["1e1", 10, null],
    ["", 10, null],
    ["abc", 10, null],
    ["1", 2, 1],
    ["1", 1, null],
  ])("%j of %i pages is %j", (text, n, want) => expect(parseSplitEvery(text, n)).toBe(want));

  it.each([
    [10, 5],
    [9, 5],
    [2, 1],
    [3, 2],
  ])("starts at %i pages with %i", (n, want) => expect(splitEveryDefault(n)).toBe(want));
});

describe("grid geometry", () => {
  it("centres the columns and places cells", () => {
    const g = gridGeometry(1000, 20);
    expect(g.cols).toBe(6); // (1000 - 32) / 156 = 6.2
    expect(g.left).toBe(32); // (1000 - 936) / 2
    expect(g.height).toBe(4 * 212 + 32);
    expect(cellPlace(g, 7)).toEqual({ x: 32 + 156, y: 16 + 212 });
    const narrow = gridGeometry(100, 3);
    expect(narrow).toEqual({ cols: 1, left: 16, height: 3 * 212 + 32 });
  });

  it("draws only the band near the visible part of 2,000 pages", () => {
    const g = gridGeometry(1280, 2000); // 8 columns
    expect(drawBand(g, 2000, 0, 668)).toEqual([0, 39]);
    const band = drawBand(g, 2000, 212 * 100, 668)!;
    // Rows 98 to 104: one row above and below the three and a bit visible ones.
    expect(band).toEqual([98 * 8, 105 * 8 - 1]);
    expect(band[1] - band[0] + 1).toBe(7 * 8);
    expect(drawBand(g, 2000, 250 * 212, 668)).toEqual([248 * 8, 1999]);
    expect(drawBand(g, 0, 0, 668)).toBeNull();
  });

  it.each([
    ["left of the first cell", 10, 100, 0],
    ["middle of page 1, nearer its right edge", 32 + 100, 100, 1],
    ["left half of page 2", 32 + 156 + 20, 100, 1],
    ["second row, first gap", 32, 16 + 212 + 10, 6],
    ["right of the last column", 990, 100, 6],
    ["below everything", 40, 5000, 20],
    ["above the grid", 40, -500, 0],
  ])("gap at a point: %s", (_n, x, y, gap) => expect(gapAt(gridGeometry(1000, 20), 20, x, y)).toBe(gap));

  it("puts the marker before the gap, and after a last page that ends its row", () => {
    const g = gridGeometry(1000, 12); // 6 columns, 2 full rows
    expect(markerPlace(g, 12, 0)).toEqual({ left: 29, top: 24 });
    expect(markerPlace(g, 12, 7)).toEqual({ left: 32 + 156 - 3, top: 16 + 212 + 8 });
    expect(markerPlace(g, 12, 12)).toEqual({ left: 32 + 6 * 156 - 3, top: 16 + 212 + 8 });
    expect(markerPlace(g, 12, 6)).toEqual({ left: 29, top: 16 + 212 + 8 });
    expect(markerPlace(g, 13, 13)).toEqual({ left: 32 + 156 - 3, top: 16 + 2 * 212 + 8 });
    expect(markerPlace(g, 12, -1)).toBeNull();
    expect(markerPlace(g, 0, 0)).toBeNull();
  });

  it.each([
    ["letter", [612, 792], 0, { w: 127, h: 164 }],
    ["letter turned", [612, 792], 1, { w: 128, h: 99 }],
    ["missing size is letter", undefined, 0, { w: 127, h: 164 }],
    ["a thin strip keeps 4 pixels", [10000, 10], 0, { w: 128, h: 4 }],
  ])("thumbnail box: %s", (_n, size, turn, want) =>
    expect(thumbBox(size as [number, number] | undefined, turn as number)).toEqual(want),
  );

  it("scrolls a row into view with the margin", () => {
    expect(scrollForRow(0, 0, 600)).toBeNull();
    expect(scrollForRow(5, 0, 600)).toBe(16 + 6 * 212 + 16 - 600);
    expect(scrollForRow(1, 1000, 600)).toBe(212);
  });

  it.each([
    ["ArrowRight", 3, 4],
    ["ArrowLeft", 0, 0],
    ["ArrowDown", 3, 9],
    ["ArrowDown", 17, 19],
    ["ArrowUp", 3, 0],
    ["Home", 12, 0],
    ["End", 2, 19],
    ["ArrowRight", -1, 1],
    ["ArrowLeft", -1, 0],
    ["PageDown", 3, null],
  ])("focus key %s from %i goes to %j", (key, at, want) => expect(focusTarget(key, at, 20, 6)).toBe(want));
});
