// Pages saved as PNG or JPEG images, one file per page, and a new PDF made
// from photos. Neither changes the shown document.

import type { ChosenPath, Dest } from "../client/types";
import { toCommandError } from "../client/command";
import { dialogError, dialogForm, dialogText, fieldGroup, radioRow } from "../dialogs/blocks";
import { writeErrorText } from "../errors";
import type { ToolHost } from "../frame/tool-host";
import { SAVE_WINDOW_FAILED } from "../frame/saving";
import { printBitmapSize } from "../reading/print";
import { fileNameOf, groupDigits, parsePageRanges } from "../shared/text";
import { IMAGE_PAGE_LIMIT, invalidRangeText, pageImageName, PHOTO_LIMIT, photosPdfName, sortPhotos } from "./tool-text";

type ImageFormat = "png" | "jpeg";

interface ImageChoice {
  pages: number[];
  format: ImageFormat;
  dpi: number;
}

/** A progress line and bar for a dialog: the text element and a setter of the bar's share. */
export function progressBlock(text: string): {
  text: HTMLParagraphElement;
  box: HTMLDivElement;
  set(share: number): void;
} {
  const line = dialogText(text);
  line.id = "progress-text";
  const box = document.createElement("div");
  box.className = "progress";
  const bar = document.createElement("div");
  box.appendChild(bar);
  return {
    text: line,
    box,
    set: (share) => {
      bar.style.width = `${Math.max(0, Math.min(1, share)) * 100}%`;
    },
  };
}

function checkedValue(form: HTMLElement, group: string): string | null {
  return form.querySelector<HTMLInputElement>(`input[name="${group}"]:checked`)?.value ?? null;
}

export class ImageTools {
  constructor(private readonly app: ToolHost) {}

  /**
   * A progress dialog for work done page by page: the work gets a step to
   * report pages done and a reader of the cancel flag.
   */
  async withProgress(
    text: string,
    total: number,
    work: (step: (done: number) => void, cancelled: () => boolean) => Promise<void>,
  ): Promise<void> {
    const app = this.app;
    const progress = progressBlock(text);
    let ended = false;
    let cancelled = false;
    void app.dialog
      .show({
        title: "Working\u2026",
        body: [progress.text, progress.box],
        buttons: [{ label: "Cancel", value: "cancel" }],
        dismissable: false,
      })
      .then((value) => {
        if (value === null && !ended) cancelled = true;
      });
    const step = (done: number) => {
      progress.set(done / Math.max(1, total));
      progress.text.textContent = `${groupDigits(done)} of ${groupDigits(total)} done\u2026`;
    };
    try {
      await work(step, () => cancelled);
    } finally {
      ended = true;
      if (app.dialog.isOpen && app.dialog.card.contains(progress.text)) app.dialog.close("done");
    }
  }

