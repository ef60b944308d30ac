// The page organizer: a full-window screen over the shown document where the
// user reorders, turns, deletes and inserts pages with undo and redo, then
// saves the list over the file, as a new file, saves the selected pages, or
// splits it into files in a folder. Nothing is written while editing; only
// the saving actions turn the list into an export spec.

import { toCommandError, type RefusedPages } from "../client/command";
import type { ChosenPath, Dest, DocInfo, ExportSpec, FileStamp, SavedFile } from "../client/types";
import { dialogError, dialogForm, dialogText, radioRow } from "../dialogs/blocks";
import type { ModalDialog } from "../dialogs/modal-dialog";
import { stemOfName } from "../frame/saving";
import { fileNameOf, samePath, sameStamp } from "../shared/text";
import { OrganizerGrid, type GridBackend } from "./grid";
import {
  chunkItems,
  pageListText,
  parseSplitEvery,
  partName,
  positionsOf,
  rangeKeys,
  refusalInList,
  removeItems,
  sameItems,
  shownName,
  specOf,
  specUses,
  splitAtItems,
  splitEveryDefault,
  statusText,
  turnItems,
  UndoHistory,
  type Items,
  type OrganizerItem,
} from "./items";

/** One file the organizer takes pages from; source 0 is the tab's document. */
export interface OrganizerSource {
  path: string;
  password: string | null;
  info: DocInfo;
  /** Opened by the organizer to insert its pages, and closed by it. */
  own: boolean;
  stamp: FileStamp | null;
}

/** The calls into the application frame. */
export interface OrganizerHooks {
  toast(text: string): void;
  openSource(path: string): Promise<{ info: DocInfo; password: string | null } | null>;
  saved(path: string, openIfNew: boolean, password: string | null): Promise<void>;
  closed(): void;
  /** `refused`: the pages of the shown list that a refusal names (0-based). */
  errorMessage(code: string, refused?: RefusedPages): string;
  sourceChanged(path: string): void;
}

export interface OrganizerBackend extends GridBackend {
  fileStamp(path: string): Promise<FileStamp | null>;
  closeDocument(doc: number): Promise<void>;
  chooseSavePath(suggestedName: string, kind: string, near?: string | null): Promise<ChosenPath | null>;
  chooseFolder(near?: string | null): Promise<ChosenPath | null>;
  exportPdf(spec: ExportSpec, dest: Dest): Promise<SavedFile>;
  pickFiles(): Promise<string[]>;
}

export const BAR_BUTTONS = [
  "org-insert",
  "org-rotate-left",
  "org-rotate-right",
  "org-delete",
  "org-extract",
  "org-split",
  "org-undo",
  "org-redo",
  "org-cancel",
  "org-save-as",
  "org-save",
] as const;
export type BarButton = (typeof BAR_BUTTONS)[number];

export interface OrganizerElements {
  screen: HTMLElement;
  title: HTMLElement;
  status: HTMLElement;
  grid: HTMLElement;
  content: HTMLElement;
  marker: HTMLElement;
  buttons: Record<BarButton, HTMLButtonElement>;
}

/** The screen's elements of the page, looked up once; a missing one is a broken build. */
export function organizerElements(): OrganizerElements {
  const get = <T extends HTMLElement>(id: string): T => {
    const el = document.getElementById(id);
    if (!el) throw new Error(`the page has no #${id}`);
    return el as T;
  };
  const buttons = {} as Record<BarButton, HTMLButtonElement>;
  for (const id of BAR_BUTTONS) buttons[id] = get<HTMLButtonElement>(id);
  return {
    screen: get("organize"),
    title: get("org-title"),
    status: get("org-status"),
    grid: get("org-grid"),
    content: get("org-content"),
    marker: get("org-marker"),
    buttons,
  };
}

