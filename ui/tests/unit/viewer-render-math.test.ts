import { describe, expect, it } from "vitest";
import { baseImageSize, nextRenderId, tileGrid } from "../../src/viewer/render-math";
import type { PageBox } from "../../src/viewer/layout";

describe("baseImageSize", () => {
  it.each([
    [2000, 3000, { w: 1632, h: 2449, reduced: true }],
    [1000, 1400, { w: 1000, h: 1400, reduced: false }],
    [20_000, 100, { w: 8192, h: 40, reduced: true }],
    [9000, 1, { w: 8192, h: 1, reduced: true }],
  ])("%d x %d", (pxW, pxH, want) => expect(baseImageSize({ pxW, pxH })).toEqual(want));
});

describe("tileGrid", () => {
  const page: PageBox = { x: 100, y: 50, w: 1500, h: 1000, pxW: 3000, pxH: 2000 };

  it("covers the visible part row by row with clipped edge tiles", () => {
    const tiles = tileGrid(page, 2, 0, 0, 10_000, 10_000);
    expect(tiles.map((t) => [t.col, t.row])).toEqual([
      [0, 0],
      [1, 0],
      [2, 0],
      [0, 1],
      [1, 1],
      [2, 1],
    ]);
    expect(tiles[5]).toEqual({ col: 2, row: 1, x: 2048, y: 1024, width: 952, height: 976 });
  });

  it("takes only the tiles the rectangle touches", () => {
    // 512 CSS px into the page = 1024 device px: exactly the second column's start.
    const tiles = tileGrid(page, 2, 100 + 512, 50, 100 + 1024, 50 + 10);
    expect(tiles.map((t) => [t.col, t.row])).toEqual([[1, 0]]);
  });

  it("is empty outside the page", () => {
    expect(tileGrid(page, 2, 0, 0, 100, 2000)).toEqual([]);
    expect(tileGrid(page, 2, 0, 1050, 5000, 3000)).toEqual([]);
  });
});

it("render ids increase by one", () => {
  const a = nextRenderId();
  expect(nextRenderId()).toBe(a + 1);
  expect(a).toBeLessThan(2 ** 40 + 10);
});
