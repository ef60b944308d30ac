import { describe, expect, it } from "vitest";
import {
  defaultTimestampUrl,
  nextTheme,
  normaliseSettings,
  settingText,
  themeButtonText,
} from "../../src/frame/settings";
import { deferredText, skippedText, sortDrop, tabName, windowTitle } from "../../src/tabs/doc-tab";

describe("normaliseSettings", () => {
  it("fills defaults for anything unusable", () => {
    expect(normaliseSettings(null)).toEqual({
      theme: "system",
      auto_reload: true,
      night: false,
      sign_timestamp: false,
      sign_timestamp_url: defaultTimestampUrl,
      sign_ltv: false,
      sign_reason: "",
      sign_location: "",
    });
  });

  it.each([
    [{ theme: "Dark" }, "theme", "system"],
    [{ theme: "dark" }, "theme", "dark"],
    [{}, "auto_reload", true],
    [{ auto_reload: 0 }, "auto_reload", true],
    [{ auto_reload: false }, "auto_reload", false],
    [{ night: "true" }, "night", false],
    [{ night: true }, "night", true],
    [{ sign_ltv: 1 }, "sign_ltv", false],
    [{ sign_timestamp_url: "https://tsa.example/x" }, "sign_timestamp_url", defaultTimestampUrl],
    [{ sign_timestamp_url: "HTTP://tsa.example/x" }, "sign_timestamp_url", "HTTP://tsa.example/x"],
    [{ sign_timestamp_url: "http://a b" }, "sign_timestamp_url", defaultTimestampUrl],
    [{ sign_timestamp_url: "http://" }, "sign_timestamp_url", defaultTimestampUrl],
    [{ sign_reason: 42 }, "sign_reason", ""],
  ])("%j gives %s = %j", (raw, key, want) => {
    expect(normaliseSettings(raw)[key as keyof ReturnType<typeof normaliseSettings>]).toBe(want);
  });

  it("cuts reason and location to 200 characters", () => {
    const s = normaliseSettings({ sign_reason: "r".repeat(300), sign_location: "l".repeat(10) });
    expect(s.sign_reason).toBe("r".repeat(200));
    expect(s.sign_location).toBe("l".repeat(10));
  });

  it("counts the 200 in characters and never keeps half a surrogate pair", () => {
    const emoji = "\u{1F600}";
    const cases: [string, string][] = [
      ["a".repeat(199) + emoji, "a".repeat(199) + emoji],
      ["a".repeat(200) + emoji, "a".repeat(200)],
      [emoji.repeat(250), emoji.repeat(200)],
      ["a\ud83d", "a\ufffd"],
      ["\ude00b", "\ufffdb"],
    ];
    for (const [given, kept] of cases) {
      const s = normaliseSettings({ sign_reason: given, sign_location: given });
      expect([s.sign_reason, s.sign_location]).toEqual([kept, kept]);
      // What a save sends is JSON the back end reads: no lone surrogate escape.
      expect(JSON.stringify(s)).not.toMatch(/\\ud[89ab][0-9a-f](?!\\ud[c-f])/i);
      expect(settingText(given)).toBe(kept);
    }
  });

  it("the default address passes its own rule", () => {
    expect(normaliseSettings({ sign_timestamp_url: defaultTimestampUrl }).sign_timestamp_url).toBe(defaultTimestampUrl);
  });
});

describe("theme cycle", () => {
  it("goes system, light, dark and round", () => {
    expect([nextTheme("system"), nextTheme("light"), nextTheme("dark")]).toEqual(["light", "dark", "system"]);
  });

  it("labels the button with the present and the next theme", () => {
    expect(themeButtonText("system")).toEqual({
      title: "Theme: Same as system (click for Light)",
      label: "Theme: Same as system. Change to Light",
    });
  });
});

describe("tab texts and drops", () => {
  it("sorts a drop into PDFs and skipped files", () => {
    expect(sortDrop(["/a/x.pdf", "/a/notes.txt"])).toEqual({ open: ["/a/x.pdf"], skipped: 1 });
    expect(sortDrop(["/a/X.PDF", "/a/y.Pdf", "/b", "/c.pdf.txt"])).toEqual({
      open: ["/a/X.PDF", "/a/y.Pdf"],
      skipped: 2,
    });
    // Nothing looks like a PDF: every path is tried, so each reports its own error.
    expect(sortDrop(["/a/notes.txt"])).toEqual({ open: ["/a/notes.txt"], skipped: 0 });
  });

  it("words the toasts", () => {
    expect(skippedText(1)).toBe("Skipped 1 file that is not a PDF.");
    expect(skippedText(3)).toBe("Skipped 3 files that are not PDFs.");
    expect(deferredText(["/x/a.pdf"])).toBe("\u201ca.pdf\u201d opens when you are done here.");
    expect(deferredText(["/a.pdf", "/b.pdf", "/c.pdf"])).toBe("3 files open when you are done here.");
  });

  it("names a tab and the window", () => {
    const info = { file_name: "", doc_id: 1 } as Parameters<typeof tabName>[0];
    expect(tabName(info, "/home/u/report.pdf")).toBe("report.pdf");
    expect(tabName({ ...info, file_name: "Shown.pdf" }, "/x/y.pdf")).toBe("Shown.pdf");
    expect(windowTitle("a.pdf")).toBe("a.pdf \u2014 Vellora");
    expect(windowTitle(null)).toBe("Vellora");
  });
});
