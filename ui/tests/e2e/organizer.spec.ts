// The page organizer against the test host with the real commands: edits,
// saving over the file, split and extract, judged by pdftotext and pdfinfo,
// and the grid of a long document asking only for what is visible.
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import type { Page, Request } from "@playwright/test";
import { writePdf } from "./host";
import { expect, makePdf, pages, test } from "./viewer-fixtures";

/** A PDF with one page per label, each page showing its label. */
function labelledPdf(dir: string, name: string, labels: string[]): string {
  const objects = ["<< /Type /Catalog /Pages 2 0 R >>", "", "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"];
  const kids: string[] = [];
  labels.forEach((label, i) => {
    const n = 4 + i * 2;
    const text = `BT /F1 36 Tf 40 700 Td (${label}) Tj ET`;
    objects.push(
      `<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 3 0 R >> >> /Contents ${n + 1} 0 R >>`,
    );
    objects.push(`<< /Length ${text.length} >>\nstream\n${text}\nendstream`);
    kids.push(`${n} 0 R`);
  });
  objects[1] = `<< /Type /Pages /Kids [${kids.join(" ")}] /Count ${labels.length} >>`;
  return writePdf(dir, name, objects);
}

/** The text of every page of a file, one entry per page, as pdftotext reads it. */
function pageTexts(file: string): string[] {
  const info = execFileSync("pdfinfo", [file]).toString();
  const count = Number(/Pages:\s+(\d+)/.exec(info)![1]);
  return Array.from({ length: count }, (_, i) =>
    execFileSync("pdftotext", ["-f", String(i + 1), "-l", String(i + 1), file, "-"])
      .toString()
      .trim(),
  );
}

/** The rotation of every page, as pdfinfo reads it. */
function pageTurns(file: string, count: number): number[] {
  const out = execFileSync("pdfinfo", ["-f", "1", "-l", String(count), file]).toString();
  return [...out.matchAll(/Page\s+\d+ rot:\s+(\d+)/g)].map((m) => Number(m[1]));
}

const cell = (page: Page, n: number) =>
  page.locator(`#org-content .org-cell[aria-label="Page ${n}"], #org-content .org-cell[aria-label^="Page ${n} ("]`);
const labels = (page: Page) =>
  page.evaluate(() =>
    [...document.querySelectorAll<HTMLElement>("#org-content .org-cell")]
      .map((c) => ({ n: Number(c.querySelector(".org-label")!.textContent), t: c.style.transform }))
      .sort((a, b) => a.n - b.n)
      .map((c) => c.n),
  );

async function dragCell(page: Page, from: number, toX: number, toY: number): Promise<void> {
  const box = (await cell(page, from).boundingBox())!;
  await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
  await page.mouse.down();
  await page.mouse.move(toX, toY, { steps: 8 });
  await page.mouse.up();
}

test("reorder, turn, delete and insert pages of a second file, then save over the file", async ({ page, viewer }) => {
  const a = labelledPdf(viewer.dir, "a.pdf", ["Alpha1", "Alpha2", "Alpha3", "Alpha4", "Alpha5", "Alpha6"]);
  const b = labelledPdf(viewer.dir, "b.pdf", ["Beta1", "Beta2"]);
  const host = await viewer.launch([a]);
  await expect(page.locator("#page-count")).toHaveText("/ 6");
  await page.click("#btn-organize");
  await expect(page.locator("#organize")).toBeVisible();
  await expect(page.locator("#org-title")).toHaveText("a.pdf");
  await expect(page.locator("#org-content .org-cell")).toHaveCount(6);
  await expect(page.locator("#org-content .org-cell canvas")).toHaveCount(6);
  await expect(page.locator("#org-status")).toHaveText("6 pages");
  await expect(page.locator("#org-save")).toBeDisabled();
  await expect(page.locator("#org-undo")).toBeDisabled();

  // Drag page 3 onto the gap before page 1.
  const first = (await cell(page, 1).boundingBox())!;
  await dragCell(page, 3, first.x + 2, first.y + first.height / 2);
  await expect(page.locator("#org-status")).toHaveText("6 pages \u00b7 1 selected \u00b7 not saved");
  await expect(cell(page, 1)).toHaveClass(/selected/);

  // Turn what is now page 2 (Alpha1) right with the keyboard, and delete page 6.
  await cell(page, 2).click();
  await page.keyboard.press("Control+Shift+Equal");
  await cell(page, 6).click();
  await page.keyboard.press("Delete");
  await expect(page.locator("#org-content .org-cell")).toHaveCount(5);
  await expect(cell(page, 5)).toHaveClass(/selected/);

  // Insert the second file after page 1.
  await cell(page, 1).click();
  await host.control("dialog", { answers: [[b]] });
  await page.click("#org-insert");
  await expect(page.locator("#org-content .org-cell")).toHaveCount(7);
  await expect(cell(page, 2)).toHaveAttribute("aria-label", "Page 2 (from b.pdf)");
  await expect(cell(page, 2).locator(".org-source")).toHaveText("b.pdf \u00b7 p. 1");
  await expect(page.locator("#org-status")).toHaveText("7 pages \u00b7 2 selected \u00b7 not saved");

  // One history step per insertion; redo brings it back.
  await page.keyboard.press("Control+z");
  await expect(page.locator("#org-content .org-cell")).toHaveCount(5);
  await page.keyboard.press("Control+y");
  await expect(page.locator("#org-content .org-cell")).toHaveCount(7);
  expect(await labels(page)).toEqual([1, 2, 3, 4, 5, 6, 7]);

  await page.click("#org-save");
  await expect(page.locator("#organize")).toBeHidden();
  expect(pageTexts(a)).toEqual(["Alpha3", "Beta1", "Beta2", "Alpha1", "Alpha2", "Alpha4", "Alpha5"]);
  expect(pageTurns(a, 7)).toEqual([0, 0, 0, 90, 0, 0, 0]);
  execFileSync("qpdf", ["--check", a]);
  // The tab shows the new version.
  await expect(page.locator("#page-count")).toHaveText("/ 7");
});

