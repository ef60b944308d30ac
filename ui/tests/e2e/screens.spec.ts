import { test, expect, loadHarness } from "./host";

test.beforeEach(async ({ page }) => {
  await page.goto("/");
  await expect(page.locator("#empty")).toBeVisible();
});

// The elements later parts of the page hook onto, by id.
const IDS = [
  "app",
  "toolbar",
  "btn-sidebar",
  "btn-open",
  "doc-name",
  "nav-group",
  "btn-prev",
  "btn-next",
  "page-input",
  "page-count",
  "zoom-group",
  "btn-zoom-out",
  "zoom-input",
  "zoom-preset",
  "btn-zoom-in",
  "find-group",
  "btn-search",
  "rotate-group",
  "btn-rotate-ccw",
  "btn-rotate-cw",
  "app-group",
  "btn-organize",
  "btn-print",
  "btn-theme",
  "btn-more",
  "tabbar",
  "tabs",
  "btn-new-tab",
  "sig-bar",
  "sig-icon",
  "sig-text",
  "sig-details",
  "sig-close",
  "main",
  "sidebar",
  "tab-thumbs",
  "tab-outline",
  "thumbs",
  "thumbs-content",
  "outline",
  "scroller",
  "content",
  "search-bar",
  "search-input",
  "search-case",
  "search-word",
  "search-count",
  "search-prev",
  "search-next",
  "search-close",
  "ctx-menu",
  "ctx-copy",
  "ctx-select-page",
  "ctx-copy-page",
  "more-menu",
  "menu-print",
  "menu-properties",
  "menu-fullscreen",
  "menu-organize",
  "menu-password",
  "menu-remove-password",
  "menu-sign",
  "menu-clean",
  "menu-images",
  "menu-photos",
  "menu-compress",
  "menu-ocr",
  "menu-night",
  "menu-auto-reload",
  "menu-theme-system",
  "menu-theme-light",
  "menu-theme-dark",
  "dialog",
  "fs-hotzone",
  "organize",
  "org-title",
  "org-insert",
  "org-rotate-left",
  "org-rotate-right",
  "org-delete",
  "org-extract",
  "org-split",
  "org-undo",
  "org-redo",
  "org-status",
  "org-cancel",
  "org-save-as",
  "org-save",
  "org-grid",
  "org-content",
  "org-marker",
  "modal",
  "modal-title",
  "modal-site",
  "modal-text",
  "modal-cancel",
  "modal-ok",
  "empty",
  "empty-title",
  "empty-text",
  "btn-open-big",
  "btn-photos-big",
  "drop-hint",
  "toast",
  "print-root",
];

test("every screen element is in the page once, and the layers start hidden", async ({ page }) => {
  const counts = await page.evaluate((ids) => ids.map((id) => document.querySelectorAll(`#${id}`).length), IDS);
  expect(Object.fromEntries(IDS.map((id, i) => [id, counts[i]]))).toEqual(Object.fromEntries(IDS.map((id) => [id, 1])));
  for (const id of [
    "tabbar",
    "sig-bar",
    "sidebar",
    "search-bar",
    "ctx-menu",
    "more-menu",
    "dialog",
    "organize",
    "modal",
    "drop-hint",
    "outline",
    "menu-remove-password",
    "modal-site",
    "org-marker",
  ]) {
    await expect(page.locator(`#${id}`), id).toHaveClass(/\bhidden\b/);
  }
  await expect(page.locator("#print-root")).toBeHidden();
  await expect(page.locator("#dialog > .card.dialog")).toHaveCount(1);
  // No blank first row: WebKitGTK's list shows even a hidden option.
  await expect(page.locator("#zoom-preset option")).toHaveText([
    "Fit width (Ctrl+2)",
    "Fit page (Ctrl+0)",
    "Actual size (Ctrl+1)",
    "──────",
    "50%",
    "75%",
    "100%",
    "125%",
    "150%",
    "200%",
    "300%",
    "400%",
    "800%",
    "1600%",
  ]);
  expect(
    await page.locator("#zoom-preset option").evaluateAll((o) => o.map((x) => (x as HTMLOptionElement).value)),
  ).toEqual(["fit-width", "fit-page", "actual", "──────", "0.5", "0.75", "1", "1.25", "1.5", "2", "3", "4", "8", "16"]);
  await expect(page.locator("#menu-theme-system")).toHaveText("Same as system");
  await expect(page.locator("html")).toHaveAttribute("lang", "en");
  await expect(page).toHaveTitle("Vellora");
});