const texts = {
  noPages: "A document needs at least one page. To keep some pages only, select them and choose Extract.",
  picker: "The file picker could not be opened.",
  saveWindow: "The Save window could not be opened.",
  folderWindow: "The folder window could not be opened.",
  extractFirst: "Select the pages to extract first.",
  onePage: "A one-page document cannot be split.",
  changedTitle: "The file was changed",
  noCopy: (name: string) => `${name}: its owner does not allow copying its pages.`,
  baseChanged: (name: string) =>
    `\u201c${name}\u201d was changed by another program while you were organizing it, so nothing was saved (the pages shown here are no longer the pages in the file). Vellora now shows the new version: please organize it again.`,
  insertedChanged: (name: string) =>
    `\u201c${name}\u201d was changed by another program after you inserted its pages, so nothing was saved. Delete its pages and insert it again.`,
  extracted: (n: number, name: string) =>
    n === 1 ? `Saved 1 page as \u201c${name}\u201d.` : `Saved ${n} pages as \u201c${name}\u201d.`,
  splitDone: (d: number, folder: string) => `Saved ${d} files in \u201c${folder}\u201d.`,
};

export class OrganizerView {
  sources: OrganizerSource[] = [];
  history = new UndoHistory([]);
  savedState: Items = [];
  selected = new Set<number>();
  anchor: number | null = null;
  focusKey: number | null = null;
  nextKey = 1;
  busy = false;
  /** The screen is shown. */
  shown = false;
  readonly grid: OrganizerGrid;

  constructor(
    readonly backend: OrganizerBackend,
    readonly dialog: ModalDialog,
    readonly el: OrganizerElements,
    readonly hooks: OrganizerHooks,
  ) {
    this.grid = new OrganizerGrid(this, backend, el);
    const b = el.buttons;
    for (const id of BAR_BUTTONS) b[id].addEventListener("mousedown", (e) => e.preventDefault());
    b["org-insert"].addEventListener("click", () => void this.insertFiles());
    b["org-rotate-left"].addEventListener("click", () => this.turn(-1));
    b["org-rotate-right"].addEventListener("click", () => this.turn(1));
    b["org-delete"].addEventListener("click", () => this.deleteSelected());
    b["org-extract"].addEventListener("click", () => void this.extract());
    b["org-split"].addEventListener("click", () => void this.split());
    b["org-undo"].addEventListener("click", () => this.undo());
    b["org-redo"].addEventListener("click", () => this.redo());
    b["org-cancel"].addEventListener("click", () => void this.close());
    b["org-save-as"].addEventListener("click", () => void this.saveAs());
    b["org-save"].addEventListener("click", () => void this.save());
  }

  // ---- derived -----------------------------------------------------------

  get items(): Items {
    return this.history.now;
  }

  isOpen(): boolean {
    return this.shown;
  }

  get basePath(): string | null {
    return this.shown ? (this.sources[0]?.path ?? null) : null;
  }

  get dirty(): boolean {
    return !sameItems(this.items, this.savedState);
  }

  /** Selected keys in list order. */
  selectedItems(): OrganizerItem[] {
    return this.items.filter((it) => this.selected.has(it.key));
  }

  positionOf(key: number | null): number {
    return key === null ? -1 : this.items.findIndex((it) => it.key === key);
  }

  sourceName(index: number): string {
    const s = this.sources[index];
    return s ? shownName(s.info.file_name, s.path) : "";
  }

  stem(): string {
    const s = this.sources[0];
    return stemOfName((s ? shownName(s.info.file_name, s.path) : "") || "document.pdf");
  }

  spec(items: Items): ExportSpec {
    return specOf(this.sources, items);
  }

  private newItems(source: number, count: number): OrganizerItem[] {
    return Array.from({ length: count }, (_, page) => ({ key: this.nextKey++, source, page, turn: 0 }));
  }

  // ---- opening and closing -------------------------------------------------

  open(path: string, password: string | null, info: DocInfo, stamp: FileStamp | null): void {
    this.sources = [{ path, password, info, own: false, stamp }];
    const items = this.newItems(0, info.page_count);
    this.history = new UndoHistory(items);
    this.savedState = items;
    this.selected = new Set();
    this.anchor = null;
    this.focusKey = items[0]?.key ?? null;
    this.grid.dropAll();
    this.el.title.textContent = shownName(info.file_name, path);
    this.shown = true;
    this.el.screen.classList.remove("hidden");
    this.el.grid.scrollTop = 0;
    this.refresh();
    this.el.grid.focus({ preventScroll: true });
  }

