// The document tools of the More menu against the real commands: protection,
// cleaning, page images, photos, compression and text recognition, with the
// files they write checked by independent tools.
import { execFileSync } from "node:child_process";
import crypto from "node:crypto";
import fs from "node:fs";
import path from "node:path";
import zlib from "node:zlib";
import type { Page, Route } from "@playwright/test";
import { writePdf } from "./host";
import { expect, makePdf, pages, test, type ViewerHost } from "./viewer-fixtures";

async function menu(page: Page, id: string): Promise<void> {
  await page.locator("#btn-more").click();
  await page.locator(`#${id}`).click();
}

const dialog = (page: Page) => page.locator("#dialog");
const button = (page: Page, name: string | RegExp) => page.locator("#dialog .actions button", { hasText: name });

async function answerDialogs(host: ViewerHost, ...answers: unknown[]): Promise<void> {
  await host.control("dialog", { answers });
}

function encryption(file: string, password?: string): string {
  const args = ["--show-encryption", file];
  if (password) args.push(`--password=${password}`);
  return execFileSync("qpdf", args, { encoding: "utf8" });
}

function qpdfCheck(file: string, password?: string): void {
  const args = ["--check", file];
  if (password) args.push(`--password=${password}`);
  execFileSync("qpdf", args, { encoding: "utf8" });
}

/** Width and height of a PNG file, from its header. */
function pngSize(file: string): [number, number] {
  const bytes = fs.readFileSync(file);
  return [bytes.readUInt32BE(16), bytes.readUInt32BE(20)];
}

/** A small RGB PNG of one colour. */
function writePng(file: string, width: number, height: number, rgb: [number, number, number]): string {
  const crcTable = Array.from({ length: 256 }, (_, n) => {
    let c = n;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    return c >>> 0;
  });
  const crc = (buf: Buffer) => {
    let c = 0xffffffff;
    for (const b of buf) c = crcTable[(c ^ b) & 0xff]! ^ (c >>> 8);
    return (c ^ 0xffffffff) >>> 0;
  };
  const chunk = (type: string, data: Buffer) => {
    const len = Buffer.alloc(4);
    len.writeUInt32BE(data.length);
    const body = Buffer.concat([Buffer.from(type, "latin1"), data]);
    const sum = Buffer.alloc(4);
    sum.writeUInt32BE(crc(body));
    return Buffer.concat([len, body, sum]);
  };
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(width, 0);
  ihdr.writeUInt32BE(height, 4);
  ihdr[8] = 8;
  ihdr[9] = 2;
  const row = Buffer.concat([Buffer.from([0]), Buffer.from(Array.from({ length: width }, () => rgb).flat())]);
  const raw = Buffer.concat(Array.from({ length: height }, () => row));
  fs.writeFileSync(
    file,
    Buffer.concat([
      Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
      chunk("IHDR", ihdr),
      chunk("IDAT", zlib.deflateSync(raw)),
      chunk("IEND", Buffer.alloc(0)),
    ]),
  );
  return file;
}

/**
 * Pages each drawing a photo-like image of `side` pixels (random noise,
 * deflated) at 144 points, far finer than any compression level keeps.
 */
