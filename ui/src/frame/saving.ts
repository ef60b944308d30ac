// The steps every tool that writes a new version of a document ends with:
// where to write (over the open file or a new file), the check that nobody
// else rewrote the open file meanwhile (the back end never compares stamps),
// the write itself, and bringing the tabs in step with what was written.

import type { BackendClient } from "../client/backend";
import { toCommandError } from "../client/command";
import type { Clean, Dest, DocInfo, ExportSpec, FileStamp, Security } from "../client/types";
import { dialogText, fieldGroup, radioRow } from "../dialogs/blocks";
import type { ModalDialog } from "../dialogs/modal-dialog";
import { openErrorText, writeErrorText } from "../errors";
import { fileNameOf, samePath, sameStamp } from "../shared/text";
import { tabName, type DocTab } from "../tabs/doc-tab";
import type { ViewState } from "../viewer/types";

export const SAVE_WINDOW_FAILED = "The Save window could not be opened.";

/** What the saving steps reach of the frame. */
export interface SavingHost {
  readonly backend: Pick<
    BackendClient,
    "fileStamp" | "openDocument" | "closeDocument" | "chooseSavePath" | "exportPdf"
  >;
  readonly dialog: ModalDialog;
  readonly tabs: readonly DocTab[];
  readonly active: DocTab | null;
  readonly viewer: { saveView(): ViewState | null };
  /** Whether a dialog or prompt is open. */
  dialogOpen(): boolean;
  toast(text: string): void;
  setTabName(tab: DocTab): void;
  showActive(focus: boolean, reloaded?: boolean): void;
  openPaths(paths: readonly string[], activate: boolean, password: string | null): Promise<void>;
}

/** The save choice of a tool's dialog: its fieldset, and whether "over" is selected. */
export interface SaveChoice {
  element: HTMLFieldSetElement;
  over(): boolean;
}

/** A tab name without a final ".pdf" in any letter case. */
export function stemOfName(name: string): string {
  return name.replace(/\.pdf$/i, "");
}

/** "a digital signature" or "{n} digital signatures". */
export function signatureCountText(n: number): string {
  return n === 1 ? "a digital signature" : `${n} digital signatures`;
}

/** An export that rewrites every page of one document as it is, with new security and cleaning. */
export function identitySpecOf(
  path: string,
  password: string | null,
  pageCount: number,
  security: Security,
  clean?: Clean,
): ExportSpec {
  const spec: ExportSpec = {
    sources: [{ path, password }],
    pages: Array.from({ length: pageCount }, (_, page) => ({ source: 0, page, turn: 0 })),
    security,
  };
  if (clean) spec.clean = clean;
  return spec;
}

export class SavingSteps {
  constructor(private readonly host: SavingHost) {}

  stemOf(tab: DocTab): string {
    return stemOfName(tabName(tab.info, tab.path));
  }

  identitySpec(tab: DocTab, security: Security, clean?: Clean): ExportSpec {
    return identitySpecOf(tab.path, tab.password, tab.info.page_count, security, clean);
  }

  saveChoice(tab: DocTab): SaveChoice {
    const over = radioRow("save", "over", `Save over \u201c${tabName(tab.info, tab.path)}\u201d`, true);
    const copy = radioRow("save", "copy", "Save as a new file\u2026", false);
    return { element: fieldGroup("Save", [over.label, copy.label]), over: () => over.input.checked };
  }

  async destFor(tab: DocTab, over: boolean, suggestedName: string): Promise<Dest | null> {
    if (over) return { kind: "original", path: tab.path };
    try {
      const chosen = await this.host.backend.chooseSavePath(suggestedName, "pdf", tab.path);
      return chosen ? { kind: "chosen", id: chosen.id } : null;
    } catch {
      this.host.toast(SAVE_WINDOW_FAILED);
      return null;
    }
  }

  async changedElsewhere(tab: DocTab): Promise<boolean> {
    const host = this.host;
    const now = await this.stampOf(tab.path);
    if (now === null || tab.stamp === null || sameStamp(now, tab.stamp)) return false;
    await this.reopenTab(tab, tab.password);
    await host.dialog.show({
      title: "The file was changed",
      body: [
        dialogText(
          `\u201c${fileNameOf(tab.path)}\u201d was changed by another program after Vellora opened it, so nothing was ` +
            "saved (saving would have lost those changes). Vellora now shows the new version: please make your " +
            "changes again.",
        ),
      ],
      buttons: [{ label: "OK", value: "ok", primary: true }],
    });
    return true;
  }

  async signedGoAhead(tab: DocTab): Promise<boolean> {
    const count = tab.info.signatures;
    if (!(count > 0)) return true;
    const name = tabName(tab.info, tab.path);
    const choice = await this.host.dialog.show({
      title: "This document is signed",
      body: [
        dialogText(
          `\u201c${name}\u201d has ${signatureCountText(count)}. The file you make now will not be signed: ` +
            "changing a signed document always removes its signatures.",
        ),
        dialogText("Saving as a new file keeps the signed original as it is."),
      ],
      buttons: [
        { label: "Cancel", value: "cancel" },
        { label: "Continue", value: "continue", primary: true },
      ],
    });
    return choice === "continue" && this.host.active === tab;
  }

  async writePdf(tab: DocTab, spec: ExportSpec, dest: Dest): Promise<string | null> {
    if (await this.changedElsewhere(tab)) return null;
    try {
      return (await this.host.backend.exportPdf(spec, dest)).path;
    } catch (err) {
      const e = toCommandError(err);
      this.host.toast(writeErrorText(e.code, e));
      return null;
    }
  }

  async afterWrite(path: string, openIfNew: boolean, password: string | null): Promise<void> {
    const tab = this.host.tabs.find((t) => samePath(t.path, path));
    if (tab) {
      await this.reopenTab(tab, password ?? tab.password);
      return;
    }
    if (openIfNew) await this.host.openPaths([path], true, password);
  }

  async reopenTab(tab: DocTab, password: string | null): Promise<void> {
    const host = this.host;
    tab.reopening = true;
    try {
      const stamp = await this.stampOf(tab.path);
      let info: DocInfo;
      try {
        info = await host.backend.openDocument(tab.path, password);
      } catch (err) {
        host.toast(`${fileNameOf(tab.path)}: ${openErrorText(err)}`);
        return;
      }
      if (!host.tabs.includes(tab)) {
        void host.backend.closeDocument(info.doc_id);
        return;
      }
      const old = tab.info.doc_id;
      tab.info = info;
      tab.password = password;
      tab.stamp = stamp;
      tab.seen = null;
      tab.failed = null;
      tab.missing = false;
      tab.el.classList.remove("missing");
      tab.el.title = tab.path;
      host.setTabName(tab);
      if (host.active === tab) {
        tab.view = host.viewer.saveView();
        host.showActive(!host.dialogOpen(), true);
      } else {
        tab.view = null;
      }
      void host.backend.closeDocument(old);
    } finally {
      tab.reopening = false;
    }
  }

  private async stampOf(path: string): Promise<FileStamp | null> {
    try {
      return await this.host.backend.fileStamp(path);
    } catch {
      return null;
    }
  }
}
