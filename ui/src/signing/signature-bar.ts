// The signature bar and the signature details: for every tab whose document
// has signature fields, check_signatures is asked once per document id; the
// bar shows the verdict, visible signature fields become links, and the
// details dialog has one section per signature. Outside texts (names,
// reasons, certificate fields) go in through textContent only.

import type { BackendClient } from "../client/backend";
import type { ModalDialog } from "../dialogs/modal-dialog";
import type { ViewLink } from "../reading/text-cache";
import type { DocTab } from "../tabs/doc-tab";
import {
  detailRows,
  signatureHeadline,
  signatureSummary,
  signatureTone,
  TONE_MARK,
  type DetailRow,
  type SignatureReport,
} from "./texts";

export interface SignatureBarHost {
  readonly backend: Pick<BackendClient, "checkSignatures">;
  readonly dialog: ModalDialog;
  readonly active: DocTab | null;
  readonly bar: { bar: HTMLElement; icon: HTMLElement; text: HTMLElement };
  /** The page view redraws its overlays and the links of its pages. */
  redrawPages(): void;
}

const TONES = ["tone-good", "tone-warn", "tone-bad"];

export function reportsOf(tab: DocTab | null): SignatureReport[] | null {
  return (tab?.sigs as SignatureReport[] | null | undefined) ?? null;
}

export function detailRow(list: HTMLElement, row: DetailRow): void {
  if (row.label === "gap") {
    const gap = document.createElement("div");
    gap.className = "gap";
    list.appendChild(gap);
    return;
  }
  const dt = document.createElement("dt");
  dt.textContent = row.label;
  const dd = document.createElement("dd");
  dd.textContent = row.value;
  if (row.className) dd.className = row.className;
  list.append(dt, dd);
}

export function signatureSection(report: SignatureReport, index: number, count: number): HTMLElement {
  const tone = signatureTone(report);
  const section = document.createElement("section");
  section.className = `sig-detail tone-${tone}`;
  section.dataset.index = String(index);
  const heading = document.createElement("h3");
  const icon = document.createElement("span");
  icon.className = "sig-icon";
  icon.setAttribute("aria-hidden", "true");
  icon.textContent = TONE_MARK[tone];
  const title = document.createElement("span");
  title.textContent = (count > 1 ? `${index + 1}. ` : "") + signatureHeadline(report);
  heading.append(icon, title);
  const list = document.createElement("dl");
  list.className = "props sig-props";
  for (const row of detailRows(report)) detailRow(list, row);
  section.append(heading, list);
  return section;
}

export class SignatureBar {
  constructor(private readonly host: SignatureBarHost) {}

  refresh(tab: DocTab): void {
    const doc = tab.info.doc_id;
    if (tab.sigDoc === doc) {
      this.update();
      return;
    }
    tab.sigDoc = doc;
    tab.sigs = null;
    if (!(tab.info.signatures > 0)) {
      this.update();
      return;
    }
    this.update();
    this.host.backend.checkSignatures(tab.path, doc).then(
      (reports) => this.arrived(tab, doc, Array.isArray(reports) ? reports : []),
      () => this.arrived(tab, doc, []),
    );
  }

  private arrived(tab: DocTab, doc: number, reports: unknown[]): void {
    if (tab.sigDoc !== doc) return;
    tab.sigs = reports;
    if (this.host.active !== tab) return;
    this.update();
    this.host.redrawPages();
  }

  hideBar(): void {
    this.host.bar.bar.classList.add("hidden");
  }

  update(): void {
    const { bar, icon, text } = this.host.bar;
    const tab = this.host.active;
    if (!tab || tab.sigHidden || !(tab.info.signatures > 0)) {
      bar.classList.add("hidden");
      return;
    }
    bar.classList.remove("hidden", ...TONES);
    const reports = tab.sigDoc === tab.info.doc_id ? reportsOf(tab) : null;
    if (!reports) {
      text.textContent = "Checking the signatures\u2026";
      icon.textContent = "\u2026";
      return;
    }
    const summary = signatureSummary(reports);
    bar.classList.add(`tone-${summary.tone}`);
    text.textContent = summary.text;
    icon.textContent = TONE_MARK[summary.tone];
  }

  /** The visible signature fields of a page of the shown document, as links. */
  links(page: number): ViewLink[] {
    const tab = this.host.active;
    const reports = tab && tab.sigDoc === tab.info.doc_id ? reportsOf(tab) : null;
    if (!reports) return [];
    const out: ViewLink[] = [];
    reports.forEach((r, index) => {
      if (r.page === page && r.display_rect) out.push({ rect: r.display_rect, target: { kind: "signature", index } });
    });
    return out;
  }

  showDetails(index: number | null): void {
    const { dialog } = this.host;
    const tab = this.host.active;
    if (!tab || dialog.isOpen) return;
    const reports = tab.sigDoc === tab.info.doc_id ? reportsOf(tab) : null;
    if (!reports) return;
    const box = document.createElement("div");
    box.className = "sig-details";
    if (reports.length === 0) {
      const p = document.createElement("p");
      p.className = "dialog-text";
      p.textContent = "The signatures in this document could not be read.";
      box.appendChild(p);
    }
    reports.forEach((r, i) => box.appendChild(signatureSection(r, i, reports.length)));
    void dialog.show({
      title: reports.length === 1 ? "Signature" : `Signatures (${reports.length})`,
      className: "properties sig-dialog",
      body: [box],
      buttons: [{ label: "Close", value: "close", primary: true }],
    });
    if (index !== null) {
      const section = box.querySelector<HTMLElement>(`section[data-index="${index}"]`);
      if (section) {
        section.classList.add("current");
        section.scrollIntoView({ block: "nearest" });
      }
    }
  }
}