test("split into ranges of pages and at the selection, and extract the selection", async ({ page, viewer }) => {
  const file = labelledPdf(
    viewer.dir,
    "nine.pdf",
    Array.from({ length: 9 }, (_, i) => `Leaf${i + 1}`),
  );
  const host = await viewer.launch([file]);
  await expect(page.locator("#page-count")).toHaveText("/ 9");
  await page.click("#btn-organize");
  await expect(page.locator("#org-content .org-cell")).toHaveCount(9);

  // Every n pages: the field starts at 5 and refuses 9.
  const everyDir = path.join(viewer.dir, "every");
  fs.mkdirSync(everyDir);
  await page.click("#org-split");
  await expect(page.locator("#dialog-title")).toHaveText("Split into several files");
  await expect(page.locator("#split-every")).toHaveValue("5");
  await expect(page.locator("#splitmode-selected")).toBeDisabled();
  await page.fill("#split-every", "9");
  await page.click("#dialog button.primary");
  await expect(page.locator("#dialog .dialog-error")).toHaveText("Enter a number of pages from 1 to 8.");
  await page.fill("#split-every", "4");
  await host.control("dialog", { answers: [everyDir] });
  await page.click("#dialog button.primary");
  await expect(page.locator("#toast")).toHaveText(`Saved 3 files in \u201c${everyDir}\u201d.`);
  expect(fs.readdirSync(everyDir).sort()).toEqual([
    "nine (part 1 of 3).pdf",
    "nine (part 2 of 3).pdf",
    "nine (part 3 of 3).pdf",
  ]);
  expect(pageTexts(path.join(everyDir, "nine (part 1 of 3).pdf"))).toEqual(["Leaf1", "Leaf2", "Leaf3", "Leaf4"]);
  expect(pageTexts(path.join(everyDir, "nine (part 3 of 3).pdf"))).toEqual(["Leaf9"]);

  // At the selected pages 1, 4 and 7.
  await cell(page, 1).click();
  await cell(page, 4).click({ modifiers: ["Control"] });
  await cell(page, 7).click({ modifiers: ["Control"] });
  await expect(page.locator("#org-status")).toHaveText("9 pages \u00b7 3 selected");
  const atDir = path.join(viewer.dir, "at");
  fs.mkdirSync(atDir);
  await page.click("#org-split");
  await expect(page.locator("label", { hasText: "At the selected pages (3 files)" })).toBeVisible();
  await page.check("#splitmode-selected");
  await host.control("dialog", { answers: [atDir] });
  await page.click("#dialog button.primary");
  await expect(page.locator("#toast")).toHaveText(`Saved 3 files in \u201c${atDir}\u201d.`);
  expect(pageTexts(path.join(atDir, "nine (part 2 of 3).pdf"))).toEqual(["Leaf4", "Leaf5", "Leaf6"]);
  expect(pageTexts(path.join(atDir, "nine (part 3 of 3).pdf"))).toEqual(["Leaf7", "Leaf8", "Leaf9"]);

  // Extract pages 1, 4 and 7 (the selection stays), after turning page 4 left.
  await page.keyboard.press("Home");
  await page.keyboard.press("ArrowRight");
  await page.keyboard.press("ArrowRight");
  await page.keyboard.press("ArrowRight");
  await page.keyboard.press("Control+Shift+Minus");
  await cell(page, 1).click();
  await cell(page, 4).click({ modifiers: ["Control"] });
  await cell(page, 7).click({ modifiers: ["Control"] });
  const out = path.join(viewer.dir, "picked.pdf");
  await host.control("dialog", { answers: [out] });
  await page.click("#org-extract");
  await expect(page.locator("#toast")).toHaveText("Saved 3 pages as \u201cpicked.pdf\u201d.");
  expect(pageTexts(out)).toEqual(["Leaf1", "Leaf4", "Leaf7"]);
  expect(pageTurns(out, 3)).toEqual([0, 270, 0]);
  await expect(page.locator("#organize")).toBeVisible();
  // The original was never touched.
  expect(pageTexts(file)).toHaveLength(9);

  // Closing with unsaved changes asks; Keep organizing keeps everything.
  await page.click("#org-cancel");
  await expect(page.locator("#dialog-title")).toHaveText("Discard your changes?");
  await page.click("#dialog button.secondary");
  await expect(page.locator("#organize")).toBeVisible();
  await expect(page.locator("#org-status")).toContainText("not saved");
  await page.keyboard.press("Escape");
  await page.click("#dialog button.primary");
  await expect(page.locator("#organize")).toBeHidden();
  await expect(page.locator("#page-count")).toHaveText("/ 9");
});

