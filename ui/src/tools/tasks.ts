// Long tasks: compression and text recognition run in the back end under a
// task id chosen here, polled for progress every 200 ms, cancellable, and
// finish in the back end's prepared-output slot. The finished file is then
// offered: saved over the open file or as a new file, and always discarded
// when the offer ends.

import { toCommandError, type CommandError } from "../client/command";
import type { DocTab } from "../tabs/doc-tab";
import { dialogText, dialogForm, fieldGroup } from "../dialogs/blocks";
import { taskErrorText, writeErrorText } from "../errors";
import type { ToolHost } from "../frame/tool-host";
import { fileNameOf, progressText, sameStamp, sizeText } from "../shared/text";
import { tabName } from "../tabs/doc-tab";
import { progressBlock } from "./images";
import {
  buttonName,
  compressSummary,
  noTextFoundText,
  ocrSummary,
  resultNoteTexts,
  type PreparedFacts,
} from "./tool-text";

/** The progress is asked for this often; the measure of "live" for a bar that moves in steps of a page. */
export const PROGRESS_POLL_MS = 200;

export type CompressLevel = "small" | "balanced" | "high";

const LEVELS: ReadonlyArray<[CompressLevel, string, string]> = [
  ["small", "Smallest file", "For reading on screen and sending by email (images at 100 dpi)"],
  ["balanced", "Balanced", "Good on screen and for everyday printing (images at 150 dpi)"],
  ["high", "High quality", "For printing (images at 300 dpi)"],
];

const NOT_READ = "The document could not be read.";
const OWNER_RESTRICTS =
  "This document's owner restricts what may be changed. To do this, open it with its owner password.";
const NOT_ALLOWED = "This document's owner does not allow changing it.";
const OCR_TITLE = "Recognize text (OCR)";
const OCR_UNAVAILABLE =
  "Text recognition is not available on this computer. Vellora reads text in the languages whose Tesseract " +
  "language package is installed: install one with your package manager (for English, tesseract-ocr-eng).";

function num(value: unknown): number {
  return typeof value === "number" && Number.isFinite(value) ? value : 0;
}

function record(value: unknown): Record<string, unknown> {
  return typeof value === "object" && value !== null ? (value as Record<string, unknown>) : {};
}

function facts(r: Record<string, unknown>): PreparedFacts {
  return { protected: r.protected === true, signed: r.signed === true };
}

export interface OcrLanguage {
  tag: string;
  name: string;
}

/** The languages of `ocr_languages`; an unreadable reply is none. */
export function ocrLanguages(reply: unknown): OcrLanguage[] {
  const r = record(reply);
  if (r.available !== true || !Array.isArray(r.languages)) return [];
  return r.languages
    .map(record)
    .filter((l) => typeof l.tag === "string" && l.tag !== "")
    .map((l) => ({ tag: l.tag as string, name: typeof l.name === "string" && l.name ? l.name : (l.tag as string) }));
}

export class TaskTools {
  nextTask = 1;
  compressLevel: CompressLevel = "balanced";
  ocrLang = "";

  constructor(private readonly app: ToolHost) {}

  private shown(tab: DocTab): boolean {
    return this.app.active === tab;
  }

  private information(title: string, text: string): Promise<string | null> {
    return this.app.dialog.show({
      title,
      body: [dialogText(text)],
      buttons: [{ label: "Close", value: "close", primary: true }],
    });
  }

  async runTask<T>(
    title: string,
    start: (task: number) => Promise<T>,
    failureText: (error: CommandError) => string,
  ): Promise<T | null> {
    const { backend, dialog } = this.app;
    const task = this.nextTask++;
    const progress = progressBlock("Starting\u2026");
    let ended = false;
    let cancelled = false;
    const cancel = () => backend.cancelTask(task).catch(() => undefined);
    void dialog
      .show({
        title,
        body: [progress.text, progress.box],
        buttons: [{ label: "Cancel", value: "cancel" }],
        dismissable: false,
      })
      .then((value) => {
        if (value !== null || ended) return;
        cancelled = true;
        void cancel();
      });
    // Cancelling is repeated at every tick until the command answers: a task
    // not yet registered when the first cancel came would otherwise run on.
    const timer = setInterval(() => {
      if (ended) return;
      if (cancelled) {
        void cancel();
        return;
      }
      backend.taskProgress(task).then(
        (p) => {
          if (ended || !p) return;
          progress.text.textContent = progressText(p);
          progress.set(p.total > 0 ? p.done / p.total : 0);
        },
        () => undefined,
      );
    }, PROGRESS_POLL_MS);
    try {
      const result = await start(task);
      // A cancel the user gave wins over a result that came after it: the
      // caller lets the prepared output go as for any task that ended early.
      return cancelled ? null : result;
    } catch (err) {
      const error = toCommandError(err);
      if (!cancelled && error.code !== "cancelled") this.app.toast(failureText(error));
      return null;
    } finally {
      ended = true;
      clearInterval(timer);
      if (dialog.isOpen && dialog.card.contains(progress.text)) dialog.close("done");
    }
  }