function imagePdf(dir: string, name: string, count: number, side: number): string {
  const objects: string[] = ["<< /Type /Catalog /Pages 2 0 R >>", ""];
  const kids: string[] = [];
  const blobs: Buffer[] = [];
  for (let i = 0; i < count; i++) {
    const n = 3 + i * 3;
    const draw = "q 144 0 0 144 20 20 cm /Im0 Do Q";
    objects.push(
      `<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] /Resources << /XObject << /Im0 ${n + 2} 0 R >> >> /Contents ${n + 1} 0 R >>`,
    );
    objects.push(`<< /Length ${draw.length} >>\nstream\n${draw}\nendstream`);
    const data = zlib.deflateSync(crypto.randomBytes(side * side * 3), { level: 1 });
    blobs.push(data);
    objects.push(
      `<< /Type /XObject /Subtype /Image /Width ${side} /Height ${side} /ColorSpace /DeviceRGB /BitsPerComponent 8 /Filter /FlateDecode /Length ${data.length} >>\nstream\n@@BLOB${i}@@\nendstream`,
    );
    kids.push(`${n} 0 R`);
  }
  objects[1] = `<< /Type /Pages /Kids [${kids.join(" ")}] /Count ${count} >>`;
  // Written by hand: the image streams are binary.
  let out = Buffer.from("%PDF-1.5\n%\xe2\xe3\xcf\xd3\n", "latin1");
  const offsets: number[] = [];
  objects.forEach((body, i) => {
    offsets.push(out.length);
    const m = /@@BLOB(\d+)@@/.exec(body);
    const head = `${i + 1} 0 obj\n`;
    if (m) {
      const [before, after] = body.split(m[0]);
      out = Buffer.concat([
        out,
        Buffer.from(head + before, "latin1"),
        blobs[Number(m[1])]!,
        Buffer.from(`${after}\nendobj\n`, "latin1"),
      ]);
    } else {
      out = Buffer.concat([out, Buffer.from(`${head}${body}\nendobj\n`, "latin1")]);
    }
  });
  const xref = out.length;
  let tail = `xref\n0 ${objects.length + 1}\n0000000000 65535 f \n`;
  for (const off of offsets) tail += `${String(off).padStart(10, "0")} 00000 n \n`;
  tail += `trailer\n<< /Size ${objects.length + 1} /Root 1 0 R >>\nstartxref\n${xref}\n%%EOF\n`;
  const file = path.join(dir, name);
  fs.writeFileSync(file, Buffer.concat([out, Buffer.from(tail, "latin1")]));
  return file;
}

test("protect with a password, then remove it into a new file", async ({ page, viewer }) => {
  const file = makePdf(viewer.dir, "Report.PDF", pages(2));
  const host = await viewer.launch([file]);
  await expect(page.locator("#page-count")).toHaveText("/ 2");
  await expect(page.locator("#menu-remove-password")).toBeHidden();

  await menu(page, "menu-password");
  await expect(page.locator("#dialog-title")).toHaveText("Protect with a password");
  await expect(page.locator("#pw-new")).toBeFocused();
  await expect(page.locator("#save-over")).toBeChecked();
  await expect(page.locator("label", { has: page.locator("#save-over") })).toHaveText(
    "Save over \u201cReport.PDF\u201d",
  );

  // The rule's messages and where the focus goes.
  await page.locator("#pw-confirm").fill("secret");
  await button(page, "Protect").click();
  await expect(page.locator(".dialog-error")).toHaveText("Type a password.");
  await expect(page.locator("#pw-new")).toBeFocused();
  await page.locator("#pw-new").fill("secret!");
  await button(page, "Protect").click();
  await expect(page.locator(".dialog-error")).toHaveText("The two passwords are not the same.");
  await expect(page.locator("#pw-confirm")).toBeFocused();
  await page.locator("#pw-new").fill("pass\tword");
  await page.locator("#pw-confirm").fill("pass\tword");
  await button(page, "Protect").click();
  await expect(page.locator(".dialog-error")).toHaveText("The password cannot contain control characters.");
  await page.locator("#pw-show").check();
  await expect(page.locator("#pw-new")).toHaveAttribute("type", "text");

  await page.locator("#pw-new").fill("s\u00e9cret 1");
  await page.locator("#pw-confirm").fill("s\u00e9cret 1");
  await page.locator("#pw-confirm").press("Enter");
  await expect(page.locator("#toast")).toHaveText("\u201cReport.PDF\u201d is protected with a password now.");
  expect(encryption(file, "s\u00e9cret 1")).toContain("User password = s\u00e9cret 1");
  qpdfCheck(file, "s\u00e9cret 1");

  // The tab now holds the new password, so Remove password is offered.
  await page.locator("#btn-more").click();
  await expect(page.locator("#menu-remove-password")).toBeVisible();
  await page.locator("#menu-remove-password").click();
  await expect(page.locator("#dialog-title")).toHaveText("Remove password");
  await expect(dialog(page)).toContainText("\u201cReport.PDF\u201d will open without a password.");
  await page.locator("#save-copy").check();
  const copy = path.join(viewer.dir, "Report (unlocked).pdf");
  await answerDialogs(host, copy);
  await button(page, "Remove password").click();
  await expect(page.locator("#toast")).toHaveText("\u201cReport (unlocked).pdf\u201d opens without a password now.");
  expect(encryption(copy)).toContain("File is not encrypted");
  expect(encryption(file, "s\u00e9cret 1")).toMatch(/R = 6/);
  qpdfCheck(copy);
  // The new file stays closed: the tab keeps its own file and its password.
  await expect(page.locator("#tabs .tab .tab-name")).toHaveText(["Report.PDF"]);
  await page.locator("#btn-more").click();
  await expect(page.locator("#menu-remove-password")).toBeVisible();
  await page.keyboard.press("Escape");

  // Protecting into a new file leaves it closed as well.
  await menu(page, "menu-password");
  await page.locator("#pw-change").check();
  await page.locator("#pw-new").fill("other");
  await page.locator("#pw-confirm").fill("other");
  await page.locator("#save-copy").check();
  const again = path.join(viewer.dir, "Report (protected).pdf");
  await answerDialogs(host, again);
  await button(page, "Save").click();
  await expect(page.locator("#toast")).toHaveText(
    "\u201cReport (protected).pdf\u201d is protected with a password now.",
  );
  await expect(page.locator("#dialog")).toBeHidden();
  await expect(page.locator("#tabs .tab .tab-name")).toHaveText(["Report.PDF"]);
  expect(encryption(again, "other")).toContain("User password = other");

  // The protected document offers to change or remove the password.
  await menu(page, "menu-password");
  await expect(page.locator("#dialog-title")).toHaveText("Password");
  await expect(page.locator("#pw-remove")).toBeChecked();
  await expect(page.locator("#pw-new")).toBeDisabled();
  await page.locator("#pw-change").check();
  await expect(page.locator("#pw-new")).toBeEnabled();
  await page.locator("#pw-remove").check();
  await button(page, "Save").click();
  await expect(page.locator("#toast")).toHaveText("\u201cReport.PDF\u201d opens without a password now.");
  expect(encryption(file)).toContain("File is not encrypted");
  await page.locator("#btn-more").click();
  await expect(page.locator("#menu-remove-password")).toBeHidden();
});

