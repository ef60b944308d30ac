import path from "node:path";
import fs from "node:fs";
import { damaged, expect, firstPageSize, makePdf, pages, probe, protect, test } from "./viewer-fixtures";

const tabNames = (page: import("@playwright/test").Page) => page.locator("#tabs .tab .tab-name").allTextContents();

test("the start-up document is painted and the first paint is reported", async ({ page, viewer }) => {
  const file = makePdf(viewer.dir, "start.pdf", pages(3));
  const host = await viewer.launch([file]);
  await expect(page.locator('#content .page[data-page="1"] canvas.base')).toHaveCount(1);
  await expect(page.locator("#page-count")).toHaveText("/ 3");
  await expect(page.locator("#tabs .tab")).toHaveAttribute("aria-selected", "true");
  // Each mark is a request of its own, so they may reach the log in any
  // order: wait for all of them.
  await expect
    .poll(async () => (await host.timing()).map((m) => m.name))
    .toEqual(
      expect.arrayContaining([
        "ui_first_paint",
        "ui_interface_started",
        "ui_startup_requested",
        "ui_startup_received",
        "ui_render_requested",
        "ui_render_received",
        "ui_canvas_filled",
      ]),
    );
  // The picture is the page: the rendered base image has ink on it.
  const inked = await page.evaluate(() => {
    const shown = document.querySelector<HTMLCanvasElement>("#content .page canvas.base")!;
    // The view's canvas holds its pixels as a bitmap: read through a copy.
    const c = document.createElement("canvas");
    c.width = shown.width;
    c.height = shown.height;
    c.getContext("2d")!.drawImage(shown, 0, 0);
    const d = c.getContext("2d")!.getImageData(0, 0, c.width, c.height).data;
    let dark = 0;
    for (let i = 0; i < d.length; i += 4) if (d[i]! < 128) dark++;
    return dark;
  });
  expect(inked).toBeGreaterThan(100);
});

test("zoom steps and fit modes change the page size", async ({ page, viewer }) => {
  const file = makePdf(viewer.dir, "zoom.pdf", pages(4));
  await viewer.launch([file]);
  await expect(page.locator("#content .page canvas.base").first()).toBeVisible();
  const fitWidth = await firstPageSize(page);

  await page.selectOption("#zoom-preset", "actual");
  await expect(page.locator("#zoom-input")).toHaveValue("100%");
  expect(await firstPageSize(page)).toEqual([816, 1056]);

  await page.click("#btn-zoom-in");
  await expect(page.locator("#zoom-input")).toHaveValue("110%");
  await page.click("#btn-zoom-in");
  await expect(page.locator("#zoom-input")).toHaveValue("125%");
  expect(await firstPageSize(page)).toEqual([1020, 1320]);
  await page.click("#btn-zoom-out");
  await expect(page.locator("#zoom-input")).toHaveValue("110%");

  await page.fill("#zoom-input", "50");
  await page.press("#zoom-input", "Enter");
  await expect(page.locator("#zoom-input")).toHaveValue("50%");
  expect(await firstPageSize(page)).toEqual([408, 528]);

  await page.selectOption("#zoom-preset", "fit-page");
  const viewport = await page.evaluate(() => document.getElementById("scroller")!.clientHeight);
  const [, h] = await firstPageSize(page);
  expect(h).toBeLessThanOrEqual(viewport - 24 + 1);
  expect(h).toBeGreaterThan(viewport - 60);

  await page.selectOption("#zoom-preset", "fit-width");
  expect(await firstPageSize(page)).toEqual(fitWidth);
  // Keys go through the keyboard map to the same operations.
  await page.keyboard.press("Control+1");
  await expect(page.locator("#zoom-input")).toHaveValue("100%");
});

