import { describe, expect, it } from "vitest";
import type { CommandError } from "../../src/client/command";
import { openErrorText, signErrorText, taskErrorText, writeErrorText } from "../../src/errors";

const WRITE_FAILED =
  "The file could not be saved. Check that the folder can be written to and that the file is not open in another program.";

describe("error texts", () => {
  it.each([
    ["engine_missing", "Vellora's PDF engine (libpdfium.so) is missing. Please reinstall Vellora."],
    ["password_required", "This PDF is protected with a password. Open it again to enter the password."],
    ["cancelled", "Something went wrong while opening this file."],
    ["toString", "Something went wrong while opening this file."],
  ])("opening %s", (code, text) => {
    expect(openErrorText({ code, detail: "never shown" })).toBe(text);
  });

  it("opening takes any failure, a plain text one included", () => {
    expect(openErrorText("shell complaint")).toBe("Something went wrong while opening this file.");
  });

  it.each([
    ["write_failed", WRITE_FAILED],
    ["too_large", "That is too large to save."],
    ["unsupported_security", "Something went wrong while saving."],
    ["internal", "Something went wrong while saving."],
    ["__proto__", "Something went wrong while saving."],
  ])("writing %s", (code, text) => {
    expect(writeErrorText(code)).toBe(text);
  });

  it.each([
    ["document_not_open", "The document was closed or reloaded meanwhile. Please try again."],
    ["write_failed", WRITE_FAILED],
    ["not_allowed", "This document's owner does not allow that."],
    ["page_damaged", "Something went wrong. Please try again."],
    ["cancelled", "Something went wrong. Please try again."],
  ])("long task %s", (code, text) => {
    expect(taskErrorText(code)).toBe(text);
  });

  const ONE = "cannot be read: something it shows is damaged in the file.";
  const MANY = "cannot be read: something they show is damaged in the file.";
  const LEAVE_IT = " Leave that page out and the other pages can be saved.";
  const LEAVE_THEM = " Leave those pages out and the other pages can be saved.";
  const every = (n: number) => Array.from({ length: n }, (_, i): [number, number] => [2 * i, 2 * i]);
  it.each([
    ["one page of several", [[1203, 1203]], 1, true, `Page 1,204 ${ONE}${LEAVE_IT}`],
    ["the only page", [[0, 0]], 1, false, `Page 1 ${ONE}`],
    ["every page: nothing is left to save", [[0, 2]], 3, false, `Pages 1-3 ${MANY}`],
    [
      "two runs, others left",
      [
        [0, 1],
        [4, 4],
      ],
      3,
      true,
      `Pages 1-2 and 5 ${MANY}${LEAVE_THEM}`,
    ],
    ["a long run", [[999, 1203]], 205, true, `Pages 1,000-1,204 ${MANY}${LEAVE_THEM}`],
    [
      "more runs than a glance takes",
      every(16),
      1000,
      true,
      `Pages 1, 3, 5, 7, 9, 11 and 994 more ${MANY}${LEAVE_THEM}`,
    ],
    ["runs the error did not carry", every(16), 16, false, `Pages 1, 3, 5, 7, 9, 11 and 10 more ${MANY}`],
  ] as [string, [number, number][], number, boolean, string][])(
    "a refusal names its pages, 1-based, and offers leaving them out only where the error says it saves: %s",
    (_, pages, named, othersSave, text) => {
      const refused = { page: pages[0]![0], pages, pages_named: named, others_save: othersSave };
      expect(writeErrorText("page_damaged", refused)).toBe(text);
      expect(taskErrorText("page_damaged", refused)).toBe(text);
    },
  );

  it("a refusal naming only its first page names it and offers nothing; one naming none has the default text", () => {
    expect(writeErrorText("page_damaged", { page: 3 })).toBe(`Page 4 ${ONE}`);
    const bare: CommandError = { code: "page_damaged", detail: "" };
    expect(writeErrorText("page_damaged", bare)).toBe("Something went wrong while saving.");
    expect(writeErrorText("page_damaged")).toBe("Something went wrong while saving.");
    expect(taskErrorText("page_damaged", {})).toBe("Something went wrong. Please try again.");
    // Pages on another code change nothing.
    expect(writeErrorText("write_failed", { page: 0, pages: [[0, 0]], pages_named: 1, others_save: true })).toBe(
      WRITE_FAILED,
    );
  });

  it.each([
    ["sign_revoked", "This certificate has been revoked by its issuer, so it must not be used to sign."],
    ["page_out_of_range", "The signature box is not on the page. Try again."],
    ["invalid_request", "The signature box is not on the page. Try again."],
    ["write_failed", WRITE_FAILED],
    ["internal", "Something went wrong while saving."],
  ])("signing %s", (code, text) => {
    expect(signErrorText(code)).toBe(text);
  });

  it("no text names the other platform", () => {
    const all = ["engine_missing", "not_allowed", "sign_failed", "sign_certificate"].flatMap((c) => [
      openErrorText({ code: c, detail: "" }),
      writeErrorText(c),
      signErrorText(c),
    ]);
    expect(all.join(" ")).not.toMatch(/Windows|\.dll/);
  });
});