test("saving over a file another program rewrote writes nothing and shows the new version", async ({
  page,
  viewer,
}) => {
  const file = makePdf(viewer.dir, "shared.pdf", pages(2));
  await viewer.launch([file]);
  await expect(page.locator("#page-count")).toHaveText("/ 2");
  await menu(page, "menu-password");
  await page.locator("#pw-new").fill("secret");
  await page.locator("#pw-confirm").fill("secret");
  // Another program writes a three-page version while the dialog is open.
  makePdf(viewer.dir, "shared.pdf", pages(3));
  const rewritten = fs.readFileSync(file);
  await button(page, "Protect").click();
  await expect(page.locator("#dialog-title")).toHaveText("The file was changed");
  await expect(dialog(page)).toContainText(
    "\u201cshared.pdf\u201d was changed by another program after Vellora opened it, so nothing was saved",
  );
  await expect(page.locator("#page-count")).toHaveText("/ 3");
  await button(page, "OK").click();
  await expect(dialog(page)).toBeHidden();
  expect(fs.readFileSync(file).equals(rewritten)).toBe(true);
  expect(encryption(file)).toContain("File is not encrypted");

  // The next write compares with the version now shown, and goes ahead.
  await menu(page, "menu-password");
  await page.locator("#pw-new").fill("secret");
  await page.locator("#pw-confirm").fill("secret");
  await button(page, "Protect").click();
  await expect(page.locator("#toast")).toHaveText("\u201cshared.pdf\u201d is protected with a password now.");
  expect(encryption(file, "secret")).toContain("User password = secret");

  // A file deleted meanwhile is not stopped by the comparison: the write's own error shows.
  fs.rmSync(file);
  await expect(page.locator(".tab")).toHaveClass(/missing/);
  await menu(page, "menu-password");
  await button(page, "Save").click();
  await expect(page.locator("#toast")).toHaveText(
    "A file that was needed could not be found. It may have been moved, renamed or deleted.",
  );
  expect(fs.existsSync(file)).toBe(false);
});