test("what the organizer refuses, and a base file changed by another program", async ({ page, viewer }) => {
  const plain = labelledPdf(viewer.dir, "plain.pdf", ["One", "Two", "Three"]);
  const locked = path.join(viewer.dir, "locked.pdf");
  execFileSync("qpdf", ["--encrypt", "", "owner-secret", "256", "--modify=none", "--assemble=n", "--", plain, locked]);
  await viewer.launch([locked, plain]);
  await expect(page.locator("#tabs .tab")).toHaveCount(2);
  await page.locator("#tabs .tab", { hasText: "locked.pdf" }).click();
  await page.click("#btn-organize");
  await expect(page.locator("#toast")).toHaveText("This document's owner does not allow changing its pages.");
  await expect(page.locator("#organize")).toBeHidden();

  await page.locator("#tabs .tab", { hasText: "plain.pdf" }).click();
  await page.click("#btn-organize");
  await expect(page.locator("#org-content .org-cell")).toHaveCount(3);
  await page.keyboard.press("Control+a");
  await expect(page.locator("#org-delete")).toBeDisabled();
  await page.keyboard.press("Delete");
  await expect(page.locator("#toast")).toHaveText(
    "A document needs at least one page. To keep some pages only, select them and choose Extract.",
  );
  await cell(page, 1).click();
  await page.keyboard.press("Delete");
  await expect(page.locator("#org-content .org-cell")).toHaveCount(2);

  // Another program rewrites the file while it is being organized: nothing is
  // written, the organizer closes and the tab shows the new version.
  labelledPdf(viewer.dir, "plain.pdf", ["New1", "New2", "New3", "New4"]);
  fs.utimesSync(plain, new Date(), new Date(Date.now() + 5000));
  await page.keyboard.press("Control+s");
  await expect(page.locator("#dialog-title")).toHaveText("The file was changed");
  await expect(page.locator("#dialog .dialog-text")).toContainText(
    "\u201cplain.pdf\u201d was changed by another program",
  );
  await page.click("#dialog button.primary");
  await expect(page.locator("#organize")).toBeHidden();
  await expect(page.locator("#page-count")).toHaveText("/ 4");
  expect(pageTexts(plain)).toEqual(["New1", "New2", "New3", "New4"]);
});