  async close(force = false): Promise<boolean> {
    if (!this.shown) return true;
    if (!force && this.dirty) {
      const choice = await this.dialog.show({
        title: "Discard your changes?",
        body: [dialogText("The changes to the pages have not been saved.")],
        buttons: [
          { label: "Keep organizing", value: "cancel" },
          { label: "Discard", value: "discard", primary: true },
        ],
      });
      if (choice !== "discard" || !this.shown) {
        this.takeFocus();
        return !this.shown;
      }
    }
    this.grid.endDrag();
    this.el.screen.classList.add("hidden");
    this.grid.dropAll();
    for (const s of this.sources) {
      if (s.own) void this.backend.closeDocument(s.info.doc_id);
      s.password = null;
    }
    this.sources = [];
    this.history = new UndoHistory([]);
    this.savedState = [];
    this.selected = new Set();
    this.anchor = null;
    this.focusKey = null;
    this.shown = false;
    this.hooks.closed();
    return true;
  }

  /** Gives the grid the focus back after a dialog, which hands it to the page view. */
  takeFocus(): void {
    if (this.shown) this.el.grid.focus({ preventScroll: true });
  }

  // ---- editing -------------------------------------------------------------

  apply(list: Items): void {
    if (this.history.push(list)) this.refresh();
  }

  undo(): void {
    if (this.history.undo()) this.refresh();
  }

  redo(): void {
    if (this.history.redo()) this.refresh();
  }

  turn(step: number): void {
    if (this.selected.size === 0) return;
    this.apply(turnItems(this.items, this.selected, step));
  }

  deleteSelected(): void {
    const items = this.items;
    const at = positionsOf(items, this.selected);
    if (at.length === 0) return;
    if (at.length === items.length) {
      this.hooks.toast(texts.noPages);
      return;
    }
    const rest = removeItems(items, this.selected);
    const next = rest[Math.min(at[0]!, rest.length - 1)]!;
    this.selected = new Set([next.key]);
    this.anchor = next.key;
    this.focusKey = next.key;
    this.apply(rest);
  }

  selectAll(): void {
    this.selected = new Set(this.items.map((it) => it.key));
    this.refresh();
  }

  selectOnly(key: number): void {
    this.selected = new Set([key]);
    this.anchor = key;
    this.refresh();
  }

  selectRange(from: number, to: number): void {
    this.selected = rangeKeys(this.items, this.positionOf(from), this.positionOf(to));
    this.refresh();
  }

  /** Toggles one page in the selection and makes it the anchor. */
  toggle(key: number): void {
    if (this.selected.has(key)) this.selected.delete(key);
    else this.selected.add(key);
    this.anchor = key;
  }

  async insertFiles(): Promise<void> {
    if (this.busy || !this.shown) return;
    let paths: string[];
    try {
      paths = await this.backend.pickFiles();
    } catch {
      this.hooks.toast(texts.picker);
      return;
    }
    if (paths.length === 0 || !this.shown || this.busy) return;
    const last = positionsOf(this.items, this.selected).pop();
    let at = last === undefined ? this.items.length : last + 1;
    let list: OrganizerItem[] = [...this.items];
    const added: OrganizerItem[] = [];
    this.setBusy(true);
    try {
      for (const path of paths) {
        const stamp = await this.backend.fileStamp(path).catch(() => null);
        const opened = await this.hooks.openSource(path);
        if (!opened) continue;
        if (!this.shown) {
          void this.backend.closeDocument(opened.info.doc_id);
          continue;
        }
        if (!opened.info.permissions.copy || !opened.info.permissions.organize) {
          void this.backend.closeDocument(opened.info.doc_id);
          this.hooks.toast(texts.noCopy(shownName(opened.info.file_name, path)));
          continue;
        }
        this.sources.push({ path, password: opened.password, info: opened.info, own: true, stamp });
        const fresh = this.newItems(this.sources.length - 1, opened.info.page_count);
        list = [...list.slice(0, at), ...fresh, ...list.slice(at)];
        at += fresh.length;
        added.push(...fresh);
      }
    } finally {
      this.setBusy(false);
    }
    // A password prompt hands the focus to the page view when it closes.
    this.takeFocus();
    if (added.length === 0 || !this.shown) return;
    this.selected = new Set(added.map((it) => it.key));
    this.anchor = added[0]!.key;
    this.focusKey = added[0]!.key;
    this.apply(list);
    this.grid.scrollToKey(added[0]!.key);
  }

  // ---- writing -------------------------------------------------------------

