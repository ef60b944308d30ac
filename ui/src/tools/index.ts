// The document tools of the More menu that rewrite or export the shown
// document: protection, cleaning, page images, photos, compression and text
// recognition. Each menu entry runs its tool as a flow, so only one tool runs
// at a time; filling the frame's tool slots enables the entries.

import type { ToolHost } from "../frame/tool-host";
import { ImageTools } from "./images";
import { ProtectionTools } from "./protect";
import { TaskTools } from "./tasks";

export class DocumentTools {
  readonly protection: ProtectionTools;
  readonly images: ImageTools;
  readonly tasks: TaskTools;

  constructor(private readonly app: ToolHost) {
    this.protection = new ProtectionTools(app);
    this.images = new ImageTools(app);
    this.tasks = new TaskTools(app);
  }

  passwordDialog = (): void => this.flow(() => this.protection.passwordDialogNow());
  removePassword = (): void => this.flow(() => this.protection.removePasswordMenu());
  cleanDialog = (): void => this.flow(() => this.protection.cleanDialogNow());
  imagesDialog = (): void => this.flow(() => this.images.imagesDialogNow());
  photosToPdf = (): void => this.flow(() => this.images.photosToPdfNow());
  compressDialog = (): void => this.flow(() => this.tasks.compressDialogNow());
  ocrDialog = (): void => this.flow(() => this.tasks.ocrDialogNow());

  /** Removing the open password inside another tool's flow (its restriction notice). */
  removePasswordNow(): Promise<void> {
    return this.protection.removePasswordNow();
  }

  private flow(work: () => Promise<void>): void {
    void this.app.inFlow(work).catch((err: unknown) => console.error(err));
  }

  /** Puts the tools into the frame's tool slots. */
  wire(): void {
    const tools = this.app.tools;
    tools.password = this.passwordDialog;
    tools.removePassword = this.removePassword;
    tools.clean = this.cleanDialog;
    tools.images = this.imagesDialog;
    tools.photos = this.photosToPdf;
    tools.compress = this.compressDialog;
    tools.ocr = this.ocrDialog;
  }
}
