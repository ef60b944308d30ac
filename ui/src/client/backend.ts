// BackendClient names every application command and the few shell services
// the page uses; no other part of the page talks to the native side.

import { copyToClipboard } from "../clipboard";
import { invokeCommand, invokeShell, toCommandError, type CommandError } from "./command";
import { EventHub } from "./events";
import { decodePageImage, type PageImage } from "./page-image";
import type {
  CertificateEntry,
  ChosenPath,
  CompressResult,
  DocInfo,
  DocProperties,
  Dest,
  DropNotice,
  ExportSpec,
  FileStamp,
  HiddenInfo,
  OcrLanguageList,
  OcrResult,
  OutlineNode,
  PageImageRequest,
  PageLink,
  PageText,
  RenderPriority,
  RenderRequest,
  SavedFile,
  SearchQuery,
  SearchResult,
  Settings,
  SignatureReport,
  SignRequest,
  SignResult,
  StartupDocument,
  TaskProgress,
} from "./types";

const PDF_FILTER = { name: "PDF documents", extensions: ["pdf", "PDF"] };
const PHOTO_FILTER = { name: "Photos", extensions: ["jpg", "jpeg", "png", "JPG", "JPEG", "PNG"] };

/** The open dialog answers a list, one path, or null; the page always wants a list. */
export function pathList(reply: unknown): string[] {
  if (typeof reply === "string") return [reply];
  if (Array.isArray(reply)) return reply.filter((p): p is string => typeof p === "string");
  return [];
}

/** Turns the shell's drag events into the page's three kinds of drop notice. */
export function dropNotice(payload: unknown): DropNotice {
  const p = (typeof payload === "object" && payload !== null ? payload : {}) as {
    type?: unknown;
    paths?: unknown;
  };
  if (p.type === "enter" || p.type === "over") return { type: "over", paths: [] };
  if (p.type === "drop") return { type: "drop", paths: pathList(p.paths) };
  return { type: "leave", paths: [] };
}

/** A scroll key the window held back while the page had not yet reported an earlier one. */
export interface HeldScrollKey {
  key: string;
  shift: boolean;
}

/** The window's answer to a scroll key report (see wireKeyboard). */
export interface ScrollKeyAnswer {
  keys: HeldScrollKey[];
  /** Handed back through framePainted once the view is painted; null when not asked. */
  painted: number | null;
}

export class BackendClient {
  private events = new EventHub();
  /** Renders asked for and not answered yet, to withdraw their replies. */
  private readonly renders = new Map<number, AbortController>();

  private call<T>(name: string, args: object = {}): Promise<T> {
    return invokeCommand(name, args) as Promise<T>;
  }

  async startupDocument(): Promise<StartupDocument | null> {
    try {
      return (await invokeCommand("startup_document", {})) as StartupDocument | null;
    } catch (err) {
      throw toCommandError(err);
    }
  }

  openDocument(path: string, password?: string | null): Promise<DocInfo> {
    return this.call("open_document", { path, password: password ? password : null });
  }

  properties(doc: number): Promise<DocProperties> {
    return this.call("properties", { doc });
  }

  async takePendingPaths(): Promise<string[]> {
    return pathList(await this.call<unknown>("take_pending_paths", {}));
  }

  /** Calls back on each "open-files" event; returns a function that stops listening. */
  onOpenFiles(callback: () => void): () => void {
    const pending = this.events.listen("open-files", () => callback());
    pending.catch(() => this.mark("open_files_listener_failed"));
    return () => {
      pending.then((id) => this.events.unlisten(id)).catch(() => undefined);
    };
  }

  /** Calls back on each close request of the window (its close button, Alt+F4). */
  onCloseRequested(callback: () => void): () => void {
    const pending = this.events.listen("close-requested", () => callback());
    return () => {
      pending.then((id) => this.events.unlisten(id)).catch(() => undefined);
    };
  }

  /** Calls back each time a print the user chose to make went wrong in the print system. */
  onPrintFailed(callback: () => void): () => void {
    const pending = this.events.listen("print-failed", () => callback());
    return () => {
      pending.then((id) => this.events.unlisten(id)).catch(() => undefined);
    };
  }

