// Printing through the web view's own print window: each chosen page is
// rendered for print, turned into a PNG on a sheet of its own orientation in
// #print-root, and then the web view prints. The web view gives the whole job
// the orientation chosen in its print window (it ignores per-page sizes), so
// a sheet whose page lies the other way is turned a quarter onto it.

import type { DocInfo } from "../client/types";
import { dialogError, dialogForm, dialogText, fieldGroup, focusSoon, radioRow } from "../dialogs/blocks";
import type { ModalDialog } from "../dialogs/modal-dialog";
import { groupDigits, parsePageRanges } from "../shared/text";
import { nextRenderId } from "../viewer/render-math";
import type { ViewerBackend } from "../viewer/types";

export type PrintQuality = "standard" | "high";

export const PRINT_DPI: Record<PrintQuality, number> = { standard: 150, high: 300 };
export const PRINT_PAGE_LIMIT: Record<PrintQuality, number> = { standard: 500, high: 150 };
const SIDE_LIMIT = 8192;
const PIXEL_LIMIT = 16 * 1024 * 1024;

/** Device pixels of a page printed at `dpi`, within the side and area limits. */
export function printBitmapSize(size: readonly [number, number], dpi: number): { w: number; h: number } {
  const w = (size[0] / 72) * dpi;
  const h = (size[1] / 72) * dpi;
  const factor = Math.min(1, SIDE_LIMIT / w, SIDE_LIMIT / h, Math.sqrt(PIXEL_LIMIT / (w * h)));
  return { w: Math.max(1, Math.floor(w * factor)), h: Math.max(1, Math.floor(h * factor)) };
}

/** The error line for a page list that is too long, or null. */
export function printLimitText(count: number, quality: PrintQuality): string | null {
  const limit = PRINT_PAGE_LIMIT[quality];
  if (count <= limit) return null;
  return quality === "high"
    ? `High quality prints up to ${groupDigits(limit)} pages at a time. Choose fewer pages, or Standard quality.`
    : `Vellora prints up to ${groupDigits(limit)} pages at a time. Choose fewer pages.`;
}

export interface PrintJob {
  doc: DocInfo;
  pages: number[];
  quality: PrintQuality;
  onProgress(done: number, total: number): void;
  beforePrint?(): void;
}

export interface PrintBackend extends ViewerBackend {
  print(): void;
  /** Calls back when a print went wrong after the print window; returns a function that stops listening. */
  onPrintFailed?(callback: () => void): () => void;
}

export const PRINT_FAILED_TEXT = "The document could not be printed.";

function fail(detail: string): never {
  throw { code: "internal", detail };
}

export class PrintController {
  running = false;
  cancelled = false;
  inFlight: number | null = null;
  afterPrint = false;
  private urls: string[] = [];
  private loads: Promise<void>[] = [];

  constructor(
    private readonly backend: PrintBackend,
    private readonly root: HTMLElement,
  ) {
    window.addEventListener("afterprint", () => {
      this.afterPrint = true;
      if (!this.running) this.removeSheets();
    });
  }

  get busy(): boolean {
    return this.running;
  }

  /** Calls back when the print system could not print what the web view handed it. */
  onFailed(callback: () => void): void {
    this.backend.onPrintFailed?.(callback);
  }

  cancel(): void {
    this.cancelled = true;
    if (this.inFlight !== null) this.backend.cancelRender(this.inFlight);
  }