test("narrow windows drop toolbar groups at their widths", async ({ page }) => {
  const shown = (sel: string) => page.locator(sel).evaluate((el) => getComputedStyle(el).display !== "none");
  const at = async (width: number) => {
    await page.setViewportSize({ width, height: 600 });
    return {
      openLabel: await shown("#btn-open .label"),
      find: await shown("#find-group"),
      print: await shown("#btn-print"),
      rotate: await shown("#rotate-group"),
    };
  };
  expect(await at(761)).toEqual({ openLabel: true, find: true, print: true, rotate: true });
  expect(await at(760)).toEqual({ openLabel: false, find: true, print: true, rotate: true });
  expect(await at(640)).toEqual({ openLabel: false, find: false, print: false, rotate: true });
  expect(await at(561)).toEqual({ openLabel: false, find: false, print: false, rotate: true });
  expect(await at(560)).toEqual({ openLabel: false, find: false, print: false, rotate: false });
});

test("layers stack in order: a toast lies under an open dialog", async ({ page }) => {
  await page.evaluate(() => {
    const toast = document.getElementById("toast")!;
    toast.textContent = "Saved";
    toast.classList.add("show");
    document.getElementById("dialog")!.classList.remove("hidden");
  });
  const top = await page.locator("#toast").evaluate((el) => {
    const r = el.getBoundingClientRect();
    return document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2)?.id;
  });
  expect(top).toBe("dialog");
});

test("in full screen the start card covers the whole window and the toolbar slides away", async ({ page }) => {
  await page.evaluate(() => document.getElementById("app")!.classList.add("fullscreen"));
  const box = await page.locator("#empty").boundingBox();
  expect(box?.y).toBe(0);
  await expect
    .poll(() => page.locator("#toolbar").evaluate((el) => el.getBoundingClientRect().bottom))
    .toBeLessThanOrEqual(0);
  await page.evaluate(() => document.getElementById("app")!.classList.add("reveal"));
  await expect.poll(() => page.locator("#toolbar").evaluate((el) => el.getBoundingClientRect().top)).toBe(0);
});

test("dialog building blocks", async ({ page }) => {
  await loadHarness(page);
  const parts = await page.evaluate(() => {
    const v = window.vl;
    const hint = document.createElement("em");
    const row = v.radioRow("fmt", "png", "PNG", true, hint, "lossless");
    const pw = v.passwordField("pw-1", "New password");
    const group = v.fieldGroup("Format", [row.label]);
    return {
      rowHtml: row.label.outerHTML,
      inputId: row.input.id,
      checked: row.input.checked,
      pw: [pw.type, pw.id, pw.className, pw.autocomplete, pw.spellcheck, pw.placeholder, pw.getAttribute("aria-label")],
      legend: group.querySelector("legend")?.textContent,
      error: v.dialogError().outerHTML,
      text: v.dialogText("<b>not markup</b>").outerHTML,
      form: v.dialogForm([]).className,
    };
  });
  expect(parts.rowHtml).toBe(
    '<label><input type="radio" name="fmt" value="png" id="fmt-png">PNG<em></em><span class="hint">lossless</span></label>',
  );
  expect(parts.inputId).toBe("fmt-png");
  expect(parts.checked).toBe(true);
  expect(parts.pw).toEqual([
    "password",
    "pw-1",
    "field dialog-field",
    "new-password",
    false,
    "New password",
    "New password",
  ]);
  expect(parts.legend).toBe("Format");
  expect(parts.error).toBe('<p class="dialog-error" role="alert"></p>');
  expect(parts.text).toBe('<p class="dialog-text">&lt;b&gt;not markup&lt;/b&gt;</p>');
  expect(parts.form).toBe("print-form");
});

test("the clipboard falls back to the copy command, and reports when both fail", async ({ page }) => {
  await loadHarness(page);
  const outcome = await page.evaluate(async () => {
    Object.defineProperty(navigator, "clipboard", {
      configurable: true,
      value: { writeText: () => Promise.reject(new DOMException("denied", "NotAllowedError")) },
    });
    const copied: string[] = [];
    let answer = true;
    document.execCommand = ((cmd: string) => {
      if (cmd === "copy") copied.push((document.activeElement as HTMLTextAreaElement).value);
      return answer;
    }) as typeof document.execCommand;
    await window.vl.copyToClipboard("page text");
    answer = false;
    const failure = await window.vl.copyToClipboard("again").then(
      () => "ok",
      (e: Error) => e.message,
    );
    return { copied, failure, leftovers: document.querySelectorAll("body > textarea").length };
  });
  expect(outcome).toEqual({ copied: ["page text", "again"], failure: "clipboard unavailable", leftovers: 0 });
});
