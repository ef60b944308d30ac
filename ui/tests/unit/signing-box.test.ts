import { describe, expect, it } from "vitest";
import {
  boxOnScreen,
  defaultBox,
  dragBox,
  middleBox,
  releasedBox,
  spanBox,
  type BoxRectPt,
} from "../../src/signing/box-math";
import { rotatedSize, type PageBox, type PageSize } from "../../src/viewer/layout";

const LETTER: PageSize = [612, 792];

describe("defaultBox", () => {
  it.each<[string, PageSize | null, number, number, BoxRectPt]>([
    ["centred on the click", LETTER, 300, 400, [210, 373, 390, 427]],
    ["moved inside at the top-left corner", LETTER, 5, 5, [0, 0, 180, 54]],
    ["moved inside at the bottom-right corner", LETTER, 610, 790, [432, 738, 612, 792]],
    ["at most 90 % of a narrow page's width", [150, 792], 75, 100, [7.5, 73, 142.5, 127]],
    ["at most 90 % of a low page's height", [612, 40], 300, 20, [210, 2, 390, 38]],
    ["a missing size counts as 612 × 792", null, 700, 900, [432, 738, 612, 792]],
  ])("%s", (_name, size, cx, cy, want) => {
    const got = defaultBox(size, cx, cy);
    got.forEach((v, i) => expect(v).toBeCloseTo(want[i]!, 6));
  });

  it("Enter puts the box in the middle of the page", () => {
    expect(middleBox(LETTER)).toEqual([216, 369, 396, 423]);
  });
});

describe("releasedBox", () => {
  const start = { x: 100, y: 100 };
  it.each<[string, BoxRectPt | null, BoxRectPt]>([
    ["a click gives the default box", [100, 100, 100, 100], [10, 73, 190, 127]],
    ["30 × 30 is too narrow", [100, 100, 130, 130], [10, 73, 190, 127]],
    ["40 × 17 is too low", [100, 100, 140, 117], [10, 73, 190, 127]],
    ["40 × 18 is taken as drawn", [100, 100, 140, 118], [100, 100, 140, 118]],
    ["no box at all", null, [10, 73, 190, 127]],
  ])("%s", (_name, drawn, want) => {
    expect(releasedBox(start, drawn, LETTER)).toEqual(want);
  });

  it("spans two points smallest corner first", () => {
    expect(spanBox(50, 80, 10, 20)).toEqual([10, 20, 50, 80]);
  });
});

describe("dragging at each rotation", () => {
  // A 600 × 800 page; the drag runs on screen from (10, 20) to (110, 70)
  // inside the page box, which is laid out at `scale` pixels per point.
  const size: PageSize = [600, 800];
  const pageBox = (rotation: number, scale: number): PageBox => {
    const [w, h] = rotatedSize(size, rotation);
    return { x: 0, y: 0, w: w * scale, h: h * scale, pxW: w * scale, pxH: h * scale };
  };
  it.each<[number, number, BoxRectPt]>([
    [0, 1, [10, 20, 110, 70]],
    [90, 1, [20, 690, 70, 790]],
    [180, 1, [490, 730, 590, 780]],
    [270, 1, [530, 10, 580, 110]],
    [90, 2, [10, 745, 35, 795]],
  ])("rotation %i at scale %d", (rotation, scale, want) => {
    const box = pageBox(rotation, scale);
    const rect = dragBox({ x: 10, y: 20 }, { x: 110, y: 70 }, size, rotation, box);
    rect.forEach((v, i) => expect(v).toBeCloseTo(want[i]!, 6));
    // The box shows where it was drawn.
    const shown = boxOnScreen(rect, size, rotation, box);
    expect(shown.x).toBeCloseTo(10, 6);
    expect(shown.y).toBeCloseTo(20, 6);
    expect(shown.w).toBeCloseTo(100, 6);
    expect(shown.h).toBeCloseTo(50, 6);
  });

  it.each([0, 90, 180, 270])("a drag past the edge stops at the page at rotation %i", (rotation) => {
    const box = pageBox(rotation, 1);
    const rect = dragBox({ x: 10, y: 20 }, { x: -500, y: 5000 }, size, rotation, box);
    expect(Math.min(...rect)).toBeGreaterThanOrEqual(0);
    expect(rect[2]).toBeLessThanOrEqual(600);
    expect(rect[3]).toBeLessThanOrEqual(800);
  });
});