  /** Closes the window and so ends the program: the shell closes it when the page does. */
  closeWindow(): void {
    window.close();
  }

  fileStamp(path: string): Promise<FileStamp | null> {
    return this.call("file_stamp", { path });
  }

  getSettings(): Promise<Settings> {
    return this.call("get_settings", {});
  }

  async saveSettings(settings: Settings): Promise<void> {
    await this.call("save_settings", { settings });
  }

  async setFullscreen(on: boolean): Promise<void> {
    await this.call("set_fullscreen", { on });
  }

  /**
   * Opens the web view's print window. The event poll is ended first and
   * restarted when printing is over (or the window has the focus again),
   * because the web view holds its print window back while a request is open.
   */
  print(): void {
    this.events.pause();
    let resumed = false;
    const resume = () => {
      if (resumed) return;
      resumed = true;
      window.removeEventListener("afterprint", resume);
      window.removeEventListener("focus", resume);
      this.events.resume();
    };
    window.addEventListener("afterprint", resume);
    window.addEventListener("focus", resume);
    try {
      window.print();
    } catch {
      resume();
    }
  }

  chooseSavePath(suggestedName: string, kind: string, near?: string | null): Promise<ChosenPath | null> {
    return this.call("choose_save_path", { suggestedName, kind, near: near ?? null });
  }

  chooseFolder(near?: string | null): Promise<ChosenPath | null> {
    return this.call("choose_folder", { near: near ?? null });
  }

  exportPdf(spec: ExportSpec, dest: Dest): Promise<SavedFile> {
    return this.call("export_pdf", { spec, dest });
  }

  listCertificates(): Promise<CertificateEntry[]> {
    return this.call("list_certificates", {});
  }

  createSigningId(name: string, organization: string | null, email: string | null): Promise<CertificateEntry> {
    return this.call("create_signing_id", { name, organization, email });
  }

  async deleteSigningId(id: string): Promise<void> {
    await this.call("delete_signing_id", { id });
  }

  signDocument(request: SignRequest): Promise<SignResult> {
    return this.call("sign_document", request);
  }

  checkSignatures(path: string, doc: number): Promise<SignatureReport[]> {
    return this.call("check_signatures", { path, doc });
  }

  inspectHidden(path: string, password: string | null, pageCount: number): Promise<HiddenInfo> {
    return this.call("inspect_hidden", { path, password, pageCount });
  }

  exportPageImage(request: PageImageRequest): Promise<SavedFile> {
    const { doc, page, width, height, format, dpi, dest } = request;
    return this.call("export_page_image", { doc, page, width, height, format, dpi, dest });
  }

  photosToPdf(paths: string[], paper: "a4" | "letter", dest: Dest): Promise<SavedFile> {
    return this.call("photos_to_pdf", { paths, paper, dest });
  }

  compressPdf(task: number, path: string, password: string | null, level: string): Promise<CompressResult> {
    return this.call("compress_pdf", { task, path, password, level });
  }

  ocrLanguages(): Promise<OcrLanguageList> {
    return this.call("ocr_languages", {});
  }

  ocrPdf(
    task: number,
    doc: number,
    pageCount: number,
    path: string,
    password: string | null,
    lang: string,
  ): Promise<OcrResult> {
    return this.call("ocr_pdf", { task, doc, pageCount, path, password, lang });
  }

  taskProgress(task: number): Promise<TaskProgress | null> {
    return this.call("task_progress", { task });
  }

  async cancelTask(task: number): Promise<void> {
    await this.call("cancel_task", { task });
  }

  savePrepared(task: number, dest: Dest): Promise<SavedFile> {
    return this.call("save_prepared", { task, dest });
  }

  async discardPrepared(task: number): Promise<void> {
    try {
      await this.call("discard_prepared", { task });
    } catch {
      // The offer is over either way.
    }
  }

  async pickImages(): Promise<string[]> {
    return this.openDialog(PHOTO_FILTER);
  }

