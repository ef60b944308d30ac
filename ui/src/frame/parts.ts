// The components the frame drives around the page view. Each is optional:
// the frame works without it, and a component plugs in by filling its slot in
// `AppController.parts` before `start` runs.

import type { DocInfo } from "../client/types";
import type { ViewLink } from "../reading/text-cache";
import type { DocTab } from "../tabs/doc-tab";

export interface TextCachePart {
  /** Forget cached texts and serve the given document id (-1 for none). */
  reset(doc: number): void;
  /** The plain text of a page, for "Copy text of this page". */
  pageString?(doc: number, page: number): Promise<string>;
}

export interface SelectionPart {
  clear(): void;
  hasSelection(): boolean;
  copySelection(): void;
  selectWholePage(page: number): void;
}

export interface SearchPart {
  isOpen(): boolean;
  open(): void;
  close(): void;
  /** F3 and Shift+F3: the next or previous hit, or open the bar when there are none. */
  step(direction: 1 | -1): void;
}

export interface SidebarPart {
  setDocument(info: DocInfo | null, reloaded?: boolean): void;
  setNight(on: boolean): void;
  setView(rotation: number, page: number): void;
  isOpen(): boolean;
  show(on: boolean): void;
  /** Thumbnail keys; whether the key was used. */
  handleKey(e: KeyboardEvent): boolean;
}

export interface PrinterPart {
  open(): void;
  /** Whether a print job is being prepared. */
  busy(): boolean;
  /** Stop a print job of this document id, when one runs. */
  cancelFor(doc: number): void;
}

export interface TabWatchPart {
  checkFile(tab: DocTab): void;
  startPolling(): void;
}

export interface SignaturePart {
  refresh(tab: DocTab): void;
  hideBar(): void;
  /** The signature details, opened at one signature or at the first. */
  showDetails(index: number | null): void;
  /** The visible signature fields of a page, as links. */
  links?(page: number): ViewLink[];
}

export interface OrganizerPart {
  isOpen(): boolean;
  open?(): void;
  /** Every key while the organizer is open; false leaves it to the focused button. */
  handleKey?(e: KeyboardEvent): boolean;
  /** The file being organized, which the file watch leaves alone; null while closed. */
  basePath?(): string | null;
}

export interface FrameParts {
  data?: TextCachePart;
  selection?: SelectionPart;
  search?: SearchPart;
  sidebar?: SidebarPart;
  picker?: { cancel(): void };
  organizer?: OrganizerPart;
  printer?: PrinterPart;
  watch?: TabWatchPart;
  signatures?: SignaturePart;
  properties?: { show(): void };
}
