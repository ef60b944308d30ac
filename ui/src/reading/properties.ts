// The document properties dialog: file facts from the opened document, the
// information dictionary from `properties`, dates in the user's local time
// and sizes in human units.

import type { DocInfo, DocProperties } from "../client/types";
import type { ModalDialog } from "../dialogs/modal-dialog";
import {
  allSameSize,
  fileNameOf,
  folderOf,
  formatPdfDate,
  groupDigits,
  pageSizeText,
  sizeTextLong,
} from "../shared/text";

/** A row of the list, or a separator (null). */
export type PropertyRow = [label: string, value: string | null] | null;

export function propertyRows(
  info: DocInfo,
  path: string,
  props: DocProperties,
  currentPage: number,
  hasPassword: boolean,
): PropertyRow[] {
  const sizes = info.page_sizes;
  const page = Math.min(Math.max(0, currentPage), Math.max(0, sizes.length - 1));
  let pageSize: string | null = null;
  if (sizes.length > 0) {
    pageSize = allSameSize(sizes)
      ? pageSizeText(sizes[0]!)
      : `Varies. This page (${page + 1}): ${pageSizeText(sizes[page]!)}`;
  }
  const folder = folderOf(path);
  return [
    ["File", info.file_name || fileNameOf(path)],
    ["Location", folder === "" ? null : folder],
    ["Size", sizeTextLong(info.file_size)],
    ["Pages", groupDigits(info.page_count)],
    ["Page size", pageSize],
    ["PDF version", props.version],
    null,
    ["Title", props.title],
    ["Author", props.author],
    ["Subject", props.subject],
    ["Keywords", props.keywords],
    ["Created", formatPdfDate(props.created)],
    ["Modified", formatPdfDate(props.modified)],
    ["Application", props.creator],
    ["PDF producer", props.producer],
    null,
    [
      "Security",
      hasPassword ? "Password protected" : props.protected ? "Encrypted (opens without a password)" : "None",
    ],
  ];
}

export function propertyList(rows: PropertyRow[]): HTMLElement {
  const list = document.createElement("dl");
  list.className = "props";
  for (const row of rows) {
    if (row === null) {
      const gap = document.createElement("div");
      gap.className = "gap";
      list.appendChild(gap);
      continue;
    }
    const [label, value] = row;
    const dt = document.createElement("dt");
    dt.textContent = label;
    const dd = document.createElement("dd");
    dd.dataset.field = label;
    if (value === null || value === undefined || value === "") {
      dd.textContent = "\u2014";
      dd.classList.add("none");
    } else dd.textContent = value;
    list.append(dt, dd);
  }
  return list;
}

export interface PropertiesHost {
  readonly dialog: ModalDialog;
  readonly backend: { properties(doc: number): Promise<DocProperties> };
  shown(): { tabId: number; info: DocInfo; path: string; password: string | null } | null;
  currentPage(): number;
  toast(text: string): void;
  inFlow(work: () => Promise<void>): Promise<void>;
}

export class PropertiesDialog {
  constructor(private readonly host: PropertiesHost) {}

  show(): void {
    void this.host.inFlow(() => this.showNow());
  }

  async showNow(): Promise<void> {
    const host = this.host;
    const shown = host.shown();
    if (!shown || host.dialog.isOpen) return;
    let props: DocProperties;
    try {
      props = await host.backend.properties(shown.info.doc_id);
    } catch {
      host.toast("The document properties could not be read.");
      return;
    }
    const now = host.shown();
    if (!now || now.tabId !== shown.tabId || now.info !== shown.info || host.dialog.isOpen) return;
    const rows = propertyRows(shown.info, shown.path, props, host.currentPage(), shown.password !== null);
    await host.dialog.show({
      title: "Document properties",
      className: "properties",
      body: [propertyList(rows)],
      buttons: [{ label: "Close", value: "close", primary: true }],
    });
  }
}