  async pickFiles(): Promise<string[]> {
    return this.openDialog(PDF_FILTER);
  }

  private async openDialog(filter: { name: string; extensions: string[] }): Promise<string[]> {
    const reply = await invokeShell("open_dialog", { multiple: true, directory: false, filters: [filter] });
    return pathList(reply);
  }

  async closeDocument(doc: number): Promise<void> {
    try {
      await invokeCommand("close_document", { doc });
    } catch {
      // Closing is best effort; the tab goes away regardless.
    }
  }

  async render(requestId: number, request: RenderRequest, priority: RenderPriority): Promise<PageImage> {
    // A withdrawn render's reply is neither read nor decoded: work for an
    // image no page waits for held up the keys of a held Page Down.
    const withdraw = new AbortController();
    this.renders.set(requestId, withdraw);
    const withdrawn = { code: "cancelled", detail: "withdrawn" } satisfies CommandError;
    try {
      const reply = await invokeCommand("render_page", { requestId, request, priority }, withdraw.signal);
      if (withdraw.signal.aborted) throw withdrawn;
      const image = await decodePageImage(reply);
      if (withdraw.signal.aborted) throw withdrawn;
      return image;
    } catch (err) {
      if (withdraw.signal.aborted) throw withdrawn;
      throw toCommandError(err);
    } finally {
      this.renders.delete(requestId);
    }
  }

  cancelRender(requestId: number): void {
    invokeCommand("cancel_render", { requestId }).catch(() => undefined);
    this.renders.get(requestId)?.abort();
    this.renders.delete(requestId);
  }

  /**
   * See wireKeyboard: answers the scroll keys the window held back meanwhile,
   * and whether the window waits to hear when the view is painted.
   */
  async scrollKeyTaken(scrolled: boolean): Promise<ScrollKeyAnswer> {
    const reply = await invokeShell("scroll_key_taken", { scrolled });
    const answer = (reply ?? {}) as { keys?: unknown; painted?: unknown };
    return {
      keys: Array.isArray(answer.keys) ? (answer.keys as HeldScrollKey[]) : [],
      painted: typeof answer.painted === "number" ? answer.painted : null,
    };
  }

  /** Tells the window the view's frame it asked about is painted. */
  framePainted(id: number): void {
    invokeShell("frame_painted", { id }).catch(() => undefined);
  }

  setTitle(title: string): void {
    invokeShell("set_title", { title }).catch(() => undefined);
  }

  /** Calls back with each drop notice; returns a function that stops listening. */
  onFileDrop(callback: (notice: DropNotice) => void): () => void {
    const pending = this.events.listen("drag", (payload) => callback(dropNotice(payload)));
    pending.then(
      () => this.mark("drop_listener_ready"),
      () => this.mark("drop_listener_failed"),
    );
    return () => {
      pending.then((id) => this.events.unlisten(id)).catch(() => undefined);
    };
  }

  mark(name: string): void {
    invokeCommand("report_mark", { name }).catch(() => undefined);
  }

  pageText(doc: number, page: number): Promise<PageText> {
    return this.call("page_text", { doc, page });
  }

  pageLinks(doc: number, page: number): Promise<PageLink[]> {
    return this.call("page_links", { doc, page });
  }

  outline(doc: number): Promise<OutlineNode[]> {
    return this.call("outline", { doc });
  }

  destY(doc: number, page: number, pdfY: number): Promise<number | null> {
    return this.call("dest_y", { doc, page, pdfY });
  }

  search(doc: number, query: SearchQuery, requestId?: number): Promise<SearchResult> {
    return this.call("search", requestId === undefined ? { doc, query } : { doc, query, requestId });
  }

  /** Withdraws a search call: queued it is dropped, under way it stops; either answers "cancelled". */
  cancelSearch(requestId: number): void {
    invokeCommand("cancel_search", { requestId }).catch(() => undefined);
  }

  async openUrl(url: string): Promise<void> {
    await this.call("open_url", { url });
  }

  copyText(text: string): Promise<void> {
    return copyToClipboard(text);
  }
}
