import path from "node:path";
import { expect, makePdf, pages, protect, test } from "./viewer-fixtures";

test("the page and zoom fields select their text on a click, so typing replaces it", async ({ page, viewer }) => {
  const file = makePdf(viewer.dir, "fields.pdf", pages(60));
  await viewer.launch([file]);
  await expect(page.locator("#page-count")).toHaveText("/ 60");
  await page.locator("#page-input").click();
  await page.keyboard.type("5");
  await page.keyboard.press("Enter");
  await expect(page.locator("#page-input")).toHaveValue("5");
  await expect(page.locator("#scroller")).toBeFocused();

  await page.keyboard.press("Control+1");
  await expect(page.locator("#zoom-input")).toHaveValue("100%");
  await page.locator("#zoom-input").click();
  await page.keyboard.type("250");
  await page.keyboard.press("Enter");
  await expect(page.locator("#zoom-input")).toHaveValue("250%");

  // The zoom list has no blank row and shows no choice after one was made.
  await page.selectOption("#zoom-preset", "1");
  await expect(page.locator("#zoom-input")).toHaveValue("100%");
  expect(await page.locator("#zoom-preset").evaluate((s) => (s as HTMLSelectElement).selectedIndex)).toBe(-1);
  await expect(page.locator("#scroller")).toBeFocused();
});

test("tabs take their preferred width when it fits; the page view shows a focus ring", async ({ page, viewer }) => {
  await page.setViewportSize({ width: 1600, height: 800 });
  const files = ["a.pdf", "b.pdf", "c.pdf"].map((n) => makePdf(viewer.dir, n, pages(1)));
  await viewer.launch(files);
  await expect(page.locator("#tabs .tab")).toHaveCount(3);
  const widths = await page.locator("#tabs .tab").evaluateAll((els) => els.map((e) => e.getBoundingClientRect().width));
  expect(widths).toEqual([200, 200, 200]);
  await page.locator("#tabs .tab .tab-close").first().click();
  await expect(page.locator("#tabs .tab")).toHaveCount(2);
  expect(
    await page
      .locator("#tabs .tab")
      .first()
      .evaluate((e) => e.getBoundingClientRect().width),
  ).toBe(200);

  await page.locator("#scroller").focus();
  await page.keyboard.press("Tab"); // no invisible stop after the pages: round to the toolbar
  await expect(page.locator("#btn-sidebar")).toBeFocused();
  await page.locator("#scroller").focus();
  const ring = await page.locator("#scroller").evaluate((e) => getComputedStyle(e).boxShadow);
  expect(ring).not.toBe("none");
});

test("a narrow window leaves rotation to the keys; F1 keeps its default", async ({ page, viewer }) => {
  const file = makePdf(viewer.dir, "narrow.pdf", pages(2));
  await viewer.launch([file]);
  await expect(page.locator("#page-count")).toHaveText("/ 2");
  await page.setViewportSize({ width: 500, height: 600 });
  await expect(page.locator("#btn-rotate-cw")).toBeHidden();
  await expect(page.locator("#btn-search")).toBeHidden();
  await page.click("#btn-more");
  const items = await page
    .locator("#more-menu button:visible .label")
    .evaluateAll((labels) => labels.map((l) => l.textContent));
  expect(items).not.toContain("Find…");
  expect(items.filter((t) => /Rotate|Keyboard/.test(t ?? ""))).toEqual([]);
  await page.keyboard.press("Escape");
  await expect(page.locator("#more-menu")).toBeHidden();
  // The keyboard still turns the view.
  const before = await page.locator('.page[data-page="1"]').boundingBox();
  await page.keyboard.press("Control+Shift+Equal");
  await expect
    .poll(async () => {
      const box = await page.locator('.page[data-page="1"]').boundingBox();
      return box!.width > box!.height;
    })
    .toBe(true);
  expect(before!.width < before!.height).toBe(true);
  // F1 is not the page's: no dialog opens and the key is not stopped.
  const prevented = await page.evaluate(() => {
    const e = new KeyboardEvent("keydown", { key: "F1", bubbles: true, cancelable: true });
    document.getElementById("scroller")!.dispatchEvent(e);
    return e.defaultPrevented;
  });
  expect(prevented).toBe(false);
  await expect(page.locator("#dialog")).toBeHidden();
});

test("the error card gives the open text of the error", async ({ page, viewer }) => {
  const locked = protect(makePdf(viewer.dir, "p.pdf", pages(1)), path.join(viewer.dir, "locked.pdf"), "x");
  await viewer.launch([locked]);
  await expect(page.locator("#dialog")).toBeVisible();
  await page.keyboard.press("Escape");
  await expect(page.locator("#empty-title")).toHaveText("This file could not be opened");
  await expect(page.locator("#empty-text")).toHaveText(
    "This PDF is protected with a password. Open it again to enter the password.",
  );
  await expect(page.locator("#empty")).not.toContainText("locked.pdf");
});