  async run(job: PrintJob): Promise<"printed" | "cancelled"> {
    if (this.running) fail("already printing");
    this.running = true;
    this.cancelled = false;
    this.removeSheets();
    let printed = false;
    try {
      const canvas = document.createElement("canvas");
      const ctx = canvas.getContext("2d");
      if (!ctx) fail("no canvas");
      const dpi = PRINT_DPI[job.quality];
      for (let i = 0; i < job.pages.length; i++) {
        if (this.cancelled) return "cancelled";
        const page = job.pages[i]!;
        const size = job.doc.page_sizes[page] ?? [612, 792];
        const landscape = size[0] > size[1];
        const sheet: [number, number] = landscape ? [size[1], size[0]] : [size[0], size[1]];
        const { w, h } = printBitmapSize(sheet, dpi);
        const id = nextRenderId();
        this.inFlight = id;
        let image;
        try {
          image = await this.backend.render(
            id,
            {
              doc: job.doc.doc_id,
              page,
              rotation: landscape ? 90 : 0,
              page_width: w,
              page_height: h,
              tile: null,
              night: false,
              print: true,
            },
            "near",
          );
        } catch (err) {
          // Only the user's cancel ends the run quietly: a render the back end
          // dropped ("cancelled" without a cancel here) is a failure like any other.
          if (this.cancelled) return "cancelled";
          throw err;
        } finally {
          this.inFlight = null;
        }
        if (this.cancelled) return "cancelled";
        canvas.width = image.width;
        canvas.height = image.height;
        image.drawTo(ctx);
        const blob = await new Promise<Blob | null>((resolve) => canvas.toBlob(resolve, "image/png"));
        if (!blob) fail("image could not be made");
        if (this.cancelled) return "cancelled";
        this.addSheet(blob, sheet, landscape);
        job.onProgress(i + 1, job.pages.length);
      }
      canvas.width = 0;
      canvas.height = 0;
      await Promise.all(this.loads);
      if (this.cancelled) return "cancelled";
      job.beforePrint?.();
      this.afterPrint = false;
      printed = true;
      this.backend.print();
      return "printed";
    } finally {
      this.running = false;
      if (!printed || this.afterPrint) this.removeSheets();
    }
  }

  /** One sheet; a landscape page comes already turned onto the portrait sheet. */
  private addSheet(blob: Blob, size: readonly [number, number], landscape: boolean): void {
    const url = URL.createObjectURL(blob);
    this.urls.push(url);
    const sheet = document.createElement("div");
    sheet.className = `sheet ${landscape ? "landscape" : "portrait"}`;
    const img = document.createElement("img");
    img.alt = "";
    img.style.width = `${size[0]}pt`;
    img.style.height = `${size[1]}pt`;
    this.loads.push(
      new Promise<void>((resolve, reject) => {
        img.onload = () => resolve();
        img.onerror = () => reject({ code: "internal", detail: "image could not be loaded" });
      }),
    );
    img.src = url;
    sheet.appendChild(img);
    this.root.appendChild(sheet);
  }

  removeSheets(): void {
    this.root.replaceChildren();
    for (const url of this.urls) URL.revokeObjectURL(url);
    this.urls = [];
    this.loads = [];
  }
}

export interface PrintHost {
  readonly dialog: ModalDialog;
  shown(): { doc: DocInfo; name: string; tabId: number } | null;
  currentPage(): number;
  toast(text: string): void;
  inFlow(work: () => Promise<void>): Promise<void>;
  setPageTitle(title: string | null): string;
}

/** The frame's print flow: the print dialog, the progress dialog and the run. */
export class PrintFlow {
  quality: PrintQuality = "standard";
  printingDoc = -1;

  constructor(
    readonly controller: PrintController,
    private readonly host: PrintHost,
  ) {
    controller.onFailed(() => host.toast(PRINT_FAILED_TEXT));
  }

  open(): void {
    void this.host.inFlow(() => this.openNow());
  }

  busy(): boolean {
    return this.controller.busy;
  }

  cancelFor(doc: number): void {
    if (doc === this.printingDoc) this.controller.cancel();
  }