test("the grid of 2,000 pages asks only for the thumbnails near the visible rows", async ({ page, viewer }) => {
  const file = makePdf(viewer.dir, "long.pdf", pages(2000));
  await viewer.launch([file]);
  await expect(page.locator("#page-count")).toHaveText("/ 2000");
  await expect(page.locator("#content .page canvas.base").first()).toBeVisible();

  const thumbs: number[] = [];
  const cancels: number[] = [];
  const ids = new Map<number, number>();
  const watch = (req: Request) => {
    if (req.url().endsWith("/ipc/render_page")) {
      const body = req.postDataJSON() as { requestId: number; request: { page: number; page_width: number } };
      // The organizer's thumbnails fit a box of 128 x 164 pixels.
      if (body.request.page_width <= 128) {
        thumbs.push(body.request.page);
        ids.set(body.requestId, body.request.page);
      }
    } else if (req.url().endsWith("/ipc/cancel_render")) {
      const id = (req.postDataJSON() as { requestId: number }).requestId;
      if (ids.has(id)) cancels.push(ids.get(id)!);
    }
  };
  page.on("request", watch);

  await page.click("#btn-organize");
  await expect(page.locator("#org-content .org-cell")).not.toHaveCount(0);
  const grid = await page.evaluate(() => {
    const g = document.getElementById("org-grid")!;
    return {
      height: g.clientHeight,
      width: g.clientWidth,
      content: document.getElementById("org-content")!.offsetHeight,
    };
  });
  const cols = Math.max(1, Math.floor((grid.width - 32) / 156));
  expect(grid.content).toBe(Math.ceil(2000 / cols) * 212 + 32);
  // Rows within one row below the visible part.
  const rows = Math.ceil((grid.height + 212 - 16) / 212);
  await expect(page.locator("#org-content .org-cell")).toHaveCount(rows * cols);
  await expect.poll(() => thumbs.length).toBe(rows * cols);
  expect(Math.max(...thumbs)).toBe(rows * cols - 1);

  // Far down the grid: the cells there come, the earlier ones are dropped.
  thumbs.length = 0;
  await page.evaluate(() => (document.getElementById("org-grid")!.scrollTop = 212 * 120));
  await expect(cell(page, 120 * cols + 1)).toBeVisible();
  await expect.poll(() => page.locator("#org-content .org-cell").count()).toBeLessThanOrEqual((rows + 2) * cols);
  await expect.poll(() => thumbs.length).toBeGreaterThan(0);
  expect(thumbs.length).toBeLessThanOrEqual((rows + 2) * cols);
  for (const p of thumbs) {
    expect(p).toBeGreaterThanOrEqual(118 * cols);
    expect(p).toBeLessThan((121 + rows) * cols);
  }
  await expect(page.locator("#org-content .org-cell[aria-label='Page 1']")).toHaveCount(0);
  page.off("request", watch);
  // Ids cancelled belong to cells that were dropped before their answer came.
  for (const p of cancels) expect(p < 118 * cols || p >= (121 + rows) * cols).toBe(true);
});

test("the organizer bar keeps one row whose status is never cut: whole at the default window, scrolling sideways below it", async ({
  page,
  viewer,
}) => {
  const file = labelledPdf(
    viewer.dir,
    "Quarterly financial statements and annual report 2026 (final draft).pdf",
    Array.from({ length: 11 }, (_, i) => `Sheet${i + 1}`),
  );
  await page.setViewportSize({ width: 1100, height: 760 });
  await viewer.launch([file]);
  await expect(page.locator("#page-count")).toHaveText("/ 11");
  await page.click("#btn-organize");
  await expect(page.locator("#org-content .org-cell")).toHaveCount(11);
  await cell(page, 2).click();
  await page.keyboard.press("Control+Shift+Equal");
  const status = page.locator("#org-status");
  const layout = () =>
    page.evaluate(() => {
      const bar = document.querySelector<HTMLElement>(".org-bar")!;
      const s = document.getElementById("org-status")!;
      return { barFits: bar.scrollWidth <= bar.clientWidth, cut: s.scrollWidth > s.clientWidth, height: bar.offsetHeight };
    });

  // The default window shows the whole bar, the longest status whole in it.
  await page.keyboard.press("Control+a");
  await expect(status).toHaveText("11 pages \u00b7 11 selected \u00b7 not saved");
  expect(await layout()).toEqual({ barFits: true, cut: false, height: 52 });
  await expect(status).toBeInViewport({ ratio: 1 });
  await cell(page, 2).click();
  await expect(status).toHaveText("11 pages \u00b7 1 selected \u00b7 not saved");

  const buttons = ["insert", "rotate-left", "rotate-right", "delete", "extract", "split", "undo", "redo", "cancel"];
  // Narrower windows: the bar keeps its one row and scrolls sideways to
  // every button and to the whole status.
  for (const width of [1100, 801, 480]) {
    await page.setViewportSize({ width, height: width === 480 ? 360 : 760 });
    const fit = await layout();
    expect(fit, `at ${width} px`).toEqual({ barFits: width === 1100 ? true : fit.barFits, cut: false, height: 52 });
    for (const id of [...buttons, "save-as", "save", "status"]) {
      const item = page.locator(`#org-${id}`);
      if (width < 1100) await item.scrollIntoViewIfNeeded();
      await expect(item, `#org-${id} at ${width} px`).toBeInViewport({ ratio: 1 });
    }
    await expect(status).toHaveText("11 pages \u00b7 1 selected \u00b7 not saved");
  }
  expect((await layout()).barFits).toBe(false);
  // The buttons still work in the smallest window.
  await page.locator("#org-undo").scrollIntoViewIfNeeded();
  await page.click("#org-undo");
  await expect(status).toHaveText("11 pages \u00b7 1 selected");
});

