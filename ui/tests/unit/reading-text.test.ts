import { describe, expect, it } from "vitest";
import { PageTextCache } from "../../src/reading/text-cache";
import { TextSelection, orderedRange } from "../../src/reading/selection";
import { caretAt, charIndexAt, selectionRects, textOfRange, wordAt } from "../../src/reading/text-math";

const codes = (s: string) => [...s].map((c) => c.codePointAt(0)!);

/** One line of 10-point wide boxes from x = 0 on y 0..10; spaces get empty boxes when `emptySpaces`. */
function line(s: string, y = 0, emptySpaces = false): number[] {
  return [...s].flatMap((c, i) => (emptySpaces && c === " " ? [0, 0, 0, 0] : [i * 10, y, i * 10 + 10, y + 10]));
}

describe("caret and character under a point", () => {
  const boxes = line("abc");
  it.each([
    [2, 5, 0], // left half of a
    [8, 5, 1], // right half of a
    [25, 5, 2],
    [100, 5, 3], // far right: after the last
    [-50, 5, 0],
    [15, 40, 1], // below the line: vertical gap weighs but x decides the slot
  ])("caretAt(%d, %d) = %d", (x, y, want) => expect(caretAt(boxes, x, y)).toBe(want));

  it("no boxes gives no caret; empty boxes never hit", () => {
    expect(caretAt([0, 0, 0, 0], 1, 1)).toBeNull();
    expect(charIndexAt(line("a b", 0, true), 15, 5)).toBe(-1);
    expect(charIndexAt(line("a b"), 10, 5)).toBe(0); // shared edge: the first slot wins
  });

  it("a nearer line beats a nearer x on another line", () => {
    const two = [...line("ab", 0), ...line("cd", 20)];
    expect(caretAt(two, 100, 22)).toBe(4);
  });
});

describe("selectionRects", () => {
  it.each([
    ["one line merges", line("abcd"), 0, 4, [[0, 0, 40, 10]]],
    ["a part of it", line("abcd"), 1, 3, [[10, 0, 30, 10]]],
    [
      "two lines make two pieces",
      [...line("ab", 0), ...line("cd", 20)],
      0,
      4,
      [
        [0, 0, 20, 10],
        [0, 20, 20, 30],
      ],
    ],
    ["empty boxes are skipped", line("a b", 0, true), 0, 3, [[0, 0, 30, 10]]],
    [
      "a wide gap splits",
      [0, 0, 10, 10, 40, 0, 50, 10],
      0,
      2,
      [
        [0, 0, 10, 10],
        [40, 0, 50, 10],
      ],
    ],
  ])("%s", (_name, boxes, from, to, want) => {
    expect(selectionRects(boxes as number[], from as number, to as number)).toEqual(want);
  });
});

describe("words, lines and text", () => {
  it.each([
    ["re-entry", 0, [0, 2]], // the hyphen ends the word
    ["re-entry", 2, [2, 3]], // punctuation is its own slot
    ["re-entry", 5, [3, 8]],
    ["ab cd", 10, [10, 11]], // outside the codes
    ["über_x 42", 1, [0, 6]],
  ])("wordAt(%j, %d)", (s, i, want) => expect(wordAt(codes(s), i)).toEqual(want));

  it("a zero slot counts as the character before it", () => {
    expect(wordAt([...codes("ab"), 0, ...codes("c d")], 0)).toEqual([0, 4]);
    expect(wordAt([0, ...codes("ab")], 0)).toEqual([0, 1]);
  });

  it("textOfRange skips zero codes and keeps the page's own line breaks", () => {
    expect(textOfRange({ codes: [...codes("a"), 0, ...codes("\nb")] })).toBe("a\nb");
    expect(textOfRange({ codes: codes("hello") }, 1, 3)).toBe("el");
  });
});

function fakeView() {
  return {
    scrollElement: { addEventListener() {} } as unknown as HTMLElement,
    pageAt: () => null,
    addOverlay() {},
    redrawPage() {},
    invalidateOverlays() {},
    focus() {},
    document: null,
  };
}

function source(pages: Record<number, string>, asked: number[] = []) {
  return {
    pageText: async (_doc: number, page: number) => {
      asked.push(page);
      const s = pages[page] ?? "";
      return { codes: codes(s), boxes: line(s) };
    },
    pageLinks: async () => [],
  };
}

describe("copying a selection", () => {
  it("joins pages with CR LF and takes the ends from the carets", async () => {
    const cache = new PageTextCache(source({ 1: "first page", 2: "middle\nlines", 3: "last one" }));
    cache.reset(7);
    const sel = new TextSelection(fakeView() as never, cache);
    sel.anchor = { page: 3, caret: 4 };
    sel.focus = { page: 1, caret: 6 };
    expect(await sel.selectedText()).toBe("page\r\nmiddle\nlines\r\nlast");
  });

  it("more than 500 pages fails; no selection is null", async () => {
    const cache = new PageTextCache(source({}));
    cache.reset(1);
    const sel = new TextSelection(fakeView() as never, cache);
    expect(await sel.selectedText()).toBeNull();
    sel.anchor = { page: 0, caret: 0 };
    sel.focus = { page: 500, caret: 1 };
    await expect(sel.selectedText()).rejects.toThrow("too many pages");
    sel.focus = { page: 499, caret: 1 };
    await expect(sel.selectedText()).resolves.toBe("\r\n".repeat(499));
  });

  it("equal carets are no selection", () => {
    expect(orderedRange({ page: 1, caret: 2 }, { page: 1, caret: 2 })).toBeNull();
  });

  it("a page without visible characters cannot be selected whole", async () => {
    const cache = new PageTextCache(source({ 0: "   ", 1: "x" }));
    cache.reset(1);
    const sel = new TextSelection(fakeView() as never, cache);
    expect(await sel.selectPage(0)).toBe(false);
    expect(await sel.selectPage(1)).toBe(true);
    expect(sel.range()).toEqual({ start: { page: 1, caret: 0 }, end: { page: 1, caret: 1 } });
  });
});

describe("page text cache", () => {
  it("keeps 40 pages: the 41st drops the first, which is then asked again", async () => {
    const asked: number[] = [];
    const cache = new PageTextCache(source({}, asked));
    cache.reset(3);
    for (let p = 0; p <= 40; p++) await cache.getText(p);
    expect(cache.textNow(0)).toBeNull();
    expect(cache.textNow(1)).not.toBeNull();
    await cache.getText(1);
    await cache.getText(0);
    expect(asked.filter((p) => p === 0)).toHaveLength(2);
    expect(asked.filter((p) => p === 1)).toHaveLength(1);
  });

  it("shares one request and drops replies after a reset", async () => {
    const asked: number[] = [];
    const cache = new PageTextCache(source({ 0: "a" }, asked));
    cache.reset(1);
    const [a, b] = [cache.getText(0), cache.getText(0)];
    expect(a).toBe(b);
    const late = cache.getText(5);
    cache.reset(2);
    expect(await late).toBeNull();
    expect(cache.textNow(5)).toBeNull();
    expect(asked).toEqual([0, 5]);
  });

  it("a failed page is asked again", async () => {
    let fail = true;
    const cache = new PageTextCache({
      pageText: async () => {
        if (fail) throw { code: "internal", detail: "" };
        return { codes: [65], boxes: [0, 0, 1, 1] };
      },
      pageLinks: async () => [],
    });
    cache.reset(1);
    expect(await cache.getText(0)).toBeNull();
    fail = false;
    expect((await cache.getText(0))?.codes).toEqual([65]);
  });
});