test("removing hidden information shows what was found first", async ({ page, viewer }) => {
  const content = "BT /F1 24 Tf 20 40 Td (Hello) Tj ET";
  const file = writePdf(
    viewer.dir,
    "hidden.pdf",
    [
      "<< /Type /Catalog /Pages 2 0 R /OpenAction 6 0 R >>",
      "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 100] /Resources << /Font << /F1 5 0 R >> >> /Contents 4 0 R /AA << /O << /S /URI /URI (http://example.invalid/) >> >> >>",
      `<< /Length ${content.length} >>\nstream\n${content}\nendstream`,
      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
      "<< /S /JavaScript /JS (app.beep) >>",
      "<< /Title (Secret plans) /Author (Ada) >>",
    ],
    "/Info 7 0 R ",
  );
  const host = await viewer.launch([file]);
  await expect(page.locator("#page-count")).toHaveText("/ 1");
  await menu(page, "menu-clean");
  await expect(page.locator("#dialog-title")).toHaveText("Remove hidden information");
  const row = (id: string) => page.locator("label.check-row", { has: page.locator(`#${id}`) });
  await expect(row("clean-metadata")).toContainText("2 information entries");
  await expect(row("clean-scripts")).toContainText("1 script, 1 automatic action");
  await expect(row("clean-attachments")).toContainText("None found");
  await expect(page.locator("#clean-metadata")).toBeChecked();
  await expect(page.locator("#clean-attachments")).toBeDisabled();
  await expect(page.locator("#clean-attachments")).not.toBeChecked();

  await page.locator("#clean-metadata").uncheck();
  await page.locator("#clean-scripts").uncheck();
  await button(page, "Remove").click();
  await expect(page.locator(".dialog-error")).toHaveText("Tick what to remove.");
  await page.locator("#clean-scripts").check();
  await page.locator("#save-copy").check();
  const out = path.join(viewer.dir, "hidden (clean).pdf");
  await answerDialogs(host, out);
  await button(page, "Remove").click();
  await expect(page.locator("#toast")).toHaveText("Hidden information removed. Saved \u201chidden (clean).pdf\u201d.");
  await expect(page.locator("#tabs .tab")).toHaveCount(1);
  qpdfCheck(out);
  const written = execFileSync("qpdf", ["--qdf", "--object-streams=disable", out, "-"], { encoding: "latin1" });
  expect(written).not.toContain("app.beep");
  expect(written).not.toContain("/AA");
  expect(written).toContain("Secret plans");
});

test("pages saved as images: one page, and a range into a folder", async ({ page, viewer }) => {
  const file = makePdf(viewer.dir, "Deck.pdf", pages(5));
  const host = await viewer.launch([file]);
  await expect(page.locator("#page-count")).toHaveText("/ 5");

  await menu(page, "menu-images");
  await expect(page.locator("#dialog-title")).toHaveText("Save pages as images");
  await expect(page.locator("#pages-all")).toBeChecked();
  await expect(page.locator("label", { has: page.locator("#pages-all") })).toHaveText("All 5 pages");
  await page.locator("#img-range").fill("2-9");
  await expect(page.locator("#pages-range")).toBeChecked();
  await button(page, "Save\u2026").click();
  await expect(page.locator(".dialog-error")).toHaveText("Enter pages like 1-5, 8. This document has 5 pages.");
  await expect(page.locator("#img-range")).toBeFocused();
  await page.locator("#pages-current").check();
  await page.locator("#dpi-72").check();
  const single = path.join(viewer.dir, "first.png");
  await answerDialogs(host, single);
  await button(page, "Save\u2026").click();
  await expect(page.locator("#toast")).toHaveText("Saved the page as \u201cfirst.png\u201d.");
  expect(pngSize(single)).toEqual([612, 792]);

  await menu(page, "menu-images");
  await page.locator("#img-range").fill("3, 1-2");
  await page.locator("#dpi-300").check();
  const folder = path.join(viewer.dir, "images");
  fs.mkdirSync(folder);
  await answerDialogs(host, folder);
  await button(page, "Save\u2026").click();
  await expect(page.locator("#toast")).toHaveText(`Saved 3 images in \u201c${folder}\u201d.`);
  expect(fs.readdirSync(folder).sort()).toEqual(["Deck - page 1.png", "Deck - page 2.png", "Deck - page 3.png"]);
  expect(pngSize(path.join(folder, "Deck - page 3.png"))).toEqual([2550, 3300]);
});

