import { expect, makePdf, pages, probe, test } from "./viewer-fixtures";

const tabNames = (page: import("@playwright/test").Page) => page.locator("#tabs .tab .tab-name").allTextContents();

/** Share of dark pixels in page 1's base image. */
const darkShare = (page: import("@playwright/test").Page) =>
  page.evaluate(() => {
    const shown = document.querySelector<HTMLCanvasElement>('#content .page[data-page="1"] canvas.base');
    if (!shown) return -1;
    // The view's canvas holds its pixels as a bitmap: read through a copy.
    const c = document.createElement("canvas");
    c.width = shown.width;
    c.height = shown.height;
    c.getContext("2d")!.drawImage(shown, 0, 0);
    const d = c.getContext("2d")!.getImageData(0, 0, c.width, c.height).data;
    let dark = 0;
    for (let i = 0; i < d.length; i += 4) if (d[i]! < 100) dark++;
    return dark / (d.length / 4);
  });

test("theme and night reading are kept in the settings and survive a reload", async ({ page, viewer }) => {
  const file = makePdf(viewer.dir, "night.pdf", pages(2));
  await viewer.launch([file]);
  await expect(page.locator('#content .page[data-page="1"] canvas.base')).toHaveCount(1);
  expect(await darkShare(page)).toBeLessThan(0.2);

  await expect(page.locator("#btn-theme")).toHaveAttribute("title", "Theme: Same as system (click for Light)");
  await page.click("#btn-theme");
  await expect(page.locator("html")).toHaveAttribute("data-theme", "light");
  await page.click("#btn-theme");
  await expect(page.locator("html")).toHaveAttribute("data-theme", "dark");
  await expect(page.locator("#btn-theme")).toHaveAttribute("aria-label", "Theme: Dark. Change to Same as system");

  await page.click("#btn-more");
  await expect(page.locator("#more-menu")).toBeVisible();
  await page.click("#menu-night");
  await expect(page.locator("#more-menu")).toBeHidden();
  await expect(page.locator("#content")).toHaveClass(/\bnight\b/);
  await expect.poll(() => darkShare(page)).toBeGreaterThan(0.8);

  await page.reload();
  await expect(page.locator("html")).toHaveAttribute("data-theme", "dark");
  await page.click("#btn-more");
  await expect(page.locator("#menu-night")).toHaveAttribute("aria-checked", "true");
  await expect(page.locator("#menu-theme-dark")).toHaveAttribute("aria-checked", "true");
});

test("full screen and the keyboard map of the page view", async ({ page, viewer }) => {
  const file = makePdf(viewer.dir, "keys.pdf", pages(8));
  await viewer.launch([file]);
  await expect(page.locator("#content .page canvas.base").first()).toBeVisible();

  await page.keyboard.press("F11");
  await expect(page.locator("#app")).toHaveClass(/\bfullscreen\b/);
  await expect(page.locator("#toast")).toHaveText("Full screen. Press Esc or F11 to leave.");
  await page.keyboard.press("Escape");
  await expect(page.locator("#app")).not.toHaveClass(/\bfullscreen\b/);

  await page.keyboard.press("Control+1");
  await expect(page.locator("#zoom-input")).toHaveValue("100%");
  await page.keyboard.press("Control+=");
  await expect(page.locator("#zoom-input")).toHaveValue("110%");
  await page.keyboard.press("Control+-");
  await page.keyboard.press("Control+-");
  await expect(page.locator("#zoom-input")).toHaveValue("90%");
  await page.keyboard.press("Control+0");
  await page.keyboard.press("ArrowRight");
  await expect(page.locator("#page-input")).toHaveValue("2");
  await page.keyboard.press("End");
  await expect(page.locator("#page-input")).toHaveValue("8");
  await page.keyboard.press("Home");
  await expect(page.locator("#page-input")).toHaveValue("1");

  // The page field: a number outside the document changes nothing.
  await page.keyboard.press("Control+g");
  await expect(page.locator("#page-input")).toBeFocused();
  await page.keyboard.type("99");
  await page.keyboard.press("Enter");
  await expect(page.locator("#page-input")).toHaveValue("1");
  await expect(page.locator("#scroller")).toBeFocused();
  await page.fill("#page-input", " 5 ");
  await page.press("#page-input", "Enter");
  await expect(page.locator("#page-input")).toHaveValue("5");
  await expect(page.locator("#btn-prev")).toBeEnabled();
  await page.fill("#page-input", "8");
  await page.press("#page-input", "Enter");
  await expect(page.locator("#btn-next")).toBeDisabled();
});

test("tabs: neighbours after closing, cycling, and the limit of 30", async ({ page, viewer }) => {
  const files = Array.from({ length: 31 }, (_, i) =>
    makePdf(viewer.dir, `doc${String(i + 1).padStart(2, "0")}.pdf`, pages(1)),
  );
  const host = await viewer.launch([]);
  await expect(page.locator("#empty")).toBeVisible();
  await host.control("dialog", { answers: [files.slice(0, 3)] });
  await page.click("#btn-open-big");
  await expect(page.locator("#tabs .tab")).toHaveCount(3);
  // The first of a batch is the one shown.
  await expect(page.locator("#tabs .tab").first()).toHaveAttribute("aria-selected", "true");
  await page.keyboard.press("Control+Tab");
  await expect(page.locator("#tabs .tab").nth(1)).toHaveAttribute("aria-selected", "true");
  await page.keyboard.press("Control+w");
  expect(await tabNames(page)).toEqual(["doc01.pdf", "doc03.pdf"]);
  await expect(page.locator("#tabs .tab").nth(1)).toHaveAttribute("aria-selected", "true");
  await page.keyboard.press("Control+w");
  await expect(page.locator("#tabs .tab").first()).toHaveAttribute("aria-selected", "true");
  await page.locator("#tabs .tab").first().click({ button: "middle" });
  await expect(page.locator("#empty")).toBeVisible();

  await host.control("dialog", { answers: [files] });
  await page.click("#btn-open-big");
  await expect(page.locator("#toast")).toHaveText(
    "Vellora keeps up to 30 files open at once. Close a tab to open another.",
  );
  await expect(page.locator("#tabs .tab")).toHaveCount(30);
  expect((await probe(page)).count).toBeGreaterThan(0);
});

