import { describe, expect, it } from "vitest";
import {
  addRotation,
  anchorAt,
  anchorPosition,
  boxPointToPage,
  clampZoom,
  fitPageZoom,
  fitWidthZoom,
  findPageByY,
  keyScrollTop,
  layoutPages,
  maxZoomFor,
  mostVisiblePage,
  nextZoomStep,
  pageRectToBox,
  pagesInRange,
  parsePageNumber,
  parseZoomText,
  rotatePoint,
  unrotatePoint,
  wheelZoomFactor,
  zoomText,
  type PageBox,
  type PageSize,
} from "../../src/viewer/layout";

const SCALE1 = 96 / 72;
const box = (y: number, h: number): PageBox => ({ x: 0, y, w: 100, h, pxW: 100, pxH: h });

describe("layoutPages", () => {
  it("places a Letter page at zoom 1", () => {
    const l = layoutPages([[612, 792]], 0, SCALE1, 1, 1000);
    expect(l.pages[0]).toEqual({ x: 92, y: 12, w: 816, h: 1056, pxW: 816, pxH: 1056 });
    expect([l.width, l.height]).toEqual([1000, 1080]);
  });

  it("snaps to device pixels at a fractional ratio", () => {
    // 100.2 CSS px wide at dpr 1.5 -> 150.3 device px -> 150.
    const l = layoutPages(
      [
        [75.15, 100],
        [75.15, 100],
      ],
      0,
      SCALE1,
      1.5,
      333,
    );
    const p = l.pages[1]!;
    expect([p.pxW, p.w]).toEqual([150, 100]);
    for (const v of [p.x, p.y, l.pages[0]!.x]) expect(Math.abs(v * 1.5 - Math.round(v * 1.5))).toBeLessThan(1e-9);
    expect(p.w).toBe(p.pxW / 1.5);
  });

  it("widens the content for a page wider than the viewport", () => {
    const l = layoutPages([[1000, 100]], 0, SCALE1, 1, 500);
    expect(l.width).toBe(Math.round(1000 * SCALE1) + 32);
    expect(l.pages[0]!.x).toBe(16);
  });

  it("swaps sides for quarter turns and leaves 12 px gaps", () => {
    const l = layoutPages(
      [
        [100, 200],
        [300, 100],
      ],
      90,
      1,
      1,
      800,
    );
    expect(l.pages.map((p) => [p.w, p.h, p.y])).toEqual([
      [200, 100, 12],
      [100, 300, 124],
    ]);
    expect(l.height).toBe(12 + 100 + 12 + 300 + 12);
  });

  it("lays out nothing for no pages", () => {
    const l = layoutPages([], 0, 1, 1, 800);
    expect([l.pages.length, l.height]).toEqual([0, 0]);
  });
});

describe("zoom limits and steps", () => {
  it("caps a long document by the content height", () => {
    const a4: PageSize[] = Array.from({ length: 10_000 }, () => [595.28, 841.89]);
    const max = maxZoomFor(a4, 0, 1);
    expect(max).toBeLessThan(3);
    const h = layoutPages(a4, 0, max * SCALE1, 1, 1000).height;
    expect(h).toBeLessThanOrEqual(30_000_000 + 10_000);
    expect(clampZoom(fitWidthZoom(a4[0]!, 0, 100_000), max)).toBe(max);
  });

  it("caps a very long page by its side", () => {
    expect(maxZoomFor([[600, 14_400]], 0, 2)).toBeCloseTo(4.947, 2);
    expect(maxZoomFor([], 0)).toBe(16);
  });

  it.each([
    [1.05, 1, 1.1],
    [1.05, -1, 1],
    [1, 1, 1.1],
    [1.0000001, -1, 0.9],
    [16, 1, 16],
    [0.1, -1, 0.1],
    [20, -1, 16],
  ])("nextZoomStep(%d, %d) = %d", (z, dir, want) => expect(nextZoomStep(z, dir)).toBe(want));

  it("clamps, and takes non-numbers as 1", () => {
    expect(clampZoom(NaN)).toBe(1);
    expect(clampZoom(Infinity, 4)).toBe(1);
    expect(clampZoom(0.01)).toBe(0.1);
    expect(clampZoom(9, 4)).toBe(4);
  });

  it("fit zooms measure the page as shown and never use a negative width", () => {
    expect(fitWidthZoom([612, 792], 0, 848)).toBeCloseTo(816 / 816);
    expect(fitWidthZoom([612, 792], 0, 20)).toBeCloseTo(1 / (612 * SCALE1));
    expect(fitPageZoom([612, 792], 0, 2000, 1080)).toBeCloseTo(1056 / 1056);
    expect(fitPageZoom([612, 792], 90, 2000, 840)).toBeCloseTo(816 / (612 * SCALE1));
  });

  it("wheel up enlarges, deltas are capped", () => {
    expect(wheelZoomFactor(-100, 0, 800)).toBeCloseTo(Math.exp(0.2));
    expect(wheelZoomFactor(3, 1, 800)).toBeCloseTo(Math.exp(-99 * 0.002));
    expect(wheelZoomFactor(1, 2, 800)).toBeCloseTo(Math.exp(-0.6));
  });
});