test("fit width measures the current page, and a wider page scrolls sideways", async ({ page, viewer }) => {
  const A4: [number, number] = [595, 842];
  const file = makePdf(viewer.dir, "mixed.pdf", [A4, [842, 595], A4]);
  await viewer.launch([file]);
  await expect(page.locator("#page-count")).toHaveText("/ 3");
  await page.locator("#scroller").focus();
  await page.keyboard.press("Control+2");
  // The current (portrait) page fills the view less its 16 px margins; the
  // content is as wide as the landscape page at that zoom, and scrolls
  // sideways to it.
  const shown = () =>
    page.evaluate(() => {
      const s = document.getElementById("scroller")!;
      const first = parseFloat(document.querySelector<HTMLElement>('#content .page[data-page="1"]')!.style.width);
      return { gap: s.clientWidth - 32 - first, wide: s.scrollWidth - 32 - (first * 842) / 595 };
    });
  await expect.poll(async () => Math.abs((await shown()).gap) < 1).toBe(true);
  expect(Math.abs((await shown()).wide)).toBeLessThan(2);
});

test("a page at 400 % is covered by tiles over a reduced base image", async ({ page, viewer }) => {
  const file = makePdf(viewer.dir, "tiles.pdf", pages(2));
  await viewer.launch([file]);
  await expect(page.locator("#content .page canvas.base").first()).toBeVisible();
  await page.selectOption("#zoom-preset", "4");
  await expect(page.locator('#content .page[data-page="1"] canvas.tile').first()).toBeVisible();
  const p1 = (await probe(page)).pages.find((p) => p.page === 1)!;
  // 612 x 792 pt at 400 % is 3264 x 4224 device pixels: the base is capped at 4,000,000 pixels.
  expect([p1.width, p1.height]).toEqual([3264, 4224]);
  await expect.poll(async () => (await probe(page)).pages.find((p) => p.page === 1)!.base).toEqual([1758, 2275]);
  const tile = await page.evaluate(() => {
    const t = document.querySelector<HTMLCanvasElement>('#content .page[data-page="1"] canvas.tile')!;
    return [t.width, t.height];
  });
  expect(tile[0]).toBeLessThanOrEqual(1024);
  // Back at a small zoom the page needs no tiles.
  await page.selectOption("#zoom-preset", "1");
  await expect(page.locator("#content canvas.tile")).toHaveCount(0);
});

test("quick Page Down presses each move the view one screen", async ({ page, viewer }) => {
  const file = makePdf(viewer.dir, "long.pdf", pages(40));
  await viewer.launch([file]);
  await expect(page.locator('#content .page[data-page="1"] canvas.base')).toHaveCount(1);
  const scroller = page.locator("#scroller");
  const screen = await scroller.evaluate((el) => 0.9 * el.clientHeight);
  const top = () => scroller.evaluate((el) => el.scrollTop);
  // Presses as fast as the keyboard sends them.
  for (let i = 0; i < 7; i++) await page.keyboard.press("PageDown");
  await expect.poll(top).toBeGreaterThan(7 * screen - 2);
  expect(await top()).toBeLessThan(7 * screen + 2);
  // Nine presses inside one task: none of their scrolls has shown when the next comes.
  await page.evaluate(() => {
    for (let i = 0; i < 9; i++) window.dispatchEvent(new KeyboardEvent("keydown", { key: "PageDown", bubbles: true }));
  });
  await expect.poll(top).toBeGreaterThan(16 * screen - 2);
  expect(await top()).toBeLessThan(16 * screen + 2);
  for (let i = 0; i < 3; i++) await page.keyboard.press("PageUp");
  await expect.poll(top).toBeLessThan(13 * screen + 2);
  expect(await top()).toBeGreaterThan(13 * screen - 2);
});

test("turning the view swaps the page sides and keeps the page", async ({ page, viewer }) => {
  const file = makePdf(viewer.dir, "turn.pdf", pages(6, [400, 600]));
  await viewer.launch([file]);
  await page.selectOption("#zoom-preset", "actual");
  await page.fill("#page-input", "4");
  await page.press("#page-input", "Enter");
  await expect(page.locator("#page-input")).toHaveValue("4");
  const before = (await probe(page)).pages.find((p) => p.page === 4)!;
  await page.click("#btn-rotate-cw");
  await expect(page.locator("#page-input")).toHaveValue("4");
  const after = (await probe(page)).pages.find((p) => p.page === 4)!;
  expect([after.width, after.height]).toEqual([before.height, before.width]);
  await expect.poll(async () => (await probe(page)).pages.find((p) => p.page === 4)!.base).toEqual([800, 533]);
  const top = await page.evaluate(() => {
    const el = document.querySelector<HTMLElement>('#content .page[data-page="4"]')!;
    return parseFloat(el.style.top) - document.getElementById("scroller")!.scrollTop;
  });
  expect(top).toBeCloseTo(12, 0);
  await page.click("#btn-rotate-ccw");
  const back = (await probe(page)).pages.find((p) => p.page === 4)!;
  expect([back.width, back.height]).toEqual([before.width, before.height]);
});