  async rewriteRefusal(tab: DocTab): Promise<string | null> {
    try {
      const props = await this.app.backend.properties(tab.info.doc_id);
      return props.protected && !tab.info.permissions.full ? OWNER_RESTRICTS : null;
    } catch {
      return NOT_READ;
    }
  }

  resultNotes(result: PreparedFacts): HTMLParagraphElement[] {
    return resultNoteTexts(result).map(dialogText);
  }

  async offerPrepared(
    tab: DocTab,
    task: number,
    title: string,
    body: HTMLElement[],
    suggestedName: string,
    unsaved: string,
  ): Promise<string | null> {
    const app = this.app;
    // A close request of the window meanwhile asks first; the offer's dialog
    // gives way to the question and comes back when the user keeps the file.
    let question: Promise<boolean> | null = null; // while the question is shown
    const release = app.holdClose(() => {
      const asked: Promise<boolean> = app.dialog
        .show({
          title,
          body: [dialogText(unsaved)],
          buttons: [
            { label: "Go back", value: "cancel" },
            { label: "Discard", value: "discard", primary: true },
          ],
        })
        .then((answer) => {
          if (question === asked) question = null;
          return answer === "discard";
        });
      question = asked;
      return asked;
    });
    // Whether the offer's dialog ended because the question took its place
    // and the user then kept the file.
    const kept = async (): Promise<boolean> => {
      const asked = question;
      if (!asked) return false;
      return !(await asked) && app.tabs.includes(tab);
    };
    try {
      for (;;) {
        const name = tabName(tab.info, tab.path);
        let choice = await app.dialog.show({
          title,
          body,
          buttons: [
            { label: "Cancel", value: "cancel" },
            { label: `Save over \u201c${buttonName(name)}\u201d`, value: "over" },
            { label: "Save as\u2026", value: "copy", primary: true },
          ],
        });
        if (choice === null && (await kept())) continue;
        if (choice === null || !app.tabs.includes(tab)) return null;
        if (choice === "over") {
          const now = await app.backend.fileStamp(tab.path).catch(() => null);
          if (now && tab.stamp && !sameStamp(now, tab.stamp)) {
            choice = await app.dialog.show({
              title,
              body: [
                dialogText(
                  `\u201c${name}\u201d was changed by another program while Vellora worked on it. ` +
                    "Saving over it would lose those changes.",
                ),
              ],
              buttons: [
                { label: "Cancel", value: "cancel" },
                { label: "Save over anyway", value: "over" },
                { label: "Save as\u2026", value: "copy", primary: true },
              ],
            });
            if (choice === null && (await kept())) continue;
            if (choice === null || !app.tabs.includes(tab)) return null;
          }
        }
        const dest = await app.destFor(tab, choice === "over", suggestedName);
        if (!dest) continue;
        try {
          const saved = await app.backend.savePrepared(task, dest);
          await app.afterWrite(saved.path, true, tab.password);
          return saved.path;
        } catch (err) {
          const e = toCommandError(err);
          app.toast(writeErrorText(e.code, e));
          return null;
        }
      }
    } finally {
      release();
      void app.backend.discardPrepared(task);
    }
  }

  async compressDialogNow(): Promise<void> {
    const app = this.app;
    const tab = app.active;
    if (!tab || app.dialogOpen()) return;
    if (!(await app.signedGoAhead(tab))) return;
    const refusal = await this.rewriteRefusal(tab);
    if (!this.shown(tab) || app.dialogOpen()) return;
    if (refusal !== null) {
      await this.information("Compress PDF", refusal);
      return;
    }

    const rows = LEVELS.map(([value, label, line]) => {
      const row = document.createElement("label");
      row.className = "level-row";
      const input = document.createElement("input");
      input.type = "radio";
      input.name = "level";
      input.value = value;
      input.id = `level-${value}`;
      input.checked = value === this.compressLevel;
      const text = document.createElement("span");
      text.textContent = label;
      const small = document.createElement("small");
      small.textContent = line;
      text.appendChild(small);
      row.append(input, text);
      return { row, input };
    });
    const pressed = await app.dialog.show({
      title: "Compress PDF",
      body: [
        dialogText(
          `Now ${sizeText(tab.info.file_size)}. Images larger than needed are made smaller; text and drawings stay ` +
            "exactly as they are. The file on disk is not changed until you save.",
        ),
        dialogForm([
          fieldGroup(
            "Quality",
            rows.map((r) => r.row),
          ),
        ]),
      ],
      buttons: [
        { label: "Cancel", value: "cancel" },
        { label: "Compress", value: "compress", primary: true },
      ],
    });
    if (pressed !== "compress" || !this.shown(tab)) return;
    const level = (rows.find((r) => r.input.checked)?.input.value ?? "balanced") as CompressLevel;
    this.compressLevel = level;

    let task = -1;
    const reply = await this.runTask(
      "Compressing\u2026",
      (id) => {
        task = id;
        return app.backend.compressPdf(id, tab.path, tab.password, level);
      },
      (e) =>
        e.code === "not_allowed" ? NOT_ALLOWED : `The document could not be compressed. ${taskErrorText(e.code, e)}`,
    );
    if (reply === null || !app.tabs.includes(tab)) {
      if (task >= 0) void app.backend.discardPrepared(task);
      return;
    }
    const result = record(reply);
    const before = num(result.before);
    const after = num(result.after);
    if (result.smaller !== true) {
      await this.information(
        "Compress PDF",
        `This file is already compact: compressing it would save less than 3% (${sizeText(before)} now).`,
      );
      return;
    }
    const summary = dialogText(compressSummary(before, after));
    summary.id = "compress-summary";
    const saved = await this.offerPrepared(
      tab,
      task,
      "Compress PDF",
      [summary, ...this.resultNotes(facts(result))],
      `${app.stemOf(tab)} (compressed).pdf`,
      "The compressed file has not been saved.",
    );
    if (saved !== null) app.toast(`Saved \u201c${fileNameOf(saved)}\u201d (${sizeText(after)}).`);
  }