  async imagesDialogNow(): Promise<void> {
    const app = this.app;
    const tab = app.active;
    if (!tab || app.dialogOpen()) return;
    if (!tab.info.permissions.copy) {
      app.toast("This document's owner does not allow copying from it.");
      return;
    }
    const n = tab.info.page_count;
    const current = Math.max(0, Math.min(app.viewer.current, n - 1));

    const range = document.createElement("input");
    range.type = "text";
    range.id = "img-range";
    range.className = "field range-field";
    range.placeholder = "e.g. 1-5, 8";
    range.autocomplete = "off";
    range.spellcheck = false;
    range.setAttribute("aria-label", "Pages to save");
    const all = radioRow("pages", "all", n === 1 ? "The page" : `All ${groupDigits(n)} pages`, n <= IMAGE_PAGE_LIMIT);
    const cur = radioRow("pages", "current", `Current page (${groupDigits(current + 1)})`, n > IMAGE_PAGE_LIMIT);
    const some = radioRow("pages", "range", "Pages", false, range);
    const pickRange = () => {
      some.input.checked = true;
    };
    range.addEventListener("focus", pickRange);
    range.addEventListener("input", pickRange);
    const form = dialogForm([
      fieldGroup("Pages", [all.label, cur.label, some.label]),
      fieldGroup("Format", [
        radioRow("format", "png", "PNG: exact, larger files", true).label,
        radioRow("format", "jpeg", "JPEG: smaller files", false).label,
      ]),
      fieldGroup("Resolution", [
        radioRow("dpi", "72", "72 dpi (screen)", false).label,
        radioRow("dpi", "150", "150 dpi", true).label,
        radioRow("dpi", "300", "300 dpi (print quality)", false).label,
      ]),
    ]);
    const error = dialogError();
    let choice: ImageChoice | null = null;
    const pressed = await app.dialog.show({
      title: "Save pages as images",
      body: [form, error],
      buttons: [
        { label: "Cancel", value: "cancel" },
        { label: "Save\u2026", value: "save", primary: true },
      ],
      onButton: () => {
        const which = checkedValue(form, "pages");
        let pages: number[] | null;
        if (which === "current") pages = [current];
        else if (which === "range") pages = parsePageRanges(range.value, n);
        else pages = Array.from({ length: n }, (_, i) => i);
        if (pages === null) {
          error.textContent = invalidRangeText(n);
          range.focus();
          return false;
        }
        if (pages.length > IMAGE_PAGE_LIMIT) {
          error.textContent = "Vellora saves up to 500 pages as images at a time. Choose fewer pages.";
          return false;
        }
        const dpi = Number(checkedValue(form, "dpi") ?? "150");
        choice = { pages, format: checkedValue(form, "format") === "jpeg" ? "jpeg" : "png", dpi };
        return true;
      },
    });
    const chosen = choice as ImageChoice | null;
    if (pressed !== "save" || !chosen || app.active !== tab) return;

    const { pages, format, dpi } = chosen;
    const ext = format === "jpeg" ? "jpg" : "png";
    const stem = app.stemOf(tab);
    const nameOf = (p: number) => pageImageName(stem, p, n, ext);
    const single = pages.length === 1;
    let place: ChosenPath | null;
    try {
      place = single
        ? await app.backend.chooseSavePath(nameOf(pages[0]!), ext, tab.path)
        : await app.backend.chooseFolder(tab.path);
    } catch {
      app.toast(SAVE_WINDOW_FAILED);
      return;
    }
    if (!place || app.active !== tab) return;
    const where = place;

    let written = 0;
    let failed = false;
    await this.withProgress(
      single ? "Saving the page\u2026" : `Saving ${groupDigits(pages.length)} pages\u2026`,
      pages.length,
      async (step, cancelled) => {
        for (const page of pages) {
          if (cancelled()) return;
          if (!app.tabs.includes(tab)) {
            failed = true;
            return;
          }
          const size = printBitmapSize(tab.info.page_sizes[page] ?? [612, 792], dpi);
          const dest: Dest = single
            ? { kind: "chosen", id: where.id }
            : { kind: "chosen", id: where.id, name: nameOf(page) };
          try {
            await app.backend.exportPageImage({
              doc: tab.info.doc_id,
              page,
              width: size.w,
              height: size.h,
              format,
              dpi,
              dest,
            });
          } catch (err) {
            failed = true;
            app.toast(writeErrorText(toCommandError(err).code));
            return;
          }
          written++;
          step(written);
        }
      },
    );
    if (failed || written < pages.length) return;
    app.toast(
      single
        ? `Saved the page as \u201c${fileNameOf(where.path)}\u201d.`
        : `Saved ${groupDigits(written)} images in \u201c${where.path}\u201d.`,
    );
  }

  async photosToPdfNow(): Promise<void> {
    const app = this.app;
    if (app.dialogOpen()) return;
    let picked: string[];
    try {
      picked = await app.backend.pickImages();
    } catch {
      app.toast("The file picker could not be opened.");
      return;
    }
    if (picked.length === 0) return;
    if (picked.length > PHOTO_LIMIT) {
      app.toast("Vellora puts up to 500 photos in one PDF. Choose fewer photos.");
      return;
    }
    if (app.dialogOpen()) return;
    const photos = sortPhotos(picked);
    const count = photos.length === 1 ? "One photo" : `${groupDigits(photos.length)} photos`;
    const form = dialogForm([
      fieldGroup("Paper size", [
        radioRow("paper", "a4", "A4", true).label,
        radioRow("paper", "letter", "Letter", false).label,
      ]),
    ]);
    const pressed = await app.dialog.show({
      title: "Make a PDF from photos",
      body: [
        dialogText(
          `${count}, one per page in file-name order, turned upright and fitted to the page. ` +
            "You can reorder the pages afterwards with Organize pages.",
        ),
        form,
      ],
      buttons: [
        { label: "Cancel", value: "cancel" },
        { label: "Save\u2026", value: "save", primary: true },
      ],
    });
    if (pressed !== "save") return;
    const paper = checkedValue(form, "paper") === "letter" ? "letter" : "a4";
    let place: ChosenPath | null;
    try {
      place = await app.backend.chooseSavePath(photosPdfName(photos), "pdf", photos[0]);
    } catch {
      app.toast(SAVE_WINDOW_FAILED);
      return;
    }
    if (!place) return;
    let written: string;
    try {
      written = (await app.backend.photosToPdf(photos, paper, { kind: "chosen", id: place.id })).path;
    } catch (err) {
      const code = toCommandError(err).code;
      app.toast(
        code === "not_pdf_or_damaged"
          ? "A photo could not be read. Only JPEG and PNG photos can be used."
          : writeErrorText(code),
      );
      return;
    }
    await app.afterWrite(written, true, null);
  }
}
