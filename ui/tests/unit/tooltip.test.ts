import { describe, expect, it } from "vitest";
import { tipPlace } from "../../src/dialogs/tooltip";

describe("tipPlace", () => {
  const view = { width: 1100, height: 800 };
  const tip = { width: 100, height: 24 };
  const button = { left: 500, top: 6, width: 32, height: 32 };
  it.each([
    ["below the element, centred on the pointer", button, 516, tip, { left: 466, top: 44 }],
    ["kept inside the right edge", { ...button, left: 1064 }, 1080, tip, { left: 996, top: 44 }],
    ["kept inside the left edge", { ...button, left: 0 }, 10, tip, { left: 4, top: 44 }],
    ["above when there is no room below", { ...button, top: 760 }, 516, tip, { left: 466, top: 730 }],
    [
      "inside the window when neither side has room",
      { left: 0, top: 2, width: 50, height: 796 },
      25,
      tip,
      { left: 4, top: 772 },
    ],
    ["at the left edge when wider than the window", button, 516, { width: 1200, height: 24 }, { left: 4, top: 44 }],
  ])("%s", (_name, anchor, x, size, want) => {
    expect(tipPlace(anchor, x, size, view)).toEqual(want);
  });
});
