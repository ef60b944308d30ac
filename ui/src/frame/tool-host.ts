// What the document tools (the organizer, signing, protection, cleaning,
// page images, photos and the long tasks) may reach of the frame: the back
// end, the dialog, the page view, the shown tab, the frame's slots they plug
// into, and the saving steps every tool ends with. The frame implements it;
// the tools see only this face, and `main.ts` hands the frame to each of them,
// so the frame never imports a tool.

import type { BackendClient } from "../client/backend";
import type { Clean, Dest, DocInfo, ExportSpec, Security, Settings } from "../client/types";
import type { ModalDialog } from "../dialogs/modal-dialog";
import type { DocTab } from "../tabs/doc-tab";
import type { ViewerView } from "../viewer/viewer";
import type { FrameParts } from "./parts";
import type { SaveChoice } from "./saving";

/** The document tools of the More menu; a tool without an action stays disabled. */
export type ToolName =
  "organize" | "password" | "removePassword" | "sign" | "clean" | "images" | "photos" | "compress" | "ocr";

export type ToolSlots = Partial<Record<ToolName, () => void>>;

export interface ToolHost {
  readonly backend: BackendClient;
  readonly dialog: ModalDialog;
  readonly viewer: ViewerView;
  /** The components around the page view; a tool fills its own slot. */
  readonly parts: FrameParts;
  /** The More menu's actions; a tool fills its entry, then calls `updateMoreMenu`. */
  readonly tools: ToolSlots;
  settings: Settings;
  readonly tabs: readonly DocTab[];
  readonly active: DocTab | null;
  readonly doc: DocInfo | null;

  toast(text: string): void;
  /** Whether a dialog or prompt is open. */
  dialogOpen(): boolean;
  /** Runs a tool's work as the one flow of the window. */
  inFlow(work: () => Promise<void>): Promise<void>;
  openSource(path: string): Promise<{ info: DocInfo; password: string | null } | null>;
  updateMoreMenu(): void;
  saveSettings(): Promise<void>;
  /** Opens the files that waited for a tool to finish, once nothing else is open. */
  scheduleFlush(): void;

  // The saving steps (frame/saving.ts).
  stemOf(tab: DocTab): string;
  identitySpec(tab: DocTab, security: Security, clean?: Clean): ExportSpec;
  saveChoice(tab: DocTab): SaveChoice;
  destFor(tab: DocTab, over: boolean, suggestedName: string): Promise<Dest | null>;
  changedElsewhere(tab: DocTab): Promise<boolean>;
  signedGoAhead(tab: DocTab): Promise<boolean>;
  writePdf(tab: DocTab, spec: ExportSpec, dest: Dest): Promise<string | null>;
  afterWrite(path: string, openIfNew: boolean, password?: string | null): Promise<void>;
  reopenTab(tab: DocTab, password: string | null): Promise<void>;
}