test("a touch of the file is no change: the organizer saves, the watch stays; changed bytes are refused and reloaded", async ({
  page,
  viewer,
}) => {
  const plain = labelledPdf(viewer.dir, "plain.pdf", ["One", "Two", "Six"]);
  const requests = { stamps: 0, opens: 0 };
  page.on("requestfinished", (r) => {
    if (r.url().endsWith("/ipc/file_stamp")) requests.stamps += 1;
    if (r.url().endsWith("/ipc/open_document")) requests.opens += 1;
  });
  await viewer.launch([plain]);
  await expect(page.locator("#page-count")).toHaveText("/ 3");
  await expect.poll(() => requests.stamps).toBeGreaterThan(0);
  const opens = requests.opens;

  // A sync tool moves the time only. The watch checks every second and
  // reloads after the second check that sees a new stamp, under the check:
  // three checks after the touch have seen it, and no reload came of it.
  fs.utimesSync(plain, new Date(), new Date(Date.now() + 5000));
  const stamps = requests.stamps;
  await expect.poll(() => requests.stamps, { timeout: 60_000 }).toBeGreaterThanOrEqual(stamps + 3);
  expect(requests.opens).toBe(opens);

  // Organize, the file is touched again, save: the work is written.
  await page.click("#btn-organize");
  await expect(page.locator("#org-content .org-cell")).toHaveCount(3);
  await cell(page, 1).click();
  await page.keyboard.press("Delete");
  await expect(page.locator("#org-content .org-cell")).toHaveCount(2);
  fs.utimesSync(plain, new Date(), new Date(Date.now() + 10_000));
  await page.keyboard.press("Control+s");
  await expect(page.locator("#organize")).toBeHidden();
  await expect(page.locator("#page-count")).toHaveText("/ 2");
  expect(pageTexts(plain)).toEqual(["Two", "Six"]);

  // Another program rewrites the file at the same size and puts its time
  // back: only its bytes tell, and the save is refused.
  await page.click("#btn-organize");
  await expect(page.locator("#org-content .org-cell")).toHaveCount(2);
  await cell(page, 1).click();
  await page.keyboard.press("Delete");
  await expect(page.locator("#org-content .org-cell")).toHaveCount(1);
  rewriteInPlace(plain);
  await page.keyboard.press("Control+s");
  await expect(page.locator("#dialog-title")).toHaveText("The file was changed");
  await page.click("#dialog button.primary");
  await expect(page.locator("#organize")).toBeHidden();
  expect(pageTexts(plain)).toEqual(["Two", "Six"]);

  // The watch reloads such a change.
  const reloads = requests.opens;
  rewriteInPlace(plain);
  await expect.poll(() => requests.opens, { timeout: 60_000 }).toBeGreaterThan(reloads);
  await expect(page.locator("#page-count")).toHaveText("/ 2");
});

/** Rewrites the file in place with its last byte changed (a line end or a space, either is valid) and its times put back. */
function rewriteInPlace(file: string): void {
  const { atime, mtime } = fs.statSync(file);
  const bytes = fs.readFileSync(file);
  const last = bytes.length - 1;
  bytes[last] = bytes[last] === 0x0a ? 0x20 : 0x0a;
  fs.writeFileSync(file, bytes);
  fs.utimesSync(file, atime, mtime);
  expect(fs.statSync(file).mtime).toEqual(mtime);
}