test("a document of more than 500 pages saves the current page by default", async ({ page, viewer }) => {
  const file = makePdf(viewer.dir, "Long.pdf", pages(501, [200, 200]));
  await viewer.launch([file]);
  await expect(page.locator("#page-count")).toHaveText("/ 501");
  await menu(page, "menu-images");
  await expect(page.locator("#pages-current")).toBeChecked();
  await page.locator("#pages-all").check();
  await button(page, "Save\u2026").click();
  await expect(page.locator(".dialog-error")).toHaveText(
    "Vellora saves up to 500 pages as images at a time. Choose fewer pages.",
  );
  await expect(dialog(page)).toBeVisible();
});

test("a PDF from photos, in natural file-name order, opens in a new tab", async ({ page, viewer }) => {
  const host = await viewer.launch([]);
  await expect(page.locator("#btn-photos-big")).toBeEnabled();
  const ten = writePng(path.join(viewer.dir, "IMG_10.png"), 40, 20, [200, 0, 0]);
  const nine = writePng(path.join(viewer.dir, "IMG_9.png"), 20, 40, [0, 0, 200]);
  const out = path.join(viewer.dir, "album.pdf");
  await answerDialogs(host, [ten, nine], out);
  await page.locator("#btn-photos-big").click();
  await expect(page.locator("#dialog-title")).toHaveText("Make a PDF from photos");
  await expect(dialog(page)).toContainText("2 photos, one per page in file-name order");
  await page.locator("#paper-letter").check();
  await button(page, "Save\u2026").click();
  await expect(page.locator("#page-count")).toHaveText("/ 2");
  await expect(page.locator(".tab .tab-name")).toHaveText("album.pdf");
  qpdfCheck(out);
  const info = execFileSync("pdfinfo", [out], { encoding: "utf8" });
  expect(info).toMatch(/Page size:\s+612 x 792/);
  // IMG_9 (taller than wide, blue) is the first page.
  const images = execFileSync("pdfimages", ["-list", out], { encoding: "utf8" });
  expect(images.split("\n")[2]).toMatch(/^\s+1\s+0\s+image\s+20\s+40/);
});

