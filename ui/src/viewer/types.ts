// Records the page view exchanges with the frame and with the back end. The
// back end is reached through a narrow structural interface so the view does
// not depend on how the command client is put together.

import type { AnchorPoint, PageBox, PageSize, Rotation, ZoomMode } from "./layout";

/** The part of a document's facts the view needs. */
export interface ViewerDocument {
  doc_id: number;
  page_count: number;
  page_sizes: PageSize[];
}

export type { RenderPriority, RenderRequest } from "../client/types";
import type { RenderPriority, RenderRequest } from "../client/types";
import { isCommandError } from "../client/command";

export interface PageImageData {
  width: number;
  height: number;
  /** Draws the whole image with its top left corner at 0,0. */
  drawTo(ctx: CanvasRenderingContext2D): void;
  /** Hands the pixels to a fresh canvas without a copy; false where it cannot. */
  showIn?(canvas: HTMLCanvasElement): boolean;
}

export interface ViewerBackend {
  render(requestId: number, request: RenderRequest, priority: RenderPriority): Promise<PageImageData>;
  cancelRender(requestId: number): void;
  mark(name: string): void;
}

/** The view kept per tab, restored when the tab is shown again. */
export interface ViewState {
  zoom: number;
  zoomMode: ZoomMode;
  rotation: Rotation;
  point: AnchorPoint;
  pinnedPage: number | null;
}

export interface ViewerSnapshot {
  hasDocument: boolean;
  page: number;
  pageCount: number;
  zoom: number;
  zoomMode: ZoomMode;
  rotation: Rotation;
  maxZoom: number;
}

export interface PageGeometry {
  page: number;
  box: PageBox;
  size: PageSize;
  rotation: Rotation;
}

export interface ViewerOverlay {
  name: string;
  render(el: HTMLElement, geometry: PageGeometry): void;
}

export interface PagePoint {
  page: number;
  x: number;
  y: number;
  inside: boolean;
}

export function errorCode(err: unknown): string {
  return isCommandError(err) ? err.code : "internal";
}

export function errorDetail(err: unknown): string {
  if (err && typeof err === "object" && "detail" in err) return String((err as { detail: unknown }).detail);
  return String(err);
}