describe("visible pages", () => {
  const pages = [box(12, 300), box(324, 300), box(636, 300)];

  it("findPageByY", () => {
    expect(findPageByY([], 5)).toBe(-1);
    expect(findPageByY(pages, 0)).toBe(0);
    expect(findPageByY(pages, 312)).toBe(0);
    expect(findPageByY(pages, 313)).toBe(1);
    expect(findPageByY(pages, 5000)).toBe(2);
  });

  it.each([
    [0, 10, null],
    [0, 13, [0, 0]],
    [312, 324, null],
    [300, 700, [0, 2]],
    [312, 325, [1, 1]],
    [5000, 6000, null],
    [50, 50, null],
  ])("pagesInRange(%d, %d)", (top, bottom, want) => expect(pagesInRange(pages, top, bottom)).toEqual(want));

  it("mostVisiblePage prefers the earlier page on a near-tie", () => {
    const two = [box(0, 600), box(600, 600)];
    expect(mostVisiblePage(two, 300, 600)).toBe(0);
    expect(mostVisiblePage(two, 301, 600)).toBe(1);
    expect(mostVisiblePage(pages, 314, 8)).toBe(1); // in the gap
    expect(mostVisiblePage(pages, 9000, 100)).toBe(2);
    expect(mostVisiblePage([], 0, 100)).toBe(0);
  });
});

describe("anchors and coordinates", () => {
  const l = layoutPages(
    [
      [612, 792],
      [612, 792],
      [612, 792],
      [612, 792],
    ],
    0,
    SCALE1,
    1,
    1000,
  );

  it("a point in the gap above a page anchors to it and comes back", () => {
    const p3 = l.pages[3]!;
    const a = anchorAt(l, 500, p3.y - 6);
    expect(a.page).toBe(3);
    expect(a.fy).toBeLessThan(0);
    const again = layoutPages(
      [
        [612, 792],
        [612, 792],
        [612, 792],
        [612, 792],
      ],
      0,
      SCALE1,
      1,
      1000,
    );
    const [x, y] = anchorPosition(again, a);
    expect(x).toBeCloseTo(500);
    expect(y).toBeCloseTo(p3.y - 6);
  });

  it("keeps a stale anchor inside the document", () => {
    const [, y] = anchorPosition(l, { page: 40, fx: 0, fy: 0 });
    expect(y).toBe(l.pages[3]!.y);
    const empty = layoutPages([], 0, 1, 1, 100);
    expect(anchorAt(empty, 3, 3)).toEqual({ page: 0, fx: 0, fy: 0 });
    expect(anchorPosition(empty, { page: 2, fx: 1, fy: 1 })).toEqual([0, 0]);
  });

  it.each([0, 90, 180, 270])("rotatePoint and unrotatePoint are inverse at %d", (r) => {
    const [u, v] = rotatePoint(10, 30, 200, 100, r);
    expect(unrotatePoint(u, v, 200, 100, r)).toEqual([10, 30]);
  });

  it("addRotation wraps both ways", () => {
    expect(addRotation(0, -1)).toBe(270);
    expect(addRotation(270, 1)).toBe(0);
    expect(addRotation(90, 6)).toBe(270);
  });

  it("maps a rectangle to a rotated box and a box point back", () => {
    const size: PageSize = [200, 100];
    const b: PageBox = { x: 0, y: 0, w: 100, h: 200, pxW: 100, pxH: 200 };
    // Turned right: the page's top-left corner goes to the box's top-right.
    expect(pageRectToBox([0, 0, 20, 10], size, 90, b)).toEqual({ x: 90, y: 0, w: 10, h: 20 });
    expect(boxPointToPage(95, 10, size, 90, b)).toEqual([10, 5]);
  });
});