test("tooltips go when the view changes under them, and never cover the More menu", async ({ page, viewer }) => {
  const file = makePdf(viewer.dir, "tips.pdf", pages(2));
  await viewer.launch([file]);
  await expect(page.locator("#page-count")).toHaveText("/ 2");
  const tip = page.locator("#tooltip");

  // Resting on a button shows its title; the click that opens the organizer
  // takes it down, and it does not come back over the organizer's bar.
  await page.hover("#btn-organize");
  await expect(tip).toHaveText("Organize pages");
  await expect(tip).toBeVisible();
  await page.click("#btn-organize");
  await expect(page.locator("#organize")).toBeVisible();
  await expect(tip).toBeHidden();
  const org = (await page.locator("#btn-organize").boundingBox())!;
  await page.mouse.move(org.x + org.width / 2 + 1, org.y + org.height / 2 + 1);
  await expect(tip).not.toHaveText("Organize pages");
  await page.click("#org-cancel");
  await expect(page.locator("#organize")).toBeHidden();

  // The view changing without any input (here the organizer opened by the
  // page itself) also takes a shown tooltip down.
  await page.mouse.move(0, 300);
  await page.hover("#btn-organize");
  await expect(tip).toHaveText("Organize pages");
  await page.evaluate(() => document.getElementById("btn-organize")!.click());
  await expect(page.locator("#organize")).toBeVisible();
  await expect(tip).toBeHidden();
  await page.keyboard.press("Escape");
  await expect(page.locator("#organize")).toBeHidden();

  // "More": the click opens the menu and ends the tooltip; moving over the
  // button or the menu's first item starts none.
  await page.mouse.move(0, 300);
  await page.hover("#btn-more");
  await expect(tip).toHaveText("More");
  await page.click("#btn-more");
  await expect(page.locator("#more-menu")).toBeVisible();
  await expect(tip).toHaveAttribute("data-state", "idle");
  const more = (await page.locator("#btn-more").boundingBox())!;
  await page.mouse.move(more.x + 4, more.y + 4);
  await expect(tip).toHaveAttribute("data-state", "idle");
  await page.locator("#more-menu button:visible").first().hover();
  await expect(tip).toHaveAttribute("data-state", "idle");
  await expect(tip).toBeHidden();
});

test("ten tabs shrink to share the strip, each with its close button", async ({ page, viewer }) => {
  const files = Array.from({ length: 10 }, (_, i) =>
    makePdf(viewer.dir, `Quarterly report ${String(i + 1).padStart(2, "0")}.pdf`, pages(1)),
  );
  await page.setViewportSize({ width: 1100, height: 760 });
  const host = await viewer.launch([]);
  await host.control("dialog", { answers: [files] });
  await page.click("#btn-open-big");
  await expect(page.locator("#tabs .tab")).toHaveCount(10);
  await expect(page.locator("#tabs .tab").first()).toHaveAttribute("aria-selected", "true");

  const measure = () =>
    page.evaluate(() => {
      const strip = document.getElementById("tabs")!;
      return {
        scrolls: strip.scrollWidth > strip.clientWidth,
        tabs: [...strip.querySelectorAll<HTMLElement>(".tab")].map((t) => ({
          name: t.querySelector<HTMLElement>(".tab-name")!.clientWidth,
          close: (({ width, height }) => `${width}x${height}`)(
            t.querySelector<HTMLElement>(".tab-close")!.getBoundingClientRect(),
          ),
        })),
      };
    });
  const crowded = await measure();
  expect(crowded.scrolls).toBe(false);
  for (const t of crowded.tabs) {
    expect(t.close).toBe("22x22");
    expect(t.name).toBeGreaterThan(0);
  }
  await page.locator("#tabs .tab").nth(4).locator(".tab-close").click();
  await expect(page.locator("#tabs .tab")).toHaveCount(9);
  await expect(page.locator("#tabs .tab").first()).toHaveAttribute("aria-selected", "true");

  // With few tabs every tab has its whole name and its close button.
  for (let i = 0; i < 5; i++) await page.keyboard.press("Control+w");
  await expect(page.locator("#tabs .tab")).toHaveCount(4);
  const roomy = await page.evaluate(() =>
    [...document.querySelectorAll<HTMLElement>("#tabs .tab")].map((t) => {
      const name = t.querySelector<HTMLElement>(".tab-name")!;
      return {
        whole: name.scrollWidth <= name.clientWidth,
        close: t.querySelector<HTMLElement>(".tab-close")!.offsetParent !== null,
      };
    }),
  );
  expect(roomy).toEqual(Array(4).fill({ whole: true, close: true }));
});
