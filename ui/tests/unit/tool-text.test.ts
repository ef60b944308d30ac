import { describe, expect, it } from "vitest";
import { ocrLanguages } from "../../src/tools/tasks";
import {
  buttonName,
  compressSummary,
  hiddenCounts,
  hiddenGroups,
  noTextFoundText,
  ocrSummary,
  pageImageName,
  passwordProblem,
  photosPdfName,
  restrictionText,
  resultNoteTexts,
  sortPhotos,
} from "../../src/tools/tool-text";

describe("the new-password rule", () => {
  const TOO_LONG = "That password is too long (at most 127 bytes).";
  const CONTROL = "The password cannot contain control characters.";
  it.each([
    ["127 ASCII characters", "a".repeat(127), null],
    ["128 ASCII characters", "a".repeat(128), TOO_LONG],
    ["43 three-byte characters (129 bytes)", "\u20ac".repeat(43), TOO_LONG],
    ["42 three-byte characters (126 bytes)", "\u20ac".repeat(42), null],
    ["a tab", "pass\tword", CONTROL],
    ["NUL inside", "pass\u0000word", CONTROL],
    ["DEL", "pass\u007f", CONTROL],
    ["a C1 control", "pass\u0085", CONTROL],
    ["the last C1 control", "pass\u009f", CONTROL],
    ["a non-breaking space", "pass\u00a0word", null],
    ["accents", "p\u00e4ssw\u00f6rd", null],
  ])("%s", (_name, password, text) => {
    expect(passwordProblem(password, password)?.text ?? null).toBe(text);
  });

  it.each([
    ["empty first, filled second", "", "x", "Type a password.", "first"],
    ["both empty", "", "", "Type a password.", "first"],
    ["different", "one", "two", "The two passwords are not the same.", "second"],
    ["different and too long", "a".repeat(200), "b", "The two passwords are not the same.", "second"],
    ["equal but too long", "a".repeat(200), "a".repeat(200), "That password is too long (at most 127 bytes).", "first"],
  ])("%s", (_name, first, second, text, focus) => {
    expect(passwordProblem(first, second)).toEqual({ text, focus });
  });
});

describe("the remove-password notice", () => {
  const perms = (print: boolean, copy: boolean, organize: boolean) => ({ print, copy, organize, full: false });
  it.each([
    [
      perms(false, false, true),
      "The owner's restrictions stay (printing and copying not allowed): removing them needs the owner password.",
    ],
    [
      perms(false, false, false),
      "The owner's restrictions stay (printing, copying and changing pages not allowed): removing them needs the owner password.",
    ],
    [perms(true, true, true), "The owner's restrictions stay: removing them needs the owner password."],
  ])("%j", (p, text) => expect(restrictionText(p)).toBe(text));
});

describe("hidden information", () => {
  it("groups the counts, singular for one, and leaves zero counts out", () => {
    const groups = hiddenGroups(
      hiddenCounts({ info_entries: 1, xmp_streams: 1, private_data: 0, scripts: 0, auto_actions: 0, attachments: 0 }),
    );
    expect(groups.map((g) => [g.id, g.detail])).toEqual([
      ["clean-metadata", "1 information entry, XMP metadata"],
      ["clean-scripts", ""],
      ["clean-attachments", ""],
    ]);
    const many = hiddenGroups(
      hiddenCounts({
        info_entries: 3,
        xmp_streams: 2,
        private_data: 2,
        scripts: 1,
        auto_actions: 1200,
        attachments: 2,
      }),
    );
    expect(many.map((g) => g.detail)).toEqual([
      "3 information entries, XMP metadata, 2 private data items",
      "1 script, 1,200 automatic actions",
      "2 files",
    ]);
  });

  it("reads a missing or odd member as zero", () => {
    expect(hiddenCounts({ scripts: "3", attachments: 1 })).toEqual({
      info_entries: 0,
      xmp_streams: 0,
      private_data: 0,
      scripts: 0,
      auto_actions: 0,
      attachments: 1,
    });
    expect(hiddenCounts(null).info_entries).toBe(0);
  });
});

describe("file names", () => {
  it.each([
    ["Report", 6, 120, "png", "Report - page 007.png"],
    ["Report", 119, 120, "jpg", "Report - page 120.jpg"],
    ["Report", 2, 5, "png", "Report - page 3.png"],
    ["Scan", 0, 10, "png", "Scan - page 01.png"],
  ])("%s page %i of %i", (stem, page, count, ext, name) => expect(pageImageName(stem, page, count, ext)).toBe(name));

  it("sorts photos naturally, ignoring case and accents", () => {
    expect(
      sortPhotos(["/p/IMG_10.jpg", "/p/IMG_9.jpg", "/q/img_2.JPG", "/p/\u00e9t\u00e9.png", "/p/ete 1.png"]),
    ).toEqual(["/p/ete 1.png", "/p/\u00e9t\u00e9.png", "/q/img_2.JPG", "/p/IMG_9.jpg", "/p/IMG_10.jpg"]);
  });

  it.each([
    [["/p/IMG_9.jpg"], "IMG_9.pdf"],
    [["/p/IMG_9.jpg", "/p/IMG_10.jpg"], "IMG_9 and 1 more.pdf"],
    [["/p/holiday.2024.jpeg", "a", "b"], "holiday.2024 and 2 more.pdf"],
  ])("photos %j are suggested as %s", (paths, name) => expect(photosPdfName(paths)).toBe(name));

  it.each([
    ["x".repeat(40), "x".repeat(25) + "\u2026"],
    ["y".repeat(28), "y".repeat(28)],
    ["z".repeat(29), "z".repeat(25) + "\u2026"],
  ])("the button name of %s", (name, shown) => expect(buttonName(name)).toBe(shown));
});

describe("long-task summaries", () => {
  it("writes sizes, percent, pages and words", () => {
    expect(compressSummary(10_000_000, 4_000_000)).toBe("9.5 MB \u2192 3.8 MB: 60% smaller.");
    expect(ocrSummary(1, 1, 1)).toBe("Text found on 1 of 1 scanned page (1 word).");
    expect(ocrSummary(2, 3, 1234)).toBe("Text found on 2 of 3 scanned pages (1,234 words).");
    expect(noTextFoundText(1)).toBe(
      "No text was found on the scanned page. If the text is in another language, try again with that language.",
    );
    expect(noTextFoundText(4)).toContain("on the 4 scanned pages.");
    expect(resultNoteTexts({ protected: true, signed: true })).toEqual([
      "The new file has the same password as this one.",
      "This document is digitally signed. The signature will not be valid in the new file.",
    ]);
    expect(resultNoteTexts({ protected: false, signed: false })).toEqual([]);
  });

  it("reads the recognition languages, none when unavailable", () => {
    expect(
      ocrLanguages({ available: true, languages: [{ tag: "eng", name: "English" }, { tag: "" }, { tag: "deu" }] }),
    ).toEqual([
      { tag: "eng", name: "English" },
      { tag: "deu", name: "deu" },
    ]);
    expect(ocrLanguages({ available: false, languages: [{ tag: "eng", name: "English" }] })).toEqual([]);
    expect(ocrLanguages(null)).toEqual([]);
  });
});