test("a save refused for a page that cannot be read names that page, and goes through without it", async ({
  page,
  viewer,
}) => {
  // Page 3 draws a form (object 4) whose dictionary holds arrays nested
  // past any reader's depth: no reader reads that object.
  const form = "0 g 20 20 100 100 re f";
  const objects = [
    "<< /Type /Catalog /Pages 2 0 R >>",
    "",
    "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
    `<< /Type /XObject /Subtype /Form /BBox [0 0 200 200] /Zz ${"[".repeat(600)} /Length ${form.length} >>\nstream\n${form}\nendstream`,
  ];
  const kids: string[] = [];
  ["Uno", "Due", "Tre"].forEach((label, i) => {
    const n = 5 + i * 2;
    const text = `BT /F1 36 Tf 40 700 Td (${label}) Tj ET${i === 2 ? " /Fm Do" : ""}`;
    objects.push(
      `<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 3 0 R >> /XObject << /Fm 4 0 R >> >> /Contents ${n + 1} 0 R >>`,
    );
    objects.push(`<< /Length ${text.length} >>\nstream\n${text}\nendstream`);
    kids.push(`${n} 0 R`);
  });
  objects[1] = `<< /Type /Pages /Kids [${kids.join(" ")}] /Count 3 >>`;
  const file = writePdf(viewer.dir, "torn.pdf", objects);
  await viewer.launch([file]);
  await expect(page.locator("#page-count")).toHaveText("/ 3");
  await page.click("#btn-organize");
  await expect(page.locator("#org-content .org-cell")).toHaveCount(3);

  // Page 3 moved to the front: the refusal names it where the list shows it.
  await cell(page, 3).click();
  await page.keyboard.press("Alt+ArrowLeft");
  await page.keyboard.press("Alt+ArrowLeft");
  await expect(page.locator("#org-status")).toHaveText("3 pages \u00b7 1 selected \u00b7 not saved");
  await page.keyboard.press("Control+s");
  await expect(page.locator("#toast")).toHaveText(
    "Page 1 cannot be read: something it shows is damaged in the file. Leave that page out and the other pages can be saved.",
  );
  await expect(page.locator("#organize")).toBeVisible();
  expect(pageTexts(file)).toEqual(["Uno", "Due", "Tre"]);

  // Left out, the other pages are saved.
  await cell(page, 1).click();
  await page.keyboard.press("Delete");
  await expect(page.locator("#org-content .org-cell")).toHaveCount(2);
  await page.keyboard.press("Control+s");
  await expect(page.locator("#organize")).toBeHidden();
  expect(pageTexts(file)).toEqual(["Uno", "Due"]);
});

test("a save refused for a font every page draws names every page and offers nothing, after a delete too", async ({
  page,
  viewer,
}) => {
  // The font (object 3) holds arrays nested past any reader's depth: no
  // reader reads it.
  const objects = [
    "<< /Type /Catalog /Pages 2 0 R >>",
    "",
    `<< /Type /Font /Zz ${"[".repeat(600)} /Subtype /Type1 /BaseFont /Helvetica >>`,
  ];
  const kids: string[] = [];
  ["Uno", "Due", "Tre"].forEach((label, i) => {
    const n = 4 + i * 2;
    const text = `BT /F1 36 Tf 40 700 Td (${label}) Tj ET`;
    objects.push(
      `<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 3 0 R >> >> /Contents ${n + 1} 0 R >>`,
    );
    objects.push(`<< /Length ${text.length} >>\nstream\n${text}\nendstream`);
    kids.push(`${n} 0 R`);
  });
  objects[1] = `<< /Type /Pages /Kids [${kids.join(" ")}] /Count 3 >>`;
  const file = writePdf(viewer.dir, "fontless.pdf", objects);
  const before = fs.readFileSync(file);
  await viewer.launch([file]);
  await expect(page.locator("#page-count")).toHaveText("/ 3");
  await page.click("#btn-organize");
  await expect(page.locator("#org-content .org-cell")).toHaveCount(3);

  await cell(page, 2).click();
  await page.keyboard.press("Alt+ArrowRight");
  await expect(page.locator("#org-status")).toHaveText("3 pages \u00b7 1 selected \u00b7 not saved");
  await page.keyboard.press("Control+s");
  await expect(page.locator("#toast")).toHaveText(
    "Pages 1-3 cannot be read: something they show is damaged in the file.",
  );

  await cell(page, 1).click();
  await page.keyboard.press("Delete");
  await expect(page.locator("#org-content .org-cell")).toHaveCount(2);
  await page.keyboard.press("Control+s");
  await expect(page.locator("#toast")).toHaveText(
    "Pages 1-2 cannot be read: something they show is damaged in the file.",
  );
  await expect(page.locator("#organize")).toBeVisible();
  expect(fs.readFileSync(file).equals(before)).toBe(true);
});
