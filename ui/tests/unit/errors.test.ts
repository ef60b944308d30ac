import { describe, expect, it } from "vitest";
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

  it("a refusal that names a page says which, 1-based, and that leaving it out lets the save through", () => {
    const text =
      "Page 1,204 cannot be read: something it shows is damaged in the file. Leave that page out and the other pages can be saved.";
    expect(writeErrorText("page_damaged", 1203)).toBe(text);
    expect(taskErrorText("page_damaged", 1203)).toBe(text);
    expect(writeErrorText("page_damaged")).toBe("Something went wrong while saving.");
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
