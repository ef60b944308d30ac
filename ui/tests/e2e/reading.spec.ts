import { execFileSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import type { Page } from "@playwright/test";
import { writePdf } from "./host";
import { expect, makePdf, pages, test } from "./viewer-fixtures";

/** Five letter pages with an outline: Chapter 1 (page 1), Chapter 2 (page 4) with Section 2.1 (page 5), and an Info dictionary. */
function outlinedPdf(dir: string): string {
  const objects = [
    "<< /Type /Catalog /Pages 2 0 R /Outlines 14 0 R >>",
    "",
    "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
  ];
  const kids: string[] = [];
  for (let i = 0; i < 5; i++) {
    const n = 4 + i * 2;
    const text = `BT /F1 48 Tf 40 700 Td (Page ${i + 1}) Tj ET`;
    objects.push(
      `<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 3 0 R >> >> /Contents ${n + 1} 0 R >>`,
    );
    objects.push(`<< /Length ${text.length} >>\nstream\n${text}\nendstream`);
    kids.push(`${n} 0 R`);
  }
  objects[1] = `<< /Type /Pages /Kids [${kids.join(" ")}] /Count 5 >>`;
  objects.push("<< /Type /Outlines /First 15 0 R /Last 16 0 R /Count 2 >>");
  objects.push("<< /Title (Chapter 1) /Parent 14 0 R /Next 16 0 R /Dest [4 0 R /XYZ 0 792 0] >>");
  objects.push(
    "<< /Title (Chapter 2) /Parent 14 0 R /Prev 15 0 R /First 17 0 R /Last 17 0 R /Count -1 /Dest [10 0 R /XYZ 0 792 0] >>",
  );
  objects.push("<< /Title (Section 2.1) /Parent 16 0 R /Dest [12 0 R /XYZ 0 792 0] >>");
  objects.push(
    "<< /Title (Annual report) /Author (Ada Lovelace) /Creator (Writer) /Producer (Press) /CreationDate (D:20240102030405Z) >>",
  );
  return writePdf(dir, "outlined.pdf", objects, "/Info 18 0 R ");
}

/** Captures what the page puts on the clipboard. */
async function captureClipboard(page: Page): Promise<void> {
  await page.addInitScript(() => {
    const w = window as unknown as { copied: string[] };
    w.copied = [];
    Object.defineProperty(navigator, "clipboard", {
      value: { writeText: async (t: string) => void w.copied.push(t) },
    });
  });
}
const copied = (page: Page) => page.evaluate(() => (window as unknown as { copied: string[] }).copied);

/** A point on a page given in page points from the top left. */
async function pointOn(page: Page, pageNo: number, x: number, y: number): Promise<{ x: number; y: number }> {
  const box = (await page.locator(`#content .page[data-page="${pageNo}"]`).boundingBox())!;
  const scale = box.width / 612;
  return { x: box.x + x * scale, y: box.y + y * scale };
}

test("select and copy: a drag across two pages, Ctrl+A, and a refused copy", async ({ page, viewer }) => {
  await captureClipboard(page);
  const file = makePdf(viewer.dir, "text.pdf", pages(3));
  await page.setViewportSize({ width: 1000, height: 1200 });
  await viewer.launch([file]);
  await expect(page.locator("#page-count")).toHaveText("/ 3");
  await page.locator("#zoom-input").fill("40");
  await page.locator("#zoom-input").press("Enter");
  await expect(page.locator('#content .page[data-page="2"]')).toBeInViewport();
  const start = await pointOn(page, 1, 30, 80);
  const end = await pointOn(page, 2, 260, 80);
  await page.mouse.move(start.x, start.y);
  await page.mouse.down();
  for (let i = 1; i <= 6; i++) {
    await page.mouse.move(start.x + ((end.x - start.x) * i) / 6, start.y + ((end.y - start.y) * i) / 6);
    await page.waitForTimeout(60);
  }
  await page.mouse.move(end.x, end.y);
  await page.mouse.up();
  await expect(page.locator('#content .page[data-page="1"] .sel').first()).toBeVisible();
  await page.keyboard.press("Control+c");
  await expect.poll(() => copied(page)).toEqual(["Page 1\r\nPage 2"]);

  // A click without movement clears the selection.
  await page.mouse.click(start.x, start.y + 200);
  await expect(page.locator("#content .sel")).toHaveCount(0);

  await page.keyboard.press("Control+a");
  await expect(page.locator("#content .sel").first()).toBeVisible();
  await page.keyboard.press("Control+c");
  await expect.poll(() => copied(page)).toEqual(["Page 1\r\nPage 2", "Page 1"]);

  // A double click selects the word under it. A third click is a press and
  // a release like any other: it selects nothing, so the copy after it
  // copies nothing, and the next copy is the word "1" double-clicked.
  const word = await pointOn(page, 1, 70, 75);
  await page.mouse.dblclick(word.x, word.y);
  await page.keyboard.press("Control+c");
  await expect.poll(() => copied(page)).toEqual(["Page 1\r\nPage 2", "Page 1", "Page"]);
  await page.mouse.click(word.x, word.y, { clickCount: 3 });
  await page.keyboard.press("Control+c");
  const digit = await pointOn(page, 1, 178, 75);
  await page.mouse.dblclick(digit.x, digit.y);
  await page.keyboard.press("Control+c");
  await expect.poll(() => copied(page)).toEqual(["Page 1\r\nPage 2", "Page 1", "Page", "1"]);

  // An owner who does not allow copying: the refusal shows although text is selected.
  const locked = path.join(viewer.dir, "locked.pdf");
  execFileSync("qpdf", ["--encrypt", "", "owner", "256", "--extract=n", "--", file, locked]);
  await viewer.launch([locked]);
  await expect(page.locator("#page-count")).toHaveText("/ 3");
  await page.keyboard.press("Control+a");
  await expect(page.locator("#content .sel").first()).toBeVisible();
  await page.keyboard.press("Control+c");
  await expect(page.locator("#toast")).toHaveText("This document's owner does not allow copying its text.");
  expect(await copied(page)).toEqual([]);
});

test("the shown pages' links are asked for at once, their text only once the pointer moves over them", async ({
  page,
  viewer,
}) => {
  const asked: { text: number[]; links: number[] } = { text: [], links: [] };
  const answered: number[] = [];
  page.on("request", (req) => {
    const kind = req.url().endsWith("/ipc/page_text") ? "text" : req.url().endsWith("/ipc/page_links") ? "links" : null;
    if (kind) asked[kind].push((req.postDataJSON() as { page: number }).page);
  });
  page.on("requestfinished", (req) => {
    if (req.url().endsWith("/ipc/page_links")) answered.push((req.postDataJSON() as { page: number }).page);
  });
  const file = makePdf(viewer.dir, "text.pdf", pages(6));
  await page.setViewportSize({ width: 1000, height: 1200 });
  await viewer.launch([file]);
  await expect(page.locator("#page-count")).toHaveText("/ 6");
  await expect.poll(() => answered.includes(0)).toBe(true);
  // Paging by keys: the links of the pages it shows, still no text.
  await page.locator("#scroller").focus();
  await page.keyboard.press("End");
  await expect.poll(() => answered.includes(5)).toBe(true);
  // The page has had its answers: text chained on them would be on its way.
  await page.evaluate(() => new Promise((done) => requestAnimationFrame(() => setTimeout(done, 0))));
  expect(asked.text).toEqual([]);

  // The pointer moves over the view: the shown pages' text, and the text of those paged to next.
  const box = (await page.locator("#scroller").boundingBox())!;
  await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
  await page.mouse.move(box.x + box.width / 2 + 20, box.y + box.height / 2 + 10);
  await expect.poll(() => asked.text).toContain(5);
  await page.keyboard.press("Home");
  await expect.poll(() => asked.text).toContain(0);
});

test("search through 2,000 pages while the page keeps answering; a new query replaces the old", async ({
  page,
  viewer,
}) => {
  test.setTimeout(300_000); // three searches through the whole file on a shared machine
  const file = makePdf(viewer.dir, "long.pdf", pages(2000, [300, 200]));
  await viewer.launch([file]);
  await expect(page.locator("#page-count")).toHaveText("/ 2000");

  await page.keyboard.press("Control+f");
  await expect(page.locator("#search-input")).toBeFocused();
  await page.keyboard.type("Page");
  await page.keyboard.press("Enter");
  // The first hit is selected as soon as its window answers, wherever the
  // view is by then; the keys below come after it (on a loaded machine the
  // first window can answer after a key, which would take the view back).
  await expect(page.locator("#search-count")).toHaveText(/^1 of /, { timeout: 45_000 });
  // While it runs the view still moves: each key's page shows before the
  // search is done (a search that ends first, on a quick machine, proves
  // nothing either way and only the page is checked).
  const movesWhileSearching = async (key: string, pageNumber: string) => {
    await page.keyboard.press(key);
    const first = await page.waitForFunction(
      (want) => {
        const at = (document.querySelector("#page-input") as HTMLInputElement).value;
        const count = document.querySelector("#search-count")?.textContent ?? "";
        if (at === want) return "moved";
        return count.endsWith("…") ? false : "search done";
      },
      pageNumber,
      { timeout: 60_000 },
    );
    if ((await first.jsonValue()) === "search done") {
      await expect(page.locator("#page-input")).toHaveValue(pageNumber);
    }
  };
  await page.locator("#scroller").focus();
  await movesWhileSearching("End", "2000");
  await movesWhileSearching("Home", "1");

  // A new query: only its hits count. "Page 19" is on 19, 190-199 and 1900-1999.
  await page.locator("#search-input").fill("Page 19");
  await page.locator("#search-input").press("Enter");
  await expect(page.locator("#search-count")).toHaveText("1 of 111", { timeout: 45_000 });
  await expect(page.locator("#page-input")).toHaveValue("19");
  await page.keyboard.press("F3");
  await expect(page.locator("#page-input")).toHaveValue("190");
  await expect(page.locator("#search-count")).toHaveText("2 of 111");
  await page.keyboard.press("Shift+F3");
  await page.keyboard.press("Shift+F3");
  await expect(page.locator("#search-count")).toHaveText("111 of 111");
  await expect(page.locator("#page-input")).toHaveValue("1999");
  await expect(page.locator("#content .hit.current")).toHaveCount(1);

  await page.locator("#search-input").fill("no such words");
  await page.locator("#search-input").press("Enter");
  await expect(page.locator("#search-count")).toHaveText("No results", { timeout: 45_000 });
  await expect(page.locator("#search-input")).toHaveClass(/no-results/);
  await page.keyboard.press("Escape");
  await expect(page.locator("#search-bar")).toBeHidden();
  await expect(page.locator("#scroller")).toBeFocused();
});

test("thumbnails render only near the view and navigate; the outline follows its targets", async ({ page, viewer }) => {
  const long = makePdf(viewer.dir, "long.pdf", pages(2000, [300, 200]));
  const outlined = outlinedPdf(viewer.dir);
  await viewer.launch([long]);
  await expect(page.locator("#page-count")).toHaveText("/ 2000");
  await page.keyboard.press("F4");
  await expect(page.locator("#sidebar")).toBeVisible();
  await expect(page.locator("#btn-sidebar")).toHaveAttribute("aria-pressed", "true");
  await expect(page.locator("#thumbs-content .thumb canvas").first()).toBeVisible();
  const made = await page.locator("#thumbs-content .thumb").count();
  expect(made).toBeGreaterThan(3);
  expect(made).toBeLessThan(40);
  await page.locator('#thumbs-content .thumb[data-page="3"]').click();
  await expect(page.locator("#page-input")).toHaveValue("3");
  await page.locator("#thumbs").focus();
  await page.keyboard.press("End");
  await expect(page.locator("#page-input")).toHaveValue("2000");
  // In view, with its picture: not merely made somewhere in the column.
  await expect(page.locator('#thumbs-content .thumb.current[data-page="2000"] canvas')).toBeInViewport();

  await viewer.launch([outlined]);
  await expect(page.locator("#page-count")).toHaveText("/ 5");
  await page.keyboard.press("F4");
  await page.locator("#tab-outline").click();
  await expect(page.locator("#outline .tree-label")).toHaveText(["Chapter 1", "Chapter 2"]);
  await page.locator("#outline .tree-label", { hasText: "Chapter 2" }).click();
  await expect(page.locator("#page-input")).toHaveValue("4");
  await page.locator("#outline .twisty").nth(1).click();
  await page.locator("#outline .tree-label", { hasText: "Section 2.1" }).click();
  await expect(page.locator("#page-input")).toHaveValue("5");
});

test("a file changed on disk is reloaded at the same page; a damaged version keeps the last one", async ({
  page,
  viewer,
}) => {
  const file = makePdf(viewer.dir, "watched.pdf", pages(5));
  await viewer.launch([file]);
  await expect(page.locator("#page-count")).toHaveText("/ 5");
  await page.locator("#page-input").fill("3");
  await page.locator("#page-input").press("Enter");
  await expect(page.locator("#page-input")).toHaveValue("3");

  await expect(page.locator('.page[data-page="3"] canvas.base')).toHaveCount(1);
  // Every frame until the new version is drawn shows page 3 with a picture:
  // the last version's until the new one's comes, never a white sheet; and
  // no frame shows the last version over a new page already drawn.
  await page.evaluate(() => {
    const w = window as unknown as { blankFrames: number; staleFrames: number };
    w.blankFrames = 0;
    w.staleFrames = 0;
    const look = () => {
      if (document.querySelectorAll('.page[data-page="3"] canvas.base').length === 0) w.blankFrames++;
      const drawn = document.querySelector('.page[data-page="3"]:not(.held) canvas.base');
      if (drawn && document.querySelector(".page.held")) w.staleFrames++;
      requestAnimationFrame(look);
    };
    requestAnimationFrame(look);
  });

  const copy = makePdf(viewer.dir, "next.pdf", pages(6));
  fs.copyFileSync(copy, file);
  await expect(page.locator("#toast")).toHaveText("Reloaded \u201cwatched.pdf\u201d: the file changed.");
  await expect(page.locator("#page-count")).toHaveText("/ 6");
  await expect(page.locator("#page-input")).toHaveValue("3");
  await expect(page.locator(".page.held")).toHaveCount(0);
  await expect(page.locator('.page[data-page="3"] canvas.base')).toHaveCount(1);
  expect(await page.evaluate(() => (window as unknown as { blankFrames: number }).blankFrames)).toBe(0);
  expect(await page.evaluate(() => (window as unknown as { staleFrames: number }).staleFrames)).toBe(0);

  fs.writeFileSync(file, "%PDF-1.7\nbroken\n");
  await expect(page.locator("#toast")).toHaveText(
    "\u201cwatched.pdf\u201d changed, but the new version could not be opened. The last version stays on screen.",
  );
  await expect(page.locator("#page-count")).toHaveText("/ 6");

  fs.rmSync(file);
  await expect(page.locator("#tabs .tab.missing")).toHaveCount(1);
  fs.copyFileSync(copy, file);
  await expect(page.locator("#tabs .tab.missing")).toHaveCount(0);
});

test("a reload keeps the thumbnails on screen and swaps each for the new version's", async ({ page, viewer }) => {
  const file = makePdf(viewer.dir, "panel.pdf", pages(8));
  await viewer.launch([file]);
  await expect(page.locator("#page-count")).toHaveText("/ 8");
  await page.keyboard.press("F4");
  const drawn = page.locator("#thumbs-content .thumb canvas");
  await expect(drawn.first()).toBeVisible();
  await expect.poll(() => drawn.count()).toBeGreaterThan(2);
  const shown = await page.evaluate(() =>
    [...document.querySelectorAll<HTMLElement>("#thumbs-content .thumb")]
      .filter((t) => t.querySelector("canvas"))
      .map((t) => t.dataset.page!),
  );
  // Every frame until the new pictures come shows each of those tiles with
  // a picture: the old version's, then the new one's.
  await page.evaluate((pagesShown) => {
    const w = window as unknown as { blankTiles: number };
    w.blankTiles = 0;
    const look = () => {
      for (const p of pagesShown) {
        if (!document.querySelector(`#thumbs-content .thumb[data-page="${p}"] canvas`)) w.blankTiles++;
      }
      requestAnimationFrame(look);
    };
    requestAnimationFrame(look);
  }, shown);

  // The new version's pages lie on their side: another picture, another column.
  fs.copyFileSync(makePdf(viewer.dir, "wide.pdf", pages(8, [792, 612])), file);
  await expect(page.locator("#toast")).toHaveText("Reloaded \u201cpanel.pdf\u201d: the file changed.");
  const landscape = () =>
    page.evaluate((pagesShown) => {
      return pagesShown.every((p) => {
        const c = document.querySelector<HTMLCanvasElement>(`#thumbs-content .thumb[data-page="${p}"] canvas`);
        return !!c && c.width > c.height;
      });
    }, shown);
  await expect.poll(landscape).toBe(true);
  expect(await page.evaluate(() => (window as unknown as { blankTiles: number }).blankTiles)).toBe(0);
  // Kept tiles stand where the new column puts them: one under the other, none overlapping.
  const boxes = await page.evaluate(() =>
    [...document.querySelectorAll<HTMLElement>("#thumbs-content .thumb")]
      .map((t) => ({ page: Number(t.dataset.page), top: t.offsetTop, bottom: t.offsetTop + t.offsetHeight }))
      .sort((a, b) => a.page - b.page),
  );
  for (let i = 1; i < boxes.length; i++) expect(boxes[i]!.top).toBeGreaterThanOrEqual(boxes[i - 1]!.bottom);
});

test("a page that cannot be drawn after its file changed on disk says only that", async ({ page, viewer }) => {
  const file = makePdf(viewer.dir, "kept.pdf", pages(30));
  await viewer.launch([file]);
  await expect(page.locator('.page[data-page="1"] canvas.base')).toHaveCount(1);
  await page.locator("#btn-more").click();
  await page.locator("#menu-auto-reload").click();
  await expect(page.locator("#menu-auto-reload")).toHaveAttribute("aria-checked", "false");

  fs.copyFileSync(makePdf(viewer.dir, "other.pdf", pages(31)), file);
  await page.locator("#page-input").fill("30");
  await page.locator("#page-input").press("Enter");
  const failed = page.locator('.page[data-page="30"]');
  await expect(failed).toHaveClass(/\bfailed\b/);
  await expect(failed).toHaveAttribute("title", "This page could not be displayed");
  expect(await failed.evaluate((el) => getComputedStyle(el, "::after").content)).toBe(
    '"This page could not be displayed"',
  );
});

test("the properties dialog agrees with pdfinfo", async ({ page, viewer }) => {
  const file = outlinedPdf(viewer.dir);
  const info = Object.fromEntries(
    execFileSync("pdfinfo", [file], { encoding: "utf8" })
      .split("\n")
      .filter((l) => l.includes(":"))
      .map((l) => [l.slice(0, l.indexOf(":")).trim(), l.slice(l.indexOf(":") + 1).trim()]),
  );
  await viewer.launch([file]);
  await expect(page.locator("#page-count")).toHaveText("/ 5");
  await page.keyboard.press("Control+d");
  const field = (name: string) => page.locator(`#dialog .props [data-field="${name}"]`);
  await expect(field("File")).toHaveText(path.basename(file));
  await expect(field("Pages")).toHaveText(info["Pages"]!);
  await expect(field("PDF version")).toHaveText(info["PDF version"]!);
  await expect(field("Title")).toHaveText(info["Title"]!);
  await expect(field("Author")).toHaveText(info["Author"]!);
  await expect(field("Application")).toHaveText(info["Creator"]!);
  await expect(field("PDF producer")).toHaveText(info["Producer"]!);
  await expect(field("Created")).toContainText("2024");
  await expect(field("Subject")).toHaveText("\u2014");
  await expect(field("Size")).toContainText(`${fs.statSync(file).size.toLocaleString("en-US")} bytes`);
  await expect(field("Page size")).toHaveText("Letter, 215.9 \u00d7 279.4 mm (8.5 \u00d7 11 in)");
  await expect(field("Security")).toHaveText("None");
  await page.keyboard.press("Escape");
  await expect(page.locator("#dialog")).toBeHidden();
});

test("a page render the back end dropped ends the print with its failure text", async ({ page, viewer }) => {
  await page.addInitScript(() => {
    window.printed = 0;
    window.print = () => void (window.printed = (window.printed as number) + 1);
  });
  const file = makePdf(viewer.dir, "print.pdf", pages(2));
  await viewer.launch([file]);
  await expect(page.locator("#page-count")).toHaveText("/ 2");
  // The user never cancels: the render of the second page comes back "cancelled".
  let printRenders = 0;
  await page.route("**/ipc/render_page", async (route) => {
    if (!(route.request().postData() ?? "").includes('"print":true') || ++printRenders < 2) return route.continue();
    await route.fulfill({
      status: 500,
      contentType: "application/json",
      body: JSON.stringify({ code: "cancelled", detail: "cancelled" }),
    });
  });
  await page.keyboard.press("Control+p");
  await expect(page.locator("#dialog-title")).toHaveText("Print");
  await page.locator("#dialog .actions button", { hasText: "Print" }).click();
  await expect(page.locator("#toast")).toHaveText("The document could not be prepared for printing.");
  await expect(page.locator("#dialog")).toBeHidden();
  expect(printRenders).toBe(2);
  expect(await page.locator("#print-root > .sheet").count()).toBe(0);
  expect(await page.evaluate(() => window.printed)).toBe(0);
});

test("a print the print system could not make is said as a failure", async ({ page, viewer }) => {
  const file = makePdf(viewer.dir, "print.pdf", pages(1));
  const host = await viewer.launch([file]);
  await expect(page.locator("#page-count")).toHaveText("/ 1");
  // The shell's event after the print window; sent again until the page listens.
  const toast = page.locator("#toast");
  await expect
    .poll(async () => {
      await host.control("event", { event: "print-failed", payload: { reason: "Error opening file" } });
      return toast.textContent();
    })
    .toBe("The document could not be printed.");
});