test("compression shows its progress, can be cancelled, and saves as a new file", async ({ page, viewer }) => {
  test.setTimeout(240_000); // two compressions on a shared machine
  const file = imagePdf(viewer.dir, "photos.pdf", 6, 900);
  const host = await viewer.launch([file]);
  await expect(page.locator("#page-count")).toHaveText("/ 6");
  const calls: string[] = [];
  page.on("request", (r) => {
    const m = /\/ipc\/(task_progress|cancel_task|discard_prepared|compress_pdf|save_prepared)$/.exec(r.url());
    if (m) calls.push(m[1]!);
  });

  // Cancelled at once: no toast, no summary, the task told to stop. These
  // pages compress within a moment, so the job has finished before the cancel
  // is pressed; its answer is held until the cancel went out, so the result
  // arrives after the cancel, as it does whenever the two cross.
  let finished = false;
  const held = async (route: Route) => {
    const response = await route.fetch();
    finished = true;
    await expect.poll(() => calls.includes("cancel_task")).toBe(true);
    await route.fulfill({ response });
  };
  await page.route("**/ipc/compress_pdf", held);
  await menu(page, "menu-compress");
  await expect(page.locator("#dialog-title")).toHaveText("Compress PDF");
  await expect(page.locator("#level-balanced")).toBeChecked();
  await page.locator("#level-small").check();
  await button(page, "Compress").click();
  await expect(page.locator("#progress-text")).toBeVisible();
  await expect.poll(() => finished, { timeout: 90_000 }).toBe(true);
  await button(page, "Cancel").click();
  await expect(dialog(page)).toBeHidden();
  await expect.poll(() => calls.includes("cancel_task")).toBe(true);
  // The task has ended once its prepared output is let go; no toast came before.
  await expect.poll(() => calls.includes("discard_prepared")).toBe(true);
  await expect(dialog(page)).toBeHidden();
  await expect(page.locator("#toast")).not.toHaveClass(/show/);
  await page.unroute("**/ipc/compress_pdf", held);

  // Run to the end: the progress is polled, then the result is offered.
  calls.length = 0;
  // On a quiet machine these pages compress within the first 200 ms poll:
  // the command is held back until the progress has been asked for.
  const slow = async (route: Route) => {
    await expect.poll(() => calls.includes("task_progress")).toBe(true);
    await route.continue();
  };
  await page.route("**/ipc/compress_pdf", slow);
  await menu(page, "menu-compress");
  await expect(page.locator("#level-small")).toBeChecked();
  await button(page, "Compress").click();
  await expect(page.locator("#compress-summary")).toHaveText(/ → .*% smaller\.$/, { timeout: 60_000 });
  await page.unroute("**/ipc/compress_pdf", slow);
  expect(calls).toContain("task_progress");
  const out = path.join(viewer.dir, "photos (compressed).pdf");
  // Another program rewrote the file meanwhile: saving over it asks first.
  fs.appendFileSync(file, "% changed elsewhere\n");
  const rewritten = fs.readFileSync(file);
  await button(page, "Save over \u201cphotos.pdf\u201d").click();
  await expect(dialog(page)).toContainText(
    "\u201cphotos.pdf\u201d was changed by another program while Vellora worked on it. Saving over it would lose those changes.",
  );
  // The Save window cancelled: the offer comes back with the same result.
  await answerDialogs(host, null);
  await button(page, "Save as\u2026").click();
  await expect(page.locator("#compress-summary")).toBeVisible();
  await answerDialogs(host, out);
  await button(page, "Save as\u2026").click();
  await expect(page.locator("#toast")).toHaveText(/^Saved “photos \(compressed\)\.pdf” \(/);
  await expect(page.locator(".tab")).toHaveCount(2);
  await expect(page.locator(".tab[aria-selected=true] .tab-name")).toHaveText("photos (compressed).pdf");
  await expect.poll(() => calls.includes("discard_prepared")).toBe(true);
  qpdfCheck(out);
  expect(fs.readFileSync(file).equals(rewritten)).toBe(true);
  expect(fs.statSync(out).size).toBeLessThan(fs.statSync(file).size / 4);
});

test("a close request of the window asks first while a compressed file waits in its offer", async ({
  page,
  viewer,
}) => {
  await page.addInitScript(() => {
    window.closeCalls = 0;
    window.close = () => void (window.closeCalls = (window.closeCalls as number) + 1);
  });
  const file = imagePdf(viewer.dir, "photos.pdf", 2, 900);
  const listening = page.waitForResponse(
    (r) => r.url().endsWith("/shell/listen") && (r.request().postData() ?? "").includes("close-requested"),
  );
  const host = await viewer.launch([file]);
  await listening;
  await expect(page.locator("#page-count")).toHaveText("/ 2");
  const closed = () => page.evaluate(() => window.closeCalls);
  const discards: string[] = [];
  page.on("request", (r) => {
    if (r.url().endsWith("/ipc/discard_prepared")) discards.push(r.postData() ?? "");
  });

  // Nothing unsaved: the page closes the window at once.
  await host.control("event", { event: "close-requested" });
  await expect.poll(closed).toBe(1);

  await menu(page, "menu-compress");
  await page.locator("#level-small").check();
  await button(page, "Compress").click();
  await expect(page.locator("#compress-summary")).toBeVisible({ timeout: 60_000 });
  // The offer gives way to the question; going back brings the same offer again.
  await host.control("event", { event: "close-requested" });
  await expect(dialog(page)).toContainText("The compressed file has not been saved.");
  await button(page, "Go back").click();
  await expect(page.locator("#compress-summary")).toBeVisible();
  expect(await closed()).toBe(1);
  expect(discards).toEqual([]);
  // Discard lets the window close, and the prepared file goes.
  await host.control("event", { event: "close-requested" });
  await expect(dialog(page)).toContainText("The compressed file has not been saved.");
  await button(page, "Discard").click();
  await expect.poll(closed).toBe(2);
  await expect.poll(() => discards.length).toBe(1);
});

test("recognition finds the words of a scanned page and saves over the file", async ({ page, viewer }) => {
  const text = "BT /F1 40 Tf 50 300 Td (Quarterly harbour report) Tj 0 -60 Td (Ships and cargo) Tj ET";
  const source = writePdf(viewer.dir, "typed.pdf", [
    "<< /Type /Catalog /Pages 2 0 R >>",
    "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
    "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 400] /Resources << /Font << /F1 5 0 R >> >> /Contents 4 0 R >>",
    `<< /Length ${text.length} >>\nstream\n${text}\nendstream`,
    "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
  ]);
  const scan = path.join(viewer.dir, "scan");
  execFileSync("pdftoppm", ["-r", "200", "-gray", "-jpeg", "-singlefile", source, scan]);
  const file = path.join(viewer.dir, "scan.pdf");
  execFileSync("img2pdf", ["-o", file, `${scan}.jpg`]);
  expect(execFileSync("pdftotext", [file, "-"], { encoding: "utf8" }).trim()).toBe("");

  await viewer.launch([file]);
  await expect(page.locator("#page-count")).toHaveText("/ 1");
  const calls: string[] = [];
  page.on("request", (r) => {
    const m = /\/ipc\/(task_progress|discard_prepared)$/.exec(r.url());
    if (m) calls.push(m[1]!);
  });
  await menu(page, "menu-ocr");
  await expect(page.locator("#dialog-title")).toHaveText("Recognize text (OCR)");
  await expect(page.locator("#ocr-lang")).toBeFocused();
  await expect(page.locator("#ocr-lang option[value=eng]")).toHaveCount(1);
  await page.locator("#ocr-lang").selectOption("eng");
  await button(page, "Recognize").click();
  await expect(page.locator("#progress-text")).toBeVisible();
  await expect(page.locator("#ocr-summary")).toHaveText(/^Text found on 1 of 1 scanned page \(\d+ words\)\.$/, {
    timeout: 60_000,
  });
  expect(calls).toContain("task_progress");
  await button(page, /^Save over “scan\.pdf”$/).click();
  await expect(page.locator("#toast")).toHaveText(
    "Saved \u201cscan.pdf\u201d. Its text can now be searched and copied.",
  );
  await expect.poll(() => calls.includes("discard_prepared")).toBe(true);
  qpdfCheck(file);
  const found = execFileSync("pdftotext", [file, "-"], { encoding: "utf8" });
  expect(found).toMatch(/harbour/i);
  expect(found).toMatch(/cargo/i);
  await expect(page.locator(".tab")).toHaveCount(1);
});

test("an owner-restricted document can lose its open password but keeps its restrictions", async ({ page, viewer }) => {
  const plain = makePdf(viewer.dir, "plain.pdf", pages(1));
  const file = path.join(viewer.dir, "locked.pdf");
  execFileSync("qpdf", ["--encrypt", "user", "owner", "256", "--print=none", "--extract=n", "--", plain, file]);
  const host = await viewer.launch([file]);
  await page.locator("#password-input").fill("user");
  await button(page, "Open").click();
  await expect(page.locator("#page-count")).toHaveText("/ 1");
  const sent: unknown[] = [];
  page.on("request", (r) => {
    if (r.url().endsWith("/ipc/export_pdf"))
      sent.push((r.postDataJSON() as { spec: { security: unknown } }).spec.security);
  });

  await menu(page, "menu-password");
  await expect(page.locator("#dialog-title")).toHaveText("Password");
  await expect(dialog(page)).toContainText("so its protection cannot be changed");
  await button(page, "Remove password\u2026").click();
  await expect(page.locator("#dialog-title")).toHaveText("Remove password");
  await expect(dialog(page)).toContainText(
    "The owner's restrictions stay (printing and copying not allowed): removing them needs the owner password.",
  );
  await page.locator("#save-copy").check();
  const out = path.join(viewer.dir, "open.pdf");
  await answerDialogs(host, out);
  await button(page, "Remove password").click();
  await expect(page.locator("#toast")).toHaveText("\u201copen.pdf\u201d opens without a password now.");
  expect(sent).toEqual([{ mode: "remove_open_password" }]);
  const shown = encryption(out);
  expect(shown).toContain("User password = \n");
  expect(shown).toMatch(/print high resolution: not allowed/);
  qpdfCheck(out);
});

test("a signed document warns before a tool changes it", async ({ page, viewer }) => {
  const content = "BT /F1 24 Tf 20 40 Td (Signed) Tj ET";
  const sig = (n: number) =>
    `<< /FT /Sig /T (Sig${n}) /Type /Annot /Subtype /Widget /Rect [0 0 0 0] /P 3 0 R /V << /Type /Sig /Filter /Adobe.PPKLite /SubFilter /adbe.pkcs7.detached /ByteRange [0 0 0 0] /Contents <00> >> >>`;
  const file = writePdf(viewer.dir, "signed.pdf", [
    "<< /Type /Catalog /Pages 2 0 R /AcroForm << /Fields [6 0 R 7 0 R 8 0 R] /SigFlags 3 >> >>",
    "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
    "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 100] /Resources << /Font << /F1 5 0 R >> >> /Contents 4 0 R /Annots [6 0 R 7 0 R 8 0 R] >>",
    `<< /Length ${content.length} >>\nstream\n${content}\nendstream`,
    "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
    sig(1),
    sig(2),
    sig(3),
  ]);
  await viewer.launch([file]);
  await expect(page.locator("#page-count")).toHaveText("/ 1");
  await menu(page, "menu-compress");
  await expect(page.locator("#dialog-title")).toHaveText("This document is signed");
  await expect(dialog(page)).toContainText(
    "\u201csigned.pdf\u201d has 3 digital signatures. The file you make now will not be signed",
  );
  await button(page, "Cancel").click();
  await expect(dialog(page)).toBeHidden();
  await menu(page, "menu-clean");
  await expect(page.locator("#dialog-title")).toHaveText("This document is signed");
  await button(page, "Continue").click();
  await expect(page.locator("#dialog-title")).toHaveText("Remove hidden information");
});

test("a dialog's controls keep their places after each choice", async ({ page, viewer }) => {
  const file = makePdf(viewer.dir, "Deck.pdf", pages(5));
  await viewer.launch([file]);
  await expect(page.locator("#page-count")).toHaveText("/ 5");
  const places = () =>
    page.evaluate(() =>
      [...document.querySelectorAll<HTMLElement>("#dialog .card input, #dialog .card button")].map((el) => {
        const r = el.getBoundingClientRect();
        return `${el.id || el.textContent}: ${Math.round(r.left)},${Math.round(r.top)} ${Math.round(r.width)}x${Math.round(r.height)}`;
      }),
    );
  for (const [item, choices] of [
    ["menu-images", ["#pages-range", "#pages-current", "#format-jpeg", "#dpi-300", "#img-range", "#pages-all"]],
  ] as const) {
    await menu(page, item);
    await expect(dialog(page)).toBeVisible();
    const first = await places();
    for (const choice of choices) {
      await page.locator(choice).click();
      // Two frames on, anything the choice set off has been laid out.
      await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
      expect(await places(), `after ${choice}`).toEqual(first);
    }
    await page.keyboard.press("Escape");
    await expect(dialog(page)).toBeHidden();
  }
});