describe("text forms", () => {
  it.each([
    [1, "100%"],
    [0.33, "33%"],
    [1.256, "126%"],
    [0.05, "5.0%"],
  ])("zoomText(%d) = %s", (z, want) => expect(zoomText(z)).toBe(want));

  it.each([
    ["150", 1.5],
    ["150 %", 1.5],
    [" 150% ", 1.5],
    ["12,5", 0.125],
    ["0", null],
    [".5", null],
    ["1e3", null],
    ["abc", null],
    ["", null],
  ])("parseZoomText(%j) = %s", (t, want) => expect(parseZoomText(t)).toBe(want));

  it.each([
    [" 7 ", 5, null],
    ["5", 5, 4],
    [" 1 ", 5, 0],
    ["3.0", 5, null],
    ["0", 5, null],
    ["-1", 5, null],
  ])("parsePageNumber(%j, %d) = %s", (t, n, want) => expect(parsePageNumber(t, n)).toBe(want));
});

describe("keyScrollTop", () => {
  // A view 782 px high over a content whose scroll top can reach 10,000.
  const cases: [string, string, boolean, number, number | null][] = [
    ["Page Down: 0.9 of the view", "PageDown", false, 0, 703.8],
    ["Page Down from a fractional target keeps the fraction", "PageDown", false, 703.8, 1407.6],
    ["Page Up", "PageUp", false, 1000, 296.2],
    ["Page Up stops at the top", "PageUp", false, 300, 0],
    ["Page Down stops at the foot", "PageDown", false, 9500, 10000],
    ["space goes down", " ", false, 0, 703.8],
    ["Shift+space goes up", " ", true, 1000, 296.2],
    ["the old name of space", "Spacebar", false, 0, 703.8],
    ["arrow down", "ArrowDown", false, 10, 50],
    ["arrow up stops at the top", "ArrowUp", false, 10, 0],
    ["Home", "Home", false, 5000, 0],
    ["End", "End", false, 0, 10000],
    ["not a scroll key", "a", false, 0, null],
    ["Shift does not turn Page Down around", "PageDown", true, 0, 703.8],
  ];
  it.each(cases)("%s", (_name, key, shift, from, to) => {
    const got = keyScrollTop(key, shift, from, 782, 10000);
    if (to === null) expect(got).toBeNull();
    else expect(got).toBeCloseTo(to, 9);
  });

  it("quick presses add up: each starts where the previous one sent the view", () => {
    let target = 0;
    for (let i = 0; i < 25; i++) target = keyScrollTop("PageDown", false, target, 782, 1e6)!;
    expect(target).toBeCloseTo(25 * 703.8, 6);
    for (let i = 0; i < 5; i++) target = keyScrollTop("PageUp", false, target, 782, 1e6)!;
    expect(target).toBeCloseTo(20 * 703.8, 6);
  });

  it("a content shorter than the view does not scroll", () => {
    expect(keyScrollTop("PageDown", false, 0, 782, -200)).toBe(0);
    expect(keyScrollTop("End", false, 0, 782, -200)).toBe(0);
  });
});