test("two documents in tabs keep their own view, and opening one again shows its tab", async ({ page, viewer }) => {
  const a = makePdf(viewer.dir, "a.pdf", pages(20));
  const b = makePdf(viewer.dir, "b.pdf", pages(5, [500, 500]));
  const host = await viewer.launch([a]);
  await expect(page.locator("#page-count")).toHaveText("/ 20");
  await page.selectOption("#zoom-preset", "1.5");
  await page.fill("#page-input", "12");
  await page.press("#page-input", "Enter");
  await page.click("#btn-rotate-cw");

  await host.control("dialog", { answers: [[b]] });
  await page.click("#btn-open");
  await expect(page.locator("#page-count")).toHaveText("/ 5");
  expect(await tabNames(page)).toEqual(["a.pdf", "b.pdf"]);
  await page.selectOption("#zoom-preset", "0.5");

  await page.locator("#tabs .tab").first().click();
  await expect(page.locator("#page-count")).toHaveText("/ 20");
  await expect(page.locator("#page-input")).toHaveValue("12");
  await expect(page.locator("#zoom-input")).toHaveValue("150%");
  const p12 = (await probe(page)).pages.find((p) => p.page === 12)!;
  expect(p12.width).toBeGreaterThan(p12.height);

  await page.locator("#tabs .tab").nth(1).click();
  await expect(page.locator("#zoom-input")).toHaveValue("50%");

  // The same file again, by the dialog and by a second launch: no new tab.
  await host.control("dialog", { answers: [a] });
  await page.click("#btn-open");
  await expect(page.locator("#tabs .tab").first()).toHaveAttribute("aria-selected", "true");
  await host.control("second_launch", { args: [b], cwd: viewer.dir });
  await expect(page.locator("#tabs .tab").nth(1)).toHaveAttribute("aria-selected", "true");
  expect(await tabNames(page)).toEqual(["a.pdf", "b.pdf"]);

  // Closing the shown tab shows its neighbour; closing the last shows the start card.
  await page.keyboard.press("Control+w");
  expect(await tabNames(page)).toEqual(["a.pdf"]);
  await page.keyboard.press("Control+w");
  await expect(page.locator("#empty")).toBeVisible();
  await expect(page.locator("#empty-title")).toHaveText("Open a PDF");
  await expect(page.locator("#tabbar")).toBeHidden();
});

test("the password prompt opens a protected file", async ({ page, viewer }) => {
  const plain = makePdf(viewer.dir, "plain.pdf", pages(2));
  const locked = protect(plain, path.join(viewer.dir, "locked.pdf"), "open sesame");
  await viewer.launch([locked]);
  await expect(page.locator("#dialog")).toBeVisible();
  await expect(page.locator("#dialog-title")).toHaveText("Password required");
  await expect(page.locator("#password-input")).not.toHaveAttribute("placeholder", /.*/);
  await expect(page.getByRole("textbox", { name: "Password" })).toBeFocused();
  await page.click("#dialog button.primary");
  await expect(page.locator(".dialog-error")).toHaveText("Type the password, then choose Open.");
  await page.fill("#password-input", "wrong");
  await page.press("#password-input", "Enter");
  await expect(page.locator(".dialog-error")).toHaveText("That password is not right. Try again.");
  await page.fill("#password-input", "open sesame");
  await page.press("#password-input", "Enter");
  await expect(page.locator("#dialog")).toBeHidden();
  await expect(page.locator("#page-count")).toHaveText("/ 2");
  await expect(page.locator("#content .page canvas.base").first()).toBeVisible();
  expect(await tabNames(page)).toEqual(["locked.pdf"]);
});

