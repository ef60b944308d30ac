import { describe, expect, it } from "vitest";
import { printBitmapSize, printLimitText } from "../../src/reading/print";
import { propertyRows } from "../../src/reading/properties";
import {
  centredScrollTop,
  layoutThumbs,
  thumbHeight,
  thumbKeyTarget,
  thumbsInBand,
} from "../../src/reading/thumb-math";
import { stepWatch } from "../../src/reading/watch";
import type { DocInfo, DocProperties, FileStamp } from "../../src/client/types";

const A4: [number, number] = [595.28, 841.89];

describe("thumbnails", () => {
  it.each([
    ["portrait A4", A4, 0, 187],
    ["landscape A4", [841.89, 595.28], 0, 93],
    ["A4 turned", A4, 90, 93],
    ["tall strip", [100, 1000], 0, 396],
    ["wide strip", [1000, 10], 0, 8],
  ])("%s", (_n, size, rotation, h) => expect(thumbHeight(size as [number, number], rotation as number)).toBe(h));

  it("lays out the column and finds the band", () => {
    const col = layoutThumbs([A4, A4, A4, A4], 0);
    expect(col.tops).toEqual([12, 231, 450, 669]); // 187 + 22 + 10 per thumbnail
    expect(col.height).toBe(888);
    expect(thumbsInBand(col, -400, 100)).toEqual([0, 0]);
    expect(thumbsInBand(col, 221, 232)).toEqual([0, 1]); // label bottom of page 1 is 221
    expect(thumbsInBand(col, 222, 232)).toEqual([1, 1]);
    expect(thumbsInBand(col, 222, 231)).toBeNull(); // only the gap between two thumbnails
    expect(thumbsInBand(col, 900, 1000)).toBeNull();
    expect(thumbsInBand(layoutThumbs([], 0), 0, 100)).toBeNull();
    expect(centredScrollTop(col, 2, 500)).toBe(450 - (500 - 209) / 2);
    expect(centredScrollTop(col, 0, 500)).toBe(0);
  });

  it.each([
    ["ArrowDown", 9, 9],
    ["ArrowRight", 3, 4],
    ["ArrowUp", 0, 0],
    ["PageDown", 0, 3], // 500 px / 164 = 3 rows
    ["PageUp", 5, 2],
    ["Home", 5, 0],
    ["End", 2, 9],
    ["Enter", 4, 4],
    ["x", 4, null],
  ])("%s from %d goes to %s", (key, from, want) => expect(thumbKeyTarget(key, from, 10, 500)).toBe(want));
});

describe("printing", () => {
  it.each([
    [A4, 150, { w: 1240, h: 1753 }],
    [A4, 300, { w: 2480, h: 3507 }],
    [[2384, 3370], 300, { w: 3445, h: 4869 }], // A0 reduced to 16 Mpx
    [[0.1, 0.1], 150, { w: 1, h: 1 }],
    [[14400, 10], 300, { w: 8192, h: 5 }],
  ])("printBitmapSize(%j, %d)", (size, dpi, want) => {
    const got = printBitmapSize(size as [number, number], dpi);
    expect(got.w).toBe(want.w);
    expect(Math.abs(got.h - want.h)).toBeLessThanOrEqual(1);
    expect(got.w * got.h).toBeLessThanOrEqual(16 * 1024 * 1024);
  });

  it("page limits by quality", () => {
    expect(printLimitText(151, "high")).toBe(
      "High quality prints up to 150 pages at a time. Choose fewer pages, or Standard quality.",
    );
    expect(printLimitText(151, "standard")).toBeNull();
    expect(printLimitText(501, "standard")).toBe("Vellora prints up to 500 pages at a time. Choose fewer pages.");
  });
});

describe("document properties", () => {
  const info = (sizes: [number, number][]): DocInfo => ({
    doc_id: 1,
    page_count: sizes.length,
    page_sizes: sizes,
    title: null,
    file_name: "report.pdf",
    file_size: 1_572_864,
    permissions: { print: true, copy: true, organize: true, full: true },
    signatures: 0,
  });
  const props: DocProperties = {
    title: "Annual report",
    author: "",
    subject: null,
    keywords: null,
    creator: "Writer",
    producer: "Engine",
    created: "D:20240102030405Z",
    modified: "not a date",
    version: "1.7",
    protected: true,
    page_count: 2,
  };
  const value = (rows: ReturnType<typeof propertyRows>, label: string) => rows.find((r) => r?.[0] === label)?.[1];

  it("lists file facts, metadata and security", () => {
    const rows = propertyRows(info([A4, [595.6, 842.2]]), "/home/a/report.pdf", props, 1, false);
    expect(value(rows, "File")).toBe("report.pdf");
    expect(value(rows, "Location")).toBe("/home/a");
    expect(value(rows, "Size")).toBe("1.5 MB (1,572,864 bytes)");
    expect(value(rows, "Page size")).toBe("A4, 210 × 297 mm (8.27 × 11.69 in)"); // 0.4 pt apart is one size
    expect(value(rows, "Modified")).toBe("not a date");
    expect(value(rows, "Created")).toMatch(/2024/);
    expect(value(rows, "Author")).toBe("");
    expect(value(rows, "Security")).toBe("Encrypted (opens without a password)");
    expect(rows.filter((r) => r === null)).toHaveLength(2);
    expect(value(propertyRows(info([A4]), "/a.pdf", props, 0, true), "Security")).toBe("Password protected");
  });

  it("pages of different sizes name the current page's size", () => {
    const rows = propertyRows(info([A4, [612, 792]]), "a.pdf", props, 5, false);
    expect(value(rows, "Page size")).toMatch(/^Varies\. This page \(2\): Letter, /);
    expect(value(rows, "Location")).toBeNull();
  });
});

describe("file watch steps", () => {
  const s = (ms: number, size = 10): FileStamp => ({ modified_ms: ms, size });
  const tab = () => ({
    stamp: s(1) as FileStamp | null,
    seen: null as FileStamp | null,
    failed: null as FileStamp | null,
    missing: false,
  });

  it("a new stamp reloads at the second sight; a stamp that keeps changing never does", () => {
    const t = tab();
    expect(stepWatch(t, s(2))).toEqual(["seen"]);
    expect(stepWatch(t, s(2))).toEqual(["reload"]);
    const u = tab();
    for (let i = 2; i < 6; i++) expect(stepWatch(u, s(i))).toEqual(["seen"]);
  });

  it("a failed version is not tried again; missing and back", () => {
    const t = tab();
    t.failed = s(2);
    expect(stepWatch(t, s(2))).toEqual(["unchanged"]);
    expect(stepWatch(t, null)).toEqual(["missing"]);
    expect(stepWatch(t, null)).toEqual([]);
    expect(stepWatch(t, s(1))).toEqual(["back", "unchanged"]);
    expect(t.missing).toBe(false);
  });

  it("a tab without a stamp takes the first one it sees", () => {
    const t = tab();
    t.stamp = null;
    expect(stepWatch(t, s(5))).toEqual(["stamp"]);
    expect(t.stamp).toEqual(s(5));
  });
});
