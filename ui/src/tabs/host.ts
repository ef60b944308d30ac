// What the tabs controller may reach of the frame around it: the back end,
// the few fixed elements of the strip and the start card, the page view, the
// components that follow the shown document, and the frame's toasts and
// dialogs. The frame hands itself in; nothing here knows how it is built.

import type { BackendClient } from "../client/backend";
import type { DocInfo } from "../client/types";
import type { ModalDialog } from "../dialogs/modal-dialog";
import type { ViewerView } from "../viewer/viewer";
import type { DocTab } from "./doc-tab";

export type TabElementId =
  "empty" | "empty-title" | "empty-text" | "tabs" | "tabbar" | "doc-name" | "drop-hint" | "btn-new-tab";

/** The components that follow the shown tab; each may be missing. */
export interface TabParts {
  data?: { reset(doc: number): void };
  selection?: { clear(): void };
  search?: { close(): void };
  sidebar?: { setDocument(info: DocInfo | null, reloaded?: boolean): void; isOpen(): boolean; show(on: boolean): void };
  picker?: { cancel(): void };
  printer?: { cancelFor(doc: number): void };
  watch?: { checkFile(tab: DocTab): void };
  signatures?: { refresh(tab: DocTab): void; hideBar(): void };
}

export type TabsViewer = Pick<ViewerView, "saveView" | "setDocument" | "state" | "focus" | "clear">;

export interface TabsHost {
  readonly backend: BackendClient;
  readonly el: Readonly<Record<TabElementId, HTMLElement>>;
  readonly viewer: TabsViewer;
  readonly dialog: ModalDialog;
  readonly parts: TabParts;
  toast(text: string): void;
  /** Takes a message down when it is still shown. */
  isBusy(): boolean;
  /** The page view's state changed: the toolbar follows it. */
  onViewerState(snapshot: ReturnType<ViewerView["state"]>): void;
  updateMoreMenu(): void;
}