  async ocrDialogNow(): Promise<void> {
    const app = this.app;
    const tab = app.active;
    if (!tab || app.dialogOpen()) return;
    if (!(await app.signedGoAhead(tab))) return;
    if (!this.shown(tab) || app.dialogOpen()) return;
    if (!tab.info.permissions.copy) {
      await this.information(OCR_TITLE, "This document's owner does not allow copying its text.");
      return;
    }
    const refusal = await this.rewriteRefusal(tab);
    if (!this.shown(tab) || app.dialogOpen()) return;
    if (refusal !== null) {
      await this.information(OCR_TITLE, refusal);
      return;
    }
    const languages = ocrLanguages(await app.backend.ocrLanguages().catch(() => null));
    if (!this.shown(tab) || app.dialogOpen()) return;
    if (languages.length === 0) {
      await this.information(OCR_TITLE, OCR_UNAVAILABLE);
      return;
    }

    const list = document.createElement("select");
    list.id = "ocr-lang";
    list.className = "field";
    for (const lang of languages) list.add(new Option(lang.name, lang.tag));
    list.value = languages.some((l) => l.tag === this.ocrLang) ? this.ocrLang : languages[0]!.tag;
    const row = document.createElement("label");
    row.append(document.createTextNode("Language of the text"), list);
    const pressed = await app.dialog.show({
      title: OCR_TITLE,
      body: [
        dialogText(
          "Finds the words in scanned pages and adds them as invisible text, so they can be searched, selected " +
            "and copied. The pages look exactly the same. Pages that already have text are left as they are.",
        ),
        dialogForm([row]),
      ],
      buttons: [
        { label: "Cancel", value: "cancel" },
        { label: "Recognize", value: "recognize", primary: true },
      ],
      focus: list,
    });
    if (pressed !== "recognize" || !this.shown(tab)) return;
    const lang = list.value;
    this.ocrLang = lang;

    let task = -1;
    const reply = await this.runTask(
      "Recognizing text\u2026",
      (id) => {
        task = id;
        return app.backend.ocrPdf(id, tab.info.doc_id, tab.info.page_count, tab.path, tab.password, lang);
      },
      (e) =>
        e.code === "not_allowed"
          ? NOT_ALLOWED
          : e.code === "invalid_request"
            ? "Text recognition could not start. The file may have changed since it was opened, or the language is not available."
            : `Text recognition could not be finished. ${taskErrorText(e.code, e)}`,
    );
    if (reply === null || !app.tabs.includes(tab)) {
      if (task >= 0) void app.backend.discardPrepared(task);
      return;
    }
    const result = record(reply);
    const scanned = num(result.scanned_pages);
    const found = num(result.pages_with_new_text);
    if (scanned === 0) {
      await this.information(
        OCR_TITLE,
        "No scanned pages were found: every page already has text, or has no large picture of a page.",
      );
      return;
    }
    if (found === 0) {
      await this.information(OCR_TITLE, noTextFoundText(scanned));
      return;
    }
    const summary = dialogText(ocrSummary(found, scanned, num(result.words)));
    summary.id = "ocr-summary";
    const saved = await this.offerPrepared(
      tab,
      task,
      OCR_TITLE,
      [summary, ...this.resultNotes(facts(result))],
      `${app.stemOf(tab)} (searchable).pdf`,
      "The searchable file has not been saved.",
    );
    if (saved !== null) app.toast(`Saved \u201c${fileNameOf(saved)}\u201d. Its text can now be searched and copied.`);
  }
}