  /** Whether a file the spec uses changed on disk since its pages were taken (and the user was told). */
  async changedSource(spec: ExportSpec): Promise<boolean> {
    for (let i = 0; i < this.sources.length; i++) {
      const s = this.sources[i]!;
      if (!s.stamp || !specUses(spec, s.path)) continue;
      const now = await this.backend.fileStamp(s.path).catch(() => null);
      if (now === null || sameStamp(now, s.stamp)) continue;
      const name = shownName(s.info.file_name, s.path);
      await this.dialog.show({
        title: texts.changedTitle,
        body: [dialogText(i === 0 ? texts.baseChanged(name) : texts.insertedChanged(name))],
        buttons: [{ label: "OK", value: "ok", primary: true }],
      });
      this.takeFocus();
      if (i === 0 && this.shown) {
        const path = s.path;
        await this.close(true);
        this.hooks.sourceChanged(path);
      }
      return true;
    }
    return false;
  }

  /** `items`: the pages `spec` was made of, so that a refusal names a page as the list shows it. */
  async write(spec: ExportSpec, dest: Dest, items: Items): Promise<string | null> {
    if (await this.changedSource(spec)) return null;
    try {
      return (await this.backend.exportPdf(spec, dest)).path;
    } catch (err) {
      const e = toCommandError(err);
      this.hooks.toast(this.hooks.errorMessage(e.code, refusalInList(e, items, this.items)));
      return null;
    }
  }

  async save(): Promise<void> {
    if (!this.shown || this.busy || !this.dirty) return;
    this.setBusy(true);
    try {
      const items = this.items;
      const base = this.sources[0]!;
      const password = base.password;
      const path = await this.write(this.spec(items), { kind: "original", path: base.path }, items);
      if (path === null) return;
      this.savedState = items;
      await this.close(true);
      await this.hooks.saved(path, false, password);
    } finally {
      this.setBusy(false);
    }
  }

  /** Asks the Save window for a place; null when it failed, was cancelled or the organizer closed. */
  private async choosePlace(name: string): Promise<ChosenPath | null> {
    let place: ChosenPath | null;
    try {
      place = await this.backend.chooseSavePath(name, "pdf", this.sources[0]!.path);
    } catch {
      this.hooks.toast(texts.saveWindow);
      return null;
    }
    return place && this.shown && !this.busy ? place : null;
  }

  async saveAs(): Promise<void> {
    if (!this.shown || this.busy) return;
    const place = await this.choosePlace(`${this.stem()} (organized).pdf`);
    if (!place) return;
    this.setBusy(true);
    try {
      const items = this.items;
      const base = this.sources[0]!;
      const password = base.password;
      const basePath = base.path;
      const path = await this.write(this.spec(items), { kind: "chosen", id: place.id }, items);
      if (path === null) return;
      this.savedState = items;
      await this.close(true);
      await this.hooks.saved(path, !samePath(path, basePath), password);
    } finally {
      this.setBusy(false);
    }
  }

  async extract(): Promise<void> {
    if (!this.shown || this.busy) return;
    const picked = this.selectedItems();
    if (picked.length === 0) {
      this.hooks.toast(texts.extractFirst);
      return;
    }
    const list = pageListText(positionsOf(this.items, this.selected));
    const place = await this.choosePlace(`${this.stem()} (pages ${list}).pdf`);
    if (!place) return;
    this.setBusy(true);
    try {
      const password = this.sources[0]!.password;
      const path = await this.write(this.spec(picked), { kind: "chosen", id: place.id }, picked);
      if (path === null) return;
      this.hooks.toast(texts.extracted(picked.length, fileNameOf(path)));
      await this.hooks.saved(path, false, password);
    } finally {
      this.setBusy(false);
    }
  }

