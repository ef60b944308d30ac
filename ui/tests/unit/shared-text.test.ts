import { describe, expect, it } from "vitest";
import {
  allSameSize,
  fileNameOf,
  folderOf,
  joinWithAnd,
  pageSizeText,
  parsePageRanges,
  parsePdfDate,
  percentSmaller,
  progressText,
  samePath,
  sameStamp,
  sizeText,
  sizeTextLong,
} from "../../src/shared/text";

describe("parsePageRanges", () => {
  it.each([
    ["3-1, 2, 5-", 6, [2, 1, 0, 4, 5]],
    ["1,,2;", 6, [0, 1]],
    ["4\u20136", 6, [3, 4, 5]],
    ["-3", 6, [0, 1, 2]],
    [" 2 - 4 ; 3", 6, [1, 2, 3]],
    ["6", 6, [5]],
  ] as const)("%j on %d pages", (text, count, want) => {
    expect(parsePageRanges(text, count)).toEqual(want);
  });

  it.each([["0"], ["7"], ["1 2"], ["-"], [""], [" , ;"], ["1-x"], ["2-7"]])("%j is invalid", (text) => {
    expect(parsePageRanges(text, 6)).toBeNull();
  });

  it("refuses any list for a document without pages", () => {
    expect(parsePageRanges("1", 0)).toBeNull();
  });
});

describe("sizeText", () => {
  it.each([
    [1, "1 byte"],
    [1023, "1,023 bytes"],
    [1024, "1 KB"],
    [1536, "1.5 KB"],
    [1_048_000, "1023 KB"],
    [1_048_100, "1 MB"],
    [1_234_567, "1.2 MB"],
    [102_359, "100 KB"],
    [5 * 1024 ** 4, "5 TB"],
  ])("%d -> %s", (bytes, want) => {
    expect(sizeText(bytes)).toBe(want);
  });

  it("long form adds the exact count", () => {
    expect(sizeTextLong(1536)).toBe("1.5 KB (1,536 bytes)");
    expect(sizeTextLong(12)).toBe("12 bytes");
  });
});

describe("percentSmaller", () => {
  it.each([
    [1000, 999, 0],
    [1000, 0, 99],
    [1000, 500, 50],
    [0, 0, 0],
    [100, 150, 0],
  ])("(%d, %d) = %d", (a, b, want) => expect(percentSmaller(a, b)).toBe(want));
});

describe("progressText", () => {
  it.each([
    [null, "Starting\u2026"],
    [{ stage: "checking", done: 3, total: 1200 }, "Looking for scanned pages\u2026 3 of 1,200"],
    [{ stage: "checking", done: 0, total: 0 }, "Looking for scanned pages\u2026"],
    [{ stage: "images", done: 2, total: 5 }, "Making images smaller\u2026 2 of 5"],
    [{ stage: "images", done: 0, total: 0 }, "Looking at the images\u2026"],
    [{ stage: "recognizing", done: 5, total: 5 }, "Recognizing text\u2026 page 5 of 5"],
    [{ stage: "recognizing", done: 0, total: 0 }, "Recognizing text\u2026"],
    [{ stage: "saving", done: 0, total: 0 }, "Saving and checking the new file\u2026"],
    [{ stage: 3, done: 1, total: 4 }, "Recognizing text\u2026 page 2 of 4"],
    [{ stage: "starting", done: 0, total: 0 }, "Reading the document\u2026"],
  ])("%j", (p, want) => expect(progressText(p)).toBe(want));
});

describe("pageSizeText", () => {
  it.each([
    [[595.28, 841.89], "A4, 210 \u00d7 297 mm (8.27 \u00d7 11.69 in)"],
    [[612, 792], "Letter, 215.9 \u00d7 279.4 mm (8.5 \u00d7 11 in)"],
    [[792, 612], "Letter landscape, 279.4 \u00d7 215.9 mm (11 \u00d7 8.5 in)"],
    [[500, 500], "176.4 \u00d7 176.4 mm (6.94 \u00d7 6.94 in)"],
  ] as const)("%j", (size, want) => expect(pageSizeText(size)).toBe(want));

  it("allSameSize tolerates half a point", () => {
    expect(allSameSize([])).toBe(true);
    expect(
      allSameSize([
        [612, 792],
        [612.4, 791.6],
      ]),
    ).toBe(true);
    expect(
      allSameSize([
        [612, 792],
        [612.6, 792],
      ]),
    ).toBe(false);
  });
});

describe("paths and stamps", () => {
  it.each([
    ["C:\\Docs\\A.pdf", "c:/docs/a.pdf\\", true],
    ["\\\\srv\\Share\\x.pdf", "\\\\SRV\\share\\X.PDF", true],
    ["/home/A.pdf", "/home/a.pdf", false],
    ["/home/a.pdf", "/home/a.pdf", true],
  ])("samePath(%j, %j) = %s", (a, b, want) => expect(samePath(a, b)).toBe(want));

  it.each([
    ["C:\\a.pdf", "C:\\"],
    ["\\\\server\\share\\a.pdf", "\\\\server\\share"],
    ["a.pdf", ""],
    ["/a.pdf", "/"],
    ["/home/u/a.pdf", "/home/u"],
  ])("folderOf(%j) = %j", (p, want) => expect(folderOf(p)).toBe(want));

  it("fileNameOf takes the last component of either separator", () => {
    expect(fileNameOf("/x/y/b.pdf")).toBe("b.pdf");
    expect(fileNameOf("C:\\x\\c.pdf")).toBe("c.pdf");
    expect(fileNameOf("plain")).toBe("plain");
  });

  it("sameStamp needs both stamps", () => {
    const a = { modified_ms: 5, size: 9 };
    expect(sameStamp(a, { modified_ms: 5, size: 9 })).toBe(true);
    expect(sameStamp(a, { modified_ms: 5, size: 8 })).toBe(false);
    expect(sameStamp(null, null)).toBe(false);
  });

  it("joinWithAnd", () => {
    expect(joinWithAnd([])).toBe("");
    expect(joinWithAnd(["a"])).toBe("a");
    expect(joinWithAnd(["a", "b", "c"])).toBe("a, b and c");
  });
});

describe("parsePdfDate", () => {
  it("a leap day without a time is local midnight", () => {
    const d = parsePdfDate("D:20240229")!;
    expect([d.getFullYear(), d.getMonth(), d.getDate(), d.getHours()]).toEqual([2024, 1, 29, 0]);
  });

  it.each(["D:20230229", "D:20241301", "D:2024010124", "D:202401011260", "D:20240101+24'00'", "x2024"])(
    "%j is not a date",
    (t) => expect(parsePdfDate(t)).toBeNull(),
  );

  it.each([
    ["D:202401011200+01'00'", "2024-01-01T11:00:00.000Z"],
    ["D:20240101120000-05'30'", "2024-01-01T17:30:00.000Z"],
    [" D:20240101120000Z ", "2024-01-01T12:00:00.000Z"],
    ["20240101120000+0100", "2024-01-01T11:00:00.000Z"],
  ])("%j is %s", (t, iso) => expect(parsePdfDate(t)!.toISOString()).toBe(iso));

  it("keeps years below 100 as written", () => {
    expect(parsePdfDate("D:00500101")!.getFullYear()).toBe(50);
  });
});