  async openNow(): Promise<void> {
    const shown = this.host.shown();
    if (!shown || this.host.dialog.isOpen || this.controller.busy) return;
    const { doc } = shown;
    if (!doc.permissions.print) {
      this.host.toast("This document's owner does not allow printing it.");
      return;
    }
    const count = doc.page_count;
    const current = Math.min(Math.max(0, this.host.currentPage()), count - 1);
    const field = document.createElement("input");
    field.type = "text";
    field.id = "print-range";
    field.className = "field range-field";
    field.placeholder = "e.g. 1-5, 8, 11-13";
    field.autocomplete = "off";
    field.spellcheck = false;
    field.setAttribute("aria-label", "Pages to print");
    const all = radioRow(
      "print-pages",
      "all",
      count === 1 ? "All (1 page)" : `All (${groupDigits(count)} pages)`,
      true,
    );
    const cur = radioRow("print-pages", "current", `Current page (${groupDigits(current + 1)})`, false);
    const range = radioRow("print-pages", "range", "Pages", false, field);
    field.addEventListener("focus", () => (range.input.checked = true));
    field.addEventListener("input", () => (range.input.checked = true));
    range.input.addEventListener("change", () => field.focus());
    const std = radioRow("print-quality", "standard", "Standard (150 dpi)", this.quality === "standard");
    const high = radioRow("print-quality", "high", "High (300 dpi): sharper, takes longer", this.quality === "high");
    const error = dialogError();
    let chosen: { pages: number[]; quality: PrintQuality } | null = null;
    const dialog = this.host.dialog;
    field.addEventListener("keydown", (e) => {
      if (e.key === "Enter") {
        e.preventDefault();
        dialog.choose("print");
      }
    });
    const answer = await dialog.show({
      title: "Print",
      className: "print",
      body: [
        dialogForm([
          fieldGroup("Pages", [all.label, cur.label, range.label]),
          fieldGroup("Quality", [std.label, high.label]),
          dialogText("Next, the system print dialog opens, where you choose the printer, copies and paper."),
          error,
        ]),
      ],
      buttons: [
        { label: "Cancel", value: "cancel" },
        { label: "Print", value: "print", primary: true },
      ],
      onButton: (value) => {
        if (value !== "print") return true;
        const quality: PrintQuality = high.input.checked ? "high" : "standard";
        let pages: number[] | null;
        if (cur.input.checked) pages = [current];
        else if (range.input.checked) pages = parsePageRanges(field.value, count);
        else pages = Array.from({ length: count }, (_, i) => i);
        if (!pages || pages.length === 0) {
          error.textContent = `Enter pages like 1-5, 8, 11-13. This document has ${groupDigits(count)} ${count === 1 ? "page" : "pages"}.`;
          focusSoon(field);
          return false;
        }
        const limit = printLimitText(pages.length, quality);
        if (limit) {
          error.textContent = limit;
          if (range.input.checked) focusSoon(field);
          return false;
        }
        chosen = { pages, quality };
        return true;
      },
    });
    const picked = chosen as { pages: number[]; quality: PrintQuality } | null;
    if (answer !== "print" || !picked || this.host.shown()?.tabId !== shown.tabId) return;
    this.quality = picked.quality;
    await this.runPrint(shown, picked.pages, picked.quality);
  }

  async runPrint(shown: { doc: DocInfo; name: string }, pages: number[], quality: PrintQuality): Promise<void> {
    const dialog = this.host.dialog;
    const text = dialogText(
      pages.length === 1 ? "Preparing the page…" : `Preparing ${groupDigits(pages.length)} pages…`,
    );
    const bar = document.createElement("div");
    bar.className = "progress";
    const fill = document.createElement("div");
    bar.appendChild(fill);
    let ready = false;
    const progress = dialog.show({
      title: "Preparing to print",
      body: [text, bar],
      buttons: [{ label: "Cancel", value: "cancel" }],
      dismissable: false,
    });
    const progressOpts = dialog.opts;
    void progress.then((value) => {
      if (value === null && !ready) this.controller.cancel();
    });
    const title = this.host.setPageTitle(shown.name);
    this.printingDoc = shown.doc.doc_id;
    try {
      await this.controller.run({
        doc: shown.doc,
        pages,
        quality,
        onProgress: (done, total) => {
          text.textContent = `Preparing page ${groupDigits(done)} of ${groupDigits(total)}…`;
          fill.style.width = `${(done / total) * 100}%`;
        },
        beforePrint: () => {
          ready = true;
          if (dialog.opts === progressOpts) dialog.close("ready");
        },
      });
    } catch {
      this.host.toast("The document could not be prepared for printing.");
    } finally {
      this.printingDoc = -1;
      this.host.setPageTitle(title);
      if (!ready && dialog.opts === progressOpts) dialog.close(null);
    }
  }
}