  /** The split dialog; the groups to write, or null when cancelled. */
  private async splitGroups(): Promise<OrganizerItem[][] | null> {
    const items = this.items;
    const n = items.length;
    const field = document.createElement("input");
    field.type = "number";
    field.id = "split-every";
    field.className = "field num-field";
    field.min = "1";
    field.max = String(n - 1);
    field.step = "1";
    field.value = String(splitEveryDefault(n));
    field.setAttribute("aria-label", "Pages per file");
    const every = radioRow("splitmode", "every", "Every", true, field);
    every.label.appendChild(document.createTextNode("pages"));
    field.addEventListener("focus", () => (every.input.checked = true));
    const first = items[0]?.key;
    const k = [...this.selected].filter((key) => key !== first && items.some((it) => it.key === key)).length;
    const selectedText =
      k === 0 ? "At the selected pages (select where each new file starts)" : `At the selected pages (${k + 1} files)`;
    const atSelected = radioRow("splitmode", "selected", selectedText, false);
    atSelected.input.disabled = k === 0;
    const error = dialogError();
    let groups: OrganizerItem[][] | null = null;
    const choice = await this.dialog.show({
      title: "Split into several files",
      body: [
        dialogText(`${n} pages. The files are saved in a folder you choose.`),
        dialogForm([every.label, atSelected.label]),
        error,
      ],
      buttons: [
        { label: "Cancel", value: "cancel" },
        { label: "Choose folder\u2026", value: "folder", primary: true },
      ],
      focus: field,
      onButton: (value) => {
        if (value !== "folder") return true;
        if (atSelected.input.checked) {
          groups = splitAtItems(items, this.selected);
          return true;
        }
        const size = parseSplitEvery(field.value, n);
        if (size === null) {
          error.textContent = `Enter a number of pages from 1 to ${n - 1}.`;
          field.focus();
          field.select();
          return false;
        }
        groups = chunkItems(items, size);
        return true;
      },
    });
    this.takeFocus();
    return choice === "folder" ? groups : null;
  }

  async split(): Promise<void> {
    if (!this.shown || this.busy) return;
    if (this.items.length < 2) {
      this.hooks.toast(texts.onePage);
      return;
    }
    const groups = await this.splitGroups();
    if (!groups || groups.length < 2 || !this.shown) return;
    let folder: ChosenPath | null;
    try {
      folder = await this.backend.chooseFolder(this.sources[0]!.path);
    } catch {
      this.hooks.toast(texts.folderWindow);
      return;
    }
    if (!folder || !this.shown || this.busy) return;
    const stem = this.stem();
    const d = groups.length;
    let written = 0;
    this.setBusy(true);
    try {
      for (let i = 0; i < d; i++) {
        this.el.status.textContent = `Saving file ${i + 1} of ${d}\u2026`;
        const dest: Dest = { kind: "chosen", id: folder.id, name: partName(stem, i + 1, d) };
        const path = await this.write(this.spec(groups[i]!), dest, groups[i]!);
        if (path === null) break;
        written++;
      }
      if (written === d) this.hooks.toast(texts.splitDone(d, folder.path));
    } finally {
      this.setBusy(false);
      this.refresh();
    }
  }

  // ---- the bar -------------------------------------------------------------

  setBusy(on: boolean): void {
    this.busy = on;
    this.el.screen.classList.toggle("busy", on);
    if (on) {
      this.grid.endDrag();
      for (const id of BAR_BUTTONS) this.el.buttons[id].disabled = true;
    } else {
      this.refresh();
    }
  }

  /** Redraws the grid and the bar after a change of the list or the selection. */
  refresh(): void {
    if (!this.shown) return;
    // Keys of pages no longer in the list (after an undo) leave the selection.
    const present = new Set(this.items.map((it) => it.key));
    for (const key of this.selected) if (!present.has(key)) this.selected.delete(key);
    if (this.anchor !== null && !present.has(this.anchor)) this.anchor = null;
    if (this.focusKey !== null && !present.has(this.focusKey)) this.focusKey = this.items[0]?.key ?? null;
    this.grid.layout();
    this.updateBar();
  }

  updateBar(): void {
    const n = this.items.length;
    const s = this.selected.size;
    if (!this.busy) this.el.status.textContent = statusText(n, s, this.dirty);
    const rules: Record<BarButton, boolean> = {
      "org-insert": true,
      "org-rotate-left": s > 0,
      "org-rotate-right": s > 0,
      "org-delete": s > 0 && s < n,
      "org-extract": s > 0,
      "org-split": n > 1,
      "org-undo": this.history.canUndo,
      "org-redo": this.history.canRedo,
      "org-cancel": true,
      "org-save-as": true,
      "org-save": this.dirty,
    };
    for (const id of BAR_BUTTONS) this.el.buttons[id].disabled = this.busy || !rules[id];
  }
}