test("cancelling the password of the only document shows the error card", async ({ page, viewer }) => {
  const locked = protect(makePdf(viewer.dir, "p.pdf", pages(1)), path.join(viewer.dir, "locked.pdf"), "x");
  await viewer.launch([locked]);
  await expect(page.locator("#dialog")).toBeVisible();
  await page.keyboard.press("Escape");
  await expect(page.locator("#empty-title")).toHaveText("This file could not be opened");
  await expect(page.locator("#empty-text")).toHaveText(
    "This PDF is protected with a password. Open it again to enter the password.",
  );
});

test("a damaged file shows the error card, replaced by the next document", async ({ page, viewer }) => {
  const bad = damaged(viewer.dir, "broken.pdf");
  const good = makePdf(viewer.dir, "good.pdf", pages(1));
  const host = await viewer.launch([bad]);
  await expect(page.locator("#empty-title")).toHaveText("This file could not be opened");
  await expect(page.locator("#empty-text")).toHaveText("This file is not a PDF, or it is too damaged to open.");
  await expect.poll(async () => (await host.timing()).map((m) => m.name)).toContain("ui_error_shown");
  await host.control("dialog", { answers: [good] });
  await page.click("#btn-open-big");
  await expect(page.locator("#empty")).toBeHidden();
  await expect(page.locator("#content .page canvas.base")).toHaveCount(1);
});

test("a drop of a PDF and a text file opens the PDF and says one file was skipped", async ({ page, viewer }) => {
  const pdf = makePdf(viewer.dir, "dropped.pdf", pages(2));
  const txt = path.join(viewer.dir, "notes.txt");
  fs.writeFileSync(txt, "not a pdf");
  const host = await viewer.launch([]);
  await expect(page.locator("#empty")).toBeVisible();
  // An event nobody listens to yet is dropped: the page's drop listener first.
  await expect.poll(async () => (await host.timing()).some((m) => m.name === "ui_drop_listener_ready")).toBe(true);
  await host.control("event", { event: "drag", payload: { type: "over", position: { x: 10, y: 10 } } });
  await expect(page.locator("#drop-hint")).toBeVisible();
  await host.control("event", {
    event: "drag",
    payload: { type: "drop", paths: [pdf, txt], position: { x: 10, y: 10 } },
  });
  await expect(page.locator("#drop-hint")).toBeHidden();
  await expect(page.locator("#toast")).toHaveText("Skipped 1 file that is not a PDF.");
  await expect(page.locator("#page-count")).toHaveText("/ 2");
  expect(await tabNames(page)).toEqual(["dropped.pdf"]);
});

test("a second launch during an open dialog opens its file after the dialog closes", async ({ page, viewer }) => {
  const first = makePdf(viewer.dir, "first.pdf", pages(1));
  const locked = protect(makePdf(viewer.dir, "l.pdf", pages(1)), path.join(viewer.dir, "locked.pdf"), "pw");
  const later = makePdf(viewer.dir, "later.pdf", pages(3));
  const host = await viewer.launch([first]);
  await expect(page.locator("#page-count")).toHaveText("/ 1");
  await host.control("dialog", { answers: [[locked]] });
  await page.click("#btn-open");
  await expect(page.locator("#dialog")).toBeVisible();
  await host.control("second_launch", { args: [later], cwd: viewer.dir });
  await expect(page.locator("#toast")).toHaveText("\u201clater.pdf\u201d opens when you are done here.");
  // The message lies under the dialog's backdrop, and above the organizer.
  const layers = await page.evaluate(() =>
    ["organize", "toast", "dialog"].map((id) => {
      const el = document.getElementById(id)!;
      return { parent: el.parentElement!.id, z: Number(getComputedStyle(el).zIndex) };
    }),
  );
  expect(new Set(layers.map((l) => l.parent)).size).toBe(1);
  expect(layers[0]!.z).toBeLessThan(layers[1]!.z);
  expect(layers[1]!.z).toBeLessThan(layers[2]!.z);
  expect(await tabNames(page)).toEqual(["first.pdf"]);
  await page.click("#dialog button.secondary");
  await expect(page.locator("#dialog")).toBeHidden();
  await expect(page.locator("#page-count")).toHaveText("/ 3");
  expect(await tabNames(page)).toEqual(["first.pdf", "later.pdf"]);
});
